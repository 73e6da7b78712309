// Frames over a Unix-domain stream socket.
#include "platform/os/usbscan/FrameSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/SharedRecord.h"
#include "platform/os/base/Socket.h"

namespace plat::usbscan::wire {

// Moves frames, each a fixed header and then payloadSize bytes, over one stream socket that is
// either handed in or connected here once. Senders share a lock held for a whole frame, so frames
// from several threads never interleave; receiving takes no lock and relies on a single reader.
// shutdown leaves the descriptor open, so a socket that has been shut down still cannot be
// connected again.
bool FrameSocket::connect(const std::string& path, unsigned timeoutMs) {
  if (m_fd.get() >= 0 || path.empty()) {
    errno = EINVAL;
    return false;
  }
  const int fd = plat::connectSocket(path, timeoutMs);
  if (fd < 0) return false;
  m_fd.reset(fd);
  return true;
}

bool FrameSocket::send(const FrameHeader& header, const void* payload) {
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_fd.get() < 0) return false;
  if (header.payloadSize != 0 && !payload) return false;
  return plat::sendAll(m_fd.get(), &header, sizeof header, payload, header.payloadSize);
}

// The header announces the full payload before the pause: with payloadSize 64 and pauseAfter 16,
// the peer gets 16 bytes, then waits for the other 48.
bool FrameSocket::sendPausing(const FrameHeader& header, const void* payload, std::size_t pauseAfter,
                              const std::function<void()>& pause) {
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_fd.get() < 0 || pauseAfter > header.payloadSize || (header.payloadSize != 0 && !payload)) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(payload);
  if (!plat::sendAll(m_fd.get(), &header, sizeof header, bytes, pauseAfter)) return false;
  // Runs with m_sendLock held, so pause must not send on this socket.
  pause();
  return plat::sendAll(m_fd.get(), bytes + pauseAfter, header.payloadSize - pauseAfter);
}

ReadResult FrameSocket::receive(Frame& frame) {
  if (const ReadResult r = receiveHeader(frame.header); r != ReadResult::Ok) return r;
  // receiveHeader has already capped the size at kMaxPayload, which bounds this allocation.
  frame.payload.resize(frame.header.payloadSize);
  return receivePayload(frame.payload.data(), frame.payload.size()) ? ReadResult::Ok : ReadResult::Closed;
}

ReadResult FrameSocket::receiveHeader(FrameHeader& header) {
  if (m_fd.get() < 0 || !plat::receiveAll(m_fd.get(), &header, sizeof header)) return ReadResult::Closed;
  if (header.magic != kMagic || header.payloadSize > kMaxPayload) {
    char why[96];
    std::snprintf(why, sizeof why, "magic number 0x%08" PRIX32 ", payload of %" PRIu32 " bytes", header.magic,
                  header.payloadSize);
    plat::reportRefusedRecord("device frame", "device connection", why);
    return ReadResult::Garbled;
  }
  return ReadResult::Ok;
}

bool FrameSocket::receivePayload(void* into, std::size_t size, std::size_t* received) {
  std::size_t arrived = 0;
  // An empty payload succeeds without touching the socket.
  const bool ok = size == 0 || (m_fd.get() >= 0 && plat::receiveAll(m_fd.get(), into, size, &arrived));
  if (received) *received = ok ? size : arrived;
  return ok;
}

void FrameSocket::shutdown() {
  // Takes no lock, so it can end a send that is blocked while holding m_sendLock.
  if (m_fd.get() >= 0) ::shutdown(m_fd.get(), SHUT_RDWR);
}

int listenAt(const std::string& path) {
  if (path.empty()) return -1;
  // The device file is its account's alone, as the device object of a scanner is the
  // service's to open.
  return plat::listenSocket(path, plat::machine_mode::PrivateSocket, 16);
}

}  // namespace plat::usbscan::wire
