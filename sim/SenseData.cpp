// Wire form of the sense record.
#include "sim/SenseData.h"

#include "sim/WireBytes.h"

namespace sim {

std::array<std::uint8_t, proto::kSenseSize> SenseData::toWire() const {
  std::array<std::uint8_t, proto::kSenseSize> b{};
  b[0] = 0x70;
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

}  // namespace sim
