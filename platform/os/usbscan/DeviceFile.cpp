// The device file over a socket connection to the process serving the device:
// each request is a frame with an id; a receiver thread per handle completes
// the requests as their replies arrive.
#include "platform/os/usbscan/DeviceFile.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/usbscan/FrameSocket.h"

namespace plat::usbscan {

namespace detail {

// How long a cancel waits for the device's answer before ending the request itself:
// well inside the second a driver gives a thread that cancels on its way out.
constexpr std::chrono::milliseconds kCancelAnswerLimit{800};
// How long opening a device file waits for the device to take the connection and greet it.
constexpr unsigned kGreetingLimitMs = 5000;
// A device that is alive answers a request whose time-out ran out itself (121); this side
// ends it only when that answer is this much later than the time-out. A device process on a
// loaded machine answers late by scheduling alone, by a second or so; one that has not
// answered for this long is counted as stopped here as it is when it does not greet a new
// handle within the greeting's limit.
constexpr std::chrono::milliseconds kTimeoutAnswerGrace{kGreetingLimitMs};
// The grace once the device has left a request and its cancel unanswered and has sent
// nothing since: it has stopped, and each later request ends soon after its time-out.
constexpr std::chrono::milliseconds kStoppedDeviceGrace{250};
// How long a control transfer (the descriptor, a pipe's reset or cancel) may go unanswered,
// as the system's USB stack bounds one: the device answers it at once when it is alive, and
// the caller gives it no time-out of its own.
constexpr std::chrono::milliseconds kControlTransferLimit{5000};

using Clock = std::chrono::steady_clock;

// What an attempt to end a request did.
enum class Completion {
  Ended,        // this attempt ended it
  AlreadyDone,  // it had ended before
  Arriving,     // its answer is arriving into the caller's buffer: only the receiver ends it
};

struct Operation {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  DWORD error = 0;
  DWORD bytes = 0;
  std::uint32_t id = 0;
  void* buffer = nullptr;  // where a reply's payload goes
  DWORD capacity = 0;
  Event event;
  std::thread::id thread = std::this_thread::get_id();
  bool arriving = false;     // the receiver is placing a payload straight into buffer
  bool abortWanted = false;  // a cancel came while it arrived
  bool timedOut = false;     // this side ended it when its time-out ran out
  // When this side ends it, if the device has not answered by then: set when it is sent,
  // under the connection's lock.
  std::optional<Clock::time_point> deadline;

  // Lets the receiver place a payload of size bytes straight into the caller's buffer;
  // false when the request has ended or the payload would not fit.
  bool claimBuffer(std::size_t size) {
    std::lock_guard<std::mutex> lock(mu);
    if (done || size == 0 || size > capacity) return false;
    arriving = true;
    return true;
  }

  // Ends the request once; later results are dropped. While a payload arrives into the
  // caller's buffer only the receiver (byReceiver) ends the request, and a failure of that
  // arrival then ends it as aborted.
  Completion complete(DWORD err, DWORD count, const std::vector<std::uint8_t>* payload = nullptr,
                      bool byReceiver = false) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return Completion::AlreadyDone;
      if (arriving && !byReceiver) {
        abortWanted = abortWanted || err == win_error::OperationAborted || err == usb_error::SemTimeout;
        return Completion::Arriving;
      }
      if (arriving && err != 0 && abortWanted) err = win_error::OperationAborted;
      // A request whose time-out ran out, ended by the device at the cancel that followed
      // or cut off in its answer, failed for its time-out.
      if (timedOut && err == win_error::OperationAborted) err = usb_error::SemTimeout;
      arriving = false;
      if (err == 0 && payload != nullptr) {
        count = static_cast<DWORD>(std::min<std::size_t>(payload->size(), capacity));
        if (count != 0) std::memcpy(buffer, payload->data(), count);
      }
      done = true;
      error = err;
      bytes = err == 0 ? count : 0;
    }
    cv.notify_all();
    if (event) event.set();
    return Completion::Ended;
  }
  void waitDone() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
  }
  bool isDone() {
    std::lock_guard<std::mutex> lock(mu);
    return done;
  }
  bool waitDone(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [this] { return done; });
  }
  bool failedForItsTimeOut() {
    std::lock_guard<std::mutex> lock(mu);
    return done && error == usb_error::SemTimeout;
  }
  // Marks it as ended for its time-out; false when it has already ended.
  bool markTimedOut() {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return false;
    timedOut = true;
    return true;
  }
};

