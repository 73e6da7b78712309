// Folders, files and sockets of the stand-in machine, made with the modes below whatever
// the umask of the process that makes them; the account that owns the machine; and the
// Win32 error of a refused file-system call.
//
// The machine's access rule, in one place:
//   - every account may look into the machine's folders and read its shared files
//     (the registry, service status, the event log, the files below drive_c);
//   - only the account that made a file or folder changes it;
//   - named objects, locks, control and device sockets are the making account's alone;
//   - class-object sockets may be called by every account, and a client trusts the
//     answer of a server only when the server runs as the machine's owner or the
//     superuser.
// A stand-in that is refused by these modes answers 5 (access denied).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/os/base/Types.h"

namespace plat {

namespace machine_mode {
inline constexpr mode_t Folder = 0755;
inline constexpr mode_t SharedFile = 0644;
inline constexpr mode_t PrivateFile = 0600;
inline constexpr mode_t Program = 0755;     // programs and libraries installed into drive_c
inline constexpr mode_t OpenSocket = 0666;  // every account may connect
inline constexpr mode_t PrivateSocket = 0600;
}  // namespace machine_mode

// Creates folder and its missing parents; each folder this call makes gets mode exactly,
// folders that were there keep theirs. True when folder is a folder afterwards; false with
// errno set otherwise. Below a machine root this process holds (holdMachineRoot, Machine.h)
// every folder, file and socket these calls make is made inside that open folder, so none is
// made once it has been removed (ENOENT).
bool makeFolders(const std::filesystem::path& folder, mode_t mode = machine_mode::Folder);
// The same for a folder below base, but base itself (and what lies above it) is never made:
// each missing folder is made alone inside the one above it, so when base is gone, or goes
// meanwhile, nothing is made again. False with errno set otherwise (ENOENT when base is
// gone, EINVAL when folder is not below base).
bool makeFoldersBelow(const std::filesystem::path& base, const std::filesystem::path& folder,
                      mode_t mode = machine_mode::Folder);

// open(2) with the flags given (O_CLOEXEC added). With O_CREAT, a file this call makes
// gets mode exactly; a file that was there keeps its mode. -1 with errno on failure.
int openFile(const std::filesystem::path& path, int flags, mode_t mode = machine_mode::SharedFile);
// The same relative to a folder descriptor.
int openFileAt(int folderFd, const char* name, int flags, mode_t mode = machine_mode::SharedFile);

// Writes bytes to path through a new file in path's folder that is flushed to the disk and
// then renamed over it, so readers (and the machine after a crash) see the old content or
// the new one. The file gets mode exactly; a link at path is replaced, never followed.
// With folderLinks false, a folder that is itself a symbolic link is refused (ELOOP), so
// nothing planted there can redirect the write. False with errno set on failure (nothing
// is left behind).
bool replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = machine_mode::SharedFile,
                 bool folderLinks = true);

// Writes bytes to a new file at path the same way, but never over a file that is there: the
// name is taken only when it is free, at once and whole. False with errno EEXIST when path
// exists (it stays as it was), or with errno set on another failure.
bool writeNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = machine_mode::SharedFile);

// Copies source over target the same way (a process that has target mapped keeps the old
// file). target gets mode exactly. False with ec set on failure.
bool copyReplacing(const std::filesystem::path& source, const std::filesystem::path& target, mode_t mode,
                   std::error_code& ec);

// A listening Unix stream socket at path with mode exactly: bound under a temporary name
// in path's folder, given its mode, then renamed over path, so nobody ever reaches it with
// another mode. Paths longer than a socket address are reached through the folder's
// descriptor. -1 with errno on failure.
int listenSocket(const std::filesystem::path& path, mode_t mode, int backlog);

// An exclusive lock on a file, held while the object lives (the system releases it when
// the process dies). The file is its maker's alone: an account that may not open it
// holds no lock, and refused() says so.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  // The same, waiting at most waitMs for another holder to let go: timedOut() says it did not.
  FileLock(const std::filesystem::path& path, unsigned waitMs);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return m_fd >= 0; }
  bool refused() const { return m_refused; }
  bool timedOut() const { return m_timedOut; }

 private:
  // Opens (or makes) the lock's file; false, refused() set for a refusal, when it cannot.
  bool openLockFile(const std::filesystem::path& path);
  int m_fd = -1;
  bool m_refused = false;
  bool m_timedOut = false;
};

// The account that owns the machine: the owner of its root folder, or this process's
// account while there is no root.
uid_t machineOwner();
// Whether the process of an account may answer for the machine's servers: the machine's
// owner or the superuser.
bool servesMachine(uid_t uid);
// The peer of a connected Unix socket runs as such an account (checked from the kernel's
// record of the peer, never from what it sends).
bool peerServesMachine(int socketFd);

// The Win32 error of a failed file-system call: a refusal (EACCES, EPERM, EROFS) is 5,
// ENOENT 2, ENOTDIR 3; any other errno gives otherwise.
DWORD errorOfErrno(int error, DWORD otherwise);

}  // namespace plat
