// Image files as paper: a PNG or JPEG picture, decoded once when loaded, shown
// on a sheet at its own density and scanned through any window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/Paper.h"

namespace sim {

// A decoded picture: 8-bit grey (1 channel) or RGB (3), rows top down, and the
// density it is printed at.
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::uint32_t channels = 1;
  std::uint32_t xDpi = 300, yDpi = 300;
  std::vector<std::uint8_t> pixels;  // width * channels bytes per row

  // The picture's size on paper, 1/1200 inch.
  std::uint32_t printedWidth() const;
  std::uint32_t printedLength() const;
};

// Densities a file gives outside this range (or none at all) count as 300 dpi.
inline constexpr std::uint32_t kDefaultDpi = 300;
inline constexpr std::uint32_t kMinDpi = 10;
inline constexpr std::uint32_t kMaxDpi = 9600;
// Larger pictures are refused rather than decoded.
inline constexpr std::uint32_t kMaxPictureSide = 60000;
inline constexpr std::uint64_t kMaxPictureBytes = 512ull << 20;

// A picture, or why the file could not be read.
struct PictureResult {
  std::shared_ptr<const Picture> picture;
  std::string error;  // set when picture is null
};

// Decodes a PNG (palette, alpha, 16-bit and low-bit files reduced to 8-bit grey
// or RGB; alpha laid on white; pHYs gives the density) or a JPEG (grey or
// YCbCr; the JFIF density). The file's content decides which.
PictureResult decodePicture(const std::vector<std::uint8_t>& bytes);
PictureResult loadPicture(const std::filesystem::path& file);

// A sheet printed with one picture on the front and optionally another on the
// back; paper outside a picture, and a back without one, is white.
class PictureImage final : public SheetImage {
 public:
  PictureImage(std::shared_ptr<const Picture> front, std::shared_ptr<const Picture> back);
  void renderLine(std::uint32_t sheetNumber, Side side, std::uint32_t line, const ScanWindow& window,
                  std::span<std::uint8_t> out) const override;

 private:
  std::shared_ptr<const Picture> m_front, m_back;
};

struct SheetResult {
  std::optional<Sheet> sheet;
  std::string error;  // set when sheet is empty
};

// A sheet numbered `number` showing the image files; its length is the longer
// picture's. Errors name the file.
SheetResult sheetFromImageFiles(std::uint32_t number, const std::filesystem::path& front,
                                const std::optional<std::filesystem::path>& back = std::nullopt);

}  // namespace sim
