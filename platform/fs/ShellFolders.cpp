// Shell folders of the stand-in machine: fixed Windows paths below drive C.
#include "ShellFolders.h"

#include <cerrno>
#include <filesystem>

#include "Paths.h"
#include "platform/base/LastError.h"
#include "platform/base/MachineFiles.h"
#include "platform/base/Process.h"

namespace plat::fs {

namespace {

const char16_t* windowsPathOf(ShellFolder folder) {
  switch (folder) {
    case ShellFolder::CommonAppData: return u"C:\\ProgramData";
    case ShellFolder::ProgramFiles:
      // A 32-bit process gets the (x86) folder here too, so for it ProgramFiles and
      // ProgramFilesX86 are the same path.
      return kProcessIs32Bit ? u"C:\\Program Files (x86)" : u"C:\\Program Files";
    case ShellFolder::ProgramFilesX86: return u"C:\\Program Files (x86)";
    case ShellFolder::CommonFiles:
      return kProcessIs32Bit ? u"C:\\Program Files (x86)\\Common Files" : u"C:\\Program Files\\Common Files";
    case ShellFolder::CommonFilesX86: return u"C:\\Program Files (x86)\\Common Files";
    case ShellFolder::Windows: return u"C:\\Windows";
    case ShellFolder::System: return u"C:\\Windows\\System32";
    case ShellFolder::SystemX86: return u"C:\\Windows\\SysWOW64";
  }
  // Reached by values outside the enumeration, such as a cast integer; shellFolderPath turns the
  // null into InvalidParameter.
  return nullptr;
}

}  // namespace

DWORD shellFolderPath(ShellFolder folder, std::u16string& out) {
  const char16_t* path = windowsPathOf(folder);
  if (!path) return win_error::InvalidParameter;
  const auto host = toHostPath(path);
  // An empty host path signals a failed conversion, whose cause is in the last error.
  if (host.empty()) return lastError();
  // errno has to be read before any other call can change it. Denied access is kept apart, and
  // other causes become PathNotFound.
  if (!makeFolders(host)) return errorOfErrno(errno, 0) == win_error::AccessDenied ? win_error::AccessDenied
                                                                                    : win_error::PathNotFound;
  // Assigned only after the folder exists, which keeps out unchanged on every error return.
  out = path;
  return win_error::Success;
}

// Stops at the first failure; folders created before it remain.
DWORD createShellFolders() {
  for (auto f : {ShellFolder::CommonAppData, ShellFolder::ProgramFiles, ShellFolder::ProgramFilesX86,
                 ShellFolder::CommonFiles, ShellFolder::CommonFilesX86, ShellFolder::Windows, ShellFolder::System, ShellFolder::SystemX86}) {
    std::u16string path;
    if (DWORD err = shellFolderPath(f, path)) return err;
  }
  return win_error::Success;
}

}  // namespace plat::fs
