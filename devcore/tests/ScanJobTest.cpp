// Scan jobs through the exports against a simulated Feedlark 5180: the worker threads, the
// page ring and the spill files of a small machine, the application's reads, and every
// delivered line checked against the test pattern printed on the simulated sheets (JPEG
// sides decoded and compared with it).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <poll.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/Z3.h"
#include "devcore/os/Platform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Format.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/libraries/kernel32/TempPath.h"
#include "sim/ImagePaper.h"
#include "sim/JpegScan.h"
#include "sim/Paper.h"
#include "sim/PaperWorld.h"
#include "sim/ScanWindow.h"
#include "sim/TestPattern.h"
#include "testsupport/ChartComparator.h"
#include "testsupport/ColourChart.h"
#include "testsupport/JpegFrame.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

class ScanJobTest : public PluggedMachineTest {
 protected:
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InitializeDriver());
    ASSERT_TRUE(LampOn());
  }

  // The next job after whatever a test did: the engine's faults cleared and the feeder
  // holding the test pattern's first sheet, a small page in mode (gray by default) scans
  // whole.
  void ExpectTheNextJobScansWhole(BYTE mode = SCANMODE_GRAY) {
    scanner->engine->clearFaults();
    scanner->engine->clearFeeder();
    ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
    const ScanParam p = Small(Page(mode, SCANMETHOD_ADF));
    const std::vector<Side> next = Scan(p, 1);
    ASSERT_EQ(next.size(), 1u);
    ExpectPatternLines(next[0], LineBytesOf(p), 1500, 1, sim::Side::Front, PatternComposition(mode));
  }

  // Scans sides page sides of one job.
  std::vector<Side> Scan(ScanParam p, int sides, DWORD chunk = 100000) {
    std::vector<Side> result;
    if (!SetScanParameter(&p)) {
      ADD_FAILURE() << "SetScanParameter failed with " << gErrorCode.load();
      return result;
    }
    // A continuous job's reads end each page and start the next themselves.
    const bool continuous = (p.ExtScanParam & kExtContinuous) != 0 && p.ScanMethod != SCANMETHOD_FLATBED;
    for (int i = 0; i < sides; ++i) {
      if ((!continuous || i == 0) && !StartScan()) {
        ADD_FAILURE() << "StartScan of side " << i << " failed with " << gErrorCode.load();
        break;
      }
      result.push_back(ReadSide(chunk));
      if (!continuous) StopScan();
    }
    EndScanJob();
    return result;
  }
};

// Reads the protected state of the process's scanner object through pointers to its
// members (the object is a CZ3, not a Peek).
struct Peek : CZ3 {
  static std::span<const BYTE> JpegTables(CScanner* s) { return (s->*(&Peek::m_Plan)).State().jpegTables; }
  // The job's device data go to the spill files.
  static bool UsesDisk(CScanner* s) { return (s->*(&Peek::m_Pipeline)).State().useDisk != 0; }
};

TEST_F(ScanJobTest, AGrayFlatbedPageArrivesLineByLine) {
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  const std::vector<Side> sides = Scan(Page(SCANMODE_GRAY, SCANMETHOD_FLATBED), 1);
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_TRUE(sides[0].ok);
  EXPECT_EQ(sides[0].status & 0x82, 0x82);
  ExpectPatternLines(sides[0], 2400, 3300, 1, sim::Side::Front);
}

// A model with the large-buffer flag reads blocks of up to 16 MiB. With lines of 4096 bytes
// an even number of them fills 2^24 bytes exactly, which a READ(10) carries as length 0:
// every block stays below that, in whole even lines, and the page arrives whole.
class LargeBufferJob : public ScanJobTest {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = MakersEngine();
    config.profile.name = "Kovrel A2-300";
    config.profile.usb = {0x2F4C, 0x2000, 0x0100, 0x0409};
    config.profile.inquiry.vendor = "Kovrel";
    config.profile.inquiry.product = "A2-300";
    return config;
  }
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(SelectDevice("usb:0x2f4c:0x2000"));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_TRUE(CScanner::ScannerObject()->Flags().b15MDriverBuffer);
    ASSERT_TRUE(LampOn());
  }
};

TEST_F(LargeBufferJob, ABlockOfLinesThatWouldFill16MiBExactlyGoesOutBelowItInWholeEvenLines) {
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  // 600 dpi, 4096 pixels of gray: 6600 lines of 4096 bytes, 27 MB.
  ScanParam p = Page(SCANMODE_GRAY, SCANMETHOD_FLATBED, 600);
  p.Width = 2048;
  p.PixelNum = 4096;
  scanner->engine->clearCommandLog();
  auto job = std::async(std::launch::async, [this, p] { return Scan(p, 1); });
  if (job.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // The host waits for data the device was never asked for: let go of it.
    scanner->server->unplug();
    job.wait();
    FAIL() << "the page's read never ended";
  }
  const std::vector<Side> sides = job.get();
  ASSERT_EQ(sides.size(), 1u);
  ExpectPatternLines(sides[0], 4096, 6600, 1, sim::Side::Front);
  // The page's block: the most even lines below 2^24 bytes.
  const DWORD block = 2u * 4096 * (0xFFFFFFu / (2 * 4096));
  std::size_t blocks = 0;
  for (const sim::CommandRecord& r : scanner->engine->commandLog()) {
    if (r.commandBlock[0] != 0x28 || r.commandBlock[2] != 0x00) continue;
    const DWORD length = (DWORD{r.commandBlock[6]} << 16) | (DWORD{r.commandBlock[7]} << 8) | r.commandBlock[8];
    EXPECT_NE(length, 0u);
    EXPECT_EQ(length % (2 * 4096), 0u) << length;
    if (length == block) ++blocks;
  }
  EXPECT_GE(blocks, 1u);
}

// Where a background raster differs from the simulated backing as the application asks for
// it: sides one after the other, the lines of each side's backing from its first, pixels from
// the feeder's left edge, colour as the mode lays it out (mode 4: a line's red, green and blue
// samples in turn). Empty when it does not.
std::string BackingMismatch(const std::vector<BYTE>& raster, DWORD sides, DWORD lines, DWORD pixels, DWORD channels,
                            bool planes) {
  if (raster.size() != std::size_t{sides} * lines * pixels * channels) return "the raster's size differs";
  std::size_t at = 0;
  for (DWORD s = 0; s < sides; ++s)
    for (DWORD line = 0; line < lines; ++line)
      for (DWORD i = 0; i < pixels * channels; ++i, ++at) {
        const DWORD x = planes ? i % pixels : i / channels;
        const DWORD c = planes ? i / pixels : i % channels;
        const BYTE want = sim::backingSample(s == 0 ? sim::Side::Front : sim::Side::Back, line, x, c);
        if (raster[at] != want)
          return plat::format("side %u line %u byte %u: %d where the backing's pixel %u channel %u is %d", s, line, i,
                              int{raster[at]}, x, c, int{want});
      }
  return {};
}

// The background asked for before the first page starts the job: it comes from the device's
// backing, laid out as the application asks, and the page that follows is whole.
TEST_F(ScanJobTest, ABackgroundAskedBeforeThePageStartsTheJobAndThePageFollowsWhole) {
  scanner->engine->loadFeederPattern(1);
  ScanParam p = Page(SCANMODE_GRAY, SCANMETHOD_ADF);
  p.BGline = 4;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  std::vector<BYTE> background(4 * 2400, 0x11);
  ASSERT_TRUE(GetBackgroundRaster(background.data(), static_cast<DWORD>(background.size()))) << gErrorCode.load();
  EXPECT_EQ(BackingMismatch(background, 1, 4, 2400, 1, false), "");
  ASSERT_TRUE(StartScan());
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(side, 2400, 3300, 1, sim::Side::Front);
}

// A colour two-sided job's background: each side's lines of its own backing, each line's
// channels in turn as mode 4 delivers them.
TEST_F(ScanJobTest, AColourTwoSidedBackgroundIsEachSidesBackingLineByLine) {
  scanner->engine->loadFeederPattern(1);
  ScanParam p = Page(SCANMODE_COLOR, SCANMETHOD_DUPLEX);
  p.BGline = 3;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  std::vector<BYTE> background(2 * 3 * 2400 * 3, 0x11);
  ASSERT_TRUE(GetBackgroundRaster(background.data(), static_cast<DWORD>(background.size()))) << gErrorCode.load();
  EXPECT_EQ(BackingMismatch(background, 2, 3, 2400, 3, true), "");
  StopScan();
  EndScanJob();
}

// The engine's commands of one opcode and data type.
std::vector<sim::CommandRecord> CommandsOf(const std::vector<sim::CommandRecord>& log, BYTE opcode, BYTE dataType) {
  std::vector<sim::CommandRecord> found;
  for (const sim::CommandRecord& record : log)
    if (record.commandBlock.size() >= 3 && record.commandBlock[0] == opcode && record.commandBlock[2] == dataType)
      found.push_back(record);
  return found;
}

// Jobs the device scans as asked: every line is the pattern's, sheet by sheet and side by
// side.
struct DirectJob {
  const char* name;
  BYTE mode;
  BYTE method;
  WORD ext;  // further ExtScanParam bits
  int sheets;
  DWORD chunk;          // the application's request size
  WORD groupLines = 0;  // lines of a side in a group of the interleaved stream (0: one)
};

class DirectJobs : public ScanJobTest, public ::testing::WithParamInterface<DirectJob> {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = MakersEngine();
    config.profile.inquiry.interlaceLineNumber = GetParam().groupLines;
    return config;
  }
};

