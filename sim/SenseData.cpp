// Wire form of the sense record.
#include "sim/SenseData.h"

#include <algorithm>

#include "sim/WireBytes.h"

namespace sim {

std::array<std::uint8_t, proto::kSenseSize> SenseData::toWire() const {
  std::array<std::uint8_t, proto::kSenseSize> b{};
  b[0] = 0x70;
  // The key takes the low four bits, so the flag can share the byte: key 0 with the flag set gives
  // 0x20.
  b[2] = static_cast<std::uint8_t>((senseKey & 0x0F) | (incorrectLength ? 0x20 : 0));
  wire::put32(b, 3, information);
  b[7] = proto::kSenseSize - 8;
  b[12] = code.asc;
  b[13] = code.ascq;
  wire::put24(b, 22, width);
  wire::put24(b, 25, length);
  wire::put32(b, 28, pageValue);
  return b;
}

std::vector<std::uint8_t> SenseData::toWire(std::size_t size) const {
  const auto full = toWire();
  std::vector<std::uint8_t> b(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(std::min(size, full.size())));
  b.resize(size, 0);
  // Counts the bytes after byte 7, so a 22-byte record says 14 instead of the full record's 24.
  // The cap keeps it within one byte.
  if (size > 8) b[7] = static_cast<std::uint8_t>(std::min<std::size_t>(size - 8, 0xFF));
  return b;
}

}  // namespace sim
