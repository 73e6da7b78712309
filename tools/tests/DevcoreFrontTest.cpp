// The device-core front end as a user runs it: it loads FL5180.dll from beside itself and
// runs its steps in one process, in a machine of its own.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frontends/pagefiles/PageFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "sim/EngineFaults.h"
#include "sim/EngineProtocol.h"
#include "sim/TestPattern.h"
#include "testsupport/ClosedFolder.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/PluggedScanner.h"
#include "testsupport/RunProgram.h"

namespace {

testsupport::ProgramResult run(std::vector<std::string> args, int timeoutMs = 120000,
                               bool obeyFolderPermissions = false) {
  args.insert(args.begin(), DEVCORE_FRONT);
  return testsupport::runProgram(std::move(args), timeoutMs, obeyFolderPermissions);
}

// How long a run that meets a silent device may take before it counts as hung.
constexpr int kStalledRunBoundMs = 60000;

TEST(DevcoreFront, ListingAMachineWithoutScannersFindsNone) {
  testsupport::TempMachineRoot root;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, {"list", "0"}, {"list", "-1"}}) {
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.output;
    EXPECT_EQ(r.output, "devices: 0\n") << args.back();
  }
}

TEST(DevcoreFront, SelectionIsReadBackInTheSameProcess) {
  testsupport::TempMachineRoot root;
  const testsupport::ProgramResult r = run({"describe", "select", "usb:0x3e8b:0x5a17", "describe"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output,
            "selection: \n"
            "  no device of this name is attached\n"
            "status: 0\n"
            "selected: usb:0x3e8b:0x5a17\n"
            "selection: usb:0x3e8b:0x5a17\n"
            "  no device of this name is attached\n"
            "status: 0\n");
}

TEST(DevcoreFront, APluggedScannerIsListedSelectedAndDescribed) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  const testsupport::ProgramResult r = run({"list", "select", "usb:0x3e8b:0x5a17", "describe"});
  ASSERT_EQ(r.status, 0) << r.output;
  for (const char* line :
       {"devices: 1\n", "  szDeviceName    usb:0x3e8b:0x5a17:FLSIM00001\n", "  szVendorName    Merrowind\n",
        "  szModelName     Feedlark 5180\n", "  szSerialNumber  FLSIM00001\n", "  wVendorId       0x3e8b\n",
        "  LinkType        1\n", "selection: usb:0x3e8b:0x5a17\n", "status: 0\n"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << " in:\n" << r.output;
  EXPECT_EQ(r.output.find("no device of this name"), std::string::npos) << r.output;
}

TEST(DevcoreFront, ThePluggedScannerIsInitialisedAndTerminated) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  const testsupport::ProgramResult r = run({"init", "describe", "terminate", "describe"});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::size_t initialized = r.output.find("initialized\n");
  const std::size_t named = r.output.find("selection: usb:0x3e8b:0x5a17:FLSIM00001\n");
  const std::size_t terminated = r.output.find("terminated\n");
  const std::size_t cleared = r.output.find("selection: \n");
  ASSERT_NE(initialized, std::string::npos) << r.output;
  ASSERT_NE(named, std::string::npos) << "the initialised device names the selection: " << r.output;
  ASSERT_NE(terminated, std::string::npos) << r.output;
  ASSERT_NE(cleared, std::string::npos) << "terminating clears it: " << r.output;
  EXPECT_LT(initialized, named);
  EXPECT_LT(named, terminated);
  EXPECT_LT(terminated, cleared);
}

TEST(DevcoreFront, InitialisingWithoutAScannerFailsTheRunWithTheStatus) {
  testsupport::TempMachineRoot root;
  const testsupport::ProgramResult r = run({"init", "describe"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("ERROR: InitializeDriver failed, status 129"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("selection:"), std::string::npos) << "no step runs after a failed one: " << r.output;
}

TEST(DevcoreFront, ASelectionTheLibraryRefusesFailsTheRun) {
  testsupport::TempMachineRoot root;
  const testsupport::ProgramResult r = run({"select", std::string(256, 'u'), "describe"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("SelectDevice refused"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("selection:"), std::string::npos) << "no step runs after a failed one: " << r.output;
}

TEST(DevcoreFront, ACommandLineItCannotTakeIsRefusedBeforeLoading) {
  testsupport::TempMachineRoot root;
  const std::string file = (root.path() / "flash.bin").string();
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{},
           {"scan"},
           {"select"},
           {"list", "describe", "frobnicate"},
           {"list", "2x"},
           {"list", "-2"},
           {"lamp-on", "1"},
           {"power-save"},
           {"power-save", "init"},
           {"power-save", "-1"},
           {"power-save", "+20"},
           {"power-save", " 20"},
           {"power-save", "20 "},
           {"power-save", "20min"},
           {"power-save", "65536"},
           {"power-save", "0x"},
           {"power-off", "0x10000"},
           {"power-off", "1e2"},
           {"power-off", ""},
           {"nvram-set", "RollerCount"},
           {"nvram-set", "NoSuchField", "1"},
           {"nvram-set", "AutoFeed", "256"},
           {"nvram-set", "RollerCount", "4294967296"},
           {"nvram-set", "byReserved124", "1"},
           {"nvram-set", "SN", std::string(25, 'S')},
           {"nvram-value", "9"},
           {"nvram-value", "3", "1"},
           {"nvram-value", "nine", "1"},
           {"nvram-value", "14", "256"},
           {"nvram-value", "10", "-1"},
           {"nvram-value", "1", std::string(17, 'N')},
           {"nvram-init"},
           {"nvram-init", std::string(25, 'S')},
           {"flash-read", "0", "70000"},
           {"flash-read", "256", "16", file},
           {"flash-read", "x", "16", file},
           {"flash-read", "0", "-16", file},
           {"flash-read", "0", "16777217", file},
           {"flash-read", "0", "99999999999999999999999", file},
           {"flash-read", "0", "16", ""},
           {"terminate", "power-off", "x"},
           {"scan", "--mode", "sepia", file},
           {"scan", "--mode", "Gray", file},
           {"scan", "--dpi", "0", file},
           {"scan", "--dpi", "65536", file},
           {"scan", "--dpi", "200dpi", file},
           {"scan", "--source", "glass", file},
           {"scan", "--pages", "10000", file},
           {"scan", "--pages", "-1", file},
           {"scan", "--lamp-wait", "3601", file},
           {"scan", "--continuous", "--source", "flatbed", file},
           {"scan", "--frobnicate", file},
           {"scan", "--mode"},
           {"scan", "--mode", "gray"},
           {"scan", ""},
       }) {
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << ": " << r.output;
    EXPECT_NE(r.output.find("usage:"), std::string::npos) << testing::PrintToString(args) << ": " << r.output;
    EXPECT_EQ(r.output.find("terminated"), std::string::npos) << "no step runs: " << r.output;
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

// What a step failing in the device core prints: the call, the status and what it means; nothing
// after it runs.
TEST(DevcoreFront, AStepTheDeviceCoreFailsEndsTheRunWithTheStatus) {
  testsupport::TempMachineRoot root;
  const std::string file = (root.path() / "flash.bin").string();
  struct Row {
    bool plugged;
    std::vector<std::string> args;
    std::string error;
  };
  const Row rows[] = {
      // Without a scanner object the exports change nothing, the status included.
      {false, {"lamp-on", "describe"}, "ERROR: LampOn failed, status 0: no scanner is initialised"},
      {false, {"nvram-read", "describe"}, "ERROR: ReadNVMData failed, status 0: no scanner is initialised"},
      {true,
       {"init", "terminate", "flash-read", "0", "16", file, "describe"},
       "ERROR: ReadFlashRAMData failed, status 0: no scanner is initialised"},
      // An area the engine lacks: the engine refuses the READ (illegal request).
      {true,
       {"init", "flash-read", "1", "16", file, "describe"},
       "ERROR: ReadFlashRAMData failed, status 159: the scanner refused the request\n"},
  };
  for (const Row& row : rows) {
    std::optional<testsupport::PluggedScanner> scanner;
    if (row.plugged) {
      scanner.emplace(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
      ASSERT_TRUE(scanner->started);
    }
    const testsupport::ProgramResult r = run(row.args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(row.error), std::string::npos) << row.error << " in:\n" << r.output;
    EXPECT_EQ(r.output.find("selection:"), std::string::npos) << "no step runs after a failed one: " << r.output;
    EXPECT_FALSE(std::filesystem::exists(file)) << r.output;
  }
}

// A run that leaves the driver initialised ends it before the library goes: the process
// ends normally, after a failed step as well.
TEST(DevcoreFront, ARunLeavingTheDriverInitialisedEndsNormally) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  const testsupport::ProgramResult r = run({"init", "light-status"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "initialized\nlight status: 0\n");
  const testsupport::ProgramResult failed = run({"init", "flash-read", "1", "16", (root.path() / "f.bin").string()});
  EXPECT_EQ(failed.status, 1) << failed.output;
}

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// The lengths of the engine's READs of a flash area, in order.
std::vector<std::uint32_t> flashReads(const testsupport::PluggedScanner& scanner, std::uint8_t area) {
  std::vector<std::uint32_t> lengths;
  for (const std::vector<std::uint8_t>& block : scanner.CommandBlocks())
    if (block[0] == sim::proto::op::Read10 && block[2] == sim::proto::read_type::FlashData && block[3] == area)
      lengths.push_back(std::uint32_t{block[6]} << 16 | std::uint32_t{block[7]} << 8 | block[8]);
  return lengths;
}

// The data of the engine's SENDs of one type, in order.
std::vector<std::vector<std::uint8_t>> sends(const testsupport::PluggedScanner& scanner, std::uint8_t type) {
  std::vector<std::vector<std::uint8_t>> data;
  for (const sim::CommandRecord& record : scanner.engine->commandLog())
    if (record.commandBlock[0] == sim::proto::op::Send10 && record.commandBlock[2] == type)
      data.push_back(record.dataOut);
  return data;
}

TEST(DevcoreFront, AUserRunsTheScannersOperationsInOneProcess) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  const std::filesystem::path file = root.path() / "flash0.bin";
  // The NVRAM is initialised and tested before the power times and fields are changed: an
  // initialisation writes the whole record afresh.
  const testsupport::ProgramResult r = run(
      {"select",     "usb:0x3e8b:0x5a17", "init",       "abilities",  "lamp-on",     "light-status", "lamp-off",
       "nvram-init", "FLNEW00042",        "nvram-test", "power-save", "20",          "power-off",    "0x78",
       "nvram-read", "nvram-value",       "9",          "4242",       "nvram-set",   "FormalName",   "Feedlark Test",
       "flash-info", "flash-read",        "0",          "70000",      file.string(), "terminate"});
  ASSERT_EQ(r.status, 0) << r.output;

  // What each step printed, in order.
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "selected: usb:0x3e8b:0x5a17\n",
           "initialized\n",
           "ScannerAbility\n",
           "  Model                    Feedlark\n",
           "  FWversion                1.07\n",
           "  ADFMaxLength             4200\n",
           "ScannerAbilityEx\n",
           "  VendorName               MERROWIND\n",
           "  ModelName                Feedlark 5180\n",
           "  ButtonNumber             2\n",
           "  UltraSonicSensorCount    1\n",
           "lamp: on\n",
           "light status: 1\n",
           "lamp: off\n",
           "nvram initialized: FLNEW00042\n",
           "nvram test: passed\n",
           "power-saving time: 20 minutes\n",
           "power-off time: 120 minutes\n",
           "NVMData\n",
           "  FirstScanYear            0\n",
           "  SN                       FLNEW00042\n",
           "  PowerSavingTime          20\n",
           "  PowerOffTime             120\n",
           "NVMData after SetNVRAMValue\n  RollerCount              4242\n",
           "NVMData after WriteNVMData\n  FormalName               Feedlark Test\n",
           "FlashRAMInfo\n",
           "  FlashRamSize             131072 0 ",
           "flash area 0: 70000 bytes written to " + file.string() + "\n",
           "terminated\n",
       }) {
    const std::size_t found = r.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << "after offset " << at << ": " << line << " in:\n" << r.output;
    at = found + line.size();
  }
  EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;

  // The engine afterwards: the lamp off after it was switched on and off, the power times in
  // the engine and its record, the record as initialised (the self-test put it back) with the
  // two fields written.
  EXPECT_FALSE(scanner.engine->lampOn());
  EXPECT_EQ(sends(scanner, sim::proto::send_type::Lamp), (std::vector<std::vector<std::uint8_t>>{{1}, {0}}));
  EXPECT_EQ(scanner.engine->powerSavingMinutes(), 20);
  EXPECT_EQ(scanner.engine->powerOffMinutes(), 120);
  const sim::NvramRecord nvram = scanner.engine->nvram();
  EXPECT_EQ(nvram.powerSavingTime, 20);
  EXPECT_EQ(nvram.powerOffTime, 120);
  EXPECT_EQ(nvram.serialNumber, "FLNEW00042");
  EXPECT_EQ(nvram.ccdType, 0x02) << "kept from the record";
  EXPECT_GE(nvram.bornYear, 2024) << "the initialisation's date, not the self-test's";
  EXPECT_EQ(nvram.firstScanMonth, 0);
  EXPECT_EQ(nvram.firstScanDay, 0);
  EXPECT_EQ(nvram.firstScanYear, 0);
  EXPECT_EQ(nvram.rollerCount, 4242u);
  EXPECT_EQ(nvram.formalName, "Feedlark Test");

  // The flash area's first 70000 bytes, read in pieces of at most 32768.
  std::vector<std::uint8_t> area = scanner.engine->flashArea(0);
  ASSERT_GE(area.size(), 70000u);
  area.resize(70000);
  EXPECT_EQ(fileBytes(file), area);
  EXPECT_EQ(flashReads(scanner, 0), (std::vector<std::uint32_t>{32768, 32768, 4464}));
}

// ---- scanning into PNG files ----------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// The file names of the sides of sheets 1 to sheets, in name order.
std::vector<std::string> sideFiles(int sheets, bool twoSided) {
  std::vector<std::string> names;
  for (int sheet = 1; sheet <= sheets; ++sheet) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "page-%04d-", sheet);
    if (twoSided) names.push_back(std::string(stem) + "back.png");
    names.push_back(std::string(stem) + "front.png");
  }
  return names;
}

std::vector<std::string> filesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Mode { LineArt, Gray, Colour };

// A saved side: the bit depth and colour type its header names, and its rows turned back
// into the device's line format (line art packed eight pixels a byte, a set bit black).
struct SavedSide {
  int bitDepth = 0;
  int colourType = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Bytes> rows;
};

std::optional<SavedSide> readSavedSide(const std::filesystem::path& file, Mode mode) {
  const std::vector<std::uint8_t> bytes = fileBytes(file);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (bytes.size() < 26 || !png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  SavedSide side;
  side.bitDepth = bytes[24];  // the header chunk's fields follow the signature, length, type and sizes
  side.colourType = bytes[25];
  side.width = image.width;
  side.height = image.height;
  image.format = mode == Mode::Colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  const std::size_t stride = PNG_IMAGE_ROW_STRIDE(image);
  for (std::uint32_t y = 0; y < side.height; ++y) {
    const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(y * stride);
    if (mode != Mode::LineArt) {
      side.rows.emplace_back(row, row + static_cast<std::ptrdiff_t>(stride));
      continue;
    }
    Bytes packed((side.width + 7) / 8, 0);
    for (std::uint32_t x = 0; x < side.width; ++x)
      if (row[x] < 128) packed[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    side.rows.push_back(std::move(packed));
  }
  return side;
}

// The test pattern's gray line as the device core binarises it for line art: a pixel below
// the middle of the scale is black (its bit set).
Bytes binarisedPatternLine(std::uint32_t pixels, const sim::pattern::LineOrigin& origin) {
  Bytes gray(pixels);
  sim::pattern::renderLine(origin, gray);
  Bytes bits((pixels + 7) / 8, 0);
  for (std::uint32_t x = 0; x < pixels; ++x)
    if (gray[x] < 128) bits[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
  return bits;
}

bool rowMatches(const Bytes& row, Mode mode, std::uint32_t width, const sim::pattern::LineOrigin& origin) {
  if (mode == Mode::LineArt) return row == binarisedPatternLine(width, origin);
  return sim::pattern::lineMatches(row, origin,
                                   mode == Mode::Colour ? sim::Composition::Color : sim::Composition::Gray);
}

// Every row of a saved side is the test pattern's line of that row, sheet and side (in line
// art, as the device core binarises the gray line the engine scans).
void expectPatternSide(const std::filesystem::path& file, Mode mode, std::uint32_t width, std::uint32_t height,
                       std::uint32_t sheet, sim::Side which) {
  SCOPED_TRACE(file.filename().string());
  const std::optional<SavedSide> side = readSavedSide(file, mode);
  ASSERT_TRUE(side.has_value()) << "not a PNG file";
  EXPECT_EQ(side->bitDepth, mode == Mode::LineArt ? 1 : 8);
  EXPECT_EQ(side->colourType, mode == Mode::Colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(side->width, width);
  ASSERT_EQ(side->height, height);
  std::size_t mismatches = 0;
  for (std::uint32_t y = 0; y < side->height; ++y) {
    if (rowMatches(side->rows[y], mode, width, {sheet, which, y}) || mismatches++ >= 3) continue;
    const std::optional<sim::pattern::LineOrigin> got = sim::pattern::decodeLine(side->rows[y]);
    ADD_FAILURE() << "row " << y << " is "
                  << (got ? "sheet " + std::to_string(got->sheet) +
                                (got->side == sim::Side::Back ? " back" : " front") + " line " +
                                std::to_string(got->line)
                          : std::string("not a pattern line"));
  }
  EXPECT_EQ(mismatches, 0u);
}

// Sheets of the test pattern (11 inches long) scanned at 100 dpi over the feeder's whole
// width (8.5 inches): 850 pixels, rounded down to the pixel bound of 8 that the device core
// names for every mode, and 1100 lines.
constexpr std::uint32_t kPatternWidth = 848;
constexpr std::uint32_t kPatternLines = 1100;

// Every side saved of the sheets 1 to sheets is its sheet's pattern at 100 dpi.
void expectPatternSheets(const std::filesystem::path& folder, Mode mode, std::uint32_t sheets, bool twoSided) {
  for (std::uint32_t sheet = 1; sheet <= sheets; ++sheet) {
    char stem[32];
    std::snprintf(stem, sizeof stem, "page-%04u-", sheet);
    expectPatternSide(folder / (std::string(stem) + "front.png"), mode, kPatternWidth, kPatternLines, sheet,
                      sim::Side::Front);
    if (twoSided)
      expectPatternSide(folder / (std::string(stem) + "back.png"), mode, kPatternWidth, kPatternLines, sheet,
                        sim::Side::Back);
  }
}

TEST(DevcoreFront, FeederScansBecomeOnePngASideEachLineFromItsSheet) {
  struct Row {
    const char* what;
    std::vector<std::string> options;
    Mode mode;
    std::uint32_t sheets;
    bool twoSided;
  };
  const Row rows[] = {
      {"two sheets, gray, one side", {"--mode", "gray", "--source", "feeder"}, Mode::Gray, 2, false},
      {"two sheets, colour, both sides", {"--mode", "colour", "--source", "duplex"}, Mode::Colour, 2, true},
      {"one sheet, line art, both sides", {"--mode", "lineart", "--source", "duplex"}, Mode::LineArt, 1, true},
      {"two sheets, gray, continuous feeding", {"--mode", "gray", "--continuous"}, Mode::Gray, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
    ASSERT_TRUE(scanner.started);
    ASSERT_TRUE(scanner.engine->loadFeederPattern(row.sheets));
    const std::filesystem::path folder = root.path() / "pages";
    std::vector<std::string> args = {"init", "scan", "--dpi", "100"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {folder.string(), "terminate"});
    const testsupport::ProgramResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string sides = std::to_string(row.sheets * (row.twoSided ? 2 : 1));
    EXPECT_NE(r.output.find("scanned: " + std::to_string(row.sheets) + " sheet(s), " + sides + " side(s)\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("page-0001-front.png: 848 x 1100\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("terminated\n"), std::string::npos) << r.output;

    ASSERT_EQ(filesIn(folder), sideFiles(static_cast<int>(row.sheets), row.twoSided));
    expectPatternSheets(folder, row.mode, row.sheets, row.twoSided);
    EXPECT_EQ(scanner.engine->feederCount(), 0u);
  }
}

// Continuous feeding on every model: a scanner whose class reads continuously scans every
// sheet whole; one whose class cannot is refused where the job is set up, in words, before
// a sheet moves.
TEST(DevcoreFront, ContinuousFeedingIsWholeOrRefusedOnEveryModel) {
  struct Row {
    const char* what;
    sim::ModelProfile (*profile)();
    const char* selection;
    bool twoSided;
    bool refused;
  };
  const Row rows[] = {
      {"Feedlark 5180", &sim::ModelProfile::feedlark5180, "usb:0x3e8b:0x5a17", false, false},
      {"CQ7-100", [] { return sim::ModelProfile::cq7Model(true); }, "usb:0x2f4c:0x5000", true, false},
      {"KQ4100", &sim::ModelProfile::kq4100Model, "usb:0x2f4c:0x4000", false, true},
      {"KQ4100, both sides", &sim::ModelProfile::kq4100Model, "usb:0x2f4c:0x4000", true, true},
      {"KQ8100, both sides", &sim::ModelProfile::kq8100Model, "usb:0x2f4c:0x3000", true, true},
  };
  constexpr std::uint32_t kSheets = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    sim::EngineConfig config = testsupport::InMemoryEngine();
    config.profile = row.profile();
    testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, config);
    ASSERT_TRUE(scanner.started);
    ASSERT_TRUE(scanner.engine->loadFeederPattern(kSheets));
    const std::filesystem::path folder = root.path() / "pages";
    const testsupport::ProgramResult r =
        run({"select", row.selection, "init", "scan", "--mode", "gray", "--dpi", "100", "--continuous", "--pages", "2",
             "--source", row.twoSided ? "duplex" : "feeder", folder.string(), "terminate"});
    if (row.refused) {
      EXPECT_EQ(r.status, 1) << r.output;
      const std::string refusal =
          "ERROR: SetScanParameter failed, status 123: the scanner does not offer this operation\n";
      EXPECT_NE(r.output.find(refusal), std::string::npos) << r.output;
      EXPECT_TRUE(filesIn(folder).empty()) << r.output;
      EXPECT_EQ(scanner.engine->feederCount(), kSheets);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_EQ(filesIn(folder), sideFiles(static_cast<int>(kSheets), row.twoSided)) << r.output;
    expectPatternSheets(folder, Mode::Gray, kSheets, row.twoSided);
    EXPECT_EQ(scanner.engine->feederCount(), 0u);
  }
}

// Without a number of pages a feeder job takes every sheet in the feeder, on every model,
// page by page and fed continuously: also on models without the maker's own flag, on which
// the device core makes a job without a page count a single page unless batch scanning is
// allowed.
TEST(DevcoreFront, WithoutANumberOfPagesEverySheetInTheFeederIsScanned) {
  struct Row {
    const char* what;
    sim::ModelProfile (*profile)();
    const char* selection;
    bool continuous;
  };
  const Row rows[] = {
      {"Feedlark 5180", &sim::ModelProfile::feedlark5180, "usb:0x3e8b:0x5a17", false},
      {"Feedlark 5180, continuous", &sim::ModelProfile::feedlark5180, "usb:0x3e8b:0x5a17", true},
      {"CQ7-100", [] { return sim::ModelProfile::cq7Model(true); }, "usb:0x2f4c:0x5000", false},
      {"CQ7-100, continuous", [] { return sim::ModelProfile::cq7Model(true); }, "usb:0x2f4c:0x5000", true},
  };
  constexpr std::uint32_t kSheets = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    sim::EngineConfig config = testsupport::InMemoryEngine();
    config.profile = row.profile();
    testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, config);
    ASSERT_TRUE(scanner.started);
    ASSERT_TRUE(scanner.engine->loadFeederPattern(kSheets));
    const std::filesystem::path folder = root.path() / "pages";
    std::vector<std::string> args = {"select", row.selection, "init", "scan",     "--mode",
                                     "gray",   "--dpi",       "100",  "--source", "duplex"};
    if (row.continuous) args.push_back("--continuous");
    args.insert(args.end(), {folder.string(), "terminate"});
    const testsupport::ProgramResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("scanned: 3 sheet(s), 6 side(s)\n"), std::string::npos) << r.output;
    ASSERT_EQ(filesIn(folder), sideFiles(static_cast<int>(kSheets), true)) << r.output;
    expectPatternSheets(folder, Mode::Gray, kSheets, true);
    EXPECT_EQ(scanner.engine->feederCount(), 0u);
  }
}

TEST(DevcoreFront, AFeederScanStopsAtItsNumberOfPages) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(3));
  const std::filesystem::path folder = root.path() / "pages";
  const testsupport::ProgramResult r =
      run({"init", "scan", "--mode", "gray", "--dpi", "100", "--pages", "2", folder.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("scanned: 2 sheet(s), 2 side(s)\n"), std::string::npos) << r.output;
  EXPECT_EQ(filesIn(folder), sideFiles(2, false));
  expectPatternSide(folder / "page-0002-front.png", Mode::Gray, kPatternWidth, kPatternLines, 2, sim::Side::Front);
  EXPECT_EQ(scanner.engine->feederCount(), 1u) << "the third sheet stays in the feeder";
}

// A folder that exists but cannot be written into is refused before the feeder moves: the
// sheet stays in the feeder, and the same job into a writable folder scans it.
TEST(DevcoreFront, AnUnwritableFolderIsRefusedBeforeAnySheetIsFed) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
  testsupport::ClosedFolder folder(root.path() / "pages");
  const std::vector<std::string> job = {DEVCORE_FRONT, "init",  "scan", "--mode",
                                        "gray",        "--dpi", "100",  folder.path().string()};
  const testsupport::ProgramResult refused = testsupport::runProgram(job, 120000, true);
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("ERROR: cannot write into the folder " + folder.path().string()), std::string::npos)
      << refused.output;
  EXPECT_EQ(scanner.engine->feederCount(), 1u) << "the sheet was fed";
  EXPECT_TRUE(filesIn(folder.path()).empty());

  folder.open();
  const testsupport::ProgramResult scanned = testsupport::runProgram(job, 120000, true);
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_EQ(filesIn(folder.path()), sideFiles(1, false));
}

