// The description of the image data in one raster block: the block's image fields as
// 32-bit values, in the order the memory manager keeps them.
#pragma once

#include <array>
#include <cstddef>

#include "platform/os/base/Types.h"

namespace plat::plx {

enum class DescriptorField : std::size_t {
  Compression,
  Pixels,
  Interleave,
  Alignment,
  LineOrder,
  PixelOrder,
  PixelGender,
  BitOrder,
  BytesPerLine,
  Page,
  Image,
  Side,
  LineOffset,
  NumberOfLines,
  Left,
  Top,
  Width,
  Length,
  XResolution,
  YResolution,
  ErrorCode,
  Boundary,
  BitsPerPixel,
  LinesPerSide,
  SideOrder,
};
inline constexpr std::size_t kDescriptorFieldCount = static_cast<std::size_t>(DescriptorField::SideOrder) + 1;

// Every field starts at 0.
struct BlockDescriptor {
  std::array<LONG, kDescriptorFieldCount> values{};

  LONG get(DescriptorField f) const { return values[static_cast<std::size_t>(f)]; }
  void set(DescriptorField f, LONG v) { values[static_cast<std::size_t>(f)] = v; }
  friend bool operator==(const BlockDescriptor&, const BlockDescriptor&) = default;
};

}  // namespace plat::plx