TEST_P(DirectJobs, EveryLineIsThePatternsOwn) {
  const DirectJob& job = GetParam();
  scanner->engine->loadFeederPattern(static_cast<std::uint32_t>(job.sheets));
  ScanParam p = Page(job.mode, job.method);
  p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | job.ext);
  p.byTotalPages = 0;
  // A job that runs until the feeder is empty.
  p.EnableBatchScan = 1;
  const bool duplex = job.method == SCANMETHOD_DUPLEX;
  const int sides = job.sheets * (duplex ? 2 : 1);
  const std::vector<Side> got = Scan(p, sides, job.chunk);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sides));
  const DWORD lineBytes = LineBytesOf(p);
  for (int i = 0; i < sides; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].ok);
    EXPECT_EQ(got[i].status & 0x82, 0x82);
    const auto sheet = static_cast<std::uint32_t>(duplex ? i / 2 + 1 : i + 1);
    const bool lastSheet = sheet == static_cast<std::uint32_t>(job.sheets);
    EXPECT_EQ((got[i].status & IOSTATUS_HAS_PAPER) != 0, !lastSheet) << "paper after side " << i;
    ExpectPatternLines(got[i], lineBytes, 3300, sheet, duplex && (i & 1) != 0 ? sim::Side::Back : sim::Side::Front,
                       PatternComposition(job.mode));
  }
  EXPECT_EQ(scanner->engine->feederCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, DirectJobs,
    ::testing::Values(
        DirectJob{"GrayFeeder", SCANMODE_GRAY, SCANMETHOD_ADF, 0, 2, 65536},
        DirectJob{"ColourFeeder", SCANMODE_COLOR, SCANMETHOD_ADF, 0, 2, 100000},
        DirectJob{"ColourDuplexInterleaved", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 0, 2, 777777},
        DirectJob{"GrayContinuous", SCANMODE_GRAY, SCANMETHOD_ADF, kExtContinuous, 3, 50000},
        DirectJob{"ColourContinuous", SCANMODE_COLOR, SCANMETHOD_ADF, kExtContinuous, 2, 65536},
        DirectJob{"ColourContinuousDuplex", SCANMODE_COLOR, SCANMETHOD_DUPLEX, kExtContinuous, 2, 99999},
        DirectJob{"ColourContinuousDuplexGroupsOf5", SCANMODE_COLOR, SCANMETHOD_DUPLEX, kExtContinuous, 2, 123456, 5},
        DirectJob{"GrayContinuousDuplexGroupsOf7", SCANMODE_GRAY, SCANMETHOD_DUPLEX, kExtContinuous, 2, 123456, 7}),
    [](const ::testing::TestParamInfo<DirectJob>& info) { return std::string(info.param.name); });

// The engine sends a continuous two-sided page as one stream that alternates the sides line
// by line. The job reads that stream in blocks as large as a page-by-page job's, each split
// into its lines of each side: not a READ for every two lines of the page.
TEST_F(ScanJobTest, AContinuousTwoSidedJobTakesNoMoreImageReadsThanPageByPage) {
  ScanParam p = Small(Page(SCANMODE_COLOR, SCANMETHOD_DUPLEX, 100));
  p.byTotalPages = 0;
  p.EnableBatchScan = 1;
  constexpr int kSheets = 2;
  const auto imageReads = [&](WORD ext) {
    scanner->engine->loadFeederPattern(kSheets);
    scanner->engine->clearCommandLog();
    ScanParam job = p;
    job.ExtScanParam = static_cast<WORD>(job.ExtScanParam | ext);
    const std::vector<Side> got = Scan(job, 2 * kSheets);
    EXPECT_EQ(got.size(), std::size_t{2 * kSheets});
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectPatternLines(got[i], LineBytesOf(p), LinesOf(p), static_cast<std::uint32_t>(i / 2 + 1),
                         (i & 1) != 0 ? sim::Side::Back : sim::Side::Front, PatternComposition(p.ScanMode));
    }
    return CommandsOf(scanner->engine->commandLog(), sim::proto::op::Read10, sim::proto::read_type::ImageData).size();
  };
  const std::size_t pageByPage = imageReads(0);
  const std::size_t continuous = imageReads(kExtContinuous);
  EXPECT_LE(continuous, pageByPage);
}

// JPEG jobs on a model that offers them (bit 3 of its inquiry's YCbCrCapability). The
// engine sends each side as the entropy-coded data of a baseline JPEG scan; the library
// hands it on untouched, and the tables it keeps are the ones the data were coded with.
constexpr BYTE kJpegCapability = 0x08;
constexpr BYTE kLibraryTables = 128;  // CompressionArg: the library sends its own tables
constexpr BYTE kDataTypeJpegTables = 0x8B;
constexpr WORD kTablesQualifier = 0x0A0D;
// The largest mean absolute difference of a decoded line from the scanned one under the
// standard tables: the pattern's steep ramps lose more in colour.
constexpr double kGrayBound = 5.0;
constexpr double kColourBound = 12.0;

class JpegScanTest : public ScanJobTest {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = MakersEngine();
    config.profile.inquiry.ycbcrCapability = kJpegCapability;
    return config;
  }

  // A JPEG page of the feeder's pattern sheets in mode with the request's CompressionArg.
  static ScanParam JpegPage(BYTE mode, BYTE method, BYTE compressionArg, WORD ext) {
    const bool colour = mode != SCANMODE_GRAY_JPEG;
    ScanParam p = Page(mode, method);
    p.BitsPerPixel = colour ? 24 : 8;
    p.ColorFilter = colour ? 0 : 2;
    p.CompressionArg = compressionArg;
    p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | ext);
    p.byTotalPages = 0;
    p.EnableBatchScan = 1;
    return p;
  }

  // The window of the job's first SET WINDOW, as the engine took it.
  std::optional<sim::ScanWindow> FirstWindow() const { return FirstWindowOf(scanner->engine->commandLog()); }
};

// A side's lines as the engine scans them.
using Rows = std::function<void(std::uint32_t, std::span<std::uint8_t>)>;

Rows PatternRows(std::uint32_t sheet, sim::Side which, sim::Composition composition) {
  return [sheet, which, composition](std::uint32_t line, std::span<std::uint8_t> out) {
    sim::pattern::renderLine({sheet, which, line}, out, composition);
  };
}

// The mean absolute difference of each decoded line from the scanned one; the largest.
double WorstLineDifference(const simtest::DecodedJpeg& image, const Rows& rows) {
  const std::size_t stride = std::size_t{image.width} * static_cast<std::size_t>(image.components);
  std::vector<std::uint8_t> line(stride);
  double worst = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows(y, line);
    const std::uint8_t* decoded = image.pixels.data() + y * stride;
    double sum = 0;
    for (std::size_t x = 0; x < stride; ++x) sum += std::abs(int{line[x]} - int{decoded[x]});
    worst = std::max(worst, sum / static_cast<double>(stride));
  }
  return worst;
}

// The side is byte for byte the engine's coding of rows under the window and tables; under
// a header of the request's size and those tables it decodes to a whole image close to the
// rows.
void ExpectEnginesJpeg(const Side& side, const sim::ScanWindow& window, const sim::QuantTables& tables,
                       const ScanParam& p, const Rows& rows, double bound) {
  const std::vector<std::uint8_t> coded = sim::encodeJpegScan(window, window.linesPerSide(), tables, rows);
  EXPECT_EQ(side.bytes.size(), coded.size());
  EXPECT_TRUE(side.bytes == coded) << "the delivered stream is not the engine's";
  simtest::JpegFrameSpec frame;
  frame.width = p.PixelNum;
  frame.height = LinesOf(p);
  frame.colour = window.composition == sim::Composition::Color;
  frame.samplingCode = window.compressArg;
  frame.tables = tables;
  const simtest::DecodedJpeg image = simtest::decodeJpeg(simtest::framedJpeg(frame, side.bytes));
  ASSERT_EQ(image.error, "");
  ASSERT_EQ(image.width, p.PixelNum);
  ASSERT_EQ(image.height, LinesOf(p));
  ASSERT_EQ(image.components, frame.colour ? 3 : 1);
  EXPECT_LT(WorstLineDifference(image, rows), bound);
}

// The example tables of the JPEG standard as the library keeps them: each table column by
// column.
sim::QuantTables ColumnByColumn(const sim::QuantTables& natural) {
  sim::QuantTables t{};
  for (std::size_t table = 0; table < 2; ++table)
    for (std::size_t row = 0; row < 8; ++row)
      for (std::size_t column = 0; column < 8; ++column)
        t[table * 64 + column * 8 + row] = natural[table * 64 + row * 8 + column];
  return t;
}

struct JpegJob {
  const char* name;
  BYTE mode;  // 7 to 9 colour, 11 gray
  BYTE method;
  BYTE compressionArg;  // kLibraryTables, or another value: the device's tables are read back
  WORD ext;             // further ExtScanParam bits
  int sheets;
};

class JpegJobs : public JpegScanTest, public ::testing::WithParamInterface<JpegJob> {};

TEST_P(JpegJobs, EachSideIsTheEnginesJpegScanOfItsSheet) {
  const JpegJob& job = GetParam();
  const bool colour = job.mode != SCANMODE_GRAY_JPEG;
  scanner->engine->loadFeederPattern(static_cast<std::uint32_t>(job.sheets));
  const ScanParam p = JpegPage(job.mode, job.method, job.compressionArg, job.ext);
  scanner->engine->clearCommandLog();
  const bool duplex = job.method == SCANMETHOD_DUPLEX;
  const int sides = job.sheets * (duplex ? 2 : 1);
  const std::vector<Side> got = Scan(p, sides);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(sides));

  // The tables: the library's own sent once, or the engine's read back once; either way
  // the library holds the tables the engine codes with.
  const std::vector<sim::CommandRecord> log = scanner->engine->commandLog();
  const std::vector<sim::CommandRecord> sent = CommandsOf(log, sim::proto::op::Send10, kDataTypeJpegTables);
  const std::vector<sim::CommandRecord> read = CommandsOf(log, sim::proto::op::Read10, kDataTypeJpegTables);
  const sim::QuantTables inForce = scanner->engine->jpegTables();
  const std::span<const BYTE> library = Peek::JpegTables(CScanner::ScannerObject());
  ASSERT_EQ(library.size(), inForce.size());
  EXPECT_TRUE(std::equal(library.begin(), library.end(), inForce.begin()))
      << "the library's tables are not the engine's";
  for (const sim::CommandRecord& record : sent) {
    EXPECT_EQ((record.commandBlock[4] << 8) | record.commandBlock[5], kTablesQualifier);
    EXPECT_TRUE(std::equal(record.dataOut.begin(), record.dataOut.end(), inForce.begin(), inForce.end()));
  }
  if (job.compressionArg == kLibraryTables) {
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(read.size(), 0u);
    EXPECT_EQ(inForce, ColumnByColumn(sim::standardQuantTables()));
  } else {
    EXPECT_EQ(sent.size(), 0u);
    EXPECT_EQ(read.size(), 1u);
    EXPECT_EQ(inForce, sim::standardQuantTables());
  }

  const std::optional<sim::ScanWindow> window = FirstWindow();
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(window->jpeg());
  EXPECT_EQ(window->composition, colour ? sim::Composition::Color : sim::Composition::Gray);
  EXPECT_EQ(window->pixelsPerLine(), p.PixelNum);
  EXPECT_EQ(window->linesPerSide(), LinesOf(p));

  sim::QuantTables held{};
  std::copy(library.begin(), library.end(), held.begin());
  const bool continuous = (job.ext & kExtContinuous) != 0;
  for (int i = 0; i < sides; ++i) {
    SCOPED_TRACE(i);
    const Side& side = got[static_cast<std::size_t>(i)];
    const auto sheet = static_cast<std::uint32_t>(duplex ? i / 2 + 1 : i + 1);
    const sim::Side which = duplex && (i & 1) != 0 ? sim::Side::Back : sim::Side::Front;
    EXPECT_TRUE(side.ok);
    EXPECT_EQ(side.status & 0x82, 0x82);
    EXPECT_EQ((side.status & IOSTATUS_HAS_PAPER) != 0, sheet < static_cast<std::uint32_t>(job.sheets))
        << "paper after side " << i;
    ExpectEnginesJpeg(side, *window, held, p, PatternRows(sheet, which, window->composition),
                      colour ? kColourBound : kGrayBound);
    // The reader of a continuous job reports the side's compressed length.
    if (continuous) {
      EXPECT_EQ(side.jpegLength, side.bytes.size());
    }
  }
  EXPECT_EQ(scanner->engine->feederCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, JpegJobs,
    ::testing::Values(JpegJob{"ColourSampling2x2LibraryTables", 7, SCANMETHOD_ADF, kLibraryTables, 0, 1},
                      JpegJob{"ColourSampling2x1DeviceTables", 8, SCANMETHOD_ADF, 0, 0, 1},
                      JpegJob{"ColourSampling1x1LibraryTables", 9, SCANMETHOD_ADF, kLibraryTables, 0, 1},
                      JpegJob{"GrayLibraryTables", SCANMODE_GRAY_JPEG, SCANMETHOD_ADF, kLibraryTables, 0, 1},
                      JpegJob{"GrayDeviceTables", SCANMODE_GRAY_JPEG, SCANMETHOD_ADF, 50, 0, 1},
                      JpegJob{"GrayDuplex", SCANMODE_GRAY_JPEG, SCANMETHOD_DUPLEX, kLibraryTables, 0, 2},
                      JpegJob{"GrayContinuous", SCANMODE_GRAY_JPEG, SCANMETHOD_ADF, kLibraryTables, kExtContinuous, 2},
                      JpegJob{"ColourContinuous", 7, SCANMETHOD_ADF, 0, kExtContinuous, 2},
                      JpegJob{"ColourContinuousDuplex", 9, SCANMETHOD_DUPLEX, kLibraryTables, kExtContinuous, 2}),
    [](const ::testing::TestParamInfo<JpegJob>& info) { return std::string(info.param.name); });

