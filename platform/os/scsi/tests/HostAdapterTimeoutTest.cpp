// A SCSI device that stops answering, on the host adapters' side: the exchange of one
// request ends at its time-out whether nothing, part of the response or part of its data
// came; the class driver then fails the request with the time-out error and reaches the
// device again over a new connection, so that a late answer is never taken for the next
// request's; the ASPI library returns a request pending, ends it at its time-out or when it
// is aborted, and sets its event.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/base/LastError.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/scsi/AspiApi.h"
#include "platform/os/scsi/HostAdapterTimeout.h"
#include "platform/os/scsi/ScannerFile.h"
#include "platform/os/scsi/ScsiWire.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace scsi = plat::scsi;
namespace wire = plat::scsi::wire;

constexpr unsigned kShortTimeoutMs = 300;
constexpr std::uint32_t kDataLength = 4096;

// How the device answers a request: at once, or it stops answering before its response,
// inside the response's record or inside its data.
enum class Stop { Never, BeforeResponse, InResponse, InData };

struct StopCase {
  const char* name;
  Stop stop;
};
const StopCase kStops[] = {
    {"BeforeResponse", Stop::BeforeResponse}, {"InResponse", Stop::InResponse}, {"InData", Stop::InData}};

// A data-in request whose answer is kDataLength bytes of tag: what came tells whose answer it is.
wire::Request TaggedRead(std::uint8_t tag) {
  wire::Request r;
  r.direction = wire::Direction::In;
  r.transferLength = kDataLength;
  r.commandLength = 10;
  r.commandBlock[0] = 0x28;
  r.commandBlock[1] = tag;
  return r;
}

// Answers each request on a connection as the stop now set says; an answer held back is
// finished when the device resumes (or goes).
class StoppingDevice {
 public:
  explicit StoppingDevice(const std::filesystem::path& socket) : m_socket(socket) {
    std::filesystem::create_directories(socket.parent_path());
    m_listen.reset(plat::listenSocket(socket, plat::machine_mode::PrivateSocket, 16));
    m_acceptor = std::thread([this] { acceptConnections(); });
  }
  ~StoppingDevice() {
    resume();
    ::shutdown(m_listen.get(), SHUT_RDWR);
    m_acceptor.join();
    cut();
    for (std::thread& t : m_servers) t.join();
  }
  bool listening() const { return m_listen.get() >= 0; }

  void stopAt(Stop stop) {
    std::lock_guard lock(m_mu);
    m_stop = stop;
    m_held = stop != Stop::Never;
  }
  // Held answers are sent to their end; later requests are answered at once.
  void resume() {
    {
      std::lock_guard lock(m_mu);
      m_stop = Stop::Never;
      m_held = false;
    }
    m_cv.notify_all();
  }
  int connections() {
    std::lock_guard lock(m_mu);
    return static_cast<int>(m_connections.size());
  }
  // Ends every connection from the device's side.
  void cut() {
    std::lock_guard lock(m_mu);
    for (const int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptConnections() {
    for (;;) {
      const int fd = ::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(m_mu);
      m_connections.push_back(fd);
      m_servers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    const plat::UniqueFd owned(fd);
    wire::Request request;
    std::vector<std::uint8_t> dataOut;
    while (wire::receiveRequest(fd, request, dataOut)) {
      wire::Response response;
      response.transferred = request.direction == wire::Direction::In ? request.transferLength : 0;
      const std::vector<std::uint8_t> data(response.transferred, request.commandBlock[1]);
      std::vector<std::uint8_t> bytes(sizeof response);
      std::memcpy(bytes.data(), &response, sizeof response);
      bytes.insert(bytes.end(), data.begin(), data.end());
      const std::size_t sentFirst = firstPart(bytes.size(), sizeof response);
      if (::send(fd, bytes.data(), sentFirst, MSG_NOSIGNAL) != static_cast<ssize_t>(sentFirst)) return;
      holdWhileStopped();
      if (::send(fd, bytes.data() + sentFirst, bytes.size() - sentFirst, MSG_NOSIGNAL) < 0) return;
    }
  }
  // The bytes of an answer sent before the device stops.
  std::size_t firstPart(std::size_t whole, std::size_t record) {
    std::lock_guard lock(m_mu);
    switch (m_stop) {
      case Stop::BeforeResponse:
        return 0;
      case Stop::InResponse:
        return record / 2;
      case Stop::InData:
        return record + (whole - record) / 2;
      case Stop::Never:
        break;
    }
    return whole;
  }
  void holdWhileStopped() {
    std::unique_lock lock(m_mu);
    m_cv.wait(lock, [this] { return !m_held; });
  }

  std::filesystem::path m_socket;
  plat::UniqueFd m_listen;
  std::thread m_acceptor;
  std::mutex m_mu;
  std::condition_variable m_cv;
  Stop m_stop = Stop::Never;
  bool m_held = false;
  std::vector<int> m_connections;
  std::vector<std::thread> m_servers;
};

// What call returns, waited for at most the long wait: a call still waiting then fails the
// case and is ended by cutting the device's connections.
template <class Call>
auto WithinLongWait(StoppingDevice& device, Call call) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::milliseconds(testsupport::kLongWaitMs)) != std::future_status::ready) {
    ADD_FAILURE() << "the call still waits for the device after the long wait";
    device.cut();
  }
  return result.get();
}

