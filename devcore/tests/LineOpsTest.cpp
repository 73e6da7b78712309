// The image operations of the scan pipeline: packing, channel extraction, binarising, the
// halftone matrices, error diffusion, the driver gamma, the YCbCr pad group, bilinear resize
// with its history, and the image chain of the resize stage, including its bounds for any
// geometry; and the chain's configuration from the scanner object's parameters.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/image/LineOps.h"
#include "devcore/os/Platform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/ScanPlanSetUp.h"
#include "devcore/transport/ScanModel.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// Gray lines from a function of (x, y).
template <class F>
Bytes Image(DWORD pixels, DWORD lines, DWORD channels, F value) {
  Bytes image(std::size_t{pixels} * lines * channels);
  for (DWORD y = 0; y < lines; ++y)
    for (DWORD x = 0; x < pixels; ++x)
      for (DWORD k = 0; k < channels; ++k)
        image[(std::size_t{y} * pixels + x) * channels + k] = static_cast<BYTE>(value(x, y, k));
  return image;
}

// ---------------------------------------------------------------------------------------
// Packing and channels.

struct PackCase {
  DWORD pixels;
  DWORD lines;
  DWORD extra;  // bytes after the whole lines
};

class Packing : public ::testing::TestWithParam<PackCase> {};

TEST_P(Packing, LineSequentialColourBecomesPixelsInPlaceAndBack) {
  const PackCase p = GetParam();
  const DWORD line = 3 * p.pixels;
  Bytes sequential(std::size_t{line} * p.lines + p.extra);
  std::iota(sequential.begin(), sequential.end(), BYTE{1});
  Bytes packed = sequential;
  ASSERT_TRUE(PackLineSequential(packed.data(), packed.data(), static_cast<DWORD>(packed.size()), p.pixels));
  for (DWORD y = 0; y < p.lines; ++y)
    for (DWORD i = 0; i < p.pixels; ++i)
      for (DWORD k = 0; k < 3; ++k)
        ASSERT_EQ(packed[std::size_t{y} * line + 3 * i + k], sequential[std::size_t{y} * line + k * p.pixels + i])
            << "line " << y << " pixel " << i << " channel " << k;
  for (DWORD e = 0; e < p.extra; ++e)
    EXPECT_EQ(packed[std::size_t{line} * p.lines + e], sequential[std::size_t{line} * p.lines + e]) << "the rest stays";
  // Into other memory the same; and unpacking gives the lines back.
  Bytes copy(sequential.size(), 0xEE);
  ASSERT_TRUE(PackLineSequential(sequential.data(), copy.data(), static_cast<DWORD>(copy.size()), p.pixels));
  EXPECT_EQ(copy, packed);
  Bytes unpacked(sequential.size(), 0xEE);
  UnpackToLineSequential(packed.data(), unpacked.data(), static_cast<DWORD>(packed.size()), line);
  EXPECT_EQ(unpacked, sequential);
}

INSTANTIATE_TEST_SUITE_P(LineOps, Packing,
                         ::testing::Values(PackCase{1, 1, 0}, PackCase{4, 3, 0}, PackCase{5, 2, 7}, PackCase{33, 4, 2},
                                           PackCase{100, 1, 0}));

TEST(LineOps, ExtractingAChannelKeepsEveryThirdByteFromTheChannelOn) {
  const Bytes rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (DWORD channel = 0; channel < 3; ++channel) {
    Bytes out(3, 0);
    EXPECT_EQ(ExtractChannel(rgb.data(), out.data(), static_cast<DWORD>(rgb.size()), channel), 3u);
    EXPECT_EQ(out, (Bytes{BYTE(1 + channel), BYTE(4 + channel), BYTE(7 + channel)})) << "channel " << channel;
  }
  Bytes inPlace = rgb;
  EXPECT_EQ(ExtractChannel(inPlace.data(), inPlace.data(), 9, 1), 3u);
  EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + 3), (Bytes{2, 5, 8}));
}

// ---------------------------------------------------------------------------------------
// Line art and pattern dither.

TEST(LineOps, LineartOfSixteenPixelsOverTwoLinesIsFourBytesWithBitOneBelow128) {
  // 127 is black, 128 white.
  const Bytes gray = {0,   127, 128, 255, 10,  200, 127, 128, 128, 128, 128, 128, 0, 0,   0, 0,
                      255, 255, 255, 255, 255, 255, 255, 255, 1,   254, 1,   254, 1, 254, 1, 254};
  Bytes out(4, 0xEE);
  EXPECT_EQ(ThresholdLineart(gray.data(), out.data(), static_cast<DWORD>(gray.size()), 16), 4u);
  EXPECT_EQ(out, (Bytes{0xCA, 0x0F, 0x00, 0xAA}));
}

// Line art, pattern dither and error diffusion of lines whose pixels end off a byte: each
// line starts on a byte of its own and keeps its last pixels in a last byte whose other bits
// are white (0). The gray is pure black and white, which all three make alike: a line that
// ran on into the next, or lost its last pixels, shows.
enum class Binariser { Lineart, Pattern, Diffusion };

struct LineEndCase {
  DWORD pixels;
  Binariser binariser;
  bool inPlace;
};

void PrintTo(const LineEndCase& c, std::ostream* out) {
  static const char* const kNames[] = {"lineart", "pattern", "diffusion"};
  *out << c.pixels << " pixels, " << kNames[static_cast<int>(c.binariser)] << (c.inPlace ? ", in place" : "");
}

class BinaryLineEnds : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(BinaryLineEnds, EachLineEndsOnAByteWithItsLastPixelsAndWhitePadBits) {
  const LineEndCase c = GetParam();
  constexpr DWORD kLines = 5;
  // Black at every third pixel, and at each line's first and last pixel.
  const Bytes gray = Image(c.pixels, kLines, 1, [&](DWORD x, DWORD y, DWORD) {
    return (x + y) % 3 == 0 || x == 0 || x + 1 == c.pixels ? 0 : 255;
  });
  const DWORD perLine = (c.pixels + 7) / 8;
  const DWORD length = static_cast<DWORD>(gray.size());
  Bytes buffer = gray;
  buffer.resize(std::max<std::size_t>(gray.size(), std::size_t{kLines} * perLine) + 1, 0xEE);
  Bytes separate(std::size_t{kLines} * perLine + 1, 0xEE);
  BYTE* out = c.inPlace ? buffer.data() : separate.data();
  DWORD written = 0;
  ErrorDiffusionState state;
  switch (c.binariser) {
    case Binariser::Lineart:
      written = ThresholdLineart(buffer.data(), out, length, c.pixels);
      break;
    case Binariser::Pattern:
      written = PatternDither(buffer.data(), out, length, c.pixels, 0, kHalftoneMatrices[0]);
      break;
    case Binariser::Diffusion:
      state.Reset(c.pixels);
      written = ErrorDiffuse(state, buffer.data(), out, length, c.pixels);
      written += FinishErrorDiffusion(state, out + written);
      break;
  }
  ASSERT_EQ(written, kLines * perLine) << "whole lines of " << perLine << " bytes";
  if (!c.inPlace) {
    EXPECT_EQ(separate.back(), 0xEE) << "nothing past the lines";
  }
  for (DWORD y = 0; y < kLines; ++y)
    for (DWORD x = 0; x < perLine * 8; ++x) {
      const bool black = x < c.pixels && gray[std::size_t{y} * c.pixels + x] == 0;
      const bool bit = (out[std::size_t{y} * perLine + x / 8] & (0x80 >> (x % 8))) != 0;
      EXPECT_EQ(bit, black) << "line " << y << " pixel " << x << (x < c.pixels ? "" : " (a pad bit)");
    }
}

INSTANTIATE_TEST_SUITE_P(
    LineOps, BinaryLineEnds,
    ::testing::Values(LineEndCase{1, Binariser::Lineart, false}, LineEndCase{12, Binariser::Lineart, false},
                      LineEndCase{17, Binariser::Lineart, true}, LineEndCase{425 % 64, Binariser::Lineart, false},
                      LineEndCase{16, Binariser::Lineart, false}, LineEndCase{7, Binariser::Pattern, false},
                      LineEndCase{12, Binariser::Pattern, true}, LineEndCase{23, Binariser::Pattern, false},
                      LineEndCase{16, Binariser::Pattern, false}, LineEndCase{5, Binariser::Diffusion, false},
                      LineEndCase{12, Binariser::Diffusion, true}, LineEndCase{19, Binariser::Diffusion, false},
                      LineEndCase{16, Binariser::Diffusion, false}));

// A device line of one bit a pixel cut to the application's pixels by bits: from the line's
// first pixel (the rest on the right dropped) or from a later one (those before it dropped),
// into lines that end on a byte with white pad bits.
struct BitCutCase {
  DWORD first, pixels, dstLine;
  Bytes expected;  // of the two source lines below
};

class BitCut : public ::testing::TestWithParam<BitCutCase> {};