// A sheet printed with the pattern on its front and blank on its back: the two sides'
// JPEG streams differ in length by more than a block of the reading stage.
class PatternFrontBlankBack final : public sim::SheetImage {
 public:
  void renderLine(std::uint32_t sheetNumber, sim::Side side, std::uint32_t line, const sim::ScanWindow& window,
                  std::span<std::uint8_t> out) const override {
    if (side == sim::Side::Front) {
      m_pattern.renderLine(sheetNumber, side, line, window, out);
    } else {
      m_blank.renderLine(sheetNumber, side, line, window, out);
    }
  }

 private:
  sim::TestPatternImage m_pattern;
  sim::BlankImage m_blank;
};

class UnevenDuplexJpeg : public JpegScanTest, public ::testing::WithParamInterface<WORD> {};

// Each side's stream arrives whole on its own side, however much longer the other is.
TEST_P(UnevenDuplexJpeg, EachSideArrivesWhole) {
  sim::Sheet sheet = sim::Sheet::testPattern(1);
  sheet.image = std::make_shared<PatternFrontBlankBack>();
  ASSERT_TRUE(scanner->engine->loadFeeder({sheet}));
  const ScanParam p = JpegPage(SCANMODE_GRAY_JPEG, SCANMETHOD_DUPLEX, kLibraryTables, GetParam());
  scanner->engine->clearCommandLog();
  const std::vector<Side> got = Scan(p, 2);
  ASSERT_EQ(got.size(), 2u);
  const std::optional<sim::ScanWindow> window = FirstWindow();
  ASSERT_TRUE(window.has_value());
  const sim::QuantTables tables = scanner->engine->jpegTables();
  const Rows blank = [](std::uint32_t, std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0xFF); };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(got[i].ok);
    EXPECT_EQ(got[i].status & 0x82, 0x82);
    ExpectEnginesJpeg(got[i], *window, tables, p,
                      i == 0 ? PatternRows(1, sim::Side::Front, sim::Composition::Gray) : blank, kGrayBound);
  }
  // The back's stream ends within the reading stage's first block, the front's runs on.
  const DWORD block = CScanner::ScannerObject()->Get_Read_Size(LineBytesOf(p));
  EXPECT_LT(got[1].bytes.size(), block);
  EXPECT_GT(got[0].bytes.size(), 2 * std::size_t{block});
}

INSTANTIATE_TEST_SUITE_P(Jobs, UnevenDuplexJpeg, ::testing::Values(WORD{0}, kExtContinuous),
                         [](const ::testing::TestParamInfo<WORD>& info) {
                           return std::string(info.param == 0 ? "PageByPage" : "Continuous");
                         });

// Jobs the library makes out of something else the device scans. Each case's side is
// compared with a reference worked out here for that case from the test pattern's known
// values (sheet 1, front), not with the library's image chain.
namespace reference {

// Line `line` of the pattern as the device scans it, `bytes` long (a colour line in pixel
// order).
std::vector<BYTE> DeviceLine(DWORD line, DWORD bytes, sim::Composition composition = sim::Composition::Gray) {
  std::vector<BYTE> out(bytes);
  sim::pattern::renderLine({1, sim::Side::Front, line}, out, composition);
  return out;
}

// A 300 dpi gray job, binarised: the device scans the whole 2400 x 3300 page in gray.
constexpr DWORD kGrayPixels = 2400;
constexpr DWORD kGrayLines = 3300;

// Line art: one bit a pixel, the leftmost pixel in the most significant bit, 1 (black)
// where the gray value is below 128.
std::vector<BYTE> LineArt(DWORD) {
  std::vector<BYTE> page;
  for (DWORD y = 0; y < kGrayLines; ++y) {
    const std::vector<BYTE> gray = DeviceLine(y, kGrayPixels);
    for (DWORD x = 0; x < kGrayPixels; x += 8) {
      BYTE bits = 0;
      for (DWORD i = 0; i < 8; ++i)
        if (gray[x + i] < 128) bits |= static_cast<BYTE>(0x80 >> i);
      page.push_back(bits);
    }
  }
  return page;
}

// Error diffusion, pixel by pixel: the error brought in is (7 left + 1 above left + 5
// above + 3 above right) / 16, added only where the 2 x 2 block at the pixel is flat (its
// summed differences at most 70); the value is black below 128. The rows of errors start
// at zero. Whatever blocks the reading stage hands the lines on in, each line's neighbour
// below is the next line; the side's last line is its own, as is the last column's pixel
// its own right one.
std::vector<BYTE> ErrorDiffusion(DWORD) {
  std::vector<BYTE> page;
  std::vector<int> above(kGrayPixels, 0);
  std::vector<int> here(kGrayPixels, 0);
  std::vector<BYTE> row = DeviceLine(0, kGrayPixels);
  for (DWORD y = 0; y < kGrayLines; ++y) {
    const std::vector<BYTE> next = y + 1 < kGrayLines ? DeviceLine(y + 1, kGrayPixels) : row;
    const std::vector<BYTE>& below = next;
    BYTE bits = 0;
    for (DWORD x = 0; x < kGrayPixels; ++x) {
      const bool last = x + 1 == kGrayPixels;
      const DWORD right = last ? x : x + 1;
      const int aboveLeft = x > 0 ? above[x - 1] : 0;
      const int error = (7 * (x > 0 ? here[x - 1] : 0) + aboveLeft + 5 * (last ? aboveLeft : above[x]) +
                         3 * (last ? aboveLeft : above[x + 1])) /
                        16;
      const int a = row[x];
      const int b = row[right];
      const int c = below[x];
      const int d = below[right];
      const bool flat = std::abs(a - c) + std::abs(a - b) + std::abs(d - c) + std::abs(d - b) <= 70;
      const int value = flat ? a + error : a;
      const bool black = value < 128;
      here[x] = value >= 256 || value < 0 ? 0 : black ? value : value - 255;
      bits = static_cast<BYTE>((bits << 1) | (black ? 1 : 0));
      if (x % 8 == 7) {
        page.push_back(bits);
        bits = 0;
      }
    }
    std::swap(above, here);
    row = next;
  }
  return page;
}

// Pattern dither with this device's halftone pattern 2 (its HalftoneIndex names the
// clustered-dot cell of two centres): line y, pixel x is black where the gray value is
// below the cell's threshold at row y mod 8, column x mod 8.
std::vector<BYTE> PatternTwo(DWORD) {
  static constexpr BYTE kCell[8][8] = {
      {127, 201, 174, 147, 120, 46, 73, 100}, {197, 227, 221, 181, 79, 43, 39, 79},
      {150, 204, 210, 173, 67, 31, 37, 74},   {126, 157, 168, 133, 114, 90, 85, 121},
      {97, 55, 66, 114, 150, 192, 186, 144},  {97, 19, 26, 93, 204, 228, 221, 181},
      {43, 20, 26, 50, 154, 208, 216, 180},   {103, 61, 66, 109, 133, 162, 168, 138},
  };
  std::vector<BYTE> page;
  for (DWORD y = 0; y < kGrayLines; ++y) {
    const std::vector<BYTE> gray = DeviceLine(y, kGrayPixels);
    for (DWORD x = 0; x < kGrayPixels; x += 8) {
      BYTE bits = 0;
      for (DWORD i = 0; i < 8; ++i)
        if (gray[x + i] < kCell[y % 8][i]) bits |= static_cast<BYTE>(0x80 >> i);
      page.push_back(bits);
    }
  }
  return page;
}

// Gray at 100 dpi: the device scans at 100 dpi itself, so the side is the pattern's
// 800-byte lines as they are.
std::vector<BYTE> Gray100Dpi(DWORD) {
  std::vector<BYTE> page;
  for (DWORD y = 0; y < 1100; ++y) {
    const std::vector<BYTE> line = DeviceLine(y, 800);
    page.insert(page.end(), line.begin(), line.end());
  }
  return page;
}

// Colour at 50 dpi from the device's 75 dpi (600 x 825 pixels, R G B): pixel (x, y) of the
// side lies at (3x/2, 3y/2) of the scan. A line at a half-way point is the mean of the scan
// line above and the one below. A line on a scan line starts with a pixel on a scan pixel
// in both directions: that pixel is the mean of the 2 x 2 block there, and the vertical half
// stays for the rest of the line, so such a line too is the mean of its scan line and the
// next. Across, a pixel at a half-way point is the mean of the two either side. Means
// truncate, the horizontal ones first.
std::vector<BYTE> Colour50Dpi(DWORD) {
  std::vector<std::vector<BYTE>> scan;
  for (DWORD y = 0; y < 825; ++y) scan.push_back(DeviceLine(y, 1800, sim::Composition::Color));
  std::vector<BYTE> page;
  for (DWORD y = 0; y < 550; ++y) {
    const std::vector<BYTE>& top = scan[3 * y / 2];
    const std::vector<BYTE>& bottom = scan[3 * y / 2 + 1];
    for (DWORD x = 0; x < 400; ++x) {
      const DWORD sx = 3 * x / 2;
      const bool across = (3 * x) % 2 != 0 || (x == 0 && (3 * y) % 2 == 0);
      for (DWORD k = 0; k < 3; ++k) {
        const int a = top[3 * sx + k];
        const int b = top[3 * (sx + 1) + k];
        const int c = bottom[3 * sx + k];
        const int d = bottom[3 * (sx + 1) + k];
        const int upper = across ? (a + b) / 2 : a;
        const int lower = across ? (c + d) / 2 : c;
        page.push_back(static_cast<BYTE>((upper + lower) / 2));
      }
    }
  }
  return page;
}

}  // namespace reference

