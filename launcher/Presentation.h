// The bridge's pictures: the two 36 x 36 button pictures side by side in a 72 x 36
// bitmap on a white background, and the device icon, drawn at the size asked for.
#pragma once

#include <cstdint>
#include <vector>

// A picture's pixels as 32-bit ARGB values, row by row from the top.
struct PixelImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// The button bitmap: 72 x 36, 24 bits per pixel (alpha always 0xFF), white around the buttons.
PixelImage LoadButtonBitmap();

// The image of one 36 x 36 cell of the bitmap (index 0 left, 1 right) as an icon drawn
// transparently: white pixels become transparent (alpha 0). Empty for another index.
PixelImage ButtonIcon(const PixelImage& bitmap, unsigned index);

// The device icon at size x size pixels, 32 bits per pixel with transparency.
PixelImage LoadDeviceIcon(int size);
