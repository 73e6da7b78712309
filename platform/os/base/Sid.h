// Security identifiers in the binary form the machine's security records hold: revision 1,
// the count of sub-authorities, the identifier authority as six big-endian bytes, then each
// sub-authority as a little-endian 32-bit number.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Types.h"

namespace plat {

// Identifier authorities (the 48-bit number of the six authority bytes).
inline constexpr ULONGLONG kWorldSidAuthority = 1;      // S-1-1-...
inline constexpr ULONGLONG kNtSidAuthority = 5;         // S-1-5-...
inline constexpr ULONGLONG kUnixUserSidAuthority = 22;  // S-1-22-1-<uid>: a host account
inline constexpr std::size_t kSidMaxSubAuthorities = 15;

class Sid {
 public:
  Sid() = default;  // no SID: no bytes

  // Nothing, with the thread's last error 87, for an authority above 48 bits or more
  // than 15 sub-authorities.
  static std::optional<Sid> build(ULONGLONG authority, std::span<const DWORD> subAuthorities);
  static std::optional<Sid> build(ULONGLONG authority, std::initializer_list<DWORD> subAuthorities);
  // Reads a binary SID that fills bytes exactly; nothing (last error 87) for any other text.
  static std::optional<Sid> fromBytes(std::span<const BYTE> bytes);

  bool empty() const { return m_bytes.empty(); }
  const std::vector<BYTE>& bytes() const { return m_bytes; }
  ULONGLONG authority() const;
  std::size_t subAuthorityCount() const;
  DWORD subAuthority(std::size_t index) const;  // 0 past the count
  // "S-1-5-32-544"; an authority of 2^32 or more as twelve hexadecimal digits
  // ("S-1-0x0123456789AB-..."); empty for no SID.
  std::u16string text() const;

  bool operator==(const Sid&) const = default;

 private:
  std::vector<BYTE> m_bytes;
};

}  // namespace plat
