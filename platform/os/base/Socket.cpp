/*
 * Moves whole buffers over stream sockets and sets up connections to socket files. The plain calls
 * loop until every byte has moved, blocking as the socket does. The calls with a deadline use
 * non-blocking transfers instead and wait in poll through waitReady, which works out the time left
 * anew on each round. connectSocket builds its address with socketAddressIn, keeping a descriptor
 * of the folder open when the path is too long to use directly.
 */
#include "platform/os/base/Socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/os/base/UniqueFd.h"

namespace plat {

bool sendAll(int fd, const void* data, std::size_t size) { return sendAll(fd, data, size, nullptr, 0); }

bool sendAll(int fd, const void* first, std::size_t firstSize, const void* second, std::size_t secondSize) {
  // The pieces that hold bytes: a write of nothing would read as a closed peer.
  iovec parts[2];
  int count = 0;
  if (firstSize != 0) parts[count++] = {const_cast<void*>(first), firstSize};
  if (secondSize != 0) parts[count++] = {const_cast<void*>(second), secondSize};
  iovec* part = parts;
  while (count > 0) {
    // Built anew on each round, since a partial write moves part and lowers count.
    msghdr message{};
    message.msg_iov = part;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Past what went out: whole parts, then into the part it stopped in.
    while (count > 0 && static_cast<std::size_t>(n) >= part->iov_len) {
      n -= static_cast<ssize_t>(part->iov_len);
      ++part;
      --count;
    }
    // With a header of 8 bytes and a payload of 100, a write of 50 skips the header, leaves n at
    // 42, and the next round sends the payload's last 58 bytes.
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + n;
      part->iov_len -= static_cast<std::size_t>(n);
    }
  }
  return true;
}

bool receiveAll(int fd, void* data, std::size_t size) {
  std::size_t received = 0;
  return receiveAll(fd, data, size, &received);
}

bool receiveAll(int fd, void* data, std::size_t size, std::size_t* received) {
  auto* p = static_cast<char*>(data);
  *received = 0;
  while (*received < size) {
    const ssize_t n = ::recv(fd, p + *received, size - *received, 0);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the stream; the bytes that came before it stay counted in
    // *received.
    if (n <= 0) return false;
    *received += static_cast<std::size_t>(n);
  }
  return true;
}

SocketDeadline deadlineAfter(unsigned timeoutMs) {
  if (timeoutMs == 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

namespace {

// The milliseconds left for poll: -1 without a deadline, 0 once it has passed.
int remainingMs(const SocketDeadline& deadline) {
  if (!deadline) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be 0 and time out early. The
  // clamp keeps a passed deadline from becoming negative, which poll takes as no limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

// Waits until fd is ready for events (or has ended, which the next call then reports).
Transfer waitReady(int fd, short events, const SocketDeadline& deadline) {
  // The time left is computed again after a signal, so interruptions do not lengthen the wait.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return Transfer::Done;
    if (n == 0) return Transfer::TimedOut;
    if (errno != EINTR) return Transfer::Failed;
  }
}

}  // namespace

Transfer sendAllBefore(int fd, const void* data, std::size_t size, const SocketDeadline& deadline) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // Sends first and waits only when the socket's buffer is full. MSG_DONTWAIT keeps a blocking
    // socket from holding the thread past the deadline.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Transfer::Failed;
    if (const Transfer ready = waitReady(fd, POLLOUT, deadline); ready != Transfer::Done) return ready;
  }
  return Transfer::Done;
}

Transfer receiveAllBefore(int fd, void* data, std::size_t size, const SocketDeadline& deadline) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    // Waits before each read; once the deadline has passed this is a poll of 0 ms, which still
    // finds bytes that have already arrived.
    if (const Transfer ready = waitReady(fd, POLLIN, deadline); ready != Transfer::Done) return ready;
    const ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // Readiness is no promise that recv finds bytes, so an empty read goes back to waiting.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Transfer::Failed;
  }
  return Transfer::Done;
}

bool socketAddressIn(int folderFd, const std::filesystem::path& folder, const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string where = (folder / name).string();
  // A path as long as sun_path itself is already too long, because the terminating zero needs a
  // place too.
  if (where.size() >= sizeof address.sun_path && folderFd >= 0)
    where = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
  // Tests whichever form was chosen: a long name may not fit even behind the short /proc path.
  if (name.empty() || where.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
  return true;
}

int connectSocket(const std::filesystem::path& path, unsigned timeoutMs) {
  const auto parent = path.parent_path();
  // The folder is opened only for a path too long to name directly.
  const bool tooLong = path.string().size() >= sizeof(sockaddr_un::sun_path);
  // Lives until the function returns, so the /proc/self/fd path in the address still resolves
  // during connect.
  UniqueFd folder;
  if (tooLong) {
    folder.reset(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return -1;
  }
  sockaddr_un address;
  if (!socketAddressIn(folder.get(), parent, path.filename().string(), address)) {
    errno = tooLong ? ENAMETOOLONG : EINVAL;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (timeoutMs > 0) {
    // 1500 ms becomes 1 s and 500000 us.
    const timeval tv{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Kept aside because close may change errno, which the caller reads for the reason of the
    // failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

pid_t peerProcessId(int socketFd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return 0;
  return peer.pid;
}

}  // namespace plat
