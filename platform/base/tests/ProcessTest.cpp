#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/base/LastError.h"
#include "platform/base/Process.h"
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

TEST(Process, AliveUntilItEnds) {
  testsupport::TempMachineRoot root;
  EXPECT_TRUE(plat::isProcessAlive(plat::currentProcessId()));
  EXPECT_FALSE(plat::isProcessAlive(0));
  EXPECT_FALSE(plat::isProcessAlive(0xFFFFFFF0u));

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  testsupport::ChildProcess child([&] {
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
  EXPECT_EQ(plat::modulePathOf(reinterpret_cast<const void*>(&plat::mainExecutablePath)).filename(),
            "libplat_base.so");
  // A C library function belongs to the C library.
  const auto libc = plat::modulePathOf(reinterpret_cast<const void*>(&::getpid));
  EXPECT_NE(libc.filename().string().find("libc"), std::string::npos) << libc;

  plat::setLastError(0);
  EXPECT_TRUE(plat::modulePathOf(nullptr).empty());
  EXPECT_EQ(plat::lastError(), win_error::ModNotFound);
}

}  // namespace
