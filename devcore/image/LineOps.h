// The image operations of the scan pipeline: whole-line work on bytes with no state of the
// scanner object beyond what their arguments carry. The pack and resize stages and the
// application's reads from the spill files share them.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/os/base/Types.h"

// ---------------------------------------------------------------------------------------
// Line operations.

// Line-sequential colour (per line a run of red, of green, of blue, `pixels` bytes each)
// into pixels R G B R G B ...; length is whole lines of 3 x pixels bytes; src and dst may be
// the same memory. False when the work copy cannot be had.
bool PackLineSequential(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels);
// Pixels into line-sequential colour, per line of lineBytes bytes (a remainder of a line
// or of the length is copied as it is); src and dst do not overlap.
void UnpackToLineSequential(const BYTE* src, BYTE* dst, DWORD length, DWORD lineBytes);
// Byte k of dst = byte 3k + channel of src (channel 0 to 2); returns length / 3. dst may be
// src.
DWORD ExtractChannel(const BYTE* src, BYTE* dst, DWORD length, DWORD channel);
// The bytes of a line of one bit a pixel: each line ends on a byte, the bits of its last
// byte past its pixels 0 (white), so that no line's bits run into the next.
inline DWORD BinaryLineBytes(DWORD pixels) { return pixels / 8 + (pixels % 8 != 0 ? 1 : 0); }
// Line art of whole lines of `pixels` gray bytes: one bit per pixel, most significant first,
// 1 for a value below 128, BinaryLineBytes(pixels) a line. Returns the bytes written. dst may
// be src.
DWORD ThresholdLineart(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels);
// Pattern dither of whole lines of `pixels` gray bytes whose first line is line number
// `line` of the side; matrix holds 8 x 8 thresholds. Bit 1: the pixel was below its
// threshold. Returns the bytes written: BinaryLineBytes(pixels) a line. dst may be src.
DWORD PatternDither(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels, DWORD line, const BYTE* matrix);
// Each whole line of srcLine bytes of one bit a pixel (most significant first) cut to its
// `pixels` pixels from pixel `first` on, into a line of dstLine bytes whose bits past them
// are 0 (white); a pixel past the source line reads white. Returns the bytes written. dst
// does not overlap src.
DWORD CutBitLines(const BYTE* src, BYTE* dst, DWORD srcSize, DWORD srcLine, DWORD dstLine, DWORD first, DWORD pixels);
// The 8 x 8 matrix of halftone pattern patternNo (1-based) through the inquiry's
// HalftoneIndex; none when patternNo is not between 1 and halftoneNum.
const BYTE* HalftoneMatrix(WORD patternNo, BYTE halftoneNum, const BYTE* halftoneIndex);
// The library's halftone matrices, 8 x 8 thresholds each (kHalftoneMatrixSize bytes), row by
// row.
inline constexpr std::size_t kHalftoneMatrixCount = 15;
inline constexpr std::size_t kHalftoneMatrixSize = 64;
extern const BYTE* const kHalftoneMatrices[kHalftoneMatrixCount];

// The error rows of one side's error diffusion, and its last gray line, which waits for
// the line below it.
struct ErrorDiffusionState {
  std::vector<int> previous;  // errors of the line above
  std::vector<int> current;
  std::vector<BYTE> held;  // the last line given, not yet diffused
  std::vector<BYTE> bits;  // the lines diffused by a call, before they go out
  // Zero rows for lines of pixels pixels and no line held (at a page's first line).
  void Reset(DWORD pixels);
};
// Error diffusion of whole lines of `pixels` gray bytes; black pixels set their bit, most
// significant first, bytes aligned per line: BinaryLineBytes(pixels) a line, as in
// PatternDither. Rows of
// another width than pixels start from zero. A line's flatness test looks at the line
// below it, so the last line given waits in the state for the next call's first line (or
// for FinishErrorDiffusion at the side's end): the result never depends on where the
// calls cut the side. Returns the bytes written: those of the line held before and of every
// line given but the last. dst may be src.
DWORD ErrorDiffuse(ErrorDiffusionState& state, const BYTE* src, BYTE* dst, DWORD length, DWORD pixels);
// The side's end: the held line, its own neighbour below, into dst. Returns the bytes
// written (none without a held line).
DWORD FinishErrorDiffusion(ErrorDiffusionState& state, BYTE* dst);

