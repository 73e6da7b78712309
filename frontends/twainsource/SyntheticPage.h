// The bytes of the pages the data source makes itself when its script asks for
// synthetic pages: a value per byte that tells the sheet, the side, the row and the
// byte's place in the row apart, so a receiver can check every byte it is given.
#pragma once

#include <cstdint>

namespace twainds {

// Byte k of row `line` (from 0) of sheet `page` (from 1), side 0 front or 1 back.
constexpr std::uint8_t SyntheticByte(std::uint32_t page, std::uint32_t side, std::uint32_t line, std::uint32_t k) {
  return static_cast<std::uint8_t>((page * 29u + side * 101u + line * 7u + k * 3u) & 0xFFu);
}

// The bytes of one row at the padded stride: whole bytes of the pixels, rounded up to a
// multiple of four.
constexpr std::uint32_t PaddedStride(std::uint32_t bitsPerPixel, std::uint32_t width) {
  return static_cast<std::uint32_t>(((std::uint64_t{bitsPerPixel} * width + 7) / 8 + 3) / 4 * 4);
}

}  // namespace twainds
