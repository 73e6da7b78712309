// The scan window the host sets with SET WINDOW (8-byte header + 71-byte
// descriptor, big-endian), decoded into what the engine scans: source, sides,
// resolution, area, composition, line size and count, compression.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "sim/EngineProtocol.h"

namespace sim {

enum class Composition : std::uint8_t { Lineart = 0, Halftone = 1, Gray = 2, Color = 5 };
enum class Side : std::uint8_t { Front = 0, Back = 1 };

struct ScanWindow {
  std::uint16_t xRes = 0, yRes = 0;      // dots per inch
  std::uint32_t xStart = 0, yStart = 0;  // 1/1200 inch
  std::uint32_t width = 0, length = 0;   // 1/1200 inch
  std::uint8_t threshold = 0;
  Composition composition = Composition::Gray;
  std::uint8_t bitsPerChannel = 8;
  std::uint8_t compressType = 0;    // 0 raw, 1 YCbCr (colour), 2 and 3 JPEG
  std::uint8_t compressArg = 0;     // colour subsampling code 1, 2, 3
  std::uint8_t reserved2Flags = 0;  // descriptor byte 47 (0x08 paperweight)
  std::uint8_t adf = 0;             // bit 7: feeder (0xC0), else flatbed (0x40); colour/dropout bits
  std::uint32_t bytesPerLine = 0;   // PixelNum + HiBytePixelNum
  std::uint32_t lines = 0;          // LineNum + HiByteLineNum, both sides counted
  // SetCapEx1: 0x10 both sides, 0x08 back first, 0x04 continuous feed (one SCAN
  // for all the feeder's sheets). 0x80, the host's own continuous job mode, asks
  // nothing of the engine: such a host still starts each page with its own SCAN.
  std::uint8_t setCapEx1 = 0;
  std::uint8_t backgroundLines = 0;
  std::uint8_t pagesPerJob = 0;
  std::uint8_t mfdEnable = 0;  // 0x10 multi-feed detection on; 0x40 backing scan
  std::uint8_t mfdLevel = 0;
  std::uint8_t jpegQuality = 0;
  // Not the host's: the model's feeder turns each sheet round a U before the sensor, so
  // that the front passes it the other way round (the engine sets this with the window).
  bool uShapedFeeder = false;

  bool fromFeeder() const { return (adf & 0x80) != 0; }
  bool duplex() const { return (setCapEx1 & 0x10) != 0; }
  bool backFirst() const { return (setCapEx1 & 0x08) != 0; }
  // A feeder window whose SCAN starts a continuous-feed job (never a backing scan).
  bool continuousFeed() const { return (setCapEx1 & 0x04) != 0 && fromFeeder() && !backingScan(); }
  bool jpeg() const { return compressType >= 2; }
  // Colour sent as YCbCr: per pair of lines, left to right, one group of six bytes for each
  // 2 x 2 pixels (Y of the top-left, top-right, bottom-left, bottom-right pixel, then Cr,
  // then Cb): half the bytes of the RGB lines.
  bool ycbcr() const { return compressType == 1; }
  bool multifeedDetection() const { return (mfdEnable & 0x10) != 0; }
  // A one-line scan of the feeder's backing: no sheet is fed.
  bool backingScan() const { return (mfdEnable & 0x40) != 0; }
  std::uint32_t sides() const { return duplex() ? 2 : 1; }
  // Lines of one side's image.
  std::uint32_t linesPerSide() const { return duplex() ? lines / 2 : lines; }
  // Pixels per line from the line size, the composition and its bits.
  std::uint32_t pixelsPerLine() const;
  // Pixels of the window's width at its resolution.
  std::uint32_t widthPixels() const;
  // Pixels of a line of `pixels` that lie left of the window's start on the given side: on
  // a U-shaped feeder's front, which passes the sensor the other way round, the line ends
  // at the window's right edge, so a line wider than the window (widened to a pixel bound)
  // reaches past its left edge; every other side starts at the window's left edge.
  std::uint32_t pixelsLeftOfStart(Side side, std::uint32_t pixels) const;
  std::uint32_t pixelsLeftOfStart(Side side) const { return pixelsLeftOfStart(side, pixelsPerLine()); }
  // The side read first, and the side read at position i (0 or 1) of a sheet.
  Side sideAt(std::uint32_t i) const;
};

// Why a window was refused: the sense the engine answers with.
struct WindowError {
  std::uint8_t senseKey;
  proto::Asc code;
};

// Decodes the parameter data of SET WINDOW: exactly the header and a descriptor
// of the model's length, which the header must name. Fields that lie beyond a
// shorter descriptor read as 0. On a refusal, the sense the engine answers with.
std::variant<ScanWindow, WindowError> parseWindow(std::span<const std::uint8_t> data,
                                                  std::size_t descriptorSize = proto::kWindowDescriptorSize);

}  // namespace sim