struct ProcessedJob {
  const char* name;
  BYTE mode;
  WORD dpi;
  BYTE pattern;  // halftone pattern
  std::vector<BYTE> (*reference)(DWORD deviceBlockLines);
};

class ProcessedJobs : public ScanJobTest, public ::testing::WithParamInterface<ProcessedJob> {};

TEST_P(ProcessedJobs, TheSideIsWhatTheCaseMakesOfThePatternsLines) {
  const ProcessedJob& job = GetParam();
  scanner->engine->loadFeederPattern(1);
  ScanParam p = Page(job.mode, SCANMETHOD_ADF, job.dpi);
  p.HTPatternNo = job.pattern;
  p.byTotalPages = 0;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  // The reading stage's blocks of the gray scan a binarised job works on.
  const DWORD blockLines = CScanner::ScannerObject()->Get_Read_Size(reference::kGrayPixels) / reference::kGrayPixels;
  const Side side = ReadSide(70000);
  StopScan();
  EndScanJob();
  EXPECT_TRUE(side.ok);
  ASSERT_GT(blockLines, 0u);
  const std::vector<BYTE> expected = job.reference(blockLines);
  ASSERT_EQ(side.bytes.size(), expected.size());
  const auto differ = std::mismatch(side.bytes.begin(), side.bytes.end(), expected.begin());
  EXPECT_TRUE(differ.first == side.bytes.end())
      << "first difference at byte " << (differ.first - side.bytes.begin()) << " of " << side.bytes.size();
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ProcessedJobs,
    ::testing::Values(ProcessedJob{"LineArt", SCANMODE_LINEART, 300, 0, reference::LineArt},
                      // Pattern 1 names no cell on this device (its HalftoneIndex begins with 0):
                      // the library diffuses errors instead.
                      ProcessedJob{"HalftonePattern", SCANMODE_HALFTONE, 300, 1, reference::ErrorDiffusion},
                      ProcessedJob{"HalftonePatternTwo", SCANMODE_HALFTONE, 300, 2, reference::PatternTwo},
                      ProcessedJob{"ErrorDiffusion", SCANMODE_HALFTONE, 300, 200, reference::ErrorDiffusion},
                      ProcessedJob{"Gray100Dpi", SCANMODE_GRAY, 100, 0, reference::Gray100Dpi},
                      ProcessedJob{"Colour50Dpi", SCANMODE_COLOR, 50, 0, reference::Colour50Dpi}),
    [](const ::testing::TestParamInfo<ProcessedJob>& info) { return std::string(info.param.name); });

// A machine too small for the pages in memory: the device's data goes to spill files of the
// job's own, which keep no name in the user's temporary folder (no other process opens them,
// and none is left behind); the image is the same.
TEST_F(ScanJobTest, ASmallMachineSpillsToFilesOfTheJobsOwn) {
  plat::kernel32::MemorySetting small;
  small.total = 32ull << 20;
  ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  char folder[260] = {};
  const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
  ASSERT_GT(n, 0u);
  const std::filesystem::path temp = HostPath(std::string(folder, n));
  const auto named = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp)) names.push_back(entry.path().filename());
    return names;
  };

  scanner->engine->loadFeederPattern(1);
  ScanParam p = Page(SCANMODE_GRAY, SCANMETHOD_DUPLEX);
  p.byTotalPages = 0;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  EXPECT_TRUE(Logged("******* USE DISK ***********"));
  EXPECT_EQ(named(), std::vector<std::string>{});
  const Side first = ReadSide(40000);
  StopScan();
  ASSERT_TRUE(StartScan());
  const Side second = ReadSide(40000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(first, 2400, 3300, 1, sim::Side::Front);
  ExpectPatternLines(second, 2400, 3300, 1, sim::Side::Back);
  EXPECT_EQ(named(), std::vector<std::string>{});
}

// The job is a job from StartScan on: a setting asked for while the reading thread still
// waits for the device (held by another program here) is ignored at once, and the page
// comes as it was set.
TEST_F(ScanJobTest, ASettingAfterStartScanLeavesThePageAsSetWhileTheReaderWaitsForTheDevice) {
  // The reader waits as long as it would for another process.
  platform->SetMutexWaitForTesting(CWinPlatform::kMutexWaitMs);
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  ScanParam p = Small(Page(SCANMODE_GRAY, SCANMETHOD_FLATBED, 150));
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  {
    LockHolder holder(scanner->ObjectName());
    ASSERT_TRUE(holder.Entered());
    ASSERT_TRUE(StartScan()) << gErrorCode.load();
    ScanParam other = Page(SCANMODE_COLOR, SCANMETHOD_FLATBED, 100);
    EXPECT_TRUE(SetScanParameter(&other)) << "refused with " << gErrorCode.load();
  }  // the holder leaves: the reader gets the device
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(side, 600, 750, 1, sim::Side::Front);
}

// A cancel at any point of a job ends it with its status; nothing waits for ever, and the
// next job scans whole.
TEST_F(ScanJobTest, ACancelAtAnyPointEndsTheJobAndTheNextRuns) {
  std::mt19937 random(20261215);
  for (int seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    scanner->engine->loadFeederPattern(3);
    const BYTE mode = seed % 2 == 0 ? SCANMODE_GRAY : SCANMODE_COLOR;
    ScanParam p = Small(Page(mode, seed % 3 == 0 ? SCANMETHOD_DUPLEX : SCANMETHOD_ADF));
    if (seed % 4 == 1) p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | kExtContinuous);
    p.byTotalPages = 0;
    ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
    ASSERT_TRUE(StartScan());
    const std::size_t cancelAfter = random() % 40;
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfter));
      DoCancel();
      cancelled = true;
    });
    std::vector<BYTE> buffer(65536);
    for (int call = 0; call < 10000; ++call) {
      IO_Status2 io{};
      io.dwSize = sizeof io;
      io.pBuffer = buffer.data();
      io.dwBufferSize = static_cast<DWORD>(buffer.size());
      if (!ReadScanEx2(&io) || (io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0) break;
      // A cancelled page brings nothing more; the application stops it.
      if (cancelled && io.dwEffective == 0) break;
    }
    canceller.join();
    StopScan();
    EndScanJob();
    // A colour page cancelled while its planes were being packed leaves the next packed whole.
    ASSERT_NO_FATAL_FAILURE(ExpectTheNextJobScansWhole(mode));
    scanner->engine->clearFeeder();
  }
}

// Colour-space jobs. The sheet shows bars two pixels wide, the same on every line, in the
// order white, black, red, green, blue, so that each 2 x 2 pixel group is of one colour.
class ColourBars final : public sim::SheetImage {
 public:
  static constexpr BYTE kColours[5][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  void renderLine(std::uint32_t, sim::Side, std::uint32_t, const sim::ScanWindow&,
                  std::span<std::uint8_t> out) const override {
    for (std::size_t at = 0; at + 3 <= out.size(); at += 3) std::memcpy(&out[at], kColours[at / 3 / 2 % 5], 3);
  }
};

// What the application gets for each bar, worked by hand. From a YCbCr transfer: the engine
// sends Y = 255, 0, 76, 150, 29 and (Cr, Cb) = (127, 127), (127, 127), (255, 84), (20, 43),
// (106, 255) for the five colours; R = Y + (Cr - 127) x 1436 / 1024, B = Y + (Cb - 127) x
// 1814 / 1024, G = (1024 Y - 306 R - 117 B) / 600 give these. Green loses a little to
// rounding: B = 150 - 148.
constexpr BYTE kBarsFromYCbCr[5][3] = {{255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 2}, {0, 0, 255}};
// In application mode 6, the group of each bar: four Y = (306 R + 600 G + 117 B) / 1024,
// then Cr = 127 + (R - Y) x 1024 / 1436 and Cb = 127 + (B - Y) x 1024 / 1814.
constexpr BYTE kBarGroups[5][6] = {{254, 254, 254, 254, 127, 127},
                                   {0, 0, 0, 0, 127, 127},
                                   {76, 76, 76, 76, 254, 85},
                                   {149, 149, 149, 149, 21, 43},
                                   {29, 29, 29, 29, 107, 254}};

// Every whole line of bytes is the bars as RGB: by default as they come from a YCbCr
// transfer.
void ExpectBarsAsRgb(const std::vector<BYTE>& bytes, DWORD pixels, const BYTE (&bars)[5][3] = kBarsFromYCbCr) {
  const std::size_t lineBytes = 3u * pixels;
  for (std::size_t line = 0; line < bytes.size() / lineBytes; ++line) {
    for (DWORD x = 0; x < pixels; ++x) {
      const BYTE* pixel = &bytes[line * lineBytes + 3 * x];
      const BYTE* want = bars[x / 2 % 5];
      ASSERT_TRUE(std::equal(pixel, pixel + 3, want))
          << "line " << line << " pixel " << x << ": " << int{pixel[0]} << "," << int{pixel[1]} << "," << int{pixel[2]};
    }
  }
}

// Every whole row of groups of bytes is the bars' groups (application mode 6).
void ExpectBarGroups(const std::vector<BYTE>& bytes, DWORD pixels) {
  const std::size_t pairBytes = 3u * pixels;
  for (std::size_t pair = 0; pair < bytes.size() / pairBytes; ++pair) {
    for (DWORD g = 0; g < pixels / 2u; ++g) {
      const BYTE* group = &bytes[pair * pairBytes + 6 * g];
      ASSERT_TRUE(std::equal(group, group + 6, kBarGroups[g % 5])) << "line pair " << pair << " group " << g;
    }
  }
}

// A colour page of one sheet of bars from the feeder.
ScanParam BarsPage(BYTE mode) {
  ScanParam p = Small(Page(SCANMODE_COLOR, SCANMETHOD_ADF));
  p.ScanMode = mode;
  p.byTotalPages = 1;
  return p;
}

void LoadBars(sim::Fl5180Engine& engine, sim::Sheet sheet = {}) {
  sheet.image = std::make_shared<ColourBars>();
  ASSERT_TRUE(engine.loadFeeder({sheet}));
}

class YCbCrTransferTest : public ScanJobTest {
 protected:
  // The window of the last SET WINDOW, as the engine took it.
  std::optional<sim::ScanWindow> LastWindow() const {
    std::optional<sim::ScanWindow> last;
    for (const sim::CommandRecord& record : scanner->engine->commandLog()) {
      if (record.commandBlock.empty() || record.commandBlock[0] != sim::proto::op::SetWindow) continue;
      const auto parsed = sim::parseWindow(record.dataOut);
      if (const auto* w = std::get_if<sim::ScanWindow>(&parsed)) last = *w;
    }
    return last;
  }

  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = MakersEngine();
    config.profile.inquiry.abilityEx7 = 0x40;  // YCbCr transfer
    return config;
  }
};