// One exchange with a device that stops answering.
class WireTimeoutTest : public ::testing::TestWithParam<StopCase> {
 protected:
  testsupport::TempMachineRoot root;
  StoppingDevice device{wire::classDriverSocket(7)};
};

TEST_P(WireTimeoutTest, AnExchangeEndsAtItsTimeOutWhereverTheAnswerStops) {
  ASSERT_TRUE(device.listening());
  device.stopAt(GetParam().stop);
  const plat::UniqueFd fd(plat::connectSocket(wire::classDriverSocket(7)));
  ASSERT_GE(fd.get(), 0);
  std::vector<std::uint8_t> data(kDataLength);
  wire::Response response;
  EXPECT_EQ(
      WithinLongWait(
          device,
          [&] { return wire::exchange(fd.get(), TaggedRead(1), nullptr, data.data(), response, kShortTimeoutMs); }),
      wire::Exchanged::TimedOut);
}

TEST_P(WireTimeoutTest, AShutdownEndsAnExchangeWithoutATimeOut) {
  ASSERT_TRUE(device.listening());
  device.stopAt(GetParam().stop);
  const plat::UniqueFd fd(plat::connectSocket(wire::classDriverSocket(7)));
  ASSERT_GE(fd.get(), 0);
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::shutdown(fd.get(), SHUT_RDWR);
  });
  std::vector<std::uint8_t> data(kDataLength);
  wire::Response response;
  EXPECT_EQ(
      WithinLongWait(device, [&] { return wire::exchange(fd.get(), TaggedRead(1), nullptr, data.data(), response); }),
      wire::Exchanged::Failed);
  cancel.join();
}

INSTANTIATE_TEST_SUITE_P(Stops, WireTimeoutTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WireTimeout, AWholeAnswerWithinTheTimeOutIsTaken) {
  testsupport::TempMachineRoot root;
  StoppingDevice device(wire::classDriverSocket(7));
  const plat::UniqueFd fd(plat::connectSocket(wire::classDriverSocket(7)));
  ASSERT_GE(fd.get(), 0);
  std::vector<std::uint8_t> data(kDataLength);
  wire::Response response;
  ASSERT_EQ(wire::exchange(fd.get(), TaggedRead(9), nullptr, data.data(), response, kShortTimeoutMs),
            wire::Exchanged::Answered);
  EXPECT_EQ(response.transferred, kDataLength);
  EXPECT_EQ(data, std::vector<std::uint8_t>(kDataLength, 9));
}

