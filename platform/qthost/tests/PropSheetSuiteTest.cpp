// The device property sheet against the installed suite: it loads the configuration panel
// the scanner's device key names and builds both of its pages, which fit the sheet to
// themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

class SheetWithSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The page names and pictures are in English whatever the host's language.
    setenv("LC_ALL", "C.UTF-8", 1);
    const auto plugged = testsupport::runProgram({MACHINE_TOOL, "plug", "--serial", "FLSHEET0001"});
    ASSERT_EQ(plugged.status, 0) << plugged.output;
    const auto installed = testsupport::runProgram({MACHINE_TOOL, "install", "--from", BIN_FOLDER});
    ASSERT_EQ(installed.status, 0) << installed.output;
    std::istringstream lines(plugged.output + "\n" + installed.output);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("service ", 0) == 0) service = line.substr(8, line.find(' ', 8) - 8);
  }
  void TearDown() override {
    if (!service.empty()) testsupport::runProgram({MACHINE_TOOL, "service", "stop", service});
    testsupport::runProgram({MACHINE_TOOL, "unplug", "--for-good"});
  }
  static std::map<std::string, std::string> values(const std::string& output) {
    std::map<std::string, std::string> v;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos) v.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return v;
  }
  // The program copied out of the build folder, so that the library search does not find
  // the built panel beside it and takes the one installed beside the in-process module.
  std::string sheetProgramAway() {
    const auto folder = root.path() / "sheet-program";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(PROP_SHEET, folder / "PLXPropSheet.exe");
    return (folder / "PLXPropSheet.exe").string();
  }
  testsupport::TempMachineRoot root;
  std::string service;
};

TEST_F(SheetWithSuite, BuildsBothPagesOfTheInstalledPanel) {
  const auto run = testsupport::runProgram({sheetProgramAway(), "--report"}, 120000);
  ASSERT_EQ(run.status, 0) << run.output;
  auto v = values(run.output);
  const std::filesystem::path panel = v["panel"];
  EXPECT_EQ(panel.filename(), "FL5180QV.dll") << run.output;
  EXPECT_TRUE(std::filesystem::exists(panel.parent_path() / "FL5180IP.dll")) << panel;
  EXPECT_EQ(v["count"], "2");
  EXPECT_EQ(v["name 0"], "Device settings");
  EXPECT_EQ(v["name 1"], "Driver settings");
  EXPECT_EQ(v["create 0"], "1") << run.output;
  EXPECT_EQ(v["create 1"], "1") << run.output;
  EXPECT_EQ(v["pages"], "2");
  // The panel sized the page window to its page.
  const auto pageOf = [](const std::string& rects) { return rects.substr(rects.find("page=")); };
  EXPECT_NE(pageOf(v["before 0"]), pageOf(v["after 0"])) << run.output;
  EXPECT_NE(run.output.find("call 0: SendMessage(#32770, 0x0474, 0, 0)"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("destroy 1"), std::string::npos);
}

TEST_F(SheetWithSuite, TakesAPictureOfEachPage) {
  const auto pictures = root.path() / "pictures";
  const auto run = testsupport::runProgram({PROP_SHEET, "--screenshot", pictures.string()}, 120000);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* name : {"sheet-device-settings.png", "sheet-driver-settings.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(pictures / name)) << run.output;
    EXPECT_GT(std::filesystem::file_size(pictures / name), 1000u);
  }
}

}  // namespace