TEST_F(YCbCrTransferTest, AYCbCrTransferArrivesAsTheColoursOfTheSheet) {
  LoadBars(*scanner->engine);
  ASSERT_TRUE(SetSpeedMode(0));
  const ScanParam p = BarsPage(SCANMODE_COLOR);
  const std::vector<Side> sides = Scan(p, 1);
  ASSERT_EQ(sides.size(), 1u);
  ASSERT_TRUE(sides[0].ok) << gErrorCode.load();
  EXPECT_EQ(sides[0].status & 0x82, 0x82);
  // The engine was asked for YCbCr and sent half the bytes of the RGB lines.
  const std::optional<sim::ScanWindow> window = LastWindow();
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->ycbcr());
  ASSERT_EQ(sides[0].bytes.size(), std::size_t{3u} * p.PixelNum * LinesOf(p));
  ExpectBarsAsRgb(sides[0].bytes, p.PixelNum);
}

// The application's read calls look at the YCbCr coefficients (for the pad colour of mode 6)
// at any moment, also while the reading thread starts a page and sends the device its colour
// matrix: the coefficients are the job's from its start and the reading thread only reads
// them (a write there is a data race, which ThreadSanitizer reports). At each page's start the
// application reads with requests of 0 bytes until the engine has the page's matrix.
TEST_F(YCbCrTransferTest, ReadsWhileEachPageStartsSeeTheSameCoefficients) {
  constexpr int kPages = 3;
  sim::Sheet sheet;
  sheet.image = std::make_shared<ColourBars>();
  ASSERT_TRUE(scanner->engine->loadFeeder({sheet, sheet, sheet}));
  ASSERT_TRUE(SetSpeedMode(0));
  ScanParam p = BarsPage(SCANMODE_COLOR);
  p.byTotalPages = kPages;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  const auto matricesSent = [&] {
    std::size_t n = 0;
    for (const sim::CommandRecord& r : scanner->engine->commandLog())
      if (r.commandBlock.size() > 2 && r.commandBlock[0] == sim::proto::op::Send10 &&
          r.commandBlock[2] == sim::proto::send_type::Matrix)
        ++n;
    return n;
  };
  for (int page = 0; page < kPages; ++page) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(StartScan()) << gErrorCode.load();
    for (int call = 0; call < 5000 && matricesSent() <= static_cast<std::size_t>(page); ++call) {
      IO_Status2 io{};
      io.dwSize = sizeof io;
      ASSERT_TRUE(ReadScanEx2(&io));
      EXPECT_EQ(io.dwEffective, 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(matricesSent(), static_cast<std::size_t>(page)) << "the engine never had the page's colour matrix";
    const Side side = ReadSide(100000);
    ASSERT_TRUE(side.ok) << gErrorCode.load();
    ASSERT_EQ(side.bytes.size(), std::size_t{3u} * p.PixelNum * LinesOf(p));
    ExpectBarsAsRgb(side.bytes, p.PixelNum);
    StopScan();
  }
  EndScanJob();
}

TEST_F(ScanJobTest, ApplicationMode6GetsTheSheetAsYCbCrGroups) {
  LoadBars(*scanner->engine);
  const ScanParam p = BarsPage(SCANMODE_YCBCR);
  const std::vector<Side> sides = Scan(p, 1, 77777);
  ASSERT_EQ(sides.size(), 1u);
  ASSERT_TRUE(sides[0].ok) << gErrorCode.load();
  EXPECT_EQ(sides[0].status & 0x82, 0x82);
  // Twelve bits a pixel: a pair of lines is one row of groups.
  ASSERT_EQ(sides[0].bytes.size(), std::size_t{3u} * p.PixelNum * LinesOf(p) / 2);
  ExpectBarGroups(sides[0].bytes, p.PixelNum);
}

// Both colour-space stages pass the page's end and its errors on: a sheet shorter than the
// page ends the side early and whole, a jam fails it, and the next job scans to its end.
struct ColourSpaceJob {
  const char* name;
  BYTE mode;
  bool transfer;  // the engine sends YCbCr (asked for by SetSpeedMode(0) before each job)
};

// The jobs of a table whose rows say whether the engine sends YCbCr (row.transfer).
template <class Row>
class TransferRows : public YCbCrTransferTest, public ::testing::WithParamInterface<Row> {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = MakersEngine();
    config.profile.inquiry.abilityEx7 = this->GetParam().transfer ? 0x40 : 0x00;
    return config;
  }
};

class ColourSpaceJobs : public TransferRows<ColourSpaceJob> {};

TEST_P(ColourSpaceJobs, AShortPageAndAJamArePassedOnAndTheNextJobScans) {
  const ColourSpaceJob& job = GetParam();
  const ScanParam p = BarsPage(job.mode);
  const std::size_t whole = std::size_t{3u} * p.PixelNum * LinesOf(p) / (job.mode == SCANMODE_YCBCR ? 2 : 1);
  const auto scanBars = [&](sim::Sheet sheet) {
    LoadBars(*scanner->engine, sheet);
    // The speed mode holds for one job.
    EXPECT_TRUE(SetSpeedMode(job.transfer ? 0 : 1));
    std::vector<Side> sides = Scan(p, 1);
    if (sides.size() != 1u) {
      ADD_FAILURE() << "no side";
      return Side{};
    }
    EXPECT_TRUE(LastWindow().has_value() && LastWindow()->ycbcr() == job.transfer);
    if (job.mode == SCANMODE_YCBCR)
      ExpectBarGroups(sides[0].bytes, p.PixelNum);
    else
      ExpectBarsAsRgb(sides[0].bytes, p.PixelNum);
    return sides[0];
  };

  sim::Sheet shortSheet;
  shortSheet.length = 2400;  // 2 inches of a 5-inch page
  Side side = scanBars(shortSheet);
  EXPECT_TRUE(side.ok) << gErrorCode.load();
  EXPECT_EQ(side.status & 0x82, 0x82);
  EXPECT_GT(side.bytes.size(), whole / 3);
  EXPECT_LT(side.bytes.size(), whole / 2);

  sim::Sheet jamming;
  jamming.jamAtLine = 300;
  side = scanBars(jamming);
  EXPECT_FALSE(side.ok) << "a jam reported as success";
  EXPECT_LT(side.bytes.size(), whole / 4);
  scanner->engine->clearJam();
  scanner->engine->clearFeeder();

  side = scanBars(sim::Sheet{});
  EXPECT_TRUE(side.ok) << gErrorCode.load();
  EXPECT_EQ(side.bytes.size(), whole);
}

INSTANTIATE_TEST_SUITE_P(Stages, ColourSpaceJobs,
                         ::testing::Values(ColourSpaceJob{"YCbCrTransferToRgb", SCANMODE_COLOR, true},
                                           ColourSpaceJob{"RgbToApplicationMode6", SCANMODE_YCBCR, false}),
                         [](const ::testing::TestParamInfo<ColourSpaceJob>& info) {
                           return std::string(info.param.name);
                         });

// A sheet on which each pixel shows where it lies: red counts twentieths of an inch across,
// green down, blue the side, so that a page scanned at another resolution, or cut, shows it.
class PositionSheet final : public sim::SheetImage {
 public:
  void renderLine(std::uint32_t, sim::Side side, std::uint32_t line, const sim::ScanWindow& w,
                  std::span<std::uint8_t> out) const override {
    const std::uint64_t down = (w.yStart + std::uint64_t{line} * 1200 / w.yRes) / 60;
    for (std::size_t x = 0; 3 * x + 3 <= out.size(); ++x) {
      out[3 * x] = static_cast<BYTE>((w.xStart + x * 1200 / w.xRes) / 60);
      out[3 * x + 1] = static_cast<BYTE>(down);
      out[3 * x + 2] = side == sim::Side::Front ? 128 : 64;
    }
  }
};

// The feeder holding one sheet of positions, and nothing else.
void LoadPositions(sim::Fl5180Engine& engine) {
  sim::Sheet sheet;
  sheet.image = std::make_shared<PositionSheet>();
  engine.clearFeeder();
  ASSERT_TRUE(engine.loadFeeder({sheet}));
}

// Application mode 6 is the colour page in YCbCr groups at every resolution: below the
// device's lowest the device scans at that one and the library resizes, as it does for
// colour; a device that could send YCbCr sends RGB then, which the library resizes before it
// converts. The page is 4 x 4 inches, even in pixels and lines at each resolution.
struct Mode6Job {
  WORD dpi;
  bool transfer;  // the device can send YCbCr
};

class Mode6Resolutions : public TransferRows<Mode6Job> {
 protected:
  Side ScanPositions(BYTE mode) {
    LoadPositions(*scanner->engine);
    ScanParam p = Page(mode, SCANMETHOD_ADF, GetParam().dpi);
    p.BitsPerPixel = 24;
    p.Width = p.Length = 1200;
    p.PixelNum = p.LineNum = static_cast<WORD>(4 * GetParam().dpi);
    p.byTotalPages = 1;
    const std::vector<Side> sides = Scan(p, 1);
    return sides.size() == 1u ? sides[0] : Side{{}, 0, false};
  }
};