TEST_P(BitCut, KeepsThePixelsAskedAndPadsTheLastByteWhite) {
  const BitCutCase& c = GetParam();
  // Two lines of 24 pixels.
  const Bytes src = {0xFF, 0x5A, 0xC3, 0x81, 0xFF, 0x0F};
  Bytes out(2 * c.dstLine + 1, 0xEE);
  EXPECT_EQ(CutBitLines(src.data(), out.data(), 6, 3, c.dstLine, c.first, c.pixels), 2 * c.dstLine);
  EXPECT_EQ(out.back(), 0xEE);
  out.pop_back();
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(LineOps, BitCut,
                         ::testing::Values(BitCutCase{0, 13, 2, {0xFF, 0x58, 0x81, 0xF8}},
                                           BitCutCase{0, 16, 2, {0xFF, 0x5A, 0x81, 0xFF}},
                                           BitCutCase{3, 13, 2, {0xFA, 0xD0, 0x0F, 0xF8}},
                                           BitCutCase{8, 16, 2, {0x5A, 0xC3, 0xFF, 0x0F}},
                                           BitCutCase{11, 13, 2, {0xD6, 0x18, 0xF8, 0x78}},
                                           // A destination line longer than the pixels: white.
                                           BitCutCase{20, 4, 2, {0x30, 0x00, 0xF0, 0x00}}));

// The pattern dither as described: bytes start white, a pixel below its threshold flips its
// bit, the finished byte is inverted.
Bytes DitherByFlipping(const Bytes& gray, DWORD pixels, DWORD line, const BYTE* matrix) {
  Bytes out;
  for (DWORD y = 0; y < gray.size() / pixels; ++y) {
    // A last part byte's bits past the line stay white.
    for (DWORD j = 0; j < (pixels + 7) / 8; ++j) {
      BYTE b = 0xFF;
      for (DWORD i = 0; i < 8 && 8 * j + i < pixels; ++i) {
        const DWORD x = 8 * j + i;
        if (gray[std::size_t{y} * pixels + x] < matrix[((line + y) % 8) * 8 + x % 8]) b ^= BYTE(0x80 >> i);
      }
      out.push_back(static_cast<BYTE>(~b));
    }
  }
  return out;
}

struct DitherCase {
  DWORD pixels;
  DWORD lines;
  DWORD firstLine;
  std::size_t matrix;
};

class Dither : public ::testing::TestWithParam<DitherCase> {};

TEST_P(Dither, EachPixelMeetsTheThresholdOfItsRowAndColumn) {
  const DitherCase p = GetParam();
  const Bytes gray = Image(p.pixels, p.lines, 1, [](DWORD x, DWORD y, DWORD) { return (x * 37 + y * 91) % 256; });
  const BYTE* matrix = kHalftoneMatrices[p.matrix];
  const DWORD perLine = (p.pixels + 7) / 8;
  Bytes out(std::size_t{p.lines} * perLine + 1, 0xEE);
  const DWORD written =
      PatternDither(gray.data(), out.data(), static_cast<DWORD>(gray.size()), p.pixels, p.firstLine, matrix);
  ASSERT_EQ(written, p.lines * perLine) << "each line's bytes, its last one padded";
  EXPECT_EQ(out.back(), 0xEE) << "nothing past them";
  out.resize(written);
  EXPECT_EQ(out, DitherByFlipping(gray, p.pixels, p.firstLine, matrix));
}

INSTANTIATE_TEST_SUITE_P(LineOps, Dither,
                         ::testing::Values(DitherCase{8, 8, 0, 0}, DitherCase{16, 11, 5, 13}, DitherCase{24, 3, 7, 14},
                                           DitherCase{20, 4, 2, 1}, DitherCase{7, 2, 0, 3}));

TEST(LineOps, TheDitherLineCarriesOnAcrossChunks) {
  const DWORD pixels = 16;
  const Bytes gray = Image(pixels, 10, 1, [](DWORD x, DWORD y, DWORD) { return (x * 13 + y * 29) % 256; });
  const BYTE* matrix = kHalftoneMatrices[7];
  Bytes whole(20), parts(20);
  PatternDither(gray.data(), whole.data(), 160, pixels, 0, matrix);
  PatternDither(gray.data(), parts.data(), 48, pixels, 0, matrix);
  PatternDither(gray.data() + 48, parts.data() + 6, 112, pixels, 3, matrix);
  EXPECT_EQ(parts, whole);
}

// ---------------------------------------------------------------------------------------
// The halftone matrices.

struct PatternCase {
  const char* name;
  WORD patternNo;
  BYTE halftoneNum;
  BYTE indexEntry;  // HalftoneIndex[patternNo - 1]
  int matrix;       // -1: none
};

class PatternChoice : public ::testing::TestWithParam<PatternCase> {};

TEST_P(PatternChoice, ThePatternNamesAMatrixThroughTheDevicesIndex) {
  const PatternCase p = GetParam();
  BYTE index[10] = {};
  if (p.patternNo >= 1 && p.patternNo <= 10) index[p.patternNo - 1] = p.indexEntry;
  const BYTE* matrix = HalftoneMatrix(p.patternNo, p.halftoneNum, index);
  if (p.matrix < 0) {
    EXPECT_EQ(matrix, nullptr);
  } else {
    EXPECT_EQ(matrix, kHalftoneMatrices[p.matrix]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LineOps, PatternChoice,
    ::testing::Values(PatternCase{"First", 1, 4, 1, 0}, PatternCase{"Last", 4, 4, 15, 14},
                      PatternCase{"HighNibbleIgnored", 2, 4, 0x23, 2}, PatternCase{"ZeroEntryNone", 1, 4, 0, -1},
                      PatternCase{"SixteenNone", 1, 4, 16, -1}, PatternCase{"PatternZeroNone", 0, 4, 1, -1},
                      PatternCase{"AboveHalftoneNumNone", 5, 4, 1, -1}, PatternCase{"PastTheIndexNone", 11, 200, 1, -1},
                      PatternCase{"TenthEntry", 10, 10, 9, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineOps, NoMatrixWithoutAnIndex) { EXPECT_EQ(HalftoneMatrix(1, 4, nullptr), nullptr); }

std::set<BYTE> Levels(const BYTE* m, std::size_t count = kHalftoneMatrixSize) { return {m, m + count}; }
BYTE At(const BYTE* m, int row, int column) { return m[row * 8 + column]; }

TEST(HalftoneMatrices, AllThresholdsLieBetween2And254) {
  for (std::size_t n = 0; n < kHalftoneMatrixCount; ++n)
    for (std::size_t i = 0; i < kHalftoneMatrixSize; ++i) {
      EXPECT_GE(kHalftoneMatrices[n][i], 2) << "matrix " << n;
      EXPECT_LE(kHalftoneMatrices[n][i], 254) << "matrix " << n;
    }
}

TEST(HalftoneMatrices, MatrixZeroIsATwoCentreClusteredDotOf52Levels) {
  const BYTE* m = kHalftoneMatrices[0];
  EXPECT_EQ(Bytes(m, m + 8), (Bytes{127, 201, 174, 147, 120, 46, 73, 100}));
  const std::set<BYTE> levels = Levels(m);
  EXPECT_EQ(levels.size(), 52u);
  EXPECT_EQ(*levels.begin(), 19);
  EXPECT_EQ(*levels.rbegin(), 228);
  // The two dots grow from opposite quarters of the cell.
  auto quarter = [m](int row, int column) {
    int sum = 0;
    for (int r = row; r < row + 4; ++r)
      for (int c = column; c < column + 4; ++c) sum += At(m, r, c);
    return sum;
  };
  EXPECT_GT(quarter(0, 0), quarter(0, 4));
  EXPECT_GT(quarter(4, 4), quarter(4, 0));
}

TEST(HalftoneMatrices, MatricesOneAndTwoAreLineScreensAcrossAndDown) {
  const BYTE* across = kHalftoneMatrices[1];
  const BYTE* down = kHalftoneMatrices[2];
  for (const BYTE* m : {across, down}) {
    const std::set<BYTE> levels = Levels(m);
    EXPECT_EQ(levels.size(), 64u);
    EXPECT_EQ(*levels.begin(), 16);
    EXPECT_EQ(*levels.rbegin(), 228);
  }
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      EXPECT_EQ(At(down, r, c), At(across, c, r));
      if (c > 0) {
        EXPECT_GT(At(across, r, c), At(across, r, c - 1)) << "a small ramp inside the row";
        EXPECT_LT(At(across, r, c) - At(across, r, 0), 27);
      }
      if (r > 0) {
        EXPECT_NEAR(At(across, r, c) - At(across, r - 1, c), 27, 2) << "rising by about 27 a row";
      }
    }
}

TEST(HalftoneMatrices, MatrixThreeRepeatsAFourRowPatternFourColumnsOn) {
  const BYTE* m = kHalftoneMatrices[3];
  for (int r = 4; r < 8; ++r)
    for (int c = 0; c < 8; ++c) EXPECT_EQ(At(m, r, c), At(m, r - 4, (c + 4) % 8));
  EXPECT_EQ(Levels(m).size(), 31u);
}

TEST(HalftoneMatrices, MatricesFourToSixAreOneTileInThreeOrders) {
  std::set<Bytes> tiles;
  for (std::size_t n = 4; n <= 6; ++n) {
    const BYTE* m = kHalftoneMatrices[n];
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) EXPECT_EQ(At(m, r, c), At(m, r % 4, c % 4)) << "matrix " << n;
    const std::set<BYTE> levels = Levels(m);
    EXPECT_EQ(levels.size(), 16u);
    EXPECT_EQ(*levels.begin(), 16);
    EXPECT_EQ(*levels.rbegin(), 218);
    EXPECT_EQ(levels, Levels(kHalftoneMatrices[4])) << "the same levels";
    tiles.insert(Bytes(m, m + kHalftoneMatrixSize));
  }
  EXPECT_EQ(tiles.size(), 3u) << "in three orders";
}

TEST(HalftoneMatrices, MatrixSevenIsALightClusteredDotWithFourCentres) {
  const BYTE* m = kHalftoneMatrices[7];
  const std::set<BYTE> levels = Levels(m);
  EXPECT_EQ(*levels.begin(), 45);
  EXPECT_EQ(*levels.rbegin(), 245);
  // Each quarter holds a dot: its highest threshold is in its middle.
  for (int qr : {0, 4})
    for (int qc : {0, 4}) {
      int best = 0, bestRow = 0, bestColumn = 0;
      for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
          if (At(m, qr + r, qc + c) > best) {
            best = At(m, qr + r, qc + c);
            bestRow = r;
            bestColumn = c;
          }
      EXPECT_TRUE(bestRow >= 1 && bestRow <= 2 && bestColumn >= 1 && bestColumn <= 2);
    }
}

TEST(HalftoneMatrices, MatricesEightToTwelveRepeatThreeToSixAndZero) {
  const std::size_t same[5][2] = {{8, 3}, {9, 4}, {10, 5}, {11, 6}, {12, 0}};
  for (const auto& pair : same)
    EXPECT_EQ(0, std::memcmp(kHalftoneMatrices[pair[0]], kHalftoneMatrices[pair[1]], kHalftoneMatrixSize))
        << pair[0] << " as " << pair[1];
}

TEST(HalftoneMatrices, ThirteenIsClusteredAndFourteenDispersedWithEveryLevelInStepsOfFour) {
  std::set<BYTE> all;
  for (int v = 2; v <= 254; v += 4) all.insert(static_cast<BYTE>(v));
  for (std::size_t n : {13u, 14u}) EXPECT_EQ(Levels(kHalftoneMatrices[n]), all) << "matrix " << n;
  // The four highest thresholds: side by side in the clustered dot, apart in the dispersed.
  auto topFourTouch = [](const BYTE* m) {
    std::vector<int> cells(64);
    std::iota(cells.begin(), cells.end(), 0);
    std::sort(cells.begin(), cells.end(), [m](int a, int b) { return m[a] > m[b]; });
    int touching = 0;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (std::abs(cells[i] / 8 - cells[j] / 8) + std::abs(cells[i] % 8 - cells[j] % 8) == 1) ++touching;
    return touching;
  };
  EXPECT_GE(topFourTouch(kHalftoneMatrices[13]), 3);
  EXPECT_EQ(topFourTouch(kHalftoneMatrices[14]), 0);
}

// ---------------------------------------------------------------------------------------
// Error diffusion.

struct DiffusionCase {
  const char* name;
  DWORD pixels;
  Bytes gray;
  Bytes bytes;                  // expected output
  Bytes mask;                   // bits compared (empty: all)
  std::vector<int> lastErrors;  // expected error row of the last line (empty: not compared)
};

class Diffusion : public ::testing::TestWithParam<DiffusionCase> {};

// A side's gray lines diffused in one call, then its end: the bytes written.
DWORD DiffuseSide(ErrorDiffusionState& state, const Bytes& gray, DWORD pixels, BYTE* out) {
  const DWORD made = ErrorDiffuse(state, gray.data(), out, static_cast<DWORD>(gray.size()), pixels);
  return made + FinishErrorDiffusion(state, out + made);
}

TEST_P(Diffusion, ErrorsSpreadSevenOneFiveThreeWhereTheBlockIsFlat) {
  const DiffusionCase& p = GetParam();
  ErrorDiffusionState state;
  state.Reset(p.pixels);
  Bytes out(p.bytes.size() + 1, 0xEE);
  EXPECT_EQ(DiffuseSide(state, p.gray, p.pixels, out.data()), p.bytes.size());
  EXPECT_EQ(out.back(), 0xEE);
  for (std::size_t i = 0; i < p.bytes.size(); ++i) {
    const BYTE mask = p.mask.empty() ? 0xFF : p.mask[i];
    EXPECT_EQ(out[i] & mask, p.bytes[i] & mask) << "byte " << i;
  }
  if (!p.lastErrors.empty()) {
    EXPECT_EQ(state.previous, p.lastErrors);
  }
}

Bytes Repeat(std::size_t count, BYTE value) { return Bytes(count, value); }
Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    LineOps, Diffusion,
    ::testing::Values(
        // 100 everywhere on one line: black with error 100, then 7/16 of it to the right.
        DiffusionCase{"FlatLine", 8, Repeat(8, 100), {0xB6}, {}, {100, -112, 51, 122, -102, 56, 124, -101}},
        // The step from 100 to 0 makes the second pixel's block busy: it takes no error.
        DiffusionCase{
            "BusyBlockTakesNoError", 8, {100, 100, 0, 0, 0, 0, 0, 0}, {0xFF}, {}, {100, 100, 43, 18, 7, 3, 1, 0}},
        // The second line takes 5/16 and 3/16 from above: 110 (black), then exactly 128 (white).
        DiffusionCase{"FromAbove", 8, Repeat(16, 100), {0xB6, 0x80}, {0xFF, 0xC0}, {}},
        // 255 plus a carried error is 256 or more: white with no error left.
        DiffusionCase{
            "AboveWhite", 8, Join(Repeat(8, 100), Repeat(8, 255)), {0xFF, 0x00}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        // 0 minus a carried error is below 0: black with no error left.
        DiffusionCase{"BelowBlack", 8, Join(Repeat(8, 200), Repeat(8, 0)), {0x00, 0xFF}, {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        // Twelve pixels a line: two bytes a line, each line starting a byte, the last four
        // pixels in a byte of their own whose other bits are white.
        DiffusionCase{
            "PartBytePaddedWhite", 12, Join(Repeat(12, 0), Repeat(12, 255)), {0xFF, 0xF0, 0x00, 0x00}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineOps, DiffusionRowsOfAnotherWidthStartFromZero) {
  ErrorDiffusionState state;
  state.Reset(4);
  state.previous = {50, 50, 50, 50};
  Bytes out(1);
  const Bytes gray = Repeat(8, 100);
  EXPECT_EQ(DiffuseSide(state, gray, 8, out.data()), 1u);
  EXPECT_EQ(out[0], 0xB6);
}

// ---------------------------------------------------------------------------------------
// Driver gamma and YCbCr.

// Tables that tell each channel apart: front red adds 1, green 2, blue 3; rear 4, 5, 6.
Bytes GammaTables() {
  Bytes tables(6 * 256);
  for (int t = 0; t < 6; ++t)
    for (int v = 0; v < 256; ++v) tables[t * 256 + v] = static_cast<BYTE>((v + t + 1) & 0xFF);
  return tables;
}

struct GammaCase {
  BYTE scanMode;
  BYTE colorFilter;
  Bytes expected;  // from 10, 20, 30, 40
};

class Gamma : public ::testing::TestWithParam<GammaCase> {};

TEST_P(Gamma, ColourMapsEachChannelOtherModesTheFiltersTable) {
  const Bytes tables = GammaTables();
  Bytes data = {10, 20, 30, 40};
  ApplyDriverGamma(data.data(), 4, GetParam().scanMode, GetParam().colorFilter, tables.data());
  EXPECT_EQ(data, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(LineOps, Gamma,
                         ::testing::Values(GammaCase{SCANMODE_COLOR, 0, {11, 22, 33, 41}},
                                           GammaCase{SCANMODE_COLOR_3, 2, {11, 22, 33, 41}},
                                           GammaCase{SCANMODE_GRAY, 0, {11, 21, 31, 41}},
                                           GammaCase{SCANMODE_GRAY, 1, {11, 21, 31, 41}},
                                           GammaCase{SCANMODE_LINEART, 2, {12, 22, 32, 42}},
                                           GammaCase{SCANMODE_HALFTONE, 3, {13, 23, 33, 43}}));

struct YccCase {
  const char* name;
  BYTE rgb[4][3];
  BYTE expected[6];
};

class YCbCr : public ::testing::TestWithParam<YccCase> {};

TEST_P(YCbCr, AGroupOfFourPixelsGivesFourLumasAndOneChromaPair) {
  // The coefficients as the scanner object keeps them: the doubles x 1024, truncated.
  LONG k[3];
  for (int i = 0; i < 3; ++i) k[i] = static_cast<LONG>(kYCbCrCoefficients[i] * 1024);
  ASSERT_EQ(k[0], 306);
  ASSERT_EQ(k[1], 600);
  ASSERT_EQ(k[2], 117);
  BYTE out[6] = {};
  RgbToYCbCrGroup(GetParam().rgb, k, out);
  EXPECT_EQ(Bytes(out, out + 6), Bytes(GetParam().expected, GetParam().expected + 6));
}

INSTANTIATE_TEST_SUITE_P(
    LineOps, YCbCr,
    ::testing::Values(YccCase{"White",
                              {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}},
                              {254, 254, 254, 254, 127, 127}},
                      YccCase{"Black", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {0, 0, 0, 0, 127, 127}},
                      // Y 76; Cr terms 179 x 1024 / 1436 = 127; Cb terms -76 x 1024 / 1814 = -42.
                      YccCase{"Red", {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}, {76, 76, 76, 76, 254, 85}},
                      // Cr terms 0, 0, 127, -20: 107 / 4 = 26; Cb terms 0, 0, -42, 127: 85 / 4 = 21.
                      YccCase{
                          "Mixed", {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 0, 255}}, {0, 254, 76, 29, 153, 148}}),
    [](const auto& info) { return std::string(info.param.name); });

// The way back, each pixel from its Y and the group's Cr and Cb (Cr and Cb about 127):
// R = Y + (Cr - 127) x 1436 / 1024, B = Y + (Cb - 127) x 1814 / 1024,
// G = (1024 Y - 306 R - 117 B) / 600, truncated toward zero, then cut to 0..255.
struct RgbCase {
  const char* name;
  BYTE group[6];
  BYTE rgb[4][3];
};

class YCbCrToRgb : public ::testing::TestWithParam<RgbCase> {};

TEST_P(YCbCrToRgb, AGroupGivesItsFourPixels) {
  const LONG k[3] = {306, 600, 117};
  BYTE rgb[4][3] = {};
  YCbCrGroupToRgb(GetParam().group, k, rgb);
  EXPECT_EQ(Bytes(&rgb[0][0], &rgb[0][0] + 12), Bytes(&GetParam().rgb[0][0], &GetParam().rgb[0][0] + 12));
}

INSTANTIATE_TEST_SUITE_P(
    LineOps, YCbCrToRgb,
    ::testing::Values(
        // G = 255 x 601 / 600 = 255.
        RgbCase{"White",
                {255, 255, 255, 255, 127, 127},
                {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}, {255, 255, 255}}},
        RgbCase{"Black", {0, 0, 0, 0, 127, 127}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
        // R = 76 + 128 x 1436 / 1024 = 76 + 179; B = 76 - 43 x 1814 / 1024 = 76 - 76;
        // G = (77824 - 78030) / 600 = 0.
        RgbCase{"Red", {76, 76, 76, 76, 255, 84}, {{255, 0, 0}, {255, 0, 0}, {255, 0, 0}, {255, 0, 0}}},
        // R = 150 - 107 x 1436 / 1024 = 150 - 150; B = 150 - 84 x 1814 / 1024 = 150 - 148;
        // G = (153600 - 234) / 600 = 255.
        RgbCase{"Green", {150, 150, 150, 150, 20, 43}, {{0, 255, 2}, {0, 255, 2}, {0, 255, 2}, {0, 255, 2}}},
        // The library's own red group comes back a little off: R = 76 + 178, B = 76 - 74.
        RgbCase{"RedOfMode6", {76, 76, 76, 76, 254, 85}, {{254, 0, 2}, {254, 0, 2}, {254, 0, 2}, {254, 0, 2}}},
        // Each pixel its own Y with the shared chroma: B = Y + 226, G taken from the uncut
        // B (for Y 100: (102400 - 30600 - 38142) / 600 = 56), then cut to 0..255.
        RgbCase{"FourLumas",
                {0, 100, 200, 255, 127, 255},
                {{0, 0, 226}, {100, 56, 255}, {200, 156, 255}, {255, 211, 255}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Whole lines: groups run left to right over each pair of lines, and back; a last line
// without its partner is its own.
TEST(LineOps, LinePairsBecomeRowsOfGroupsAndBack) {
  const LONG k[3] = {306, 600, 117};
  // Four pixels a line: white, white, red, red on both lines of the pair, then one more
  // line of black, black, white, white.
  const Bytes rgb = {255, 255, 255, 255, 255, 255, 255, 0,   0,   255, 0,   0,  //
                     255, 255, 255, 255, 255, 255, 255, 0,   0,   255, 0,   0,  //
                     0,   0,   0,   0,   0,   0,   255, 255, 255, 255, 255, 255};
  Bytes groups(24, 0xEE);
  EXPECT_EQ(RgbLinesToYCbCr(rgb.data(), groups.data(), static_cast<DWORD>(rgb.size()), 4, k), 24u);
  EXPECT_EQ(groups, (Bytes{254, 254, 254, 254, 127, 127, 76,  76,  76,  76,  254, 85,  //
                           0,   0,   0,   0,   127, 127, 254, 254, 254, 254, 127, 127}));

  const Bytes device = {255, 255, 255, 255, 127, 127, 76, 76, 76, 76, 255, 84};
  Bytes lines(24, 0xEE);
  EXPECT_EQ(YCbCrLinesToRgb(device.data(), lines.data(), static_cast<DWORD>(device.size()), 4, k), 24u);
  const Bytes line = {255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0};
  EXPECT_EQ(Bytes(lines.begin(), lines.begin() + 12), line);
  EXPECT_EQ(Bytes(lines.begin() + 12, lines.end()), line);
}

// ---------------------------------------------------------------------------------------
// Bilinear resize.

// A side with a history of `lines` source lines of lineBytes.
struct Side {
  Bytes history;
  ResizeSide side;
  Side(DWORD lines, DWORD lineBytes) : history(std::size_t{lines} * lineBytes + 1) {
    side.history = history.data();
    side.dwHistoryCapacity = lines * lineBytes;
  }
};

ResizeGeometry Geometry(LONG xRate, LONG yRate, DWORD srcPix, DWORD desPix, DWORD desLines, DWORD channels = 1) {
  ResizeGeometry g;
  g.lXRate = xRate;
  g.lYRate = yRate;
  g.dYRate = yRate / 1024.0;
  g.dwSrcPix = srcPix;
  g.dwDesPix = desPix;
  g.dwDesLine = desLines;
  g.dwChannels = channels;
  g.dwSrcBytesPerLine = srcPix * channels;
  g.dwDesBytesPerLine = desPix * channels;
  return g;
}

// The mean of two values as the resize forms it with a fraction of one half.
BYTE Half(int a, int b) { return static_cast<BYTE>((a * 512 + b * 512) >> 10); }

TEST(Bilinear, SixHundredToThreeHundredTakesTheBlockMeanFirstThenThePixelAndTheOneBelow) {
  for (DWORD channels : {1u, 3u}) {
    const DWORD srcPix = 6, lines = 4;
    const Bytes src =
        Image(srcPix, lines, channels, [](DWORD x, DWORD y, DWORD k) { return 7 * x + 41 * y + 3 * k + 5; });
    const ResizeGeometry g = Geometry(2048, 2048, srcPix, 3, 2, channels);
    Side s(4, g.dwSrcBytesPerLine);
    Bytes out(2 * g.dwDesBytesPerLine + 1, 0xEE);
    ASSERT_EQ(BilinearResize(g, s.side, src.data(), static_cast<DWORD>(src.size()), out.data(),
                             static_cast<DWORD>(out.size())),
              2 * g.dwDesBytesPerLine);
    EXPECT_EQ(out.back(), 0xEE);
    auto at = [&](DWORD x, DWORD y, DWORD k) { return int{src[(std::size_t{y} * srcPix + x) * channels + k]}; };
    for (DWORD y = 0; y < 2; ++y)
      for (DWORD x = 0; x < 3; ++x)
        for (DWORD k = 0; k < channels; ++k) {
          const DWORD sx = 2 * x, sy = 2 * y;
          const int expected =
              x == 0 ? Half(Half(at(sx, sy, k), at(sx + 1, sy, k)), Half(at(sx, sy + 1, k), at(sx + 1, sy + 1, k)))
                     : Half(at(sx, sy, k), at(sx, sy + 1, k));
          EXPECT_EQ(out[(std::size_t{y} * 3 + x) * channels + k], expected)
              << "channels " << channels << " x " << x << " y " << y << " k " << k;
        }
  }
}

TEST(Bilinear, EnlargingRepeatsALinesLastPixelRatherThanTakingTheNextLines) {
  // Equal lines 10, 50 twice as wide: the first line's first pixel is the mean of its block
  // (30), the second line's lands on 10 exactly; the last pixel's right neighbour is the
  // pixel itself (50, where the next line's first pixel would make 30).
  const Bytes src = {10, 50, 10, 50, 10, 50};
  const ResizeGeometry g = Geometry(512, 512, 2, 4, 0xFFFFFFFF);
  Side s(2, 2);
  Bytes out(8, 0xEE);
  ASSERT_EQ(BilinearResize(g, s.side, src.data(), 6, out.data(), 8), 8u);
  EXPECT_EQ(out, (Bytes{30, 30, 50, 50, 10, 30, 50, 50}));
}

class BilinearLog : public LogTest {
 protected:
  void SetUp() override { StartLog(4); }
};

TEST_F(BilinearLog, ThePagesLastLinesAreMadeWithoutALineBelow) {
  // Two lines made twice as many, four lines wanted: the last two have no line below, and
  // each of their pixels takes half its right-hand neighbour, but for line 3's first, which
  // lies between two source lines and keeps its own value.
  const Bytes src = {10, 50, 90, 20, 60, 100};
  const ResizeGeometry g = Geometry(1024, 512, 3, 3, 4);
  Side s(2, 3);
  Bytes out(12, 0xEE);
  ASSERT_EQ(BilinearResize(g, s.side, src.data(), 6, out.data(), 12), 12u);
  EXPECT_EQ(out, (Bytes{Half(Half(10, 50), Half(20, 60)), Half(50, 60), Half(90, 100),  //
                        Half(10, 20), Half(50, 60), Half(90, 100),                      //
                        Half(20, 60), Half(60, 100), 100,                               //
                        20, Half(60, 100), 100}));
  EXPECT_TRUE(Logged("BilinearResize, ** *des_y=2** pointC = pointA = 1"));
  EXPECT_TRUE(Logged("BilinearResize, ** *des_y=3** pointC = pointA = 1"));
  EXPECT_TRUE(Logged("BilinearResize, dwDesCount = 12"));
}

TEST(Bilinear, WithoutTheLineBelowItStopsBeforeThePagesLastLines) {
  const Bytes src = Image(4, 3, 1, [](DWORD x, DWORD y, DWORD) { return x + 10 * y; });
  const ResizeGeometry g = Geometry(1024, 512, 4, 4, 100);
  Side s(2, 4);
  Bytes out(40, 0xEE);
  EXPECT_EQ(BilinearResize(g, s.side, src.data(), 12, out.data(), 40), 16u)
      << "lines 4 and 5, on source line 2, wait for line 3";
}

TEST(Bilinear, NoMoreThanTheCapacityOrTheSidesLines) {
  const Bytes src = Image(4, 10, 1, [](DWORD x, DWORD y, DWORD) { return x + 10 * y; });
  Side s(2, 4);
  Bytes out(40, 0xEE);
  EXPECT_EQ(BilinearResize(Geometry(1024, 1024, 4, 4, 100), s.side, src.data(), 40, out.data(), 11), 8u);
  EXPECT_EQ(out[8], 0xEE);
  EXPECT_EQ(BilinearResize(Geometry(1024, 1024, 4, 4, 3), s.side, src.data(), 40, out.data(), 40), 12u);
  s.side.dwCurDesLine = 3;
  EXPECT_EQ(BilinearResize(Geometry(1024, 1024, 4, 4, 3), s.side, src.data(), 40, out.data(), 40), 0u);
}

TEST(Bilinear, TheHistoryKeepsTheLastLinesInOrder) {
  const ResizeGeometry g = Geometry(1024, 1024, 2, 2, 100);
  Side s(3, 2);
  const Bytes a = {1, 1}, b = {2, 2}, cd = {3, 3, 4, 4}, many = {5, 5, 6, 6, 7, 7, 8, 8, 9, 9};
  UpdateResizeHistory(g, s.side, a.data(), 2);
  UpdateResizeHistory(g, s.side, b.data(), 2);
  EXPECT_EQ(s.side.dwHistoryLines, 2u);
  EXPECT_EQ(Bytes(s.history.begin(), s.history.begin() + 4), (Bytes{1, 1, 2, 2}));
  UpdateResizeHistory(g, s.side, cd.data(), 4);
  EXPECT_EQ(s.side.dwHistoryLines, 3u);
  EXPECT_EQ(Bytes(s.history.begin(), s.history.begin() + 6), (Bytes{2, 2, 3, 3, 4, 4}));
  UpdateResizeHistory(g, s.side, many.data(), 10);
  EXPECT_EQ(Bytes(s.history.begin(), s.history.begin() + 6), (Bytes{7, 7, 8, 8, 9, 9}));
  s.side.ResetPage();
  EXPECT_EQ(s.side.dwHistoryLines, 0u);
  EXPECT_EQ(s.side.dwCurSrcLine, 0u);
  EXPECT_EQ(s.side.dwCurDesLine, 0u);
}

// ---------------------------------------------------------------------------------------
// The image chain.

ImageChainConfig Chain(const ResizeGeometry& g, bool interpolation) {
  ImageChainConfig c;
  c.geometry = g;
  c.bInterpolation = interpolation;
  c.byAPScanMode = SCANMODE_GRAY;
  return c;
}

// Runs a page through the chain as the resize stage does: chunks of at most chunkLines
// source lines, each no more than the room allows, into a page of room bytes at a time.
Bytes RunPage(const ImageChainConfig& c, const Bytes& page, DWORD chunkLines, DWORD room, DWORD historyLines = 0) {
  const DWORD srcLine = c.geometry.dwSrcBytesPerLine;
  if (historyLines == 0) historyLines = 2 * static_cast<DWORD>(std::ceil(c.geometry.dYRate));
  Side s(historyLines, srcLine);
  std::vector<BYTE> work;
  Bytes result;
  DWORD line = 0;
  const DWORD lines = static_cast<DWORD>(page.size() / srcLine);
  while (line < lines) {
    const DWORD n = std::min({chunkLines, lines - line, ChainSourceLineLimit(c, s.side, room)});
    if (n == 0) {
      ADD_FAILURE() << "no line fits " << room << " bytes";
      break;
    }
    Bytes out(room);
    bool failed = true;
    const DWORD made = RunImageChain(c, s.side, page.data() + std::size_t{line} * srcLine, n * srcLine, out.data(),
                                     room, false, work, &failed);
    EXPECT_FALSE(failed);
    result.insert(result.end(), out.begin(), out.begin() + made);
    s.side.dwCurSrcLine += n;
    line += n;
  }
  // The side's end brings out what the chain held back.
  Bytes last(room);
  bool failed = true;
  const DWORD held = FinishImageChain(c, s.side, last.data(), room, &failed);
  EXPECT_FALSE(failed);
  result.insert(result.end(), last.begin(), last.begin() + held);
  return result;
}

TEST(ImageChain, LineartOfTwoSixteenPixelLinesIsFourBytes) {
  const Bytes gray = {0,   127, 128, 255, 10,  200, 127, 128, 128, 128, 128, 128, 0, 0,   0, 0,
                      255, 255, 255, 255, 255, 255, 255, 255, 1,   254, 1,   254, 1, 254, 1, 254};
  ImageChainConfig c = Chain(Geometry(1024, 1024, 16, 16, 2), false);
  c.bDriverLineart = true;
  c.byAPScanMode = SCANMODE_LINEART;
  c.dwAPBytesPerLine = 2;
  Side s(2, 16);
  std::vector<BYTE> work;
  Bytes out(4);
  bool failed = true;
  EXPECT_EQ(RunImageChain(c, s.side, gray.data(), 32, out.data(), 4, false, work, &failed), 4u);
  EXPECT_FALSE(failed);
  EXPECT_EQ(out, (Bytes{0xCA, 0x0F, 0x00, 0xAA}));
  EXPECT_EQ(s.side.dwCurDesLine, 2u);
  EXPECT_EQ(s.side.dwCurSrcLine, 0u) << "the caller adds the source lines";
}

struct DropoutCase {
  BYTE colorFilter;
  BYTE channel;
};

class Dropout : public ::testing::TestWithParam<DropoutCase> {};

TEST_P(Dropout, TheFilterChoosesTheChannelKeptAndGreenWithoutOne) {
  const Bytes rgb = Image(4, 2, 3, [](DWORD x, DWORD y, DWORD k) { return 100 * k + 10 * y + x; });
  ImageChainConfig c = Chain(Geometry(1024, 1024, 4, 4, 2, 3), false);
  c.bColorDropout = true;
  c.byColorFilter = GetParam().colorFilter;
  Side s(2, 12);
  std::vector<BYTE> work;
  Bytes out(8);
  EXPECT_EQ(RunImageChain(c, s.side, rgb.data(), 24, out.data(), 8, false, work, nullptr), 8u);
  const DWORD channel = GetParam().channel;
  EXPECT_EQ(out, Image(4, 2, 1, [channel](DWORD x, DWORD y, DWORD) { return 100 * channel + 10 * y + x; }));
}

INSTANTIATE_TEST_SUITE_P(LineOps, Dropout,
                         ::testing::Values(DropoutCase{0, 1}, DropoutCase{1, 0}, DropoutCase{2, 1}, DropoutCase{3, 2},
                                           DropoutCase{4, 1}, DropoutCase{255, 1}));

TEST(ImageChain, HalftoneWithAPatternAboveHalftoneNumFallsBackToErrorDiffusion) {
  const DWORD pixels = 16, lines = 6;
  const Bytes gray = Image(pixels, lines, 1, [](DWORD x, DWORD y, DWORD) { return (x * 23 + y * 17) % 256; });
  BYTE index[10] = {1, 2, 3, 4};
  ImageChainConfig c = Chain(Geometry(1024, 1024, pixels, pixels, lines), false);
  c.bDriverHalftone = true;
  c.byAPScanMode = SCANMODE_HALFTONE;
  c.pHalftoneMatrix = HalftoneMatrix(5, 4, index);
  ASSERT_EQ(c.pHalftoneMatrix, nullptr);
  ErrorDiffusionState reference;
  Bytes expected(lines * 2);
  DiffuseSide(reference, gray, pixels, expected.data());
  EXPECT_EQ(RunPage(c, gray, lines, 100), expected);

  // With a pattern the device names: the pattern's dither, its line counted across chunks.
  c.pHalftoneMatrix = HalftoneMatrix(2, 4, index);
  ASSERT_EQ(c.pHalftoneMatrix, kHalftoneMatrices[1]);
  EXPECT_EQ(RunPage(c, gray, 2, 100), DitherByFlipping(gray, pixels, 0, kHalftoneMatrices[1]));
}

TEST(ImageChain, TheErrorRowsStartFromZeroAtTheSidesFirstLine) {
  const Bytes gray = Repeat(16, 100);
  ImageChainConfig c = Chain(Geometry(1024, 1024, 8, 8, 2), false);
  c.bDriverHalftone = true;
  // Rows left by another page: they would change the first line.
  auto dirty = [] {
    ErrorDiffusionState state;
    state.Reset(8);
    std::fill(state.previous.begin(), state.previous.end(), 90);
    return state;
  };
  ErrorDiffusionState fresh;
  ErrorDiffusionState left = dirty();
  Bytes clean(2), carried(2);
  DiffuseSide(fresh, gray, 8, clean.data());
  DiffuseSide(left, gray, 8, carried.data());
  ASSERT_NE(clean, carried);
  Side s(2, 8);
  s.side.diffusion = dirty();
  std::vector<BYTE> work;
  // Room for the two lines and the one held back for the line below it.
  Bytes out(3);
  const DWORD made = RunImageChain(c, s.side, gray.data(), 16, out.data(), 3, false, work, nullptr);
  EXPECT_EQ(made, 1u) << "the last line waits for the side's end";
  bool failed = true;
  EXPECT_EQ(FinishImageChain(c, s.side, out.data() + made, 3 - made, &failed), 1u);
  EXPECT_FALSE(failed);
  out.resize(2);
  EXPECT_EQ(out, clean);
}

// The side's last error-diffused line waits for the side's end in the room each chunk left
// for it. Where the room ends at that line's last byte, the line takes it; a byte less and
// the line is not written but kept, owed, for a later call with room.
TEST(ImageChain, TheSidesLastHalftoneLineTakesTheLastByteOfItsRoomOrWaitsForRoom) {
  const DWORD pixels = 16, lines = 3;
  const Bytes gray = Image(pixels, lines, 1, [](DWORD x, DWORD y, DWORD) { return 90 + 3 * x + 5 * y; });
  ImageChainConfig c = Chain(Geometry(1024, 1024, pixels, pixels, lines), false);
  c.bDriverHalftone = true;
  c.byAPScanMode = SCANMODE_HALFTONE;
  c.dwAPBytesPerLine = pixels / 8;
  ErrorDiffusionState reference;
  Bytes expected(lines * pixels / 8);
  DiffuseSide(reference, gray, pixels, expected.data());
  for (const DWORD shortBy : {0u, 1u}) {
    SCOPED_TRACE(shortBy);
    Side s(2, pixels);
    std::vector<BYTE> work;
    // The side's lines, chunk by chunk as the stages take them, in room for them all: each
    // chunk leaves room for the line it holds back.
    const DWORD room = static_cast<DWORD>(expected.size());
    Bytes out(room + 1, 0xEE);
    bool failed = true;
    DWORD made = 0;
    for (DWORD line = 0; line < lines;) {
      const DWORD n = std::min(lines - line, ChainSourceLineLimit(c, s.side, room - made));
      ASSERT_GT(n, 0u) << "no line fits";
      made += RunImageChain(c, s.side, gray.data() + std::size_t{line} * pixels, n * pixels, out.data() + made,
                            room - made, false, work, &failed);
      EXPECT_FALSE(failed);
      s.side.dwCurSrcLine += n;
      line += n;
    }
    ASSERT_EQ(made, room - pixels / 8) << "the last line waits for the side's end";
    const DWORD left = room - made - shortBy;
    bool owed = shortBy == 0;
    const DWORD last = FinishImageChain(c, s.side, out.data() + made, left, &failed, false, &owed);
    EXPECT_FALSE(failed);
    EXPECT_EQ(owed, shortBy != 0);
    if (shortBy == 0) {
      EXPECT_EQ(last, pixels / 8);
    } else {
      EXPECT_EQ(last, 0u);
      EXPECT_EQ(Bytes(out.begin() + made, out.end()), Bytes(pixels / 8 + 1, 0xEE)) << "written past the room";
      // A later call with room brings the line out.
      EXPECT_EQ(FinishImageChain(c, s.side, out.data() + made, room - made, &failed, false, &owed), pixels / 8);
      EXPECT_FALSE(failed);
      EXPECT_FALSE(owed);
    }
    EXPECT_EQ(Bytes(out.begin(), out.begin() + room), expected);
    EXPECT_EQ(out[room], 0xEE);
    // Nothing is held for a later call.
    EXPECT_EQ(FinishImageChain(c, s.side, out.data(), room, &failed, false, &owed), 0u);
    EXPECT_FALSE(failed);
    EXPECT_FALSE(owed);
  }
}

// The side's last resized lines, which waited for a line below them, come out as far as the
// room takes them; the rest are owed to a later call, which goes on with the same bytes as
// one call with room for them all.
TEST(ImageChain, TheSidesLastResizedLinesThatHaveNoRoomComeOutInALaterCall) {
  const DWORD pixels = 4, lines = 4;
  const Bytes gray = Image(pixels, lines, 1, [](DWORD x, DWORD y, DWORD) { return 20 + 7 * x + 40 * y; });
  // Twice the side's lines down, in a window larger than the side.
  const ImageChainConfig c = Chain(Geometry(1024, 512, pixels, pixels, 12), true);
  auto run = [&](Side& s, Bytes& out) {
    std::vector<BYTE> work;
    bool failed = true;
    out.resize(64);
    const DWORD made = RunImageChain(c, s.side, gray.data(), lines * pixels, out.data(), 64, false, work, &failed);
    EXPECT_FALSE(failed);
    s.side.dwCurSrcLine += lines;
    out.resize(made);
  };
  Side whole(2, pixels);
  Bytes expected;
  run(whole, expected);
  ASSERT_EQ(expected.size(), 6 * pixels) << "the last two lines wait for a line below them";
  EXPECT_EQ(ChainLinesReady(c, whole.side), 0u);
  Bytes last(64);
  bool failed = true;
  bool owed = true;
  const DWORD rest = FinishImageChain(c, whole.side, last.data(), 64, &failed, false, &owed);
  EXPECT_FALSE(failed);
  EXPECT_FALSE(owed);
  ASSERT_EQ(rest, 2 * pixels);
  expected.insert(expected.end(), last.begin(), last.begin() + rest);

  Side s(2, pixels);
  Bytes result;
  run(s, result);
  // A line's room at a time, and a byte short of a line: nothing beyond the room is written.
  for (const bool more : {true, false}) {
    Bytes room(pixels + pixels - 1, 0xEE);
    EXPECT_EQ(FinishImageChain(c, s.side, room.data(), pixels + pixels - 1, &failed, false, &owed), pixels);
    EXPECT_FALSE(failed);
    EXPECT_EQ(owed, more);
    EXPECT_EQ(Bytes(room.begin() + pixels, room.end()), Bytes(pixels - 1, 0xEE));
    result.insert(result.end(), room.begin(), room.begin() + pixels);
  }
  EXPECT_EQ(result, expected);
  EXPECT_EQ(FinishImageChain(c, s.side, last.data(), 64, &failed, false, &owed), 0u);
  EXPECT_FALSE(owed);
}

TEST(ImageChain, TheDriverGammaComesBeforeBinarisingWithTheSidesTables) {
  // A front table that inverts and a rear one that keeps: the same gray gives opposite line art.
  Bytes tables(6 * 256);
  for (int v = 0; v < 256; ++v) {
    for (int t = 0; t < 3; ++t) tables[t * 256 + v] = static_cast<BYTE>(255 - v);
    for (int t = 3; t < 6; ++t) tables[t * 256 + v] = static_cast<BYTE>(v);
  }
  const Bytes gray = {0, 0, 0, 0, 255, 255, 255, 255};
  ImageChainConfig c = Chain(Geometry(1024, 1024, 8, 8, 1), false);
  c.bDriverLineart = true;
  c.bDriverGamma = true;
  c.byAPScanMode = SCANMODE_LINEART;
  c.pGammaTables = tables.data();
  for (bool rear : {false, true}) {
    Side s(2, 8);
    std::vector<BYTE> work;
    Bytes out(1);
    EXPECT_EQ(RunImageChain(c, s.side, gray.data(), 8, out.data(), 1, rear, work, nullptr), 1u);
    EXPECT_EQ(out[0], rear ? 0xF0 : 0x0F) << (rear ? "rear" : "front");
  }
  EXPECT_EQ(gray, (Bytes{0, 0, 0, 0, 255, 255, 255, 255})) << "the device's lines stay as they are";
  // Without the flag the tables are not used.
  c.bDriverGamma = false;
  Side s(2, 8);
  std::vector<BYTE> work;
  Bytes out(1);
  RunImageChain(c, s.side, gray.data(), 8, out.data(), 1, false, work, nullptr);
  EXPECT_EQ(out[0], 0xF0);
}

TEST(ImageChain, ResizeDropoutAndLineartTogether) {
  // 600 to 300 dpi of colour lines, green kept, then line art.
  const DWORD srcPix = 32, lines = 8;
  const Bytes rgb =
      Image(srcPix, lines, 3, [](DWORD x, DWORD y, DWORD k) { return k == 1 ? (x * 16 + y * 5) % 256 : 7; });
  ImageChainConfig c = Chain(Geometry(2048, 2048, srcPix, 16, 4, 3), true);
  c.bColorDropout = true;
  c.bDriverLineart = true;
  c.byColorFilter = 2;
  c.byAPScanMode = SCANMODE_LINEART;
  c.dwAPBytesPerLine = 2;
  // By hand: resize, keep green, threshold.
  Side s(4, 3 * srcPix);
  Bytes resized(4 * 48);
  ASSERT_EQ(BilinearResize(c.geometry, s.side, rgb.data(), static_cast<DWORD>(rgb.size()), resized.data(), 4 * 48),
            4u * 48);
  Bytes green(64), expected(8);
  ExtractChannel(resized.data(), green.data(), 4 * 48, 1);
  ThresholdLineart(green.data(), expected.data(), 64, 16);
  EXPECT_EQ(RunPage(c, rgb, 3, 8), expected) << "in chunks of three lines";
  EXPECT_EQ(RunPage(c, rgb, lines, 2), expected) << "a line at a time for want of room";
}

TEST(ImageChain, ChunkedResizeGivesTheSameLinesAsOneChunk) {
  std::mt19937 random(5180);
  for (int round = 0; round < 40; ++round) {
    const DWORD channels = round % 2 == 0 ? 1 : 3;
    const DWORD srcPix = 1 + random() % 40;
    const DWORD lines = 2 + random() % 30;
    const LONG xRate = static_cast<LONG>(300 + random() % 3000);
    const LONG yRate = static_cast<LONG>(300 + random() % 3000);
    const DWORD desPix = std::max<DWORD>(1, static_cast<DWORD>(ULONGLONG{srcPix} * 1024 / xRate));
    const Bytes page = Image(srcPix, lines, channels, [&](DWORD, DWORD, DWORD) { return random() % 256; });
    const ImageChainConfig c = Chain(Geometry(xRate, yRate, srcPix, desPix, 0xFFFFFFFF, channels), true);
    const DWORD desLine = desPix * channels;
    const Bytes whole = RunPage(c, page, lines, desLine * 1000);
    // The least room that takes a whole source line's destination lines.
    const DWORD least = static_cast<DWORD>((1024 + yRate - 1) / yRate);
    for (DWORD chunk : {1u, 2u, 5u})
      EXPECT_EQ(RunPage(c, page, chunk, desLine * 1000), whole) << "round " << round << " chunk " << chunk;
    EXPECT_EQ(RunPage(c, page, lines, desLine * least), whole) << "round " << round << " the least room";
  }
}

// At a rate of one down (the device scans at the side's own resolution down, only the width
// differs) each line is its source line resized across: none is blended with the line below,
// and none waits for it, so a side of open length (continuous feeding, or a sheet shorter
// than its window) keeps its last line. Across, the pixels past the device's line repeat its
// last pixel.
struct AcrossOnlyCase {
  const char* name;
  LONG xRate;
  DWORD desPix;
  Bytes expected;
};

TEST(ImageChain, AtARateOfOneDownEachLineIsItsSourceLineResizedAcross) {
  const Bytes src = {10, 50, 90, 20, 60, 100, 30, 70, 110};
  const AcrossOnlyCase cases[] = {
      {"TwoPixelsMadeUp", 1024, 5, {10, 50, 90, 90, 90, 20, 60, 100, 100, 100, 30, 70, 110, 110, 110}},
      {"TwiceAsWide", 512, 6, {10, 30, 50, 70, 90, 90, 20, 40, 60, 80, 100, 100, 30, 50, 70, 90, 110, 110}},
      {"NarrowedToTwoPixels", 1536, 2, {10, 70, 20, 80, 30, 90}},
  };
  for (const AcrossOnlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageChainConfig chain = Chain(Geometry(c.xRate, 1024, 3, c.desPix, 0xFFFFFFFF), true);
    EXPECT_EQ(RunPage(chain, src, 3, 100), c.expected) << "in one chunk";
    EXPECT_EQ(RunPage(chain, src, 1, 100), c.expected) << "a line at a time";
    EXPECT_EQ(RunPage(chain, src, 3, c.desPix), c.expected) << "a line at a time for want of room";
  }
}

// Error diffusion looks at the line below each line: a side's picture is the same whatever
// chunks its lines come in, resized or not, with the gray from a colour channel or not.
TEST(ImageChain, ErrorDiffusionGivesTheSameSideInAnyChunks) {
  std::mt19937 random(5181);
  for (int round = 0; round < 24; ++round) {
    const bool interpolation = round % 2 == 0;
    const bool dropout = round % 3 == 0;
    const DWORD channels = dropout ? 3 : 1;
    const DWORD srcPix = 8 * (1 + random() % 5);
    const DWORD lines = 4 + random() % 24;
    const LONG rate = interpolation ? static_cast<LONG>(700 + random() % 1200) : 1024;
    const DWORD desPix = interpolation ? 8 * std::max<DWORD>(1, static_cast<DWORD>(srcPix * 1024 / rate / 8)) : srcPix;
    // Flat runs and steps, so that the flatness test both takes and refuses the errors.
    const Bytes page = Image(srcPix, lines, channels, [&](DWORD x, DWORD y, DWORD) {
      return random() % 4 == 0 ? random() % 256 : 90 + 10 * ((x / 4 + y / 3) % 3);
    });
    ImageChainConfig c = Chain(Geometry(rate, rate, srcPix, desPix, 0xFFFFFFFF, channels), interpolation);
    c.bDriverHalftone = true;
    c.bColorDropout = dropout;
    c.byColorFilter = 2;
    c.byAPScanMode = SCANMODE_HALFTONE;
    c.dwAPBytesPerLine = desPix / 8;
    const DWORD outLine = desPix / 8;
    const Bytes whole = RunPage(c, page, lines, outLine * 1000);
    ASSERT_FALSE(whole.empty());
    for (DWORD chunk : {1u, 2u, 3u, 7u})
      EXPECT_EQ(RunPage(c, page, chunk, outLine * 1000), whole) << "round " << round << " chunk " << chunk;
    EXPECT_EQ(RunPage(c, page, lines, outLine * 3), whole) << "round " << round << " little room";
  }
}

struct LimitCase {
  const char* name;
  bool interpolation;
  bool dropout;
  bool lineart;
  LONG yRate;
  double dYRate;
  DWORD room;
  DWORD expected;
};

class SourceLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SourceLimit, TheRoomInSourceLines) {
  const LimitCase& p = GetParam();
  // 64 pixels: gray 64 bytes a line, colour 192.
  const DWORD channels = p.dropout ? 3 : 1;
  ImageChainConfig c = Chain(Geometry(p.yRate, p.yRate, 64, 64, 1000, channels), p.interpolation);
  c.geometry.dYRate = p.dYRate;
  c.bColorDropout = p.dropout;
  c.bDriverLineart = p.lineart;
  ResizeSide side;
  EXPECT_EQ(ChainSourceLineLimit(c, side, p.room), p.expected);
}

INSTANTIATE_TEST_SUITE_P(LineOps, SourceLimit,
                         ::testing::Values(LimitCase{"PlainGray", false, false, false, 1024, 1, 640, 10},
                                           LimitCase{"Dropout", false, true, false, 1024, 1, 640, 10},
                                           LimitCase{"Lineart", false, false, true, 1024, 1, 80, 10},
                                           LimitCase{"DropoutLineart", false, true, true, 1024, 1, 80, 10},
                                           LimitCase{"ResizeHalf", true, false, false, 2048, 2, 640, 20},
                                           LimitCase{"ResizeLineart", true, false, true, 1536, 1.5, 80, 15},
                                           LimitCase{"ResizeNoRoom", true, false, false, 2355, 2.3, 10, 3},
                                           LimitCase{"ResizeEnlargeNoRoom", true, false, false, 512, 0.5, 0, 1},
                                           LimitCase{"NoRoom", false, false, false, 1024, 1, 63, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Many geometries, flags, rooms and chunk sizes, each buffer exactly as large as it says:
// the chain stays inside them all.
TEST(ImageChain, NeverWritesPastTheRoomNorReadsPastTheChunk) {
  std::mt19937 random(20260);
  auto pick = [&random](DWORD limit) { return limit == 0 ? 0u : static_cast<DWORD>(random() % limit); };
  for (int round = 0; round < 400; ++round) {
    const DWORD channels = pick(3) == 0 ? 3 : 1;
    ResizeGeometry g;
    g.dwChannels = channels;
    g.dwSrcPix = 1 + pick(70);
    g.dwDesPix = 1 + pick(90);
    g.lXRate = static_cast<LONG>(1 + pick(6000));
    g.lYRate = static_cast<LONG>(1 + pick(6000));
    g.dYRate = g.lYRate / 1024.0;
    g.dwDesLine = pick(4) == 0 ? 0xFFFFFFFF : pick(200);
    // Lines as the parameters make them, or a few bytes off.
    g.dwSrcBytesPerLine = g.dwSrcPix * channels + (pick(4) == 0 ? pick(5) : 0);
    g.dwDesBytesPerLine = g.dwDesPix * channels + (pick(4) == 0 ? pick(5) : 0);
    if (pick(10) == 0) g.dwSrcBytesPerLine = pick(3);
    if (pick(10) == 0) g.dwDesBytesPerLine = pick(3);
    ImageChainConfig c;
    c.geometry = g;
    c.bInterpolation = pick(4) != 0;
    c.bColorDropout = pick(2) == 0;
    c.bDriverLineart = pick(3) == 0;
    c.bDriverHalftone = pick(3) == 0;
    c.bDriverGamma = pick(2) == 0;
    c.byColorFilter = static_cast<BYTE>(pick(5));
    c.byAPScanMode = static_cast<BYTE>(pick(5));
    c.pHalftoneMatrix = pick(2) == 0 ? kHalftoneMatrices[pick(static_cast<DWORD>(kHalftoneMatrixCount))] : nullptr;
    const Bytes tables = GammaTables();
    c.pGammaTables = pick(4) == 0 ? nullptr : tables.data();

    const DWORD historyBytes =
        pick(3) == 0 ? pick(300) : static_cast<DWORD>(std::ceil(g.dYRate)) * 2 * g.dwSrcBytesPerLine;
    std::unique_ptr<BYTE[]> history(new BYTE[historyBytes]);
    ResizeSide side;
    side.history = history.get();
    side.dwHistoryCapacity = historyBytes;
    std::vector<BYTE> work;
    const bool limited = pick(2) == 0;
    for (int chunk = 0; chunk < 8; ++chunk) {
      const DWORD capacity = pick(4) == 0 ? pick(8) : pick(2000);
      DWORD srcBytes = pick(3000);
      if (limited && g.dwSrcBytesPerLine != 0)
        srcBytes = std::min<DWORD>(srcBytes, ChainSourceLineLimit(c, side, capacity) * g.dwSrcBytesPerLine);
      std::unique_ptr<BYTE[]> src(new BYTE[srcBytes]);
      for (DWORD i = 0; i < srcBytes; ++i) src[i] = static_cast<BYTE>(random());
      std::unique_ptr<BYTE[]> dst(new BYTE[capacity]);
      bool failed = true;
      const DWORD made = RunImageChain(c, side, src.get(), srcBytes, dst.get(), capacity, pick(2) == 0, work, &failed);
      ASSERT_LE(made, capacity) << "round " << round << " chunk " << chunk;
      ASSERT_FALSE(failed);
      if (g.dwSrcBytesPerLine != 0) side.dwCurSrcLine += srcBytes / g.dwSrcBytesPerLine;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The configuration from the scanner object.

class ChainScanner : public CScanner {
 public:
  using CScanner::ChainConfig;
  using CScanner::Gamma;
  using CScanner::InquiryData;
  using CScanner::m_Flags;
  using CScanner::Plan;
  GammaState& GammaSetUp() { return m_Gamma.State(); }
  ScanPlanState& PlanSetUp() { return ScanPlanSetUp::State(m_Plan); }
};

class ChainConfiguration : public LogTest {
 protected:
  void SetUp() override { StartLog(0); }
  void TearDown() override {
    scanner.reset();
    DestroyPlatformObject();
    LogTest::TearDown();
  }
  std::unique_ptr<ChainScanner> scanner;
};

TEST_F(ChainConfiguration, ALineartJobScannedInColourAtTwiceTheResolution) {
  scanner = std::make_unique<ChainScanner>();
  ChainScanner& s = *scanner;
  s.PlanSetUp().scaleVar = ScaleVar{2.0, 2.0, 2048, 2048, 1600, 2200, 800, 1100, 4800, 100, 3};
  s.PlanSetUp().scanVar.bInterpolation = 1;
  s.PlanSetUp().scanVar.bColorDropout = 1;
  s.PlanSetUp().scanVar.bDriverHalftone = 1;
  s.m_Flags.bDriverDoGamma = 1;
  s.PlanSetUp().AP.ScanParam.ColorFilter = 3;
  s.PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_HALFTONE;
  s.PlanSetUp().FW.ScanParam.HTPatternNo = 2;
  s.InquiryData.HalftoneNum = 3;
  s.InquiryData.HalftoneIndex[1] = 14;
  s.GammaSetUp().work = std::make_unique<BYTE[]>(kGammaWorkBufferSize);

  const ImageChainConfig c = s.ChainConfig();
  EXPECT_EQ(c.geometry.lXRate, 2048);
  EXPECT_EQ(c.geometry.lYRate, 2048);
  EXPECT_EQ(c.geometry.dYRate, 2.0);
  EXPECT_EQ(c.geometry.dwSrcPix, 1600u);
  EXPECT_EQ(c.geometry.dwDesPix, 800u);
  EXPECT_EQ(c.geometry.dwDesLine, 1100u);
  EXPECT_EQ(c.geometry.dwChannels, 3u);
  EXPECT_EQ(c.geometry.dwSrcBytesPerLine, 4800u);
  EXPECT_EQ(c.geometry.dwDesBytesPerLine, 2400u) << "the resized colour line, before drop-out and binarising";
  EXPECT_EQ(c.dwAPBytesPerLine, 100u);
  EXPECT_TRUE(c.bInterpolation);
  EXPECT_TRUE(c.bColorDropout);
  EXPECT_FALSE(c.bDriverLineart);
  EXPECT_TRUE(c.bDriverHalftone);
  EXPECT_TRUE(c.bDriverGamma);
  EXPECT_EQ(c.byColorFilter, 3);
  EXPECT_EQ(c.byAPScanMode, SCANMODE_HALFTONE);
  EXPECT_EQ(c.pHalftoneMatrix, kHalftoneMatrices[13]);
  EXPECT_EQ(c.pGammaTables, s.Gamma().work.get());

  // A pattern the device does not have: error diffusion.
  s.PlanSetUp().FW.ScanParam.HTPatternNo = 4;
  EXPECT_EQ(s.ChainConfig().pHalftoneMatrix, nullptr);
}

TEST_F(ChainConfiguration, NothingToDoForAJobTheDeviceDeliversAsAsked) {
  scanner = std::make_unique<ChainScanner>();
  const ImageChainConfig c = scanner->ChainConfig();
  EXPECT_FALSE(c.bInterpolation || c.bColorDropout || c.bDriverLineart || c.bDriverHalftone || c.bDriverGamma);
  EXPECT_EQ(c.geometry.dwChannels, 1u);
  EXPECT_EQ(c.pHalftoneMatrix, nullptr);
}

}  // namespace
}  // namespace devcoretest
