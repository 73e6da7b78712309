// The engine's JPEG stream as a host sees it: only the entropy-coded data of a
// baseline scan. A host frames it with its own header (its quantisation tables,
// the standard Huffman tables, the window's size and sampling) and the end-of-image
// marker; the tests frame and decode it the same way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/JpegScan.h"

namespace simtest {

// What the header announces.
struct JpegFrameSpec {
  std::uint32_t width = 0;   // pixels
  std::uint32_t height = 0;  // lines
  bool colour = false;
  int samplingCode = 0;       // colour: luminance 2x2 (1), 2x1 (2) or 1x1 (3)
  sim::QuantTables tables{};  // luminance then chrominance, natural (row) order
};

// The header: start of image up to the end of the scan header.
std::vector<std::uint8_t> jpegHeader(const JpegFrameSpec& spec);

// The header, the stream and the end-of-image marker.
std::vector<std::uint8_t> framedJpeg(const JpegFrameSpec& spec, std::span<const std::uint8_t> stream);

struct DecodedJpeg {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  std::vector<std::uint8_t> pixels;  // rows of width x components bytes (RGB or grey)
  std::string error;                 // empty when the file decoded
};

// Decodes a whole file; a corrupt one gives the decoder's message, never an exit.
DecodedJpeg decodeJpeg(std::span<const std::uint8_t> file);

}  // namespace simtest
