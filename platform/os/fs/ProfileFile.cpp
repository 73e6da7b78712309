// Private-profile files: parsing into lines, lookups, edits and atomic rewrites.
#include "ProfileFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Paths.h"
#include "ShellFolders.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"

namespace plat::fs {

namespace {

// Reads a profile file into a list of lines, each kept as text with its kind, and answers lookups
// and edits from that list. Each public call resolves the file name and loads the file afresh, so
// no state is kept between calls. Lookups find the section header first and then search the lines
// up to the next header. Edits change the line list, and save writes the whole list back in the
// encoding that load found. Lines that are neither header nor entry, such as comments and blank
// lines, stay in the list and so survive a rewrite.
enum class Encoding { Utf8, Utf8Bom, Utf16Le };

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The result is a view into the argument's characters, so the string behind it must outlive it.
std::u16string_view trim(std::u16string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// One line of the file with what it holds.
struct Line {
  // The name and value functions rely on the kind being right, so it must be set together with the
  // text.
  enum Kind { Other, Section, Entry } kind = Other;
  // The line without its line ending, otherwise as read, so that save can write untouched lines
  // back with their own spacing.
  std::u16string text;
  std::u16string_view name() const {  // section or key name
    const std::u16string_view t = trim(text);
    if (kind == Section) {
      // In "[ Net ] note" the bracket closes at index 6, so five characters from index 1 are taken
      // and trimmed to "Net". Without a closing bracket the rest of the line is the name.
      const auto close = t.find(u']');
      return trim(t.substr(1, close == std::u16string_view::npos ? std::u16string_view::npos : close - 1));
    }
    return trim(t.substr(0, t.find(u'=')));
  }
  // Meant for entries only, where "=" is sure to be found. The first "=" splits the line, so
  // "a=b=c" has the value "b=c".
  std::u16string_view value() const {
    const std::u16string_view t = text;
    std::u16string_view v = trim(t.substr(t.find(u'=') + 1));
    // Trimming came before this, so blanks inside the quotes are kept. The size check leaves a
    // single quote character as it is.
    if (v.size() >= 2 && v.front() == u'"' && v.back() == u'"') v = v.substr(1, v.size() - 2);
    return v;
  }
};

struct Profile {
  Encoding encoding = Encoding::Utf8;
  std::vector<Line> lines;
  bool exists = false;

  // Index of the first section header with that name, or npos.
  std::size_t findSection(std::u16string_view section) const {
    // When a section name occurs twice, the first one wins, for lookups and edits alike.
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].kind == Line::Section && iequals(lines[i].name(), section)) return i;
    return npos;
  }
  // End of the section that starts at header (the next header or the end).
  std::size_t sectionEnd(std::size_t header) const {
    std::size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != Line::Section) ++i;
    return i;
  }
  // The header must be an index that was found: npos + 1 wraps to 0, which would search the lines
  // before the first section. The first of duplicate keys wins.
  std::size_t findKey(std::size_t header, std::u16string_view key) const {
    for (std::size_t i = header + 1, end = sectionEnd(header); i < end; ++i)
      if (lines[i].kind == Line::Entry && iequals(lines[i].name(), key)) return i;
    return npos;
  }
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// A line starting with ";" is no entry even if it holds "=", and neither is a line without "=".
Line classify(std::u16string text) {
  Line line;
  const std::u16string_view t = trim(text);
  if (!t.empty() && t.front() == u'[')
    line.kind = Line::Section;
  else if (!t.empty() && t.front() != u';' && t.find(u'=') != std::u16string_view::npos)
    line.kind = Line::Entry;
  // The text is moved only now, because t is a view into it.
  line.text = std::move(text);
  return line;
}

// A bare name is placed in the Windows folder, which shellFolderPath makes if needed. An empty
// result means toHostPath refused the path and set the last error.
std::filesystem::path resolve(std::u16string_view fileName) {
  if (fileName.find_first_of(u"\\/") == std::u16string_view::npos) {
    std::u16string windows;
    if (shellFolderPath(ShellFolder::Windows, windows) != win_error::Success) windows = u"C:\\Windows";
    return toHostPath(windows + u"\\" + std::u16string(fileName));
  }
  return toHostPath(fileName);
}

// A missing file gives a profile with no lines, so lookups find nothing and a write starts from an
// empty UTF-8 file.
Profile load(const std::filesystem::path& file) {
  Profile p;
  std::ifstream in(file, std::ios::binary);
  if (!in) return p;
  p.exists = true;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string text;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    p.encoding = Encoding::Utf16Le;
    // The low byte comes first: 41 00 becomes 0x0041. The casts to unsigned char keep bytes from
    // 0x80 up from being sign-extended, and an odd last byte is dropped.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    p.encoding = Encoding::Utf8Bom;
    // The mark has to go before parsing, or a header on the first line would not start with "[".
    text = toUtf16(std::string_view(bytes).substr(3));
  } else {
    text = toUtf16(bytes);
  }
  std::size_t start = 0;
  // Stopping at the size means a final line break adds no empty line: "a\nb\n" gives two lines,
  // and repeated rewrites do not make the file grow.
  while (start < text.size()) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) end = text.size();
    std::u16string line = text.substr(start, end - start);
    // Both kinds of line ending are read, but save writes "\r\n" for every line.
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    p.lines.push_back(classify(std::move(line)));
    start = end + 1;
  }
  return p;
}