// The time-out of a request of this kind, given in its header (0: none).
DWORD timeoutOf(const wire::FrameHeader& h) {
  const bool timed = h.kind == wire::Kind::BulkIn || h.kind == wire::Kind::BulkOut || h.kind == wire::Kind::InterruptIn;
  return timed ? h.arg1 : 0;
}

// Whether a request is a control transfer, which this side bounds whatever the time-outs.
bool isControlTransfer(const wire::FrameHeader& h) {
  return h.kind == wire::Kind::Descriptor || h.kind == wire::Kind::ResetPipe || h.kind == wire::Kind::CancelPipe;
}

// Whether an answer says the device moved data: a payload it handed out, or bytes of a
// write it took.
bool movedData(const wire::FrameHeader& h) {
  return h.payloadSize != 0 || (h.kind == wire::Kind::BulkOut && h.status == 0 && h.arg0 != 0);
}

class Connection {
 public:
  wire::FrameSocket socket;
  bool overlapped = true;

  ~Connection() { shutdown(); }

  void startReceiver() {
    m_receiver = std::thread([this] { receive(); });
  }

  // Registers and sends a request; false with the error when the handle is dead. A request
  // with a time-out is watched: the device that should end it may have stopped. So is every
  // control transfer, which the device answers at once while it is alive. A send that fails
  // may have stopped in the middle of the frame: nothing may follow it, so the connection is
  // closed.
  DWORD submit(const std::shared_ptr<Operation>& op, wire::FrameHeader header, const void* payload) {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      if (m_deadError != 0) return m_deadError;
      op->id = ++m_nextId;
      const auto now = Clock::now();
      if (const DWORD limitMs = timeoutOf(header)) {
        const auto grace = m_deviceStopped ? kStoppedDeviceGrace : kTimeoutAnswerGrace;
        op->deadline = now + std::chrono::milliseconds(limitMs) + grace;
      } else if (isControlTransfer(header)) {
        op->deadline = now + (m_deviceStopped ? kStoppedDeviceGrace : kControlTransferLimit);
      }
      if (op->deadline && !m_watchdog.joinable()) m_watchdog = std::thread([this] { watch(); });
      m_pending[op->id] = op;
    }
    m_watchCv.notify_all();
    header.id = op->id;
    if (!socket.send(header, payload)) lose(win_error::DeviceNotConnected);
    return 0;
  }

  // Ends pending requests of the thread (or all, or one). The device answers each
  // cancelled request: with 995, or with its data when the transfer had completed
  // before the cancel reached it (as a cancelled transfer that lost the race does), so
  // that data the device already gave out is never dropped. A device that does not
  // answer in time gets its requests ended here with 995.
  std::size_t cancel(const std::thread::id* thread, const Operation* only) {
    std::vector<std::shared_ptr<Operation>> hit;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      for (const auto& [id, op] : m_pending) {
        const bool match = only ? op.get() == only : (!thread || op->thread == *thread);
        // One that has completed (and is only waiting to leave the list) has nothing to cancel.
        if (match && !op->isDone()) hit.push_back(op);
      }
    }
    for (auto& op : hit) askToEnd(*op);
    for (auto& op : hit) endUnanswered(op, win_error::OperationAborted);
    return hit.size();
  }

  void shutdown() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_closing = true;
    }
    m_watchCv.notify_all();
    socket.shutdown();
    if (m_receiver.joinable()) m_receiver.join();
    fail(win_error::OperationAborted);
    if (m_watchdog.joinable()) m_watchdog.join();
  }

  DWORD timeoutMs(int which) const {
    std::lock_guard<std::mutex> lock(m_mu);
    const ULONG s = which == 0   ? m_timeouts.TimeoutRead
                    : which == 1 ? m_timeouts.TimeoutWrite
                                 : m_timeouts.TimeoutEvent;
    return static_cast<DWORD>(std::min<std::uint64_t>(std::uint64_t{s} * 1000u, 0xFFFFFFF0u));
  }
  void setTimeouts(const UsbscanTimeout& t) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_timeouts = t;
  }
  DWORD deadError() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_deadError;
  }

 private:
  // Asks the device to end the request (it answers with 995, or with its data when it had
  // completed it). A send that fails closes the connection, as in submit.
  void askToEnd(const Operation& op) {
    wire::FrameHeader h;
    h.kind = wire::Kind::Cancel;
    h.arg0 = op.id;
    if (!socket.send(h)) lose(win_error::DeviceNotConnected);
  }

  // Ends a request the device was asked to end with error when the device does not answer
  // in time. Its answer may be arriving into the caller's buffer, and then ends it; a
  // device that stops in the middle of a frame has broken the connection: closing it ends
  // the receive at once. A request ended here, for its time-out or at a cancel (or at both,
  // when they race), is remembered under the lock the receiver looks it up with, so that its
  // answer, should it come after all, is known for one the caller never got.
  void endUnanswered(const std::shared_ptr<Operation>& op, DWORD error) {
    if (op->waitDone(kCancelAnswerLimit)) return;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      const Completion c = op->complete(error, 0);
      if (c != Completion::Arriving) {
        // A device that left a request unanswered past its time-out (ended here by the
        // time-out or by a cancel that came first) has stopped.
        if (c == Completion::Ended) {
          m_endedUnanswered.insert(op->id);
          if (op->failedForItsTimeOut()) m_deviceStopped = true;
        }
        m_pending.erase(op->id);
        return;
      }
    }
    if (!op->waitDone(kCancelAnswerLimit)) {
      socket.shutdown();
      op->waitDone();
    }
  }

  // Ends the requests whose time-out has run out without an answer, as the driver of a
  // device does: the device is asked to end each (a late answer, with another request's
  // id on its way, is then never taken for that one), and one that the device leaves
  // unanswered fails with 121 all the same.
  void watch() {
    std::unique_lock<std::mutex> lock(m_mu);
    while (!m_closing) {
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      std::vector<std::shared_ptr<Operation>> overdue;
      for (const auto& [id, op] : m_pending) {
        if (!op->deadline) continue;
        if (*op->deadline <= now) {
          op->deadline.reset();  // ended once
          overdue.push_back(op);
        } else if (!next || *op->deadline < *next) {
          next = op->deadline;
        }
      }
      if (overdue.empty()) {
        if (next)
          m_watchCv.wait_until(lock, *next);
        else
          m_watchCv.wait(lock);
        continue;
      }
      lock.unlock();
      for (auto& op : overdue)
        if (op->markTimedOut()) askToEnd(*op);
      for (auto& op : overdue) endUnanswered(op, usb_error::SemTimeout);
      lock.lock();
    }
  }

  // A reply's payload goes straight into the buffer of the request it answers when it
  // fits there; otherwise (or when the request has ended) it is read into the frame and
  // copied, cut to the buffer, as the request takes it.
  void receive() {
    wire::Frame frame;
    for (;;) {
      const auto r = socket.receiveHeader(frame.header);
      if (r != wire::ReadResult::Ok) {
        lose(r == wire::ReadResult::Garbled ? win_error::GenFailure : win_error::DeviceNotConnected);
        return;
      }
      std::shared_ptr<Operation> op;
      {
        std::lock_guard<std::mutex> lock(m_mu);
        m_deviceStopped = false;  // it answers again
        // A device that answers "not connected" is gone for this handle: requests made
        // after this answer fail at once, as they will once its connection closes.
        if (frame.header.status == win_error::DeviceNotConnected && m_deadError == 0)
          m_deadError = win_error::DeviceNotConnected;
        // Not found: ended by a cancel or a time-out that was not answered in time.
        if (auto it = m_pending.find(frame.header.id); it != m_pending.end()) op = it->second;
      }
      const bool hasPayload = frame.header.kind == wire::Kind::BulkIn || frame.header.kind == wire::Kind::InterruptIn ||
                              frame.header.kind == wire::Kind::Descriptor;
      const std::uint32_t size = frame.header.payloadSize;
      // Completed before it leaves the pending list: a cancel that finds it there waits
      // for the payload to be in the caller's buffer.
      if (op && hasPayload && op->claimBuffer(size)) {
        if (!receiveInto(*op, size, frame.payload)) {
          op->complete(win_error::DeviceNotConnected, 0, nullptr, true);
          lose(win_error::DeviceNotConnected);
          return;
        }
        op->complete(frame.header.status, size, nullptr, true);
      } else {
        frame.payload.resize(size);
        if (!socket.receivePayload(frame.payload.data(), size)) {
          lose(win_error::DeviceNotConnected);
          return;
        }
        if (op) op->complete(frame.header.status, frame.header.arg0, hasPayload ? &frame.payload : nullptr);
      }
      bool lostData = false;
      {
        std::lock_guard<std::mutex> lock(m_mu);
        m_pending.erase(frame.header.id);
        // The answer of a request ended here, for its time-out or by a cancel (before it
        // arrived, or while it was on its way): dropped, unless the device moved data with it
        // that the caller was told it did not. The stream is out of step then, and the handle
        // dies rather than let that pass.
        lostData = m_endedUnanswered.erase(frame.header.id) != 0 && movedData(frame.header);
      }
      if (lostData) {
        lose(win_error::DeviceNotConnected);
        return;
      }
    }
  }

  // A payload of size bytes into the claimed buffer of op. A buffer whose pages its
  // owner cut away under this view (a shrunk shared mapping) is refused by the socket;
  // the rest of the payload then arrives into scratch and is copied, as the view takes
  // the writes of this process.
  bool receiveInto(Operation& op, std::size_t size, std::vector<std::uint8_t>& scratch) {
    std::size_t arrived = 0;
    if (socket.receivePayload(op.buffer, size, &arrived)) return true;
    if (errno != EFAULT) return false;
    scratch.resize(size - arrived);
    if (!socket.receivePayload(scratch.data(), scratch.size())) return false;
    std::memcpy(static_cast<std::uint8_t*>(op.buffer) + arrived, scratch.data(), scratch.size());
    return true;
  }

  // The connection broke while receiving: the handle is dead.
  void lose(DWORD error) {
    fail(error);
    socket.shutdown();
  }

  // The handle is dead: every pending and later request fails.
  void fail(DWORD error) {
    std::map<std::uint32_t, std::shared_ptr<Operation>> pending;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      if (m_closing) error = win_error::OperationAborted;
      if (m_deadError == 0) m_deadError = error;
      pending.swap(m_pending);
    }
    for (auto& [id, op] : pending) op->complete(error, 0);
  }

  mutable std::mutex m_mu;
  std::map<std::uint32_t, std::shared_ptr<Operation>> m_pending;
  std::uint32_t m_nextId = 0;
  DWORD m_deadError = 0;
  bool m_closing = false;
  // Requests ended here (for their time-out or by a cancel) that the device has not answered
  // yet.
  std::set<std::uint32_t> m_endedUnanswered;
  // The device left a request and its cancel unanswered and has sent nothing since.
  bool m_deviceStopped = false;
  UsbscanTimeout m_timeouts{0, 0, 0};
  std::thread m_receiver;
  std::condition_variable m_watchCv;  // a request with a deadline came, or the handle closes
  std::thread m_watchdog;             // started with the first request that has a deadline
};

}  // namespace detail

