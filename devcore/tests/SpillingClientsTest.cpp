// Several clients of the device core at once, each in a process of its own with a scanner of
// its own, on a machine too small for their pages in memory: every job spills to files of its
// own, and every client is served. (Not among the scan jobs run under ThreadSanitizer, which
// cannot follow a forked process that starts threads.)
//
// The clients wait for a device's lock as applications do: the listing of every client's
// start probes each scanner under its lock, so a client's own scanner is held for a moment
// by the others' listings.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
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
// How long the first scanner stays held once its client waits for it: longer than the short
// lock wait of the fixture's own cases, a small part of an application's.
constexpr auto kHeldAfterTheWait = std::chrono::milliseconds(3 * kShortMutexWaitMs);

// Whether the side came whole, each line the pattern's line of the first sheet's side.
bool PatternSide(const Side& side, sim::Side which) {
  if (!side.ok || side.bytes.size() != std::size_t{kPixels} * kLines) return false;
  for (DWORD line = 0; line < kLines; ++line) {
    const std::span<const std::uint8_t> one(side.bytes.data() + std::size_t{line} * kPixels, kPixels);
    if (!sim::pattern::lineMatches(one, {1, which, line})) return false;
  }
  return true;
}

// Whether something can be read from a pipe (or its other end was closed) within the bound.
bool ReadableInTime(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, static_cast<int>(testsupport::kLongWaitMs)) == 1;
}

