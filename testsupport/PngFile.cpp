// libpng's reader, taking the rows as the file stores them, and its writer with a density.
#include "testsupport/PngFile.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace testsupport {

// Gets the picture through libpng's high-level reader and copies it out row by row. The error text
// is written on failure only, so error must then point to a string.
std::optional<plat::plx::capture::RasterImage> readPngFile(const std::filesystem::path& file, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!f) {
    *error = "cannot open " + file.string();
    return std::nullopt;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::optional<plat::plx::capture::RasterImage> image;
  // A libpng error jumps back here with a value other than zero, so a damaged file lands in the
  // last else branch with image still empty.
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f.get());
    // The identity transform leaves samples as stored: 1-bit gray stays packed, eight pixels to a
    // byte.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    if ((type == PNG_COLOR_TYPE_RGB && depth == 8) || (type == PNG_COLOR_TYPE_GRAY && (depth == 8 || depth == 1))) {
      plat::plx::capture::RasterImage picture;
      picture.width = png_get_image_width(png, info);
      picture.height = png_get_image_height(png, info);
      picture.channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
      picture.bitDepth = depth;
      png_bytepp rows = png_get_rows(png, info);
      // Rows are joined without gaps, so rowBytes() must match libpng's row size: 10 pixels of
      // 1-bit gray take 2 bytes.
      for (png_uint_32 y = 0; y < picture.height; ++y)
        picture.rows.insert(picture.rows.end(), rows[y], rows[y] + picture.rowBytes());
      image = std::move(picture);
    } else {
      *error = file.string() + " is a PNG file of colour type " + std::to_string(type) + " at " +
               std::to_string(depth) + " bits";
    }
  } else {
    *error = file.string() + " is no readable PNG file";
  }
  // Reached after success and failure alike. The rows belong to info and go with it, which is why
  // they were copied.
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

bool writePngAtDensity(const plat::plx::capture::RasterImage& image, std::uint32_t dpi,
                       const std::filesystem::path& file, std::string* error) {
  // Checked before the file is opened, since "wb" would already have emptied an existing one.
  if (image.bitDepth != 8 || (image.channels != 1 && image.channels != 3) || dpi == 0) {
    *error = "only 8-bit RGB or gray pictures at a density above 0 are written";
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "wb"), std::fclose);
  if (!f) {
    *error = "cannot create " + file.string();
    return false;
  }
  // Built before setjmp, so that a jump out of libpng does not skip the vector's destructor.
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.rows.data() + y * image.rowBytes());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  volatile bool written = false;  // kept across libpng's longjmp
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f.get());
    png_set_IHDR(png, info, image.width, image.height, 8,
                 image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // pHYs counts pixels per metre and an inch is 0.0254 m: 300 dpi gives 11811.02, stored as
    // 11811.
    const auto perMetre = static_cast<png_uint_32>(std::lround(dpi / 0.0254));
    png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  // Flushed here because a write error that shows only in the closing fclose would go unnoticed.
  if (!written || std::fflush(f.get()) != 0) {
    *error = "cannot write " + file.string();
    return false;
  }
  return true;
}

}  // namespace testsupport