DWORD errnoToWin(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
    case EROFS:
      return win_error::AccessDenied;
    case ENOENT:
    case ENOTDIR:
      return win_error::PathNotFound;
    default:
      return win_error::GenFailure;
  }
}

// Writes the whole file beside the old one and renames it into place.
DWORD save(const Profile& p, const std::filesystem::path& file) {
  std::u16string text;
  for (const auto& line : p.lines) {
    text += line.text;
    text += u"\r\n";
  }
  std::string bytes;
  if (p.encoding == Encoding::Utf16Le) {
    bytes = "\xFF\xFE";
    for (char16_t c : text) {
      // Low byte first, as load reads it.
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
  } else {
    if (p.encoding == Encoding::Utf8Bom) bytes = "\xEF\xBB\xBF";
    bytes += toUtf8(text);
  }

  // A file that was there keeps its mode.
  struct stat st {};
  // The mask keeps the permission, set-id and sticky bits and drops the file type.
  const mode_t mode = ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : machine_mode::SharedFile;
  if (!replaceFile(file, bytes, mode)) return errnoToWin(errno);
  return win_error::Success;
}

// Copies a list of names, each zero-terminated, ending in a second zero; cut to fit.
DWORD copyList(const std::vector<std::u16string_view>& names, char16_t* buffer, DWORD size) {
  // "A" and "B" become four characters, A, 0, B, 0, and need a buffer of 5. With a size of 4 only
  // A and 0 are copied, two zeros follow, and 2 is returned.
  std::u16string all;
  for (auto n : names) {
    all += n;
    all.push_back(0);
  }
  if (all.size() + 1 <= size) {
    std::copy(all.begin(), all.end(), buffer);
    buffer[all.size()] = 0;
    return static_cast<DWORD>(all.size());
  }
  // Handled apart because size - 2 is unsigned and would wrap.
  if (size == 1) {
    buffer[0] = 0;
    return 0;
  }
  std::copy(all.begin(), all.begin() + (size - 2), buffer);
  buffer[size - 2] = 0;
  buffer[size - 1] = 0;
  return size - 2;
}

// The size must be at least 1, since size - 1 would wrap for 0. "abcdef" with a size of 4 stores
// "abc" and the zero, and returns 3.
DWORD copyValue(std::u16string_view value, char16_t* buffer, DWORD size) {
  const std::size_t n = value.size() < size ? value.size() : size - 1;
  std::copy(value.begin(), value.begin() + n, buffer);
  buffer[n] = 0;
  return static_cast<DWORD>(n);
}

std::optional<std::u16string> lookup(const Profile& p, std::u16string_view section, std::u16string_view key) {
  const auto header = p.findSection(section);
  if (header == Profile::npos) return std::nullopt;
  const auto at = p.findKey(header, key);
  if (at == Profile::npos) return std::nullopt;
  // Returned as a copy, because value() is a view into the profile, and callers may pass a
  // temporary one.
  return std::u16string(p.lines[at].value());
}

}  // namespace

DWORD getPrivateProfileString(std::optional<std::u16string_view> section, std::optional<std::u16string_view> key,
                              std::u16string_view defaultValue, char16_t* buffer, DWORD size,
                              std::u16string_view fileName) {
  // Also keeps a size of 0 away from copyList and copyValue, which subtract from it.
  if (!buffer || size == 0) return 0;
  const auto file = resolve(fileName);
  // A name that cannot be mapped is treated like a missing file, so the caller gets the default or
  // an empty list.
  const Profile p = file.empty() ? Profile{} : load(file);

  // Tested before the key, so a key given without a section is ignored.
  if (!section) {
    std::vector<std::u16string_view> names;
    for (const auto& line : p.lines)
      if (line.kind == Line::Section) names.push_back(line.name());
    return copyList(names, buffer, size);
  }
  if (!key) {
    std::vector<std::u16string_view> names;
    if (const auto header = p.findSection(*section); header != Profile::npos)
      for (std::size_t i = header + 1, end = p.sectionEnd(header); i < end; ++i)
        if (p.lines[i].kind == Line::Entry) names.push_back(p.lines[i].name());
    return copyList(names, buffer, size);
  }
  if (auto value = lookup(p, *section, *key)) return copyValue(*value, buffer, size);
  while (!defaultValue.empty() && defaultValue.back() == u' ') defaultValue.remove_suffix(1);
  return copyValue(defaultValue, buffer, size);
}

