// Framed messages over Unix-domain stream sockets.
#include "platform/os/com/SocketFrames.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Socket.h"
#include "platform/os/com/Marshal.h"

namespace plat::com::detail {

namespace {

// The reply header and request header add a few bytes to an argument list.
constexpr std::size_t kMaxBody = kMaxFrameBytes + 64;

}  // namespace

bool FrameSocket::send(const std::vector<std::uint8_t>& body) {
  if (body.empty() || body.size() > kMaxBody) return false;
  const auto length = static_cast<std::uint32_t>(body.size());
  std::lock_guard guard(m_sendLock);
  return plat::sendAll(m_fd.get(), &length, sizeof(length), body.data(), body.size());
}

bool FrameSocket::receive(std::vector<std::uint8_t>& body) {
  std::uint32_t length = 0;
  if (!plat::receiveAll(m_fd.get(), &length, sizeof(length))) return false;
  if (length == 0 || length > kMaxBody) return false;
  body.resize(length);
  return plat::receiveAll(m_fd.get(), body.data(), length);
}

void FrameSocket::shutdown() { ::shutdown(m_fd.get(), SHUT_RDWR); }

bool peerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  pid = cred.pid;
  uid = cred.uid;
  gid = cred.gid;
  return true;
}

int listenAt(const std::filesystem::path& path) {
  // Every local account may call; only the folder's owner may publish there.
  return plat::listenSocket(path, plat::machine_mode::OpenSocket, 64);
}

}  // namespace plat::com::detail
