// Socket places and the request/response exchange of simulated SCSI devices.
#include "platform/os/scsi/ScsiWire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "platform/os/base/Machine.h"
#include "platform/os/base/SharedRecord.h"
#include "platform/os/base/Socket.h"

namespace plat::scsi::wire {

std::filesystem::path classDriverSocket(unsigned number) {
  return plat::machineRoot() / "devices" / "scsi" / ("Scanner" + std::to_string(number) + ".sock");
}

std::filesystem::path aspiFolder() { return plat::machineRoot() / "devices" / "aspi"; }

std::filesystem::path aspiSocket(unsigned adapter, unsigned target) {
  return aspiFolder() / ("ha" + std::to_string(adapter) + "_t" + std::to_string(target) + ".sock");
}

bool parseAspiSocketName(const std::string& name, unsigned& adapter, unsigned& target) {
  unsigned a = 0;
  unsigned t = 0;
  int used = 0;
  if (std::sscanf(name.c_str(), "ha%3u_t%3u.sock%n", &a, &t, &used) != 2 || used != static_cast<int>(name.size()) ||
      a > 255 || t > 255)
    return false;
  adapter = a;
  target = t;
  return true;
}

std::filesystem::path controlSocketOf(const std::filesystem::path& deviceSocket) {
  return std::filesystem::path(deviceSocket).replace_extension(".control");
}

namespace {

bool validRequest(const Request& r) {
  return r.magic == kMagic && (r.kind == Kind::Execute || r.kind == Kind::Info) && r.direction <= Direction::Out &&
         r.transferLength <= kMaxTransfer && r.commandLength <= kMaxCommandBlock && r.senseLength <= kMaxSense;
}

// The end of a client's exchange, or none.
class Deadline {
 public:
  explicit Deadline(unsigned timeoutMs)
      : m_bounded(timeoutMs > 0), m_at(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}
  // The milliseconds left for poll: -1 without a bound, 0 once it has passed.
  int remainingMs() const {
    if (!m_bounded) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_at - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
  }

 private:
  bool m_bounded;
  std::chrono::steady_clock::time_point m_at;
};

enum class Moved { All, Failed, TimedOut };

Exchanged outcomeOf(Moved moved) {
  return moved == Moved::All ? Exchanged::Answered : moved == Moved::TimedOut ? Exchanged::TimedOut : Exchanged::Failed;
}

// Waits until fd is ready for events (or has ended, which the next call then reports).
Moved waitReady(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, deadline.remainingMs());
    if (n > 0) return Moved::All;
    if (n == 0) return Moved::TimedOut;
    if (errno != EINTR) return Moved::Failed;
  }
}

// Every byte out, never waiting past the deadline; a closed peer is a failure, never SIGPIPE.
Moved sendBefore(int fd, const void* data, std::size_t size, const Deadline& deadline) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Moved::Failed;
    if (const Moved ready = waitReady(fd, POLLOUT, deadline); ready != Moved::All) return ready;
  }
  return Moved::All;
}

// Exactly size bytes in, never waiting past the deadline; the stream's end is a failure.
Moved receiveBefore(int fd, void* data, std::size_t size, const Deadline& deadline) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    if (const Moved ready = waitReady(fd, POLLIN, deadline); ready != Moved::All) return ready;
    const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Moved::Failed;
  }
  return Moved::All;
}

}  // namespace

Exchanged exchange(int fd, const Request& request, const void* dataOut, void* dataIn, Response& response,
                   unsigned timeoutMs) {
  const Deadline deadline(timeoutMs);
  const bool out = request.direction == Direction::Out;
  Moved moved = sendBefore(fd, &request, sizeof request, deadline);
  if (moved == Moved::All && out && request.transferLength != 0)
    moved = sendBefore(fd, dataOut, request.transferLength, deadline);
  if (moved == Moved::All) moved = receiveBefore(fd, &response, sizeof response, deadline);
  if (moved != Moved::All) return outcomeOf(moved);
  if (response.magic != kMagic || response.senseLength > kMaxSense) return Exchanged::Failed;
  if (request.direction != Direction::In)
    return response.transferred == 0 || out ? Exchanged::Answered : Exchanged::Failed;
  if (response.transferred > request.transferLength) return Exchanged::Failed;
  if (response.transferred == 0) return Exchanged::Answered;
  return outcomeOf(receiveBefore(fd, dataIn, response.transferred, deadline));
}

bool receiveRequest(int fd, Request& request, std::vector<std::uint8_t>& dataOut) {
  if (!plat::receiveAll(fd, &request, sizeof request)) return false;
  if (!validRequest(request)) {
    plat::reportRefusedRecord("SCSI request", "SCSI device connection", "bad magic number or field");
    return false;
  }
  dataOut.clear();
  if (request.direction == Direction::Out) {
    dataOut.resize(request.transferLength);
    if (!dataOut.empty() && !plat::receiveAll(fd, dataOut.data(), dataOut.size())) return false;
  }
  return true;
}

bool sendResponse(int fd, const Response& response, const void* dataIn) {
  return plat::sendAll(fd, &response, sizeof response, dataIn, dataIn ? response.transferred : 0);
}

}  // namespace plat::scsi::wire
