// The one rule for the path of the scanner's data source, kept by discovery (which
// stores it) and by opening the source (which loads it) alike.
#pragma once

#include <string_view>

// A drive and a rooted path, or a host path (one '/' first). A relative path would make
// the loader search for the library, and a share ("\\server" or "//server") is not
// loaded from.
inline bool IsFullSourcePath(std::u16string_view path) {
  if (!path.empty() && path[0] == u'/') return path.size() == 1 || (path[1] != u'/' && path[1] != u'\\');
  return path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z')) &&
         path[1] == u':' && (path[2] == u'\\' || path[2] == u'/');
}
