// Simulated paper: sheets with a length, an image for each side and the faults
// a sheet can cause in the feeder. The image is a seam: the test pattern now,
// image files (PNG/JPEG) later, each behind SheetImage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "sim/ScanWindow.h"

namespace sim {

// The feeder's tray holds a stack of at most this many sheets.
inline constexpr std::size_t kFeederCapacity = 100;

// What a sheet shows, one window line at a time.
class SheetImage {
 public:
  virtual ~SheetImage() = default;
  // Fills out (window.bytesPerLine bytes) with line `line` (from 0, counted from
  // the window's top) of the given side of sheet `sheetNumber`, as the window
  // scans it (composition, resolution, area).
  virtual void renderLine(std::uint32_t sheetNumber, Side side, std::uint32_t line, const ScanWindow& window,
                          std::span<std::uint8_t> out) const = 0;
};

// The test pattern of TestPattern.h.
class TestPatternImage final : public SheetImage {
 public:
  void renderLine(std::uint32_t sheetNumber, Side side, std::uint32_t line, const ScanWindow& window,
                  std::span<std::uint8_t> out) const override;
};

// Plain white paper (or the empty flatbed glass): 0xFF grey and colour bytes,
// 0x00 line-art bytes.
class BlankImage final : public SheetImage {
 public:
  void renderLine(std::uint32_t sheetNumber, Side side, std::uint32_t line, const ScanWindow& window,
                  std::span<std::uint8_t> out) const override;
};

struct Sheet {
  std::uint32_t number = 1;      // printed on the sheet by the test pattern
  std::uint32_t length = 13200;  // 1/1200 inch (11 inches)
  std::shared_ptr<const SheetImage> image = std::make_shared<TestPatternImage>();
  // Feeder faults carried by this sheet:
  bool multifeed = false;                  // pulled in together with another sheet
  std::optional<std::uint32_t> jamAtLine;  // jams after this many lines of its first side

  static Sheet testPattern(std::uint32_t number, std::uint32_t length = 13200) {
    Sheet s;
    s.number = number;
    s.length = length;
    return s;
  }

  // Lines of one side's image under a window: the window's lines per side, cut
  // short where the sheet ends below the window's top edge.
  std::uint32_t linesUnder(const ScanWindow& w) const;
};

}  // namespace sim
