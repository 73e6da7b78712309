// The folders an emitter library is loaded from.
#include <array>

#include "platform/os/fs/Paths.h"
#include "platform/plx/diagnostics/Emitter.h"

namespace plat::plx {

namespace {

bool plainFolderName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name)
    if (c == u'\\' || c == u'/' || c == u':' || c == 0) return false;
  return true;
}

// folder holds file, directly or below (both lexically normal host paths).
bool holds(const std::filesystem::path& folder, const std::filesystem::path& file) {
  // Compares whole path components, not characters: from /p/Foo, the file /p/FooBar/x.dll is
  // ../FooBar/x.dll and is refused for its leading "..", while /p/Foo/sub/x.dll gives sub/x.dll.
  // The folder itself gives ".".
  const auto relative = file.lexically_relative(folder);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

}  // namespace

std::filesystem::path emitterLibraryFile(std::u16string_view path, std::u16string_view maker) {
  // The maker becomes part of four of the folders below; a name such as ".." would widen them to
  // their parents.
  if (!plainFolderName(maker)) return {};
  const auto host = fs::toHostPath(path);
  if (host.empty() || !host.is_absolute()) return {};
  // Folds ".." away before the comparison, so a path that climbs out of a folder is judged by
  // where it ends.
  const auto file = host.lexically_normal();
  const std::u16string makerName(maker);
  const std::array<std::u16string, 6> folders = {
      u"C:\\Program Files\\" + makerName,
      u"C:\\Program Files\\Common Files\\" + makerName,
      u"C:\\Program Files (x86)\\" + makerName,
      u"C:\\Program Files (x86)\\Common Files\\" + makerName,
      u"C:\\Windows\\System32",
      u"C:\\Windows\\SysWOW64",
  };
  for (const auto& folder : folders) {
    const auto hostFolder = fs::toHostPath(folder);
    if (!hostFolder.empty() && holds(hostFolder.lexically_normal(), file)) return file;
  }
  return {};
}

}  // namespace plat::plx
