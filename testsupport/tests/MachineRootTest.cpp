// The test machine root: what a test started in it ends before it goes.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/MachineRoot.h"

extern char** environ;

namespace testsupport {
namespace {

// Starts /bin/sleep for that many seconds with exactly the environment given; its pid, or -1.
pid_t startSleep(std::vector<std::string> environment, const char* seconds) {
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const char* const argv[] = {"/bin/sleep", seconds, nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char* const*>(argv), envp.data()) == 0 ? pid
                                                                                                               : -1;
}

// Whether the child pid still runs (neither ended nor ended by another).
bool stillRuns(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Waits, at most kLongWaitMs, until the child has begun executing program. Under an
// emulator, which starts a program as a fork and an exec, posix_spawn returns before that.
bool awaitExecuting(pid_t pid, const char* program) {
  const std::filesystem::path executable = std::filesystem::canonical(program);
  const std::filesystem::path exe = "/proc/" + std::to_string(pid) + "/exe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe, ec) == executable) return true;
    std::this_thread::yield();
  }
  return false;
}

void endChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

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
    // Until it executes its program, the child of a process under the 32-bit emulator shows
    // the environment this process started with, without the machine's root.
    EXPECT_TRUE(awaitExecuting(pid, "/bin/sh")) << "the program did not start";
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

// A program started outside the machine, whatever its environment holds, is none of the
// machine's: the root goes without waiting for it, and leaves it running.
TEST(TempMachineRootTest, GoesWithoutWaitingForOrEndingAProgramStartedOutsideIt) {
  const struct Case {
    const char* what;
    std::vector<std::string> environment;
  } cases[] = {
      {"an empty environment", {}},
      {"an environment without a machine", {"PATH=/usr/bin:/bin"}},
      {"another machine's environment", {"FL5180_MACHINE_ROOT=/nonexistent/fl5180-other-machine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path path;
    pid_t pid = -1;
    {
      TempMachineRoot root;
      path = root.path();
      pid = startSleep(c.environment, "120");
      ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(stillRuns(pid)) << "the root ended a program started outside it";
    EXPECT_FALSE(std::filesystem::exists(path));
    endChild(pid);
  }
}

// A program started in the machine counts from the start of its program, also while the
// kernel has not laid out its environment yet (the longer the environment, the longer that
// takes).
TEST(TempMachineRootTest, AProgramStartedInItCountsFromItsStart) {
  TempMachineRoot root;
  const std::string mark = "FL5180_MACHINE_ROOT=" + root.path().string();
  std::vector<std::string> large;
  for (int i = 0; i < 20000; ++i) large.push_back("FILLER" + std::to_string(i) + "=x");
  large.push_back(mark);
  const struct Case {
    const char* what;
    std::vector<std::string> environment;
  } cases[] = {{"a small environment", {"PATH=/usr/bin:/bin", mark}}, {"a large environment", large}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int start = 0; start < 100; ++start) {
      const pid_t pid = startSleep(c.environment, "60");
      ASSERT_GT(pid, 0);
      const bool executing = awaitExecuting(pid, "/bin/sleep");
      const std::vector<pid_t> found = processesStartedIn(root.path());
      endChild(pid);
      ASSERT_TRUE(executing) << "start " << start << " did not execute its program";
      ASSERT_NE(std::find(found.begin(), found.end(), pid), found.end()) << "start " << start << " was not counted";
    }
  }
}

}  // namespace
}  // namespace testsupport
