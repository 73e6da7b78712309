// Machine folders, files and sockets with exact modes. A file or folder is made with its
// mode (the umask can only take bits away from it) and then given the mode itself, so
// it never has more rights than asked for, and ends with exactly those.
#include "platform/os/base/MachineFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"

namespace plat {

namespace {

std::atomic<unsigned> g_sequence{0};

// A name for a new file in a folder, unique in this machine while it exists.
std::string temporaryName(const char* kind) {
  return std::string(".") + kind + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_sequence.fetch_add(1)) +
         ".new";
}

// Keeps errno across the clean-up of a failed call.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : m_saved(errno) {}
  ~ErrnoKeeper() { errno = m_saved; }

 private:
  int m_saved;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A folder opened for use as a base of the *at calls, inside the held machine root where it
// lies below it (-1 on failure).
int openFolder(const std::filesystem::path& folder, bool followLink = true) {
  const MachinePlace place = machinePlaceOf(folder.empty() ? std::filesystem::path(".") : folder);
  return ::openat(place.folder, place.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
}

// The folder of file, opened the same way.
int openFolderOf(const std::filesystem::path& file, bool followLink = true) {
  return openFolder(file.parent_path(), followLink);
}

// Makes each missing folder of relative inside base (a folder's descriptor), one inside the
// one before it, never base itself: when base has been removed nothing is made.
bool makeFoldersIn(int base, const std::filesystem::path& relative, mode_t mode) {
  std::filesystem::path path;
  struct stat st {};
  for (const auto& name : relative) {
    if (name == "." || name.empty()) continue;
    path /= name;
    if (::mkdirat(base, path.c_str(), mode) == 0) {
      if (::fchmodat(base, path.c_str(), mode, 0) != 0) return false;
      continue;
    }
    // Made meanwhile by another process: fine when it is a folder.
    if (errno != EEXIST) return false;
    if (::fstatat(base, path.c_str(), &st, 0) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
  }
  // A base that has been removed holds nothing, not even the folders that were in it.
  if (path.empty() && (::fstatat(base, ".", &st, 0) != 0 || st.st_nlink == 0)) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// Puts the finished temporary file in the place of name without ever replacing a file that
// is there: the rename that refuses an existing name, or a hard link where the file system
// has no such rename. False with errno EEXIST when name exists.
bool placeWithoutReplacing(int folder, const char* temp, const char* name) {
  if (::renameat2(folder, temp, folder, name, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(folder, temp, folder, name, 0) != 0) return false;
  ::unlinkat(folder, temp, 0);
  return true;
}

// Writes a new file under a temporary name in the folder, flushes it, then renames it
// over name (or places it only where name is free, when replace is false).
template <typename Fill>
bool replaceIn(const std::filesystem::path& path, mode_t mode, bool folderLinks, bool replace, Fill&& fill) {
  const UniqueFd folder(openFolderOf(path, folderLinks));
  if (folder.get() < 0) return false;
  const std::string name = path.filename().string();
  std::string temp;
  int fd = -1;
  // A name left by an earlier process of the same id is passed over.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporaryName("file");
    fd = openFileAt(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = fill(fd) && ::fdatasync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && (replace ? ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) == 0
                     : placeWithoutReplacing(folder.get(), temp.c_str(), name.c_str())))
    return true;
  ErrnoKeeper keep;
  ::unlinkat(folder.get(), temp.c_str(), 0);
  return false;
}

}  // namespace

bool makeFolders(const std::filesystem::path& folder, mode_t mode) {
  // Below the held machine root: inside that folder, never by the path.
  if (const MachinePlace place = machinePlaceOf(folder); place.folder != AT_FDCWD)
    return makeFoldersIn(place.folder, place.name, mode);
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (errno != ENOENT) return false;
  // The missing folders from the outermost in.
  std::vector<std::filesystem::path> missing;
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      break;
    }
    if (errno != ENOENT) return false;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) {
      if (::chmod(it->c_str(), mode) != 0) return false;
      continue;
    }
    // Made meanwhile by another process: fine when it is a folder.
    if (errno != EEXIST || ::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (errno == EEXIST) errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

bool makeFoldersBelow(const std::filesystem::path& base, const std::filesystem::path& folder, mode_t mode) {
  const std::filesystem::path relative = folder.lexically_normal().lexically_relative(base.lexically_normal());
  if (relative.empty() || relative == "." || *relative.begin() == "..") {
    errno = EINVAL;
    return false;
  }
  const UniqueFd baseFolder(openFolder(base));
  if (baseFolder.get() < 0) return false;
  return makeFoldersIn(baseFolder.get(), relative, mode);
}

int openFileAt(int folderFd, const char* name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (!(flags & O_CREAT)) return ::openat(folderFd, name, flags);
  for (;;) {
    const int fd = ::openat(folderFd, name, flags | O_EXCL, mode);
    if (fd >= 0) {
      if (::fchmod(fd, mode) == 0) return fd;
      ErrnoKeeper keep;
      ::close(fd);
      ::unlinkat(folderFd, name, 0);
      return -1;
    }
    if (errno != EEXIST || (flags & O_EXCL)) return -1;
    // It was there: opened as it is, with its mode.
    const int existing = ::openat(folderFd, name, flags & ~(O_CREAT | O_EXCL));
    if (existing >= 0 || errno != ENOENT) return existing;
    // Removed in between: make it again.
  }
}

int openFile(const std::filesystem::path& path, int flags, mode_t mode) {
  // A file made below the held machine root is made inside that folder.
  if (flags & O_CREAT) {
    const MachinePlace place = machinePlaceOf(path);
    return openFileAt(place.folder, place.name.c_str(), flags, mode);
  }
  return openFileAt(AT_FDCWD, path.c_str(), flags, mode);
}

bool replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode, bool folderLinks) {
  return replaceIn(path, mode, folderLinks, true, [&](int fd) { return writeAll(fd, bytes.data(), bytes.size()); });
}

bool writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return replaceIn(path, mode, true, false, [&](int fd) { return writeAll(fd, bytes.data(), bytes.size()); });
}

bool copyReplacing(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
                   std::error_code& ec) {
  ec.clear();
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  const bool ok = replaceIn(target, mode, true, true, [&](int out) {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
  });
  if (!ok) ec.assign(errno ? errno : EIO, std::generic_category());
  ::close(in);
  return ok;
}

int listenSocket(const std::filesystem::path& path, mode_t mode, int backlog) {
  const UniqueFd folder(openFolderOf(path));
  if (folder.get() < 0) return -1;
  const std::string name = path.filename().string();
  const std::string temp = temporaryName("sock");
  // Below the held machine root the socket is bound in the open folder, never by its path.
  const bool held = machinePlaceOf(path).folder != AT_FDCWD;
  const std::filesystem::path bindIn =
      held ? std::filesystem::path("/proc/self/fd/" + std::to_string(folder.get())) : path.parent_path();
  sockaddr_un address;
  if (!socketAddressIn(folder.get(), bindIn, temp, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ErrnoKeeper keep;
    ::close(fd);
    return -1;
  }
  if (::fchmodat(folder.get(), temp.c_str(), mode, 0) != 0 || ::listen(fd, backlog) != 0 ||
      ::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    ErrnoKeeper keep;
    ::unlinkat(folder.get(), temp.c_str(), 0);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool FileLock::openLockFile(const std::filesystem::path& path) {
  m_fd = openFile(path, O_RDWR | O_CREAT, machine_mode::PrivateFile);
  if (m_fd >= 0) return true;
  m_refused = errorOfErrno(errno, 0) == win_error::AccessDenied;
  return false;
}

FileLock::FileLock(const std::filesystem::path& path) {
  if (!openLockFile(path)) return;
  while (::flock(m_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(m_fd);
      m_fd = -1;
      return;
    }
  }
}

FileLock::FileLock(const std::filesystem::path& path, unsigned waitMs) {
  if (!openLockFile(path)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno == EWOULDBLOCK || errno == EINTR) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    m_timedOut = errno == EWOULDBLOCK;
    ::close(m_fd);
    m_fd = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (m_fd >= 0) ::close(m_fd);
}

uid_t machineOwner() {
  struct stat st {};
  if (::stat(machineRoot().c_str(), &st) == 0) return st.st_uid;
  return ::geteuid();
}

bool servesMachine(uid_t uid) { return uid == 0 || uid == machineOwner(); }

bool peerServesMachine(int socketFd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
  return servesMachine(peer.uid);
}

DWORD errorOfErrno(int error, DWORD otherwise) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return win_error::AccessDenied;
    case ENOENT:
      return win_error::FileNotFound;
    case ENOTDIR:
      return win_error::PathNotFound;
    default:
      return otherwise;
  }
}

}  // namespace plat
