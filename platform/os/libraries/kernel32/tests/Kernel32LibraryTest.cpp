// "kernel32.dll" bound by name: the 32-bit system folder of a 64-bit machine, and the
// failure a 32-bit machine gives.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/base/LastError.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/libraries/kernel32/Kernel32Api.h"
#include "testsupport/MachineRoot.h"

namespace {

class Kernel32Library : public ::testing::Test {
 protected:
  void SetUp() override {
    module = plat::fs::loadLibrary(u"Kernel32");
    ASSERT_TRUE(module) << plat::lastError();
    wow64 = module.symbolAs<GetSystemWow64DirectoryWFn>("GetSystemWow64DirectoryW");
    ASSERT_TRUE(wow64);
  }

  testsupport::TempMachineRoot root;
  plat::Module module;
  GetSystemWow64DirectoryWFn wow64 = nullptr;
};

TEST_F(Kernel32Library, AMachineWithoutSysWow64IsA32BitMachine) {
  // The machine is made 64-bit; take its 32-bit system folder away.
  std::filesystem::remove_all(plat::fs::toHostPath(u"C:\\Windows\\SysWOW64"));
  char16_t buffer[260] = u"untouched";
  plat::setLastError(0);
  EXPECT_EQ(wow64(buffer, 260), 0u);
  EXPECT_EQ(plat::lastError(), 120u);
  EXPECT_EQ(std::u16string(buffer), u"untouched");
}

TEST_F(Kernel32Library, AMachineWithSysWow64NamesIt) {
  std::filesystem::create_directories(plat::fs::toHostPath(u"C:\\Windows\\SysWOW64"));
  const std::u16string expected = u"C:\\Windows\\SysWOW64";
  char16_t buffer[260] = {};
  EXPECT_EQ(wow64(buffer, 260), expected.size());
  EXPECT_EQ(std::u16string(buffer), expected);

  // A buffer one short gets nothing and learns the size it needs.
  char16_t small[19] = u"untouched";
  EXPECT_EQ(wow64(small, 19), expected.size() + 1);
  EXPECT_EQ(std::u16string(small), u"untouched");
  EXPECT_EQ(wow64(nullptr, 0), expected.size() + 1);
}

// A 32-bit process of the (64-bit) machine is a WOW64 process; a 64-bit one is not.
TEST_F(Kernel32Library, IsWow64ProcessAnswersForTheCallingProcess) {
  auto isWow64 = module.symbolAs<IsWow64ProcessFn>("IsWow64Process");
  ASSERT_TRUE(isWow64);
  int answer = -1;
  ASSERT_NE(isWow64(reinterpret_cast<void*>(-1), &answer), 0);
  EXPECT_EQ(answer, sizeof(void*) == 4 ? 1 : 0);
  plat::setLastError(0);
  EXPECT_EQ(isWow64(reinterpret_cast<void*>(0x1234), &answer), 0);
  EXPECT_EQ(plat::lastError(), 6u);
}

}  // namespace
