// The device file against a simulated engine served in this process.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/usbscan/DeviceFile.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "sim/host/DeviceServer.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::usbscan;

class DeviceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::EngineConfig engineConfig;
    engineConfig.persistNvram = false;
    engine = std::make_unique<sim::Fl5180Engine>(engineConfig);
    sim::host::ServerConfig config;
    config.socketPath = (root.path() / "dev.sock").string();
    server = std::make_unique<sim::host::DeviceServer>(*engine, config);
    ASSERT_TRUE(server->start());
    path = server->interfacePath();
  }
  void TearDown() override {
    server.reset();
    engine.reset();
  }

  // One overlapped request to its end (the device answers within seconds).
  static DWORD finish(DeviceFile& f, Overlapped& ov, bool started, DWORD* bytes) {
    if (started) return f.overlappedResult(ov, bytes, false) ? 0 : plat::lastError();
    if (plat::lastError() != win_error::IoPending) return plat::lastError();
    return f.overlappedResult(ov, bytes, true) ? 0 : plat::lastError();
  }
  static DWORD writeAll(DeviceFile& f, std::vector<std::uint8_t> data, DWORD* n) {
    Overlapped ov{plat::Event::create(true, false)};
    return finish(f, ov, f.write(data.data(), static_cast<DWORD>(data.size()), n, &ov), n);
  }
  static DWORD readSome(DeviceFile& f, std::vector<std::uint8_t>& buf, DWORD* n) {
    Overlapped ov{plat::Event::create(true, false)};
    return finish(f, ov, f.read(buf.data(), static_cast<DWORD>(buf.size()), n, &ov), n);
  }

  testsupport::TempMachineRoot root;
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<sim::host::DeviceServer> server;
  std::u16string path;
};

TEST_F(DeviceFileTest, CommandBytesReachTheEngineAndReadsCompleteWithWhatArrived) {
  DeviceFile f = DeviceFile::open(plat::toUpper(path));  // paths match without regard to case
  ASSERT_TRUE(f.valid()) << plat::lastError();
  DWORD n = 0;
  // INQUIRY, 96 bytes asked; a read of 1024 completes with the 96 bytes, the status apart.
  ASSERT_EQ(writeAll(f, {0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0}, &n), 0u);
  EXPECT_EQ(n, 10u);
  std::vector<std::uint8_t> buf(1024);
  ASSERT_EQ(readSome(f, buf, &n), 0u);
  EXPECT_EQ(n, 0x60u);
  EXPECT_EQ(buf[0], 0x06);
  std::vector<std::uint8_t> status(1024);
  ASSERT_EQ(readSome(f, status, &n), 0u);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(status[0], 0x00);
  const auto log = engine->commandLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().commandBlock, (std::vector<std::uint8_t>{0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0}));
}

TEST_F(DeviceFileTest, PendingReadEndsByEventWaitTimeoutThenCancel) {
  DeviceFile f = DeviceFile::open(path);
  ASSERT_TRUE(f.valid());
  std::vector<std::uint8_t> buf(64, 0xEE);
  Overlapped ov{plat::Event::create(true, false)};
  DWORD n = 0;
  ASSERT_FALSE(f.read(buf.data(), 64, &n, &ov));
  ASSERT_EQ(plat::lastError(), win_error::IoPending);
  EXPECT_FALSE(f.overlappedResult(ov, &n, false));
  EXPECT_EQ(plat::lastError(), usb_error::IoIncomplete);
  EXPECT_EQ(plat::wait(ov.hEvent, 50).code(), plat::WaitTimeoutCode);  // nothing queued: the host's wait runs out
  ASSERT_TRUE(f.cancelIo());
  EXPECT_FALSE(f.overlappedResult(ov, &n, true));
  EXPECT_EQ(plat::lastError(), win_error::OperationAborted);
  EXPECT_EQ(buf[0], 0xEE);
  // The handle still works afterwards.
  ASSERT_EQ(writeAll(f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &n), 0u);
  std::vector<std::uint8_t> status(8);
  ASSERT_EQ(readSome(f, status, &n), 0u);
  EXPECT_EQ(n, 1u);
}

TEST_F(DeviceFileTest, CancelIoTouchesOnlyTheCallingThreadsRequests) {
  DeviceFile f = DeviceFile::open(path);
  ASSERT_TRUE(f.valid());
  std::array<std::uint8_t, 16> report{};
  Overlapped wait{plat::Event::create(true, false)};
  DWORD n = 0;
  std::thread other([&] {
    EXPECT_FALSE(f.ioControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &wait));
    EXPECT_EQ(plat::lastError(), win_error::IoPending);
  });
  other.join();
  ASSERT_TRUE(f.cancelIo());  // this thread started nothing
  EXPECT_FALSE(f.overlappedResult(wait, &n, false));
  EXPECT_EQ(plat::lastError(), usb_error::IoIncomplete);
  ASSERT_TRUE(f.cancelIoEx(&wait));
  EXPECT_FALSE(f.overlappedResult(wait, &n, true));
  EXPECT_EQ(plat::lastError(), win_error::OperationAborted);
  EXPECT_FALSE(f.cancelIoEx(&wait));
  EXPECT_EQ(plat::lastError(), win_error::NotFound);
}

