// One end of a device connection: whole frames over a connected Unix-domain
// stream socket. Private to the device file and the simulator host.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/base/UniqueFd.h"
#include "platform/os/usbscan/WireFrames.h"

namespace plat::usbscan::wire {

struct Frame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

enum class ReadResult { Ok, Closed, Garbled };

class FrameSocket {
 public:
  explicit FrameSocket(int fd = -1) : m_fd(fd) {}
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // Connects to the socket file; false (errno set) when nothing listens there or the
  // socket is refused to this account. timeoutMs > 0 bounds each send and receive on it
  // (and the connect): one that runs out of it fails with errno EAGAIN.
  bool connect(const std::string& path, unsigned timeoutMs = 0);
  bool valid() const { return m_fd.get() >= 0; }
  int fd() const { return m_fd.get(); }

  // Sends one frame whole; safe from several threads. False when the peer is gone.
  bool send(const FrameHeader& header, const void* payload = nullptr);
  // The same, with pause called once the header and the first pauseAfter bytes of the
  // payload are on their way (no other frame comes between).
  bool sendPausing(const FrameHeader& header, const void* payload, std::size_t pauseAfter,
                   const std::function<void()>& pause);
  // Reads the next frame (one reader at a time). A wrong magic number or an
  // oversized payload is Garbled, and named on stderr.
  ReadResult receive(Frame& frame);
  // The same in two steps, for a reader that places the payload itself: the header
  // (checked as receive checks it), then its header.payloadSize bytes of payload;
  // *received counts those that arrived (errno tells why when it is false).
  ReadResult receiveHeader(FrameHeader& header);
  bool receivePayload(void* into, std::size_t size, std::size_t* received = nullptr);
  // Ends both directions: a blocked receive returns Closed.
  void shutdown();

 private:
  plat::UniqueFd m_fd;
  std::mutex m_sendLock;
};

// A listening socket at path (an old socket file there is replaced), for this account
// alone; -1 on failure.
int listenAt(const std::string& path);

}  // namespace plat::usbscan::wire
