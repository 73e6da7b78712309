// Decoding PNG (libpng's simplified reader) and JPEG (libjpeg-turbo) files into
// pictures, and scanning them: nearest-neighbour sampling from the picture's
// density to the window's resolution, at the line's position on the sheet.
#include "sim/ImagePaper.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <fstream>

#include <jpeglib.h>
#include <png.h>

namespace sim {
namespace {

constexpr std::uint64_t kMaxFileBytes = 256ull << 20;

PictureResult failure(std::string message) { return {nullptr, std::move(message)}; }

std::uint32_t plausibleDpi(std::uint64_t dpi) {
  return dpi >= kMinDpi && dpi <= kMaxDpi ? static_cast<std::uint32_t>(dpi) : kDefaultDpi;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Refuses sizes the simulator will not hold; empty when the size is fine.
std::string checkSize(std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
  if (width == 0 || height == 0) return "the image is empty";
  if (width > kMaxPictureSide || height > kMaxPictureSide || width * height * channels > kMaxPictureBytes)
    return "the image is too large (" + std::to_string(width) + " x " + std::to_string(height) + " pixels)";
  return {};
}

// --- PNG

// The density from the pHYs chunk (it must come before the image data);
// none when it is absent or not in pixels per metre.
std::optional<std::pair<std::uint64_t, std::uint64_t>> pngDensity(const std::vector<std::uint8_t>& b) {
  std::uint64_t pos = 8;
  while (pos + 8 <= b.size()) {
    const std::uint64_t length = be32(&b[pos]);
    const std::uint8_t* type = &b[pos + 4];
    if (std::equal(type, type + 4, "IDAT")) break;
    if (std::equal(type, type + 4, "pHYs") && length == 9 && pos + 8 + 9 <= b.size()) {
      const std::uint8_t* d = &b[pos + 8];
      if (d[8] != 1) return std::nullopt;
      // Pixels per metre to dots per inch, rounded.
      return std::make_pair((std::uint64_t{be32(d)} * 254 + 5000) / 10000,
                            (std::uint64_t{be32(d + 4)} * 254 + 5000) / 10000);
    }
    pos += 12 + length;
  }
  return std::nullopt;
}

PictureResult decodePng(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return failure(std::string("corrupt PNG file: ") + image.message);
  const bool color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  auto picture = std::make_shared<Picture>();
  picture->channels = color ? 3 : 1;
  if (auto bad = checkSize(image.width, image.height, picture->channels); !bad.empty()) {
    png_image_free(&image);
    return failure(bad);
  }
  picture->width = image.width;
  picture->height = image.height;
  image.format = color ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  picture->pixels.resize(std::size_t{picture->width} * picture->height * picture->channels);
  const png_color white{255, 255, 255};  // transparent parts show the paper
  if (!png_image_finish_read(&image, &white, picture->pixels.data(), 0, nullptr)) {
    std::string message = std::string("corrupt PNG file: ") + image.message;
    png_image_free(&image);
    return failure(message);
  }
  png_image_free(&image);
  if (const auto dpi = pngDensity(bytes)) {
    picture->xDpi = plausibleDpi(dpi->first);
    picture->yDpi = plausibleDpi(dpi->second);
  }
  return {picture, {}};
}

// --- JPEG

// Errors and warnings both end the decoding: a warning means damaged data
// (a truncated file, say) that the library would otherwise fill in silently.
struct JpegReader {
  jpeg_error_mgr errors{};  // first: the library's err pointer leads back here
  jpeg_decompress_struct info{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpegFail(j_common_ptr c) {
  auto* reader = reinterpret_cast<JpegReader*>(c->err);
  c->err->format_message(c, reader->message);
  std::longjmp(reader->jump, 1);
}

void jpegMessage(j_common_ptr c, int level) {
  if (level < 0) jpegFail(c);
}

// Decodes into picture; false with reader.message set on failure. Nothing this
// frame owns changes between setjmp and the jumps back to it.
bool runJpeg(const std::vector<std::uint8_t>& bytes, JpegReader& reader, Picture& picture, std::string& refusal) {
  jpeg_decompress_struct& d = reader.info;
  d.err = jpeg_std_error(&reader.errors);
  reader.errors.error_exit = jpegFail;
  reader.errors.emit_message = jpegMessage;
  jpeg_create_decompress(&d);
  if (setjmp(reader.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d, TRUE);
  if (d.jpeg_color_space == JCS_GRAYSCALE) {
    d.out_color_space = JCS_GRAYSCALE;
  } else if (d.jpeg_color_space == JCS_YCbCr || d.jpeg_color_space == JCS_RGB) {
    d.out_color_space = JCS_RGB;
  } else {
    refusal = "unsupported JPEG colour space (only grey and RGB files can be paper)";
  }
  const std::uint32_t channels = d.out_color_space == JCS_GRAYSCALE ? 1 : 3;
  if (refusal.empty()) refusal = checkSize(d.image_width, d.image_height, channels);
  if (!refusal.empty()) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  picture.width = d.image_width;
  picture.height = d.image_height;
  picture.channels = channels;
  if (d.saw_JFIF_marker && d.density_unit == 1) {
    picture.xDpi = plausibleDpi(d.X_density);
    picture.yDpi = plausibleDpi(d.Y_density);
  } else if (d.saw_JFIF_marker && d.density_unit == 2) {  // dots per centimetre
    picture.xDpi = plausibleDpi((std::uint64_t{d.X_density} * 254 + 50) / 100);
    picture.yDpi = plausibleDpi((std::uint64_t{d.Y_density} * 254 + 50) / 100);
  }
  picture.pixels.resize(std::size_t{picture.width} * picture.height * channels);
  jpeg_start_decompress(&d);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = picture.pixels.data() + std::size_t{d.output_scanline} * picture.width * channels;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

PictureResult decodeJpeg(const std::vector<std::uint8_t>& bytes) {
  auto picture = std::make_shared<Picture>();
  auto reader = std::make_unique<JpegReader>();
  std::string refusal;
  if (!runJpeg(bytes, *reader, *picture, refusal))
    return failure(!refusal.empty() ? refusal : std::string("corrupt JPEG file: ") + reader->message);
  return {picture, {}};
}

std::uint8_t luma(const std::uint8_t* px, std::uint32_t channels) {
  if (channels == 1) return px[0];
  return static_cast<std::uint8_t>((299u * px[0] + 587u * px[1] + 114u * px[2] + 500u) / 1000u);
}

}  // namespace

std::uint32_t Picture::printedWidth() const {
  return static_cast<std::uint32_t>((std::uint64_t{width} * 1200 + xDpi - 1) / xDpi);
}

std::uint32_t Picture::printedLength() const {
  return static_cast<std::uint32_t>((std::uint64_t{height} * 1200 + yDpi - 1) / yDpi);
}

PictureResult decodePicture(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, bytes.begin())) return decodePng(bytes);
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return decodeJpeg(bytes);
  if (bytes.empty()) return failure("the file is empty");
  return failure("not a PNG or JPEG file");
}

PictureResult loadPicture(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return failure(file.string() + ": " + ec.message());
  if (size > kMaxFileBytes) return failure(file.string() + ": the file is too large");
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return failure(file.string() + ": cannot read the file");
  PictureResult r = decodePicture(bytes);
  if (!r.picture) r.error = file.string() + ": " + r.error;
  return r;
}

PictureImage::PictureImage(std::shared_ptr<const Picture> front, std::shared_ptr<const Picture> back)
    : m_front(std::move(front)), m_back(std::move(back)) {}

void PictureImage::renderLine(std::uint32_t, Side side, std::uint32_t line, const ScanWindow& w,
                              std::span<std::uint8_t> out) const {
  const bool bilevel = w.composition == Composition::Lineart || w.composition == Composition::Halftone;
  std::fill(out.begin(), out.end(), bilevel ? 0x00 : 0xFF);
  const Picture* p = (side == Side::Front ? m_front : m_back).get();
  if (!p || w.xRes == 0 || w.yRes == 0) return;

  // Each window pixel shows the picture pixel under its centre; positions are
  // counted in 1/(1200 * resolution) inch so that the sums stay whole.
  const std::uint64_t row = (std::uint64_t{w.yStart} * w.yRes + 1200ull * line + 600) * p->yDpi / (1200ull * w.yRes);
  if (row >= p->height) return;
  const std::uint8_t* src = p->pixels.data() + row * p->width * p->channels;
  std::uint64_t pixels = w.pixelsPerLine();
  switch (w.composition) {
    case Composition::Color:
      pixels = std::min<std::uint64_t>(pixels, out.size() / 3);
      break;
    case Composition::Gray:
      pixels = std::min<std::uint64_t>(pixels, std::uint64_t{out.size()} * (w.bitsPerChannel == 4 ? 2 : 1));
      break;
    case Composition::Lineart:
    case Composition::Halftone:
      pixels = std::min<std::uint64_t>(pixels, std::uint64_t{out.size()} * 8);
      break;
  }
  // A line that reaches past the window's left edge (a U-shaped feeder's widened front)
  // shows the paper there; positions left of the sheet's edge stay blank.
  const std::int64_t start = std::int64_t{w.xStart} * w.xRes - 1200ll * w.pixelsLeftOfStart(side);
  for (std::uint64_t x = 0; x < pixels; ++x) {
    const std::int64_t at = start + static_cast<std::int64_t>(1200 * x + 600);
    if (at < 0) continue;
    const std::uint64_t col = static_cast<std::uint64_t>(at) * p->xDpi / (1200ull * w.xRes);
    if (col >= p->width) break;  // the rest of the line is past the picture's right edge
    const std::uint8_t* px = src + col * p->channels;
    switch (w.composition) {
      case Composition::Color:
        for (std::uint32_t c = 0; c < 3; ++c) out[3 * x + c] = px[p->channels == 3 ? c : 0];
        break;
      case Composition::Gray:
        if (w.bitsPerChannel == 4) {
          // The leftmost pixel is the high nibble; a nibble is the luminance's upper four bits.
          const unsigned shift = x % 2 == 0 ? 4 : 0;
          out[x / 2] =
              static_cast<std::uint8_t>((out[x / 2] & ~(0x0Fu << shift)) | (luma(px, p->channels) >> 4) << shift);
        } else {
          out[x] = luma(px, p->channels);
        }
        break;
      case Composition::Lineart:
      case Composition::Halftone:
        // A set bit is black; the leftmost pixel is the high bit.
        if (luma(px, p->channels) < 128) out[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        break;
    }
  }
}

SheetResult sheetFromImageFiles(std::uint32_t number, const std::filesystem::path& front,
                                const std::optional<std::filesystem::path>& back) {
  PictureResult f = loadPicture(front);
  if (!f.picture) return {std::nullopt, f.error};
  PictureResult b;
  if (back) {
    b = loadPicture(*back);
    if (!b.picture) return {std::nullopt, b.error};
  }
  Sheet sheet;
  sheet.number = number;
  sheet.length = std::max(f.picture->printedLength(), b.picture ? b.picture->printedLength() : 0u);
  sheet.image = std::make_shared<PictureImage>(f.picture, b.picture);
  return {std::move(sheet), {}};
}

}  // namespace sim
