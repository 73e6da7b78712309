// A job whose reading stage cannot take the scanner because another process holds it: the
// page starts, and the application's read fails with the busy status the stage met, whether
// the job keeps its pages in memory or spills them to files; the page's stop and the job's
// end release everything, and once the scanner is free the next job scans whole. A job the
// application cancels itself is not failed by its reads. A job that waits for the scanner
// while another client's job takes every sheet is told the scanner was busy as well.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/OtherProcess.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/libraries/kernel32/TempPath.h"
#include "sim/TestPattern.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

constexpr DWORD kBusy = 150;
constexpr char kSpills[] = "******* USE DISK ***********";

struct BusyJob {
  const char* name;
  BYTE method;
  bool spills;  // on a machine too small for the page in memory
};

class BusyScannerJob : public PluggedMachineTest, public ::testing::WithParamInterface<BusyJob> {
 protected:
  void SetUp() override {
    PluggedMachineTest::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam().spills) {
      plat::kernel32::MemorySetting small;
      small.total = 8ull << 20;
      ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
    }
  }
  // The job's small gray page of the test pattern.
  static ScanParam JobPage() {
    ScanParam p = Small(Page(SCANMODE_GRAY, GetParam().method));
    p.byTotalPages = 1;
    return p;
  }
  // The scanner initialised, a sheet in the feeder and the job's page set.
  void PrepareJob() {
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_TRUE(LampOn()) << gErrorCode.load();
    ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
    ScanParam p = JobPage();
    ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  }
  // One read of the page's first lines.
  static BOOL ReadOnce(IO_Status2& io, std::vector<BYTE>& buffer) {
    io = IO_Status2{};
    io.dwSize = sizeof io;
    io.pBuffer = buffer.data();
    io.dwBufferSize = static_cast<DWORD>(buffer.size());
    return ReadScanEx2(&io);
  }
  // Whether a job spilled since the log's first lines.
  bool SpilledAfter(std::size_t lines) const {
    for (const std::string& line : TextsAfter(lines))
      if (line == kSpills) return true;
    return false;
  }
  void ExpectNoSpillFileLeft() {
    char folder[260] = {};
    const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
    ASSERT_GT(n, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(HostPath(std::string(folder, n)))) << "a spill file left behind";
  }
};

TEST_P(BusyScannerJob, TheReadFailsWithTheBusyStatusAndTheJobEndsClean) {
  // Forked before this process makes the device's mutex.
  OtherProcess other(scanner->ObjectName());
  Watchdog watchdog(std::chrono::seconds(120), "the job on a busy scanner");
  ASSERT_NO_FATAL_FAILURE(PrepareJob());
  other.Enter();

  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  std::vector<BYTE> buffer(100000);
  IO_Status2 io{};
  gErrorCode = 0;
  EXPECT_FALSE(ReadOnce(io, buffer));
  EXPECT_EQ(gErrorCode.load(), kBusy);
  EXPECT_EQ(io.dwEffective, 0u);
  EXPECT_EQ(io.bStatus & IOSTATUS_HAS_PAPER, 0);
  DWORD status = 0;
  EXPECT_TRUE(GetScannerStatusEx(0, 0, 0, &status));
  EXPECT_EQ(status, kBusy);
  // A later read of the failed side tells the same.
  gErrorCode = 0;
  EXPECT_FALSE(ReadOnce(io, buffer));
  EXPECT_EQ(gErrorCode.load(), kBusy);
  EXPECT_EQ(io.dwEffective, 0u);
  EXPECT_FALSE(StopScan());
  EXPECT_TRUE(EndScanJob());
  EXPECT_EQ(other.Release(), OtherProcess::Entered);
  EXPECT_EQ(SpilledAfter(0), GetParam().spills);
  if (GetParam().spills) ExpectNoSpillFileLeft();

  // The scanner free again, the next job scans whole.
  const std::size_t firstJob = Texts().size();
  ScanParam p = JobPage();
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side front = ReadSide(100000);
  StopScan();
  EndScanJob();
  ExpectPatternLines(front, p.PixelNum, p.LineNum, 1, sim::Side::Front);
  EXPECT_EQ(SpilledAfter(firstJob), GetParam().spills);
}

