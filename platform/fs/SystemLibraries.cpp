/*
 * Fills a machine's System32 folder with symbolic links to the libraries that lie in "system32"
 * beside the module holding this code. The target folder is created first through shellFolderPath,
 * then the source is listed. Names already present are skipped, so the installation can be
 * repeated. Because these are links, the source folder must stay in place.
 */
#include "platform/fs/SystemLibraries.h"

#include <system_error>

#include "platform/base/Process.h"
#include "platform/fs/Paths.h"
#include "platform/fs/ShellFolders.h"

namespace plat::fs {

std::filesystem::path systemLibrarySource() {
  const auto self = plat::modulePathOf(reinterpret_cast<const void*>(&systemLibrarySource));
  return self.empty() ? std::filesystem::path() : self.parent_path() / "system32";
}

DWORD installSystemLibraries() {
  std::u16string system;
  if (const DWORD e = shellFolderPath(ShellFolder::System, system)) return e;
  const auto target = toHostPath(system);
  const auto source = systemLibrarySource();
  std::error_code ec;
  if (source.empty() || !std::filesystem::is_directory(source, ec)) return win_error::PathNotFound;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
    const auto link = target / entry.path().filename();
    // symlink_status does not follow links, so even a dangling link counts as present and is kept.
    if (std::filesystem::exists(std::filesystem::symlink_status(link, ec))) continue;
    std::filesystem::create_symlink(entry.path(), link, ec);
    if (ec) return win_error::AccessDenied;
  }
  return ec ? win_error::PathNotFound : win_error::Success;
}

}  // namespace plat::fs