TEST_F(DeviceFileTest, InterruptWaitOnASecondHandleGetsTheButtonReport) {
  DeviceFile commands = DeviceFile::open(path);
  DeviceFile buttons = DeviceFile::open(path);
  ASSERT_TRUE(commands.valid() && buttons.valid());
  EXPECT_NE(commands.handleValue(), buttons.handleValue());
  std::array<std::uint8_t, 16> report{};
  Overlapped wait{plat::Event::create(true, false)};
  DWORD n = 0;
  ASSERT_FALSE(buttons.ioControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &wait));
  ASSERT_EQ(plat::lastError(), win_error::IoPending);
  // Commands go on meanwhile on the other handle.
  ASSERT_EQ(writeAll(commands, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &n), 0u);
  std::vector<std::uint8_t> status(4);
  ASSERT_EQ(readSome(commands, status, &n), 0u);
  EXPECT_EQ(plat::wait(wait.hEvent, 0).code(), plat::WaitTimeoutCode);
  engine->pressButton(2, true);
  ASSERT_EQ(plat::wait(wait.hEvent, plat::Infinite).code(), plat::WaitObject0);
  ASSERT_TRUE(buttons.overlappedResult(wait, &n, false));
  ASSERT_GE(n, 2u);
  EXPECT_EQ(report[0] & 0xC0, 0xC0);  // valid, long press
  EXPECT_EQ(report[0] & 0x0F, 1);
  EXPECT_EQ(report[1], 2);
}

TEST_F(DeviceFileTest, StalledPipeFailsWithGenFailureUntilReset) {
  DeviceFile f = DeviceFile::open(path);
  ASSERT_TRUE(f.valid());
  DWORD n = 0;
  engine->stallPipe(sim::Pipe::BulkIn);
  std::vector<std::uint8_t> buf(8);
  EXPECT_EQ(readSome(f, buf, &n), win_error::GenFailure);
  const DWORD pipe = READ_DATA_PIPE;
  Overlapped ov{plat::Event::create(true, false)};
  EXPECT_EQ(finish(f, ov, f.ioControl(IOCTL_RESET_PIPE, &pipe, 4, nullptr, 0, &n, &ov), &n), 0u);
  ASSERT_EQ(writeAll(f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &n), 0u);
  ASSERT_EQ(readSome(f, buf, &n), 0u);
  EXPECT_EQ(n, 1u);
}

TEST_F(DeviceFileTest, UnplugFailsPendingAndLaterRequestsUntilReopenedAfterReplug) {
  DeviceFile f = DeviceFile::open(path);
  ASSERT_TRUE(f.valid());
  std::vector<std::uint8_t> buf(64);
  Overlapped ov{plat::Event::create(true, false)};
  DWORD n = 0;
  ASSERT_FALSE(f.read(buf.data(), 64, &n, &ov));
  server->unplug();
  EXPECT_FALSE(f.overlappedResult(ov, &n, true));
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
  EXPECT_FALSE(f.read(buf.data(), 64, &n, &ov));
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
  EXPECT_FALSE(DeviceFile::open(path).valid());
  EXPECT_EQ(plat::lastError(), win_error::FileNotFound);
  server->replug();
  EXPECT_FALSE(f.write(buf.data(), 10, &n, &ov));  // the old handle stays dead
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
  DeviceFile again = DeviceFile::open(path);
  ASSERT_TRUE(again.valid());
  EXPECT_EQ(writeAll(again, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &n), 0u);
}