// A second job into a folder that already holds pages is refused before the feeder moves:
// the first job's pages stay as they were, and the sheet stays in the feeder.
TEST(DevcoreFront, ASecondJobIntoAFolderThatHoldsPagesIsRefused) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  const std::filesystem::path folder = root.path() / "pages";
  const std::vector<std::string> job = {"init", "scan", "--mode", "gray", "--dpi", "100", folder.string()};
  ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
  const testsupport::ProgramResult first = run(job);
  ASSERT_EQ(first.status, 0) << first.output;
  const std::vector<std::uint8_t> firstPage = fileBytes(folder / "page-0001-front.png");

  ASSERT_TRUE(scanner.engine->loadFeederPattern(1, 2));
  const testsupport::ProgramResult second = run(job);
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("ERROR: the folder " + folder.string() + " already holds scanned pages"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(scanner.engine->feederCount(), 1u) << "the sheet was fed";
  EXPECT_EQ(filesIn(folder), sideFiles(1, false));
  EXPECT_EQ(fileBytes(folder / "page-0001-front.png"), firstPage);
}

// The test process works in folder while this lives, and so do the programs it runs.
struct WorkingFolder {
  explicit WorkingFolder(const std::filesystem::path& folder) : previous(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() { std::filesystem::current_path(previous); }
  const std::filesystem::path previous;
};

// A step's name where the scan's folder belongs is refused with the usage before anything
// runs, rather than taken for the folder (the whole feeder scanned into ./terminate); a
// folder of that name is written ./terminate.
TEST(DevcoreFront, AStepsNameIsNoScanFolder) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
  const WorkingFolder here(root.path());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"init", "scan", "terminate"},
                                               {"init", "scan", "--dpi", "100", "describe"},
                                               {"scan", "list"}}) {
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << ": " << r.output;
    EXPECT_NE(r.output.find("ERROR: scan: no folder named (" + args.back() + " is a step; a folder of that name is ./" +
                            args.back() + ")\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("a step's name is no\n                     FOLDER"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(root.path() / args.back())) << testing::PrintToString(args);
  }
  EXPECT_EQ(scanner.engine->feederCount(), 1u) << "the sheet was fed";

  const testsupport::ProgramResult named =
      run({"init", "scan", "--mode", "gray", "--dpi", "100", "./terminate", "terminate"});
  ASSERT_EQ(named.status, 0) << named.output;
  EXPECT_EQ(filesIn(root.path() / "terminate"), sideFiles(1, false));
}

// A folder another job is saving into is refused before the feeder moves, in words, even
// while it holds no page yet: the sheet stays in the feeder.
TEST(DevcoreFront, AFolderAnotherJobIsSavingIntoIsRefusedBeforeAnySheetIsFed) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
  const std::filesystem::path folder = root.path() / "pages";
  plat::plx::capture::OutputFolder otherJob;
  std::string why;
  ASSERT_TRUE(otherJob.prepare(folder, &why)) << why;
  const testsupport::ProgramResult refused = run({"init", "scan", "--mode", "gray", "--dpi", "100", folder.string()});
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("ERROR: another job is saving scanned pages into the folder " + folder.string()),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(scanner.engine->feederCount(), 1u) << "the sheet was fed";
  EXPECT_TRUE(filesIn(folder).empty());
}

