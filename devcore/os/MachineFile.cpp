// Narrow Windows paths mapped into the machine's drive folders, and the file calls on them.
#include "devcore/os/MachineFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/os/base/LastError.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"

namespace {

// The host file of a narrow Windows path; empty, with lastError set, when there is none.
std::filesystem::path HostPathOf(const char* windowsPath) {
  if (windowsPath == nullptr || *windowsPath == '\0') {
    plat::setLastError(win_error::InvalidParameter);
    return {};
  }
  return plat::fs::toHostPath(plat::toUtf16(windowsPath));
}

// The Win32 error of a failed call on host: a missing folder on the way is "path not
// found", as on Windows, a missing file "file not found", a file made new that is there
// already "file exists".
DWORD ErrorOfCallOn(const std::filesystem::path& host) {
  const int error = errno;
  std::error_code ec;
  if (error == ENOENT && !std::filesystem::is_directory(host.parent_path(), ec)) return win_error::PathNotFound;
  if (error == EEXIST) return win_error::FileExists;
  return plat::errorOfErrno(error, win_error::GenFailure);
}

}  // namespace

DWORD LastSystemError() { return plat::errorOfErrno(errno, win_error::GenFailure); }

int OpenMachineFile(const char* windowsPath, int flags, unsigned mode) {
  const std::filesystem::path host = HostPathOf(windowsPath);
  if (host.empty()) return -1;
  const int fd = plat::openFile(host, flags, static_cast<mode_t>(mode));
  if (fd < 0) plat::setLastError(ErrorOfCallOn(host));
  return fd;
}

std::int64_t MachineFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    plat::setLastError(LastSystemError());
    return -1;
  }
  return static_cast<std::int64_t>(st.st_size);
}

bool ReadMachineFile(int fd, void* buffer, DWORD length, DWORD* received) {
  auto* bytes = static_cast<char*>(buffer);
  DWORD done = 0;
  bool ok = true;
  while (done < length) {
    const ssize_t n = ::read(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      plat::setLastError(LastSystemError());
      ok = false;
    }
    if (n <= 0) break;
    done += static_cast<DWORD>(n);
  }
  if (received) *received = done;
  return ok;
}

bool ReadMachineFileAt(int fd, void* buffer, DWORD length, std::int64_t offset, DWORD* received) {
  auto* bytes = static_cast<char*>(buffer);
  DWORD done = 0;
  bool ok = true;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      plat::setLastError(LastSystemError());
      ok = false;
    }
    if (n <= 0) break;
    done += static_cast<DWORD>(n);
  }
  if (received) *received = done;
  return ok;
}

bool WriteMachineFile(int fd, const void* data, DWORD length, DWORD* written) {
  const auto* bytes = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      plat::setLastError(n < 0 ? LastSystemError() : 112u);  // nothing taken: the disk is full
      break;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return done == length;
}

bool CreateMachineFolder(const char* windowsPath) {
  const std::filesystem::path host = HostPathOf(windowsPath);
  if (host.empty()) return false;
  // A trailing separator names the same folder.
  const std::filesystem::path folder = host.has_filename() ? host : host.parent_path();
  if (::mkdir(folder.c_str(), plat::machine_mode::Folder) != 0) {
    plat::setLastError(errno == EEXIST ? win_error::AlreadyExists : ErrorOfCallOn(folder));
    return false;
  }
  ::chmod(folder.c_str(), plat::machine_mode::Folder);  // the mode whatever the umask
  return true;
}

bool DeleteMachineFile(const char* windowsPath) {
  const std::filesystem::path host = HostPathOf(windowsPath);
  if (host.empty()) return false;
  if (::unlink(host.c_str()) != 0) {
    plat::setLastError(ErrorOfCallOn(host));
    return false;
  }
  return true;
}
