// Colour that the simulated Feedlark 5180 sends as planes, packed into pixels by the device
// core on every path a job takes: in memory and spilled to disk, one- and two-sided (both
// sides in one read too), from the flatbed, widened past the application's window, resized
// below the device's lowest resolution, and dropped to one channel for gray or line art.
// Each side is compared with the test pattern's pixels as the paper shows them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "sim/InquiryData.h"
#include "sim/ScanWindow.h"
#include "sim/TestPattern.h"

namespace devcoretest {
namespace {

// The product's sibling that has no filter of its own: the library scans colour and keeps
// the channel a gray or line-art page asks for.
constexpr WORD kNoFilterSibling = 0x5A22;

struct PackedJob {
  const char* name;
  BYTE mode;  // the application's
  BYTE method;
  WORD dpi;
  WORD pixels;       // 0: the page's 8 inches
  BYTE colorFilter;  // 1 to 3: the channel a gray or line-art page keeps
  bool bothSides;    // both sides of a two-sided page in one read call
  WORD productId = 0x5A17;
};

class PackedColourJobs : public PluggedMachineTest, public ::testing::WithParamInterface<PackedJob> {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = MakersEngine();
    config.profile.usb.productId = GetParam().productId;
    return config;
  }
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(SelectDevice(GetParam().productId == 0x5A17 ? "usb:0x3e8b:0x5a17" : "usb:0x3e8b:0x5a22"));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_TRUE(LampOn());
  }

  ScanParam Window() const {
    const PackedJob& job = GetParam();
    ScanParam p = Small(Page(job.mode, job.method, job.dpi));
    if (job.pixels != 0) p.PixelNum = job.pixels;
    p.ColorFilter = job.colorFilter;
    p.byTotalPages = job.method == SCANMETHOD_DUPLEX ? 2 : 1;
    if (job.bothSides) p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | kExtTransferBoth);
    return p;
  }

  // The job's sides of the pattern's first sheet, read in requests of an odd size.
  std::vector<Side> ScanSheet(ScanParam p) {
    const int sides = p.ScanMethod == SCANMETHOD_DUPLEX ? 2 : 1;
    scanner->engine->clearCommandLog();
    if (p.ScanMethod == SCANMETHOD_FLATBED) {
      scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
    } else {
      scanner->engine->clearFeeder();
      EXPECT_TRUE(scanner->engine->loadFeederPattern(1));
    }
    Watchdog watchdog(std::chrono::seconds(60), std::string("the job of ") + GetParam().name);
    std::vector<Side> result;
    if (!SetScanParameter(&p)) {
      ADD_FAILURE() << "SetScanParameter failed with " << gErrorCode.load();
      return result;
    }
    constexpr DWORD kChunk = 77777;
    if (GetParam().bothSides) {
      if (StartScan()) result = ReadBothSides(kChunk);
      StopScan();
    } else {
      for (int i = 0; i < sides; ++i) {
        if (!StartScan()) break;
        result.push_back(ReadSide(kChunk));
        StopScan();
      }
    }
    EndScanJob();
    return result;
  }
};

// Side i of the job as the sheet shows it, worked from the pattern's pixels under the device's
// window: the application's pixels of each line from the window's left edge (on a U-shaped
// feeder's fronts the device's line reaches past that edge by what the simulated device says
// it places there), whole in colour, one channel in gray, that channel below the middle of
// the scale as a set bit in line art.
std::vector<BYTE> SheetSide(const PackedJob& job, const sim::ScanWindow& device, DWORD apPixels, std::size_t i) {
  const DWORD pixels = device.pixelsPerLine();
  const sim::Side which = i == 1 ? sim::Side::Back : sim::Side::Front;
  const DWORD first = device.pixelsLeftOfStart(which, pixels);
  const std::size_t channel = job.colorFilter >= 1 && job.colorFilter <= 3 ? job.colorFilter - 1u : 1u;
  std::vector<BYTE> side;
  std::vector<std::uint8_t> line(3u * pixels);
  for (std::uint32_t y = 0; y < device.linesPerSide(); ++y) {
    sim::pattern::renderLine({1, which, y}, line, sim::Composition::Color);
    const auto at = [&](DWORD x) { return line.begin() + 3 * (first + x); };
    if (job.mode == SCANMODE_COLOR) {
      side.insert(side.end(), at(0), at(apPixels));
      continue;
    }
    std::vector<BYTE> gray;
    for (DWORD x = 0; x < apPixels; ++x) gray.push_back(*(at(x) + static_cast<std::ptrdiff_t>(channel)));
    if (job.mode == SCANMODE_GRAY) {
      side.insert(side.end(), gray.begin(), gray.end());
      continue;
    }
    for (DWORD x = 0; x < apPixels; x += 8) {
      BYTE bits = 0;
      for (DWORD k = 0; k < 8 && x + k < apPixels; ++k)
        if (gray[x + k] < 128) bits |= static_cast<BYTE>(0x80u >> k);
      side.push_back(bits);
    }
  }
  return side;
}

