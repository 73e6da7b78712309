// The background raster on its own: what it keeps, when it can make a raster, and how a kept
// line is fitted to the raster's width (as it is, cut on the left, resampled, filled with
// its last pixel, cut on the right), side by side, its lines repeated.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/scanner/BackgroundRaster.h"

namespace {

using Bytes = std::vector<BYTE>;

// Keeps lines of the given bytes, sides one after the other.
void KeepLines(BackgroundRaster& raster, const Bytes& bytes, DWORD linesPerSide) {
  auto image = std::make_unique<BYTE[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), image.get());
  raster.Keep(std::move(image), static_cast<DWORD>(bytes.size()), linesPerSide);
}

RasterShape Gray(DWORD sides, DWORD outLines, DWORD pixels) {
  RasterShape shape;
  shape.sides = sides;
  shape.channels = 1;
  shape.outLines = outLines;
  shape.sideBytes = outLines * pixels;
  return shape;
}

Bytes Deliver(const BackgroundRaster& raster, const RasterShape& shape) {
  Bytes out(std::size_t{shape.sideBytes} * shape.sides, 0xEE);
  raster.Deliver(out.data(), shape);
  return out;
}

TEST(BackgroundRasterTest, ARasterNeedsAKeptBackgroundAndAPixelALine) {
  BackgroundRaster raster;
  EXPECT_FALSE(raster.CanDeliver(Gray(1, 2, 4))) << "nothing kept";
  KeepLines(raster, {1, 2, 3, 4}, 1);
  EXPECT_TRUE(raster.CanDeliver(Gray(1, 2, 4)));
  EXPECT_FALSE(raster.CanDeliver(Gray(1, 0, 4))) << "no lines asked";
  RasterShape narrow = Gray(1, 4, 1);
  narrow.sideBytes = 3;  // less than a pixel a line
  EXPECT_FALSE(raster.CanDeliver(narrow));
  raster.Forget();
  EXPECT_FALSE(raster.CanDeliver(Gray(1, 2, 4))) << "a failed read keeps nothing";
  EXPECT_NE(raster.State().image, nullptr);
  raster.Clear();
  EXPECT_EQ(raster.State().image, nullptr);
}

TEST(BackgroundRasterTest, AllocateGivesAZeroedImageNotYetKept) {
  BackgroundRaster raster;
  KeepLines(raster, {9, 9}, 1);
  BYTE* image = raster.Allocate(3);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image[0] + image[1] + image[2], 0);
  EXPECT_EQ(raster.State().size, 0u);
  raster.Keep(3, 1);
  EXPECT_EQ(raster.State().size, 3u);
  EXPECT_NE(raster.Allocate(0), nullptr) << "an empty background still has memory";
}

TEST(BackgroundRasterTest, TheKeptLinesRepeatOverTheRastersLinesSideBySide) {
  BackgroundRaster raster;
  // Two sides of two 3-pixel lines.
  KeepLines(raster, {1, 2, 3, 4, 5, 6, /* rear */ 7, 8, 9, 10, 11, 12}, 2);
  EXPECT_EQ(Deliver(raster, Gray(2, 3, 3)), (Bytes{1, 2, 3, 4, 5, 6, 1, 2, 3, 7, 8, 9, 10, 11, 12, 7, 8, 9}));
}

TEST(BackgroundRasterTest, AKeptLineIsFittedToTheRastersWidth) {
  struct Row {
    const char* name;
    DWORD pixels;
    DWORD discardLeft;
    bool resize;
    Bytes expected;
  };
  const Row rows[] = {
      {"cut on the right", 2, 0, false, {10, 20}},
      {"filled with its last pixel", 6, 0, false, {10, 20, 30, 40, 40, 40}},
      {"resampled, nearest pixel", 8, 0, true, {10, 10, 20, 20, 30, 30, 40, 40}},
      {"resampled down", 2, 0, true, {10, 30}},
      {"cut on the left, then filled", 4, 1, false, {20, 30, 40, 40}},
      {"cut on the left, not resampled", 2, 2, true, {30, 40}},
  };
  BackgroundRaster raster;
  KeepLines(raster, {10, 20, 30, 40}, 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RasterShape shape = Gray(1, 1, row.pixels);
    shape.discardLeft = row.discardLeft;
    shape.resize = row.resize;
    EXPECT_EQ(Deliver(raster, shape), row.expected);
  }
}

TEST(BackgroundRasterTest, OnlyTheFrontSideLosesItsLeftPixelsAndColourMovesByPixel) {
  BackgroundRaster raster;
  // One line a side of two RGB pixels.
  KeepLines(raster, {1, 2, 3, 4, 5, 6, /* rear */ 7, 8, 9, 10, 11, 12}, 1);
  RasterShape shape;
  shape.sides = 2;
  shape.channels = 3;
  shape.outLines = 1;
  shape.sideBytes = 6;
  shape.discardLeft = 1;
  EXPECT_EQ(Deliver(raster, shape), (Bytes{4, 5, 6, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// The pads: each channel's mean over a line's middle, an eighth of its pixels left out at
// either end; the rear's only when a rear line is given.
TEST(BackgroundRasterTest, ThePadsAreTheMeanOfTheFirstLinesMiddleSideBySide) {
  BackgroundRaster raster;
  for (std::size_t i = 0; i < kPadValueCount; ++i) raster.State().pad[i] = static_cast<BYTE>(0xA0 + i);

  // Colour, 8 pixels: pixels 1 to 6 count. Red 10 x p, green 100, blue p: means 35, 100, 3.
  Bytes colour;
  for (int p = 0; p < 8; ++p) {
    const bool end = p == 0 || p == 7;
    colour.insert(colour.end(), {static_cast<BYTE>(end ? 255 : 10 * p), static_cast<BYTE>(end ? 0 : 100),
                                 static_cast<BYTE>(end ? 255 : p)});
  }
  raster.SetPadValues(colour.data(), nullptr, 8, 24, true);
  const BYTE colourPads[kPadValueCount] = {35, 100, 3, 0xA3, 0xA4, 0xA5};
  for (std::size_t i = 0; i < kPadValueCount; ++i) EXPECT_EQ(raster.State().pad[i].load(), colourPads[i]) << i;

  // Gray with a rear line, 16 pixels: pixels 2 to 13 count, the one value to all three
  // channels; the rear alternates 40 and 41, a mean of 40.5 cut to 40.
  Bytes front(16, 50), rear(16, 0);
  front[0] = front[1] = front[14] = front[15] = 255;
  for (std::size_t p = 2; p < 14; ++p) rear[p] = static_cast<BYTE>(40 + p % 2);
  raster.SetPadValues(front.data(), rear.data(), 16, 16, false);
  const BYTE grayPads[kPadValueCount] = {50, 50, 50, 40, 40, 40};
  for (std::size_t i = 0; i < kPadValueCount; ++i) EXPECT_EQ(raster.State().pad[i].load(), grayPads[i]) << i;

  // A line of fewer bytes than pixels (bits packed): as many pixels as it has bytes.
  const Bytes packed = {20, 30, 99, 99};
  raster.SetPadValues(packed.data(), nullptr, 16, 2, false);
  EXPECT_EQ(raster.State().pad[0].load(), 25);

  raster.Clear();
  EXPECT_EQ(raster.State().pad[3].load(), 40) << "clearing the background keeps the pads";
}

}  // namespace
