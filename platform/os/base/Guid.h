// GUIDs: the 16-byte identifier of classes, interfaces and device interfaces, its
// registry text form "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", and new random ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

constexpr bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Orders by the fields in turn, so GUIDs can key ordered containers.
constexpr bool operator<(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
  return false;
}

template <>
struct std::hash<GUID> {
  std::size_t operator()(const GUID& g) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i, v >>= 8) h = (h ^ (v & 0xFF)) * 1099511628211ull;
    };
    mix(g.Data1, 4);
    mix(g.Data2, 2);
    mix(g.Data3, 2);
    for (std::uint8_t b : g.Data4) mix(b, 1);
    return static_cast<std::size_t>(h);
  }
};

namespace plat {

namespace guid_detail {
template <class Char>
constexpr int hexValue(Char c) {
  if (c >= Char('0') && c <= Char('9')) return c - Char('0');
  if (c >= Char('a') && c <= Char('f')) return c - Char('a') + 10;
  if (c >= Char('A') && c <= Char('F')) return c - Char('A') + 10;
  return -1;
}

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", with or without braces, either case.
template <class Char>
constexpr bool parse(std::basic_string_view<Char> s, GUID& out) {
  if (s.size() == 38) {
    if (s.front() != Char('{') || s.back() != Char('}')) return false;
    s = s.substr(1, 36);
  }
  if (s.size() != 36) return false;
  std::uint8_t bytes[16] = {};
  std::size_t pos = 0;
  for (int b = 0; b < 16; ++b) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (s[pos] != Char('-')) return false;
      ++pos;
    }
    const int hi = hexValue(s[pos]);
    const int lo = hexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  out.Data1 =
      (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  out.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  out.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) out.Data4[i] = bytes[8 + i];
  return true;
}
}  // namespace guid_detail

// A GUID constant from its text, checked at compile time:
//   constexpr GUID kImagingClass = plat::guidConstant("6bdd1fc6-810f-11d0-bec7-08002be2092f");
consteval GUID guidConstant(std::string_view text) {
  GUID g{};
  if (!guid_detail::parse(text, g)) throw std::invalid_argument("malformed GUID constant");
  return g;
}

// "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}"; without braces and in lower case on request.
std::u16string guidToString(const GUID& g, bool braces = true, bool upperCase = true);
// Accepts exactly 36 characters, or 38 in braces; hex digits in either case.
bool parseGuid(std::u16string_view text, GUID& out);
// A new random GUID (version 4, RFC 4122 variant).
GUID newGuid();

}  // namespace plat
