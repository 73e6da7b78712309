#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "testsupport/MachineRoot.h"

namespace {

TEST(Process, Ids) {
  EXPECT_EQ(plat::currentProcessId(), static_cast<DWORD>(getpid()));
  // The main thread's id is the process id; other threads have their own.
  EXPECT_EQ(plat::currentThreadId(), plat::currentProcessId());
  DWORD other = 0;
  bool threadIsProcess = true;
  std::thread([&] {
    other = plat::currentThreadId();
    threadIsProcess = plat::isProcessAlive(other);
  }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, plat::currentThreadId());
  EXPECT_FALSE(threadIsProcess) << "a thread id names no process";
}

// The ids are kept once known: a fork's child must still see its own.
TEST(Process, AForksChildHasItsOwnIds) {
  const DWORD parent = plat::currentProcessId();
  const DWORD parentThread = plat::currentThreadId();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own = plat::currentProcessId() == static_cast<DWORD>(::getpid()) &&
                     plat::currentThreadId() == static_cast<DWORD>(::syscall(SYS_gettid)) &&
                     plat::currentProcessId() != parent && plat::currentThreadId() != parentThread;
    ::_exit(own ? 0 : 1);
  }
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child did not end within 10 s";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw its parent's ids";
  EXPECT_EQ(plat::currentProcessId(), parent);
  EXPECT_EQ(plat::currentThreadId(), parentThread);
}

TEST(Process, AliveUntilItEnds) {
  testsupport::TempMachineRoot root;
  EXPECT_TRUE(plat::isProcessAlive(plat::currentProcessId()));
  EXPECT_FALSE(plat::isProcessAlive(0));
  EXPECT_FALSE(plat::isProcessAlive(0xFFFFFFF0u));

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  testsupport::ForkedChild child([&] {
    char c;
    return read(pipeFds[0], &c, 1) == 1 ? 0 : 1;  // runs until told to end
  });
  const DWORD pid = static_cast<DWORD>(child.pid());
  EXPECT_TRUE(plat::isProcessAlive(pid));
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  // Ended but not yet reaped: ended all the same.
  for (int i = 0; i < 500 && plat::isProcessAlive(pid); ++i) usleep(10000);
  EXPECT_FALSE(plat::isProcessAlive(pid));
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(plat::isProcessAlive(pid));
  close(pipeFds[0]);
  close(pipeFds[1]);
}

TEST(Process, ModulePaths) {
  const auto exe = plat::mainExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(exe.filename(), "plat_base_tests");
  // Code and data of the program itself belong to the program.
  static int inProgram = 0;
  EXPECT_EQ(plat::modulePathOf(&inProgram), exe);
  // The platform's own code lives in its shared library.
  EXPECT_EQ(plat::modulePathOf(reinterpret_cast<const void*>(&plat::mainExecutablePath)).filename(), "libplat_base.so");
  // A C library function belongs to the C library.
  const auto libc = plat::modulePathOf(reinterpret_cast<const void*>(&::getpid));
  EXPECT_NE(libc.filename().string().find("libc"), std::string::npos) << libc;

  plat::setLastError(0);
  EXPECT_TRUE(plat::modulePathOf(nullptr).empty());
  EXPECT_EQ(plat::lastError(), win_error::ModNotFound);
}

}  // namespace