TEST_P(Mode6Resolutions, TheGroupsAreThoseOfTheColourPage) {
  const DWORD pixels = 4u * GetParam().dpi;
  const Side colour = ScanPositions(SCANMODE_COLOR);
  ASSERT_TRUE(colour.ok) << gErrorCode.load();
  ASSERT_EQ(colour.bytes.size(), std::size_t{3u} * pixels * pixels);
  const Side groups = ScanPositions(SCANMODE_YCBCR);
  ASSERT_TRUE(groups.ok) << "status " << gErrorCode.load();
  std::vector<BYTE> expected(colour.bytes.size() / 2);
  const LONG k[3] = {306, 600, 117};
  ASSERT_EQ(RgbLinesToYCbCr(colour.bytes.data(), expected.data(), static_cast<DWORD>(colour.bytes.size()), pixels, k),
            expected.size());
  ASSERT_EQ(groups.bytes.size(), expected.size());
  const auto differ = std::mismatch(groups.bytes.begin(), groups.bytes.end(), expected.begin());
  EXPECT_TRUE(differ.first == groups.bytes.end())
      << "first difference in line pair " << (differ.first - groups.bytes.begin()) / (3 * pixels) << ", group "
      << (differ.first - groups.bytes.begin()) % (3 * pixels) / 6;
}

// At 75 dpi and above a device that sends YCbCr makes the groups itself, with its own
// rounding: only the resized pages of such a device are compared.
INSTANTIATE_TEST_SUITE_P(Dpi, Mode6Resolutions,
                         ::testing::Values(Mode6Job{30, false}, Mode6Job{50, false}, Mode6Job{74, false},
                                           Mode6Job{75, false}, Mode6Job{100, false}, Mode6Job{50, true},
                                           Mode6Job{74, true}),
                         [](const ::testing::TestParamInfo<Mode6Job>& info) {
                           return std::to_string(info.param.dpi) + (info.param.transfer ? "DpiFromYCbCrDevice" : "Dpi");
                         });

// Spilled to disk, the device data reach the application through the read calls, which
// pack, convert and resize them themselves, in the order the stages would: each side is, line
// for line, what the same sheet gives through the stages in memory.
struct SpilledColourJob {
  const char* name;
  BYTE mode;
  bool transfer;  // the engine sends YCbCr (asked for by SetSpeedMode(0))
  WORD dpi;
  BYTE method;
  bool bothSides;  // both sides of a duplex page in one read
  // The page as wide as the feeder: the line widened to the device's pixel bound is wider
  // than the feeder, so the device scans narrower lines, which the library resizes.
  bool feederWide;
};

class SpilledColourJobs : public TransferRows<SpilledColourJob> {
 protected:
  // The job's sides of the sheet of positions, one read call each or both sides in one.
  std::vector<Side> ScanPositions() {
    const SpilledColourJob& job = GetParam();
    LoadPositions(*scanner->engine);
    EXPECT_TRUE(SetSpeedMode(job.transfer ? 0 : 1));
    ScanParam p = Page(job.mode, job.method, job.dpi);
    p.BitsPerPixel = 24;
    p.Length = 1500;
    p.LineNum = static_cast<WORD>(5 * job.dpi);
    if (job.feederWide) {
      p.Width = 2550;
      p.PixelNum = static_cast<WORD>(2550 * job.dpi / 300);
    }
    p.byTotalPages = job.method == SCANMETHOD_DUPLEX ? 2 : 1;
    if (job.bothSides) p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | kExtTransferBoth);
    if (!job.bothSides) return Scan(p, p.byTotalPages, 65536);
    if (!SetScanParameter(&p) || !StartScan()) {
      ADD_FAILURE() << "the job did not start: " << gErrorCode.load();
      return {};
    }
    const std::vector<Side> sides = ReadBothSides(65536);
    StopScan();
    EndScanJob();
    return sides;
  }
};

TEST_P(SpilledColourJobs, EachSideIsLineForLineWhatTheStagesMakeInMemory) {
  const std::vector<Side> memory = ScanPositions();
  ASSERT_FALSE(Peek::UsesDisk(CScanner::ScannerObject()));
  plat::kernel32::MemorySetting small;
  small.total = 1ull << 20;
  ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  const std::vector<Side> disk = ScanPositions();
  ASSERT_TRUE(Peek::UsesDisk(CScanner::ScannerObject()));
  ASSERT_EQ(disk.size(), memory.size());
  for (std::size_t i = 0; i < memory.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "front" : "back");
    ASSERT_TRUE(memory[i].ok) << gErrorCode.load();
    ASSERT_TRUE(disk[i].ok) << gErrorCode.load();
    ASSERT_FALSE(memory[i].bytes.empty());
    ASSERT_EQ(disk[i].bytes.size(), memory[i].bytes.size());
    const auto differ = std::mismatch(disk[i].bytes.begin(), disk[i].bytes.end(), memory[i].bytes.begin());
    EXPECT_TRUE(differ.first == disk[i].bytes.end())
        << "first difference at byte " << (differ.first - disk[i].bytes.begin()) << " of " << disk[i].bytes.size();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, SpilledColourJobs,
    ::testing::Values(
        SpilledColourJob{"Mode6", SCANMODE_YCBCR, false, 150, SCANMETHOD_ADF, false, false},
        SpilledColourJob{"Mode6Resized", SCANMODE_YCBCR, false, 50, SCANMETHOD_ADF, false, false},
        SpilledColourJob{"Mode6ResizedDuplex", SCANMODE_YCBCR, false, 50, SCANMETHOD_DUPLEX, false, false},
        SpilledColourJob{"Mode6ResizedBothSidesInOneRead", SCANMODE_YCBCR, false, 50, SCANMETHOD_DUPLEX, true, false},
        SpilledColourJob{"Mode6FeederWideBothSidesInOneRead", SCANMODE_YCBCR, false, 300, SCANMETHOD_DUPLEX, true,
                         true},
        SpilledColourJob{"YCbCrTransfer", SCANMODE_COLOR, true, 150, SCANMETHOD_ADF, false, false},
        SpilledColourJob{"YCbCrTransferDuplex", SCANMODE_COLOR, true, 150, SCANMETHOD_DUPLEX, false, false},
        SpilledColourJob{"YCbCrTransferResized", SCANMODE_COLOR, true, 300, SCANMETHOD_ADF, false, true}),
    [](const ::testing::TestParamInfo<SpilledColourJob>& info) { return std::string(info.param.name); });

// Application mode 6 over the windows a front end asks for, as a client of the exports
// sees it: the window over the source's whole width at a resolution (PageWindowOf with the
// mode's ScanPixelBound) or a width of its own, below, at and above the lowest resolution
// the device scans, widened past the device's width, odd and even in pixels, one- and
// two-sided, in memory and spilled to disk. Every side's line pairs are the groups of the
// colour page (mode 4) of the same window and sheet, or, on chart paper, of the colour page
// the paper shows through the window (a front a pixel off would be so in both modes), made
// here as documented: lines 2j and 2j + 1 (a last line alone is its own partner), pixels 2g
// and 2g + 1 (an odd last pixel repeated), four Y = (306 R + 600 G + 117 B) / 1024, then
// Cr = 127 + the sum of (R - Y) x 1024 / (2048 - 2 x 306) over the four / 4 and Cb the same
// of (B - Y) with 117.
struct Mode6Window {
  const char* name;
  WORD dpi;
  WORD pixels;  // 0: the front end's window over the source's width
  BYTE method;
  bool disk;      // the device data spill to disk (a machine of 1 MiB)
  bool transfer;  // the device can send YCbCr (and does, for an even pixel count)
  // The sheets are printed with the colour chart, not the test pattern, which lies along the
  // device's line wherever the window is: a page that starts elsewhere on the paper differs.
  bool onPaper = false;
};

// The colour page (mode 4) that a side of the chart's sheet shows through a window of pixels
// pixels from the paper's corner at dpi, down to the sheet's end: each pixel the chart's pixel
// under its centre, white paper around the chart.
std::vector<BYTE> PaperColourPage(testsupport::ChartFace face, WORD dpi, DWORD pixels) {
  const testsupport::ColourChart chart(face);
  const testsupport::ChartComparator paper(chart, testsupport::ChartPlacement{dpi, dpi, 0, 0, pixels, 0});
  return paper.expected(testsupport::ChartScan::Colour).rows;
}

// The groups of the colour page's lines of pixels pixels.
std::vector<BYTE> GroupsOfColourPage(const std::vector<BYTE>& colour, DWORD pixels) {
  const std::size_t lineBytes = 3u * pixels;
  const std::size_t lines = colour.size() / lineBytes;
  const std::size_t groups = (pixels + 1u) / 2;
  std::vector<BYTE> out;
  out.reserve((lines + 1) / 2 * groups * 6);
  for (std::size_t top = 0; top < lines; top += 2) {
    const std::size_t bottom = std::min(top + 1, lines - 1);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t x[2] = {2 * g, std::min<std::size_t>(2 * g + 1, pixels - 1u)};
      const BYTE* at[4] = {&colour[top * lineBytes + 3 * x[0]], &colour[top * lineBytes + 3 * x[1]],
                           &colour[bottom * lineBytes + 3 * x[0]], &colour[bottom * lineBytes + 3 * x[1]]};
      long cr = 0;
      long cb = 0;
      for (const BYTE* rgb : at) {
        const long y = (306L * rgb[0] + 600L * rgb[1] + 117L * rgb[2]) / 1024;
        out.push_back(static_cast<BYTE>(y));
        cr += (rgb[0] - y) * 1024 / (2048 - 2 * 306);
        cb += (rgb[2] - y) * 1024 / (2048 - 2 * 117);
      }
      out.push_back(static_cast<BYTE>(127 + cr / 4));
      out.push_back(static_cast<BYTE>(127 + cb / 4));
    }
  }
  return out;
}

class Mode6Windows : public TransferRows<Mode6Window> {
 protected:
  // The window of the case in mode, as a front end builds it.
  ScanParam Window(BYTE mode) const {
    const Mode6Window& row = GetParam();
    ScannerAbilityEx a{};
    EXPECT_TRUE(GetScannerAbilityEx(&a));
    const bool feeder = row.method != SCANMETHOD_FLATBED;
    const WORD width = feeder ? a.ADFMaxWidth : a.FlatbedMaxWidth;
    const WORD length = feeder ? a.ADFMaxLength : a.FlatbedMaxLength;
    PageWindow window = PageWindowOf(0, 0, width, length, row.dpi, ScanPixelBound(a, mode));
    if (row.pixels != 0) window.pixels = row.pixels;
    ScanParam p{};
    window.PutInto(p);
    p.ScanMode = mode;
    p.ScanMethod = row.method;
    p.BitsPerPixel = 24;
    p.Highlight = 255;
    p.ExtScanParam = kExtValid;
    p.byTotalPages = feeder ? static_cast<BYTE>(row.method == SCANMETHOD_DUPLEX ? 2 : 1) : 0;
    return p;
  }

