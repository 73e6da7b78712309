// libpng's reader, taking the rows as the file stores them.
#include "testsupport/PngFile.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace testsupport {

std::optional<plat::plx::capture::RasterImage> readPngFile(const std::filesystem::path& file, std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!f) {
    *error = "cannot open " + file.string();
    return std::nullopt;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  std::optional<plat::plx::capture::RasterImage> image;
  if (png && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f.get());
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
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

}  // namespace testsupport
