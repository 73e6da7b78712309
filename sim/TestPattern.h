// The test pattern printed on simulated paper. Every image line, in every colour
// mode, carries its origin in its first eight bytes, so that a receiver can prove
// that each line arrived once, in order, on the right side:
//
//   byte 0     0xF5 marker
//   byte 1     side: 'F' (0x46) front, 'B' (0x42) back
//   bytes 2-3  sheet number, big-endian (the number printed on the sheet; 1 for
//              the first sheet loaded unless the loader numbers them otherwise)
//   bytes 4-6  line number within the side's image, big-endian, from 0
//   byte 7     check byte: XOR of bytes 0-6, XOR 0x5A
//   byte i>=8  (3*i + line + 17*sheet + (back ? 128 : 0)) mod 256
//
// The bytes are raw line bytes: in line art one byte is eight pixels, in colour
// bytes run R, G, B. Lines shorter than eight bytes carry the head only. JPEG
// data is lossy, so decoded JPEG lines do not keep the head exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "sim/ScanWindow.h"

namespace sim::pattern {

inline constexpr std::uint8_t kMarker = 0xF5;
inline constexpr std::size_t kHeadSize = 8;

struct LineOrigin {
  std::uint32_t sheet = 0;
  Side side = Side::Front;
  std::uint32_t line = 0;
  friend bool operator==(const LineOrigin&, const LineOrigin&) = default;
};

// Writes the pattern line for origin into out (any length).
void renderLine(const LineOrigin& origin, std::span<std::uint8_t> out);

// Reads the head of a line: nullopt when the line is shorter than the head, the
// marker is missing or the check byte does not match.
std::optional<LineOrigin> decodeLine(std::span<const std::uint8_t> line);

// True when every byte of line is what renderLine writes for origin.
bool lineMatches(std::span<const std::uint8_t> line, const LineOrigin& origin);

}  // namespace sim::pattern