// A pipe whose ends are closed once each, at the latest with it.
class Pipe {
 public:
  Pipe() {
    if (::pipe(m_fd) != 0) m_fd[0] = m_fd[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Made() const { return m_fd[0] >= 0; }
  int Read() const { return m_fd[0]; }
  int Write() const { return m_fd[1]; }
  void CloseRead() { Close(m_fd[0]); }
  void CloseWrite() { Close(m_fd[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int m_fd[2];
};

// What a client tells after a step of its start: its number, whether every call of the step
// succeeded and, when not, the call that failed and the status the device core then
// reported. Written in one piece, smaller than a pipe's atomic write, so that the clients'
// reports do not mix.
struct Report {
  int client = 0;
  pid_t pid = 0;
  bool done = false;
  char failedCall[24] = {};
  DWORD status = 0;
};

// One call of a step, by its name.
using Call = std::pair<const char*, std::function<BOOL()>>;

// Makes the calls in order up to the first that fails, and writes the report to fd. Whether
// every call succeeded and the report was written.
bool RunStep(int client, std::initializer_list<Call> calls, int fd) {
  Report report;
  report.client = client;
  report.pid = ::getpid();
  report.done = true;
  for (const auto& [name, call] : calls) {
    if (call()) continue;
    report.done = false;
    std::snprintf(report.failedCall, sizeof report.failedCall, "%s", name);
    GetScannerStatusEx(0, 0, 0, &report.status);
    break;
  }
  return ::write(fd, &report, sizeof report) == sizeof report && report.done;
}

// What the test writes, once for every client, when the clients begin: the object name of
// the first scanner.
struct Begin {
  char firstScanner[256] = {};
};

// A client, once it has begun: it selects its scanner and initialises the device core; once
// every client has, it starts its page; once every page has started, it reads both sides. It
// reports each step of its start to reports. Its exit status: 0 served, 1 a step of its start
// failed, 2 never told to go on, 3 a side wrong or missing, 5 never told to start its page.
int Client(int client, int pages, int go, int reports) {
  const std::string selection = "usb:0x3e8b:0x5a17:FLSIM0000" + std::to_string(client);
  // Every client has listed the scanners before any page holds its scanner: a listing waits
  // the whole lock bound for a scanner held by a job.
  const bool initialised = RunStep(client,
                                   {
                                       {"SelectDevice", [&] { return SelectDevice(selection.c_str()); }},
                                       {"InitializeDriver", [] { return InitializeDriver(); }},
                                   },
                                   reports);
  if (!initialised) return 1;
  if (!ReadableInTime(pages)) return 5;
  ScanParam p = Small(Page(SCANMODE_GRAY, SCANMETHOD_DUPLEX));
  p.byTotalPages = 0;
  const bool started = RunStep(client,
                               {
                                   {"LampOn", [] { return LampOn(); }},
                                   {"SetScanParameter", [&] { return SetScanParameter(&p); }},
                                   {"StartScan", [] { return StartScan(); }},
                               },
                               reports);
  if (!started) return 1;
  if (!ReadableInTime(go)) return 2;
  const Side front = ReadSide(100000);
  StopScan();
  const bool rearStarted = StartScan();
  const Side rear = ReadSide(100000);
  StopScan();
  EndScanJob();
  TerminateDriver();
  return rearStarted && PatternSide(front, sim::Side::Front) && PatternSide(rear, sim::Side::Back) ? 0 : 3;
}

class SpillingClientsTest : public PluggedMachineTest {
 protected:
  // The clients are forked first, while this process runs no other thread: a child forked
  // while another thread (a simulator's) was inside the memory allocator could wait for ever
  // for a lock of the allocator that thread held. They wait until the test lets them begin.
  void SetUp() override {
    for (const Pipe* made : {&begin, &pages, &go, &reports, &waiting}) ASSERT_TRUE(made->Made());
    for (int k = 1; k <= kClients; ++k)
      clients.push_back(std::make_unique<testsupport::ForkedChild>([this, k] { return RunClient(k); }));
    pages.CloseRead();
    go.CloseRead();
    reports.CloseWrite();
    waiting.CloseWrite();
    PluggedMachineTest::SetUp();
  }

  // In a client's process: once the test lets it begin, the client has a platform and a log
  // of its own, as an application has, and the first one tells once when it begins to wait
  // for its own scanner, held elsewhere. Its exit status as Client's, or 4 never told to
  // begin.
  int RunClient(int k) {
    begin.CloseWrite();
    pages.CloseWrite();
    go.CloseWrite();
    reports.CloseRead();
    waiting.CloseRead();
    Begin told;
    if (!ReadableInTime(begin.Read()) || ::read(begin.Read(), &told, sizeof told) != sizeof told) return 4;
    DestroyPlatformObject();
    platform = new HookedPlatform;  // deleted by DestroyPlatformObject
    pPlatform = platform;
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    StartLog(2);
    plat::Mutex own;
    plat::Mutex unused;
    DWORD status = 0;
    if (k == 1 && platform->MyCreateMutex(own, unused, status, true, told.firstScanner)) {
      platform->onBlocked = [&own, this, once = std::make_shared<std::atomic<bool>>(false)](const plat::Mutex& mutex) {
        if (!mutex.sameObject(own) || once->exchange(true)) return;
        const char c = 'W';
        if (::write(waiting.Write(), &c, 1) == 1) waiting.CloseWrite();
      };
    }
    return Client(k, pages.Read(), go.Read(), reports.Write());
  }

  // The log lines a client wrote.
  std::string ClientLog(pid_t pid) const {
    std::string text;
    for (const LogLine& line : ReadLog(log->LogPath()))
      if (line.pid == static_cast<unsigned>(pid)) text += line.text + "\n";
    return text;
  }

  // Reads the report of each client of expected (by number) on a step, each within the
  // bound. A report of a failed call fails the test, naming the call, its status and the
  // client's log; so does a client that has not reported in time, with its log. The clients
  // whose step succeeded.
  std::set<int> Reports(std::set<int> expected) const {
    std::set<int> done;
    while (!expected.empty()) {
      Report report;
      if (!ReadableInTime(reports.Read()) || ::read(reports.Read(), &report, sizeof report) != sizeof report) break;
      expected.erase(report.client);
      EXPECT_TRUE(report.done) << "client " << report.client << ": " << report.failedCall << " failed, status "
                               << report.status << "; its log:\n"
                               << ClientLog(report.pid);
      if (report.done) done.insert(report.client);
    }
    for (const int k : expected)
      ADD_FAILURE() << "client " << k << " has not reported in time; its log:\n" << ClientLog(clients[k - 1]->pid());
    return done;
  }

  // Serves every client as the class comment says. With holdFirstScanner, another process
  // (this one) holds the first client's scanner as the clients begin, and lets it go a moment
  // after that client has begun to wait for it.
  void ServeEveryClient(bool holdFirstScanner) {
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

    std::unique_ptr<LockHolder> holder;
    if (holdFirstScanner) {
      holder = std::make_unique<LockHolder>(scanner->ObjectName());
      ASSERT_TRUE(holder->Entered());
    }
    // Every client begins at once.
    Begin told[kClients];
    for (Begin& one : told)
      std::snprintf(one.firstScanner, sizeof one.firstScanner, "%s", scanner->ObjectName().c_str());
    ASSERT_EQ(::write(begin.Write(), told, sizeof told), static_cast<ssize_t>(sizeof told));
    begin.CloseWrite();
    if (holder) {
      char c = 0;
      EXPECT_TRUE(ReadableInTime(waiting.Read()) && ::read(waiting.Read(), &c, 1) == 1)
          << "the first client waited for its scanner";
      std::this_thread::sleep_for(kHeldAfterTheWait);
      holder.reset();
    }
    std::set<int> every;
    for (int k = 1; k <= kClients; ++k) every.insert(k);
    const std::set<int> initialised = Reports(every);
    pages.CloseWrite();  // start the pages
    // Every page has started (or failed to) before any client reads: the jobs spill at once.
    const std::set<int> started = Reports(initialised);
    go.CloseWrite();  // go on
    EXPECT_EQ(started.size(), std::size_t{kClients}) << "clients whose page started";
    for (int k = 0; k < kClients; ++k) EXPECT_EQ(clients[k]->wait(60000), 0) << "client " << k + 1;
    const std::vector<std::string> lines = Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "******* USE DISK ***********"), kClients) << "every job spilled";

    char folder[260] = {};
    const DWORD n = plat::kernel32::getTempPathA(sizeof folder, folder);
    ASSERT_GT(n, 0u);
    EXPECT_TRUE(std::filesystem::is_empty(HostPath(std::string(folder, n)))) << "a spill file left behind";
  }

  Pipe begin, pages, go, reports, waiting;
  std::vector<std::unique_ptr<testsupport::ForkedChild>> clients;
};

TEST_F(SpillingClientsTest, ClientsSpillingAtOnceAreAllServed) { ServeEveryClient(false); }

// As another application's listing holds a scanner while it probes it: the scanner's client
// waits for it and is served.
TEST_F(SpillingClientsTest, AClientWhoseScannerAnotherHoldsAsItStartsIsServed) { ServeEveryClient(true); }

}  // namespace
}  // namespace devcoretest
