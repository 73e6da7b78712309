// A side the exports delivered as the picture a front end saves, for the chart comparator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "devcore/records/ScanParam.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/transport/ScanModel.h"
#include "frontends/pagefiles/PageFiles.h"
#include "sim/ImagePaper.h"
#include "testsupport/ColourChart.h"

namespace devcoretest {

// Modes 3 and 4 both ask for colour, three bytes a pixel.
inline bool IsColourMode(BYTE mode) { return mode == SCANMODE_COLOR_3 || mode == SCANMODE_COLOR; }

// The side's whole lines of the window's pixels: line art's and halftone's set bits are
// black; 4-bit gray (two pixels a byte, the left one in the high nibble) at 8 bits, each
// level the middle of the 8-bit values it stands for.
inline plat::plx::capture::RasterImage PictureOfSide(const Side& side, const ScanParam& p) {
  plat::plx::capture::RasterImage image;
  image.width = p.PixelNum;
  image.channels = IsColourMode(p.ScanMode) ? 3 : 1;
  image.bitDepth = IsColourMode(p.ScanMode) || p.ScanMode == SCANMODE_GRAY ? 8 : 1;
  const bool fourBits = p.ScanMode == SCANMODE_GRAY && p.BitsPerPixel == 4;
  const std::size_t lineBytes = ApplicationLineBytesOf(p);
  image.height = static_cast<std::uint32_t>(side.bytes.size() / lineBytes);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const auto line = side.bytes.begin() + static_cast<std::ptrdiff_t>(y * lineBytes);
    if (!fourBits) {
      image.rows.insert(image.rows.end(), line, line + static_cast<std::ptrdiff_t>(image.rowBytes()));
      continue;
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const unsigned level = (line[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
      image.rows.push_back(static_cast<std::uint8_t>(level * 16 + 8));
    }
  }
  if (image.bitDepth == 1)
    for (std::uint8_t& b : image.rows) b = static_cast<std::uint8_t>(~b);
  return image;
}

// The chart's picture as the paper's.
inline std::shared_ptr<const sim::Picture> PaperOf(const testsupport::ColourChart& chart) {
  auto picture = std::make_shared<sim::Picture>();
  picture->width = chart.picture().width;
  picture->height = chart.picture().height;
  picture->channels = 3;
  picture->xDpi = picture->yDpi = chart.dpi();
  picture->pixels = chart.picture().rows;
  return picture;
}

}  // namespace devcoretest