TEST_F(DeviceFileTest, DeviceGoingAwayInTheMiddleOfAReadFailsIt) {
  DeviceFile f = DeviceFile::open(path);
  ASSERT_TRUE(f.valid());
  DWORD n = 0;
  engine->unplugAfterBulkInBytes(10);
  ASSERT_EQ(writeAll(f, {0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0}, &n), 0u);
  std::vector<std::uint8_t> buf(96);
  EXPECT_EQ(readSome(f, buf, &n), win_error::DeviceNotConnected);
  // The device is gone from the machine as well, once the simulator has noticed (it
  // answers the transfer first, as a device's removal reaches the host after its I/O fails).
  bool present = true;
  for (int i = 0; i < 500 && present; ++i) {
    auto node = plat::devices::findDevice(path);
    ASSERT_TRUE(node);
    present = node->present;
    if (present) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(present);
}

TEST_F(DeviceFileTest, DescriptorAndTimeout) {
  DeviceFile f = DeviceFile::open(path, 0);  // no overlapped flag: calls wait
  ASSERT_TRUE(f.valid());
  EXPECT_FALSE(f.overlappedMode());
  DeviceDescriptor d{};
  DWORD n = 0;
  ASSERT_TRUE(f.ioControl(IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &d, sizeof d, &n, nullptr));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(d.usVendorId, 0x3E8B);
  EXPECT_EQ(d.usProductId, 0x5A17);
  const UsbscanTimeout t{1, 1, 1};
  ASSERT_TRUE(f.ioControl(IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr));
  std::vector<std::uint8_t> buf(8);
  EXPECT_FALSE(f.read(buf.data(), 8, &n, nullptr));  // nothing queued: the handle's time-out ends it
  EXPECT_EQ(plat::lastError(), usb_error::SemTimeout);
}

TEST_F(DeviceFileTest, WrongInputGivesErrorValues) {
  DeviceFile f = DeviceFile::open(path);
  ASSERT_TRUE(f.valid());
  std::array<std::uint8_t, 16> out{};
  DWORD n = 0, pipe = 7;
  Overlapped ov{plat::Event::create(true, false)};
  struct Case {
    const char* what;
    std::function<bool()> call;
    DWORD error;
  };
  const Case cases[] = {
      {"no overlapped record", [&] { return f.read(out.data(), 4, &n, nullptr); }, win_error::InvalidParameter},
      {"short pipe input", [&] { return f.ioControl(IOCTL_RESET_PIPE, &pipe, 2, nullptr, 0, &n, &ov); },
       win_error::InvalidParameter},
      {"unknown pipe", [&] { return f.ioControl(IOCTL_CANCEL_IO, &pipe, 4, nullptr, 0, &n, &ov); },
       win_error::InvalidParameter},
      {"small descriptor", [&] { return f.ioControl(IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, out.data(), 4, &n, &ov); },
       win_error::InsufficientBuffer},
      {"no event output", [&] { return f.ioControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, nullptr, 0, &n, &ov); },
       win_error::InvalidParameter},
      {"unknown code", [&] { return f.ioControl(0x80002FFC, nullptr, 0, nullptr, 0, &n, &ov); },
       usb_error::InvalidFunction},
      {"no such device",
       [&] {
         return DeviceFile::open(u"\\\\?\\usb#vid_3e8b&pid_5a17#nothing#{6bdd1fc6-810f-11d0-bec7-08002be2092f}")
             .valid();
       },
       win_error::FileNotFound},
      {"closed handle",
       [&] {
         DeviceFile closed;
         return closed.read(out.data(), 4, &n, &ov);
       },
       win_error::InvalidHandle},
  };
  for (const auto& c : cases) {
    plat::setLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(plat::lastError(), c.error) << c.what;
  }
}

TEST_F(DeviceFileTest, ClosingAHandleEndsItsPendingRequests) {
  DeviceFile f = DeviceFile::open(path);
  ASSERT_TRUE(f.valid());
  std::array<std::uint8_t, 16> report{};
  Overlapped ov{plat::Event::create(true, false)};
  DWORD n = 0;
  ASSERT_FALSE(f.ioControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &ov));
  f.close();
  EXPECT_FALSE(f.valid());
  ASSERT_EQ(plat::wait(ov.hEvent, plat::Infinite).code(), plat::WaitObject0);
}

// A handle closed with its interrupt wait pending takes no later press: a press made right
// after the close arrives on the next handle's wait, round after round.
TEST_F(DeviceFileTest, APressAfterAButtonHandleClosesArrivesOnTheNextHandle) {
  for (std::uint8_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    std::array<std::uint8_t, 16> report{};
    DWORD n = 0;
    {
      DeviceFile closing = DeviceFile::open(path);
      ASSERT_TRUE(closing.valid());
      Overlapped wait{plat::Event::create(true, false)};
      ASSERT_FALSE(closing.ioControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &wait));
      ASSERT_EQ(plat::lastError(), win_error::IoPending);
      closing.close();
    }
    engine->pressButton(round);
    DeviceFile next = DeviceFile::open(path);
    ASSERT_TRUE(next.valid());
    Overlapped wait{plat::Event::create(true, false)};
    const bool done = next.ioControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &wait);
    ASSERT_TRUE(done || plat::lastError() == win_error::IoPending) << plat::lastError();
    ASSERT_EQ(plat::wait(wait.hEvent, 10000).code(), plat::WaitObject0) << "the press was lost with the closed handle";
    ASSERT_TRUE(next.overlappedResult(wait, &n, false));
    EXPECT_EQ(report[1], round);
    EXPECT_EQ(engine->interruptReportsWaiting(), 0u);
  }
}