  // The job's sides of the test pattern's first sheet; a job that does not end fails the
  // test program with a message.
  std::vector<Side> ScanSheet(ScanParam p) {
    const int sides = p.ScanMethod == SCANMETHOD_DUPLEX ? 2 : 1;
    if (GetParam().onPaper) {
      LoadChart(p.ScanMethod);
    } else if (p.ScanMethod == SCANMETHOD_FLATBED) {
      scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
    } else {
      scanner->engine->clearFeeder();
      EXPECT_TRUE(scanner->engine->loadFeederPattern(1));
    }
    Watchdog watchdog(std::chrono::seconds(60),
                      std::string("the mode ") + std::to_string(p.ScanMode) + " job of " + GetParam().name);
    return Scan(p, sides, 65536);
  }
  // One sheet printed with the chart's front and back, in the feeder or on the glass.
  void LoadChart(BYTE method) {
    const std::filesystem::path front = root.path() / "chart-front.png";
    const std::filesystem::path back = root.path() / "chart-back.png";
    std::string error;
    if (!std::filesystem::exists(front)) {
      ASSERT_TRUE(testsupport::ColourChart(testsupport::ChartFace::Front).save(front, &error)) << error;
      ASSERT_TRUE(testsupport::ColourChart(testsupport::ChartFace::Back).save(back, &error)) << error;
    }
    sim::SheetResult sheet = sim::sheetFromImageFiles(1, front, back);
    ASSERT_TRUE(sheet.sheet.has_value()) << sheet.error;
    if (method == SCANMETHOD_FLATBED) {
      scanner->engine->placeOnFlatbed(std::move(*sheet.sheet));
      return;
    }
    scanner->engine->clearFeeder();
    std::vector<sim::Sheet> sheets;
    sheets.push_back(std::move(*sheet.sheet));
    EXPECT_TRUE(scanner->engine->loadFeeder(std::move(sheets)));
  }
};

TEST_P(Mode6Windows, EverySideHoldsTheGroupsOfTheColourPageOfItsWindow) {
  const Mode6Window& row = GetParam();
  if (row.disk) {
    plat::kernel32::MemorySetting small;
    small.total = 1ull << 20;
    ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  }
  const ScanParam colourWindow = Window(SCANMODE_COLOR);
  const ScanParam groupWindow = Window(SCANMODE_YCBCR);
  ASSERT_EQ(colourWindow.PixelNum, groupWindow.PixelNum);
  const DWORD pixels = colourWindow.PixelNum;
  const std::vector<Side> colour = ScanSheet(colourWindow);
  const std::vector<Side> groups = ScanSheet(groupWindow);
  EXPECT_EQ(Peek::UsesDisk(CScanner::ScannerObject()), row.disk);
  // A device that sends YCbCr sends it for an even pixel count; an odd one it sends as RGB.
  const std::optional<sim::ScanWindow> window = LastWindow();
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->ycbcr(), row.transfer && pixels % 2 == 0);
  ASSERT_EQ(groups.size(), colour.size());
  for (std::size_t i = 0; i < colour.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "front" : "back");
    ASSERT_TRUE(colour[i].ok) << gErrorCode.load();
    ASSERT_TRUE(groups[i].ok) << gErrorCode.load();
    EXPECT_EQ(groups[i].status & 0x82, 0x82);
    ASSERT_EQ(colour[i].bytes.size() % (3u * pixels), 0u);
    ASSERT_FALSE(colour[i].bytes.empty());
    const testsupport::ChartFace face = i == 0 ? testsupport::ChartFace::Front : testsupport::ChartFace::Back;
    const std::vector<BYTE> expected =
        GroupsOfColourPage(row.onPaper ? PaperColourPage(face, row.dpi, pixels) : colour[i].bytes, pixels);
    const std::size_t pairBytes = 6u * ((pixels + 1) / 2);
    ASSERT_EQ(groups[i].bytes.size(), expected.size())
        << groups[i].bytes.size() / pairBytes << " line pairs of " << expected.size() / pairBytes << ", "
        << groups[i].bytes.size() % pairBytes << " bytes over";
    // Groups the device made itself are its own rounding of the same colours (rounded, not
    // truncated, from the exact mean): a Y one off at most, a Cr or Cb three.
    const bool deviceGroups = window->ycbcr();
    std::size_t differ = 0;
    while (differ < expected.size() && std::abs(groups[i].bytes[differ] - expected[differ]) <= (!deviceGroups    ? 0
                                                                                                : differ % 6 < 4 ? 1
                                                                                                                 : 3))
      ++differ;
    EXPECT_EQ(differ, expected.size()) << "first difference in line pair " << differ / pairBytes << ", group "
                                       << differ % pairBytes / 6;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Mode6Windows,
    ::testing::Values(
        // Below the device's lowest resolution (75 dpi), scanned at it and resized.
        Mode6Window{"FeederAt30Dpi", 30, 0, SCANMETHOD_ADF, false, false},
        Mode6Window{"DuplexAt30DpiOnDisk", 30, 0, SCANMETHOD_DUPLEX, true, false},
        Mode6Window{"FeederAt50Dpi", 50, 0, SCANMETHOD_ADF, false, false},
        Mode6Window{"FeederAt50DpiOnDisk", 50, 0, SCANMETHOD_ADF, true, false},
        Mode6Window{"DuplexAt50DpiOdd", 50, 423, SCANMETHOD_DUPLEX, false, false},
        Mode6Window{"DuplexAt60Dpi", 60, 0, SCANMETHOD_DUPLEX, false, false},
        Mode6Window{"DuplexAt74Dpi616", 74, 616, SCANMETHOD_DUPLEX, false, false},
        Mode6Window{"DuplexAt74DpiOnDisk", 74, 0, SCANMETHOD_DUPLEX, true, false},
        // At it; widened past the feeder's width, the device's line is cut to that width and
        // resized.
        Mode6Window{"DuplexAt75Dpi", 75, 0, SCANMETHOD_DUPLEX, false, false},
        Mode6Window{"DuplexAt75DpiWidened", 75, 637, SCANMETHOD_DUPLEX, false, false},
        Mode6Window{"DuplexAt75DpiWidenedOnDisk", 75, 637, SCANMETHOD_DUPLEX, true, false},
        // Above it: widened past the device's width and resized, or widened within it and the
        // added pixels cut (on the left of the feeder's fronts).
        Mode6Window{"FeederAt150DpiWidened", 150, 1273, SCANMETHOD_ADF, false, false},
        Mode6Window{"FeederAt150DpiWidenedEven", 150, 1274, SCANMETHOD_ADF, false, false},
        Mode6Window{"FeederAt150DpiOdd", 150, 1271, SCANMETHOD_ADF, false, false},
        Mode6Window{"FeederAt150DpiOddOnDisk", 150, 1271, SCANMETHOD_ADF, true, false},
        Mode6Window{"FlatbedAt150DpiWidened", 150, 1275, SCANMETHOD_FLATBED, false, false},
        // Widened within it on a U-shaped feeder, the device adding some of the added pixels left
        // of a front (1004 at 500 dpi, widened to 1008: 604 / 300 inch holds 1006, two on the
        // left), or, where the device's pairs would be cut in half there, the window widened to
        // hold the whole line (1014, widened to 1016: 609 holds 1015, 610 all): the groups of the
        // paper's colour page.
        Mode6Window{"DuplexAt500DpiWidenedOnPaper", 500, 1004, SCANMETHOD_DUPLEX, false, false, true},
        Mode6Window{"DuplexAt500DpiWidenedOnPaperOnDisk", 500, 1004, SCANMETHOD_DUPLEX, true, false, true},
        Mode6Window{"DuplexAt500DpiWidenedOnPaperFromAYCbCrDevice", 500, 1004, SCANMETHOD_DUPLEX, false, true, true},
        Mode6Window{"DuplexAt500Dpi1014OnPaperFromAYCbCrDevice", 500, 1014, SCANMETHOD_DUPLEX, false, true, true},
        Mode6Window{"DuplexAt500Dpi1014OnPaperFromAYCbCrDeviceOnDisk", 500, 1014, SCANMETHOD_DUPLEX, true, true, true},
        Mode6Window{"DuplexAt150DpiOdd", 150, 1271, SCANMETHOD_DUPLEX, false, false},
        Mode6Window{"DuplexAt150DpiOddOnDisk", 150, 1271, SCANMETHOD_DUPLEX, true, false},
        Mode6Window{"DuplexAt150DpiOddFromAYCbCrDevice", 150, 1271, SCANMETHOD_DUPLEX, false, true},
        Mode6Window{"DuplexAt150DpiEven", 150, 1266, SCANMETHOD_DUPLEX, false, false},
        Mode6Window{"DuplexAt150DpiEvenFromAYCbCrDevice", 150, 1266, SCANMETHOD_DUPLEX, false, true},
        Mode6Window{"DuplexAt150DpiEvenOnDisk", 150, 1270, SCANMETHOD_DUPLEX, true, false}),
    [](const ::testing::TestParamInfo<Mode6Window>& info) { return std::string(info.param.name); });

// A colour page of A4 at 600 dpi is more than the stages may have in memory: it goes to disk,
// which stays for the scanner object's later jobs. A YCbCr job of that size scans, and so
// does a small colour-space job after it.
struct LargeThenSmall {
  const char* name;
  bool transfer;   // the engine sends YCbCr (asked for by SetSpeedMode(0))
  BYTE smallMode;  // the small job after the large one, at 100 dpi
};

class LargeThenSmallJobs : public TransferRows<LargeThenSmall> {};

