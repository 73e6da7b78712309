// The image operations of the scan pipeline. Not built yet: every operation passes its
// bytes on unchanged where it can.
#include "devcore/LineOps.h"

#include <algorithm>
#include <cstring>

// Passes image data through the pipeline's interface without converting it. The line-order
// functions and the chain copy bytes, while the channel, threshold, dither and diffusion functions
// only return an output size and leave the destination untouched. ResizeSide and
// ErrorDiffusionState carry progress that their resets clear.
bool PackLineSequential(const BYTE* src, BYTE* dst, DWORD length, DWORD) {
  if (src != dst) std::memmove(dst, src, length);
  return true;
}
void UnpackToLineSequential(const BYTE* src, BYTE* dst, DWORD length, DWORD) { std::memmove(dst, src, length); }
DWORD ExtractChannel(const BYTE*, BYTE*, DWORD length, DWORD) { return length / 3; }
// Eight one-byte pixels count as one output byte: 80 gives 10, and a remainder is dropped.
DWORD ThresholdLineart(const BYTE*, BYTE*, DWORD length) { return length / 8; }
DWORD PatternDither(const BYTE*, BYTE*, DWORD length, DWORD, DWORD, const BYTE*) { return length / 8; }
const BYTE* HalftoneMatrix(WORD, BYTE, const BYTE*) { return nullptr; }
// Sizes both error rows to the line width and zeroes them, so no error carries over from earlier
// lines.
void ErrorDiffusionState::Reset(DWORD pixels) {
  previous.assign(pixels, 0);
  current.assign(pixels, 0);
}
DWORD ErrorDiffuse(ErrorDiffusionState&, const BYTE*, BYTE*, DWORD length, DWORD) { return length / 8; }
void ApplyDriverGamma(BYTE*, DWORD, BYTE, BYTE, const BYTE*) {}
void RgbToYCbCrGroup(const BYTE (&)[4][3], const LONG (&)[3], BYTE (&out)[6]) { std::fill(out, out + 6, 0); }
void ResizeSide::ResetPage() {
  dwHistoryLines = 0;
  dwCurSrcLine = 0;
  dwCurDesLine = 0;
  dwHalftoneLine = 0;
}
DWORD BilinearResize(const ResizeGeometry&, const ResizeSide&, const BYTE*, DWORD, BYTE*, DWORD) { return 0; }
void UpdateResizeHistory(const ResizeGeometry&, ResizeSide&, const BYTE*, DWORD) {}
DWORD ChainSourceLineLimit(const ImageChainConfig&, const ResizeSide&, DWORD roomBytes) { return roomBytes; }
DWORD RunImageChain(const ImageChainConfig&, ResizeSide&, ErrorDiffusionState&, const BYTE* src, DWORD srcBytes,
                    BYTE* dst, DWORD capacity, bool, std::vector<BYTE>&, bool* failed) {
  if (failed != nullptr) *failed = false;
  // Copies no more than fits: 5000 source bytes with a capacity of 4096 return 4096.
  const DWORD n = std::min(srcBytes, capacity);
  std::memmove(dst, src, n);
  return n;
}

#include "devcore/Scanner.h"

// Takes just the two line sizes from scaleVar; the other settings stay as ImageChainConfig
// initialises them.
ImageChainConfig CScanner::ChainConfig() const {
  ImageChainConfig config;
  config.geometry.dwSrcBytesPerLine = scaleVar.dwSrcBytesPerLine;
  config.geometry.dwDesBytesPerLine = scaleVar.dwDesBytesPerLine;
  return config;
}
