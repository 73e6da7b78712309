// Client side of the control channel.
#include "platform/services/ControlChannel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/SharedRecord.h"
#include "platform/base/Text.h"
#include "platform/services/ServiceState.h"

namespace plat::services::detail {

bool readExactly(int fd, void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    // A signal that interrupts the call before any byte moved is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed early, a negative result an error or a time-out; the buffer may
    // be partly filled.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeExactly(int fd, const void* buffer, std::size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool sendRequest(std::u16string_view serviceName, const RequestHeader& request, std::span<const BYTE> data,
                 ReplyHeader& reply, DWORD timeoutMs, bool* refused) {
  if (refused) *refused = false;
  if (data.size() > kMaxData || data.size() != request.dataSize) return false;
  SocketAddress address(socketFile(serviceName));
  sockaddr_un sa{};
  // The >= leaves room for the terminating null that the copy below includes.
  if (!address.valid() || address.path().size() >= sizeof sa.sun_path) return false;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address.path().c_str(), address.path().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // For example, 1500 ms becomes 1 s and 500000 µs. The limit applies to each send or receive, not
  // to the whole exchange.
  timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is read before close(), which could overwrite it. Only a refusal of access sets the
    // flag, not a missing or dead listener.
    if (refused) *refused = errno == EACCES || errno == EPERM;
    ::close(fd);
    return false;
  }
  bool ok = writeExactly(fd, &request, sizeof request) && (data.empty() || writeExactly(fd, data.data(), data.size())) &&
            readExactly(fd, &reply, sizeof reply);
  ::close(fd);
  // A whole reply with the wrong magic is reported and counts as failure, though reply has already
  // been filled.
  if (ok && reply.magic != kReplyMagic) {
    plat::reportRefusedRecord("service control reply", plat::toUtf8(serviceName), "not a control-channel reply");
    return false;
  }
  return ok;
}

}  // namespace plat::services::detail
