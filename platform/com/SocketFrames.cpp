// Framed messages over Unix-domain stream sockets.
#include "platform/com/SocketFrames.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/MachineFiles.h"
#include "platform/com/Marshal.h"

namespace plat::com::detail {

namespace {

// The reply header and request header add a few bytes to an argument list.
constexpr std::size_t kMaxBody = kMaxFrameBytes + 64;

// A stream socket may accept only part of the data, so this loops until n bytes are gone and
// retries when a signal interrupts. MSG_NOSIGNAL makes a closed peer an ordinary failure; without
// it SIGPIPE would end the process by default.
bool sendAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool receiveAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    // Zero means the peer closed its end. That counts as failure even partway through a frame, so
    // no caller takes a cut body for a whole one.
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Refuses a path that would not fit with its terminator: with Linux's 108-byte sun_path, 107 bytes
// pass and 108 fail.
bool socketAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

FrameSocket::~FrameSocket() {
  if (m_fd >= 0) ::close(m_fd);
}

bool FrameSocket::send(const std::vector<std::uint8_t>& body) {
  // These are the bounds receive() applies, so a frame it would reject is refused before any byte
  // is written.
  if (body.empty() || body.size() > kMaxBody) return false;
  const auto length = static_cast<std::uint32_t>(body.size());
  // Held over both writes, so frames sent by two threads cannot mix a length with another frame's
  // body.
  std::lock_guard guard(m_sendLock);
  return sendAll(m_fd, &length, sizeof(length)) && sendAll(m_fd, body.data(), body.size());
}

bool FrameSocket::receive(std::vector<std::uint8_t>& body) {
  std::uint32_t length = 0;
  if (!receiveAll(m_fd, &length, sizeof(length))) return false;
  // Checked before the resize, so a wrong length cannot cause a huge allocation. The body is left
  // unread, so the stream is no longer at a frame boundary after this failure.
  if (length == 0 || length > kMaxBody) return false;
  body.resize(length);
  return receiveAll(m_fd, body.data(), length);
}

// Wakes a thread blocked in receive() but keeps the descriptor open until the destructor, so its
// number cannot be reused meanwhile.
void FrameSocket::shutdown() { ::shutdown(m_fd, SHUT_RDWR); }

bool peerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  pid = cred.pid;
  uid = cred.uid;
  gid = cred.gid;
  return true;
}

int connectTo(const std::filesystem::path& path) {
  sockaddr_un addr{};
  if (!socketAddress(path, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close() may change errno, and the caller needs the one from connect().
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int listenAt(const std::filesystem::path& path) {
  // Every local account may call; only the folder's owner may publish there.
  return plat::listenSocket(path, plat::machine_mode::OpenSocket, 64);
}

}  // namespace plat::com::detail
