// Module search order and loading by host path.
#include "LibrarySearch.h"

#include <string>
#include <system_error>
#include <vector>

#include "Paths.h"
#include "platform/os/base/Env.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"

namespace plat::fs {

namespace {

// The regular file in dir named name without regard to case, or empty.
std::filesystem::path findInFolder(const std::filesystem::path& dir, std::u16string_view name) {
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return {};
  // The spelling as given is tried before the scan, so it wins over a file whose name differs only
  // by case.
  const auto exact = dir / toUtf8(name);
  if (std::filesystem::is_regular_file(exact, ec)) return exact;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!iequals(toUtf16(it->path().filename().string()), name)) continue;
    // A separate code, because ec ends the loop: a failed check on one entry must not stop the
    // scan.
    std::error_code fileEc;
    if (std::filesystem::is_regular_file(it->path(), fileEc)) return it->path();
  }
  return {};
}

// Follows the Linux link to the running executable. On failure the empty path makes findInFolder
// return at once, and the search moves on.
std::filesystem::path mainProgramFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// Splits at ";" first, then splits host entries again at ":". For example
// "/usr/lib:/opt/x;C:\Tools" gives /usr/lib, /opt/x and the host folder of C:\Tools, in that
// order, which is the search order.
std::vector<std::filesystem::path> pathFolders() {
  std::vector<std::filesystem::path> folders;
  const auto value = getEnv(u"PATH");
  if (!value) return folders;
  const std::u16string& all = *value;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(u';', start);
    if (end == std::u16string::npos) end = all.size();
    const std::u16string_view entry = std::u16string_view(all).substr(start, end - start);
    if (!entry.empty() && entry.front() == u'/') {
      std::size_t s = 0;
      while (s <= entry.size()) {
        std::size_t e = entry.find(u':', s);
        if (e == std::u16string_view::npos) e = entry.size();
        if (e > s) folders.emplace_back(toUtf8(entry.substr(s, e - s)));
        s = e + 1;
      }
    } else if (!entry.empty()) {
      // Mapping keeps a relative entry relative, so the absolute check drops it; otherwise the
      // search would depend on the current folder.
      auto host = toHostPath(entry);
      if (!host.empty() && host.is_absolute()) folders.push_back(std::move(host));
    }
    start = end + 1;
  }
  return folders;
}

std::filesystem::path notFound() {
  setLastError(win_error::ModNotFound);
  return {};
}

}  // namespace

std::filesystem::path findLibrary(std::u16string_view name) {
  if (name.empty()) return notFound();
  if (name.find_first_of(u"\\/:") != std::u16string_view::npos) {
    auto host = toHostPath(name);
    std::error_code ec;
    if (host.empty() || !std::filesystem::is_regular_file(host, ec)) return notFound();
    return host;
  }
  // "abc" becomes "abc.dll", "abc." becomes "abc", and "abc.drv" stays. The name "." alone ends up
  // empty and is refused below.
  std::u16string file(name);
  if (file.back() == u'.')
    file.pop_back();
  else if (file.find(u'.') == std::u16string::npos)
    file += u".dll";
  if (file.empty()) return notFound();

  if (auto found = findInFolder(mainProgramFolder(), file); !found.empty()) return found;
  // Going through toHostPath means a 32-bit process searches SysWOW64 here.
  if (auto found = findInFolder(toHostPath(u"C:\\Windows\\System32"), file); !found.empty()) return found;
  for (const auto& folder : pathFolders())
    if (auto found = findInFolder(folder, file); !found.empty()) return found;
  return notFound();
}

plat::Module loadLibrary(std::u16string_view name) {
  const auto path = findLibrary(name);
  // findLibrary has already set the last error.
  if (path.empty()) return plat::Module();
  return plat::Module::open(path);
}

}  // namespace plat::fs
