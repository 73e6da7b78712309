// The library FL5180.dll as a front end loads it from its place in the machine: it exports
// the functions of its interface that are built and nothing else, and loading and unloading
// it start and end its debug log.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "devcore/ExportOrdinals.h"
#include "devcore/tests/LogFixture.h"
#include "platform/base/MachineFiles.h"
#include "platform/base/Module.h"
#include "platform/base/Process.h"
#include "platform/base/Text.h"
#include "testsupport/RunProgram.h"

namespace devcoretest {
namespace {

std::filesystem::path BuiltLibrary() { return plat::mainExecutablePath().parent_path() / "FL5180.dll"; }

// The names of the export table that the exports' object files define: the exports built.
std::set<std::string> BuiltExports() {
  std::set<std::string> table;
  for (const ExportOrdinal& e : kExportOrdinals) table.insert(e.name);
  std::set<std::string> built;
  std::istringstream objects(FL5180_EXPORT_OBJECTS);
  std::string object;
  while (std::getline(objects, object, '|')) {
    const testsupport::ProgramResult run = testsupport::runProgram({FL5180_NM, "-g", "--defined-only", object});
    EXPECT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string address, type, name;
      if (fields >> address >> type >> name && table.count(name)) built.insert(name);
    }
  }
  return built;
}

TEST(DeviceCoreLibrary, ExportsEveryBuiltFunctionOfItsInterfaceAndNothingElse) {
  const std::set<std::string> built = BuiltExports();
  for (const char* name : {"GetDeviceList", "DestroyDeviceList", "SelectDevice", "GetOperatingDeviceName",
                           "GetScannerStatus", "GetScannerStatusEx"})
    EXPECT_EQ(built.count(name), 1u) << name;
  const testsupport::ExportedNames exported = testsupport::exportedNames(FL5180_NM, BuiltLibrary().string());
  ASSERT_EQ(exported.run.status, 0) << exported.run.output;
  EXPECT_EQ(exported.names, built) << exported.run.output;

  testsupport::TempMachineRoot root;
  plat::Module library = plat::Module::open(BuiltLibrary());
  ASSERT_TRUE(library);
  for (const std::string& name : built) EXPECT_NE(library.symbol(name.c_str()), nullptr) << name;
  EXPECT_EQ(library.symbol("gErrorCode"), nullptr) << "the status is read through GetScannerStatus";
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
