// Unix stream sockets of the machine: whole-buffer sends and receives (also bounded in
// time), and connecting to a socket file whatever the length of its path.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

namespace plat {

// Sends every byte, retrying after signals; a closed peer is a failure, never SIGPIPE.
bool sendAll(int fd, const void* data, std::size_t size);
// Two pieces sent as one stream write (a frame's header and payload): the peer is woken
// once for both rather than once for each.
bool sendAll(int fd, const void* first, std::size_t firstSize, const void* second, std::size_t secondSize);
// Receives exactly size bytes; false on an error or when the stream ends before.
bool receiveAll(int fd, void* data, std::size_t size);
// The same, counting into *received the bytes that arrived (all of them when it is true;
// errno tells why when it is false).
bool receiveAll(int fd, void* data, std::size_t size, std::size_t* received);

// The moment by which a run of sends and receives must be done; none waits as long as it takes.
using SocketDeadline = std::optional<std::chrono::steady_clock::time_point>;
// The deadline timeoutMs from now; none for 0.
SocketDeadline deadlineAfter(unsigned timeoutMs);

// How a send or receive with a deadline ended.
enum class Transfer {
  Done,      // every byte moved
  Failed,    // an error, or the stream ended (also when shut down from another thread)
  TimedOut,  // the deadline passed first; a part of the bytes may have moved
};
// Sends every byte, waiting no longer than the deadline; a closed peer is Failed, never SIGPIPE.
Transfer sendAllBefore(int fd, const void* data, std::size_t size, const SocketDeadline& deadline);
// Receives exactly size bytes, waiting no longer than the deadline; Failed when the stream
// ends before.
Transfer receiveAllBefore(int fd, void* data, std::size_t size, const SocketDeadline& deadline);

// The address of socket file name in a folder: the folder's path and name when they fit
// a socket address, else the name through folderFd, an open descriptor of the folder
// (which must stay open while the address is used). False when neither fits.
bool socketAddressIn(int folderFd, const std::filesystem::path& folder, const std::string& name, sockaddr_un& address);

// A new stream socket connected to the socket file at path, or -1 with errno (ECONNREFUSED
// when nobody listens, EACCES when the account may not). timeoutMs > 0 bounds each send
// and receive on it (and a connect to a full queue).
int connectSocket(const std::filesystem::path& path, unsigned timeoutMs = 0);

// The process at the far end of a connected Unix socket, from the kernel's record of it (for
// the side that connected: the process that made the listening socket); 0 when unknown.
pid_t peerProcessId(int socketFd);

}  // namespace plat