// The class driver's pass-through of a tagged read; false with lastError when it failed.
bool PassThrough(scsi::ScannerFile& file, std::uint8_t tag, std::vector<std::uint8_t>& data, BYTE& status) {
  const wire::Request read = TaggedRead(tag);
  BYTE sense[32] = {};
  scsi::SCSISCAN_CMD cmd{};
  cmd.Size = sizeof cmd;
  cmd.SrbFlags = scsi::SRB_FLAGS_DATA_IN | scsi::SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
  cmd.CdbLength = read.commandLength;
  cmd.SenseLength = sizeof sense;
  cmd.TransferLength = kDataLength;
  std::memcpy(cmd.Cdb, read.commandBlock, read.commandLength);
  cmd.pSrbStatus = &status;
  cmd.pSenseBuffer = sense;
  data.assign(kDataLength, 0);
  DWORD moved = 0;
  return file.ioControl(scsi::IOCTL_SCSISCAN_CMD, &cmd, sizeof cmd, data.data(), kDataLength, &moved);
}

class ClassDriverTimeoutTest : public ::testing::TestWithParam<StopCase> {
 protected:
  testsupport::TempMachineRoot root;
  StoppingDevice device{wire::classDriverSocket(0)};
};

TEST_P(ClassDriverTimeoutTest, AnUnansweredCommandFailsWithTheTimeOutAndALateAnswerIsNeverTheNextOnes) {
  ASSERT_EQ(scsi::setScsiTimeoutSetting(1), 0u);
  scsi::ScannerFile file = scsi::ScannerFile::open(u"\\\\.\\Scanner0");
  ASSERT_TRUE(file.valid());
  std::vector<std::uint8_t> data;
  BYTE status = 0;
  ASSERT_TRUE(PassThrough(file, 1, data, status));

  device.stopAt(GetParam().stop);
  const auto [passed, error] = WithinLongWait(device, [&] {
    const bool ok = PassThrough(file, 2, data, status);
    return std::pair(ok, plat::lastError());
  });
  EXPECT_FALSE(passed);
  EXPECT_EQ(error, 121u) << "the time-out error";

  // The device answers again, first with what it held back.
  device.resume();
  ASSERT_TRUE(PassThrough(file, 3, data, status)) << plat::lastError();
  EXPECT_EQ(status, scsi::SRB_STATUS_SUCCESS);
  EXPECT_EQ(data, std::vector<std::uint8_t>(kDataLength, 3)) << "the answer of this request, not the late one";
  EXPECT_EQ(device.connections(), 2) << "the device is reached over a new connection after the time-out";
}

INSTANTIATE_TEST_SUITE_P(Stops, ClassDriverTimeoutTest, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClassDriverTimeout, AHandleWaitsThirtySecondsUnlessTheMachineSaysOtherwise) {
  testsupport::TempMachineRoot root;
  EXPECT_EQ(scsi::classDriverTimeoutMs(), 30000u);
  EXPECT_EQ(scsi::aspiTimeoutMs(), 0u) << "ASPI has no time-out of its own";
  ASSERT_EQ(scsi::setScsiTimeoutSetting(2), 0u);
  EXPECT_EQ(scsi::classDriverTimeoutMs(), 2000u);
  EXPECT_EQ(scsi::aspiTimeoutMs(), 2000u);
  EXPECT_EQ(scsi::setScsiTimeoutSetting(0), win_error::InvalidParameter);
  EXPECT_EQ(scsi::setScsiTimeoutSetting(scsi::kMostTimeoutSeconds + 1), win_error::InvalidParameter);
  ASSERT_EQ(scsi::setScsiTimeoutSetting(std::nullopt), 0u);
  EXPECT_FALSE(scsi::scsiTimeoutSetting().has_value());
}