// A failure is said in words a user can act on, after the call and its status: a scanner
// that is not there is named as such, not as a failed transfer.
TEST(DevcoreFront, AFailureIsSaidInWordsAUserCanActOn) {
  struct Row {
    const char* what;
    bool plugged;
    bool coverOpen;
    std::vector<std::string> args;
    std::string error;
  };
  const Row rows[] = {
      {"no scanner plugged in",
       false,
       false,
       {"init"},
       "ERROR: InitializeDriver failed, status 129: no Feedlark 5180 is plugged in\n"},
      {"a step before init",
       true,
       false,
       {"lamp-on"},
       "ERROR: LampOn failed, status 0: no scanner is initialised (run the init step first)\n"},
      {"an empty feeder",
       true,
       false,
       {"init", "scan", "--mode", "gray", "pages"},
       "ERROR: SetScanParameter failed, status 105: the feeder is empty: load paper and try again\n"},
      {"the cover open",
       true,
       true,
       {"init", "scan", "--mode", "gray", "pages"},
       ": the scanner is not ready (is its cover open?)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    std::optional<testsupport::PluggedScanner> scanner;
    if (row.plugged) {
      scanner.emplace(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
      ASSERT_TRUE(scanner->started);
      if (row.coverOpen) {
        ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
        scanner->engine->setCoverOpen(true);
      }
    }
    std::vector<std::string> args = row.args;
    if (args.back() == "pages") args.back() = (root.path() / "pages").string();
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(row.error), std::string::npos) << row.error << " in:\n" << r.output;
  }
}

// Each saved page is printed as soon as it is on disk: a run that waits on the second sheet
// (the engine never answers its SCAN) has already shown the first one while it waits.
TEST(DevcoreFront, APageIsShownAsSoonAsItIsSaved) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(2));
  sim::CommandFault hang;
  hang.opcode = sim::proto::op::Scan;
  hang.kind = sim::CommandFault::Kind::NoAnswer;
  hang.skip = 1;
  scanner.engine->injectFault(hang);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::string folder = (root.path() / "pages").string();
  std::vector<std::string> words = {DEVCORE_FRONT, "init", "scan", "--mode", "gray", "--dpi", "100", folder};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Between fork and exec the child only sets its output and runs the program: the
  // simulator's threads may hold locks at the fork that the child must not wait on.
  testsupport::ForkedChild front([&] {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execv(argv[0], argv.data());
    return 127;
  });
  ::close(pipeFds[1]);
  // Read until the first page is told, the output ends, or a minute has passed.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (output.find("page-0001-front.png") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  siginfo_t ended{};
  const bool stillRunning =
      ::waitid(P_PID, static_cast<id_t>(front.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == 0;
  front.kill();
  ::close(pipeFds[0]);
  EXPECT_TRUE(stillRunning) << "the run did not wait on the second sheet:\n" << output;
  EXPECT_NE(output.find("page-0001-front.png: 848 x 1100\n"), std::string::npos)
      << "the saved page was not shown while the run went on:\n"
      << output;
  EXPECT_TRUE(std::filesystem::exists(root.path() / "pages" / "page-0001-front.png"));
}

// A scanner that leaves a command unanswered, or sends less than a READ asks for, does not
// hang the run: it fails with the transfer's status once the device has been silent for
// its bound, and the next run scans to the end; so also on a machine whose Windows version
// has the minor number 0.
TEST(DevcoreFront, AStalledScannerEndsTheRunWithItsStatusAndTheNextRunScans) {
  struct Row {
    const char* what;
    sim::CommandFault fault;
    std::optional<plat::kernel32::WindowsVersion> version;
  };
  const Row rows[] = {
      {"SCAN left unanswered", sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, sim::proto::op::Scan), {}},
      {"an image READ with a short data phase", sim::CommandFault::shortRead(0, 1000), {}},
      {"SCAN left unanswered on Windows 10.0",
       sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, sim::proto::op::Scan),
       plat::kernel32::WindowsVersion{10, 0, 19045}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    if (row.version) {
      ASSERT_EQ(plat::kernel32::setWindowsVersion(row.version), 0u);
    }
    testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
    ASSERT_TRUE(scanner.started);
    ASSERT_TRUE(scanner.engine->loadFeederPattern(2));
    scanner.engine->injectFault(row.fault);
    const std::filesystem::path stalled = root.path() / "stalled";
    // A run that hangs is ended after a minute; the device is silent for about 10 s at most.
    const testsupport::ProgramResult r =
        run({"init", "scan", "--mode", "gray", "--dpi", "100", stalled.string()}, kStalledRunBoundMs);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("failed, status 129"), std::string::npos) << r.output;
    EXPECT_EQ(filesIn(stalled), std::vector<std::string>{}) << r.output;

    scanner.engine->clearFeeder();
    ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
    const std::filesystem::path folder = root.path() / "pages";
    const testsupport::ProgramResult next = run({"init", "scan", "--mode", "gray", "--dpi", "100", folder.string()});
    ASSERT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(filesIn(folder), sideFiles(1, false));
    expectPatternSide(folder / "page-0001-front.png", Mode::Gray, kPatternWidth, kPatternLines, 1, sim::Side::Front);
  }
}

