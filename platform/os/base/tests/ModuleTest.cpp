/*
 * Loads libraries through plat::Module and checks both the results and the last error a failure
 * leaves. One test takes a single handle through open, lookup, move and close; the other gives
 * open a table of paths that cannot load. The last error is set to 0 before a checked failure, so
 * a value left by an earlier call cannot pass for the new one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fs = std::filesystem;

TEST(Module, LoadsAndBindsExportsByName) {
  plat::Module m = plat::Module::open(FL5180_TEST_MODULE);
  ASSERT_TRUE(m) << FL5180_TEST_MODULE;
  // The caller states the signature, so it has to match the export: 20 * 2 + 1 = 41.
  auto answer = m.symbolAs<int (*)(int)>("BaseTestAnswer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(20), 41);

  // The library finds its own file through the address of its code.
  auto ownPath = m.symbolAs<bool (*)(char*, unsigned)>("BaseTestOwnPath");
  ASSERT_NE(ownPath, nullptr);
  char buffer[4096];
  ASSERT_TRUE(ownPath(buffer, sizeof buffer));
  EXPECT_EQ(fs::path(buffer), fs::canonical(FL5180_TEST_MODULE));
  EXPECT_EQ(plat::modulePathOf(reinterpret_cast<const void*>(answer)), fs::canonical(FL5180_TEST_MODULE));

  plat::setLastError(0);
  EXPECT_EQ(m.symbol("NoSuchExport"), nullptr);
  EXPECT_EQ(plat::lastError(), win_error::ProcNotFound);
  // Not exported: the library is built with hidden symbols.
  EXPECT_EQ(m.symbol("_ZN4plat13modulePathOfEPKv"), nullptr);
  EXPECT_EQ(m.symbol(nullptr), nullptr);

  plat::Module moved = std::move(m);
  // The move hands the library over: m tests false, and lookups and close go through moved.
  EXPECT_FALSE(m);
  EXPECT_TRUE(moved);
  moved.close();
  EXPECT_FALSE(moved);
  // A closed module answers like an unknown name, with null and ProcNotFound.
  plat::setLastError(0);
  EXPECT_EQ(moved.symbol("BaseTestAnswer"), nullptr);
  EXPECT_EQ(plat::lastError(), win_error::ProcNotFound);
}

TEST(Module, FailuresSetTheWindowsErrors) {
  testsupport::TempMachineRoot root;
  const fs::path text = root.path() / "notalibrary.dll";
  std::ofstream(text) << "MZ this is not a library";
  const fs::path empty = root.path() / "empty.dll";
  // Braces are needed: with parentheses this would declare a variable named empty instead of
  // creating the file.
  std::ofstream{empty};
  const struct {
    fs::path path;
    DWORD error;
  } cases[] = {
      {root.path() / "missing.dll", win_error::ModNotFound},
      {fs::path(), win_error::ModNotFound},
      {root.path(), win_error::ModNotFound},  // a folder
      {text, win_error::BadExeFormat},
      {empty, win_error::BadExeFormat},
      {FL5180_TEST_PROGRAM, win_error::BadExeFormat},  // a program, not a library
  };
  for (const auto& c : cases) {
    plat::setLastError(0);
    const plat::Module m = plat::Module::open(c.path);
    EXPECT_FALSE(m) << c.path;
    EXPECT_EQ(plat::lastError(), c.error) << c.path;
  }
}

}  // namespace
