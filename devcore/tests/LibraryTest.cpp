// The library FL5180.dll as a front end loads it from its place in the machine: it exports
// nothing of its code, and loading and unloading it start and end its debug log.
#include <string>

#include <gtest/gtest.h>

#include "devcore/tests/LogFixture.h"
#include "platform/base/MachineFiles.h"
#include "platform/base/Module.h"
#include "platform/base/Process.h"
#include "platform/base/Text.h"
#include "testsupport/RunProgram.h"

namespace devcoretest {
namespace {

std::filesystem::path BuiltLibrary() { return plat::mainExecutablePath().parent_path() / "FL5180.dll"; }

TEST(DeviceCoreLibrary, ExportsNoneOfItsCodeYet) {
  const testsupport::ExportedNames exported = testsupport::exportedNames(FL5180_NM, BuiltLibrary().string());
  ASSERT_EQ(exported.run.status, 0) << exported.run.output;
  EXPECT_TRUE(exported.names.empty()) << exported.run.output;
}

TEST(DeviceCoreLibrary, LoadingStartsTheLogAndUnloadingEndsIt) {
  testsupport::TempMachineRoot root;
  ASSERT_TRUE(plat::makeFolders(MachineLibraryPath().parent_path()));
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::copy_file(BuiltLibrary(), MachineLibraryPath(), ec)) << ec.message();
  SetRegistryLevel(std::nullopt);
  SetIniLevel("1");
  plat::Module library = plat::Module::open(MachineLibraryPath());
  ASSERT_TRUE(library);
  const std::string logPath = "C:\\Windows\\FL5180Dbg.txt";
  const std::vector<std::string> loaded = LogTexts(logPath);
  ASSERT_FALSE(loaded.empty());
  EXPECT_EQ(loaded.front(), "");  // the banner's empty line
  EXPECT_EQ(loaded[loaded.size() - 2],
            "Driver dll (C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.dll) version = 1.0.0.1");
  EXPECT_EQ(loaded.back(), plat::format("DLL_ATTACH, CurProcess=%d", plat::currentProcessId()));
  library.close();
  const std::vector<std::string> unloaded = LogTexts(logPath);
  ASSERT_EQ(unloaded.size(), loaded.size() + 2);
  EXPECT_EQ(unloaded[loaded.size()],
            plat::format("DLL_DETACH, CurProcess = %d, ScannerInst=0x00000000", plat::currentProcessId()));
  EXPECT_EQ(unloaded.back(), "DLL_DETACH out");
}

}  // namespace
}  // namespace devcoretest