// Listing and initialising both fail, naming what stands in the way, and list no devices.
void expectListAndInitFailNaming(const std::string& words) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}, std::vector<std::string>{"init"}}) {
    SCOPED_TRACE(args.front());
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(words), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("devices: 0"), std::string::npos) << r.output;
  }
}

// A registry that cannot be read is no machine without scanners: the device list fails,
// naming the damaged registry, and so does initialising.
TEST(DevcoreFront, ADamagedRegistryIsNamedNotTakenForAMachineWithoutScanners) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  for (const char* file : {"registry.db", "registry.db-wal"})
    std::ofstream(root.path() / file, std::ios::binary | std::ios::trunc) << std::string(8192, 'R');
  expectListAndInitFailNaming("the machine's registry " + (root.path() / "registry.db").string() + " is damaged");
}

// A machine that does not exist, its root not there or a folder without a registry, is named
// as missing, with how to make one, not taken for a machine without scanners nor for one
// whose registry is damaged; nothing is made (not even the debug log's folder, as the device
// core loads).
TEST(DevcoreFront, AMachineThatDoesNotExistIsNamed) {
  testsupport::TempMachineRoot root;
  const std::filesystem::path gone = root.path() / "gone";
  const std::filesystem::path bare = root.path() / "no-machine";
  std::filesystem::create_directory(bare);
  const struct {
    const char* what;
    std::filesystem::path machine;
    std::string words;
  } machines[] = {
      {"no root", gone, "no machine root at " + gone.string() + " (fl5180-machine create makes one)"},
      {"a folder without a registry", bare,
       "no machine at " + bare.string() + ", only a folder without its registry (fl5180-machine create makes one)"},
  };
  for (const auto& m : machines) {
    SCOPED_TRACE(m.what);
    ::setenv("FL5180_MACHINE_ROOT", m.machine.c_str(), 1);
    expectListAndInitFailNaming(m.words + ", so no device can be found");
    ::setenv("FL5180_MACHINE_ROOT", root.path().c_str(), 1);
  }
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_TRUE(std::filesystem::is_empty(bare)) << "made in a folder that is no machine";
}

