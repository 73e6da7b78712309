// Framed messages over the Unix-domain stream sockets that connect COM clients and
// servers: a u32 body length, then the body. Internal to the COM stand-in.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <filesystem>

#include <mutex>
#include <vector>

#include "platform/os/base/UniqueFd.h"
#include "platform/os/com/Unknown.h"

namespace plat::com::detail {

// Frame kinds: requests from the client, replies (request kind | kReply) from the server.
enum FrameKind : std::uint8_t {
  kCreateInstance = 1,  // u32 call, GUID iid               -> i32 hr, u64 object id
  kCall = 2,            // u32 call, u64 object, GUID iid, u32 method, arguments -> i32 hr, results
  kQueryInterface = 3,  // u32 call, u64 object, GUID iid   -> i32 hr
  kReply = 0x80,
};

// A connected socket owned by one end; sends are serialised.
class FrameSocket {
 public:
  explicit FrameSocket(int fd) : m_fd(fd) {}
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  bool send(const std::vector<std::uint8_t>& body);
  // Blocks for the next frame. False at the end of the stream, on an error, or on a
  // length of 0 or beyond kMaxFrameBytes (the peer cannot be trusted further).
  bool receive(std::vector<std::uint8_t>& body);
  // Wakes a blocked receive and makes further sends fail; the peer sees the end.
  void shutdown();
  int fd() const { return m_fd.get(); }

 private:
  plat::UniqueFd m_fd;
  std::mutex m_sendLock;
};

// The peer's credentials as the kernel reports them.
bool peerCredentials(int fd, pid_t& pid, uid_t& uid, gid_t& gid);

// Listens at path (replacing a file there), open to every local account; -1 (errno set)
// on failure, EACCES when this account may not publish in path's folder.
int listenAt(const std::filesystem::path& path);

}  // namespace plat::com::detail
