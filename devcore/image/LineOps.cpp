// The image operations of the scan pipeline: pixel packing, channel extraction, binarising,
// the driver gamma, the YCbCr pad group, bilinear resize and the chain that the resize stage
// and the disk reader run on each chunk of device lines. All arithmetic of the resize is
// integer with 10-bit fractions.
#include "devcore/image/LineOps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "devcore/os/DebugLog.h"
#include "devcore/transport/ScanModel.h"

namespace {

// Rates and fractions are in 1/1024.
constexpr unsigned kFractionBits = 10;
constexpr ULONGLONG kUnit = ULONGLONG{1} << kFractionBits;
constexpr ULONGLONG kFractionMask = kUnit - 1;
constexpr DWORD kHalf = 512;
// Below this a gray value is black in line art.
constexpr int kBlackBelow = 128;
// Error diffusion adds the error only where the 2 x 2 block is this flat.
constexpr int kFlatBlock = 70;
// The inquiry's HalftoneIndex has this many entries.
constexpr std::size_t kHalftoneIndexCount = 10;
// The gamma work tables: 256 entries a channel, three channels a side.
constexpr std::size_t kGammaTableSize = 256;
constexpr std::size_t kGammaSideSize = 3 * kGammaTableSize;
constexpr DWORD kMaxDword = std::numeric_limits<DWORD>::max();

// The resize messages' level and their leading field.
constexpr DWORD kResizeLogLevel = 4;
constexpr const char* kLogIndent = "            ";

DWORD ClampDword(ULONGLONG value) { return static_cast<DWORD>(std::min<ULONGLONG>(value, kMaxDword)); }

// Eight gray pixels into one byte, most significant first: bit 1 where the pixel lies below
// its threshold.
inline BYTE PackBelow(const BYTE* pixels, const BYTE* thresholds) {
  BYTE bits = 0;
  for (int i = 0; i < 8; ++i) bits = static_cast<BYTE>((bits << 1) | (pixels[i] < thresholds[i] ? 1 : 0));
  return bits;
}

// A line of gray pixels into BinaryLineBytes(pixels) bytes against the eight thresholds of
// row, column by column. The bits of a last part byte past the line are 0, white: the line
// keeps its own pixels and its end on a byte. out may be in, or lie before it.
void PackLineBelow(const BYTE* in, BYTE* out, DWORD pixels, const BYTE* row) {
  const DWORD whole = pixels / 8;
  for (DWORD j = 0; j < whole; ++j) out[j] = PackBelow(in + std::size_t{j} * 8, row);
  const DWORD rest = pixels % 8;
  if (rest == 0) return;
  const BYTE* last = in + std::size_t{whole} * 8;
  BYTE bits = 0;
  for (DWORD i = 0; i < rest; ++i)
    if (last[i] < row[i]) bits = static_cast<BYTE>(bits | (0x80u >> i));
  out[whole] = bits;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Line operations.

bool PackLineSequential(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels) {
  const std::size_t line = std::size_t{pixels} * 3;
  if (line == 0 || length < line) {
    if (src != dst && length != 0) std::memmove(dst, src, length);
    return true;
  }
  // One line at a time through a copy, so that the pixels may go back where the line was.
  std::unique_ptr<BYTE[]> copy(new (std::nothrow) BYTE[line]);
  if (!copy) return false;
  const BYTE* red = copy.get();
  const BYTE* green = red + pixels;
  const BYTE* blue = green + pixels;
  std::size_t done = 0;
  for (; done + line <= length; done += line) {
    std::memcpy(copy.get(), src + done, line);
    BYTE* out = dst + done;
    for (DWORD i = 0; i < pixels; ++i, out += 3) {
      out[0] = red[i];
      out[1] = green[i];
      out[2] = blue[i];
    }
  }
  if (done < length && src != dst) std::memmove(dst + done, src + done, length - done);
  return true;
}

void UnpackToLineSequential(const BYTE* src, BYTE* dst, DWORD length, DWORD lineBytes) {
  const DWORD third = lineBytes / 3;
  std::size_t done = 0;
  if (third != 0) {
    for (; done + lineBytes <= length; done += lineBytes) {
      const BYTE* in = src + done;
      BYTE* first = dst + done;
      BYTE* second = first + third;
      BYTE* last = second + third;
      for (DWORD k = 0; k < third; ++k, in += 3) {
        first[k] = in[0];
        second[k] = in[1];
        last[k] = in[2];
      }
      // A line that is not whole pixels keeps its last bytes.
      const DWORD rest = lineBytes - 3 * third;
      if (rest != 0) std::memcpy(last + third, src + done + 3 * third, rest);
    }
  }
  if (done < length) std::memcpy(dst + done, src + done, length - done);
}

DWORD ExtractChannel(const BYTE* src, BYTE* dst, DWORD length, DWORD channel) {
  const DWORD count = length / 3;
  if (count == 0) return 0;
  const BYTE* in = src + std::min<DWORD>(channel, 2);
  for (DWORD k = 0; k < count; ++k, in += 3) dst[k] = *in;
  return count;
}

DWORD ThresholdLineart(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels) {
  static constexpr BYTE kThreshold[8] = {kBlackBelow, kBlackBelow, kBlackBelow, kBlackBelow,
                                         kBlackBelow, kBlackBelow, kBlackBelow, kBlackBelow};
  if (pixels == 0) return 0;
  const DWORD lines = length / pixels;
  const DWORD perLine = BinaryLineBytes(pixels);
  for (DWORD y = 0; y < lines; ++y)
    PackLineBelow(src + std::size_t{y} * pixels, dst + std::size_t{y} * perLine, pixels, kThreshold);
  return lines * perLine;
}

DWORD PatternDither(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels, DWORD line, const BYTE* matrix) {
  if (pixels == 0 || matrix == nullptr) return 0;
  const DWORD lines = length / pixels;
  const DWORD perLine = BinaryLineBytes(pixels);
  // Each byte starts white (0xFF), a pixel below its threshold flips its bit and the finished
  // byte is inverted: bit 1 is a pixel below its threshold, which PackBelow gives at once.
  for (DWORD y = 0; y < lines; ++y)
    PackLineBelow(src + std::size_t{y} * pixels, dst + std::size_t{y} * perLine, pixels, matrix + ((line + y) % 8) * 8);
  return lines * perLine;
}

DWORD CutBitLines(const BYTE* src, BYTE* dst, DWORD srcSize, DWORD srcLine, DWORD dstLine, DWORD first, DWORD pixels) {
  if (src == nullptr || dst == nullptr || srcLine == 0 || dstLine == 0) return 0;
  const ULONGLONG srcBits = ULONGLONG{srcLine} * 8;
  const ULONGLONG end = std::min<ULONGLONG>({ULONGLONG{first} + pixels, srcBits, ULONGLONG{first} + dstLine * 8ull});
  const DWORD kept = end > first ? static_cast<DWORD>(end - first) : 0;
  const DWORD keptBytes = BinaryLineBytes(kept);
  const DWORD shift = first % 8;
  const DWORD lines = srcSize / srcLine;
  for (DWORD y = 0; y < lines; ++y) {
    const BYTE* in = src + std::size_t{y} * srcLine + first / 8;
    const BYTE* inEnd = src + std::size_t{y + 1} * srcLine;
    BYTE* out = dst + std::size_t{y} * dstLine;
    for (DWORD j = 0; j < keptBytes; ++j) {
      const BYTE high = in[j];
      const BYTE low = shift != 0 && in + j + 1 < inEnd ? in[j + 1] : 0;
      out[j] = static_cast<BYTE>((high << shift) | (shift != 0 ? low >> (8 - shift) : 0));
    }
    // The bits past the line's pixels, and the bytes past them, are white.
    if (kept % 8 != 0) out[keptBytes - 1] = static_cast<BYTE>(out[keptBytes - 1] & (0xFF00u >> (kept % 8)));
    if (keptBytes < dstLine) std::memset(out + keptBytes, 0, dstLine - keptBytes);
  }
  return lines * dstLine;
}

const BYTE* HalftoneMatrix(WORD patternNo, BYTE halftoneNum, const BYTE* halftoneIndex) {
  if (halftoneIndex == nullptr || patternNo == 0 || patternNo > halftoneNum || patternNo > kHalftoneIndexCount)
    return nullptr;
  const int matrix = halftoneIndex[patternNo - 1] % 16 - 1;
  if (matrix < 0 || matrix >= static_cast<int>(kHalftoneMatrixCount)) return nullptr;
  return kHalftoneMatrices[matrix];
}

void ErrorDiffusionState::Reset(DWORD pixels) {
  previous.assign(pixels, 0);
  current.assign(pixels, 0);
  held.clear();
}

namespace {

// One line of error diffusion into out (BinaryLineBytes(pixels) bytes, the bits of a last
// part byte past the line white), with the errors of the line above in state.previous; below
// is the line under it for the flatness test.
void DiffuseLine(ErrorDiffusionState& state, const BYTE* row, const BYTE* below, BYTE* out, DWORD pixels) {
  const int* above = state.previous.data();
  int* errors = state.current.data();
  BYTE bits = 0;
  for (DWORD x = 0; x < pixels; ++x) {
    const bool lastColumn = x + 1 == pixels;
    const DWORD right = lastColumn ? x : x + 1;
    // Errors left of the first column are 0; in the last column the errors above and above
    // right are the one above left.
    const int left = x > 0 ? errors[x - 1] : 0;
    const int aboveLeft = x > 0 ? above[x - 1] : 0;
    const int aboveHere = lastColumn ? aboveLeft : above[x];
    const int aboveRight = lastColumn ? aboveLeft : above[x + 1];
    const int error = (7 * left + aboveLeft + 5 * aboveHere + 3 * aboveRight) / 16;
    const int a = row[x];
    const int b = row[right];
    const int c = below[x];
    const int d = below[right];
    int value = a;
    if (std::abs(a - c) + std::abs(a - b) + std::abs(d - c) + std::abs(d - b) <= kFlatBlock) value += error;
    bool black = false;
    int kept = 0;
    if (value >= 256) {
      kept = 0;
    } else if (value < 0) {
      black = true;
    } else if (value < kBlackBelow) {
      black = true;
      kept = value;
    } else {
      kept = value - 255;
    }
    errors[x] = kept;
    bits = static_cast<BYTE>((bits << 1) | (black ? 1 : 0));
    if ((x & 7) == 7) {
      out[x / 8] = bits;
      bits = 0;
    }
  }
  if (pixels % 8 != 0) out[pixels / 8] = static_cast<BYTE>(bits << (8 - pixels % 8));
  state.previous.swap(state.current);
}

}  // namespace

DWORD ErrorDiffuse(ErrorDiffusionState& state, const BYTE* src, BYTE* dst, DWORD length, DWORD pixels) {
  if (pixels == 0) return 0;
  if (state.previous.size() != pixels || state.current.size() != pixels) state.Reset(pixels);
  const DWORD lines = length / pixels;
  if (lines == 0) return 0;
  const std::size_t perLine = BinaryLineBytes(pixels);
  const bool holding = state.held.size() == pixels;
  const DWORD done = lines - 1 + (holding ? 1 : 0);
  // The lines go out through the state's own memory, as dst may be src.
  state.bits.resize(done * perLine);
  BYTE* out = state.bits.data();
  if (holding) {
    DiffuseLine(state, state.held.data(), src, out, pixels);
    out += perLine;
  }
  for (DWORD y = 0; y + 1 < lines; ++y, out += perLine) {
    const BYTE* row = src + std::size_t{y} * pixels;
    DiffuseLine(state, row, row + pixels, out, pixels);
  }
  const BYTE* last = src + std::size_t{lines - 1} * pixels;
  state.held.assign(last, last + pixels);
  if (!state.bits.empty()) std::memcpy(dst, state.bits.data(), state.bits.size());
  return static_cast<DWORD>(done * perLine);
}

DWORD FinishErrorDiffusion(ErrorDiffusionState& state, BYTE* dst) {
  const DWORD pixels = static_cast<DWORD>(state.held.size());
  if (pixels == 0 || state.previous.size() != pixels || state.current.size() != pixels) {
    state.held.clear();
    return 0;
  }
  // The side's last line is its own neighbour below.
  std::vector<BYTE> last;
  last.swap(state.held);
  DiffuseLine(state, last.data(), last.data(), dst, pixels);
  return BinaryLineBytes(pixels);
}

void ApplyDriverGamma(BYTE* data, DWORD length, BYTE scanMode, BYTE colorFilter, const BYTE* tables) {
  if (data == nullptr || tables == nullptr) return;
  if (scanMode == SCANMODE_COLOR_3 || scanMode == SCANMODE_COLOR) {
    const BYTE* red = tables;
    const BYTE* green = tables + kGammaTableSize;
    const BYTE* blue = tables + 2 * kGammaTableSize;
    DWORD k = 0;
    for (; k + 3 <= length; k += 3) {
      data[k] = red[data[k]];
      data[k + 1] = green[data[k + 1]];
      data[k + 2] = blue[data[k + 2]];
    }
    if (k < length) data[k] = red[data[k]];
    if (k + 1 < length) data[k + 1] = green[data[k + 1]];
    return;
  }
  std::size_t channel = 0;  // red for filters 0 and 1
  if (colorFilter == 2) channel = 1;
  if (colorFilter == 3) channel = 2;
  const BYTE* table = tables + channel * kGammaTableSize;
  for (DWORD k = 0; k < length; ++k) data[k] = table[data[k]];
}

void RgbToYCbCrGroup(const BYTE (&rgb)[4][3], const LONG (&k)[3], BYTE (&out)[6]) {
  using Wide = LONGLONG;
  auto clampByte = [](Wide value) { return static_cast<BYTE>(std::clamp<Wide>(value, 0, 255)); };
  // Each chroma term is (C - Y) x 1024 / (2048 - 2K); the divisions truncate toward zero.
  auto chromaTerm = [](Wide difference, Wide coefficient) -> Wide {
    const Wide denominator = 2048 - 2 * coefficient;
    return denominator > 0 ? difference * 1024 / denominator : 0;
  };
  Wide crSum = 0;
  Wide cbSum = 0;
  for (int i = 0; i < 4; ++i) {
    const Wide r = rgb[i][0];
    const Wide g = rgb[i][1];
    const Wide b = rgb[i][2];
    const Wide y = (Wide{k[0]} * r + Wide{k[1]} * g + Wide{k[2]} * b) / 1024;
    out[i] = clampByte(y);
    crSum += chromaTerm(r - y, k[0]);
    cbSum += chromaTerm(b - y, k[2]);
  }
  out[4] = clampByte(127 + crSum / 4);
  out[5] = clampByte(127 + cbSum / 4);
}

void YCbCrGroupToRgb(const BYTE (&group)[6], const LONG (&k)[3], BYTE (&rgb)[4][3]) {
  using Wide = LONGLONG;
  auto clampByte = [](Wide value) { return static_cast<BYTE>(std::clamp<Wide>(value, 0, 255)); };
  const Wide cr = Wide{group[4]} - 127;
  const Wide cb = Wide{group[5]} - 127;
  const Wide kr = k[0];
  const Wide kg = k[1];
  const Wide kb = k[2];
  for (int i = 0; i < 4; ++i) {
    const Wide y = group[i];
    const Wide r = y + cr * (2048 - 2 * kr) / 1024;
    const Wide b = y + cb * (2048 - 2 * kb) / 1024;
    const Wide g = kg != 0 ? (y * 1024 - kr * r - kb * b) / kg : y;
    rgb[i][0] = clampByte(r);
    rgb[i][1] = clampByte(g);
    rgb[i][2] = clampByte(b);
  }
}

DWORD RgbLinesToYCbCr(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels, DWORD first, DWORD count,
                      const LONG (&k)[3]) {
  const DWORD lineBytes = 3 * pixels;
  if (lineBytes == 0 || first >= pixels) return 0;
  const DWORD end = first + std::min(count, pixels - first);
  DWORD written = 0;
  for (DWORD at = 0; at + lineBytes <= length; at += 2 * lineBytes) {
    const BYTE* top = src + at;
    // A last line without its partner is its own.
    const BYTE* bottom = at + 2 * lineBytes <= length ? top + lineBytes : top;
    for (DWORD x = first; x < end; x += 2) {
      // An odd last pixel is its own partner.
      const DWORD right = x + 1 < end ? x + 1 : x;
      BYTE rgb[4][3];
      std::memcpy(rgb[0], top + 3 * x, 3);
      std::memcpy(rgb[1], top + 3 * right, 3);
      std::memcpy(rgb[2], bottom + 3 * x, 3);
      std::memcpy(rgb[3], bottom + 3 * right, 3);
      BYTE group[6];
      RgbToYCbCrGroup(rgb, k, group);
      std::memcpy(dst + written, group, sizeof group);
      written += sizeof group;
    }
  }
  return written;
}

DWORD YCbCrLinesToRgb(const BYTE* src, BYTE* dst, DWORD length, DWORD pixels, const LONG (&k)[3]) {
  const DWORD groups = pixels / 2;
  const DWORD pairBytes = 6 * groups;
  if (groups == 0) return 0;
  DWORD written = 0;
  for (DWORD at = 0; at + pairBytes <= length; at += pairBytes) {
    BYTE* top = dst + written;
    BYTE* bottom = top + 3 * pixels;
    for (DWORD g = 0; g < groups; ++g) {
      BYTE group[6];
      std::memcpy(group, src + at + 6 * g, sizeof group);
      BYTE rgb[4][3];
      YCbCrGroupToRgb(group, k, rgb);
      std::memcpy(top + 6 * g, rgb[0], 3);
      std::memcpy(top + 6 * g + 3, rgb[1], 3);
      std::memcpy(bottom + 6 * g, rgb[2], 3);
      std::memcpy(bottom + 6 * g + 3, rgb[3], 3);
    }
    // An odd last pixel has no group of its own: it repeats its neighbour.
    if (pixels % 2 != 0) {
      std::memcpy(top + 3 * (pixels - 1), top + 3 * (pixels - 2), 3);
      std::memcpy(bottom + 3 * (pixels - 1), bottom + 3 * (pixels - 2), 3);
    }
    written += 6 * pixels;
  }
  return written;
}

// ---------------------------------------------------------------------------------------
// Bilinear resize.

void ResizeSide::ResetPage() {
  dwHistoryLines = 0;
  dwCurSrcLine = 0;
  dwCurDesLine = 0;
  dwHalftoneLine = 0;
}

namespace {

// The source lines a chunk reads: the history, then the new lines, numbered as lines of the
// page.
struct ResizeSource {
  const BYTE* history = nullptr;
  const BYTE* fresh = nullptr;
  ULONGLONG first = 0;  // the page's number of the oldest line held
  ULONGLONG start = 0;  // the page's number of the first new line
  ULONGLONG end = 0;    // one past the last line
  std::size_t lineBytes = 0;

  const BYTE* Line(ULONGLONG n) const {
    if (n < start) return history + static_cast<std::size_t>(n - first) * lineBytes;
    return fresh + static_cast<std::size_t>(n - start) * lineBytes;
  }
};

// A destination line's step down the source lines: num / den in 1/1024 of a line.
struct VerticalStep {
  ULONGLONG num = 0;
  ULONGLONG den = 1;
};

VerticalStep StepOf(const ResizeGeometry& g) {
  if (g.dwSrcYRes != 0 && g.dwDesYRes != 0) return {ULONGLONG{g.dwSrcYRes} * kUnit, g.dwDesYRes};
  return {static_cast<ULONGLONG>(std::max<LONG>(g.lYRate, 0)), 1};
}

// The destination lines that srcLines source lines cover within a page, as a chunk makes
// them: those that start at least a whole line before the last source line's end.
ULONGLONG LinesCoveredBy(const ResizeGeometry& g, ULONGLONG srcLines) {
  const VerticalStep step = StepOf(g);
  return step.num == 0 ? 0 : srcLines * kUnit * step.den / step.num;
}

}  // namespace

ULONGLONG SourcePosition(const ResizeGeometry& g, ULONGLONG y) {
  const VerticalStep step = StepOf(g);
  return y * step.num / step.den;
}

ULONGLONG LinesStartingOn(const ResizeGeometry& g, ULONGLONG srcLines) {
  const VerticalStep step = StepOf(g);
  return step.num == 0 ? 0 : (srcLines * kUnit * step.den + step.num - 1) / step.num;
}

DWORD BilinearResize(const ResizeGeometry& g, const ResizeSide& side, const BYTE* src, DWORD srcBytes, BYTE* dst,
                     DWORD capacity, bool sideEnd) {
  const DWORD channels = std::max<DWORD>(g.dwChannels, 1);
  const DWORD srcLine = g.dwSrcBytesPerLine;
  const DWORD desLine = g.dwDesBytesPerLine;
  if (dst == nullptr || srcLine == 0 || desLine == 0 || g.lXRate <= 0 || g.lYRate <= 0) return 0;
  // Pixels that lie inside a line's bytes.
  const DWORD srcPix = std::min(g.dwSrcPix, srcLine / channels);
  const DWORD desPix = std::min(g.dwDesPix, desLine / channels);
  if (srcPix == 0) return 0;

  ResizeSource data;
  data.lineBytes = srcLine;
  data.fresh = src;
  const DWORD freshLines = src != nullptr ? srcBytes / srcLine : 0;
  DWORD held = side.history != nullptr ? std::min(side.dwHistoryLines, side.dwHistoryCapacity / srcLine) : 0;
  held = std::min(held, side.dwCurSrcLine);
  data.history = side.history;
  data.start = side.dwCurSrcLine;
  data.first = data.start - held;
  data.end = data.start + freshLines;
  if (data.end == data.first) return 0;

  const ULONGLONG xRate = static_cast<ULONGLONG>(g.lXRate);
  const ULONGLONG yRate = static_cast<ULONGLONG>(g.lYRate);
  // At the side's end every line that starts on the device's lines is made.
  const ULONGLONG covered = sideEnd ? LinesStartingOn(g, data.end) : LinesCoveredBy(g, data.end);
  const ULONGLONG firstY = side.dwCurDesLine;
  const ULONGLONG lastY = std::min({firstY + capacity / desLine, covered, ULONGLONG{g.dwDesLine}});
  DebugPrint(pDebugLog, kResizeLogLevel, "%s BilinearResize, dwDesBufSize = %d, dwSrcCount = %d", kLogIndent, capacity,
             srcBytes);
  // A side scanned at its own resolution down (a rate of one) is resized across only: each
  // line is its own source line, neither blended with the line below it nor waiting for it.
  const bool acrossOnly = yRate == kUnit;
  // The page's last lines are made even without a line below them.
  const ULONGLONG tail = 4 * yRate / kUnit;
  const ULONGLONG tailStart = sideEnd ? 0 : g.dwDesLine > tail ? g.dwDesLine - tail : 0;

  BYTE* out = dst;
  ULONGLONG y = firstY;
  for (; y < lastY; ++y, out += desLine) {
    const ULONGLONG position = SourcePosition(g, y);
    ULONGLONG sy = position >> kFractionBits;
    DWORD fy = static_cast<DWORD>(position & kFractionMask);
    if (!acrossOnly && sy + 1 >= data.end && y < tailStart) break;
    // A past the data moves back a line; a line the history no longer holds reads as its
    // oldest line.
    if (sy >= data.end) sy = data.end - 1;
    if (sy < data.first) sy = data.first;
    const bool below = sy + 1 < data.end;
    if (!below && !acrossOnly)
      DebugPrint(pDebugLog, kResizeLogLevel, "%s BilinearResize, ** *des_y=%d** pointC = pointA = %d", kLogIndent,
                 static_cast<DWORD>(y), static_cast<DWORD>(sy));
    const BYTE* top = data.Line(sy);
    // Past the data the line below is the line itself (its weight is then 0).
    const BYTE* bottom = below ? data.Line(sy + 1) : top;
    ULONGLONG xPosition = 0;
    for (DWORD x = 0; x < desPix; ++x, xPosition += xRate) {
      DWORD sx = static_cast<DWORD>(std::min<ULONGLONG>(xPosition >> kFractionBits, srcPix - 1));
      DWORD fx = static_cast<DWORD>(xPosition & kFractionMask);
      // A pixel that lands on a source pixel exactly takes the mean of its block: both
      // fractions become a half, and the line keeps the vertical half.
      if (fy == 0 && fx == 0 && !acrossOnly) {
        fx = kHalf;
        fy = kHalf;
      }
      if (!below) fy = 0;
      // The right-hand neighbour; at a line's last pixel the pixel itself.
      const std::size_t step = sx + 1 < srcPix ? channels : 0;
      const BYTE* a = top + std::size_t{sx} * channels;
      const BYTE* b = a + step;
      const BYTE* c = bottom + std::size_t{sx} * channels;
      const BYTE* d = c + step;
      BYTE* pixel = out + std::size_t{x} * channels;
      for (DWORD k = 0; k < channels; ++k) {
        const DWORD upper = (a[k] * (1024 - fx) + b[k] * fx) >> kFractionBits;
        const DWORD lower = (c[k] * (1024 - fx) + d[k] * fx) >> kFractionBits;
        pixel[k] = static_cast<BYTE>((upper * (1024 - fy) + lower * fy) >> kFractionBits);
      }
    }
    // Bytes of the line past its pixels.
    const std::size_t used = std::size_t{desPix} * channels;
    if (used < desLine) std::memset(out + used, 0, desLine - used);
  }
  const DWORD produced = static_cast<DWORD>((y - firstY) * desLine);
  DebugPrint(pDebugLog, kResizeLogLevel, "%s BilinearResize, dwDesCount = %d", kLogIndent, produced);
  return produced;
}

void UpdateResizeHistory(const ResizeGeometry& g, ResizeSide& side, const BYTE* src, DWORD srcBytes) {
  const std::size_t line = g.dwSrcBytesPerLine;
  if (side.history == nullptr || line == 0) {
    side.dwHistoryLines = 0;
    return;
  }
  const DWORD room = static_cast<DWORD>(side.dwHistoryCapacity / line);
  const DWORD fresh = src != nullptr ? static_cast<DWORD>(srcBytes / line) : 0;
  if (fresh >= room) {
    std::memcpy(side.history, src + (fresh - room) * line, room * line);
    side.dwHistoryLines = room;
    return;
  }
  const DWORD held = std::min(side.dwHistoryLines, room);
  const DWORD keep = std::min(held, room - fresh);
  std::memmove(side.history, side.history + (held - keep) * line, keep * line);
  if (fresh != 0) std::memcpy(side.history + keep * line, src, fresh * line);
  side.dwHistoryLines = keep + fresh;
}

// ---------------------------------------------------------------------------------------
// The image chain.

namespace {

bool Binarises(const ImageChainConfig& c) { return c.bDriverLineart || c.bDriverHalftone; }
// Drop-out needs three channels to choose from.
bool DropsOut(const ImageChainConfig& c) { return c.bColorDropout && c.geometry.dwChannels == 3; }

// The pixels of a line of lineBytes bytes as binarising takes them: one channel.
DWORD GrayPixels(const ImageChainConfig& c, DWORD lineBytes) { return DropsOut(c) ? lineBytes / 3 : lineBytes; }

// The lines of lineBytes bytes whose result fits room bytes: a binarised line is its pixels'
// bits, ending on a byte; a dropped-out line a third.
ULONGLONG LinesFitting(const ImageChainConfig& c, DWORD lineBytes, DWORD room) {
  if (lineBytes == 0) return 0;
  if (Binarises(c)) {
    const DWORD result = BinaryLineBytes(GrayPixels(c, lineBytes));
    return result == 0 ? 0 : ULONGLONG{room} / result;
  }
  return ULONGLONG{room} * (DropsOut(c) ? 3 : 1) / lineBytes;
}

// Error diffusion holds each chunk's last line back for the line below it.
bool HoldsLine(const ImageChainConfig& c) {
  return c.bDriverHalftone && !c.bDriverLineart && c.pHalftoneMatrix == nullptr;
}

// The bytes of the line the chain holds back: one binarised line of the chain's output.
DWORD HeldLineBytes(const ImageChainConfig& c) {
  if (!HoldsLine(c)) return 0;
  const DWORD line = c.bInterpolation ? c.geometry.dwDesBytesPerLine : c.geometry.dwSrcBytesPerLine;
  return BinaryLineBytes(GrayPixels(c, line));
}

// The channel the drop-out keeps: ColorFilter 1 to 3 is red, green, blue; green otherwise.
DWORD DropoutChannel(const ImageChainConfig& c) {
  return c.byColorFilter >= 1 && c.byColorFilter <= 3 ? c.byColorFilter - 1u : 1u;
}

// Makes work hold at least size bytes; false when it cannot.
bool Reserve(std::vector<BYTE>& work, std::size_t size) {
  try {
    if (work.size() < size) work.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Colour drop-out, driver gamma and binarising of `lines` whole lines of lineBytes bytes at
// data into dst. data may be work's memory, which is then changed in place; otherwise work
// takes a copy where one is needed. Returns the bytes written; 0 with *failed set when work
// cannot grow.
DWORD FinishLines(const ImageChainConfig& c, ResizeSide& side, const BYTE* data, DWORD lines, DWORD lineBytes,
                  BYTE* dst, bool rear, std::vector<BYTE>& work, bool* failed) {
  const bool dropout = DropsOut(c);
  const DWORD length = lines * lineBytes;
  if (!Binarises(c)) {
    if (dropout) return ExtractChannel(data, dst, length, DropoutChannel(c));
    if (length != 0) std::memmove(dst, data, length);
    return length;
  }
  const DWORD pixels = GrayPixels(c, lineBytes);
  const DWORD grayLength = lines * pixels;
  const bool gamma = c.bDriverGamma && c.pGammaTables != nullptr;
  const bool inWork = !work.empty() && data == work.data();
  const BYTE* gray = data;
  if (inWork || dropout || gamma) {
    if (!inWork && !Reserve(work, dropout ? grayLength : length)) {
      if (failed != nullptr) *failed = true;
      return 0;
    }
    BYTE* copy = work.data();
    if (dropout) {
      // Line by line, so that a line whose bytes are not whole pixels keeps the lines in step.
      for (DWORD y = 0; y < lines; ++y)
        ExtractChannel(data + std::size_t{y} * lineBytes, copy + std::size_t{y} * pixels, 3 * pixels,
                       DropoutChannel(c));
    } else if (!inWork && length != 0) {
      std::memcpy(copy, data, length);
    }
    if (gamma)
      ApplyDriverGamma(copy, grayLength, c.byAPScanMode, c.byColorFilter, c.pGammaTables + (rear ? kGammaSideSize : 0));
    gray = copy;
  }
  if (c.bDriverLineart) return ThresholdLineart(gray, dst, grayLength, pixels);
  if (c.pHalftoneMatrix != nullptr)
    return PatternDither(gray, dst, grayLength, pixels, side.dwHalftoneLine, c.pHalftoneMatrix);
  // The side's error rows start from zero at its first line.
  if (side.dwCurDesLine == 0) side.diffusion.Reset(pixels);
  return ErrorDiffuse(side.diffusion, gray, dst, grayLength, pixels);
}

}  // namespace

DWORD ChainSourceLineLimit(const ImageChainConfig& config, const ResizeSide&, DWORD roomBytes) {
  const ResizeGeometry& g = config.geometry;
  roomBytes -= std::min(roomBytes, HeldLineBytes(config));
  if (config.bInterpolation) {
    // The destination lines the room holds, in source lines; at least the lines one
    // destination line reads.
    const ULONGLONG lines = LinesFitting(config, g.dwDesBytesPerLine, roomBytes) *
                            static_cast<ULONGLONG>(std::max<LONG>(g.lYRate, 0)) / kUnit;
    if (lines != 0) return ClampDword(lines);
    const double least = std::ceil(g.dYRate);
    return least >= 1 && least < kMaxDword ? static_cast<DWORD>(least) : 1;
  }
  return ClampDword(LinesFitting(config, g.dwSrcBytesPerLine, roomBytes));
}

ULONGLONG ChainLinesFitting(const ImageChainConfig& config, DWORD roomBytes) {
  const ResizeGeometry& g = config.geometry;
  const DWORD line = config.bInterpolation ? g.dwDesBytesPerLine : g.dwSrcBytesPerLine;
  return LinesFitting(config, line, roomBytes - std::min(roomBytes, HeldLineBytes(config)));
}

ULONGLONG ChainLinesReady(const ImageChainConfig& config, const ResizeSide& side) {
  const ResizeGeometry& g = config.geometry;
  if (!config.bInterpolation || g.lYRate <= 0 || side.dwCurSrcLine == 0) return 0;
  // The lines that start above the last source line have their line below, as far as the
  // source lines read cover them (a reduction covers fewer than start above its last line).
  const ULONGLONG ready = std::min<ULONGLONG>(
      {LinesStartingOn(g, side.dwCurSrcLine - 1), LinesCoveredBy(g, side.dwCurSrcLine), g.dwDesLine});
  return ready > side.dwCurDesLine ? ready - side.dwCurDesLine : 0;
}

DWORD RunImageChain(const ImageChainConfig& config, ResizeSide& side, const BYTE* src, DWORD srcBytes, BYTE* dst,
                    DWORD capacity, bool rear, std::vector<BYTE>& work, bool* failed) {
  if (failed != nullptr) *failed = false;
  if (dst == nullptr) return 0;
  if (src == nullptr) srcBytes = 0;
  const ResizeGeometry& g = config.geometry;
  const DWORD srcLine = g.dwSrcBytesPerLine;
  const bool further = DropsOut(config) || Binarises(config);
  // Room for the line held back, which the side's end or the next chunk brings out.
  capacity -= std::min(capacity, HeldLineBytes(config));

  if (!config.bInterpolation) {
    if (srcLine == 0) {
      if (further) return 0;
      const DWORD n = std::min(srcBytes, capacity);
      if (n != 0) std::memmove(dst, src, n);
      return n;
    }
    // Whole lines whose result fits.
    const DWORD lines = ClampDword(std::min<ULONGLONG>(srcBytes / srcLine, LinesFitting(config, srcLine, capacity)));
    const DWORD produced = FinishLines(config, side, src, lines, srcLine, dst, rear, work, failed);
    if (failed != nullptr && *failed) return 0;
    side.dwCurDesLine += lines;
    side.dwHalftoneLine += lines;
    return produced;
  }

  const DWORD desLine = g.dwDesBytesPerLine;
  if (srcLine == 0 || desLine == 0 || g.lYRate <= 0) return 0;
  const DWORD freshLines = srcBytes / srcLine;
  const DWORD freshBytes = freshLines * srcLine;
  // The destination lines the source lines so far cover, at least one, within the room and
  // the side's lines.
  const ULONGLONG current = side.dwCurDesLine;
  const ULONGLONG covered = LinesCoveredBy(g, ULONGLONG{side.dwCurSrcLine} + freshLines);
  ULONGLONG wanted = std::max(covered, current) - current;
  if (wanted == 0) wanted = 1;
  wanted = std::min({wanted, LinesFitting(config, desLine, capacity),
                     g.dwDesLine > current ? ULONGLONG{g.dwDesLine} - current : 0, ULONGLONG{kMaxDword / desLine}});
  const DWORD window = static_cast<DWORD>(wanted * desLine);

  BYTE* target = dst;
  if (further) {
    if (!Reserve(work, window)) {
      if (failed != nullptr) *failed = true;
      return 0;
    }
    target = work.data();
  }
  const DWORD made = BilinearResize(g, side, src, freshBytes, target, window);
  UpdateResizeHistory(g, side, src, freshBytes);
  const DWORD lines = made / desLine;
  DWORD produced = made;
  if (further) {
    produced = FinishLines(config, side, target, lines, desLine, dst, rear, work, failed);
    // Work is the resize's own memory here, so finishing needs no more.
  }
  side.dwCurDesLine += lines;
  side.dwHalftoneLine += lines;
  return produced;
}

namespace {

// The side's last destination lines, which waited for a source line below them: made from
// the lines the side's history holds, as far as its source lines reach and capacity takes.
// *more tells that lines are left for a later call.
DWORD FinishResize(const ImageChainConfig& config, ResizeSide& side, BYTE* dst, DWORD capacity, bool rear, bool* failed,
                   bool* more) {
  const ResizeGeometry& g = config.geometry;
  if (dst == nullptr || !config.bInterpolation || g.lYRate <= 0 || g.dwDesBytesPerLine == 0 || side.dwHistoryLines == 0)
    return 0;
  // The side owes the lines that start on its source lines, at most its window's.
  const ULONGLONG reach = std::min<ULONGLONG>(LinesStartingOn(g, side.dwCurSrcLine), g.dwDesLine);
  if (reach <= side.dwCurDesLine) return 0;
  const ULONGLONG owed = reach - side.dwCurDesLine;
  const ULONGLONG now = std::min(owed, ChainLinesFitting(config, capacity));
  if (now < owed) {
    DebugPrint(pDebugLog, 3, "%s the side's last %d resized lines wait for room", kLogIndent,
               static_cast<DWORD>(owed - now));
    *more = true;
  }
  if (now == 0) return 0;
  const DWORD window = ClampDword(now * g.dwDesBytesPerLine);
  std::vector<BYTE> lines;
  if (!Reserve(lines, window)) {
    *failed = true;
    return 0;
  }
  const DWORD made = BilinearResize(g, side, nullptr, 0, lines.data(), window, true);
  std::vector<BYTE> work;
  const DWORD produced =
      FinishLines(config, side, lines.data(), made / g.dwDesBytesPerLine, g.dwDesBytesPerLine, dst, rear, work, failed);
  side.dwCurDesLine += made / g.dwDesBytesPerLine;
  side.dwHalftoneLine += made / g.dwDesBytesPerLine;
  return produced;
}

}  // namespace

DWORD FinishImageChain(const ImageChainConfig& config, ResizeSide& side, BYTE* dst, DWORD capacity, bool* failed,
                       bool rear, bool* owed) {
  if (failed != nullptr) *failed = false;
  if (owed != nullptr) *owed = false;
  bool cut = false;
  bool more = false;
  const DWORD resized = FinishResize(config, side, dst, capacity, rear, &cut, &more);
  if (cut) {
    if (failed != nullptr) *failed = true;
    return 0;
  }
  if (dst != nullptr) dst += resized;
  capacity -= resized;
  if (!HoldsLine(config) || side.diffusion.held.empty()) {
    if (owed != nullptr) *owed = more;
    return resized;
  }
  // The held line is the side's last: it follows the resized lines.
  if (more || dst == nullptr || capacity < BinaryLineBytes(static_cast<DWORD>(side.diffusion.held.size()))) {
    DebugPrint(pDebugLog, 3, "%s the side's last halftone line waits for room", kLogIndent);
    if (owed != nullptr) *owed = true;
    return resized;
  }
  return resized + FinishErrorDiffusion(side.diffusion, dst);
}
