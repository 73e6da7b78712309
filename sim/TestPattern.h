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
//
// After the head, with base = line + 17*sheet + (back ? 128 : 0):
//   grey, line art, halftone: byte i is (3*i + base) mod 256;
//   colour: the line is pixels of R, G, B in that order, and byte i belongs to
//   pixel x = i / 3, channel c = i % 3 (0 red, 1 green, 2 blue):
//     red   (x + base) mod 256
//     green (85 - x + base) mod 256
//     blue  (171 + 3*x + base) mod 256
//   so the three channels of a pixel never agree (red minus green and blue minus
//   red are odd, blue minus green is 2 mod 4) and ramp at different slopes, gently
//   enough for JPEG's chroma: a line laid out as planes, with channels swapped,
//   mirrored or shifted fails.
//
// The bytes are raw line bytes as the user sees them: in line art one byte is
// eight pixels, in colour bytes run R, G, B pixel by pixel (an engine that sends
// colour as planes re-lays each line on the way out). Lines shorter than eight
// bytes carry the head only. JPEG data is lossy, so decoded JPEG lines do not
// keep the head exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Writes the pattern line for origin into out (any length), in the composition's rule:
// colour by pixel and channel, every other composition byte by byte.
void renderLine(const LineOrigin& origin, std::span<std::uint8_t> out, Composition composition = Composition::Gray);

// The byte after the head at index i of the line for origin (i >= kHeadSize).
std::uint8_t fillByte(const LineOrigin& origin, std::size_t i, Composition composition = Composition::Gray);

// Reads the head of a line: nullopt when the line is shorter than the head, the
// marker is missing or the check byte does not match.
std::optional<LineOrigin> decodeLine(std::span<const std::uint8_t> line);

// True when every byte of line is what renderLine writes for origin and composition.
bool lineMatches(std::span<const std::uint8_t> line, const LineOrigin& origin,
                 Composition composition = Composition::Gray);

// A colour line sent as planes (all red, all green, all blue) laid out as pixels.
std::vector<std::uint8_t> pixelsFromPlanes(std::span<const std::uint8_t> planes);

// Why a colour line is not the pattern's line for origin, in words ("laid out as planes",
// "red and blue swapped", "mirrored", "shifted by 2 pixels", ...); empty when it is.
std::string colourLineFault(std::span<const std::uint8_t> line, const LineOrigin& origin);

}  // namespace sim::pattern
