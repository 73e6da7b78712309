// The bridge's artwork, drawn from simple shapes: a scanner body with a lid for the
// device icon, a single sheet (simplex) and two stacked sheets (duplex) for the buttons.
#include "launcher/Presentation.h"

namespace {

constexpr std::uint32_t kWhite = 0xFFFFFFFF;
constexpr std::uint32_t kTransparent = 0x00000000;
constexpr int kCell = 36;

void FillRect(PixelImage& image, int x0, int y0, int x1, int y1, std::uint32_t argb) {
  for (int y = y0; y < y1 && y < image.height; ++y)
    for (int x = x0; x < x1 && x < image.width; ++x)
      if (x >= 0 && y >= 0) image.pixels[static_cast<std::size_t>(y) * image.width + x] = argb;
}

// A sheet with a dark border and a light face.
void Sheet(PixelImage& image, int x, int y, int w, int h) {
  FillRect(image, x, y, x + w, y + h, 0xFF20304A);
  FillRect(image, x + 2, y + 2, x + w - 2, y + h - 2, 0xFFD8E4F0);
}

}  // namespace

PixelImage LoadButtonBitmap() {
  PixelImage image{2 * kCell, kCell, std::vector<std::uint32_t>(static_cast<std::size_t>(2 * kCell) * kCell, kWhite)};
  // Index 0: one sheet.
  Sheet(image, 9, 5, 18, 26);
  // Index 1: two sheets, the back one offset.
  Sheet(image, kCell + 12, 4, 18, 24);
  Sheet(image, kCell + 6, 8, 18, 24);
  return image;
}

PixelImage ButtonIcon(const PixelImage& bitmap, unsigned index) {
  if (index > 1 || bitmap.width < 2 * kCell || bitmap.height < kCell) return {};
  PixelImage icon{kCell, kCell, std::vector<std::uint32_t>(static_cast<std::size_t>(kCell) * kCell)};
  for (int y = 0; y < kCell; ++y) {
    for (int x = 0; x < kCell; ++x) {
      const std::uint32_t p = bitmap.pixels[static_cast<std::size_t>(y) * bitmap.width + index * kCell + x];
      icon.pixels[static_cast<std::size_t>(y) * kCell + x] = (p & 0x00FFFFFF) == 0x00FFFFFF ? kTransparent : p;
    }
  }
  return icon;
}

PixelImage LoadDeviceIcon(int size) {
  if (size <= 0) return {};
  PixelImage icon{size, size, std::vector<std::uint32_t>(static_cast<std::size_t>(size) * size, kTransparent)};
  const int s = size;
  // The body, the lid above it and the feeder's tray on top.
  FillRect(icon, s / 16, s * 7 / 16, s - s / 16, s * 13 / 16, 0xFF2E3B4E);
  FillRect(icon, s / 16, s * 5 / 16, s - s / 16, s * 7 / 16, 0xFF56677F);
  FillRect(icon, s / 4, s * 3 / 16, s * 3 / 4, s * 5 / 16, 0xFFE8EEF4);
  // The two panel buttons.
  FillRect(icon, s * 5 / 8, s * 9 / 16, s * 11 / 16, s * 5 / 8, 0xFF3FB950);
  FillRect(icon, s * 3 / 4, s * 9 / 16, s * 13 / 16, s * 5 / 8, 0xFF3FB950);
  return icon;
}
