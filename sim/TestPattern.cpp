// Rendering and decoding of the test pattern's line head.
#include "sim/TestPattern.h"

#include <algorithm>

namespace sim::pattern {
namespace {

std::uint8_t fillByte(const LineOrigin& o, std::size_t i) {
  return static_cast<std::uint8_t>(3 * i + o.line + 17 * o.sheet + (o.side == Side::Back ? 128 : 0));
}

}  // namespace

void renderLine(const LineOrigin& o, std::span<std::uint8_t> out) {
  std::uint8_t head[kHeadSize] = {
      kMarker,
      static_cast<std::uint8_t>(o.side == Side::Back ? 'B' : 'F'),
      static_cast<std::uint8_t>(o.sheet >> 8),
      static_cast<std::uint8_t>(o.sheet),
      static_cast<std::uint8_t>(o.line >> 16),
      static_cast<std::uint8_t>(o.line >> 8),
      static_cast<std::uint8_t>(o.line),
      0x5A};
  for (std::size_t i = 0; i < kHeadSize - 1; ++i) head[kHeadSize - 1] ^= head[i];
  const std::size_t headBytes = std::min(out.size(), kHeadSize);
  std::copy_n(head, headBytes, out.begin());
  // The fill after the head, in a loop without a branch that the compiler makes wide:
  // each byte is the first one's value plus 3 per byte, modulo 256.
  const std::uint8_t first = fillByte(o, 0);
  for (std::size_t i = headBytes; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + 3 * i);
}

std::optional<LineOrigin> decodeLine(std::span<const std::uint8_t> l) {
  if (l.size() < kHeadSize || l[0] != kMarker || (l[1] != 'F' && l[1] != 'B')) return std::nullopt;
  std::uint8_t check = 0x5A;
  for (std::size_t i = 0; i < kHeadSize - 1; ++i) check ^= l[i];
  if (check != l[kHeadSize - 1]) return std::nullopt;
  LineOrigin o;
  o.side = l[1] == 'B' ? Side::Back : Side::Front;
  o.sheet = (std::uint32_t{l[2]} << 8) | l[3];
  o.line = (std::uint32_t{l[4]} << 16) | (std::uint32_t{l[5]} << 8) | l[6];
  return o;
}

bool lineMatches(std::span<const std::uint8_t> line, const LineOrigin& origin) {
  if (line.size() >= kHeadSize) {
    const auto head = decodeLine(line);
    if (!head || !(*head == origin)) return false;
  }
  std::uint8_t expected[kHeadSize];
  renderLine(origin, expected);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const std::uint8_t want = i < kHeadSize ? expected[i] : fillByte(origin, i);
    if (line[i] != want) return false;
  }
  return true;
}

}  // namespace sim::pattern