// A device process of the test's own, plugged into the machine, that greets the handle
// and then answers its first request as the test says (given the request's frame and
// the connection); it keeps the connection until the handle closes it.
class WireDevice {
 public:
  using Answer = std::function<void(const wire::Frame& request, wire::FrameSocket& s)>;
  WireDevice(const testsupport::TempMachineRoot& root, Answer answer) {
    const std::string sock = (root.path() / "wire.sock").string();
    m_listenFd = wire::listenAt(sock);
    plat::devices::PlugRequest req;
    req.socketPath = sock;
    if (m_listenFd < 0 || plat::devices::plugDevice(req, &m_node) != 0) return;
    m_device = std::thread([this, answer] {
      wire::FrameSocket s(::accept(m_listenFd, nullptr, nullptr));
      wire::Frame f;
      if (s.receive(f) != wire::ReadResult::Ok) return;
      wire::FrameHeader ok;
      ok.kind = wire::Kind::Hello;
      s.send(ok);
      if (s.receive(f) != wire::ReadResult::Ok) return;
      answer(f, s);
      while (s.receive(f) == wire::ReadResult::Ok) {
      }  // until the handle closes
    });
  }
  ~WireDevice() {
    if (m_device.joinable()) m_device.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
  }
  bool plugged() const { return m_device.joinable(); }
  const std::u16string& path() const { return m_node.interfacePath; }

 private:
  int m_listenFd = -1;
  plat::devices::DeviceNode m_node;
  std::thread m_device;
};

// The answer to a bulk read: its header (payloadSize bytes announced) and the first
// `sent` bytes of 1, 2, 3, ...
void AnswerRead(const wire::Frame& request, wire::FrameSocket& s, std::uint32_t payloadSize, std::uint32_t sent) {
  wire::FrameHeader h;
  h.kind = wire::Kind::BulkIn;
  h.id = request.header.id;
  h.payloadSize = payloadSize;
  std::vector<std::uint8_t> bytes(sent);
  for (std::uint32_t i = 0; i < sent; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  ::send(s.fd(), &h, sizeof h, MSG_NOSIGNAL);
  ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// A device process that answers with garbage: the handle fails, nothing crashes.
TEST(DeviceFileWire, GarbledReplyFailsTheRequest) {
  testsupport::TempMachineRoot root;
  WireDevice device(root, [](const wire::Frame&, wire::FrameSocket& s) {
    const char junk[sizeof(wire::FrameHeader)] = "not a frame at all";
    ::send(s.fd(), junk, sizeof junk, MSG_NOSIGNAL);
  });
  ASSERT_TRUE(device.plugged());
  DeviceFile f = DeviceFile::open(device.path());
  ASSERT_TRUE(f.valid());
  std::vector<std::uint8_t> buf(8);
  Overlapped ov{plat::Event::create(true, false)};
  DWORD n = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(f.read(buf.data(), 8, &n, &ov));
  EXPECT_FALSE(f.overlappedResult(ov, &n, true));
  EXPECT_EQ(plat::lastError(), win_error::GenFailure);
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("device frame refused"), std::string::npos) << reported;  // named, not read
}

// An answer longer than the read's buffer fills the buffer and is cut there.
TEST(DeviceFileWire, AnAnswerLongerThanTheBufferIsCutToIt) {
  testsupport::TempMachineRoot root;
  WireDevice device(root, [](const wire::Frame& request, wire::FrameSocket& s) { AnswerRead(request, s, 12, 12); });
  ASSERT_TRUE(device.plugged());
  DeviceFile f = DeviceFile::open(device.path());
  ASSERT_TRUE(f.valid());
  std::vector<std::uint8_t> buf(8 + 4, 0xEE);
  Overlapped ov{plat::Event::create(true, false)};
  DWORD n = 0;
  // The answer may be in before the read returns: then it ends at once.
  if (!f.read(buf.data(), 8, &n, &ov)) {
    ASSERT_EQ(plat::lastError(), win_error::IoPending);
    ASSERT_EQ(plat::wait(ov.hEvent, 10000).code(), plat::WaitObject0) << "the read did not end";
  }
  ASSERT_TRUE(f.overlappedResult(ov, &n, false)) << plat::lastError();
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE}));
}

