/*
 * Decodes a PNG from memory with libpng's simplified API, noting the file's own format before
 * converting its pixels.
 */
#include "SavedImages.h"

#include <png.h>

#include <fstream>
#include <iterator>

namespace launcher_test {

std::optional<SavedImage> readPng(const std::filesystem::path& path, bool asColour) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // A file that cannot be opened reads as empty and ends here; the size check also keeps bytes[24]
  // in range.
  if (bytes.size() < 26 || !png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  SavedImage out;
  out.width = image.width;
  out.height = image.height;
  out.bitDepth = bytes[24];  // the header chunk's fields follow the signature, length, type and sizes
  out.colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  // Replaces the file's own format, so colour is read first; the buffer size follows from it: 10
  // by 4 pixels take 120 bytes as RGB, 40 as grey.
  image.format = asColour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

}  // namespace launcher_test