// A stalled bulk-in pipe does not make the scanner vanish: it is listed with its whole
// identity, and the next scan starts clean and delivers every page.
TEST(DevcoreFront, AStalledPipeLeavesTheScannerListedAndTheNextScanDeliversEveryPage) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(2));
  scanner.engine->stallPipe(sim::Pipe::BulkIn);
  const testsupport::ProgramResult listed = run({"list"});
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("devices: 1\n"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("  szDeviceName    usb:0x3e8b:0x5a17:FLSIM00001\n"), std::string::npos) << listed.output;

  const std::filesystem::path folder = root.path() / "pages";
  const testsupport::ProgramResult r =
      run({"init", "scan", "--mode", "gray", "--dpi", "100", "--source", "duplex", folder.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_EQ(filesIn(folder), sideFiles(2, true));
  for (const auto& [file, sheet, side] :
       {std::tuple{"page-0001-front.png", 1u, sim::Side::Front}, std::tuple{"page-0001-back.png", 1u, sim::Side::Back},
        std::tuple{"page-0002-front.png", 2u, sim::Side::Front}, std::tuple{"page-0002-back.png", 2u, sim::Side::Back}})
    expectPatternSide(folder / file, Mode::Gray, kPatternWidth, kPatternLines, sheet, side);
}

// A scanner another program holds is there: it is listed (with its row's texts, as it could
// not be asked), and initialising it says that it is busy.
TEST(DevcoreFront, ABusyScannerIsListedAndSaidToBeBusy) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  // The other program holds the scanner's device lock.
  const plat::Mutex held = plat::Mutex::create(true, plat::toUtf16("Global\\" + scanner.ObjectName() + "_CtrlMutex"));
  ASSERT_TRUE(held);
  const testsupport::ProgramResult listed = run({"list"});
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("devices: 1\n"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("  szDeviceName    usb:0x3e8b:0x5a17\n"), std::string::npos) << listed.output;
  const testsupport::ProgramResult init = run({"init"});
  EXPECT_EQ(init.status, 1) << init.output;
  EXPECT_NE(init.output.find("ERROR: InitializeDriver failed, status 150: the scanner is busy with another program"),
            std::string::npos)
      << init.output;
  EXPECT_TRUE(scanner.engine->commandLog().empty()) << "the scanner was talked to without its lock";
}