// A cancel of a read whose answer stops in the middle of its payload ends the read as
// aborted; the connection, broken in mid-frame, is dead after it.
TEST(DeviceFileWire, ACancelEndsAReadWhoseAnswerStopsHalfWay) {
  testsupport::TempMachineRoot root;
  plat::Event answered = plat::Event::create(true, false);
  plat::Event release = plat::Event::create(true, false);
  // The device holds the rest of its answer back; after 20 s it closes the connection,
  // so that a cancel that would wait for the rest ends all the same.
  WireDevice device(root, [&](const wire::Frame& request, wire::FrameSocket& s) {
    AnswerRead(request, s, 64, 16);
    answered.set();
    plat::wait(release, 20000);
    s.shutdown();
  });
  ASSERT_TRUE(device.plugged());
  DeviceFile f = DeviceFile::open(device.path());
  ASSERT_TRUE(f.valid());
  std::vector<std::uint8_t> buf(64);
  Overlapped ov{plat::Event::create(true, false)};
  DWORD n = 0;
  EXPECT_FALSE(f.read(buf.data(), 64, &n, &ov));
  const bool wasAnswered = plat::wait(answered, 10000).code() == plat::WaitObject0;
  EXPECT_TRUE(f.cancelIoEx(&ov));
  release.set();
  ASSERT_TRUE(wasAnswered) << "the device did not answer";
  ASSERT_EQ(plat::wait(ov.hEvent, 10000).code(), plat::WaitObject0) << "the read did not end";
  EXPECT_FALSE(f.overlappedResult(ov, &n, false));
  EXPECT_EQ(plat::lastError(), win_error::OperationAborted);
  Overlapped later{plat::Event::create(true, false)};
  EXPECT_FALSE(f.read(buf.data(), 64, &n, &later));
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
}

// A device that has stopped (a frozen process) leaves a request unanswered, or stops in the
// middle of its answer: the request fails with 121 once the time-out its handle was given has
// run out, as the driver of a device that does not answer ends it; one cut off in its answer
// leaves the handle dead, since the connection broke in the middle of a frame. The control
// transfers (the descriptor, a pipe's reset or cancel), which take no time-out of the handle's,
// fail with 121 as well, after the device file's own bound.
enum class Call { Read, Write, EventWait, Descriptor, ResetPipe, CancelPipe };

// Starts one request of the kind on f with buf (64 bytes at least) as its data.
bool Start(DeviceFile& f, Call call, std::vector<std::uint8_t>& buf, DWORD size, DWORD* n, Overlapped* ov) {
  const DWORD pipe = READ_DATA_PIPE;
  switch (call) {
    case Call::Read:
      return f.read(buf.data(), size, n, ov);
    case Call::Write:
      return f.write(buf.data(), size, n, ov);
    case Call::EventWait:
      return f.ioControl(IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, buf.data(), 16, n, ov);
    case Call::Descriptor:
      return f.ioControl(IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, buf.data(), sizeof(DeviceDescriptor), n, ov);
    case Call::ResetPipe:
      return f.ioControl(IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, n, ov);
    case Call::CancelPipe:
      return f.ioControl(IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, n, ov);
  }
  return false;
}

struct UnansweredCase {
  const char* name;
  Call call;
  bool overlapped;
  bool halfAnswered;  // the device sends part of the answer first
};
const UnansweredCase kUnansweredCases[] = {
    {"ReadThatWaits", Call::Read, false, false},
    {"WriteThatWaits", Call::Write, false, false},
    {"OverlappedRead", Call::Read, true, false},
    {"OverlappedInterruptWait", Call::EventWait, true, false},
    {"ReadCutOffHalfWay", Call::Read, false, true},
    {"OverlappedReadCutOffHalfWay", Call::Read, true, true},
    {"DescriptorThatWaits", Call::Descriptor, false, false},
    {"OverlappedPipeReset", Call::ResetPipe, true, false},
    {"PipeCancelThatWaits", Call::CancelPipe, false, false},
};

void PrintTo(const UnansweredCase& c, std::ostream* out) { *out << c.name; }

class UnansweredRequest : public ::testing::TestWithParam<UnansweredCase> {};

TEST_P(UnansweredRequest, FailsWhenTheHandlesTimeoutRunsOut) {
  const UnansweredCase& row = GetParam();
  testsupport::TempMachineRoot root;
  plat::Event release = plat::Event::create(true, false);
  // The device says nothing more until the test is done with it; after 20 s it closes
  // the connection, so that a request that is not ended on this side ends all the same.
  WireDevice device(root, [&](const wire::Frame& request, wire::FrameSocket& s) {
    if (row.halfAnswered) AnswerRead(request, s, 64, 16);
    plat::wait(release, 20000);
    s.shutdown();
  });
  ASSERT_TRUE(device.plugged());
  DeviceFile f = DeviceFile::open(device.path(), row.overlapped ? FILE_FLAG_OVERLAPPED : 0);
  ASSERT_TRUE(f.valid());
  DWORD n = 0;
  const UsbscanTimeout limits{1, 1, 1};
  Overlapped control;
  ASSERT_TRUE(
      f.ioControl(IOCTL_SET_TIMEOUT, &limits, sizeof limits, nullptr, 0, &n, row.overlapped ? &control : nullptr));
  std::vector<std::uint8_t> buf(64);
  Overlapped ov{plat::Event::create(true, false)};
  Overlapped* const through = row.overlapped ? &ov : nullptr;
  ASSERT_FALSE(Start(f, row.call, buf, 64, &n, through));
  DWORD error = plat::lastError();
  if (row.overlapped) {
    ASSERT_EQ(error, win_error::IoPending);
    const bool ended = plat::wait(ov.hEvent, testsupport::kLongWaitMs).code() == plat::WaitObject0;
    EXPECT_FALSE(f.overlappedResult(ov, &n, false));
    error = plat::lastError();
    EXPECT_TRUE(ended) << "the request did not end";
  }
  release.set();
  EXPECT_EQ(error, usb_error::SemTimeout);
  EXPECT_EQ(n, 0u);
  Overlapped later{plat::Event::create(true, false)};
  const bool laterStarted = f.read(buf.data(), 64, &n, row.overlapped ? &later : nullptr);
  EXPECT_FALSE(laterStarted);
  if (row.halfAnswered) {
    EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected) << "a connection broken in mid-frame";
  }
}