TEST(ClassDriverTimeout, AnOpenOfADeviceThatTakesNoMoreConnectionsEndsAtTheMachinesTimeOut) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(scsi::setScsiTimeoutSetting(1), 0u);
  const auto socket = wire::classDriverSocket(0);
  std::filesystem::create_directories(socket.parent_path());
  // A device that never accepts, with room for one connection in its queue, taken here.
  const plat::UniqueFd listening(plat::listenSocket(socket, plat::machine_mode::PrivateSocket, 0));
  ASSERT_GE(listening.get(), 0);
  const plat::UniqueFd queued(plat::connectSocket(socket));
  ASSERT_GE(queued.get(), 0);

  auto opened = std::async(std::launch::async, [] {
    const scsi::ScannerFile file = scsi::ScannerFile::open(u"\\\\.\\Scanner0");
    return std::pair(file.valid(), plat::lastError());
  });
  ASSERT_EQ(opened.wait_for(std::chrono::seconds(scsi::kClassDriverTimeoutSeconds / 2)), std::future_status::ready)
      << "the open still waits, well past the machine's time-out";
  const auto [valid, error] = opened.get();
  EXPECT_FALSE(valid);
  EXPECT_EQ(error, win_error::FileNotFound);
}

// The machine's "WNASPI32.DLL" with one device at adapter 0, target 2, as a caller of the
// library sends it requests: with an event, waited for within a bound.
class AspiTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::u16string folder;
    plat::fs::shellFolderPath(plat::fs::ShellFolder::System, folder);
    library = plat::fs::loadLibrary(folder + u"\\WNASPI32.DLL");
    ASSERT_TRUE(library) << plat::lastError();
    send = library.symbolAs<scsi::SendASPI32CommandFn>("SendASPI32Command");
    ASSERT_NE(send, nullptr);
    ASSERT_TRUE(device.listening());
  }

  // A tagged read of the request's own buffer, sent; the status SendASPI32Command returned.
  struct Request {
    scsi::SRB_ExecSCSICmd srb{};
    plat::Event done = plat::Event::create(true, false);
    std::vector<BYTE> data = std::vector<BYTE>(kDataLength);
  };
  DWORD Send(Request& r, std::uint8_t tag) {
    return WithinLongWait(device, [&] { return SendNow(r, tag); });
  }
  DWORD SendNow(Request& r, std::uint8_t tag) {
    r.srb.SRB_Cmd = scsi::SC_EXEC_SCSI_CMD;
    r.srb.SRB_Flags = scsi::SRB_DIR_IN | scsi::SRB_EVENT_NOTIFY;
    r.srb.SRB_Target = 2;
    r.srb.SRB_BufLen = kDataLength;
    r.srb.SRB_BufPointer = r.data.data();
    r.srb.SRB_SenseLen = scsi::kAspiSenseLength;
    r.srb.SRB_CDBLen = 10;
    r.srb.CDBByte[0] = 0x28;
    r.srb.CDBByte[1] = tag;
    r.srb.SRB_PostProc = &r.done;
    return send(&r.srb);
  }
  static BYTE StatusOf(Request& r) { return std::atomic_ref<BYTE>(r.srb.SRB_Status).load(); }
  // Whether the request ended within the long wait.
  static bool Ended(Request& r) {
    plat::wait(r.done, testsupport::kLongWaitMs);
    return StatusOf(r) != scsi::SS_PENDING;
  }

  // A case that stopped early leaves its requests pending: each is aborted and waited for
  // while the library is loaded (its unload would wait for them).
  void TearDown() override {
    if (send == nullptr) return;  // unloaded by the case
    for (Request& r : requests) {
      if (StatusOf(r) != scsi::SS_PENDING) continue;
      scsi::SRB_Abort abort{};
      abort.SRB_Cmd = scsi::SC_ABORT_SRB;
      abort.SRB_ToAbort = &r.srb;
      if (send(&abort) != scsi::SS_COMP) continue;  // never sent, or ended meanwhile
      EXPECT_TRUE(Ended(r)) << "a request left pending still waits after its abort";
    }
  }

  // A request the library may point at until it is unloaded.
  Request& NewRequest() { return requests.emplace_back(); }

  testsupport::TempMachineRoot root;
  StoppingDevice device{wire::aspiSocket(0, 2)};
  // Before the library, so that they outlive its threads when a case stops early.
  std::list<Request> requests;
  plat::Module library;
  scsi::SendASPI32CommandFn send = nullptr;
};

