// Sheet images and sheet length under a window.
#include "sim/Paper.h"

#include <algorithm>

#include "sim/TestPattern.h"

namespace sim {

// Fills one window line at a time with pattern or blank bytes, and limits a page's line count to
// what the sheet's length reaches under the window.
void TestPatternImage::renderLine(std::uint32_t sheetNumber, Side side, std::uint32_t line, const ScanWindow& window,
                                  std::span<std::uint8_t> out) const {
  pattern::renderLine({sheetNumber, side, line}, out, window.composition);
}

void BlankImage::renderLine(std::uint32_t, Side, std::uint32_t, const ScanWindow& w,
                            std::span<std::uint8_t> out) const {
  const bool bilevel = w.composition == Composition::Lineart || w.composition == Composition::Halftone;
  std::fill(out.begin(), out.end(), bilevel ? 0x00 : 0xFF);
}

std::uint32_t Sheet::linesUnder(const ScanWindow& w) const {
  if (length <= w.yStart) return 0;
  // Widened to 64 bits so that the product cannot wrap: length 13200, yStart 1200 and 300 lines
  // per inch give 12000 * 300 / 1200 = 3000.
  const std::uint64_t sheetLines = std::uint64_t{length - w.yStart} * w.yRes / 1200;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sheetLines, w.linesPerSide()));
}

}  // namespace sim
