// The library FL5180.dll as a front end loads it from its place in the machine: it exports
// the functions of its interface that are built and nothing else, and loading and unloading
// it start and end its debug log.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/ExportOrdinals.h"
#include "devcore/tests/LogFixture.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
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

// Installs the built library in the machine with its log at level 1 and loads it from there;
// an empty module when that fails.
plat::Module InstallAndLoad() {
  std::error_code ec;
  if (!plat::makeFolders(MachineLibraryPath().parent_path()) ||
      !std::filesystem::copy_file(BuiltLibrary(), MachineLibraryPath(), ec)) {
    ADD_FAILURE() << "the library cannot be installed: " << ec.message();
    return {};
  }
  SetRegistryLevel(std::nullopt);
  SetIniLevel("1");
  return plat::Module::open(MachineLibraryPath());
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
  plat::Module library = InstallAndLoad();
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

TEST(DeviceCoreLibrary, UnloadingDeletesTheScannerObjectBeforeThePlatform) {
  testsupport::TempMachineRoot root;
  plat::Module library = InstallAndLoad();
  ASSERT_TRUE(library);
  using Initialize = BOOL (*)();
  const auto initializeDriver = reinterpret_cast<Initialize>(library.symbol("InitializeDriver"));
  ASSERT_NE(initializeDriver, nullptr);
  EXPECT_FALSE(initializeDriver()) << "no scanner in this machine; the object is made all the same";
  const std::string logPath = "C:\\Windows\\FL5180Dbg.txt";
  const std::size_t before = LogTexts(logPath).size();
  library.close();
  const std::vector<std::string> all = LogTexts(logPath);
  const std::vector<std::string> unloaded(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  ASSERT_GE(unloaded.size(), 3u);
  const std::string detach = plat::format("DLL_DETACH, CurProcess = %d, ScannerInst=0x", plat::currentProcessId());
  EXPECT_EQ(unloaded.front().substr(0, detach.size()), detach);
  EXPECT_NE(unloaded.front(), detach + "00000000") << "the object's address";
  EXPECT_NE(std::find(unloaded.begin(), unloaded.end(), "CScanner::Terminate_Driver out"), unloaded.end());
  EXPECT_EQ(unloaded.back(), "DLL_DETACH out");
}

// An application of the device core that loads it where the machine root is a folder without
// a registry (no machine) finds no scanner, and nothing is made in that folder: not the debug
// log's folder as the library loads, nor anything as it starts.
TEST(DeviceCoreLibrary, LoadedWhereThereIsNoMachineItMakesNothingThere) {
  testsupport::TempMachineRoot root;
  const std::filesystem::path bare = root.path() / "no-machine";
  std::filesystem::create_directory(bare);
  ::setenv("FL5180_MACHINE_ROOT", bare.c_str(), 1);
  {
    plat::Module library = plat::Module::open(BuiltLibrary());
    EXPECT_TRUE(library);
    using Initialize = BOOL (*)();
    const auto initializeDriver = reinterpret_cast<Initialize>(library ? library.symbol("InitializeDriver") : nullptr);
    EXPECT_NE(initializeDriver, nullptr);
    if (initializeDriver) {
      EXPECT_FALSE(initializeDriver()) << "a scanner found where there is no machine";
    }
  }
  ::setenv("FL5180_MACHINE_ROOT", root.path().c_str(), 1);
  std::vector<std::string> made;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bare))
    made.push_back(entry.path().lexically_relative(bare));
  EXPECT_TRUE(made.empty()) << "made in a folder that is no machine: " << made.front();
}

}  // namespace
}  // namespace devcoretest
