// A job the application cancels part-way through a side, through the exports against a
// simulated Feedlark 5180: the first read after DoCancel ends the side where it stands, with
// no byte more and no end bit, whether the job keeps its pages in memory or spills them to
// files and however the reads work on the lines; what the job answers after it is no other
// sheet's side, and the next job scans whole.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/Z3.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "sim/TestPattern.h"

namespace devcoretest {
namespace {

// Reads the job state of the process's scanner object (a CZ3) through pointers to its members.
struct JobPeek : CZ3 {
  static bool UsesDisk(CScanner* s) { return (s->*(&JobPeek::m_Pipeline)).State().useDisk != 0; }
  static bool JobOpen(CScanner* s) { return (s->*(&JobPeek::bInAPJobState)).load() != 0; }
};

// Where in the side the application cancels.
enum class Point { Early, Middle, RestInOneRead };
// How the reads work on the device's lines.
enum class Lines { Direct, PackedColour, Resized, Mode6, Halftone };
// How the sides go out.
enum class Sides { One, Two, BothInOneRead };

using CancelCase = std::tuple<Point, bool /* on disk */, Lines, Sides>;

std::string NameOf(const ::testing::TestParamInfo<CancelCase>& info) {
  const auto [point, disk, lines, sides] = info.param;
  static const char* const kPoints[] = {"Early", "Middle", "RestInOneRead"};
  static const char* const kLines[] = {"Direct", "PackedColour", "Resized", "Mode6", "Halftone"};
  static const char* const kSides[] = {"OneSided", "TwoSided", "BothSidesInOneRead"};
  return std::string(kPoints[static_cast<int>(point)]) + (disk ? "OnDisk" : "InMemory") +
         kLines[static_cast<int>(lines)] + kSides[static_cast<int>(sides)];
}

// Reads of at most 8 KiB, at least eight to a side: a spill block holds several of them.
constexpr DWORD kMaxChunk = 8192;

class CancelledJob : public PluggedMachineTest, public ::testing::WithParamInterface<CancelCase> {
 protected:
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    if (std::get<1>(GetParam())) {
      plat::kernel32::MemorySetting small;
      small.total = 1ull << 20;
      ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
    }
    ASSERT_TRUE(InitializeDriver());
    ASSERT_TRUE(LampOn());
  }

  // The case's page of the test pattern: small and at a low resolution.
  static ScanParam CasePage() {
    const auto [point, disk, lines, sides] = GetParam();
    const BYTE method = sides == Sides::One ? SCANMETHOD_ADF : SCANMETHOD_DUPLEX;
    ScanParam p{};
    switch (lines) {
      case Lines::Direct:
        p = Small(Page(SCANMODE_GRAY, method, 100));
        break;
      case Lines::PackedColour:
        p = Small(Page(SCANMODE_COLOR, method, 100));
        break;
      // The device scans no lower than 75 dpi: the reads resize.
      case Lines::Resized:
        p = Small(Page(SCANMODE_GRAY, method, 50));
        break;
      case Lines::Mode6:
        p = Small(Page(SCANMODE_YCBCR, method, 100));
        p.BitsPerPixel = 24;
        break;
      // Error diffusion of the device's gray lines.
      case Lines::Halftone:
        p = Small(Page(SCANMODE_HALFTONE, method, 100));
        p.HTPatternNo = 200;
        break;
    }
    if (sides == Sides::BothInOneRead) p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | kExtTransferBoth);
    p.byTotalPages = 0;
    return p;
  }

  // One read of the side (with both sides in one read, of the rear side too).
  BOOL ReadOnce(IO_Status2& io) {
    io = IO_Status2{};
    io.dwSize = sizeof io;
    io.pBuffer = front.data();
    if (std::get<3>(GetParam()) == Sides::BothInOneRead) io.pBufferRear = rear.data();
    io.dwBufferSize = chunk;
    return ReadScanEx2(&io);
  }

  // A read after the cancel: nothing more of any side, and no end.
  void ExpectNothingMore(const char* which) {
    SCOPED_TRACE(which);
    IO_Status2 io{};
    EXPECT_TRUE(ReadOnce(io)) << gErrorCode.load();
    EXPECT_EQ(io.dwEffective, 0u);
    EXPECT_EQ(io.bStatus, 0) << "the side was told ended";
  }

  DWORD chunk = kMaxChunk;
  std::vector<BYTE> front = std::vector<BYTE>(kMaxChunk);
  std::vector<BYTE> rear = std::vector<BYTE>(kMaxChunk);
};

TEST_P(CancelledJob, TheReadAfterTheCancelEndsTheSideWhereItStandsAndTheNextJobScansWhole) {
  Watchdog watchdog(std::chrono::seconds(60), "the cancelled job");
  const auto [point, disk, lines, sides] = GetParam();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(2));
  ScanParam p = CasePage();
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  ASSERT_EQ(JobPeek::UsesDisk(CScanner::ScannerObject()), disk);

  // The side's bytes as the application gets them (in mode 6 a row of groups covers two
  // lines), read up to the case's point.
  const DWORD side = ApplicationLineBytesOf(p) * (p.ScanMode == SCANMODE_YCBCR ? LinesOf(p) / 2 : LinesOf(p));
  chunk = std::min(kMaxChunk, side / 8);
  DWORD got = 0;
  const auto readOn = [&, at = point] {
    switch (at) {
      case Point::Early:
        return got < chunk;
      case Point::Middle:
        return got < side / 2;
      case Point::RestInOneRead:
        return side - got > chunk;
    }
    return false;
  };
  while (readOn()) {
    IO_Status2 io{};
    ASSERT_TRUE(ReadOnce(io)) << gErrorCode.load();
    ASSERT_EQ(io.dwEffective, chunk);
    ASSERT_EQ(io.bStatus & (IOSTATUS_PAGE_DELIVERED | IOSTATUS_PAGE_END), 0) << "the side ended at " << got;
    got += io.dwEffective;
  }

  ASSERT_TRUE(DoCancel());
  ExpectNothingMore("the read after the cancel");
  ExpectNothingMore("a further read");
  // The job hands out no other sheet's side for the next one either.
  StartScan();
  ExpectNothingMore("a read after a further StartScan");
  // The job is concluded as cancelled: its stop ends it.
  StopScan();
  EXPECT_FALSE(JobPeek::JobOpen(CScanner::ScannerObject())) << "the cancelled job goes on after its stop";
  EndScanJob();

  // The next job of one sheet scans whole.
  scanner->engine->clearFeeder();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
  ScanParam next = Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF, 100));
  next.byTotalPages = 1;
  ASSERT_TRUE(SetScanParameter(&next)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side whole = ReadSide(65536);
  StopScan();
  EndScanJob();
  ExpectPatternLines(whole, LineBytesOf(next), LinesOf(next), 1, sim::Side::Front);
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelledJob,
                         ::testing::Combine(::testing::Values(Point::Early, Point::Middle, Point::RestInOneRead),
                                            ::testing::Bool(),
                                            ::testing::Values(Lines::Direct, Lines::PackedColour, Lines::Resized,
                                                              Lines::Mode6, Lines::Halftone),
                                            ::testing::Values(Sides::One, Sides::Two, Sides::BothInOneRead)),
                         NameOf);

}  // namespace
}  // namespace devcoretest