// The driver gamma in place: scan modes 3 and 4 map R, G, B through the side's red, green,
// blue tables; other modes map every byte through the table of colorFilter (red for 0 and
// 1, green for 2, blue for 3). tables: the side's three 256-byte tables.
void ApplyDriverGamma(BYTE* data, DWORD length, BYTE scanMode, BYTE colorFilter, const BYTE* tables);

// One 2 x 2 pixel group to YCbCr: rgb holds the top-left, top-right, bottom-left and
// bottom-right pixel (R, G, B each); k the x 1024 coefficients Kr, Kg, Kb; out gets Y of the
// four pixels, then Cr, then Cb.
void RgbToYCbCrGroup(const BYTE (&rgb)[4][3], const LONG (&k)[3], BYTE (&out)[6]);
// The way back: each of the four pixels from its Y and the group's Cr and Cb,
// R = Y + (Cr - 127) x (2048 - 2 Kr) / 1024, B = Y + (Cb - 127) x (2048 - 2 Kb) / 1024,
// G = (1024 Y - Kr R - Kb B) / Kg, each division truncating toward zero and each colour
// cut to 0..255 at the end.
void YCbCrGroupToRgb(const BYTE (&group)[6], const LONG (&k)[3], BYTE (&rgb)[4][3]);
// Whole line pairs of RGB lines of `pixels` pixels into YCbCr groups, left to right, of the
// count pixels from pixel first of each line (at most those the line holds): 6 x ceil(count
// / 2) bytes a pair. A last single line (length of one line) is paired with itself, and an
// odd last pixel with itself in its group. Returns the bytes written. dst may not be src.
DWORD RgbLinesToYCbCr(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels, DWORD first, DWORD count,
                      const LONG (&k)[3]);
// The same of every pixel of the lines.
inline DWORD RgbLinesToYCbCr(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels, const LONG (&k)[3]) {
  return RgbLinesToYCbCr(src, dst, length, pixels, 0, pixels, k);
}
// Whole line pairs of YCbCr groups (6 x (pixels / 2) bytes a pair) into two RGB lines each,
// 6 x pixels bytes a pair (an odd last pixel repeats its neighbour). Returns the bytes
// written. dst may not be src.
DWORD YCbCrLinesToRgb(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels, const LONG (&k)[3]);

// ---------------------------------------------------------------------------------------
// Bilinear resize (rates and fractions in 1/1024).

struct ResizeGeometry {
  LONG lXRate = 1024;
  LONG lYRate = 1024;
  double dYRate = 1;
  DWORD dwSrcPix = 0;
  DWORD dwDesPix = 0;
  DWORD dwDesLine = 0;          // destination lines of the side (0xFFFFFFFF: open-ended)
  DWORD dwSrcBytesPerLine = 0;  // bytes of a source line (channels x dwSrcPix)
  DWORD dwDesBytesPerLine = 0;  // bytes of a destination line before any drop-out or
                                // binarising (channels x dwDesPix)
  DWORD dwChannels = 1;
  // The device's and the application's Y resolutions: a destination line is placed where it
  // starts on the paper, y x dwSrcYRes / dwDesYRes source lines down (in 1/1024 of a line).
  // Without them (0) it is placed by lYRate.
  DWORD dwSrcYRes = 0;
  DWORD dwDesYRes = 0;
};

// Where destination line y starts among the source lines, in 1/1024 of a line.
ULONGLONG SourcePosition(const ResizeGeometry& g, ULONGLONG y);
// The destination lines that start on the first srcLines source lines.
ULONGLONG LinesStartingOn(const ResizeGeometry& g, ULONGLONG srcLines);

