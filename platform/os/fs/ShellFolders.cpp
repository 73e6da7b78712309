// Shell folders of the stand-in machine: fixed Windows paths below drive C.
#include "ShellFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "Paths.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"

namespace plat::fs {

namespace {

// A name Windows accepts as a folder name: no reserved or control characters, and not
// ending with a dot or a blank.
bool usableAsFolderName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name)
    if (c < 0x20 || std::string_view("\\/:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  return true;
}

std::u16string windowsPathOf(ShellFolder folder) {
  switch (folder) {
    case ShellFolder::CommonAppData:
      return u"C:\\ProgramData";
    case ShellFolder::ProgramFiles:
      return kProcessIs32Bit ? u"C:\\Program Files (x86)" : u"C:\\Program Files";
    case ShellFolder::ProgramFilesX86:
      return u"C:\\Program Files (x86)";
    case ShellFolder::CommonFiles:
      return kProcessIs32Bit ? u"C:\\Program Files (x86)\\Common Files" : u"C:\\Program Files\\Common Files";
    case ShellFolder::CommonFilesX86:
      return u"C:\\Program Files (x86)\\Common Files";
    case ShellFolder::Windows:
      return u"C:\\Windows";
    case ShellFolder::System:
      return u"C:\\Windows\\System32";
    case ShellFolder::SystemX86:
      return u"C:\\Windows\\SysWOW64";
    case ShellFolder::LocalAppData:
      return u"C:\\Users\\" + currentUserName() + u"\\AppData\\Local";
  }
  return {};
}

// The result of making a folder: Success, AccessDenied, or PathNotFound for every other
// failure (errno), a machine that is not whole among them.
DWORD folderMade(bool made) {
  if (made) return win_error::Success;
  return errorOfErrno(errno, 0) == win_error::AccessDenied ? win_error::AccessDenied : win_error::PathNotFound;
}

}  // namespace

std::u16string currentUserName() {
  const uid_t uid = ::geteuid();
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_name &&
      usableAsFolderName(found->pw_name))
    return plat::toUtf16(found->pw_name);
  return plat::toUtf16("user" + std::to_string(uid));
}

std::u16string shellFolderWindowsPath(ShellFolder folder) { return windowsPathOf(folder); }

DWORD shellFolderPath(ShellFolder folder, std::u16string& out) {
  const std::u16string path = windowsPathOf(folder);
  if (path.empty()) return win_error::InvalidParameter;
  const auto host = toHostPath(path);
  if (host.empty()) return lastError();
  if (const DWORD e = folderMade(makeMachineFolders(host))) return e;
  out = path;
  return win_error::Success;
}

DWORD createShellFolders() {
  for (auto f : {ShellFolder::CommonAppData, ShellFolder::ProgramFiles, ShellFolder::ProgramFilesX86,
                 ShellFolder::CommonFiles, ShellFolder::CommonFilesX86, ShellFolder::Windows, ShellFolder::System,
                 ShellFolder::SystemX86, ShellFolder::LocalAppData}) {
    const auto host = toHostPath(windowsPathOf(f));
    if (host.empty()) return lastError();
    // What makes the machine makes its folders, before its registry is there; only inside
    // its drive, made with its root: a machine removed meanwhile is not made again.
    if (const DWORD e = folderMade(makeFoldersBelow(machineRoot() / "drive_c", host))) return e;
  }
  return win_error::Success;
}

}  // namespace plat::fs
