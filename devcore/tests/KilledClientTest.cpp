// A client of the device core killed in the middle of a page, in a process of its own: the
// next client initialises and scans to the end, on the plain USB scanner and on a KQ8100
// killed in every part of an exchange. (Not among the scan jobs run under ThreadSanitizer,
// which cannot follow a forked process that starts threads.)
#include <chrono>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/KovrBlock.h"
#include "devcore/transport/UsbKQ8100.h"
#include "sim/TestPattern.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

// The next client's page: the request's side started, read, stopped and the job ended; its
// lines (of 1200 bytes) are the front of the pattern's sheet.
void ScanFrontOfSheet(ScanParam p, DWORD lines, std::uint32_t sheet) {
  ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
  ASSERT_TRUE(StartScan()) << gErrorCode.load();
  const Side side = ReadSide(100000);
  EXPECT_TRUE(StopScan()) << gErrorCode.load();
  EndScanJob();
  ExpectPatternLines(side, 1200, lines, sheet, sim::Side::Front);
}

// A client of the device core killed in the middle of a page (holding the device for its
// job, the engine's page running) shuts no later client out: the next one initialises and
// scans its page to the end.
class KilledClientTest : public PluggedMachineTest {};

TEST_F(KilledClientTest, AClientKilledInTheMiddleOfAPageLetsTheNextScanToTheEnd) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    scanner->engine->clearFeeder();
    ASSERT_TRUE(scanner->engine->loadFeederPattern(3));
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    // No thread of the simulator still ends the last client's connections at the fork.
    ASSERT_TRUE(scanner->server->waitForNoConnections(std::chrono::milliseconds(testsupport::kLongWaitMs)));
    testsupport::ForkedChild client([&] {
      ::close(told[0]);
      ScanParam p = Page(SCANMODE_COLOR, SCANMETHOD_DUPLEX);
      if (!InitializeDriver() || !LampOn() || !SetScanParameter(&p) || !StartScan()) return 1;
      std::vector<BYTE> buffer(65536);
      IO_Status2 io{};
      io.dwSize = sizeof io;
      io.pBuffer = buffer.data();
      io.dwBufferSize = static_cast<DWORD>(buffer.size());
      // The first bytes of the page have come: the page runs.
      while (ReadScanEx2(&io) && io.dwEffective == 0 && (io.bStatus & IOSTATUS_PAGE_DELIVERED) == 0) {
      }
      if (io.dwEffective == 0) return 2;
      const char byte = 1;
      if (::write(told[1], &byte, 1) != 1) return 3;
      ::pause();
      return 4;
    });
    ::close(told[1]);
    pollfd wait{told[0], POLLIN, 0};
    const bool midPage = ::poll(&wait, 1, static_cast<int>(testsupport::kLongWaitMs)) == 1;
    ::close(told[0]);
    ASSERT_TRUE(midPage) << "the client did not reach the middle of its page (exit " << client.wait(0) << ")";
    ASSERT_EQ(::kill(client.pid(), signal), 0);
    const testsupport::ChildEnd end = client.wait();
    EXPECT_TRUE(end.killedBy(signal)) << end;

    Watchdog watchdog(std::chrono::seconds(120), "the next client's job");
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_TRUE(LampOn()) << gErrorCode.load();
    ScanFrontOfSheet(Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF)), 1500, 2);
    TerminateDriver();
  }
}

// ---- a KQ8100 client killed in every part of an exchange ---------------------------------

constexpr char kKQ8100Selection[] = "usb:0x2f4c:0x3000";

// Where a client dies in its page: after the n-th bulk transfer counted from the block of the
// page's first image read (each read moves its block, its status block, its data and its data
// status), so that the device is left in each part of an exchange and between two.
struct KillPoint {
  const char* name;
  int transfers;
};

void PrintTo(const KillPoint& point, std::ostream* out) { *out << point.name; }

// With the next client's device list already held (it listed the device before the other
// client died), nothing probes the device before the first command of its initialisation.
using KillCase = std::tuple<KillPoint, bool>;

class KQ8100KilledClient : public PluggedMachineTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  sim::EngineConfig Engine() const override {
    sim::EngineConfig config = InMemoryEngine("KQ8SIM0042");
    config.profile = sim::ModelProfile::kq8100Model();
    return config;
  }
  void TearDown() override {
    CUSB_KQ8100::DropDevices();
    PluggedMachineTest::TearDown();
  }
};

// Whether a bulk transfer is the block of an image read.
bool IsImageReadBlock(bool write, const void* data, DWORD length) {
  const auto* b = static_cast<const BYTE*>(data);
  return write && length == kovr::kCommandBlockSize && std::memcmp(b, "#KOVR123", 8) == 0 &&
         cdb::GetLittleEndian(b + 20, 2) == kovr::code::ReadImage;
}

TEST_P(KQ8100KilledClient, TheNextClientInitialisesAndScansToTheEnd) {
  ASSERT_TRUE(scanner->engine->loadFeederPattern(3));
  const auto [point, listHeld] = GetParam();
  const int killAfter = point.transfers;
  if (listHeld) {
    DevInfo* list = nullptr;
    DWORD count = 0;
    ASSERT_TRUE(GetDeviceList(&list, &count, 2));
    DestroyDeviceList(list);
    ASSERT_EQ(count, 1u);
  }
  // The listing's device connection ended in the simulator's threads: forked while they
  // still ran, the client could wait for ever on a lock one of them held.
  ASSERT_TRUE(scanner->server->waitForNoConnections(std::chrono::milliseconds(testsupport::kLongWaitMs)));
  testsupport::ForkedChild client([&] {
    int counted = 0;
    platform->afterTransfer = [&](bool write, const void* data, DWORD length) {
      if (counted == 0 && !IsImageReadBlock(write, data, length)) return;
      if (++counted == killAfter) std::raise(SIGKILL);
    };
    ScanParam p = PatternGrayPage(SCANMETHOD_ADF);
    if (!SelectDevice(kKQ8100Selection) || !InitializeDriver() || !SetScanParameter(&p) || !StartScan()) return 1;
    ReadSide(100000);
    return 2;
  });
  const testsupport::ChildEnd end = client.wait();
  ASSERT_TRUE(end.killedBy(SIGKILL)) << "the client was not killed in its page: it " << end;

  Watchdog watchdog(std::chrono::seconds(120), "the next client's job");
  ASSERT_TRUE(SelectDevice(kKQ8100Selection));
  ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
  ScanParam p = PatternGrayPage(SCANMETHOD_ADF);
  p.Width = p.PixelNum = 1200;
  p.Length = p.LineNum = 600;
  // The killed client's sheet went with its page; the next one is the second.
  ScanFrontOfSheet(p, 600, 2);
  TerminateDriver();
}

INSTANTIATE_TEST_SUITE_P(
    Table, KQ8100KilledClient,
    ::testing::Combine(::testing::Values(KillPoint{"AfterTheImageReadsBlock", 1}, KillPoint{"AfterItsStatus", 2},
                                         KillPoint{"AfterItsData", 3}, KillPoint{"AfterItsDataStatus", 4},
                                         KillPoint{"AfterTheNextBlock", 5}, KillPoint{"AfterTheNextStatus", 6},
                                         KillPoint{"AfterTheNextData", 7}, KillPoint{"AfterTheNextDataStatus", 8}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<KillCase>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "WithTheListHeld" : "");
    });

}  // namespace
}  // namespace devcoretest
