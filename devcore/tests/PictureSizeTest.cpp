// Pictures the library resizes keep their size and place: a framed sheet scanned through the
// exports where the device scans at another resolution or width than asked (a simulated
// Feedlark 5180 below its lowest resolution or widened past its width, a KQ8100 at a
// resolution it does not list), its frame measured where it lands; and continuous sides no
// longer than their window on a sheet longer than it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/UsbKQ8100.h"
#include "sim/ImagePaper.h"
#include "sim/ModelProfile.h"

namespace devcoretest {
namespace {

// The frame on the paper, in inches: bars 0.1 inch thick whose outer edges lie 1 inch in from
// the left and the top, 7 inches from the left and `bottom` inches from the top.
constexpr double kFrameLeft = 1.0;
constexpr double kFrameRight = 7.0;
constexpr double kFrameTop = 1.0;
constexpr double kBar = 0.1;
constexpr std::uint32_t kPictureDpi = 100;

// A white sheet 8.5 inches wide and `inches` long with the frame, its bottom bar ending 1
// inch above the sheet's end.
sim::Sheet FrameSheet(std::uint32_t inches) {
  auto picture = std::make_shared<sim::Picture>();
  picture->width = 85 * kPictureDpi / 10;
  picture->height = inches * kPictureDpi;
  picture->xDpi = picture->yDpi = kPictureDpi;
  picture->pixels.assign(std::size_t{picture->width} * picture->height, 255);
  const auto at = [](double inch) { return static_cast<std::uint32_t>(inch * kPictureDpi); };
  const double bottom = inches - 1.0;
  for (std::uint32_t y = at(kFrameTop); y < at(bottom); ++y)
    for (std::uint32_t x = at(kFrameLeft); x < at(kFrameRight); ++x) {
      const bool bar = x < at(kFrameLeft + kBar) || x >= at(kFrameRight - kBar) || y < at(kFrameTop + kBar) ||
                       y >= at(bottom - kBar);
      if (bar) picture->pixels[std::size_t{y} * picture->width + x] = 0;
    }
  sim::Sheet sheet;
  sheet.length = inches * 1200;
  sheet.image = std::make_shared<sim::PictureImage>(picture, nullptr);
  return sheet;
}

// Where the frame landed on a side: the first and last dark pixel across its middle line,
// and the first and last dark line down its middle column.
struct FramePlace {
  long left = -1, right = -1, top = -1, bottom = -1;
};

// The side's pixel (x, y) is dark: a set bit in line art, below mid-gray in gray.
bool Dark(const Side& side, DWORD pixels, bool lineart, DWORD x, DWORD y) {
  if (lineart) {
    const BYTE byte = side.bytes[std::size_t{y} * (pixels / 8) + x / 8];
    return (byte & (0x80 >> (x % 8))) != 0;
  }
  return side.bytes[std::size_t{y} * pixels + x] < 128;
}

FramePlace MeasureFrame(const Side& side, DWORD pixels, DWORD lines, bool lineart) {
  FramePlace place;
  const DWORD middleLine = lines / 2;
  for (DWORD x = 0; x < pixels; ++x)
    if (Dark(side, pixels, lineart, x, middleLine)) {
      if (place.left < 0) place.left = x;
      place.right = x;
    }
  const DWORD middleColumn = pixels / 2;
  for (DWORD y = 0; y < lines; ++y)
    if (Dark(side, pixels, lineart, middleColumn, y)) {
      if (place.top < 0) place.top = y;
      place.bottom = y;
    }
  return place;
}

// The frame's edges at dpi on a sheet of `inches`, within a pixel (the resize averages
// neighbours, and the device's own pixels fall on its grid).
void ExpectFrameInPlace(const FramePlace& place, WORD dpi, std::uint32_t inches) {
  const auto pixel = [dpi](double inch) { return static_cast<long>(inch * dpi); };
  EXPECT_NEAR(place.left, pixel(kFrameLeft), 1);
  EXPECT_NEAR(place.right, pixel(kFrameRight) - 1, 1);
  EXPECT_NEAR(place.top, pixel(kFrameTop), 1);
  EXPECT_NEAR(place.bottom, pixel(inches - 1.0) - 1, 1);
}

// A window at dpi from the sheet's top-left corner, pixels across and `inches` down.
ScanParam Window(BYTE mode, BYTE method, WORD dpi, WORD pixels, std::uint32_t inches) {
  ScanParam p{};
  p.Xres = p.YRes = dpi;
  p.PixelNum = pixels;
  p.Width = static_cast<WORD>(DWORD{pixels} * 300 / dpi);
  p.LineNum = static_cast<WORD>(inches * dpi);
  p.Length = static_cast<WORD>(inches * 300);
  p.ScanMode = mode;
  p.ScanMethod = method;
  p.BitsPerPixel = mode == SCANMODE_LINEART ? 1 : 8;
  p.ColorFilter = 2;
  p.Highlight = 255;
  p.ExtScanParam = kExtValid;
  p.byTotalPages = 1;
  return p;
}

// One side of a job for p: parameters, start, the side read whole, stop and end.
Side ScanSide(ScanParam p) {
  Watchdog watchdog(std::chrono::seconds(120), "a framed side");
  Side side;
  side.ok = false;
  if (!SetScanParameter(&p)) {
    ADD_FAILURE() << "SetScanParameter failed with " << gErrorCode.load();
  } else if (!StartScan()) {
    ADD_FAILURE() << "StartScan failed with " << gErrorCode.load();
  } else {
    side = ReadSide(100000);
  }
  // A continuous job's read ended the page itself.
  if ((p.ExtScanParam & kExtContinuous) == 0) StopScan();
  EndScanJob();
  return side;
}

// ---- the simulated Feedlark 5180 ----------------------------------------------------------

struct FeederRow {
  const char* name;
  WORD dpi;
  WORD pixels;
};

void PrintTo(const FeederRow& row, std::ostream* out) { *out << row.name; }

class FeederPictureSize : public PluggedMachineTest, public ::testing::WithParamInterface<FeederRow> {
 protected:
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InitializeDriver());
    ASSERT_TRUE(LampOn());
  }
  void TearDown() override {
    TerminateDriver();
    PluggedMachineTest::TearDown();
  }
  Side ScanFrame(std::uint32_t sheetInches, std::uint32_t windowInches, WORD ext = 0) {
    scanner->engine->clearFeeder();
    EXPECT_TRUE(scanner->engine->loadFeeder({FrameSheet(sheetInches)}));
    ScanParam p = Window(SCANMODE_GRAY, SCANMETHOD_ADF, GetParam().dpi, GetParam().pixels, windowInches);
    p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | ext);
    return ScanSide(p);
  }
};

