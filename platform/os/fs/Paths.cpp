// Mapping of Windows paths to host paths below the machine root, and back.
#include "Paths.h"

#include <system_error>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"

namespace plat::fs {

namespace {

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool isDriveLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

std::vector<std::u16string_view> splitComponents(std::u16string_view s) {
  std::vector<std::u16string_view> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSeparator(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSeparator(s[j])) ++j;
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j;
  }
  return parts;
}

// The entry of dir whose name equals name without regard to case; the exact spelling wins.
std::filesystem::path matchEntry(const std::filesystem::path& dir, std::u16string_view name) {
  const std::string utf8 = toUtf8(name);
  std::error_code ec;
  if (std::filesystem::symlink_status(dir / utf8, ec).type() != std::filesystem::file_type::not_found && !ec)
    return dir / utf8;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto entry = it->path().filename();
    if (iequals(toUtf16(entry.string()), name)) return dir / entry;
  }
  return {};
}

std::filesystem::path fail(DWORD err) {
  setLastError(err);
  return {};
}

}  // namespace

namespace {

// The file-system redirection of a 32-bit process on a 64-bit machine: the system
// folder it names is the 32-bit one, and "Sysnative" names the real system folder.
void redirectSystemFolder(std::vector<std::u16string_view>& parts) {
  if constexpr (kProcessIs32Bit) {
    if (parts.size() < 2 || !iequals(parts[0], u"Windows")) return;
    if (iequals(parts[1], u"System32"))
      parts[1] = u"SysWOW64";
    else if (iequals(parts[1], u"Sysnative"))
      parts[1] = u"System32";
  }
}

}  // namespace

std::filesystem::path toHostPath(std::u16string_view path) {
  if (path.empty()) return fail(win_error::InvalidParameter);
  if (path.front() == u'/') return std::filesystem::path(toUtf8(path));

  // "\\?\C:\..." is the long form of "C:\..."; any other "\\" path names a device or a share.
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    if (path.size() >= 6 && path[2] == u'?' && isSeparator(path[3]) && isDriveLetter(path[4]) && path[5] == u':')
      path.remove_prefix(4);
    else
      return fail(win_error::InvalidParameter);
  }

  char16_t drive = 0;
  std::u16string_view rest = path;
  if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == u':') {
    drive = toLower(path[0]);
    rest = path.substr(2);
  } else if (isSeparator(path[0])) {
    drive = u'c';  // the root of the current drive
  }

  if (drive == 0) {
    // Relative to the current folder: keep it relative, with host separators.
    std::filesystem::path rel;
    for (auto part : splitComponents(rest)) rel /= toUtf8(part);
    return rel;
  }

  // Fold "." and ".." first; ".." above the drive is refused.
  std::vector<std::u16string_view> parts;
  for (auto part : splitComponents(rest)) {
    if (part == u".") continue;
    if (part == u"..") {
      if (parts.empty()) return fail(win_error::PathNotFound);
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (drive == u'c') redirectSystemFolder(parts);

  std::filesystem::path host = machineRoot() / ("drive_" + std::string(1, static_cast<char>(drive)));
  bool exists = true;
  for (auto part : parts) {
    if (exists) {
      auto match = matchEntry(host, part);
      if (!match.empty()) {
        host = std::move(match);
        continue;
      }
      exists = false;
    }
    host /= toUtf8(part);
  }
  return host;
}

std::u16string toWindowsPath(const std::filesystem::path& hostPath) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(hostPath, ec).lexically_normal();
  if (ec) return toUtf16(hostPath.string());

  auto mapBelow = [](const std::filesystem::path& path, const std::filesystem::path& root, std::u16string& out) {
    const auto rel = path.lexically_relative(root);
    if (rel.empty()) return false;
    auto it = rel.begin();
    const std::string first = it->string();
    if (first.size() != 7 || first.compare(0, 6, "drive_") != 0 || !isDriveLetter(first[6])) return false;
    out.assign(1, toUpper(static_cast<char16_t>(first[6])));
    out += u":";
    bool any = false;
    for (++it; it != rel.end(); ++it) {
      if (it->empty()) continue;
      if (*it == "..") return false;
      out += u"\\";
      out += toUtf16(it->string());
      any = true;
    }
    if (!any) out += u"\\";
    return true;
  };

  std::u16string out;
  const auto root = std::filesystem::absolute(machineRoot(), ec).lexically_normal();
  if (!ec && mapBelow(absolute, root, out)) return out;
  // The root may be reached through a symbolic link (a temporary folder, say).
  const auto canonicalRoot = std::filesystem::weakly_canonical(root, ec);
  if (!ec && canonicalRoot != root) {
    const auto canonicalPath = std::filesystem::weakly_canonical(absolute, ec);
    if (!ec && mapBelow(canonicalPath, canonicalRoot, out)) return out;
  }
  return toUtf16(hostPath.string());
}

}  // namespace plat::fs
