// Pictures through the device core's exports: a sheet with a colour chart on its front and
// another on its back, loaded as the paper of a simulated FL5180, KQ4100, KQ8100, CQ7 or
// SCSI-attached Z3-1200 and scanned in colour (both colour modes), gray and line art from
// the flatbed, the feeder, both sides and with continuous feeding. Each side read must show
// the chart printed on it.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/ChartSides.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/ScsiObject.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbKQ8100.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/scsi/ScsiWire.h"
#include "sim/ImagePaper.h"
#include "sim/host/ScsiDeviceServer.h"
#include "testsupport/ChartComparator.h"
#include "testsupport/ColourChart.h"

namespace devcoretest {
namespace {

using plat::plx::capture::RasterImage;
using testsupport::ChartComparator;
using testsupport::ChartFace;
using testsupport::ChartScan;
using testsupport::ColourChart;

// Z3: the SCSI-attached Z3-1200 behind the scanner class driver.
enum class Model { FL5180, KQ4100, KQ8100, CQ7, Z3 };

// How the job differs from a plain one.
enum class Twist {
  None,
  Long,        // the chart drawn five times as long: a sheet of 5 inches, longer than a block
  Disk,        // the long sheet on a machine with 128 KiB of memory: the job spills to disk
  Widened,     // a window of a pixel count the device widens to its bound, the library cuts back
  FeederWide,  // the long sheet through a window as wide as the feeder, which the device narrows
  // The long sheet through a window as wide as the feeder and an inch longer than the sheet:
  // each side ends with the sheet. On disk: on the small machine of Disk.
  FeederWidePastTheSheet,
  FeederWidePastTheSheetOnDisk,
  // A window that ends inside the chart, its last pixel a pixel past one of the chart's edges:
  // a line's last pixel lost, repeated or moved shows.
  EndingInTheChart
};

struct ChartJob {
  const char* name;
  Model model;
  BYTE method;
  BYTE mode;
  bool continuous;
  WORD dpi;
  Twist twist = Twist::None;
  // A window of its own pixel count from the paper's corner (0: as the twist's width holds),
  // with the Width a front end's PageWindow gives it, or this one (0: that one).
  WORD pixels = 0;
  WORD width = 0;
  // Line art that the device makes itself, asked without a colour filter (with one, the
  // FL5180's library binarises the gray the device scans).
  bool devicesLineArt = false;
  // Gray at 8 or 4 bits a pixel.
  BYTE grayBits = 8;
};

void PrintTo(const ChartJob& job, std::ostream* out) { *out << job.name; }

// The window: from the paper's corner, 576/300 inch wide (a whole number of bytes in every
// mode at these resolutions), as long as the chart; 570/300 inch where the device widens it,
// 2550/300 (8.5 inches) as wide as the feeder, and an inch longer than the sheet where the
// window reaches past it.
constexpr WORD kWindowWidth = 576;
constexpr WORD kWidenedWidth = 570;
constexpr WORD kFeederWidth = 2550;
constexpr WORD kPastTheSheet = 300;
// The width of a window that ends inside the chart, at the resolutions its rows take: at 100
// dpi 384/300 inch (128 pixels, on every pixel bound), the last pixel a pixel into the sixth
// bar (front magenta to yellow, back red to blue); at 150 dpi 240/300 inch (120 pixels, on the
// gray and colour bound), a pixel into the ramp's fifth step, the next bar a pixel further on.
WORD EndingInTheChartWidth(WORD dpi) { return dpi == 100 ? 384 : dpi == 150 ? 240 : 0; }
constexpr std::uint32_t kLongChart = 5;
constexpr std::uint32_t kSheets = 2;

std::uint32_t ChartLength(const ChartJob& job) {
  return job.twist == Twist::None || job.twist == Twist::Widened || job.twist == Twist::EndingInTheChart ? 1
                                                                                                         : kLongChart;
}

bool SpillsToDisk(Twist twist) { return twist == Twist::Disk || twist == Twist::FeederWidePastTheSheetOnDisk; }
bool PastTheSheet(Twist twist) {
  return twist == Twist::FeederWidePastTheSheet || twist == Twist::FeederWidePastTheSheetOnDisk;
}

// The lines of the sheet at the job's resolution: as many as a side has when its window
// reaches past the sheet.
WORD SheetLines(const ChartJob& job) {
  return static_cast<WORD>(ColourChart::kHeight * ChartLength(job) * job.dpi / ColourChart::kDpi);
}

// Modes 3 and 4 both ask for colour, three bytes a pixel.
bool IsColour(BYTE mode) { return mode == SCANMODE_COLOR_3 || mode == SCANMODE_COLOR; }

ChartScan ScanOf(BYTE mode) {
  return IsColour(mode) ? ChartScan::Colour : mode == SCANMODE_GRAY ? ChartScan::Gray : ChartScan::LineArt;
}

ScanParam ChartWindow(const ChartJob& job) {
  ScanParam p{};
  p.Width = job.twist == Twist::Widened                                 ? kWidenedWidth
            : job.twist == Twist::FeederWide || PastTheSheet(job.twist) ? kFeederWidth
            : job.twist == Twist::EndingInTheChart                      ? EndingInTheChartWidth(job.dpi)
                                                                        : kWindowWidth;
  p.Length = static_cast<WORD>(ColourChart::kHeight * ChartLength(job) * 300 / ColourChart::kDpi +
                               (PastTheSheet(job.twist) ? kPastTheSheet : 0));
  p.PixelNum = static_cast<WORD>(p.Width * job.dpi / 300);
  p.LineNum = static_cast<WORD>(p.Length * job.dpi / 300);
  p.ScanMode = job.mode;
  p.ScanMethod = job.method;
  p.BitsPerPixel = IsColour(job.mode) ? 24 : job.mode == SCANMODE_GRAY ? job.grayBits : 1;
  p.ColorFilter = IsColour(job.mode) || job.devicesLineArt ? 0 : 2;
  p.Xres = p.YRes = job.dpi;
  p.ExtScanParam = static_cast<WORD>(kExtValid | (job.continuous ? kExtContinuous : 0));
  p.byTotalPages = 0;
  p.EnableBatchScan = 1;
  if (job.pixels != 0) {
    PageWindow window{0, 0, kFeederWidth, static_cast<double>(p.Length), job.dpi};
    window.pixels = job.pixels;
    window.lines = LinesOf(p);
    window.PutInto(p);
    if (job.width != 0) p.Width = job.width;
  }
  return p;
}

class ChartScans : public PluggedMachineTest, public ::testing::WithParamInterface<ChartJob> {
 protected:
  sim::EngineConfig Engine() const override {
    switch (GetParam().model) {
      case Model::FL5180:
        break;
      case Model::KQ4100: {
        sim::EngineConfig config = InMemoryEngine("KQSIM00007");
        config.profile = sim::ModelProfile::kq4100Model();
        return config;
      }
      case Model::KQ8100: {
        sim::EngineConfig config = InMemoryEngine("KQ8SIM0042");
        config.profile = sim::ModelProfile::kq8100Model();
        return config;
      }
      case Model::CQ7: {
        sim::EngineConfig config = InMemoryEngine("CQSIM00007");
        config.profile = sim::ModelProfile::cq7Model(true);
        return config;
      }
      case Model::Z3:  // served over SCSI; the plugged FL5180 stays unused
        break;
    }
    return MakersEngine();
  }
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    const Model model = GetParam().model;
    if (model == Model::Z3) {
      sim::EngineConfig config = InMemoryEngine("KVSIM00042");
      config.profile = sim::ModelProfile::z3ScsiModel();
      m_scsiEngine = std::make_unique<sim::Fl5180Engine>(std::move(config));
      sim::host::ScsiServerConfig server;
      server.socketPath = plat::scsi::wire::classDriverSocket(0).string();
      m_scsiServer = std::make_unique<sim::host::ScsiDeviceServer>(*m_scsiEngine, server);
      ASSERT_TRUE(m_scsiServer->start());
      ASSERT_TRUE(SelectDevice("scsi:Kovrel:Z3-1200"));
    } else if (model != Model::FL5180) {
      ASSERT_TRUE(SelectDevice(model == Model::KQ4100   ? "usb:0x2f4c:0x4000"
                               : model == Model::KQ8100 ? "usb:0x2f4c:0x3000"
                                                        : "usb:0x2f4c:0x5000"));
    }
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    // The simulated model's paper path is the one the library's table of models gives it: a
    // U-shaped feeder places a widened front line's extra pixels where the library cuts them.
    ASSERT_EQ(CScanner::ScannerObject()->Flags().bUShapeADF != 0, Sim().profile().uShapedFeeder);
    if (model == Model::FL5180 || model == Model::CQ7 || model == Model::Z3) {
      ASSERT_TRUE(LampOn()) << gErrorCode.load();
    }
    gErrorCode = 0;
  }
  void TearDown() override {
    CUSB_KQ4100::DropDevices();
    CUSB_KQ8100::DropDevices();
    CSCSIobject::DropDevices();
    PluggedMachineTest::TearDown();
    m_scsiServer.reset();
    m_scsiEngine.reset();
  }

