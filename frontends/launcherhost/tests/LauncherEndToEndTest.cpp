// The launcher stand-in on a machine with the suite installed and simulated scanners
// plugged in: it finds the bridge by its category, sees the scanner installed, makes the
// profile of a second unit from the model's profile and scans two-sided through the
// bridge, the data source, the device core and the 64-bit simulator into images whose
// rows are the test pattern, and in black and white into a page that looks like the
// paper; and a button pressed on the scanner reaches it through the 64-bit service's
// button poller.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SavedImages.h"
#include "common/ClassIds.h"
#include "frontends/launcherhost/LauncherHost.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "sim/TestPattern.h"
#include "testsupport/BlackBoxPaper.h"
#include "testsupport/ClosedFolder.h"
#include "testsupport/RunProgram.h"
#include "testsupport/ScannerBench.h"

namespace {

const std::string kMachineTool = MACHINE_TOOL_OTHER;
const std::string kLauncher = LAUNCHER_PROGRAM;
constexpr char16_t kModelName[] = u"Orbek Feedlark 5180";

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every row of the saved side is the pattern's line of that row, sheet and side: its grey
// bytes, or its pixels' red, green and blue bytes in that order.
void expectPatternSide(const std::filesystem::path& path, std::uint32_t sheet, sim::Side side, bool colour = false) {
  SCOPED_TRACE(path.filename().string());
  const auto image = launcher_test::readPng(path, colour);
  ASSERT_TRUE(image) << "not a PNG file";
  EXPECT_EQ(image->colour, colour);
  EXPECT_EQ(image->bitDepth, 8);
  ASSERT_GT(image->height, 0u);
  const std::size_t rowBytes = std::size_t{image->width} * (colour ? 3 : 1);
  int wrong = 0;
  for (std::uint32_t y = 0; y < image->height && wrong < 5; ++y) {
    const std::span<const std::uint8_t> row(image->pixels.data() + y * rowBytes, rowBytes);
    const sim::pattern::LineOrigin origin{sheet, side, y};
    if (sim::pattern::lineMatches(row, origin, colour ? sim::Composition::Color : sim::Composition::Gray)) continue;
    ++wrong;
    const auto decoded = sim::pattern::decodeLine(row);
    ADD_FAILURE() << "row " << y << " is "
                  << (colour    ? sim::pattern::colourLineFault(row, origin)
                      : decoded ? "sheet " + std::to_string(decoded->sheet) + " line " + std::to_string(decoded->line)
                                : std::string("not a pattern line"));
  }
}

class LauncherEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    static_assert(sizeof(void*) == 4, "the launcher and the bridge are 32-bit");
    ASSERT_TRUE(std::filesystem::exists(kMachineTool))
        << kMachineTool << " is missing: build the 64-bit preset (default) before the i386 one";
  }

  testsupport::ScannerBench bench{kMachineTool, BIN_OTHER};
};

