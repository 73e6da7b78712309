// A client of the device core killed in the middle of a page, in a process of its own: the
// next client initialises and scans to the end. (Not among the scan jobs run under
// ThreadSanitizer, which cannot follow a forked process that starts threads.)
#include <csignal>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "sim/TestPattern.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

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
    EXPECT_EQ(client.wait(), -1);

    Watchdog watchdog(std::chrono::seconds(120), "the next client's job");
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    ASSERT_TRUE(LampOn()) << gErrorCode.load();
    ScanParam p = Small(Page(SCANMODE_GRAY, SCANMETHOD_ADF));
    ASSERT_TRUE(SetScanParameter(&p)) << gErrorCode.load();
    ASSERT_TRUE(StartScan()) << gErrorCode.load();
    const Side side = ReadSide(100000);
    EXPECT_TRUE(StopScan()) << gErrorCode.load();
    EndScanJob();
    ExpectPatternLines(side, 1200, 1500, 2, sim::Side::Front);
    TerminateDriver();
  }
}

}  // namespace
}  // namespace devcoretest