// The application's own cancel stores no failure: the read stops where it stands and
// succeeds, as a cancelled read always has.
TEST_P(BusyScannerJob, TheApplicationsOwnCancelDoesNotFailTheRead) {
  Watchdog watchdog(std::chrono::seconds(120), "the cancelled job");
  ASSERT_NO_FATAL_FAILURE(PrepareJob());
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  ASSERT_TRUE(DoCancel());
  std::vector<BYTE> buffer(100000);
  IO_Status2 io{};
  gErrorCode = 0;
  EXPECT_TRUE(ReadOnce(io, buffer));
  EXPECT_EQ(gErrorCode.load(), 0u);
  StopScan();
  EXPECT_TRUE(EndScanJob());
}

INSTANTIATE_TEST_SUITE_P(Jobs, BusyScannerJob,
                         ::testing::Values(BusyJob{"FeederInMemory", SCANMETHOD_ADF, false},
                                           BusyJob{"TwoSidedInMemory", SCANMETHOD_DUPLEX, false},
                                           BusyJob{"FeederSpilling", SCANMETHOD_ADF, true},
                                           BusyJob{"TwoSidedSpilling", SCANMETHOD_DUPLEX, true}),
                         [](const ::testing::TestParamInfo<BusyJob>& info) { return std::string(info.param.name); });

// A race for the scanner: this job starts while another client's job holds the scanner, and
// that job takes every sheet in the feeder. The reading stage waits for the scanner and gets
// it once the other job has left, within its wait: the job's first scan finds the feeder
// empty. The loser is told that the scanner was busy, not that it is not ready (101, "is
// its cover open?"). The other job is played by another process holding the device's lock
// and emptying the feeder before it leaves, once this job's reader waits for it.
struct LosingJob {
  const char* name;
  bool continuous;
  bool spills;
};

class LosingJobs : public PluggedMachineTest, public ::testing::WithParamInterface<LosingJob> {};

TEST_P(LosingJobs, ALoserWhoseSheetsTheWinnerTookIsToldTheScannerWasBusy) {
  OtherProcess other(scanner->ObjectName());
  Watchdog watchdog(std::chrono::seconds(120), "the losing job");
  if (GetParam().spills) {
    plat::kernel32::MemorySetting small;
    small.total = 1ull << 20;
    ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  }
  // The reader waits for the scanner as long as it would for another client.
  platform->SetMutexWaitForTesting(CWinPlatform::kMutexWaitMs);
  ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
  ASSERT_TRUE(LampOn()) << gErrorCode.load();
  ASSERT_TRUE(scanner->engine->loadFeederPattern(2));
  ScanParam p = Small(Page(SCANMODE_COLOR, SCANMETHOD_DUPLEX, 100));
  p.byTotalPages = 0;
  if (GetParam().continuous) p.ExtScanParam = static_cast<WORD>(p.ExtScanParam | kExtContinuous);
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();

  other.Enter();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  ASSERT_TRUE(
      LoggedWithin("AccessCtrl (MultiThreadProc) the device is in another's use: waiting", std::chrono::seconds(30)))
      << "the job's reader did not wait for the scanner";
  scanner->engine->clearFeeder();
  EXPECT_EQ(other.Release(), OtherProcess::Entered);

  std::vector<BYTE> buffer(65536);
  IO_Status2 io{};
  io.dwSize = sizeof io;
  io.pBuffer = buffer.data();
  io.dwBufferSize = static_cast<DWORD>(buffer.size());
  gErrorCode = 0;
  EXPECT_FALSE(ReadScanEx2(&io));
  EXPECT_EQ(gErrorCode.load(), kBusy);
  EXPECT_EQ(io.dwEffective, 0u);
  StopScan();
  EXPECT_TRUE(EndScanJob());
}

INSTANTIATE_TEST_SUITE_P(Jobs, LosingJobs,
                         ::testing::Values(LosingJob{"ContinuousSpilling", true, true},
                                           LosingJob{"ContinuousInMemory", true, false},
                                           LosingJob{"PageByPageSpilling", false, true}),
                         [](const ::testing::TestParamInfo<LosingJob>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devcoretest