TEST_F(LauncherEndToEnd, FindsTheBridgeMakesTheUnitsProfileAndScansBothSidesAsThePattern) {
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH01")) << bench.output();
  ASSERT_NE(bench.output().find("button-launcher bridge installed"), std::string::npos) << bench.output();
  // A second scanner, unplugged for good at the end with the suite's own.
  const auto plugged = bench.plug("FLLAUNCH02");
  ASSERT_EQ(plugged.status, 0) << plugged.output;

  const auto listed = testsupport::runProgram({kLauncher, "list"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("module {6E1E0C6A-51F0-4B5A-9D0C-5180B7A1D0E1} FL 5180: Orbek Feedlark 5180, installed"),
            std::string::npos)
      << listed.output;
  EXPECT_NE(listed.output.find("unit 0: Orbek Feedlark 5180 "), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("unit 1: Orbek Feedlark 5180 #2 "), std::string::npos) << listed.output;

  // The launcher wrote the model's profile; the bridge made the second unit's from it.
  const std::filesystem::path base = plat::launcher::profilePath(kModelName);
  const std::filesystem::path unit2 = plat::launcher::profilePath(u"Orbek Feedlark 5180 #2");
  EXPECT_EQ(base.parent_path(), bench.root() / "drive_c/Program Files (x86)/Merrowind/Tapwise 4.0/Profiles");
  ASSERT_TRUE(std::filesystem::is_regular_file(base));
  ASSERT_TRUE(std::filesystem::is_regular_file(unit2));
  EXPECT_FALSE(fileText(base).empty());
  EXPECT_EQ(fileText(unit2), fileText(base));

  const auto paper = bench.paper({"feeder", "2"});
  ASSERT_EQ(paper.status, 0) << paper.output;
  const std::filesystem::path out = bench.root() / "scan-out";
  // A resolution the scanner does not offer is refused with those it offers, before any
  // sheet moves: both sheets are scanned below.
  const auto refused =
      testsupport::runProgram({kLauncher, "scan", "--duplex", "--mode", "gray", "--dpi", "601", out.string()});
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("ERROR: the scanner does not offer 601 dpi for this scan; it offers 100, 150, 200, "
                                "300, 400, 500, 600 dpi\n"),
            std::string::npos)
      << refused.output;
  EXPECT_FALSE(std::filesystem::exists(out));
  const auto scanned =
      testsupport::runProgram({kLauncher, "scan", "--duplex", "--mode", "gray", "--dpi", "100", out.string()});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_NE(scanned.output.find("scanning with Orbek Feedlark 5180\n"), std::string::npos) << scanned.output;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(out)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files, (std::vector<std::string>{"page-0001-back.png", "page-0001-front.png", "page-0002-back.png",
                                             "page-0002-front.png"}))
      << scanned.output;
  for (std::uint32_t sheet = 1; sheet <= 2; ++sheet) {
    const std::string stem = "page-000" + std::to_string(sheet);
    expectPatternSide(out / (stem + "-front.png"), sheet, sim::Side::Front);
    expectPatternSide(out / (stem + "-back.png"), sheet, sim::Side::Back);
  }

  // One side in colour: the bridge hands the launcher blue, green, red; the file holds
  // the scanner's red, green, blue.
  const auto another = bench.paper({"feeder", "1"});
  ASSERT_EQ(another.status, 0) << another.output;
  const std::filesystem::path colourOut = bench.root() / "colour-out";
  const auto colour =
      testsupport::runProgram({kLauncher, "scan", "--mode", "color", "--dpi", "100", colourOut.string()});
  ASSERT_EQ(colour.status, 0) << colour.output;
  ASSERT_EQ(std::distance(std::filesystem::directory_iterator(colourOut), std::filesystem::directory_iterator()), 1)
      << colour.output;
  expectPatternSide(colourOut / "page-0001-front.png", 1, sim::Side::Front, true);

  // With the feeder empty the launcher says so.
  const auto empty = testsupport::runProgram({kLauncher, "scan", (bench.root() / "empty-out").string()});
  EXPECT_EQ(empty.status, 1) << empty.output;
  EXPECT_NE(empty.output.find("ERROR: the feeder is empty"), std::string::npos) << empty.output;
}

