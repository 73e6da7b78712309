// The one rule for the path of the scanner's data source, kept by discovery (which
// stores it) and by opening the source (which loads it) alike.
#pragma once

#include <string>
#include <string_view>

// A drive and a rooted path, or a host path (one '/' first). A relative path would make
// the loader search for the library, and a share ("\\server" or "//server") is not
// loaded from.
inline bool IsFullSourcePath(std::u16string_view path) {
  if (!path.empty() && path[0] == u'/') return path.size() == 1 || (path[1] != u'/' && path[1] != u'\\');
  return path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
         path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
}

// A path on a share ("\\server\..." or "//server/..."); the "\\?\" and "\\.\" forms name
// no share.
inline bool IsSharePath(std::u16string_view path) {
  auto slash = [](char16_t c) { return c == u'\\' || c == u'/'; };
  return path.size() > 2 && slash(path[0]) && slash(path[1]) && !slash(path[2]) && path[2] != u'?' && path[2] != u'.';
}

// Why a unit's data source is not loaded from the path its driver key gives, in words
// (empty for a path that is loaded from).
inline std::u16string SourcePathRefusal(const std::u16string& path) {
  if (IsFullSourcePath(path)) return {};
  if (path.empty()) return u"the scanner's driver key names none (TWAIN_DS_PATH)";
  if (IsSharePath(path)) return path + u" is on a network share, and a data source is loaded only from a local drive";
  return path + u" is not a full path on a local drive";
}
