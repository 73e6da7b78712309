// Colour charts through windows the library resizes: a simulated KQ8100 scans at the listed
// resolution nearest the one asked (100 dpi at 75, 133 at 150), and the FL5180 and KQ4100
// below their least resolutions at those. The windows end a pixel or two past an edge of the
// chart, and the sheets end in the chart's frame: every pixel and every line of each side is
// compared with the paper, the last ones included.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/ChartSides.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbKQ8100.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "sim/ImagePaper.h"
#include "testsupport/ChartComparator.h"
#include "testsupport/ColourChart.h"

namespace devcoretest {
namespace {

using testsupport::ChartScan;
using testsupport::ColourChart;

enum class Scanner { FL5180, KQ4100, KQ8100 };

struct ResizedChartJob {
  const char* name;
  Scanner model;
  BYTE method;
  ChartScan scan;
  WORD dpi;
  WORD deviceDpi;                 // the resolution the device scans at
  WORD pixels;                    // the window's pixels from the paper's left edge
  std::uint32_t chartDpi;         // the density the chart is printed at: 300 makes a sheet of an inch
  bool pastTheSheet;              // the window an inch longer than the sheet: each side ends with it
  bool onDisk = false;            // on a machine of 128 KiB: the job spills to disk and the reads resize
  std::uint32_t chartLength = 1;  // the chart drawn that many times as long
  WORD windowLength = 0;          // the window's length (1/300 inch) where shorter than the sheet
  // Gray made halftone by the library's error diffusion: its dots are judged where the paper
  // under them is black or white all around.
  bool errorDiffusion = false;
  WORD width = 0;  // the window's Width (1/300 inch) apart from its pixels (0: as they reach)
};

void PrintTo(const ResizedChartJob& job, std::ostream* out) { *out << job.name; }

// The window from the paper's corner: as wide as its pixels reach, as long as the sheet (an
// inch more where it reaches past it).
ScanParam WindowOf(const ResizedChartJob& job, const ColourChart& chart) {
  ScanParam p{};
  p.Width = job.width != 0 ? job.width : static_cast<WORD>((DWORD{job.pixels} * 300 + job.dpi - 1) / job.dpi);
  p.Length = job.windowLength != 0
                 ? job.windowLength
                 : static_cast<WORD>(chart.height() * 300 / chart.dpi() + (job.pastTheSheet ? 300 : 0));
  p.PixelNum = job.pixels;
  p.LineNum = static_cast<WORD>(DWORD{p.Length} * job.dpi / 300);
  p.ScanMode = job.errorDiffusion              ? SCANMODE_HALFTONE
               : job.scan == ChartScan::Colour ? SCANMODE_COLOR
               : job.scan == ChartScan::Gray   ? SCANMODE_GRAY
                                               : SCANMODE_LINEART;
  p.BitsPerPixel = job.errorDiffusion ? 1 : job.scan == ChartScan::Colour ? 24 : job.scan == ChartScan::Gray ? 8 : 1;
  p.ColorFilter = job.scan == ChartScan::Colour ? 0 : 2;
  p.ScanMethod = job.method;
  p.Xres = p.YRes = job.dpi;
  p.ExtScanParam = kExtValid;
  return p;
}

// A side's bytes as a picture: whole lines of the window's pixels, line art's set bits black.
plat::plx::capture::RasterImage ImageOf(const Side& side, const ScanParam& p, ChartScan scan) {
  plat::plx::capture::RasterImage image;
  image.width = p.PixelNum;
  image.channels = scan == ChartScan::Colour ? 3 : 1;
  image.bitDepth = scan == ChartScan::LineArt ? 1 : 8;
  image.height = static_cast<std::uint32_t>(side.bytes.size() / image.rowBytes());
  image.rows.assign(side.bytes.begin(),
                    side.bytes.begin() + static_cast<std::ptrdiff_t>(image.height * image.rowBytes()));
  if (scan == ChartScan::LineArt)
    for (std::uint8_t& b : image.rows) b = static_cast<std::uint8_t>(~b);
  return image;
}

class ResizedChartScans : public PluggedMachineTest, public ::testing::WithParamInterface<ResizedChartJob> {
 protected:
  sim::EngineConfig Engine() const override {
    if (GetParam().model == Scanner::FL5180) return MakersEngine();
    if (GetParam().model == Scanner::KQ4100) {
      sim::EngineConfig config = InMemoryEngine("KQSIM00007");
      config.profile = sim::ModelProfile::kq4100Model();
      return config;
    }
    sim::EngineConfig config = InMemoryEngine("KQ8SIM0042");
    config.profile = sim::ModelProfile::kq8100Model();
    return config;
  }
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    const Scanner model = GetParam().model;
    if (model != Scanner::FL5180) {
      ASSERT_TRUE(SelectDevice(model == Scanner::KQ8100 ? "usb:0x2f4c:0x3000" : "usb:0x2f4c:0x4000"));
    }
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    if (model == Scanner::FL5180) {
      ASSERT_TRUE(LampOn()) << gErrorCode.load();
    }
    gErrorCode = 0;
  }
  void TearDown() override {
    CUSB_KQ4100::DropDevices();
    CUSB_KQ8100::DropDevices();
    PluggedMachineTest::TearDown();
  }

