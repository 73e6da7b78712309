/*
 * Fills a machine's two system folders with symbolic links to the platform's own built libraries,
 * so no library file is copied. The installer first asks for both folder paths, which also creates
 * the folders, then links this build's libraries, then those of the other bitness when such a
 * build is there. The first error ends the run and leaves the links already made; a later run
 * skips them and carries on.
 */
#include "platform/os/fs/SystemLibraries.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"

namespace plat::fs {

namespace {

// Links every file of source into the Windows folder target (a file already there is
// left alone).
DWORD linkLibraries(const std::filesystem::path& source, std::u16string_view targetFolder) {
  const auto target = toHostPath(targetFolder);
  std::error_code ec;
  if (target.empty()) return win_error::PathNotFound;
  if (!makeFolders(target)) return win_error::PathNotFound;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
    const auto link = target / entry.path().filename();
    std::error_code there;
    // symlink_status looks at the link itself, so even a link whose target is gone counts as
    // present and is kept.
    if (std::filesystem::exists(std::filesystem::symlink_status(link, there))) continue;
    // Made inside the machine root this process holds, never by the path (Machine.h).
    const MachinePlace place = machinePlaceOf(link);
    // EEXIST is no failure: something else may have made the same name since the check above.
    if (::symlinkat(entry.path().c_str(), place.folder, place.name.c_str()) != 0 && errno != EEXIST)
      return errno == ENOENT ? win_error::PathNotFound : win_error::AccessDenied;
  }
  // ec holds only a failure to open source; the loop then runs zero times and the error surfaces
  // here.
  return ec ? win_error::PathNotFound : win_error::Success;
}

}  // namespace

std::filesystem::path systemLibrarySource() {
  // The address of a function in this library tells which module file holds it, whatever program
  // loaded it.
  const auto self = plat::modulePathOf(reinterpret_cast<const void*>(&systemLibrarySource));
  return self.empty() ? std::filesystem::path() : self.parent_path() / "system32";
}

std::filesystem::path otherBitnessSystemLibrarySource() {
#ifdef FL5180_OTHER_SYSTEM_LIBRARIES
  return std::filesystem::path(FL5180_OTHER_SYSTEM_LIBRARIES);
#else
  return {};
#endif
}

DWORD installSystemLibraries() {
  std::u16string system;
  if (const DWORD e = shellFolderPath(ShellFolder::System, system)) return e;
  std::u16string systemX86;
  if (const DWORD e = shellFolderPath(ShellFolder::SystemX86, systemX86)) return e;
  const auto source = systemLibrarySource();
  std::error_code ec;
  if (source.empty() || !std::filesystem::is_directory(source, ec)) return win_error::PathNotFound;
  // This process's own folder: a 32-bit process naming System32 reaches SysWOW64.
  if (const DWORD e = linkLibraries(source, system)) return e;
  const auto other = otherBitnessSystemLibrarySource();
  // Unlike this build's own folder, a missing folder for the other bitness is no error.
  if (other.empty() || !std::filesystem::is_directory(other, ec)) return win_error::Success;
  // A 32-bit process must say Sysnative to reach the real System32, as its System32 is already
  // SysWOW64.
  return linkLibraries(other, kProcessIs32Bit ? u"C:\\Windows\\Sysnative" : systemX86);
}

}  // namespace plat::fs