// Page by page: the whole side at the size asked, the frame where the paper has it.
TEST_P(FeederPictureSize, TheFrameKeepsItsSizeAndPlace) {
  const FeederRow& row = GetParam();
  const Side side = ScanFrame(11, 11);
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  const DWORD lines = 11u * row.dpi;
  ASSERT_EQ(side.bytes.size(), std::size_t{row.pixels} * lines);
  ExpectFrameInPlace(MeasureFrame(side, row.pixels, lines, false), row.dpi, 11);
}

// Continuous feeding of a sheet longer than the window: the side holds the window's lines,
// those of the same side scanned page by page.
TEST_P(FeederPictureSize, AContinuousSideOfALongerSheetHoldsItsWindowsLines) {
  const FeederRow& row = GetParam();
  const Side continuous = ScanFrame(16, 11, kExtContinuous);
  const Side paged = ScanFrame(16, 11);
  ASSERT_TRUE(continuous.ok) << gErrorCode.load();
  ASSERT_TRUE(paged.ok) << gErrorCode.load();
  const std::size_t window = std::size_t{row.pixels} * 11u * row.dpi;
  EXPECT_EQ(continuous.bytes.size(), window);
  ASSERT_EQ(paged.bytes.size(), window);
  EXPECT_TRUE(std::equal(paged.bytes.begin(), paged.bytes.end(), continuous.bytes.begin(),
                         continuous.bytes.begin() + std::min(continuous.bytes.size(), window)))
      << "the continuous side's lines are the page's";
}

INSTANTIATE_TEST_SUITE_P(Resized, FeederPictureSize,
                         ::testing::Values(FeederRow{"At30Dpi", 30, 255}, FeederRow{"At40Dpi", 40, 340},
                                           FeederRow{"At50Dpi", 50, 425}, FeederRow{"At60Dpi", 60, 510},
                                           FeederRow{"At70Dpi", 70, 595},
                                           // 637 pixels are widened to 640 on the gray bound of 8,
                                           // wider than the feeder: cut to it and resized.
                                           FeederRow{"WidenedPastTheFeederAt75Dpi", 75, 637}),
                         [](const ::testing::TestParamInfo<FeederRow>& info) { return std::string(info.param.name); });

// ---- the KQ8100 ---------------------------------------------------------------------------

struct ListedRow {
  const char* name;
  BYTE mode;
  DWORD pixels;
};

void PrintTo(const ListedRow& row, std::ostream* out) { *out << row.name; }

class ListedResolutionPictureSize : public PluggedMachineTest, public ::testing::WithParamInterface<ListedRow> {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = InMemoryEngine("KQ8SIM0043");
    config.profile = sim::ModelProfile::kq8100Model();
    return config;
  }
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(SelectDevice("usb:0x2f4c:0x3000"));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
  }
  void TearDown() override {
    TerminateDriver();
    CUSB_KQ8100::DropDevices();
    PluggedMachineTest::TearDown();
  }
};

// 100 dpi is not listed: the device scans at 75 and the library resizes.
TEST_P(ListedResolutionPictureSize, TheFrameKeepsItsSizeAndPlaceAt100Dpi) {
  const ListedRow& row = GetParam();
  scanner->engine->placeOnFlatbed(FrameSheet(11));
  const DWORD pixels = row.pixels, lines = 1100;
  const Side side = ScanSide(Window(row.mode, SCANMETHOD_FLATBED, 100, static_cast<WORD>(pixels), 11));
  ASSERT_TRUE(side.ok) << gErrorCode.load();
  const bool lineart = row.mode == SCANMODE_LINEART;
  ASSERT_EQ(side.bytes.size(), std::size_t{lineart ? pixels / 8 : pixels} * lines);
  ExpectFrameInPlace(MeasureFrame(side, pixels, lines, lineart), 100, 11);
}

INSTANTIATE_TEST_SUITE_P(Resized, ListedResolutionPictureSize,
                         // 850 pixels of gray are 637 at 75 dpi, 632 on the gray bound of 8.
                         ::testing::Values(ListedRow{"Lineart", SCANMODE_LINEART, 800},
                                           ListedRow{"Gray", SCANMODE_GRAY, 850}),
                         [](const ::testing::TestParamInfo<ListedRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
