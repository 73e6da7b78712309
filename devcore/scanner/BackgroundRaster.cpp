// The background raster: the kept background lines and the application's raster made from
// them.
#include "devcore/scanner/BackgroundRaster.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "devcore/os/DebugLog.h"
#include "platform/os/base/Format.h"

// ---- line arithmetic ------------------------------------------------------------------------

void BackgroundPadValues(const BYTE* line, DWORD pixels, bool colour, BYTE pad[3]) {
  // Each end drops pixels / 8, rounded down: 20 pixels average 2 up to 18, which is 16 pixels.
  // Below 8 pixels nothing is dropped, so only a line of no pixels gives a count of 0.
  const DWORD first = pixels / 8;
  const DWORD end = pixels - pixels / 8;
  const DWORD count = end > first ? end - first : 0;
  const DWORD channels = colour ? 3 : 1;
  ULONGLONG sum[3] = {};
  for (DWORD p = first; p < end; ++p)
    for (DWORD c = 0; c < channels; ++c) sum[c] += line[std::size_t{p} * channels + c];
  for (DWORD c = 0; c < 3; ++c) {
    // In gray only sum[0] was filled, so all three pads take it.
    const ULONGLONG total = sum[colour ? c : 0];
    pad[c] = count == 0 ? 0 : static_cast<BYTE>(total / count);
  }
}

void ResampleLineNearest(const BYTE* in, DWORD inPixels, BYTE* out, DWORD outPixels, DWORD bytesPerPixel) {
  if (inPixels == 0 || outPixels == 0) return;
  // floor(j * in / out) exactly: a rate in floating point lands below whole numbers on some
  // machines (3 * 4/6 is not 2 in extended precision).
  for (DWORD j = 0; j < outPixels; ++j) {
    // The product is taken in 64 bits so that it cannot wrap before the division. 4 pixels
    // stretched to 6 take inputs 0, 0, 1, 2, 2, 3.
    const auto scaled = static_cast<DWORD>(ULONGLONG{j} * inPixels / outPixels);
    const DWORD from = std::min<DWORD>(scaled, inPixels - 1);
    std::memcpy(out + std::size_t{j} * bytesPerPixel, in + std::size_t{from} * bytesPerPixel, bytesPerPixel);
  }
}

void BackgroundRaster::Clear() {
  m_State.image.reset();
  m_State.size = 0;
  m_State.lines = 0;
}

// The old image is freed before the new one is allocated, and size and lines stay 0, so CanDeliver
// refuses until Keep is called. The object keeps ownership of the returned memory.
BYTE* BackgroundRaster::Allocate(DWORD total) {
  Clear();
  m_State.image.reset(new BYTE[total == 0 ? 1 : total]());
  return m_State.image.get();
}

void BackgroundRaster::Keep(DWORD size, DWORD lines) {
  m_State.size = size;
  m_State.lines = lines;
}

// The image kept before is freed here, so a pointer that Allocate returned for it is no longer
// valid.
void BackgroundRaster::Keep(std::unique_ptr<BYTE[]> image, DWORD size, DWORD lines) {
  m_State.image = std::move(image);
  Keep(size, lines);
}

void BackgroundRaster::Forget() { Keep(0, 0); }

void BackgroundRaster::SetPadValues(const BYTE* front, const BYTE* rear, DWORD pixels, DWORD bytesPerLine,
                                    bool colour) {
  // The pixels a line's bytes hold in the mode, however few bits a pixel has.
  const DWORD padPixels = std::min(pixels, bytesPerLine / (colour ? 3 : 1));
  BYTE pad[kPadValueCount] = {};
  // Starting from the present values is what leaves the rear three unchanged when no rear line is
  // given.
  for (std::size_t i = 0; i < kPadValueCount; ++i) pad[i] = m_State.pad[i];
  BackgroundPadValues(front, padPixels, colour, pad);
  DebugPrint(pDebugLog, 1, "PadValue, front(%d, %d, %d)", pad[0], pad[1], pad[2]);
  if (rear != nullptr) {
    BackgroundPadValues(rear, padPixels, colour, pad + 3);
    DebugPrint(pDebugLog, 1, "PadValue, rear(%d, %d, %d)", pad[3], pad[4], pad[5]);
  }
  for (std::size_t i = 0; i < kPadValueCount; ++i) m_State.pad[i] = pad[i];
}

// Deliver divides by the kept lines and the channels without testing them, so this must hold
// first. OutPixels() is also 0 when channels is 0.
bool BackgroundRaster::CanDeliver(const RasterShape& shape) const {
  return m_State.image && m_State.size != 0 && m_State.lines != 0 && shape.outLines != 0 && shape.OutPixels() != 0;
}

void BackgroundRaster::Deliver(BYTE* buffer, const RasterShape& shape) const {
  const DWORD channels = shape.channels;
  const DWORD inLines = m_State.lines;
  // 48000 bytes kept for 2 sides of 8 lines give 3000 bytes a line, or 1000 colour pixels.
  const DWORD inBytes = m_State.size / shape.sides / inLines;
  const DWORD inPixels = inBytes / channels;
  const DWORD outPixels = shape.OutPixels();
  const DWORD outBytes = outPixels * channels;
  // The limit keeps the cut inside the kept line, so fromBytes below cannot wrap under zero.
  const DWORD leftBytes = std::min<DWORD>(shape.discardLeft * channels, inBytes);
  for (DWORD s = 0; s < shape.sides; ++s) {
    const BYTE* in = m_State.image.get() + std::size_t{s} * (m_State.size / shape.sides);
    BYTE* out = buffer + std::size_t{s} * shape.sideBytes;
    const DWORD cut = s == 0 ? leftBytes : 0;
    const std::string leftName =
        plat::format("BGroundDiscardLeft_%ldx%d.raw", (inBytes - cut) / channels, shape.outLines);
    if (cut != 0) DebugSaveFile(pDebugLog, 8, leftName.c_str());
    for (DWORD line = 0; line < shape.outLines; ++line) {
      const BYTE* from = in + std::size_t{line % inLines} * inBytes + cut;
      const DWORD fromBytes = inBytes - cut;
      BYTE* to = out + std::size_t{line} * outBytes;
      if (cut != 0) DebugSaveFileBin(pDebugLog, 8, leftName.c_str(), from, fromBytes);
      // Equal widths are copied even when the job scales. A line with a left cut is never
      // resampled, only filled or cut on the right, so the front can be fitted differently from
      // the rear.
      if (fromBytes == outBytes) {
        std::memcpy(to, from, outBytes);
      } else if (shape.resize && cut == 0) {
        ResampleLineNearest(from, inPixels, to, outPixels, channels);
      } else if (fromBytes < outBytes) {
        // With 2700 of 3000 colour bytes left after a cut, the last pixel is repeated 100 times.
        // The test against channels keeps the source of the fill from starting before the line's
        // remaining bytes.
        std::memcpy(to, from, fromBytes);
        // The line's last pixel fills the rest.
        for (DWORD at = fromBytes; fromBytes >= channels && at + channels <= outBytes; at += channels)
          std::memcpy(to + at, from + fromBytes - channels, channels);
      } else {
        std::memcpy(to, from, outBytes);  // cut from the right
      }
    }
  }
}