// Where two sides first differ, in lines and pixels of the application's lines.
std::string FirstDifference(const std::vector<BYTE>& got, const std::vector<BYTE>& want, DWORD lineBytes) {
  if (got.size() != want.size()) return std::to_string(got.size()) + " bytes, not " + std::to_string(want.size());
  const auto at = static_cast<std::size_t>(std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
  if (at == got.size()) return {};
  return "first difference in line " + std::to_string(at / lineBytes) + " at byte " + std::to_string(at % lineBytes);
}

TEST_P(PackedColourJobs, EverySideIsThePatternAsTheSheetShowsIt) {
  const PackedJob& job = GetParam();
  const ScanParam p = Window();
  const DWORD lineBytes = LineBytesOf(p);
  std::vector<Side> inMemory;
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "spilled to disk" : "in memory");
    if (disk) {
      // A machine too small for the page: the device's lines go to the spill files.
      plat::kernel32::MemorySetting small;
      small.total = 1ull << 20;
      ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
    }
    const std::vector<Side> sides = ScanSheet(p);
    std::optional<sim::ScanWindow> device = FirstWindowOf(scanner->engine->commandLog());
    ASSERT_TRUE(device.has_value());
    // The paper path is the simulated model's, which the engine puts with the window it takes.
    device->uShapedFeeder = scanner->engine->profile().uShapedFeeder;
    ASSERT_EQ(device->composition, sim::Composition::Color) << "the device scans colour";
    ASSERT_EQ(sides.size(), p.ScanMethod == SCANMETHOD_DUPLEX ? 2u : 1u);
    // Resized pages are compared with the same job in memory, whose colour the resize tests
    // compare with the pattern.
    const bool resized = device->yRes != p.YRes;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "front" : "back");
      ASSERT_TRUE(sides[i].ok) << gErrorCode.load();
      if (!resized) {
        EXPECT_EQ(FirstDifference(sides[i].bytes, SheetSide(job, *device, p.PixelNum, i), lineBytes), "");
      } else if (disk) {
        EXPECT_EQ(FirstDifference(sides[i].bytes, inMemory[i].bytes, lineBytes), "");
      }
    }
    if (!disk) inMemory = sides;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, PackedColourJobs,
    ::testing::Values(
        PackedJob{"FeederColour", SCANMODE_COLOR, SCANMETHOD_ADF, 150, 0, 0, false},
        PackedJob{"FlatbedColour", SCANMODE_COLOR, SCANMETHOD_FLATBED, 100, 0, 0, false},
        PackedJob{"DuplexColour", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 150, 0, 0, false},
        PackedJob{"DuplexColourBothSidesInOneRead", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 100, 0, 0, true},
        // Widened by the device to its pixel bound, the added pixels cut again.
        PackedJob{"FeederColourWidened", SCANMODE_COLOR, SCANMETHOD_ADF, 150, 597, 0, false},
        PackedJob{"DuplexColourWidened", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 150, 603, 0, false},
        PackedJob{"DuplexColourWidenedBothSidesInOneRead", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 100, 397, 0, true},
        // 1004 pixels at 500 dpi, widened to 1008: the device adds 2 of the 4 left of a front.
        PackedJob{"DuplexColourWidenedAt500Dpi", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 500, 1004, 0, false},
        PackedJob{"DuplexColourWidenedAt500DpiBothSidesInOneRead", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 500, 1004, 0,
                  true},
        // Below the device's lowest resolution: scanned at it and resized.
        PackedJob{"FeederColourAt50Dpi", SCANMODE_COLOR, SCANMETHOD_ADF, 50, 0, 0, false},
        PackedJob{"DuplexColourAt30Dpi", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 30, 0, 0, false},
        PackedJob{"DuplexColourAt50DpiBothSidesInOneRead", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 50, 0, 0, true},
        // One channel of a colour scan.
        PackedJob{"FeederGrayFromRed", SCANMODE_GRAY, SCANMETHOD_ADF, 150, 0, 1, false, kNoFilterSibling},
        PackedJob{"DuplexGrayFromBlue", SCANMODE_GRAY, SCANMETHOD_DUPLEX, 100, 0, 3, false, kNoFilterSibling},
        PackedJob{"DuplexLineArtFromGreen", SCANMODE_LINEART, SCANMETHOD_DUPLEX, 100, 0, 2, false, kNoFilterSibling},
        PackedJob{"FeederGrayFromRedAt50Dpi", SCANMODE_GRAY, SCANMETHOD_ADF, 50, 0, 1, false, kNoFilterSibling}),
    [](const ::testing::TestParamInfo<PackedJob>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
