// The maker's Qt host against the installed suite: it finds the panel through the
// in-process module's DLLPath, loads it as a plug-in, reaches it through its four
// interfaces and shows its window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testsupport/QtRuntimeFolder.h"
#include "testsupport/RunProgram.h"
#include "testsupport/ScannerBench.h"

namespace {

class QtHost : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ASSERT_TRUE(bench.plugAndInstall("FLHOST00001")) << bench.output();
  }
  static std::map<std::string, std::string> Report(const std::string& output) {
    std::map<std::string, std::string> values;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return values;
  }
  testsupport::ScannerBench bench{MACHINE_TOOL, BIN_FOLDER};
  const testsupport::QtRuntimeFolder runtime{bench.root()};
};

TEST_F(QtHost, LoadsThePanelNamedByTheInProcessModuleAndReachesAllFourInterfaces) {
  const auto run = testsupport::runProgram({QT_HOST, "--report"}, 60000);
  ASSERT_EQ(run.status, 0) << run.output;
  auto values = Report(run.output);
  const std::filesystem::path panel = values["panel"];
  EXPECT_EQ(panel.filename(), "FL5180QV.dll") << run.output;
  // Beside the installed in-process module, in the machine's files.
  EXPECT_TRUE(std::filesystem::exists(panel.parent_path() / "FL5180IP.dll")) << panel;
  EXPECT_EQ(std::filesystem::weakly_canonical(panel).string().rfind(
                std::filesystem::weakly_canonical(bench.root() / "drive_c").string(), 0),
            0u)
      << panel;
  EXPECT_EQ(values["kind"], "1");
  EXPECT_EQ(values["models"], "FL5180");
  EXPECT_EQ(values["model"], "FL5180");
  EXPECT_EQ(values["enabled"], "true");
  EXPECT_EQ(values["display"], "Orbek Feedlark 5180");
  EXPECT_EQ(values["font"], "OrbekSans-Bold.ttf");
  EXPECT_EQ(values["image"], "64x64");
  EXPECT_EQ(values["docpanel"], "none");
  EXPECT_EQ(values["doctab"], "&FL5180");
  EXPECT_EQ(values["cfgtab"], "&FL5180");
  EXPECT_EQ(values["connect"], "0x00000000");
}

TEST_F(QtHost, ShowsTheModulesWindowInAPicture) {
  const auto picture = bench.root() / "host.png";
  const auto run = testsupport::runProgram({QT_HOST, "--screenshot", picture.string()}, 60000);
  ASSERT_EQ(run.status, 0) << run.output;
  ASSERT_TRUE(std::filesystem::exists(picture));
  EXPECT_GT(std::filesystem::file_size(picture), 1000u);
}

// The device property sheet with the installed panel: Apply writes the Driver settings page
// into "HWProps.ini" beside the scanner's other install files.
TEST_F(QtHost, ThePropertySheetsApplyWritesTheDriverSettings) {
  const auto folder = bench.root() / "drive_c" / "Program Files (x86)" / "Merrowind" / "FL5180";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "HWProps.ini") << "[TWAIN]\r\nTWAIN_AutoClose=1\r\nDriversProfile=_\r\n"; }
  const auto run = testsupport::runProgram({PROP_SHEET, "--click", "apply", "--report"}, 120000);
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream in(folder / "HWProps.ini");
  std::stringstream text;
  text << in.rdbuf();
  for (const char* line : {"TWAIN_AutoClose=1", "DriversProfile=_", "TWAIN_AutoXfer=0", "EMULATE_WIA_1_0=0",
                           "DriversSettingsLock=0", "TWAIN_Seq_Unsupport=0"})
    EXPECT_NE(text.str().find(line), std::string::npos) << line << "\n" << text.str();
}

// With a catalogue for the system's language the pages speak it.
TEST_F(QtHost, ThePagesSpeakTheSystemsLanguage) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  const auto run = testsupport::runProgram({PROP_SHEET, "--report"}, 120000);
  unsetenv("LC_ALL");
  unsetenv("LANG");
  ASSERT_EQ(run.status, 0) << run.output;
  auto values = Report(run.output);
  EXPECT_EQ(values["name 0"], "Ger\xC3\xA4teeinstellungen") << run.output;
  EXPECT_EQ(values["name 1"], "Treibereinstellungen");
}

// The property sheet with the installed panel: opening both pages makes Qt say nothing.
// Every Qt message is marked so that none can pass for the report's own lines; the run has
// the fixture's runtime folder, so that the machine's set-up adds none.
TEST_F(QtHost, ThePropertySheetsReportHasNoQtMessage) {
  setenv("QT_MESSAGE_PATTERN", "qt-message %{type}: %{message}", 1);
  const auto run = testsupport::runProgram({PROP_SHEET, "--report"}, 120000);
  unsetenv("QT_MESSAGE_PATTERN");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_FALSE(Report(run.output)["name 0"].empty()) << run.output;
  EXPECT_EQ(run.output.find("qt-message"), std::string::npos) << run.output;
}

}  // namespace