// A machine root that this program may not write into is named, not taken for a machine
// without scanners: the scanner's device lock cannot be made there (the scanner is listed
// all the same), and with its device file closed too the scanner cannot be listed at all.
TEST(DevcoreFront, AMachineRootThatCannotBeWrittenIsNamed) {
  for (const bool deviceFileClosed : {false, true}) {
    SCOPED_TRACE(deviceFileClosed ? "the device file closed too" : "the root and its objects folder closed");
    testsupport::TempMachineRoot root;
    testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
    ASSERT_TRUE(scanner.started);
    std::vector<std::filesystem::path> deviceFiles;
    for (const auto& entry : std::filesystem::directory_iterator(root.path()))
      if (entry.path().extension() == ".sock") deviceFiles.push_back(entry.path());
    ASSERT_EQ(deviceFiles.size(), 1u);
    const auto writable = std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                          std::filesystem::perms::others_write;
    if (deviceFileClosed) std::filesystem::permissions(deviceFiles[0], writable, std::filesystem::perm_options::remove);
    testsupport::ProgramResult listed, init;
    {
      testsupport::ClosedFolder objects(root.path() / "objects");
      testsupport::ClosedFolder closed(root.path());
      listed = run({"list"}, 120000, true);
      init = run({"init"}, 120000, true);
    }
    std::filesystem::permissions(deviceFiles[0], writable, std::filesystem::perm_options::add);
    const std::string named = "the machine's folder " + root.path().string() + " cannot be written";
    if (deviceFileClosed) {
      EXPECT_EQ(listed.status, 1) << listed.output;
      EXPECT_NE(listed.output.find(named), std::string::npos) << listed.output;
    } else {
      EXPECT_EQ(listed.status, 0) << listed.output;
      EXPECT_NE(listed.output.find("devices: 1\n"), std::string::npos) << listed.output;
    }
    EXPECT_EQ(init.status, 1) << init.output;
    EXPECT_NE(init.output.find(named), std::string::npos) << init.output;
    EXPECT_EQ(init.output.find("plugged in"), std::string::npos) << init.output;
  }
}