INSTANTIATE_TEST_SUITE_P(DeviceFileWire, UnansweredRequest, ::testing::ValuesIn(kUnansweredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An overlapped handle to the device at path whose requests time out after a second; closed
// when the time-outs cannot be set.
DeviceFile OpenTimingOutAfterASecond(const std::u16string& path) {
  DeviceFile f = DeviceFile::open(path);
  const UsbscanTimeout limits{1, 1, 1};
  Overlapped control;
  DWORD n = 0;
  if (f.valid() && !f.ioControl(IOCTL_SET_TIMEOUT, &limits, sizeof limits, nullptr, 0, &n, &control)) f.close();
  return f;
}

// A device that resumes after this side has ended a request (its time-out ran out, or a cancel
// the device left unanswered) answers that request late. The answer is never taken for the
// request that follows; one that says nothing moved (the device's own time-out, an abort) is
// dropped and the next request gets its own answer, while one that moved data the caller was
// told had not moved (a payload handed out, a write taken) leaves the stream out of step: the
// handle dies, and the next request fails.
enum class EndedBy { TimeOut, Cancel };
struct LateAnswerCase {
  const char* name;
  Call first;
  EndedBy endedBy;
  wire::FrameHeader late;
  std::uint32_t payload;  // bytes of 0xAA that come with the late answer
  DWORD next;             // the next read's result
};

wire::FrameHeader AnswerHeader(wire::Kind kind, DWORD status, std::uint32_t count) {
  wire::FrameHeader h;
  h.kind = kind;
  h.status = status;
  h.arg0 = count;
  return h;
}

const LateAnswerCase kLateAnswerCases[] = {
    {"TheDevicesOwnTimeOut", Call::Read, EndedBy::TimeOut, AnswerHeader(wire::Kind::BulkIn, usb_error::SemTimeout, 0),
     0, 0},
    {"AbortedWrite", Call::Write, EndedBy::TimeOut, AnswerHeader(wire::Kind::BulkOut, win_error::OperationAborted, 0),
     0, 0},
    {"DataOfARead", Call::Read, EndedBy::TimeOut, AnswerHeader(wire::Kind::BulkIn, 0, 8), 8,
     win_error::DeviceNotConnected},
    {"AWriteTaken", Call::Write, EndedBy::TimeOut, AnswerHeader(wire::Kind::BulkOut, 0, 8), 0,
     win_error::DeviceNotConnected},
    {"ADescriptor", Call::Descriptor, EndedBy::TimeOut, AnswerHeader(wire::Kind::Descriptor, 0, 8), 8,
     win_error::DeviceNotConnected},
    {"APipeReset", Call::ResetPipe, EndedBy::TimeOut, AnswerHeader(wire::Kind::ResetPipe, 0, 0), 0, 0},
    {"CancelledReadAborted", Call::Read, EndedBy::Cancel,
     AnswerHeader(wire::Kind::BulkIn, win_error::OperationAborted, 0), 0, 0},
    {"DataOfACancelledRead", Call::Read, EndedBy::Cancel, AnswerHeader(wire::Kind::BulkIn, 0, 8), 8,
     win_error::DeviceNotConnected},
    {"ACancelledWriteTaken", Call::Write, EndedBy::Cancel, AnswerHeader(wire::Kind::BulkOut, 0, 8), 0,
     win_error::DeviceNotConnected},
    {"ACancelledInterruptReport", Call::EventWait, EndedBy::Cancel, AnswerHeader(wire::Kind::InterruptIn, 0, 2), 2,
     win_error::DeviceNotConnected},
};

void PrintTo(const LateAnswerCase& c, std::ostream* out) { *out << c.name; }

class LateAnswer : public ::testing::TestWithParam<LateAnswerCase> {};

TEST_P(LateAnswer, IsNeverTakenForTheNextRequestAndDataInItKillsTheHandle) {
  const LateAnswerCase& row = GetParam();
  testsupport::TempMachineRoot root;
  WireDevice device(root, [&row](const wire::Frame& first, wire::FrameSocket& s) {
    wire::Frame next;
    // The cancel that ended the first request on the host's side goes unheeded.
    while (s.receive(next) == wire::ReadResult::Ok && next.header.kind != wire::Kind::BulkIn) {
    }
    if (next.header.kind != wire::Kind::BulkIn) return;
    wire::FrameHeader h = row.late;
    h.id = first.header.id;
    h.payloadSize = row.payload;
    const std::vector<std::uint8_t> late(row.payload, 0xAA), own(8, 0xBB);
    s.send(h, late.data());
    h = AnswerHeader(wire::Kind::BulkIn, 0, 8);
    h.id = next.header.id;
    h.payloadSize = 8;
    s.send(h, own.data());
  });
  ASSERT_TRUE(device.plugged());
  const bool cancelled = row.endedBy == EndedBy::Cancel;
  DeviceFile f = cancelled ? DeviceFile::open(device.path()) : OpenTimingOutAfterASecond(device.path());
  ASSERT_TRUE(f.valid());
  DWORD n = 0;
  std::vector<std::uint8_t> buf(16, 0);
  Overlapped first{plat::Event::create(true, false)};
  ASSERT_FALSE(Start(f, row.first, buf, 8, &n, &first));
  ASSERT_EQ(plat::lastError(), win_error::IoPending);
  if (cancelled) {
    EXPECT_TRUE(f.cancelIoEx(&first));
  }
  ASSERT_EQ(plat::wait(first.hEvent, testsupport::kLongWaitMs).code(), plat::WaitObject0)
      << "the unanswered request did not end";
  EXPECT_FALSE(f.overlappedResult(first, &n, false));
  EXPECT_EQ(plat::lastError(), cancelled ? win_error::OperationAborted : usb_error::SemTimeout);
  buf.assign(8, 0);

  // The next read waits for its answer however late it comes (a device that has left a
  // request unanswered gets little grace for the next): its end is the late answer's doing.
  const UsbscanTimeout none{0, 0, 0};
  Overlapped control;
  ASSERT_TRUE(f.ioControl(IOCTL_SET_TIMEOUT, &none, sizeof none, nullptr, 0, &n, &control));
  Overlapped second{plat::Event::create(true, false)};
  DWORD result = 0;
  // The late answer may kill the handle before the read's call returns: then the call fails.
  if (!f.read(buf.data(), 8, &n, &second) && (result = plat::lastError()) == win_error::IoPending) {
    ASSERT_EQ(plat::wait(second.hEvent, testsupport::kLongWaitMs).code(), plat::WaitObject0)
        << "the second read did not end";
    result = f.overlappedResult(second, &n, false) ? 0 : plat::lastError();
  }
  EXPECT_EQ(result, row.next);
  if (row.next == 0) {
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(8, 0xBB));
  } else {
    EXPECT_NE(buf, std::vector<std::uint8_t>(8, 0xAA)) << "the late data was taken for the next read";
    Overlapped later{plat::Event::create(true, false)};
    EXPECT_FALSE(f.read(buf.data(), 8, &n, &later));
    EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected) << "the handle stays dead";
  }
}

