// The paper of the tests that scan line art or black and white: a white sheet with one
// black square, and what the page scanned of it at 100 dpi must show.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "frontends/pagefiles/PageFiles.h"

namespace testsupport {

// One inch of white at a picture's default 300 dpi, with a black square a third of an
// inch wide in its middle.
inline plat::plx::capture::RasterImage WhiteSheetWithBlackBox() {
  plat::plx::capture::RasterImage paper;
  paper.width = paper.height = 300;
  paper.rows.assign(300 * 300, 0xFF);
  for (std::uint32_t y = 100; y < 200; ++y)
    for (std::uint32_t x = 100; x < 200; ++x) paper.rows[y * 300 + x] = 0x00;
  return paper;
}

// The black pixels of a page and the rectangle around them.
struct BlackOnPage {
  std::size_t black = 0, white = 0;
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

template <class IsBlack>
BlackOnPage FindBlack(std::uint32_t width, std::uint32_t height, IsBlack isBlack) {
  BlackOnPage b;
  b.left = width;
  b.top = height;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      if (!isBlack(x, y)) {
        ++b.white;
        continue;
      }
      ++b.black;
      b.left = std::min(b.left, x), b.right = std::max(b.right, x), b.top = std::min(b.top, y),
      b.bottom = std::max(b.bottom, y);
    }
  return b;
}

// The sheet scanned at 100 dpi: a white page whose only black is the square, 33 or 34
// pixels wide and high.
inline void ExpectTheBlackBoxAt100Dpi(const BlackOnPage& b) {
  ASSERT_GT(b.black, 0u) << "no black at all";
  EXPECT_GT(b.white, 20 * b.black) << "the page is mostly black";
  EXPECT_NEAR(static_cast<double>(b.right - b.left + 1), 33.5, 1.0);
  EXPECT_NEAR(static_cast<double>(b.bottom - b.top + 1), 33.5, 1.0);
  EXPECT_EQ(b.black, static_cast<std::size_t>(b.right - b.left + 1) * (b.bottom - b.top + 1))
      << "black outside the square";
}

}  // namespace testsupport
