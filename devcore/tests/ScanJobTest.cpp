// Scan jobs through the exports against a simulated Feedlark 5180: the worker threads, the
// page ring and the spill files of a small machine, the application's reads, and every
// delivered line checked against the test pattern printed on the simulated sheets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/DeviceSelection.h"
#include "devcore/DriverExports.h"
#include "devcore/LineOps.h"
#include "devcore/Platform.h"
#include "devcore/ScanModel.h"
#include "devcore/Scanner.h"
#include "devcore/tests/ScannerProbe.h"
#include "platform/kernel32/MachineSettings.h"
#include "platform/kernel32/TempPath.h"
#include "sim/TestPattern.h"

namespace devcoretest {
namespace {

constexpr WORD kExtBits = kExtValid;

// A page of the test pattern's sheets at dpi: 8 inches wide, 11 long.
ScanParam Page(BYTE mode, BYTE method, WORD dpi = 300) {
  ScanParam p{};
  p.Width = 2400;
  p.Length = 3300;
  p.PixelNum = static_cast<WORD>(2400u * dpi / 300);
  p.LineNum = static_cast<WORD>(3300u * dpi / 300);
  p.ScanMode = mode;
  p.ScanMethod = method;
  p.BitsPerPixel = mode == SCANMODE_COLOR ? 24 : mode <= SCANMODE_HALFTONE ? 1 : 8;
  p.ColorFilter = mode <= SCANMODE_GRAY ? 2 : 0;
  p.Xres = dpi;
  p.YRes = dpi;
  p.ExtScanParam = kExtBits;
  return p;
}

// The same page cut to 4 x 5 inches.
ScanParam Small(ScanParam p) {
  p.PixelNum = static_cast<WORD>(p.PixelNum / 2);
  p.Width = 1200;
  p.LineNum = static_cast<WORD>(p.LineNum * 1500 / 3300);
  p.Length = 1500;
  return p;
}

// One delivered page side.
struct Side {
  std::vector<BYTE> bytes;
  BYTE status = 0;
  bool ok = true;
};

class ScanJobTest : public PluggedMachineTest {
 protected:
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(InitializeDriver());
    ASSERT_TRUE(LampOn());
  }

