// The system's wide text is UTF-16; these convert at the edges (files, libraries, terminal)
// and compare names as Windows does, without regard to case.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace plat {

// UTF-8 to UTF-16. Malformed sequences become U+FFFD; the result is never cut short.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string toUtf8(std::u16string_view utf16);

// Simple case mapping of the Basic Latin and Latin-1 letters (as the registry,
// file names and object names compare them).
char16_t toUpper(char16_t c);
char16_t toLower(char16_t c);
std::u16string toUpper(std::u16string_view s);
std::u16string toLower(std::u16string_view s);
bool iequals(std::u16string_view a, std::u16string_view b);
bool iequals(std::string_view a, std::string_view b);

// Exact comparison, as bytes: for long texts compared often (a template, a settings
// document) it is much faster than comparing character by character.
inline bool sameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0);
}

// Length of a zero-terminated UTF-16 text (0 for a null pointer).
std::size_t wideLength(const char16_t* s);

}  // namespace plat
