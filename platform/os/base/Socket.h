// Unix stream sockets of the machine: whole-buffer sends and receives, and connecting to
// a socket file whatever the length of its path.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>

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
