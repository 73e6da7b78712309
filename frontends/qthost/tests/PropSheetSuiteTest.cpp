// The device property sheet against the installed suite: it loads the configuration panel
// the scanner's device key names and builds both of its pages, which fit the sheet to
// themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "frontends/qthost/tests/SheetReport.h"
#include "testsupport/QtRuntimeFolder.h"
#include "testsupport/RunProgram.h"
#include "testsupport/ScannerBench.h"

namespace {

class SheetWithSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The page names and pictures are in English whatever the host's language.
    setenv("LC_ALL", "C.UTF-8", 1);
    ASSERT_TRUE(bench.plugAndInstall("FLSHEET0001")) << bench.output();
  }
  // The program copied out of the build folder, so that the library search does not find
  // the built panel beside it and takes the one installed beside the in-process module.
  std::string sheetProgramAway() {
    const auto folder = bench.root() / "sheet-program";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(PROP_SHEET, folder / "PLXPropSheet.exe");
    return (folder / "PLXPropSheet.exe").string();
  }
  testsupport::ScannerBench bench{MACHINE_TOOL, BIN_FOLDER};
  const testsupport::QtRuntimeFolder runtime{bench.root()};
};

TEST_F(SheetWithSuite, BuildsBothPagesOfTheInstalledPanel) {
  const auto run = testsupport::runProgram({sheetProgramAway(), "--report"}, 120000);
  ASSERT_EQ(run.status, 0) << run.output;
  const qthost_test::Report report(run.output);
  std::map<std::string, std::string> v = report.values;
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
  EXPECT_NE(report.rect("before 0", "page"), report.rect("after 0", "page")) << run.output;
  EXPECT_TRUE(report.has("call 0: SendMessage(#32770, 0x0474, 0, 0)")) << run.output;
  EXPECT_TRUE(report.has("destroy 0"));
  EXPECT_TRUE(report.has("destroy 1"));
}

// OK on a freshly installed machine stores the Driver settings page's options: the
// installation made the folder the page keeps them in.
TEST_F(SheetWithSuite, OkOnAFreshInstallStoresTheDriverOptions) {
  const auto run = testsupport::runProgram({sheetProgramAway(), "--click", "ok", "--report"}, 120000);
  ASSERT_EQ(run.status, 0) << run.output;
  const qthost_test::Report report(run.output);
  EXPECT_TRUE(report.has("apply 1: 1")) << run.output;
  EXPECT_TRUE(
      std::filesystem::is_regular_file(bench.root() / "drive_c/Program Files (x86)/Merrowind/FL5180/HWProps.ini"))
      << run.output;
}

TEST_F(SheetWithSuite, TakesAPictureOfEachPage) {
  const auto pictures = bench.root() / "pictures";
  const auto run = testsupport::runProgram({PROP_SHEET, "--screenshot", pictures.string()}, 120000);
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* name : {"sheet-device-settings.png", "sheet-driver-settings.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(pictures / name)) << run.output;
    EXPECT_GT(std::filesystem::file_size(pictures / name), 1000u);
  }
}

}  // namespace