TEST_F(AspiTimeoutTest, ARequestIsPendingUntilTheDeviceAnswers) {
  Request& r = NewRequest();
  EXPECT_EQ(Send(r, 5), scsi::SS_PENDING);
  ASSERT_TRUE(Ended(r));
  EXPECT_EQ(StatusOf(r), scsi::SS_COMP);
  EXPECT_EQ(r.data, std::vector<BYTE>(kDataLength, 5));
}

TEST_F(AspiTimeoutTest, AnUnansweredRequestEndsAtTheTimeOutWhereverTheAnswerStops) {
  ASSERT_EQ(scsi::setScsiTimeoutSetting(1), 0u);
  for (const StopCase& c : kStops) {
    SCOPED_TRACE(c.name);
    device.stopAt(c.stop);
    Request& r = NewRequest();
    EXPECT_EQ(Send(r, 1), scsi::SS_PENDING);
    ASSERT_TRUE(Ended(r));
    EXPECT_EQ(StatusOf(r), scsi::SS_ERR);
    EXPECT_EQ(r.srb.SRB_HaStat, 0x0B) << "the adapter's command time-out";
    EXPECT_EQ(r.srb.SRB_TargStat, 0);

    device.resume();
    Request& next = NewRequest();
    EXPECT_EQ(Send(next, 2), scsi::SS_PENDING);
    ASSERT_TRUE(Ended(next));
    EXPECT_EQ(StatusOf(next), scsi::SS_COMP);
    EXPECT_EQ(next.data, std::vector<BYTE>(kDataLength, 2)) << "its own answer, not the late one";
  }
}

TEST_F(AspiTimeoutTest, AnAbortEndsAPendingRequestAtOnce) {
  // Without a time-out of the library's, only the abort ends the request.
  device.stopAt(Stop::InData);
  Request& r = NewRequest();
  ASSERT_EQ(Send(r, 1), scsi::SS_PENDING);
  EXPECT_EQ(plat::wait(r.done, 200).status, plat::WaitStatus::Timeout);
  EXPECT_EQ(StatusOf(r), scsi::SS_PENDING);

  scsi::SRB_Abort abort{};
  abort.SRB_Cmd = scsi::SC_ABORT_SRB;
  abort.SRB_ToAbort = &r.srb;
  EXPECT_EQ(send(&abort), scsi::SS_COMP);
  ASSERT_TRUE(Ended(r));
  EXPECT_EQ(StatusOf(r), scsi::SS_ABORTED);
  // Ended, it can be aborted no more.
  EXPECT_EQ(send(&abort), scsi::SS_ABORT_FAIL);
}

// A program that unloads the library while a request is still pending gets it ended and its
// thread gone: the unload runs under the loader's lock, and the request's thread must need
// nothing of that lock to end.
TEST_F(AspiTimeoutTest, AnUnloadEndsARequestStillPending) {
  device.stopAt(Stop::BeforeResponse);
  Request& r = NewRequest();
  ASSERT_EQ(Send(r, 1), scsi::SS_PENDING);
  auto unloaded = std::async(std::launch::async, [this] {
    send = nullptr;
    library = plat::Module();
  });
  if (unloaded.wait_for(std::chrono::milliseconds(testsupport::kLongWaitMs)) != std::future_status::ready) {
    // The unload holds the loader's lock for good: the process cannot even exit.
    std::fprintf(stderr, "the library's unload still waits for its pending request\n");
    std::_Exit(1);
  }
  EXPECT_NE(StatusOf(r), scsi::SS_PENDING) << "the pending request was ended";
}

}  // namespace
