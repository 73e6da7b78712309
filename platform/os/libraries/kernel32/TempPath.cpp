// The user's temporary folder below the machine's drive.
#include "platform/os/libraries/kernel32/TempPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"

namespace plat::kernel32 {

namespace {

constexpr mode_t kPrivateFolder = 0700;

DWORD errorOf(int err) { return plat::errorOfErrno(err, win_error::GenFailure); }

// Makes the folder private to this account: created with mode 0700 (the umask can only
// take bits away, so the mode is set again), or an existing one of ours tightened.
DWORD makePrivateFolder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), kPrivateFolder) == 0)
    return ::chmod(folder.c_str(), kPrivateFolder) == 0 ? win_error::Success : errorOf(errno);
  if (errno != EEXIST) return errorOf(errno);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errorOf(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return win_error::AccessDenied;
  if ((st.st_mode & 07777) != kPrivateFolder && ::chmod(folder.c_str(), kPrivateFolder) != 0) return errorOf(errno);
  return win_error::Success;
}

}  // namespace

DWORD userTempFolder(std::u16string& out) {
  const std::u16string folder = u"C:\\Users\\" + currentUserName() + u"\\AppData\\Local\\Temp";
  const std::filesystem::path host = plat::fs::toHostPath(folder);
  if (host.empty()) return plat::lastError();
  if (!plat::makeMachineFolders(host.parent_path())) return errorOf(errno);
  if (const DWORD e = makePrivateFolder(host)) return e;
  out = folder;
  return win_error::Success;
}

DWORD getTempPathA(DWORD bufferLength, char* buffer) {
  std::u16string folder;
  if (const DWORD e = userTempFolder(folder)) {
    setLastError(e);
    return 0;
  }
  const std::string path = plat::toUtf8(folder) + "\\";
  const auto needed = static_cast<DWORD>(path.size() + 1);
  if (!buffer || bufferLength < needed) return needed;
  path.copy(buffer, path.size());
  buffer[path.size()] = '\0';
  return needed - 1;
}

}  // namespace plat::kernel32