namespace {

bool failWith(DWORD err) {
  plat::setLastError(err);
  return false;
}

// The socket of the present device with this interface path.
std::string socketOf(std::u16string_view path) { return plat::devices::socketOfPresentDevice(path); }

}  // namespace

DeviceFile::~DeviceFile() { close(); }

DeviceFile::DeviceFile(DeviceFile&& other) noexcept : m_conn(std::move(other.m_conn)) {}

DeviceFile& DeviceFile::operator=(DeviceFile&& other) noexcept {
  if (this != &other) {
    close();
    m_conn = std::move(other.m_conn);
  }
  return *this;
}

DeviceFile DeviceFile::open(std::u16string_view path, DWORD flags) {
  DeviceFile file;
  const std::string socketPath = socketOf(path);
  auto conn = std::make_shared<detail::Connection>();
  // The device answers the greeting at once; a hung device process is no device. The
  // limit also bounds the connect (a hung process that stopped taking connections has a
  // full queue) and, for good, every send: a device that takes nothing of a request for
  // that long has stopped, and its handle dies rather than waiting on.
  if (socketPath.empty() || !conn->socket.connect(socketPath, detail::kGreetingLimitMs)) {
    // A device file of another account is refused, not missing.
    const bool refused = !socketPath.empty() && plat::errorOfErrno(errno, 0) == win_error::AccessDenied;
    plat::setLastError(refused ? win_error::AccessDenied : win_error::FileNotFound);
    return file;
  }
  conn->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  wire::FrameHeader hello;
  hello.kind = wire::Kind::Hello;
  hello.arg0 = static_cast<std::uint32_t>(wire::Role::DeviceFile);
  wire::Frame reply;
  if (!conn->socket.send(hello) || conn->socket.receive(reply) != wire::ReadResult::Ok ||
      reply.header.kind != wire::Kind::Hello) {
    plat::setLastError(win_error::FileNotFound);
    return file;
  }
  if (reply.header.status != 0) {
    plat::setLastError(reply.header.status);
    return file;
  }
  timeval none{0, 0};
  ::setsockopt(conn->socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  conn->startReceiver();
  file.m_conn = std::move(conn);
  plat::setLastError(win_error::Success);
  return file;
}

std::uintptr_t DeviceFile::handleValue() const { return reinterpret_cast<std::uintptr_t>(m_conn.get()); }

bool DeviceFile::overlappedMode() const { return m_conn && m_conn->overlapped; }

void DeviceFile::close() {
  if (!m_conn) return;
  auto conn = std::move(m_conn);
  m_conn.reset();
  conn->shutdown();
}

bool DeviceFile::start(std::shared_ptr<detail::Operation> op, DWORD* count, Overlapped* ov) {
  // A request answered locally still reports through its Overlapped.
  if (ov && ov->request != op) {
    ov->request = op;
    op->event = ov->hEvent;
    if (op->event) op->event.set();
  }
  if (!m_conn->overlapped) op->waitDone();
  std::lock_guard<std::mutex> lock(op->mu);
  if (!op->done) return failWith(win_error::IoPending);
  if (count) *count = op->bytes;
  if (op->error != 0) return failWith(op->error);
  plat::setLastError(win_error::Success);
  return true;
}

namespace {

// A request finished without the device: a local answer.
std::shared_ptr<detail::Operation> finished(DWORD error, DWORD bytes) {
  auto op = std::make_shared<detail::Operation>();
  op->done = true;
  op->error = error;
  op->bytes = bytes;
  return op;
}

}  // namespace

bool DeviceFile::read(void* buffer, DWORD size, DWORD* bytesRead, Overlapped* ov) {
  if (bytesRead) *bytesRead = 0;
  if (!m_conn) return failWith(win_error::InvalidHandle);
  if ((m_conn->overlapped && !ov) || (buffer == nullptr && size != 0)) return failWith(win_error::InvalidParameter);
  if (const DWORD dead = m_conn->deadError()) return failWith(dead);
  if (size == 0) return start(finished(0, 0), bytesRead, ov);
  auto op = std::make_shared<detail::Operation>();
  op->buffer = buffer;
  op->capacity = size;
  wire::FrameHeader h;
  h.kind = wire::Kind::BulkIn;
  h.arg0 = size;
  h.arg1 = m_conn->timeoutMs(0);
  if (ov) {
    ov->request = op;
    op->event = ov->hEvent;
    if (op->event) op->event.reset();
  }
  if (const DWORD e = m_conn->submit(op, h, nullptr)) return failWith(e);
  return start(op, bytesRead, ov);
}

bool DeviceFile::write(const void* buffer, DWORD size, DWORD* bytesWritten, Overlapped* ov) {
  if (bytesWritten) *bytesWritten = 0;
  if (!m_conn) return failWith(win_error::InvalidHandle);
  if ((m_conn->overlapped && !ov) || (buffer == nullptr && size != 0) || size > wire::kMaxPayload)
    return failWith(win_error::InvalidParameter);
  if (const DWORD dead = m_conn->deadError()) return failWith(dead);
  if (size == 0) return start(finished(0, 0), bytesWritten, ov);
  auto op = std::make_shared<detail::Operation>();
  wire::FrameHeader h;
  h.kind = wire::Kind::BulkOut;
  h.arg1 = m_conn->timeoutMs(1);
  h.payloadSize = size;
  if (ov) {
    ov->request = op;
    op->event = ov->hEvent;
    if (op->event) op->event.reset();
  }
  if (const DWORD e = m_conn->submit(op, h, buffer)) return failWith(e);
  return start(op, bytesWritten, ov);
}

bool DeviceFile::ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned,
                           Overlapped* ov) {
  if (bytesReturned) *bytesReturned = 0;
  if (!m_conn) return failWith(win_error::InvalidHandle);
  if (m_conn->overlapped && !ov) return failWith(win_error::InvalidParameter);
  if ((in == nullptr && inSize != 0) || (out == nullptr && outSize != 0)) return failWith(win_error::InvalidParameter);
  wire::FrameHeader h;
  auto op = std::make_shared<detail::Operation>();
  switch (code) {
    case IOCTL_RESET_PIPE:
    case IOCTL_CANCEL_IO: {
      DWORD pipe = 0;
      if (inSize < sizeof pipe) return failWith(win_error::InvalidParameter);
      std::memcpy(&pipe, in, sizeof pipe);
      if (pipe > ALL_PIPE) return failWith(win_error::InvalidParameter);
      h.kind = code == IOCTL_RESET_PIPE ? wire::Kind::ResetPipe : wire::Kind::CancelPipe;
      h.arg0 = pipe;
      break;
    }
    case IOCTL_WAIT_ON_DEVICE_EVENT:
      if (outSize == 0) return failWith(win_error::InvalidParameter);
      h.kind = wire::Kind::InterruptIn;
      h.arg0 = std::min<DWORD>(outSize, wire::kInterruptReportSize);
      h.arg1 = m_conn->timeoutMs(2);
      op->buffer = out;
      op->capacity = h.arg0;
      break;
    case IOCTL_GET_DEVICE_DESCRIPTOR:
      if (outSize < sizeof(DeviceDescriptor)) return failWith(win_error::InsufficientBuffer);
      h.kind = wire::Kind::Descriptor;
      op->buffer = out;
      op->capacity = sizeof(DeviceDescriptor);
      break;
    case IOCTL_SET_TIMEOUT: {
      UsbscanTimeout t{};
      if (inSize < sizeof t) return failWith(win_error::InvalidParameter);
      std::memcpy(&t, in, sizeof t);
      if (const DWORD dead = m_conn->deadError()) return failWith(dead);
      m_conn->setTimeouts(t);
      return start(finished(0, 0), bytesReturned, ov);
    }
    default:
      return failWith(usb_error::InvalidFunction);
  }
  if (const DWORD dead = m_conn->deadError()) return failWith(dead);
  if (ov) {
    ov->request = op;
    op->event = ov->hEvent;
    if (op->event) op->event.reset();
  }
  if (const DWORD e = m_conn->submit(op, h, nullptr)) return failWith(e);
  return start(op, bytesReturned, ov);
}

