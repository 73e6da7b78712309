// GUID text conversion and generation.
#include "Guid.h"

#include <sys/random.h>
#include <random>

namespace plat {

std::u16string guidToString(const GUID& g, bool braces, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  std::u16string out;
  // Longest result: 32 digits, 4 hyphens and 2 braces.
  out.reserve(38);
  // Writes exactly n digits, highest first, keeping leading zeros: 0x1F with n = 4 gives "001F".
  auto hex = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char16_t>(digits[(v >> (i * 4)) & 0xF]));
  };
  if (braces) out.push_back(u'{');
  hex(g.Data1, 8);
  out.push_back(u'-');
  hex(g.Data2, 4);
  out.push_back(u'-');
  hex(g.Data3, 4);
  out.push_back(u'-');
  hex(g.Data4[0], 2);
  hex(g.Data4[1], 2);
  out.push_back(u'-');
  for (int i = 2; i < 8; ++i) hex(g.Data4[i], 2);
  if (braces) out.push_back(u'}');
  return out;
}

bool parseGuid(std::u16string_view text, GUID& out) {
  // Parsed into a local, so out keeps its old value when the text is malformed.
  GUID g{};
  if (!guid_detail::parse(text, g)) return false;
  out = g;
  return true;
}

GUID newGuid() {
  // Straight from the kernel's generator: no per-process state that a fork would copy.
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so each pass requests only the remainder.
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof b) {
    // Refills all 16 bytes, including those already obtained.
    std::random_device rd;
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  // Keeps the low four bits: 0xA7 becomes 0x47, so the third text group starts with 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  GUID g{};
  // High byte first, as guid_detail::parse does, so the text shows b in order.
  g.Data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.Data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

}  // namespace plat
