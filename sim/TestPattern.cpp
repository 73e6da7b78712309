// Rendering and decoding of the test pattern's lines, and the reading of a colour line's
// layout fault.
#include "sim/TestPattern.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

namespace sim::pattern {
namespace {

// Each channel's ramp: value = offset + slope * x + base, modulo 256.
constexpr std::array<std::uint8_t, 3> kChannelOffset = {0, 85, 171};
// Different slopes and offsets let swapped channels, mirroring and shifts show in the values. At x
// = 10 with base 0 a pixel is 10, 75, 201.
constexpr std::array<int, 3> kChannelSlope = {1, -1, 3};
constexpr const char* kChannelName[3] = {"red", "green", "blue"};

std::uint32_t base(const LineOrigin& o) { return o.line + 17 * o.sheet + (o.side == Side::Back ? 128 : 0); }

// The sheet is kept to 16 bits and the line to 24, so larger numbers wrap. The last byte starts as
// 0x5A and takes the XOR of all bytes before it, which decodeLine() checks.
std::array<std::uint8_t, kHeadSize> head(const LineOrigin& o) {
  std::array<std::uint8_t, kHeadSize> h = {kMarker,
                                           static_cast<std::uint8_t>(o.side == Side::Back ? 'B' : 'F'),
                                           static_cast<std::uint8_t>(o.sheet >> 8),
                                           static_cast<std::uint8_t>(o.sheet),
                                           static_cast<std::uint8_t>(o.line >> 16),
                                           static_cast<std::uint8_t>(o.line >> 8),
                                           static_cast<std::uint8_t>(o.line),
                                           0x5A};
  for (std::size_t i = 0; i < kHeadSize - 1; ++i) h[kHeadSize - 1] ^= h[i];
  return h;
}

// The sum is signed and wide, so green's falling ramp may go below zero before the cast wraps it:
// x = 100 with base 0 gives 85 - 100 = -15, stored as 241.
std::uint8_t colourSample(std::uint32_t b, std::size_t x, std::size_t c) {
  return static_cast<std::uint8_t>(kChannelOffset[c] + kChannelSlope[c] * static_cast<long long>(x) + b);
}

// The line's bytes as the pattern has them.
std::vector<std::uint8_t> expectedLine(const LineOrigin& o, std::size_t size, Composition composition) {
  std::vector<std::uint8_t> line(size);
  renderLine(o, line, composition);
  return line;
}

// channelOf[c] is the pattern channel expected in the line's channel c, so {2, 1, 0} tests for red
// and blue exchanged. The head's bytes are compared as pixels too, because a layout fault moves
// them along with the rest.
bool samePixels(std::span<const std::uint8_t> line, const std::vector<std::uint8_t>& want,
                const std::array<std::size_t, 3>& channelOf, bool mirrored) {
  const std::size_t pixels = line.size() / 3;
  for (std::size_t x = 0; x < pixels; ++x) {
    const std::size_t from = mirrored ? pixels - 1 - x : x;
    for (std::size_t c = 0; c < 3; ++c)
      if (line[3 * x + c] != want[3 * from + channelOf[c]]) return false;
  }
  return true;
}

// The pixel shift (within a few pixels either way) that makes the overlap of line and want
// agree; 0 when none does.
long pixelShift(std::span<const std::uint8_t> line, const std::vector<std::uint8_t>& want) {
  const long pixels = static_cast<long>(line.size() / 3);
  // A positive shift means the content sits further right: with 2, the line's pixel 2 equals the
  // pattern's pixel 0. Only the overlap is compared, and the first agreeing shift, counted up from
  // -16, is returned.
  for (long shift = -16; shift <= 16; ++shift) {
    // No shift isn't a fault to report, and a shift as wide as the line would leave no overlap and
    // agree trivially.
    if (shift == 0 || std::abs(shift) >= pixels) continue;
    bool agree = true;
    for (long x = std::max(0L, shift); agree && x < std::min(pixels, pixels + shift); ++x)
      for (long c = 0; c < 3; ++c) agree = agree && line[3 * x + c] == want[3 * (x - shift) + c];
    if (agree) return shift;
  }
  return 0;
}

}  // namespace

// Gives the value at byte i of the line for the part after the head. It must stay in step with
// renderLine(), since lineMatches() checks rendered lines against it.
std::uint8_t fillByte(const LineOrigin& o, std::size_t i, Composition composition) {
  if (composition == Composition::Color) return colourSample(base(o), i / 3, i % 3);
  return static_cast<std::uint8_t>(3 * i + base(o));
}

void renderLine(const LineOrigin& o, std::span<std::uint8_t> out, Composition composition) {
  const auto h = head(o);
  // A line shorter than the head gets only the head's first bytes and no fill.
  const std::size_t headBytes = std::min(out.size(), kHeadSize);
  std::copy_n(h.begin(), headBytes, out.begin());
  const std::uint32_t b = base(o);
  if (composition == Composition::Color) {
    for (std::size_t i = headBytes; i < out.size(); ++i) out[i] = colourSample(b, i / 3, i % 3);
    return;
  }
  // The fill after the head, in a loop without a branch that the compiler makes wide:
  // each byte is the first one's value plus 3 per byte, modulo 256.
  const auto first = static_cast<std::uint8_t>(b);
  // The index counts from the start of the line, not from the end of the head, which gives the
  // same values as fillByte().
  for (std::size_t i = headBytes; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + 3 * i);
}

std::optional<LineOrigin> decodeLine(std::span<const std::uint8_t> l) {
  // The size is tested first, so a short line is turned away before any of its bytes are read.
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

bool lineMatches(std::span<const std::uint8_t> line, const LineOrigin& origin, Composition composition) {
  // A line shorter than the head can't be decoded, so it is judged by the comparison with the
  // head's first bytes alone.
  if (line.size() >= kHeadSize) {
    const auto decoded = decodeLine(line);
    if (!decoded || !(*decoded == origin)) return false;
  }
  const auto h = head(origin);
  const std::size_t headBytes = std::min(line.size(), kHeadSize);
  if (!std::equal(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(headBytes), h.begin())) return false;
  for (std::size_t i = headBytes; i < line.size(); ++i)
    if (line[i] != fillByte(origin, i, composition)) return false;
  return true;
}

// Two pixels stored as R0 R1 G0 G1 B0 B1 come out as R0 G0 B0 R1 G1 B1. Starting from a copy
// leaves the one or two bytes beyond the last whole pixel unchanged.
std::vector<std::uint8_t> pixelsFromPlanes(std::span<const std::uint8_t> planes) {
  std::vector<std::uint8_t> pixels(planes.begin(), planes.end());
  const std::size_t count = planes.size() / 3;
  for (std::size_t x = 0; x < count; ++x)
    for (std::size_t c = 0; c < 3; ++c) pixels[3 * x + c] = planes[c * count + x];
  return pixels;
}

// Returns an empty string for a correct line, otherwise the first explanation that fits.
// Whole-line layouts are tried first, then channel order and mirroring, a shift, another line's
// head, and at last the first differing byte.
std::string colourLineFault(std::span<const std::uint8_t> line, const LineOrigin& origin) {
  if (lineMatches(line, origin, Composition::Color)) return {};
  // Rendered at the line's own size, so the comparisons below can use the same indexes on both.
  const std::vector<std::uint8_t> want = expectedLine(origin, line.size(), Composition::Color);
  const std::size_t pixels = line.size() / 3;
  // Planes: the line's first third is every pixel's red, and so on.
  bool planes = pixels > 1;
  for (std::size_t x = 0; planes && x < pixels; ++x)
    for (std::size_t c = 0; c < 3; ++c) planes = planes && line[c * pixels + x] == want[3 * x + c];
  if (planes) return "laid out as planes (all red, all green, all blue) instead of pixels";
  // The reverse: pixels that were taken for planes and packed once more.
  bool packedTwice = pixels > 1;
  for (std::size_t x = 0; packedTwice && x < pixels; ++x)
    for (std::size_t c = 0; c < 3; ++c) packedTwice = packedTwice && line[3 * x + c] == want[c * pixels + x];
  if (packedTwice) return "pixels taken for planes and packed again";
  std::array<std::size_t, 3> order = {0, 1, 2};
  for (bool mirrored : {false, true}) {
    // next_permutation() covers all six orders only from a sorted start, so each mirroring pass
    // begins with one.
    std::sort(order.begin(), order.end());
    do {
      if (!samePixels(line, want, order, mirrored)) continue;
      std::string what;
      // Only exchanged channels are named: order {2, 1, 0} gives "red carries blue, blue carries
      // red".
      for (std::size_t c = 0; c < 3; ++c)
        if (order[c] != c)
          what += std::string(what.empty() ? "" : ", ") + kChannelName[c] + " carries " + kChannelName[order[c]];
      if (mirrored) what += std::string(what.empty() ? "" : ", ") + "mirrored left to right";
      return what;
    } while (std::next_permutation(order.begin(), order.end()));
  }
  if (const long shift = pixelShift(line, want); shift != 0) return "shifted by " + std::to_string(shift) + " pixels";
  // Only the head is consulted here, so a line with another line's valid head is named by it even
  // if its fill differs from that line's.
  if (const auto decoded = decodeLine(line); decoded && !(*decoded == origin))
    return "the line of sheet " + std::to_string(decoded->sheet) + (decoded->side == Side::Back ? " back" : " front") +
           " line " + std::to_string(decoded->line) + " instead";
  // A line equal to want in every byte has already returned above, so a differing byte exists and
  // the index stays within both.
  const auto at = std::mismatch(line.begin(), line.end(), want.begin()).first - line.begin();
  return "not the pattern's line: byte " + std::to_string(at) + " is " +
         std::to_string(line[static_cast<std::size_t>(at)]) + ", not " +
         std::to_string(want[static_cast<std::size_t>(at)]);
}

}  // namespace sim::pattern
