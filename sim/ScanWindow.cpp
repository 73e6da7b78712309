// SET WINDOW parameter decoding and the checks that refuse a window the
// engine cannot scan.
#include "sim/ScanWindow.h"

#include <algorithm>
#include <array>

#include "sim/WireBytes.h"

namespace sim {

std::uint32_t ScanWindow::pixelsPerLine() const {
  switch (composition) {
    case Composition::Lineart:
    case Composition::Halftone:
      return bytesPerLine * 8;
    case Composition::Color:
      return bytesPerLine / 3;
    case Composition::Gray:
      if (bitsPerChannel == 4) return bytesPerLine * 2;
      break;
  }
  return bytesPerLine;
}

std::uint32_t ScanWindow::widthPixels() const { return static_cast<std::uint32_t>(std::uint64_t{width} * xRes / 1200); }

std::uint32_t ScanWindow::pixelsLeftOfStart(Side side, std::uint32_t pixels) const {
  if (!uShapedFeeder || !fromFeeder() || side != Side::Front) return 0;
  const std::uint32_t own = widthPixels();
  return pixels > own ? pixels - own : 0;
}

Side ScanWindow::sideAt(std::uint32_t i) const {
  const bool back = backFirst() != (i % 2 == 1);
  return back ? Side::Back : Side::Front;
}

std::variant<ScanWindow, WindowError> parseWindow(std::span<const std::uint8_t> data, std::size_t descriptorSize) {
  using namespace proto;
  const WindowError badLength{key::IllegalRequest, asc::ParameterListLength};
  const WindowError badField{key::IllegalRequest, asc::InvalidParameterField};
  const WindowError badValue{key::IllegalRequest, asc::ParameterValueInvalid};
  const WindowError badCombination{key::IllegalRequest, asc::InvalidWindowCombination};

  if (data.size() < kWindowHeaderSize) return badLength;
  const std::uint16_t descLength = wire::get16(data, 6);
  if (descLength != descriptorSize || data.size() != kWindowHeaderSize + descLength) return badLength;
  // The fields are read from a copy at the family's full length.
  std::array<std::uint8_t, kWindowHeaderSize + kWindowDescriptorSize> d{};
  std::copy_n(data.begin(), std::min(data.size(), d.size()), d.begin());

  ScanWindow w;
  w.xRes = wire::get16(d, 10);
  w.yRes = wire::get16(d, 12);
  w.xStart = wire::get32(d, 14);
  w.yStart = wire::get32(d, 18);
  w.width = wire::get32(d, 22);
  w.length = wire::get32(d, 26);
  w.threshold = d[31];
  const std::uint8_t comp = d[33];
  w.bitsPerChannel = d[34];
  w.compressType = d[40];
  w.compressArg = d[41];
  w.reserved2Flags = d[47];
  w.adf = d[50];
  w.bytesPerLine = (std::uint32_t{d[67]} << 16) | wire::get16(d, 53);
  w.lines = (std::uint32_t{d[68]} << 16) | wire::get16(d, 55);
  w.setCapEx1 = d[65];
  w.backgroundLines = d[69];
  w.pagesPerJob = d[70];
  w.mfdEnable = d[71];
  w.mfdLevel = d[72];
  w.jpegQuality = d[73];

  if (comp != 0 && comp != 1 && comp != 2 && comp != 5) return badField;
  w.composition = static_cast<Composition>(comp);
  const bool bilevel = comp <= 1;
  // Gray comes in 8 or 4 bits a pixel (the inquiry's 4-bit gray pixel bound), two pixels a
  // byte in 4 bits; line art and halftone in 1, colour in 8 a channel.
  const bool fourBitGray = w.composition == Composition::Gray && w.bitsPerChannel == 4;
  if (w.bitsPerChannel != (bilevel ? 1 : 8) && !fourBitGray) return badField;
  if (w.xRes < 50 || w.xRes > 1200 || w.yRes < 50 || w.yRes > 1200) return badValue;
  if (w.width == 0 || w.length == 0 || w.bytesPerLine == 0 || w.lines == 0) return badValue;
  if (w.composition == Composition::Color && w.bytesPerLine % 3 != 0) return badValue;
  if (w.duplex() && !w.fromFeeder()) return badCombination;
  if (w.jpeg() && (bilevel || fourBitGray)) return badCombination;
  // YCbCr travels in 2 x 2 pixel groups: colour only, an even number of pixels and of lines.
  if (w.ycbcr() && w.composition != Composition::Color) return badCombination;
  if (w.ycbcr() && (w.pixelsPerLine() % 2 != 0 || w.linesPerSide() % 2 != 0)) return badValue;
  if (w.jpeg() && w.composition == Composition::Color && (w.compressArg < 1 || w.compressArg > 3)) return badField;
  // The JPEG coder takes at most 65535 pixels either way.
  if (w.jpeg() && (w.pixelsPerLine() > 65535 || w.linesPerSide() > 65535)) return badValue;
  if (w.duplex() && w.lines < 2 && !w.backingScan()) return badValue;
  return w;
}

}  // namespace sim