INSTANTIATE_TEST_SUITE_P(DeviceFileWire, LateAnswer, ::testing::ValuesIn(kLateAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A device process on a loaded machine may answer a read that it has data for well after the
// read's time-out (it was not run for a while): the read gets that data, which the device has
// handed out and would otherwise be lost.
TEST(DeviceFileWire, DataALoadedDeviceSendsAfterTheTimeOutReachesTheRead) {
  testsupport::TempMachineRoot root;
  WireDevice device(root, [](const wire::Frame& request, wire::FrameSocket& s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    AnswerRead(request, s, 8, 8);
  });
  ASSERT_TRUE(device.plugged());
  DeviceFile f = OpenTimingOutAfterASecond(device.path());
  ASSERT_TRUE(f.valid());
  DWORD n = 0;
  std::vector<std::uint8_t> buf(8, 0);
  Overlapped ov{plat::Event::create(true, false)};
  ASSERT_FALSE(f.read(buf.data(), 8, &n, &ov));
  ASSERT_EQ(plat::wait(ov.hEvent, testsupport::kLongWaitMs).code(), plat::WaitObject0) << "the read did not end";
  ASSERT_TRUE(f.overlappedResult(ov, &n, false)) << plat::lastError();
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A request the device takes nothing of for the send's limit fails, its frame cut off part
// way: the connection is closed then, so that nothing (a cancel, another request) is ever
// sent after the broken frame, and the handle is dead.
TEST(DeviceFileWire, ASendThatStopsPartWayClosesTheConnection) {
  testsupport::TempMachineRoot root;
  plat::Event drain = plat::Event::create(true, false);
  std::promise<bool> sawEnd;
  WireDevice device(root, [&](const wire::Frame&, wire::FrameSocket& s) {
    // Takes nothing more until the write has failed, then reads what came up to the end of
    // the connection (or up to a limit, when it is never closed).
    plat::wait(drain, testsupport::kLongWaitMs);
    const timeval limit{10, 0};
    ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> sink(1 << 20);
    ssize_t got = 0;
    while ((got = ::recv(s.fd(), sink.data(), sink.size(), 0)) > 0) {
    }
    sawEnd.set_value(got == 0);
  });
  ASSERT_TRUE(device.plugged());
  DeviceFile f = DeviceFile::open(device.path());
  ASSERT_TRUE(f.valid());
  DWORD n = 0;
  std::vector<std::uint8_t> small(8);
  Overlapped first{plat::Event::create(true, false)};
  ASSERT_FALSE(f.read(small.data(), 8, &n, &first));  // the device's first request, left unanswered
  // Far more than the connection holds while its reader takes nothing.
  std::vector<std::uint8_t> big(32u << 20, 0x5A);
  Overlapped ov{plat::Event::create(true, false)};
  EXPECT_FALSE(f.write(big.data(), static_cast<DWORD>(big.size()), &n, &ov));
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
  drain.set();
  auto ended = sawEnd.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::milliseconds(testsupport::kLongWaitMs)), std::future_status::ready);
  EXPECT_TRUE(ended.get()) << "the connection stayed open after a frame that stopped part way";
  EXPECT_FALSE(f.overlappedResult(first, &n, true));
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
}

// A device process that has stopped takes no connections: once its queue of them is full,
// opening its device file fails (2) instead of waiting on.
TEST(DeviceFileWire, OpeningTheDeviceFileOfAStoppedProcessWhoseQueueIsFullFails) {
  testsupport::TempMachineRoot root;
  const std::string sock = (root.path() / "stopped.sock").string();
  plat::UniqueFd listening(wire::listenAt(sock));  // never accepts
  ASSERT_GE(listening.get(), 0);
  plat::devices::PlugRequest req;
  req.socketPath = sock;
  plat::devices::DeviceNode node;
  ASSERT_EQ(plat::devices::plugDevice(req, &node), 0u);
  // Connections that wait in the queue until it is full.
  std::vector<wire::FrameSocket> queued(64);
  for (auto& s : queued)
    if (!s.connect(sock, 100)) break;
  std::promise<DWORD> opened;
  std::thread opening([&] {
    DeviceFile f = DeviceFile::open(node.interfacePath);
    opened.set_value(f.valid() ? 0 : plat::lastError());
  });
  auto result = opened.get_future();
  const bool ended = result.wait_for(std::chrono::milliseconds(testsupport::kLongWaitMs)) == std::future_status::ready;
  listening.reset();  // a connect still waiting is refused now
  opening.join();
  ASSERT_TRUE(ended) << "the open waited on";
  EXPECT_EQ(result.get(), win_error::FileNotFound);
}

}  // namespace

