// The test machine root: what a test started in it ends before it goes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "testsupport/MachineRoot.h"

extern char** environ;

namespace testsupport {
namespace {

// A program of the machine still ending when its test is over writes into the machine yet:
// the root goes once it has ended, and nothing of it is left.
TEST(TempMachineRootTest, GoesOnlyOnceWhatWasStartedInItHasEnded) {
  std::filesystem::path path;
  pid_t pid = -1;
  {
    TempMachineRoot root;
    path = root.path();
    const char* const argv[] = {"/bin/sh", "-c", "sleep 1; mkdir -p \"$FL5180_MACHINE_ROOT/services\"", nullptr};
    ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
  while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (std::chrono::steady_clock::now() >= deadline) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end";
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "the program made the removed root again";
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace
}  // namespace testsupport