// A white sheet with one black square, scanned in black and white through the launcher,
// comes out as a white page with one black square of the same size: the page is not a
// negative.
TEST_F(LauncherEndToEnd, ABlackAndWhitePageLooksLikeThePaperItScanned) {
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH04")) << bench.output();
  const std::filesystem::path picture = bench.root() / "white-with-black-box.png";
  std::string error;
  ASSERT_TRUE(plat::plx::capture::savePng(testsupport::WhiteSheetWithBlackBox(), picture, &error)) << error;
  const auto loaded = bench.paper({"feeder", "--image", picture.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.output;

  const std::filesystem::path out = bench.root() / "bw-out";
  const auto scanned = testsupport::runProgram({kLauncher, "scan", "--mode", "bw", "--dpi", "100", out.string()});
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  const auto image = launcher_test::readPng(out / "page-0001-front.png", false);
  ASSERT_TRUE(image) << scanned.output;
  EXPECT_EQ(image->bitDepth, 1);
  testsupport::ExpectTheBlackBoxAt100Dpi(testsupport::FindBlack(
      image->width, image->height,
      [&](std::uint32_t x, std::uint32_t y) { return image->pixels[std::size_t{y} * image->width + x] == 0; }));
}

// An open cover is told as the cover, whether it was open before the scan or was opened
// during it; the sides scanned before it opened are kept.
TEST_F(LauncherEndToEnd, AnOpenCoverIsToldAsTheCoverBeforeAndDuringAScan) {
  constexpr char kCoverWords[] = "the scanner's cover is open; close it and try again (status 0xC0000006)";
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH05")) << bench.output();
  ASSERT_EQ(bench.paper({"feeder", "1"}).status, 0);
  ASSERT_EQ(bench.machine({"cover", "open"}).status, 0);
  const auto before = testsupport::runProgram({kLauncher, "scan", (bench.root() / "before-out").string()});
  EXPECT_EQ(before.status, 1) << before.output;
  EXPECT_NE(before.output.find(kCoverWords), std::string::npos) << before.output;

  ASSERT_EQ(bench.machine({"cover", "close"}).status, 0);
  // Sheets enough that the scan is still reading when the cover opens after its first side.
  ASSERT_EQ(bench.paper({"feeder", "20"}).status, 0);
  const std::filesystem::path out = bench.root() / "during-out";
  auto scanning = std::async(std::launch::async, [&out] {
    return testsupport::runProgram({kLauncher, "scan", "--mode", "color", "--dpi", "300", out.string()}, 300000);
  });
  const std::filesystem::path firstSide = out / "page-0001-front.png";
  bool saved = false;
  for (int i = 0; i < 2400 && !saved; ++i) {
    saved = std::filesystem::exists(firstSide);
    if (!saved && scanning.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  ASSERT_TRUE(saved) << "the first side was not saved: " << scanning.get().output;
  ASSERT_EQ(bench.machine({"cover", "open"}).status, 0);
  const auto during = scanning.get();
  EXPECT_EQ(during.status, 1) << during.output;
  EXPECT_NE(during.output.find(kCoverWords), std::string::npos) << during.output;
  EXPECT_TRUE(std::filesystem::is_regular_file(firstSide));
}

// A registry that cannot be read is no machine without hardware modules: every command
// names the damaged registry, as the other programs do.
TEST_F(LauncherEndToEnd, ADamagedRegistryIsNamedNotTakenForAMachineWithoutModules) {
  ASSERT_EQ(bench.machine({"create"}).status, 0);
  for (const char* file : {"registry.db", "registry.db-wal"})
    std::ofstream(bench.root() / file, std::ios::binary | std::ios::trunc) << std::string(8192, 'R');
  const std::string damaged = "ERROR: the machine's registry " + (bench.root() / "registry.db").string() +
                              " is damaged (error 1015), so no hardware module can be found; restore it\n";
  const std::vector<std::vector<std::string>> commands = {
      {kLauncher, "list"}, {kLauncher, "scan", (bench.root() / "out").string()}, {kLauncher, "wait-button", "1"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command[1]);
    const auto r = testsupport::runProgram(command);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(damaged), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("no hardware module is registered"), std::string::npos) << r.output;
  }
}

// A machine that does not exist is named as missing, with how to make one, not as a
// machine whose registry is damaged; nothing is made.
TEST_F(LauncherEndToEnd, AMachineThatDoesNotExistIsNamed) {
  const std::filesystem::path gone = bench.root() / "gone";
  const std::string missing = "ERROR: no machine root at " + gone.string() +
                              " (fl5180-machine create makes one), so no hardware module can be found\n";
  const std::vector<std::vector<std::string>> commands = {
      {kLauncher, "list"}, {kLauncher, "scan", (bench.root() / "out").string()}, {kLauncher, "wait-button", "1"}};
  ::setenv("FL5180_MACHINE_ROOT", gone.c_str(), 1);
  for (const auto& command : commands) {
    SCOPED_TRACE(command[1]);
    const auto r = testsupport::runProgram(command);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(missing), std::string::npos) << r.output;
  }
  ::setenv("FL5180_MACHINE_ROOT", bench.root().c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(gone));
}

// A data source the unit's driver key places on a share: the unit is installed, and the
// scan says why its data source cannot be loaded instead of a bare failure.
TEST_F(LauncherEndToEnd, ADataSourceOnAShareIsToldWhyItIsNotLoaded) {
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH06")) << bench.output();
  const std::string driverKey =
      "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
  const auto set =
      bench.machine({"reg", "add", driverKey, "/v", "TWAIN_DS_PATH", "/d", "\\\\server\\share\\FL5180.ds", "/f"});
  ASSERT_EQ(set.status, 0) << set.output;
  ASSERT_EQ(bench.paper({"feeder", "1"}).status, 0);
  const auto listed = testsupport::runProgram({kLauncher, "list"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("Orbek Feedlark 5180, installed"), std::string::npos) << listed.output;
  const auto scanned = testsupport::runProgram({kLauncher, "scan", (bench.root() / "out").string()});
  EXPECT_EQ(scanned.status, 1) << scanned.output;
  EXPECT_NE(scanned.output.find("ERROR: the module did not initialise: the scanner's TWAIN data source cannot be "
                                "loaded: \\\\server\\share\\FL5180.ds is on a network share, and a data source is "
                                "loaded only from a local drive (status 0xC0000017)"),
            std::string::npos)
      << scanned.output;
}

// A machine root the launcher may not write into is named, not taken for a scanner that is
// not there: the scanner's device lock cannot be made there. The refused scan's folder is
// not made.
TEST_F(LauncherEndToEnd, AMachineRootThatCannotBeWrittenIsNamed) {
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH07")) << bench.output();
  ASSERT_EQ(bench.paper({"feeder", "1"}).status, 0);
  const std::filesystem::path out = bench.root() / "writable" / "out";
  std::filesystem::create_directories(out.parent_path());
  testsupport::ProgramResult scanned;
  {
    testsupport::ClosedFolder objects(bench.root() / "objects");
    testsupport::ClosedFolder closed(bench.root());
    scanned = testsupport::runProgram({kLauncher, "scan", out.string()}, 120000, true);
  }
  EXPECT_EQ(scanned.status, 1) << scanned.output;
  EXPECT_NE(scanned.output.find("the machine's folder " + bench.root().string() +
                                " cannot be written, so the scanner's device lock cannot be made nor its device "
                                "reached; make the machine root writable"),
            std::string::npos)
      << scanned.output;
  EXPECT_EQ(scanned.output.find("plugged in"), std::string::npos) << scanned.output;
  EXPECT_FALSE(std::filesystem::exists(out)) << "the refused scan made its folder: " << scanned.output;
}

TEST_F(LauncherEndToEnd, AButtonPressedOnTheScannerReachesTheLauncherThroughTheService) {
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH03")) << bench.output();
  ASSERT_FALSE(bench.service().empty()) << bench.output();
  const auto started = bench.machine({"service", "start", bench.service()});
  ASSERT_EQ(started.status, 0) << started.output;

  auto waiting = std::async(std::launch::async, [] {
    return testsupport::runProgram({kLauncher, "wait-button", "90"}, 150000);
  });
  // The press is signalled only to objects that exist: the launcher makes them first.
  const std::u16string channel =
      plat::launcher::ButtonObjects::objectName(CLSID_FL5180_Scanner, kModelName, u"DUPLEX:CHANNELID!0");
  bool made = false;
  for (int i = 0; i < 1200 && !made; ++i) {
    made = static_cast<bool>(plat::Event::open(channel));
    if (!made && waiting.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  if (!made) {
    const auto r = waiting.get();
    FAIL() << "the launcher made no button objects: " << r.output;
  }
  const auto pressed = bench.machine({"button", "2", "--long"});
  ASSERT_EQ(pressed.status, 0) << pressed.output;
  const auto r = waiting.get();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("button 2 long on Orbek Feedlark 5180, segment 0\n"), std::string::npos) << r.output;
}

}  // namespace