std::u16string readProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view defaultValue,
                                 std::u16string_view fileName) {
  const auto file = resolve(fileName);
  if (!file.empty())
    if (auto value = lookup(load(file), section, key)) return *value;
  return std::u16string(defaultValue);
}

unsigned int getPrivateProfileInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                                  std::u16string_view fileName) {
  const auto file = resolve(fileName);
  const auto value = file.empty() ? std::nullopt : lookup(load(file), section, key);
  // An entry like "Port=" or one holding just a pair of quotes counts as empty and gives the
  // default.
  if (!value || value->empty()) return static_cast<unsigned int>(defaultValue);
  // Blanks can still lead here when they stood inside quotes.
  std::u16string_view v = *value;
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  bool negative = false;
  if (!v.empty() && (v.front() == u'-' || v.front() == u'+')) {
    negative = v.front() == u'-';
    v.remove_prefix(1);
  }
  std::uint32_t n = 0;  // wraps as the 32-bit result does
  // "12abc" gives 12, while "abc" gives 0 and not the default.
  for (char16_t c : v) {
    if (c < u'0' || c > u'9') break;
    n = n * 10u + static_cast<std::uint32_t>(c - u'0');
  }
  // "-1" gives 0 - 1 = 4294967295, the same pattern as a default of -1 cast above.
  return negative ? 0u - n : n;
}

bool writePrivateProfileString(std::optional<std::u16string_view> section, std::optional<std::u16string_view> key,
                               std::optional<std::u16string_view> value, std::u16string_view fileName) {
  auto failWith = [](DWORD err) {
    setLastError(err);
    return false;
  };
  if (!section) return failWith(win_error::InvalidParameter);
  const auto file = resolve(fileName);
  if (file.empty()) return false;  // last error set by the mapping
  std::error_code ec;
  if (!std::filesystem::is_directory(file.parent_path(), ec)) return failWith(win_error::PathNotFound);

  Profile p = load(file);
  const auto header = p.findSection(*section);
  bool changed = false;
  // The key is tested before the value, so without a key any value is ignored and the section
  // goes.
  if (!key) {
    if (header != Profile::npos) {
      // Removes the header and everything up to the next header, comments and blank lines
      // included.
      p.lines.erase(p.lines.begin() + static_cast<std::ptrdiff_t>(header),
                    p.lines.begin() + static_cast<std::ptrdiff_t>(p.sectionEnd(header)));
      changed = true;
    }
  } else if (!value) {
    if (header != Profile::npos)
      if (const auto at = p.findKey(header, *key); at != Profile::npos) {
        p.lines.erase(p.lines.begin() + static_cast<std::ptrdiff_t>(at));
        changed = true;
      }
  } else {
    Line entry;
    entry.kind = Line::Entry;
    changed = true;
    if (header == Profile::npos) {
      p.lines.push_back(classify(u"[" + std::u16string(*section) + u"]"));
      entry.text = std::u16string(*key) + u"=" + std::u16string(*value);
      p.lines.push_back(std::move(entry));
    } else if (const auto at = p.findKey(header, *key); at != Profile::npos) {
      // The key keeps the file's spelling, but the rest of the line is rebuilt: setting "port" to
      // 2 turns "Port = 1" into "Port=2". The name is copied out before its line is replaced.
      entry.text = std::u16string(p.lines[at].name()) + u"=" + std::u16string(*value);
      p.lines[at] = std::move(entry);
    } else {
      // After the section's last entry, so blank lines before the next section stay there.
      std::size_t insertAt = header + 1;
      // With the header at 0, an entry at 1, a blank line at 2 and the next header at 3, the new
      // line goes in at 2. Comments count as content; in an empty section it goes right below the
      // header.
      for (std::size_t i = header + 1, end = p.sectionEnd(header); i < end; ++i)
        if (!trim(p.lines[i].text).empty()) insertAt = i + 1;
      entry.text = std::u16string(*key) + u"=" + std::u16string(*value);
      p.lines.insert(p.lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(entry));
    }
  }
  // Deleting something that is not there succeeds without writing, so no file is created for it.
  if (!changed) return true;
  if (const DWORD err = save(p, file)) return failWith(err);
  return true;
}

}  // namespace plat::fs