  // Reads one side in requests of chunk bytes until its end has been delivered.
  static Side ReadSide(DWORD chunk) {
    Side side;
    std::vector<BYTE> buffer(chunk);
    for (int call = 0; call < 100000; ++call) {
      IO_Status2 io{};
      io.dwSize = sizeof io;
      io.pBuffer = buffer.data();
      io.dwBufferSize = chunk;
      const BOOL ok = ReadScanEx2(&io);
      side.bytes.insert(side.bytes.end(), buffer.begin(), buffer.begin() + std::min(io.dwEffective, chunk));
      side.status = io.bStatus;
      if (!ok) side.ok = false;
      if ((io.bStatus & IOSTATUS_PAGE_DELIVERED) != 0 || !ok) break;
    }
    return side;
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

// Every line of a side is the pattern's line of that sheet and side, in order.
void ExpectPatternLines(const Side& side, DWORD lineBytes, DWORD lines, std::uint32_t sheet, sim::Side which) {
  ASSERT_EQ(side.bytes.size(), std::size_t{lineBytes} * lines);
  for (DWORD line = 0; line < lines; ++line) {
    const std::span<const std::uint8_t> bytes(side.bytes.data() + std::size_t{line} * lineBytes, lineBytes);
    ASSERT_TRUE(sim::pattern::lineMatches(bytes, {sheet, which, line}))
        << "sheet " << sheet << " line " << line << " of " << lines;
  }
}

// Reads the protected state of the process's scanner object.
struct Peek : CZ3 {
  static const ScanParam& Device(CScanner* s) { return static_cast<Peek*>(s)->FW.ScanParam; }
  static ImageChainConfig Chain(CScanner* s) { return static_cast<Peek*>(s)->ChainConfig(); }
  static DWORD HistoryBytes(CScanner* s) {
    const Peek* p = static_cast<Peek*>(s);
    return static_cast<DWORD>(std::ceil(p->scaleVar.dYRate) * 2 * p->scaleVar.dwSrcBytesPerLine);
  }
};

// What the library makes of a side the device scans under its window: the pattern's
// device lines through the image chain in one piece.
std::vector<BYTE> Expected(CScanner* s, std::uint32_t sheet, sim::Side which) {
  const ScanParam& fw = Peek::Device(s);
  const DWORD lineBytes = LineBytesOf(fw);
  std::vector<BYTE> device(std::size_t{lineBytes} * LinesOf(fw));
  for (DWORD line = 0; line < LinesOf(fw); ++line)
    sim::pattern::renderLine({sheet, which, line}, std::span<std::uint8_t>(device.data() + std::size_t{line} * lineBytes, lineBytes));
  const ImageChainConfig config = Peek::Chain(s);
  // In the device's blocks, as the reading stage hands them on.
  const DWORD block = s->Get_Read_Size(lineBytes);
  std::vector<BYTE> history(Peek::HistoryBytes(s) + 1);
  ResizeSide side;
  side.history = history.data();
  side.dwHistoryCapacity = Peek::HistoryBytes(s);
  ErrorDiffusionState diffusion;
  std::vector<BYTE> out(device.size() * 4 + 4096);
  std::vector<BYTE> work;
  bool failed = false;
  std::size_t produced = 0;
  for (std::size_t at = 0; at < device.size(); at += block) {
    const auto n = static_cast<DWORD>(std::min<std::size_t>(block, device.size() - at));
    produced += RunImageChain(config, side, diffusion, device.data() + at, n, out.data() + produced,
                              static_cast<DWORD>(out.size() - produced), false, work, &failed);
    side.dwCurSrcLine += n / lineBytes;
  }
  out.resize(produced);
  return out;
}

TEST_F(ScanJobTest, AGrayFlatbedPageArrivesLineByLine) {
  scanner->engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  const std::vector<Side> sides = Scan(Page(SCANMODE_GRAY, SCANMETHOD_FLATBED), 1);
  ASSERT_EQ(sides.size(), 1u);
  EXPECT_TRUE(sides[0].ok);
  EXPECT_EQ(sides[0].status & 0x82, 0x82);
  ExpectPatternLines(sides[0], 2400, 3300, 1, sim::Side::Front);
}

// The background asked for before the first page starts the job: it comes from the device's
// backing, and the page that follows is whole.
TEST_F(ScanJobTest, ABackgroundAskedBeforeThePageStartsTheJobAndThePageFollowsWhole) {
  scanner->engine->loadFeederPattern(1);
  ScanParam p = Page(SCANMODE_GRAY, SCANMETHOD_ADF);
  p.BGline = 4;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  std::vector<BYTE> background(4 * 2400, 0x11);
  ASSERT_TRUE(GetBackgroundRaster(background.data(), static_cast<DWORD>(background.size()))) << gErrorCode.load();
  EXPECT_TRUE(std::all_of(background.begin(), background.end(), [](BYTE b) { return b == 0xE6; }))
      << "the simulated backing's gray, got " << int{background[0]} << " at 0, " << int{background.back()} << " at the end";
  ASSERT_TRUE(StartScan());
  const Side side = ReadSide(100000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(side, 2400, 3300, 1, sim::Side::Front);
}

// Jobs the device scans as asked: every line is the pattern's, sheet by sheet and side by
// side.
struct DirectJob {
  const char* name;
  BYTE mode;
  BYTE method;
  WORD ext;      // further ExtScanParam bits
  int sheets;
  DWORD chunk;   // the application's request size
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
    ExpectPatternLines(got[i], lineBytes, 3300, sheet, duplex && (i & 1) != 0 ? sim::Side::Back : sim::Side::Front);
  }
  EXPECT_EQ(scanner->engine->feederCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, DirectJobs,
    ::testing::Values(DirectJob{"GrayFeeder", SCANMODE_GRAY, SCANMETHOD_ADF, 0, 2, 65536},
                      DirectJob{"ColourFeeder", SCANMODE_COLOR, SCANMETHOD_ADF, 0, 2, 100000},
                      DirectJob{"ColourDuplexInterleaved", SCANMODE_COLOR, SCANMETHOD_DUPLEX, 0, 2, 777777},
                      DirectJob{"GrayContinuous", SCANMODE_GRAY, SCANMETHOD_ADF, kExtContinuous, 3, 50000},
                      DirectJob{"GrayContinuousDuplexGroupsOf7", SCANMODE_GRAY, SCANMETHOD_DUPLEX, kExtContinuous, 2, 123456, 7}),
    [](const ::testing::TestParamInfo<DirectJob>& info) { return std::string(info.param.name); });

// Jobs the library makes out of something else the device scans: the delivered side is the
// chain's result of the device's pattern lines.
struct ProcessedJob {
  const char* name;
  BYTE mode;
  WORD dpi;
  BYTE pattern;  // halftone pattern
};

class ProcessedJobs : public ScanJobTest, public ::testing::WithParamInterface<ProcessedJob> {};

TEST_P(ProcessedJobs, TheSideIsTheChainsResultOfTheDevicesLines) {
  const ProcessedJob& job = GetParam();
  scanner->engine->loadFeederPattern(1);
  ScanParam p = Page(job.mode, SCANMETHOD_ADF, job.dpi);
  p.HTPatternNo = job.pattern;
  p.byTotalPages = 0;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  CScanner* object = CScanner::ScannerObject();
  const std::vector<BYTE> expected = Expected(object, 1, sim::Side::Front);
  const Side side = ReadSide(70000);
  StopScan();
  EndScanJob();
  EXPECT_TRUE(side.ok);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(side.bytes.size(), expected.size());
  const auto differ = std::mismatch(side.bytes.begin(), side.bytes.end(), expected.begin());
  EXPECT_TRUE(differ.first == side.bytes.end()) << "first difference at byte " << (differ.first - side.bytes.begin())
                                                << " of " << side.bytes.size();
}

INSTANTIATE_TEST_SUITE_P(Jobs, ProcessedJobs,
                         ::testing::Values(ProcessedJob{"LineArt", SCANMODE_LINEART, 300, 0},
                                           ProcessedJob{"HalftonePattern", SCANMODE_HALFTONE, 300, 1},
                                           ProcessedJob{"ErrorDiffusion", SCANMODE_HALFTONE, 300, 200},
                                           ProcessedJob{"Gray100Dpi", SCANMODE_GRAY, 100, 0},
                                           ProcessedJob{"Colour50Dpi", SCANMODE_COLOR, 50, 0}),
                         [](const ::testing::TestParamInfo<ProcessedJob>& info) { return std::string(info.param.name); });

// A machine too small for the pages in memory: the device's data goes to the spill files,
// which are private while the job runs and gone after it; the image is the same.
TEST_F(ScanJobTest, ASmallMachineSpillsToPrivateFilesAndRemovesThem) {
  plat::kernel32::MemorySetting small;
  small.total = 32ull << 20;
  ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  char folder[260] = {};
  const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
  ASSERT_GT(n, 0u);
  const std::filesystem::path front = HostPath(std::string(folder, n) + "FL5180Front.raw");
  const std::filesystem::path rear = HostPath(std::string(folder, n) + "FL5180Rear.raw");

  scanner->engine->loadFeederPattern(1);
  ScanParam p = Page(SCANMODE_GRAY, SCANMETHOD_DUPLEX);
  p.byTotalPages = 0;
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  for (const auto& file : {front, rear}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const Side first = ReadSide(40000);
  StopScan();
  ASSERT_TRUE(StartScan());
  const Side second = ReadSide(40000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(first, 2400, 3300, 1, sim::Side::Front);
  ExpectPatternLines(second, 2400, 3300, 1, sim::Side::Back);
  EXPECT_FALSE(std::filesystem::exists(front));
  EXPECT_FALSE(std::filesystem::exists(rear));
}

// A cancel at any point of a job ends it with its status; nothing waits for ever, and the
// next job scans whole.
TEST_F(ScanJobTest, ACancelAtAnyPointEndsTheJobAndTheNextRuns) {
  std::mt19937 random(20261215);
  for (int seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    scanner->engine->loadFeederPattern(3);
    ScanParam p = Small(Page(seed % 2 == 0 ? SCANMODE_GRAY : SCANMODE_COLOR, seed % 3 == 0 ? SCANMETHOD_DUPLEX : SCANMETHOD_ADF));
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
    // The feeder is emptied for the next round.
    scanner->engine->clearFeeder();
    scanner->engine->loadFeederPattern(1);
    const std::vector<Side> next = Scan(Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF)), 1);
    ASSERT_EQ(next.size(), 1u);
    ExpectPatternLines(next[0], 1200, 1500, 1, sim::Side::Front);
    scanner->engine->clearFeeder();
  }
}

}  // namespace
}  // namespace devcoretest