  // The engine whose paper the test loads.
  sim::Fl5180Engine& Sim() { return m_scsiEngine ? *m_scsiEngine : *scanner->engine; }

  // Prints the charts as image files into the test's machine root and loads them as the
  // paper: two sheets in the feeder, or one on the glass.
  void LoadCharts(BYTE method) {
    if (SpillsToDisk(GetParam().twist)) {
      plat::kernel32::MemorySetting small;
      small.total = 128ull << 10;
      ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
    }
    const std::filesystem::path front = root.path() / "chart-front.png";
    const std::filesystem::path back = root.path() / "chart-back.png";
    std::string error;
    ASSERT_TRUE(m_front.save(front, &error)) << error;
    ASSERT_TRUE(m_back.save(back, &error)) << error;
    if (method == SCANMETHOD_FLATBED) {
      sim::SheetResult sheet = sim::sheetFromImageFiles(1, front);
      ASSERT_TRUE(sheet.sheet.has_value()) << sheet.error;
      Sim().placeOnFlatbed(std::move(*sheet.sheet));
      return;
    }
    std::vector<sim::Sheet> sheets;
    for (std::uint32_t n = 1; n <= kSheets; ++n) {
      sim::SheetResult sheet = sim::sheetFromImageFiles(n, front, back);
      ASSERT_TRUE(sheet.sheet.has_value()) << sheet.error;
      sheets.push_back(std::move(*sheet.sheet));
    }
    ASSERT_TRUE(Sim().loadFeeder(std::move(sheets)));
  }