bool DeviceFile::overlappedResult(Overlapped& ov, DWORD* bytes, bool wait) {
  if (bytes) *bytes = 0;
  if (!ov.request) return failWith(win_error::InvalidParameter);
  auto op = ov.request;
  if (wait) op->waitDone();
  std::lock_guard<std::mutex> lock(op->mu);
  if (!op->done) return failWith(usb_error::IoIncomplete);
  if (bytes) *bytes = op->bytes;
  if (op->error != 0) return failWith(op->error);
  plat::setLastError(win_error::Success);
  return true;
}

bool DeviceFile::cancelIo() {
  if (!m_conn) return failWith(win_error::InvalidHandle);
  const auto self = std::this_thread::get_id();
  m_conn->cancel(&self, nullptr);
  plat::setLastError(win_error::Success);
  return true;
}

bool DeviceFile::cancelIoEx(const Overlapped* ov) {
  if (!m_conn) return failWith(win_error::InvalidHandle);
  const std::size_t n =
      ov ? (ov->request ? m_conn->cancel(nullptr, ov->request.get()) : 0) : m_conn->cancel(nullptr, nullptr);
  if (n == 0) return failWith(win_error::NotFound);
  plat::setLastError(win_error::Success);
  return true;
}

}  // namespace plat::usbscan
