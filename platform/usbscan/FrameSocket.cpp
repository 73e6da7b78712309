// Frames over a Unix-domain stream socket.
#include "platform/usbscan/FrameSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/base/MachineFiles.h"
#include "platform/base/SharedRecord.h"

namespace plat::usbscan::wire {

namespace {

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit as well. On Linux sun_path has 108 bytes, so a path of 107
  // characters passes and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A stream may hand over fewer bytes than asked for, so this loops until size is used up. End of
// stream counts as failure, even after part of the data has arrived.
bool readAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // Without MSG_NOSIGNAL, writing to a peer that has closed would raise SIGPIPE and by default
    // end the process. This way it is an ordinary error.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

FrameSocket::~FrameSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

// Connects once per object: a second call on a connected socket fails with EINVAL. After a failed
// attempt m_fd is unchanged, so the call can be repeated.
bool FrameSocket::connect(const std::string& path) {
  sockaddr_un addr;
  if (m_fd >= 0 || !fillAddress(path, addr)) {
    errno = EINVAL;
    return false;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, and the caller needs the reason the connect failed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return false;
  }
  m_fd = fd;
  return true;
}

bool FrameSocket::send(const FrameHeader& header, const void* payload) {
  // Held across header and payload, so that frames sent from several threads can't interleave.
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_fd < 0) return false;
  if (!writeAll(m_fd, &header, sizeof header)) return false;
  return header.payloadSize == 0 || writeAll(m_fd, payload, header.payloadSize);
}

// No lock is taken here, so only one thread may receive at a time. Closed also covers a read error
// and a frame cut off midway.
ReadResult FrameSocket::receive(Frame& frame) {
  if (m_fd < 0 || !readAll(m_fd, &frame.header, sizeof frame.header)) return ReadResult::Closed;
  // Checked before the resize, so a bad header can't dictate the allocation. After Garbled the
  // stream is no longer known to stand at a frame boundary.
  if (frame.header.magic != kMagic || frame.header.payloadSize > kMaxPayload) {
    char why[96];
    std::snprintf(why, sizeof why, "magic number 0x%08" PRIX32 ", payload of %" PRIu32 " bytes", frame.header.magic,
                  frame.header.payloadSize);
    plat::reportRefusedRecord("device frame", "device connection", why);
    return ReadResult::Garbled;
  }
  frame.payload.resize(frame.header.payloadSize);
  if (frame.header.payloadSize != 0 && !readAll(m_fd, frame.payload.data(), frame.payload.size()))
    return ReadResult::Closed;
  return ReadResult::Ok;
}

void FrameSocket::shutdown() {
  // The descriptor is shut down but stays open until the destructor. A thread blocked in receive()
  // wakes up with Closed, and the number can't be reused under it.
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

int listenAt(const std::string& path) {
  if (path.empty()) return -1;
  // The device file is its account's alone, as the device object of a scanner is the
  // service's to open.
  return plat::listenSocket(path, plat::machine_mode::PrivateSocket, 16);
}

}  // namespace plat::usbscan::wire