  // Scans the job's sides: each started, read whole and stopped, or for continuous feeding
  // started once.
  std::vector<Side> Scan(ScanParam p, std::size_t sides) {
    std::vector<Side> result;
    if (!SetScanParameter(&p)) {
      ADD_FAILURE() << "SetScanParameter failed with " << gErrorCode.load();
      return result;
    }
    const bool continuous = (p.ExtScanParam & kExtContinuous) != 0;
    for (std::size_t i = 0; i < sides; ++i) {
      if ((!continuous || i == 0) && !StartScan()) {
        ADD_FAILURE() << "StartScan of side " << i << " failed with " << gErrorCode.load();
        break;
      }
      result.push_back(ReadSide(100000));
      if (!continuous) StopScan();
      if (!result.back().ok) break;
    }
    EndScanJob();
    return result;
  }

  const ColourChart m_front{ChartFace::Front, ChartLength(GetParam())};
  const ColourChart m_back{ChartFace::Back, ChartLength(GetParam())};
  std::unique_ptr<sim::Fl5180Engine> m_scsiEngine;
  std::unique_ptr<sim::host::ScsiDeviceServer> m_scsiServer;
};

TEST_P(ChartScans, EachSideShowsTheChartPrintedOnIt) {
  const ChartJob& job = GetParam();
  Watchdog watchdog(std::chrono::seconds(120), job.name);
  LoadCharts(job.method);
  const bool twoSided = job.method == SCANMETHOD_DUPLEX;
  const std::size_t sides = job.method == SCANMETHOD_FLATBED ? 1 : kSheets * (twoSided ? 2 : 1);
  const ScanParam p = ChartWindow(job);
  ASSERT_NE(p.Width, 0) << "no window ends inside the chart at " << job.dpi << " dpi";
  const std::vector<Side> got = Scan(p, sides);
  ASSERT_EQ(got.size(), sides) << gErrorCode.load();
  EXPECT_EQ(Logged("******* USE DISK ***********"), SpillsToDisk(job.twist)) << "the job spills to disk";
  // Below its least resolution (75 dpi) the device scans at it and the library resizes. Every
  // job, resized or not, delivers exactly the window's lines on the sheet, each whole: the
  // comparator allows no margin.
  const testsupport::ChartPlacement placement{job.dpi, job.dpi, 0, 0, p.PixelNum, p.LineNum, job.dpi < 75};
  const ChartComparator front(m_front, placement), back(m_back, placement);
  for (std::size_t i = 0; i < sides; ++i) {
    SCOPED_TRACE("side " + std::to_string(i));
    ASSERT_TRUE(got[i].ok) << gErrorCode.load();
    const std::size_t lines = std::min(p.LineNum, SheetLines(job));
    EXPECT_EQ(got[i].bytes.size(), lines * LineBytesOf(p)) << "every line of the window on the sheet, each whole";
    const RasterImage page = PictureOfSide(got[i], p);
    const bool onTheBack = twoSided && i % 2 == 1;
    EXPECT_EQ((onTheBack ? back : front).compare(page, ScanOf(job.mode)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ChartScans,
    ::testing::Values(
        ChartJob{"FL5180FlatbedColour", Model::FL5180, SCANMETHOD_FLATBED, SCANMODE_COLOR, false, 100},
        ChartJob{"FL5180FlatbedColour3", Model::FL5180, SCANMETHOD_FLATBED, SCANMODE_COLOR_3, false, 100},
        ChartJob{"FL5180FlatbedGray", Model::FL5180, SCANMETHOD_FLATBED, SCANMODE_GRAY, false, 100},
        ChartJob{"FL5180FlatbedLineArt", Model::FL5180, SCANMETHOD_FLATBED, SCANMODE_LINEART, false, 100},
        ChartJob{"FL5180FeederColour", Model::FL5180, SCANMETHOD_ADF, SCANMODE_COLOR, false, 100},
        ChartJob{"FL5180FeederColour3", Model::FL5180, SCANMETHOD_ADF, SCANMODE_COLOR_3, false, 150},
        ChartJob{"FL5180FeederGray", Model::FL5180, SCANMETHOD_ADF, SCANMODE_GRAY, false, 100},
        ChartJob{"FL5180FeederLineArt", Model::FL5180, SCANMETHOD_ADF, SCANMODE_LINEART, false, 100},
        ChartJob{"FL5180TwoSidedColour", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100},
        ChartJob{"FL5180TwoSidedColour3", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR_3, false, 100},
        ChartJob{"FL5180TwoSidedGray", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 100},
        ChartJob{"FL5180TwoSidedLineArt", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_LINEART, false, 100},
        ChartJob{"FL5180ContinuousColour", Model::FL5180, SCANMETHOD_ADF, SCANMODE_COLOR, true, 100},
        ChartJob{"FL5180ContinuousColour3", Model::FL5180, SCANMETHOD_ADF, SCANMODE_COLOR_3, true, 100},
        ChartJob{"FL5180ContinuousGray", Model::FL5180, SCANMETHOD_ADF, SCANMODE_GRAY, true, 100},
        ChartJob{"FL5180ContinuousLineArt", Model::FL5180, SCANMETHOD_ADF, SCANMODE_LINEART, true, 100},
        ChartJob{"FL5180ContinuousTwoSidedColour", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, true, 100},
        ChartJob{"FL5180ContinuousTwoSidedGray", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, true, 100},
        ChartJob{"FL5180ContinuousTwoSidedLineArt", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_LINEART, true, 100},
        ChartJob{"KQ4100FlatbedColour", Model::KQ4100, SCANMETHOD_FLATBED, SCANMODE_COLOR, false, 150},
        ChartJob{"KQ4100FlatbedColour3", Model::KQ4100, SCANMETHOD_FLATBED, SCANMODE_COLOR_3, false, 150},
        ChartJob{"KQ4100FlatbedGray", Model::KQ4100, SCANMETHOD_FLATBED, SCANMODE_GRAY, false, 150},
        ChartJob{"KQ4100FlatbedLineArt", Model::KQ4100, SCANMETHOD_FLATBED, SCANMODE_LINEART, false, 150},
        ChartJob{"KQ4100FeederColour", Model::KQ4100, SCANMETHOD_ADF, SCANMODE_COLOR, false, 150},
        ChartJob{"KQ4100FeederColour3", Model::KQ4100, SCANMETHOD_ADF, SCANMODE_COLOR_3, false, 150},
        ChartJob{"KQ4100FeederGray", Model::KQ4100, SCANMETHOD_ADF, SCANMODE_GRAY, false, 150},
        ChartJob{"KQ4100FeederLineArt", Model::KQ4100, SCANMETHOD_ADF, SCANMODE_LINEART, false, 150},
        ChartJob{"KQ4100TwoSidedColour", Model::KQ4100, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 150},
        ChartJob{"KQ4100TwoSidedColour3", Model::KQ4100, SCANMETHOD_DUPLEX, SCANMODE_COLOR_3, false, 150},
        ChartJob{"KQ4100TwoSidedGray", Model::KQ4100, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 150},
        ChartJob{"KQ4100TwoSidedLineArt", Model::KQ4100, SCANMETHOD_DUPLEX, SCANMODE_LINEART, false, 150},
        ChartJob{"KQ8100FlatbedColour", Model::KQ8100, SCANMETHOD_FLATBED, SCANMODE_COLOR, false, 150},
        ChartJob{"KQ8100FlatbedGray", Model::KQ8100, SCANMETHOD_FLATBED, SCANMODE_GRAY, false, 150},
        ChartJob{"KQ8100FlatbedLineArt", Model::KQ8100, SCANMETHOD_FLATBED, SCANMODE_LINEART, false, 150},
        ChartJob{"KQ8100FeederColour", Model::KQ8100, SCANMETHOD_ADF, SCANMODE_COLOR, false, 150},
        ChartJob{"KQ8100FeederColour3", Model::KQ8100, SCANMETHOD_ADF, SCANMODE_COLOR_3, false, 150},
        ChartJob{"KQ8100FeederGray", Model::KQ8100, SCANMETHOD_ADF, SCANMODE_GRAY, false, 150},
        ChartJob{"KQ8100FeederLineArt", Model::KQ8100, SCANMETHOD_ADF, SCANMODE_LINEART, false, 150},
        ChartJob{"KQ8100TwoSidedColour", Model::KQ8100, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 150},
        ChartJob{"KQ8100TwoSidedGray", Model::KQ8100, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 150},
        ChartJob{"KQ8100TwoSidedLineArt", Model::KQ8100, SCANMETHOD_DUPLEX, SCANMODE_LINEART, false, 150},
        ChartJob{"CQ7FeederColour", Model::CQ7, SCANMETHOD_ADF, SCANMODE_COLOR, false, 150},
        ChartJob{"CQ7FeederColour3", Model::CQ7, SCANMETHOD_ADF, SCANMODE_COLOR_3, false, 150},
        ChartJob{"CQ7TwoSidedColour", Model::CQ7, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 150},
        ChartJob{"CQ7TwoSidedColour3", Model::CQ7, SCANMETHOD_DUPLEX, SCANMODE_COLOR_3, false, 150},
        ChartJob{"Z3FeederColour", Model::Z3, SCANMETHOD_ADF, SCANMODE_COLOR, false, 150},
        ChartJob{"Z3FeederColour3", Model::Z3, SCANMETHOD_ADF, SCANMODE_COLOR_3, false, 150},
        // Below the scanner's least resolution the library resizes what it scans at 75 dpi:
        // the picture keeps its size and place.
        ChartJob{"FL5180TwoSidedColourAt50Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 50},
        ChartJob{"FL5180TwoSidedColour3At50Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR_3, false, 50},
        ChartJob{"FL5180TwoSidedGrayAt50Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 50},
        ChartJob{"FL5180ContinuousTwoSidedColourAt50Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, true, 50},
        // A sheet of 5 inches: longer than a block of the device's reads (454 colour lines of
        // this window at 100 dpi) and of the application's.
        ChartJob{"FL5180TwoSidedColourLongSheet", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100,
                 Twist::Long},
        // On a small machine the device's data go to spill files, which the reads process.
        ChartJob{"FL5180TwoSidedColourOnDisk", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100,
                 Twist::Disk},
        ChartJob{"FL5180FeederGrayOnDisk", Model::FL5180, SCANMETHOD_ADF, SCANMODE_GRAY, false, 100, Twist::Disk},
        // 190 pixels at 100 dpi, widened by the device to its bound and cut back by the library.
        ChartJob{"FL5180FlatbedGrayWidened", Model::FL5180, SCANMETHOD_FLATBED, SCANMODE_GRAY, false, 100,
                 Twist::Widened},
        ChartJob{"FL5180FlatbedColourWidened", Model::FL5180, SCANMETHOD_FLATBED, SCANMODE_COLOR, false, 100,
                 Twist::Widened},
        // The feeder is U-shaped: a front passes the sensor the other way round, and the
        // device adds a widened line's pixels left of the window; backs have them on the right.
        ChartJob{"FL5180FeederGrayWidened", Model::FL5180, SCANMETHOD_ADF, SCANMODE_GRAY, false, 100, Twist::Widened},
        ChartJob{"FL5180TwoSidedColourWidened", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100,
                 Twist::Widened},
        // 570 pixels at 300 dpi, widened by 6.
        ChartJob{"FL5180ContinuousTwoSidedGrayWidenedAt300Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, true,
                 300, Twist::Widened},
        // Widened windows whose width in 1/300 inch holds more pixels than the window has (the
        // device adds fewer on the left of a front than the bound added), or whose Width the
        // application gives apart from its pixels: every side is the paper from the window's
        // left edge, in memory, on disk and fed continuously.
        ChartJob{"FL5180TwoSidedGray1001PixelsAt600Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 600,
                 Twist::Widened, 1001},
        ChartJob{"FL5180TwoSidedColour2551PixelsAt600Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 600,
                 Twist::Widened, 2551},
        ChartJob{"FL5180TwoSidedColour1003PixelsAt400Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 400,
                 Twist::Widened, 1003},
        ChartJob{"FL5180FeederGray1003PixelsAt400DpiOnDisk", Model::FL5180, SCANMETHOD_ADF, SCANMODE_GRAY, false, 400,
                 Twist::Disk, 1003},
        ChartJob{"FL5180ContinuousTwoSidedGray1004PixelsAt500Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY,
                 true, 500, Twist::Widened, 1004},
        ChartJob{"FL5180TwoSidedColour1004PixelsAt500DpiOnDisk", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR,
                 false, 500, Twist::Disk, 1004},
        // Widened windows whose line, as wide as the device's width at its resolution, would not
        // show a front the application's pixels: 1007 pixels at 500 dpi, of which 604 / 300 inch
        // holds 1006, and the device's line art of 1032 pixels at 500 dpi, widened to 1056, of
        // which 633 / 300 inch holds 1055: a bit left of the window, and the library cuts the
        // device's line art by whole bytes.
        ChartJob{"FL5180TwoSidedGray1007PixelsAt500Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 500,
                 Twist::Widened, 1007},
        ChartJob{"FL5180TwoSidedDevicesLineArt1032PixelsAt500Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_LINEART,
                 false, 500, Twist::Widened, 1032, 0, true},
        ChartJob{"FL5180TwoSidedGray190PixelsWidth600", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 100,
                 Twist::Widened, 190, 600},
        ChartJob{"FL5180FeederColour190PixelsWidth576", Model::FL5180, SCANMETHOD_ADF, SCANMODE_COLOR, false, 100,
                 Twist::Widened, 190, 576},
        ChartJob{"FL5180TwoSidedColour190PixelsWidth552", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100,
                 Twist::Widened, 190, 552},
        // Lines on the device's bound whose Width holds fewer pixels than the window has (184
        // of 192 at 100 dpi, 928 of 1000 at 500 dpi): a front, which the device would place
        // partly left of so narrow a window, is the paper from the window's left edge as well.
        ChartJob{"FL5180TwoSidedGray192PixelsWidth552", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 100,
                 Twist::None, 192, 552},
        ChartJob{"FL5180TwoSidedGray1000PixelsAt500DpiWidth557", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false,
                 500, Twist::None, 1000, 557},
        // Gray at 4 bits a pixel: 1006 pixels at 500 dpi widened to the bound and cut back by
        // the library (by whole bytes on a front's left), and a line on the bound.
        ChartJob{"FL5180TwoSidedGray4Bits1006PixelsAt500Dpi", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false,
                 500, Twist::Widened, 1006, 0, false, 4},
        ChartJob{"FL5180FeederGray4Bits192PixelsAt100Dpi", Model::FL5180, SCANMETHOD_ADF, SCANMODE_GRAY, false, 100,
                 Twist::None, 192, 0, false, 4},
        // A straight feeder: the added pixels on the right of every side.
        ChartJob{"KQ8100TwoSidedGrayWidened", Model::KQ8100, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 150,
                 Twist::Widened},
        // Feeder-wide at 50 dpi: the device scans at 75 dpi a line its width cuts, and the
        // library resizes; over the long sheet a picture a fraction of a percent too large
        // shows.
        ChartJob{"FL5180FeederGrayAt50DpiFeederWide", Model::FL5180, SCANMETHOD_ADF, SCANMODE_GRAY, false, 50,
                 Twist::FeederWide},
        ChartJob{"FL5180TwoSidedColourAt50DpiFeederWide", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 50,
                 Twist::FeederWide},
        // Feeder-wide at the device's own resolution: the line widened to the bound (856
        // pixels at 100 dpi) is wider than the feeder, so the device scans 848 and the library
        // makes up the last two pixels of each line; the lines stay as scanned, every one.
        ChartJob{"FL5180TwoSidedColourFeederWide", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100,
                 Twist::FeederWidePastTheSheet},
        ChartJob{"FL5180ContinuousTwoSidedGrayFeederWide", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, true, 100,
                 Twist::FeederWidePastTheSheet},
        ChartJob{"FL5180TwoSidedColourFeederWideOnDisk", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100,
                 Twist::FeederWidePastTheSheetOnDisk},
        ChartJob{"FL5180ContinuousTwoSidedColourAt133DpiFeederWide", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR,
                 true, 133, Twist::FeederWidePastTheSheet},
        // Windows that end inside the chart: the U-shaped feeder's fronts and backs, a
        // straight feeder and a flatbed. Line art at 100 dpi sees the last pixel on the front.
        ChartJob{"FL5180TwoSidedColourEndingInTheChart", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_COLOR, false, 100,
                 Twist::EndingInTheChart},
        ChartJob{"FL5180TwoSidedGrayEndingInTheChart", Model::FL5180, SCANMETHOD_DUPLEX, SCANMODE_GRAY, false, 150,
                 Twist::EndingInTheChart},
        ChartJob{"FL5180FeederLineArtEndingInTheChart", Model::FL5180, SCANMETHOD_ADF, SCANMODE_LINEART, false, 100,
                 Twist::EndingInTheChart},
        ChartJob{"KQ4100TwoSidedColour3EndingInTheChart", Model::KQ4100, SCANMETHOD_DUPLEX, SCANMODE_COLOR_3, false,
                 150, Twist::EndingInTheChart},
        ChartJob{"KQ8100FlatbedGrayEndingInTheChart", Model::KQ8100, SCANMETHOD_FLATBED, SCANMODE_GRAY, false, 150,
                 Twist::EndingInTheChart}),
    [](const ::testing::TestParamInfo<ChartJob>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
