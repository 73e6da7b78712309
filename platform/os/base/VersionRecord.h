// The layout of the version record that the build stamps into each of our files, and
// the compile-time builder the stamped source uses (see cmake/VersionStamp.cmake).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Types.h"

namespace plat::version_record {

static_assert(std::endian::native == std::endian::little, "records are little-endian, as the host");

// The record, little-endian, every part at a 4-byte boundary:
//   0  magic (8 bytes)
//   8  total size in bytes (u32)
//  12  checksum: FNV-1a 32 over bytes 16 .. total size (u32)
//  16  format (u16, 1), translation count (u16), string count (u16), zero (u16)
//  24  FixedFileInfo (52 bytes)
//  76  translations: {u16 language, u16 code page} each
//      strings: {u16 translation index, u16 key length, u16 value length, u16 zero},
//      key and value in UTF-16 each with its terminating zero, zero-padded to 4 bytes
inline constexpr unsigned char kMagic[8] = {0x89, 'F', 'L', 'V', 'E', 'R', 0x0D, 0x1A};
inline constexpr std::uint16_t kFormat = 1;
inline constexpr std::size_t kHeaderSize = 24;
inline constexpr std::size_t kChecksumStart = 16;
inline constexpr std::size_t kFixedOffset = 24;
inline constexpr std::size_t kTranslationsOffset = 76;
inline constexpr std::size_t kEntryHeaderSize = 8;
inline constexpr std::size_t kMaxRecordSize = 1u << 20;

inline constexpr DWORD kFixedSignature = 0xFEEF04BDu;
inline constexpr DWORD kFileTypeApp = 1;
inline constexpr DWORD kFileTypeDll = 2;

// The root block ("\\"), field for field as a version query returns it.
struct FixedFileInfo {
  DWORD dwSignature;
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;
  DWORD dwFileVersionLS;
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(FixedFileInfo) == 52);

// One entry of "\\VarFileInfo\\Translation".
struct Translation {
  WORD language;
  WORD codePage;
};
static_assert(sizeof(Translation) == 4);

struct Entry {
  std::uint16_t translation;  // index into the translation list
  std::u16string_view key;
  std::u16string_view value;
};

constexpr std::uint32_t checksum(const unsigned char* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

constexpr std::size_t entrySize(const Entry& e) {
  return align4(kEntryHeaderSize + (e.key.size() + 1) * 2 + (e.value.size() + 1) * 2);
}

// "1, 0, 0, 1" or "1.0.0.1": up to four numbers, missing ones are 0.
constexpr void parseVersion(std::u16string_view text, DWORD& ms, DWORD& ls) {
  DWORD part[4] = {0, 0, 0, 0};
  int index = 0;
  for (char16_t c : text) {
    if (c >= u'0' && c <= u'9') {
      if (index < 4) part[index] = (part[index] * 10 + (c - u'0')) & 0xFFFFu;
    } else if (c == u',' || c == u'.') {
      ++index;
    } else if (c != u' ') {
      break;
    }
  }
  ms = (part[0] << 16) | part[1];
  ls = (part[2] << 16) | part[3];
}

constexpr FixedFileInfo fixedInfo(std::u16string_view fileVersion, std::u16string_view productVersion, DWORD fileType) {
  FixedFileInfo f{};
  f.dwSignature = kFixedSignature;
  f.dwStrucVersion = 0x00010000u;
  parseVersion(fileVersion, f.dwFileVersionMS, f.dwFileVersionLS);
  parseVersion(productVersion, f.dwProductVersionMS, f.dwProductVersionLS);
  f.dwFileFlagsMask = 0x3Fu;
  f.dwFileOS = 0x00040004u;  // NT, 32-bit Windows API
  f.dwFileType = fileType;
  return f;
}

template <std::size_t T, std::size_t E>
constexpr std::size_t recordSize(const Translation (&)[T], const Entry (&entries)[E]) {
  std::size_t n = kTranslationsOffset + T * 4;
  for (const Entry& e : entries) n += entrySize(e);
  return n;
}

namespace detail {
template <std::size_t N>
struct Writer {
  std::array<unsigned char, N>& out;
  std::size_t pos = 0;
  constexpr void u8(unsigned v) { out[pos++] = static_cast<unsigned char>(v); }
  constexpr void u16(unsigned v) {
    u8(v & 0xFF);
    u8((v >> 8) & 0xFF);
  }
  constexpr void u32(std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  }
  constexpr void text(std::u16string_view s) {
    for (char16_t c : s) u16(c);
    u16(0);
  }
};
}  // namespace detail

// Builds the record; N must be recordSize(translations, entries).
template <std::size_t N, std::size_t T, std::size_t E>
constexpr std::array<unsigned char, N> build(const FixedFileInfo& fixed, const Translation (&translations)[T],
                                             const Entry (&entries)[E]) {
  static_assert(N <= kMaxRecordSize, "version record too large");
  std::array<unsigned char, N> out{};
  detail::Writer<N> w{out};
  for (unsigned char m : kMagic) w.u8(m);
  w.u32(static_cast<std::uint32_t>(N));
  w.u32(0);  // checksum, filled in last
  w.u16(kFormat);
  w.u16(static_cast<unsigned>(T));
  w.u16(static_cast<unsigned>(E));
  w.u16(0);
  for (DWORD v : {fixed.dwSignature, fixed.dwStrucVersion, fixed.dwFileVersionMS, fixed.dwFileVersionLS,
                  fixed.dwProductVersionMS, fixed.dwProductVersionLS, fixed.dwFileFlagsMask, fixed.dwFileFlags,
                  fixed.dwFileOS, fixed.dwFileType, fixed.dwFileSubtype, fixed.dwFileDateMS, fixed.dwFileDateLS})
    w.u32(v);
  for (const Translation& t : translations) {
    w.u16(t.language);
    w.u16(t.codePage);
  }
  for (const Entry& e : entries) {
    if (e.key.size() > 0xFFFE || e.value.size() > 0xFFFE || e.translation >= T)
      throw "version string too long or translation index out of range";
    const std::size_t start = w.pos;
    w.u16(e.translation);
    w.u16(static_cast<unsigned>(e.key.size()));
    w.u16(static_cast<unsigned>(e.value.size()));
    w.u16(0);
    w.text(e.key);
    w.text(e.value);
    while (w.pos < start + entrySize(e)) w.u8(0);
  }
  const std::uint32_t sum = checksum(out.data() + kChecksumStart, N - kChecksumStart);
  w.pos = 12;
  w.u32(sum);
  return out;
}

}  // namespace plat::version_record
