// Security identifiers: building, reading and their text.
#include "platform/os/base/Sid.h"

#include <cstdio>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"

namespace plat {

namespace {

constexpr BYTE kSidRevision = 1;
constexpr std::size_t kHeaderSize = 8;  // revision, count, six authority bytes
// The largest number that six bytes hold; build's loop writes only these 48 bits, so a larger
// authority would lose its high ones.
constexpr ULONGLONG kMaxAuthority = (ULONGLONG{1} << 48) - 1;

}  // namespace

std::optional<Sid> Sid::build(ULONGLONG authority, std::span<const DWORD> subAuthorities) {
  if (authority > kMaxAuthority || subAuthorities.size() > kSidMaxSubAuthorities) {
    setLastError(win_error::InvalidParameter);
    return std::nullopt;
  }
  Sid sid;
  sid.m_bytes.reserve(kHeaderSize + 4 * subAuthorities.size());
  sid.m_bytes.push_back(kSidRevision);
  sid.m_bytes.push_back(static_cast<BYTE>(subAuthorities.size()));
  // Highest byte first: authority 5 becomes 00 00 00 00 00 05.
  for (int shift = 40; shift >= 0; shift -= 8) sid.m_bytes.push_back(static_cast<BYTE>(authority >> shift));
  // Lowest byte first, unlike the authority: 544 (0x220) becomes 20 02 00 00.
  for (DWORD v : subAuthorities)
    for (int i = 0; i < 4; ++i) sid.m_bytes.push_back(static_cast<BYTE>(v >> (8 * i)));
  return sid;
}

std::optional<Sid> Sid::build(ULONGLONG authority, std::initializer_list<DWORD> subAuthorities) {
  return build(authority, std::span<const DWORD>(subAuthorities.begin(), subAuthorities.size()));
}

std::optional<Sid> Sid::fromBytes(std::span<const BYTE> bytes) {
  // The length test comes first, so bytes[0] and bytes[1] exist when read. The count then fixes
  // the exact length: two sub-authorities need 8 + 4 * 2 = 16 bytes.
  if (bytes.size() < kHeaderSize || bytes[0] != kSidRevision || bytes[1] > kSidMaxSubAuthorities ||
      bytes.size() != kHeaderSize + 4 * std::size_t{bytes[1]}) {
    setLastError(win_error::InvalidParameter);
    return std::nullopt;
  }
  Sid sid;
  sid.m_bytes.assign(bytes.begin(), bytes.end());
  return sid;
}

ULONGLONG Sid::authority() const {
  if (m_bytes.empty()) return 0;
  ULONGLONG value = 0;
  for (std::size_t i = 2; i < kHeaderSize; ++i) value = (value << 8) | m_bytes[i];
  return value;
}

std::size_t Sid::subAuthorityCount() const { return m_bytes.empty() ? 0 : m_bytes[1]; }

DWORD Sid::subAuthority(std::size_t index) const {
  if (index >= subAuthorityCount()) return 0;
  const BYTE* p = m_bytes.data() + kHeaderSize + 4 * index;
  // Each byte is widened before its shift; a BYTE would be promoted to int, and a top byte of 0x80
  // or more would reach the sign bit.
  return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24;
}

std::u16string Sid::text() const {
  if (m_bytes.empty()) return {};
  const ULONGLONG a = authority();
  std::string s = "S-1-";
  // Nonzero only when the authority needs more than 32 bits; smaller ones are written in decimal.
  if (a >> 32) {
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(a));
    s += hex;
  } else {
    s += std::to_string(a);
  }
  for (std::size_t i = 0; i < subAuthorityCount(); ++i) s += "-" + std::to_string(subAuthority(i));
  return toUtf16(s);
}

}  // namespace plat
