// The background raster the scanner object owns: the background lines the device scans
// before a page, as the reader kept them, and the raster of the size the application asks
// that is made from them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "platform/os/base/Types.h"

// The front and rear pad values: the colour with which unscanned areas are filled.
inline constexpr std::size_t kPadValueCount = 6;

// The kept background: both sides one after the other, and the pad values.
struct BackgroundState {
  std::unique_ptr<BYTE[]> image;
  DWORD size = 0;   // bytes of the image; 0 while no background is kept
  DWORD lines = 0;  // lines of one side
  // Front red, green, blue, rear red, green, blue: set from the background lines (by the
  // reading stage) and by the gamma tables, read by the application's reads. A background
  // cleared keeps them.
  std::atomic<BYTE> pad[kPadValueCount]{};
};

// The raster the application asks for.
struct RasterShape {
  DWORD sides = 1;
  DWORD channels = 1;     // bytes a pixel
  DWORD outLines = 0;     // lines of one side
  DWORD sideBytes = 0;    // bytes of one side of the caller's buffer
  DWORD discardLeft = 0;  // pixels the front side loses on the left (a U-shaped feeder's)
  bool resize = false;    // the job scales: a line of another width is resampled
  DWORD OutPixels() const { return outLines == 0 || channels == 0 ? 0 : sideBytes / outLines / channels; }
};

class BackgroundRaster {
 public:
  // No background kept, and its memory gone.
  void Clear();
  // A zeroed image of total bytes (at least one) in place of the kept one, not yet kept.
  BYTE* Allocate(DWORD total);
  // The image in place holds size bytes, lines to a side.
  void Keep(DWORD size, DWORD lines);
  // The image given holds size bytes, lines to a side.
  void Keep(std::unique_ptr<BYTE[]> image, DWORD size, DWORD lines);
  // Nothing kept any more (a failed read); the memory stays until the next image.
  void Forget();
  // The pad values from the first background line of the front side and, when rear is
  // given, of the rear side (the rear pads stay otherwise): each channel's mean over the
  // line's middle, an eighth of its pixels left out at either end. Lines of bytesPerLine
  // bytes with the given pixels, three bytes a pixel in colour.
  void SetPadValues(const BYTE* front, const BYTE* rear, DWORD pixels, DWORD bytesPerLine, bool colour);
  // The pad values themselves, for a gamma table that sets them from its pad level.
  std::atomic<BYTE>* PadValues() { return m_State.pad; }
  // A background is kept from which a raster of the shape can be made.
  bool CanDeliver(const RasterShape& shape) const;
  // Writes the raster into buffer, side after side: line n from kept line n modulo the kept
  // lines, fitted to the raster's width (cut on the left, resampled, filled with the line's
  // last pixel, or cut on the right).
  void Deliver(BYTE* buffer, const RasterShape& shape) const;

  BackgroundState& State() { return m_State; }
  const BackgroundState& State() const { return m_State; }

 private:
  BackgroundState m_State;
};

// ---- the line arithmetic of the raster ----

// The pad values of one side from the first line of its background: the average of the
// pixels from n/8 up to n - n/8 (n pixels), per channel when colour is true (three bytes
// a pixel, red first), else one average for all three. A line without pixels in that
// range gives 0.
void BackgroundPadValues(const BYTE* line, DWORD pixels, bool colour, BYTE pad[3]);

// One line of background fitted to another width, pixels of bytesPerPixel bytes: output
// pixel j takes input pixel floor(j * in / out), computed exactly, at most the last one.
void ResampleLineNearest(const BYTE* in, DWORD inPixels, BYTE* out, DWORD outPixels, DWORD bytesPerPixel);