  const ColourChart m_front{testsupport::ChartFace::Front, GetParam().chartLength, GetParam().chartDpi};
  const ColourChart m_back{testsupport::ChartFace::Back, GetParam().chartLength, GetParam().chartDpi};
};

TEST_P(ResizedChartScans, EverySideIsThePaperToItsLastColumnAndLine) {
  const ResizedChartJob& job = GetParam();
  Watchdog watchdog(std::chrono::seconds(120), job.name);
  if (job.onDisk) {
    plat::kernel32::MemorySetting small;
    small.total = 128ull << 10;
    ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  }
  sim::Sheet sheet;
  sheet.number = 1;
  sheet.image = std::make_shared<sim::PictureImage>(PaperOf(m_front), PaperOf(m_back));
  sheet.length = PaperOf(m_front)->printedLength();
  if (job.method == SCANMETHOD_FLATBED) {
    scanner->engine->placeOnFlatbed(sheet);
  } else {
    ASSERT_TRUE(scanner->engine->loadFeeder({sheet}));
  }
  ScanParam p = WindowOf(job, m_front);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  const std::size_t sides = job.method == SCANMETHOD_DUPLEX ? 2 : 1;
  const std::vector<Side> got = ScanSidesOneByOne(sides);
  ASSERT_EQ(got.size(), sides) << gErrorCode.load();
  EXPECT_EQ(Logged("******* USE DISK ***********"), job.onDisk) << "the job spills to disk";
  testsupport::ChartPlacement placement{job.dpi, job.dpi, 0, 0, p.PixelNum, LinesOf(p), true};
  placement.deviceDpi = job.deviceDpi;
  for (std::size_t i = 0; i < sides; ++i) {
    SCOPED_TRACE("side " + std::to_string(i));
    ASSERT_TRUE(got[i].ok) << gErrorCode.load();
    const testsupport::ChartComparator paper(i == 0 ? m_front : m_back, placement);
    EXPECT_EQ(got[i].bytes.size() % ApplicationLineBytesOf(p), 0u) << "whole lines";
    if (job.errorDiffusion) {
      EXPECT_EQ(paper.compareDots(ImageOf(got[i], p, ChartScan::LineArt)), "");
    } else {
      EXPECT_EQ(paper.compare(ImageOf(got[i], p, job.scan), job.scan), "");
    }
  }
}

constexpr BYTE kFeeder = SCANMETHOD_ADF;
constexpr BYTE kTwoSided = SCANMETHOD_DUPLEX;
constexpr BYTE kFlatbed = SCANMETHOD_FLATBED;
constexpr ChartScan kColour = ChartScan::Colour;
constexpr ChartScan kGray = ChartScan::Gray;
constexpr ChartScan kLineArt = ChartScan::LineArt;

INSTANTIATE_TEST_SUITE_P(
    Jobs, ResizedChartScans,
    ::testing::Values(
        // Windows that end two pixels into the front's magenta bar, past the cyan one (at 100
        // dpi the 106th pixel, at 133 dpi the 140th): the device's line must reach that far.
        ResizedChartJob{"KQ8100FeederGray106PixelsAt100Dpi", Scanner::KQ8100, kFeeder, kGray, 100, 75, 106, 300, false},
        ResizedChartJob{"KQ8100FeederLineArt106PixelsAt100Dpi", Scanner::KQ8100, kFeeder, kLineArt, 100, 75, 106, 300,
                        false},
        ResizedChartJob{"KQ8100FeederColour140PixelsAt133Dpi", Scanner::KQ8100, kFeeder, kColour, 133, 150, 140, 300,
                        false},
        ResizedChartJob{"KQ8100TwoSidedGray140PixelsAt133Dpi", Scanner::KQ8100, kTwoSided, kGray, 133, 150, 140, 300,
                        false},
        ResizedChartJob{"KQ8100FlatbedColour106PixelsAt100Dpi", Scanner::KQ8100, kFlatbed, kColour, 100, 75, 106, 300,
                        false},
        ResizedChartJob{"KQ8100FlatbedLineArt140PixelsAt133Dpi", Scanner::KQ8100, kFlatbed, kLineArt, 133, 150, 140,
                        300, false},
        // The chart printed at 100 dpi (4.8 x 3 inches): 482 pixels end two past its frame.
        ResizedChartJob{"KQ8100FeederGray482PixelsAt100Dpi", Scanner::KQ8100, kFeeder, kGray, 100, 75, 482, 100, false},
        // Sheets whose last lines are the chart's frame: 1.5 inches (at 75 dpi 112.5 device
        // lines), and sides that end with the sheet before the window's end.
        ResizedChartJob{"KQ8100FlatbedGrayAt100DpiSheetOf1_5Inch", Scanner::KQ8100, kFlatbed, kGray, 100, 75, 128, 200,
                        false},
        ResizedChartJob{"KQ8100FeederLineArtAt100DpiSheetOf1_5Inch", Scanner::KQ8100, kFeeder, kLineArt, 100, 75, 128,
                        200, false},
        ResizedChartJob{"KQ8100TwoSidedGrayAt100DpiPastTheSheet", Scanner::KQ8100, kTwoSided, kGray, 100, 75, 128, 300,
                        true},
        ResizedChartJob{"KQ8100FeederColourAt100DpiPastTheSheet", Scanner::KQ8100, kFeeder, kColour, 100, 75, 128, 200,
                        true},
        ResizedChartJob{"KQ8100TwoSidedColourAt100DpiPastTheSheetOnDisk", Scanner::KQ8100, kTwoSided, kColour, 100, 75,
                        106, 200, true, true},
        // Below the FL5180's least resolution (75 dpi) it scans at 75: a side that ends with the
        // sheet.
        ResizedChartJob{"FL5180FeederGrayAt50DpiPastTheSheet", Scanner::FL5180, kFeeder, kGray, 50, 75, 64, 200, true},
        // 53 pixels at 50 dpi end a pixel into the front's cyan bar and the back's green one:
        // a device line on the FL5180's bound reaches that far too, fronts and backs.
        ResizedChartJob{"FL5180TwoSidedColour53PixelsAt50Dpi", Scanner::FL5180, kTwoSided, kColour, 50, 75, 53, 300,
                        false},
        ResizedChartJob{"FL5180FlatbedGray53PixelsAt50Dpi", Scanner::FL5180, kFlatbed, kGray, 50, 75, 53, 300, false},
        // Windows whose Width holds fewer pixels than they have (200 of 212 at 100 dpi, 384 of
        // 401 at 133, 144 of 153 at 50): the device's line reaches the window's last pixel. The
        // charts, printed at 150 dpi, place an edge in the pixels past the Width's line on the
        // bound: the front's cyan bar ends at the 207th pixel of 100 dpi, its yellow bar at the
        // 399th of 133.
        ResizedChartJob{"KQ8100FeederGray212PixelsAt100DpiWidth600", Scanner::KQ8100, kFeeder, kGray, 100, 75, 212, 150,
                        false, false, 1, 0, false, 600},
        ResizedChartJob{"KQ8100TwoSidedColour401PixelsAt133DpiWidth867", Scanner::KQ8100, kTwoSided, kColour, 133, 150,
                        401, 150, false, false, 1, 0, false, 867},
        ResizedChartJob{"FL5180TwoSidedGray153PixelsAt50DpiWidth864", Scanner::FL5180, kTwoSided, kGray, 50, 75, 153,
                        100, false, false, 1, 0, false, 864},
        // Sheets of 6 inches (the chart twice as long at 100 dpi) and 5 1/3 inches (four times
        // at 225 dpi) through windows an inch longer: each side has the lines that start on the
        // device's lines of the sheet, not one that starts where it ends.
        ResizedChartJob{"KQ8100FeederGrayAt133DpiSheetOf6Inch", Scanner::KQ8100, kFeeder, kGray, 133, 150, 128, 100,
                        true, false, 2},
        ResizedChartJob{"KQ8100FeederGrayAt133DpiSheetOf5_33Inch", Scanner::KQ8100, kFeeder, kGray, 133, 150, 128, 225,
                        true, false, 4},
        ResizedChartJob{"KQ8100FeederGrayAt250DpiSheetOf6Inch", Scanner::KQ8100, kFeeder, kGray, 250, 200, 128, 100,
                        true, false, 2},
        ResizedChartJob{"KQ8100FeederGrayAt500DpiSheetOf6Inch", Scanner::KQ8100, kFeeder, kGray, 500, 600, 128, 100,
                        true, false, 2},
        ResizedChartJob{"KQ8100TwoSidedColourAt500DpiSheetOf5_33Inch", Scanner::KQ8100, kTwoSided, kColour, 500, 600,
                        128, 225, true, false, 4},
        ResizedChartJob{"FL5180TwoSidedGrayAt72DpiSheetOf6Inch", Scanner::FL5180, kTwoSided, kGray, 72, 75, 64, 100,
                        true, false, 2},
        ResizedChartJob{"FL5180FeederLineArtAt72DpiSheetOf5_33Inch", Scanner::FL5180, kFeeder, kLineArt, 72, 75, 64,
                        225, true, false, 4},
        ResizedChartJob{"FL5180FeederColourAt74DpiSheetOf6Inch", Scanner::FL5180, kFeeder, kColour, 74, 75, 64, 100,
                        true, false, 2},
        ResizedChartJob{"KQ4100FeederGrayAt30DpiSheetOf6Inch", Scanner::KQ4100, kFeeder, kGray, 30, 50, 32, 100, true,
                        false, 2},
        ResizedChartJob{"KQ4100FlatbedGrayAt30DpiSheetOf5_33Inch", Scanner::KQ4100, kFlatbed, kGray, 30, 50, 32, 225,
                        true, false, 4},
        // Spilled to disk, where each read resizes a block: the owed lines of a side, and with
        // error diffusion the line it holds back as well.
        ResizedChartJob{"KQ8100TwoSidedGrayAt133DpiSheetOf6InchOnDisk", Scanner::KQ8100, kTwoSided, kGray, 133, 150,
                        128, 100, true, true, 2},
        ResizedChartJob{"KQ8100FeederErrorDiffusionAt500DpiSheetOf6InchOnDisk", Scanner::KQ8100, kFeeder, kGray, 500,
                        600, 128, 100, true, true, 2, 0, true},
        // A window of 1203/300 inch on a longer sheet: at 75 dpi 300.75 device lines, which
        // must reach the window's 401st line at 100 dpi.
        ResizedChartJob{"KQ8100FeederGrayAt100DpiWindowOf300_75DeviceLines", Scanner::KQ8100, kFeeder, kGray, 100, 75,
                        128, 100, false, false, 2, 1203}),
    [](const ::testing::TestParamInfo<ResizedChartJob>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
