// Several clients of the device core at once, each in a process of its own with a scanner of
// its own, on a machine too small for their pages in memory: every job spills to files of its
// own, and every client is served. (Not among the scan jobs run under ThreadSanitizer, which
// cannot follow a forked process that starts threads.)
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/ScanJobPages.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScannerProbe.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/libraries/kernel32/TempPath.h"
#include "sim/TestPattern.h"
#include "testsupport/MachineRoot.h"

namespace devcoretest {
namespace {

constexpr int kClients = 4;
// The page of every client: two-sided, so each job spills to a front and a rear file.
constexpr DWORD kPixels = 1200;
constexpr DWORD kLines = 1500;

// What a client tells when its page has started ('S') or not ('F').
constexpr char kStarted = 'S';
constexpr char kNotStarted = 'F';

class SpillingClientsTest : public PluggedMachineTest {};

// Whether the side came whole, each line the pattern's line of the first sheet's side.
bool PatternSide(const Side& side, sim::Side which) {
  if (!side.ok || side.bytes.size() != std::size_t{kPixels} * kLines) return false;
  for (DWORD line = 0; line < kLines; ++line) {
    const std::span<const std::uint8_t> one(side.bytes.data() + std::size_t{line} * kPixels, kPixels);
    if (!sim::pattern::lineMatches(one, {1, which, line})) return false;
  }
  return true;
}

// Whether a pipe's other end was closed within the bound (nothing is written to it).
bool ClosedInTime(int fd) {
  pollfd closed{fd, POLLIN, 0};
  return ::poll(&closed, 1, static_cast<int>(testsupport::kLongWaitMs)) == 1;
}

// A client: once every client has been forked, its scanner selected and its page started,
// it tells so and waits until every client has; then it reads both sides. Its exit status:
// 0 served, 1 not started, 2 never told to go on, 3 a side wrong or missing, 4 never told
// to begin.
int Client(const std::string& selection, int beginPipe, int startedPipe, int goPipe) {
  if (!ClosedInTime(beginPipe)) return 4;
  ScanParam p = Small(Page(SCANMODE_GRAY, SCANMETHOD_DUPLEX));
  p.byTotalPages = 0;
  const bool started =
      SelectDevice(selection.c_str()) && InitializeDriver() && LampOn() && SetScanParameter(&p) && StartScan();
  const char told = started ? kStarted : kNotStarted;
  if (::write(startedPipe, &told, 1) != 1 || !started) return 1;
  if (!ClosedInTime(goPipe)) return 2;
  const Side front = ReadSide(100000);
  StopScan();
  const bool rearStarted = StartScan();
  const Side rear = ReadSide(100000);
  StopScan();
  EndScanJob();
  TerminateDriver();
  return rearStarted && PatternSide(front, sim::Side::Front) && PatternSide(rear, sim::Side::Back) ? 0 : 3;
}

TEST_F(SpillingClientsTest, ClientsSpillingAtOnceAreAllServed) {
  plat::kernel32::MemorySetting small;
  small.total = 8ull << 20;
  ASSERT_EQ(plat::kernel32::setMemorySetting(small), 0u);
  // The first scanner is the fixture's; the others are plugged here, each with its serial number.
  std::vector<std::unique_ptr<PluggedScanner>> others;
  for (int k = 2; k <= kClients; ++k) {
    const std::u16string instance = u"5&1a2b3c4d&0&" + plat::toUtf16(std::to_string(k));
    others.push_back(
        std::make_unique<PluggedScanner>(root.path(), instance, MakersEngine("FLSIM0000" + std::to_string(k))));
    ASSERT_TRUE(others.back()->started);
  }
  ASSERT_TRUE(scanner->engine->loadFeederPattern(1));
  for (const auto& other : others) ASSERT_TRUE(other->engine->loadFeederPattern(1));

  int begin[2];
  int started[2];
  int go[2];
  ASSERT_EQ(::pipe(begin), 0);
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(go), 0);
  // Every client is forked before any of them talks to a scanner: forked while the
  // simulators' threads served another client, a client could wait for ever on a lock
  // one of them held.
  std::vector<std::unique_ptr<testsupport::ForkedChild>> clients;
  for (int k = 1; k <= kClients; ++k) {
    const std::string selection = "usb:0x3e8b:0x5a17:FLSIM0000" + std::to_string(k);
    clients.push_back(std::make_unique<testsupport::ForkedChild>([&, selection] {
      ::close(begin[1]);
      ::close(started[0]);
      ::close(go[1]);
      return Client(selection, begin[0], started[1], go[0]);
    }));
  }
  ::close(begin[0]);
  ::close(begin[1]);  // begin
  ::close(started[1]);
  ::close(go[0]);
  // Every page has started (or failed to) before any client reads: the jobs spill at once.
  std::string told;
  for (int k = 0; k < kClients; ++k) {
    pollfd wait{started[0], POLLIN, 0};
    char c = 0;
    if (::poll(&wait, 1, static_cast<int>(testsupport::kLongWaitMs)) != 1 || ::read(started[0], &c, 1) != 1) break;
    told += c;
  }
  ::close(started[0]);
  ::close(go[1]);  // go on
  EXPECT_EQ(told, std::string(kClients, kStarted)) << "every client's page started";
  for (int k = 0; k < kClients; ++k) EXPECT_EQ(clients[k]->wait(60000), 0) << "client " << k + 1;
  const std::vector<std::string> lines = Texts();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "******* USE DISK ***********"), kClients) << "every job spilled";

  char folder[260] = {};
  const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(HostPath(std::string(folder, n)))) << "a spill file left behind";
}

}  // namespace
}  // namespace devcoretest