// One side's progress through a page.
struct ResizeSide {
  BYTE* history = nullptr;      // the side's last source lines
  DWORD dwHistoryCapacity = 0;  // bytes: ceil(dYRate) x 2 source lines
  DWORD dwHistoryLines = 0;     // lines held
  DWORD dwCurSrcLine = 0;       // source lines of the page taken so far
  DWORD dwCurDesLine = 0;       // destination lines of the page produced so far
  DWORD dwHalftoneLine = 0;     // the side's line counter of pattern dither
  // The side's own error rows, zeroed at its first line: a side never carries the other
  // side's errors.
  ErrorDiffusionState diffusion;
  void ResetPage();  // counters and history back to a page's start
};

// Appends to dst the destination lines that srcBytes new source bytes (whole lines that
// follow the side's history) allow, at most capacity bytes; moves no counter. Returns the
// bytes produced. The data are the side's history (source lines dwCurSrcLine -
// dwHistoryLines up to dwCurSrcLine) followed by the new lines. At a line's last pixel the
// right-hand neighbours are the pixel itself; a line older than the history is read from the
// oldest line held. At the side's end (sideEnd) the last lines are made without a line
// below them, every one that starts on the side's source lines.
DWORD BilinearResize(const ResizeGeometry& g, const ResizeSide& side, const BYTE* src, DWORD srcBytes, BYTE* dst,
                     DWORD capacity, bool sideEnd = false);
// After a chunk: the side's history takes the chunk's last lines.
void UpdateResizeHistory(const ResizeGeometry& g, ResizeSide& side, const BYTE* src, DWORD srcBytes);

// ---------------------------------------------------------------------------------------
// The driver's processing of a chunk of device lines into the application's lines: resize,
// colour drop-out, driver gamma and binarising, as the scan parameters ask.

struct ImageChainConfig {
  ResizeGeometry geometry;
  bool bInterpolation = false;
  bool bColorDropout = false;
  bool bDriverLineart = false;
  bool bDriverHalftone = false;
  bool bDriverGamma = false;  // gamma before binarising
  BYTE byColorFilter = 0;     // the application's filter: the channel kept, the gamma table
  BYTE byAPScanMode = 0;
  const BYTE* pHalftoneMatrix = nullptr;  // none: error diffusion
  const BYTE* pGammaTables = nullptr;     // 6 x 256: front R, G, B, rear R, G, B
  DWORD dwAPBytesPerLine = 0;             // bytes of an application line as delivered
};

// The source lines a chunk may take so that its result, and the line the chain holds back
// (FinishImageChain), fit roomBytes of output.
DWORD ChainSourceLineLimit(const ImageChainConfig& config, const ResizeSide& side, DWORD roomBytes);
// Processes srcBytes (whole device lines) into dst (at most capacity bytes); advances the
// side's destination line, history and halftone line (not its source line: the caller adds
// the chunk's lines after both sides). work is scratch memory kept by the caller. Returns
// the bytes produced; 0 with *failed set when memory could not be had. The side's error rows
// start from zero at its first destination line. Never writes more than capacity bytes nor
// reads more than srcBytes; with interpolation and at most ChainSourceLineLimit lines no
// line is left out, without it lines beyond that limit are left out.
// Error diffusion holds a side's last line back until the next chunk brings the line below
// it: a chunk's result leaves room within capacity for that line.
DWORD RunImageChain(const ImageChainConfig& config, ResizeSide& side, const BYTE* src, DWORD srcBytes, BYTE* dst,
                    DWORD capacity, bool rear, std::vector<BYTE>& work, bool* failed);
// The destination lines roomBytes of output takes, less the line the chain holds back.
ULONGLONG ChainLinesFitting(const ImageChainConfig& config, DWORD roomBytes);
// The destination lines the side's source lines so far already make (their line below has
// come) and that are not yet made: a chunk makes them before any its new lines allow.
ULONGLONG ChainLinesReady(const ImageChainConfig& config, const ResizeSide& side);
// The side's end: the resize's last lines, which waited for a source line below them, then
// the line the chain holds back, if any, into dst, as many as capacity takes. Returns the
// bytes written; *failed when memory could not be had. Lines capacity cannot take are kept
// for a later call, which goes on where this one stopped; *owed tells whether any are left.
DWORD FinishImageChain(const ImageChainConfig& config, ResizeSide& side, BYTE* dst, DWORD capacity, bool* failed,
                       bool rear = false, bool* owed = nullptr);