TEST_P(LargeThenSmallJobs, TheLargeJobSpillsAndTheSmallOneAfterItScans) {
  const LargeThenSmall& row = GetParam();
  LoadBars(*scanner->engine);
  ASSERT_TRUE(SetSpeedMode(row.transfer ? 0 : 1));
  ScanParam large = Page(SCANMODE_COLOR, SCANMETHOD_ADF, 600);
  large.Width = 2480;
  large.Length = 3508;
  large.PixelNum = 4960;
  large.LineNum = 7016;
  large.byTotalPages = 1;
  ASSERT_TRUE(SetScanParameter(&large)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  EXPECT_TRUE(Peek::UsesDisk(CScanner::ScannerObject()));
  // The page's first lines are the bars, in RGB; the rest is not waited for.
  const DWORD lineBytes = 3u * large.PixelNum;
  std::vector<BYTE> lines(std::size_t{lineBytes} * 16);
  IO_Status2 io{};
  io.dwSize = sizeof io;
  io.pBuffer = lines.data();
  io.dwBufferSize = static_cast<DWORD>(lines.size());
  EXPECT_TRUE(ReadScanEx2(&io)) << gErrorCode.load();
  EXPECT_EQ(io.dwEffective, lines.size());
  ExpectBarsAsRgb(lines, large.PixelNum, row.transfer ? kBarsFromYCbCr : ColourBars::kColours);
  DoCancel();
  StopScan();
  EndScanJob();

  scanner->engine->clearFeeder();
  LoadBars(*scanner->engine);
  ASSERT_TRUE(SetSpeedMode(row.transfer ? 0 : 1));
  ScanParam p = Page(SCANMODE_COLOR, SCANMETHOD_ADF, 100);
  p.ScanMode = row.smallMode;
  p.byTotalPages = 1;
  const std::vector<Side> sides = Scan(p, 1);
  ASSERT_EQ(sides.size(), 1u);
  ASSERT_TRUE(sides[0].ok) << gErrorCode.load();
  EXPECT_TRUE(Peek::UsesDisk(CScanner::ScannerObject()));
  const std::size_t whole = std::size_t{3u} * p.PixelNum * LinesOf(p) / (row.smallMode == SCANMODE_YCBCR ? 2 : 1);
  ASSERT_EQ(sides[0].bytes.size(), whole);
  if (row.smallMode == SCANMODE_YCBCR)
    ExpectBarGroups(sides[0].bytes, p.PixelNum);
  else
    ExpectBarsAsRgb(sides[0].bytes, p.PixelNum);
}

INSTANTIATE_TEST_SUITE_P(Jobs, LargeThenSmallJobs,
                         ::testing::Values(LargeThenSmall{"ColourThenMode6", false, SCANMODE_YCBCR},
                                           LargeThenSmall{"YCbCrTransferThenYCbCrTransfer", true, SCANMODE_COLOR}),
                         [](const ::testing::TestParamInfo<LargeThenSmall>& info) {
                           return std::string(info.param.name);
                         });

// A speed mode asked for once a job's parameters are set (before its first page, or between
// its pages) is kept out of the job: the device's window and the stages stay as the job was
// set, and every page comes whole in its colours.
struct SpeedChange {
  const char* name;
  BYTE set;    // the speed mode in force when the parameters are set
  BYTE asked;  // the speed mode asked for inside the job
  int side;    // before the StartScan of this side
};

class SpeedModeInAJob : public YCbCrTransferTest, public ::testing::WithParamInterface<SpeedChange> {};

TEST_P(SpeedModeInAJob, LeavesTheWindowAndTheStagesAsTheJobWasSet) {
  const SpeedChange& change = GetParam();
  sim::Sheet bars;
  bars.image = std::make_shared<ColourBars>();
  ASSERT_TRUE(scanner->engine->loadFeeder({bars, bars}));
  ASSERT_TRUE(SetSpeedMode(change.set));
  ScanParam p = BarsPage(SCANMODE_COLOR);
  p.byTotalPages = 2;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  // The colours of the bars as the job was set: from a YCbCr transfer, or exactly.
  const bool transfer = change.set == 0;
  const auto& colours = transfer ? kBarsFromYCbCr : ColourBars::kColours;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    if (i == change.side) {
      EXPECT_TRUE(SetSpeedMode(change.asked));
    }
    ASSERT_TRUE(StartScan()) << gErrorCode.load();
    const Side side = ReadSide(100000);
    StopScan();
    EXPECT_TRUE(side.ok) << gErrorCode.load();
    ASSERT_EQ(side.bytes.size(), std::size_t{3u} * p.PixelNum * LinesOf(p));
    for (std::size_t at = 0; at < side.bytes.size(); at += 3) {
      const BYTE* want = colours[at / 3 % p.PixelNum / 2 % 5];
      ASSERT_TRUE(std::equal(want, want + 3, &side.bytes[at])) << "pixel " << at / 3;
    }
    ASSERT_TRUE(LastWindow().has_value());
    EXPECT_EQ(LastWindow()->ycbcr(), transfer);
  }
  EndScanJob();
}

INSTANTIATE_TEST_SUITE_P(Changes, SpeedModeInAJob,
                         ::testing::Values(SpeedChange{"ToYCbCrBeforeTheFirstPage", 1, 0, 0},
                                           SpeedChange{"ToRgbBeforeTheFirstPage", 0, 1, 0},
                                           SpeedChange{"ToYCbCrBetweenPages", 1, 0, 1},
                                           SpeedChange{"ToRgbBetweenPages", 0, 1, 1}),
                         [](const ::testing::TestParamInfo<SpeedChange>& info) {
                           return std::string(info.param.name);
                         });

// How many image READs of the job the engine has been sent.
std::size_t ImageReads(const sim::Fl5180Engine& engine) {
  std::size_t n = 0;
  for (const sim::CommandRecord& r : engine.commandLog())
    if (r.commandBlock.size() > 2 && r.commandBlock[0] == sim::proto::op::Read10 && r.commandBlock[2] == 0) ++n;
  return n;
}

// The jobs of a device that leaves a command unanswered, on machines of several Windows
// versions: the bounds of the transfers hold whatever the version says (a minor version of 0
// included).
class UnansweredCommandJob : public ScanJobTest, public ::testing::WithParamInterface<plat::kernel32::WindowsVersion> {
 protected:
  void SetUp() override {
    ASSERT_EQ(plat::kernel32::setWindowsVersion(GetParam()), 0u);
    ScanJobTest::SetUp();
  }
};

// A device that leaves a command of the job unanswered, or sends less than a READ asks for,
// ends the job with the failed transfer's status once the device has been silent for the
// transfer bound; the device is free again, and the next job scans to the end.
TEST_P(UnansweredCommandJob, AStalledDeviceOrAShortDataPhaseEndsTheJobWithItsStatusAndTheNextRuns) {
  struct Row {
    const char* what;
    sim::CommandFault fault;
  };
  sim::CommandFault secondRead = sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, sim::proto::op::Read10);
  secondRead.dataType = 0;
  secondRead.skip = 1;
  const Row rows[] = {
      {"an image READ left unanswered", secondRead},
      {"SCAN left unanswered", sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, sim::proto::op::Scan)},
      {"SET WINDOW left unanswered",
       sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, sim::proto::op::SetWindow)},
      {"an image READ with a short data phase", sim::CommandFault::shortRead(0, 1000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Watchdog watchdog(std::chrono::seconds(60), row.what);
    platform->SetTransferBoundForTesting(1000);
    scanner->engine->clearFeeder();
    ASSERT_TRUE(scanner->engine->loadFeederPattern(2));
    scanner->engine->injectFault(row.fault);
    ScanParam p = Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF));
    ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
    if (StartScan()) ReadSide(65536);
    EXPECT_FALSE(StopScan());
    DWORD status = 0;
    EXPECT_TRUE(GetScannerStatusEx(0, 0, 0, &status));
    EXPECT_EQ(status, 129u);
    EndScanJob();
    // The device lock is free: an operation outside a job is not refused. The next job runs
    // with the usual bound, which no answer of a loaded machine reaches.
    platform->SetTransferBoundForTesting(CWinPlatform::kTransferBoundMs);
    EXPECT_TRUE(LampOn()) << gErrorCode.load();
    ASSERT_NO_FATAL_FAILURE(ExpectTheNextJobScansWhole());
  }
}

// A cancel ends a job whose device left its READ unanswered at once, not after the
// transfer bound; the next job scans to the end.
TEST_P(UnansweredCommandJob, ACancelInterruptsAReadTheDeviceLeftUnanswered) {
  platform->SetTransferBoundForTesting(600000);
  Watchdog watchdog(std::chrono::seconds(60), "the cancelled job");
  ASSERT_TRUE(scanner->engine->loadFeederPattern(2));
  sim::CommandFault stall = sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, sim::proto::op::Read10);
  stall.dataType = 0;
  stall.skip = 1;
  scanner->engine->injectFault(stall);
  ScanParam p = Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF));
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan());
  // The reading stage waits on the second READ.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kLongWaitMs);
  while (ImageReads(*scanner->engine) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ImageReads(*scanner->engine), 2u) << "the second READ never came";
  EXPECT_TRUE(DoCancel());
  EXPECT_FALSE(StopScan());
  EndScanJob();
  ExpectTheNextJobScansWhole();
}

INSTANTIATE_TEST_SUITE_P(Versions, UnansweredCommandJob,
                         ::testing::Values(plat::kernel32::WindowsVersion{6, 1, 7601},
                                           plat::kernel32::WindowsVersion{6, 0, 6002},
                                           plat::kernel32::WindowsVersion{10, 0, 19045}),
                         [](const ::testing::TestParamInfo<plat::kernel32::WindowsVersion>& info) {
                           return "Windows" + std::to_string(info.param.major) + "_" + std::to_string(info.param.minor);
                         });

// The application's waits on the stages end when the stages move, not at the end of their
// slice: with every slice made longer than the test's bound, a page stopped before the
// reader (and the stage after it) has finished it waits for them and no longer: the
// stopping wait for the page's end, for each stage's end and for every stage at rest.
struct WakingJob {
  const char* name;
  ScanParam page;
};

class StageWaitsWake : public ScanJobTest, public ::testing::WithParamInterface<WakingJob> {};

TEST_P(StageWaitsWake, StoppingAPageTheStagesAreStillOnEndsWhenTheyFinishItNotAtTheEndOfASlice) {
  ASSERT_TRUE(scanner->engine->loadFeederPattern(2));
  ScanParam p = GetParam().page;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  platform->SetStageWaitSliceForTesting(600000);
  {
    Watchdog watchdog(std::chrono::seconds(60), "stopping a page with the stages' wait slices at ten minutes");
    ASSERT_TRUE(StartScan()) << gErrorCode.load();
    EXPECT_TRUE(StopScan()) << gErrorCode.load();
    EXPECT_TRUE(EndScanJob());
  }
  platform->SetStageWaitSliceForTesting(0);
  ExpectTheNextJobScansWhole();
}

INSTANTIATE_TEST_SUITE_P(Jobs, StageWaitsWake,
                         ::testing::Values(WakingJob{"Gray", Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF))},
                                           WakingJob{"LineArt", Small(Page(SCANMODE_LINEART, SCANMETHOD_ADF))},
                                           WakingJob{"ColourResizedByAStage",
                                                     Page(SCANMODE_COLOR, SCANMETHOD_ADF, 50)}),
                         [](const ::testing::TestParamInfo<WakingJob>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