// A lamp that is still warming up is waited for: the scan goes on once it is ready.
TEST(DevcoreFront, AScanWaitsForTheLampToWarmUp) {
  testsupport::TempMachineRoot root;
  sim::EngineConfig config = testsupport::InMemoryEngine();
  config.lampWarmup = std::chrono::milliseconds(500);
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, config);
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
  const std::filesystem::path folder = root.path() / "pages";
  const testsupport::ProgramResult r = run({"init", "scan", "--mode", "gray", "--dpi", "100", folder.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("lamp: warming up\n"), std::string::npos) << r.output;
  EXPECT_EQ(filesIn(folder), sideFiles(1, false));
  expectPatternSide(folder / "page-0001-front.png", Mode::Gray, kPatternWidth, kPatternLines, 1, sim::Side::Front);
}

// The scanner's largest resolution (600 dpi, as its inquiry data say) scans a whole side.
TEST(DevcoreFront, TheScannersLargestResolutionScansWhole) {
  testsupport::TempMachineRoot root;
  testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
  ASSERT_TRUE(scanner.started);
  ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
  const std::filesystem::path folder = root.path() / "pages";
  const testsupport::ProgramResult r = run({"init", "scan", "--mode", "gray", "--dpi", "600", folder.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  // 8.5 inches of 600 pixels, down to the pixel bound of 8; the sheet's 11 inches.
  expectPatternSide(folder / "page-0001-front.png", Mode::Gray, 5096, 6600, 1, sim::Side::Front);
}

// A scan the device core or the engine refuses: the failing call and its status, exit 1, no
// image file; the job was ended and the driver terminated, so that the next run scans.
TEST(DevcoreFront, ARefusedScanFailsWithTheStatusAndLeavesTheScannerUsable) {
  // A refused scan leaves no folder behind, whether the front end, the device core or the
  // engine (once the scan has started) refused it.
  struct Row {
    const char* what;
    std::vector<std::string> options;
    std::uint32_t sheets;
    bool lampHeldWarming;
    std::string error;
  };
  const Row rows[] = {
      {"an empty feeder",
       {"--mode", "gray"},
       0,
       false,
       "ERROR: SetScanParameter failed, status 105: the feeder is empty: load paper and try again\n"},
      {"a lamp that does not warm up",
       {"--lamp-wait", "1"},
       1,
       true,
       "ERROR: SetScanParameter failed, status 164: the lamp is not ready after 1 seconds\n"},
      {"a resolution the engine lacks", {"--dpi", "2400", "--mode", "gray"}, 1, false, "failed, status "},
      {"a resolution just above the scanner's largest",
       {"--dpi", "601", "--mode", "gray"},
       1,
       false,
       "ERROR: SetScanParameter failed, status 116"},
      {"a colour resolution above the scanner's largest",
       {"--dpi", "1201", "--mode", "colour"},
       1,
       false,
       "ERROR: SetScanParameter failed, status 116"},
      {"a resolution too fine for the scanner's area",
       {"--dpi", "65535", "--mode", "gray"},
       1,
       false,
       "ERROR: scan: 65535 dpi is too fine for the scanner's area\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testsupport::TempMachineRoot root;
    testsupport::PluggedScanner scanner(root.path(), testsupport::kFirstInstance, testsupport::InMemoryEngine());
    ASSERT_TRUE(scanner.started);
    if (row.sheets != 0) {
      ASSERT_TRUE(scanner.engine->loadFeederPattern(row.sheets));
    }
    scanner.engine->setLampWarming(row.lampHeldWarming);
    const std::filesystem::path folder = root.path() / "pages";
    std::vector<std::string> args = {"init", "scan"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    args.insert(args.end(), {folder.string(), "describe"});
    const testsupport::ProgramResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(row.error), std::string::npos) << row.error << " in:\n" << r.output;
    EXPECT_EQ(r.output.find("selection:"), std::string::npos) << "no step runs after a failed one: " << r.output;
    EXPECT_FALSE(std::filesystem::exists(folder)) << "a refused scan made its folder: " << r.output;
    if (row.sheets != 0 && !row.lampHeldWarming) {
      EXPECT_EQ(scanner.engine->feederCount(), row.sheets) << "a refused scan feeds no sheet";
    }

    scanner.engine->setLampWarming(false);
    scanner.engine->clearFeeder();
    ASSERT_TRUE(scanner.engine->loadFeederPattern(1));
    const testsupport::ProgramResult again = run({"init", "scan", "--mode", "gray", "--dpi", "100", folder.string()});
    ASSERT_EQ(again.status, 0) << again.output;
    expectPatternSide(folder / "page-0001-front.png", Mode::Gray, kPatternWidth, kPatternLines, 1, sim::Side::Front);
  }
}

}  // namespace