namespace {

// A connection made with a time limit to a device process that takes it and never answers (a
// stopped one): its receive runs out of the limit and says so, rather than waiting on.
TEST(FrameSocketLimit, AReceiveThatIsNeverAnsweredRunsOutOfTheLimit) {
  testsupport::TempMachineRoot root;
  const std::string path = (root.path() / "silent.sock").string();
  const plat::UniqueFd listening(wire::listenAt(path));  // never accepts: the queue takes the connection
  ASSERT_GE(listening.get(), 0);
  wire::FrameSocket s;
  ASSERT_TRUE(s.connect(path, 200));
  wire::FrameHeader hello;
  hello.kind = wire::Kind::Hello;
  ASSERT_TRUE(s.send(hello));
  // Received on a thread of its own, so that a limit that does not hold fails the test (the
  // connection is shut then) instead of hanging it.
  std::promise<int> ran;
  std::thread receiving([&] {
    wire::Frame reply;
    errno = 0;
    const bool closed = s.receive(reply) == wire::ReadResult::Closed;
    ran.set_value(closed ? errno : -1);
  });
  auto result = ran.get_future();
  const bool ended = result.wait_for(std::chrono::milliseconds(testsupport::kLongWaitMs)) == std::future_status::ready;
  if (!ended) s.shutdown();
  receiving.join();
  ASSERT_TRUE(ended) << "the receive waited on beyond its limit";
  const int error = result.get();
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
}

}  // namespace
