// Image files as paper: PNG and JPEG files written here are decoded, placed at
// their density and scanned at other resolutions, in every composition; bad
// files are refused with a reason.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <jpeglib.h>
#include <png.h>

#include "EngineFixture.h"
#include "sim/ImagePaper.h"
#include "sim/TestPattern.h"
#include "sim/WireBytes.h"

namespace {

using namespace sim;
using namespace simtest;
using Bytes = std::vector<std::uint8_t>;

struct Rgb {
  std::uint8_t r, g, b;
};

// --- fixture files

struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  Bytes rows;                        // packed as the file stores them
  std::optional<std::uint32_t> ppm;  // pHYs, pixels per metre
  std::vector<png_color> palette;
};

void appendTo(png_structp png, png_bytep data, size_t size) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

Bytes pngBytes(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(s.height);
  const std::size_t stride = s.rows.size() / s.height;
  for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = const_cast<png_bytep>(s.rows.data() + y * stride);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "cannot write the test PNG";
    return {};
  }
  png_set_write_fn(png, &out, appendTo, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (s.ppm) png_set_pHYs(png, info, *s.ppm, *s.ppm, PNG_RESOLUTION_METER);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

struct JpegSpec {
  std::uint32_t width = 1, height = 1;
  int components = 3;
  Bytes pixels;
  std::uint8_t densityUnit = 1;  // 0 none, 1 dpi, 2 dots per cm
  std::uint16_t density = 300;
};

Bytes jpegBytes(const JpegSpec& s) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 100, TRUE);
  c.density_unit = s.densityUnit;
  c.X_density = c.Y_density = s.density;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(s.pixels.data() + std::size_t{c.next_scanline} * s.width * s.components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(mem, mem + size);
  std::free(mem);
  return out;
}

std::filesystem::path writeFile(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
  const auto p = dir / name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

// The test sheet: 40 x 40 pixels at 100 dpi (0.4 inch square), quadrants of
// 0.2 inch: red, green above; blue, light grey below.
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kLight{200, 200, 200}, kWhite{255, 255, 255};

Rgb quadrant(std::uint32_t x, std::uint32_t y) {
  if (y < 20) return x < 20 ? kRed : kGreen;
  return x < 20 ? kBlue : kLight;
}

Bytes quadrantPixels() {
  Bytes px;
  for (std::uint32_t y = 0; y < 40; ++y)
    for (std::uint32_t x = 0; x < 40; ++x) {
      const Rgb c = quadrant(x, y);
      px.insert(px.end(), {c.r, c.g, c.b});
    }
  return px;
}

Bytes quadrantPng() {
  PngSpec s;
  s.width = s.height = 40;
  s.rows = quadrantPixels();
  s.ppm = 3937;  // 100 dpi
  return pngBytes(s);
}

Bytes quadrantJpeg() {
  JpegSpec s;
  s.width = s.height = 40;
  s.pixels = quadrantPixels();
  s.density = 100;
  return jpegBytes(s);
}

// Gray at bits (8 or 4) a pixel.
ScanWindow windowFor(Composition comp, std::uint16_t res, std::uint32_t xStart = 0, std::uint32_t yStart = 0,
                     std::uint8_t bits = 8) {
  ScanWindow w;
  w.composition = comp;
  w.bitsPerChannel = comp == Composition::Lineart ? 1 : comp == Composition::Gray ? bits : 8;
  w.xRes = w.yRes = res;
  w.xStart = xStart;
  w.yStart = yStart;
  w.width = w.length = 720;  // 0.6 inch: past the picture's right and bottom edges
  const std::uint32_t pixels = 720u * res / 1200;
  w.bytesPerLine = comp == Composition::Color  ? 3 * pixels
                   : comp == Composition::Gray ? (pixels * bits + 7) / 8
                                               : (pixels + 7) / 8;
  w.lines = 720u * res / 1200;
  return w;
}

std::uint8_t lumaOf(Rgb c) { return static_cast<std::uint8_t>((299 * c.r + 587 * c.g + 114 * c.b + 500) / 1000); }

// Checks the pixel at window pixel x of a rendered line against colour c.
void expectPixel(const ScanWindow& w, const Bytes& line, std::uint32_t x, Rgb c, int tolerance,
                 const std::string& where) {
  switch (w.composition) {
    case Composition::Color:
      EXPECT_NEAR(line[3 * x], c.r, tolerance) << where;
      EXPECT_NEAR(line[3 * x + 1], c.g, tolerance) << where;
      EXPECT_NEAR(line[3 * x + 2], c.b, tolerance) << where;
      break;
    case Composition::Gray:
      if (w.bitsPerChannel == 4) {
        // Two pixels a byte, the left one in the high nibble: the luminance's upper bits.
        EXPECT_EQ((line[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0x0F, lumaOf(c) >> 4) << where;
      } else {
        EXPECT_NEAR(line[x], lumaOf(c), tolerance) << where;
      }
      break;
    default: {
      const bool black = (line[x / 8] >> (7 - x % 8)) & 1;
      EXPECT_EQ(black, lumaOf(c) < 128) << where;
    }
  }
}

struct Probe {
  double xInch, yInch;  // on the window
  Rgb colour;
};

struct RenderCase {
  const char* name;
  bool jpeg;
  Composition comp;
  std::uint16_t res;
  std::uint32_t xStart, yStart;  // 1/1200 inch
  std::vector<Probe> probes;
  std::uint8_t grayBits = 8;
};

const std::vector<Probe> kUnshifted = {{0.1, 0.1, kRed},   {0.3, 0.1, kGreen}, {0.1, 0.3, kBlue},
                                       {0.3, 0.3, kLight}, {0.5, 0.1, kWhite}, {0.1, 0.5, kWhite}};
// The window starts 0.2 inch right and down: its corner shows the light quadrant.
const std::vector<Probe> kShifted = {{0.1, 0.1, kLight}, {0.3, 0.1, kWhite}, {0.1, 0.3, kWhite}};

class RenderTest : public ::testing::TestWithParam<RenderCase> {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_P(RenderTest, ShowsThePictureAtTheWindowsResolutionAndPlace) {
  const RenderCase& c = GetParam();
  const auto file = writeFile(root.path(), c.jpeg ? "sheet.jpg" : "sheet.png", c.jpeg ? quadrantJpeg() : quadrantPng());
  const SheetResult loaded = sheetFromImageFiles(4, file);
  ASSERT_TRUE(loaded.sheet) << loaded.error;
  EXPECT_EQ(loaded.sheet->number, 4u);
  EXPECT_EQ(loaded.sheet->length, 480u);  // 40 pixels at 100 dpi

  const ScanWindow w = windowFor(c.comp, c.res, c.xStart, c.yStart, c.grayBits);
  const int tolerance = c.jpeg ? 12 : 0;
  Bytes line(w.bytesPerLine);
  for (const Probe& p : c.probes) {
    const auto x = static_cast<std::uint32_t>(p.xInch * c.res), y = static_cast<std::uint32_t>(p.yInch * c.res);
    loaded.sheet->image->renderLine(4, Side::Front, y, w, line);
    expectPixel(w, line, x, p.colour, tolerance, "at " + std::to_string(p.xInch) + ", " + std::to_string(p.yInch));
    // No back picture: the back is white paper.
    loaded.sheet->image->renderLine(4, Side::Back, y, w, line);
    expectPixel(w, line, x, kWhite, 0, "back");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, RenderTest,
    ::testing::Values(RenderCase{"PngColor200", false, Composition::Color, 200, 0, 0, kUnshifted},
                      RenderCase{"PngGray50", false, Composition::Gray, 50, 0, 0, kUnshifted},
                      RenderCase{"PngLineart200", false, Composition::Lineart, 200, 0, 0, kUnshifted},
                      RenderCase{"PngLineart50", false, Composition::Lineart, 50, 0, 0, kUnshifted},
                      RenderCase{"PngGrayShifted", false, Composition::Gray, 200, 240, 240, kShifted},
                      // 4 bits a pixel: the probes on odd pixels at 50 dpi, on even ones at 100.
                      RenderCase{"PngGray4BitsAt50", false, Composition::Gray, 50, 0, 0, kUnshifted, 4},
                      RenderCase{"PngGray4BitsAt100", false, Composition::Gray, 100, 0, 0, kUnshifted, 4},
                      RenderCase{"JpegColor50", true, Composition::Color, 50, 0, 0, kUnshifted},
                      RenderCase{"JpegGray200", true, Composition::Gray, 200, 0, 0, kUnshifted},
                      RenderCase{"JpegLineart200", true, Composition::Lineart, 200, 0, 0, kUnshifted},
                      RenderCase{"JpegColorShifted", true, Composition::Color, 50, 240, 240, kShifted}),
    [](const auto& info) { return std::string(info.param.name); });

// Pixel formats a file may use, reduced to 8-bit grey or RGB.
struct FormatCase {
  const char* name;
  PngSpec spec;
  std::uint32_t channels;
  Bytes pixels;
};

class PngFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PngFormatTest, DecodesTo8BitGreyOrRgb) {
  const FormatCase& c = GetParam();
  const PictureResult r = decodePicture(pngBytes(c.spec));
  ASSERT_TRUE(r.picture) << r.error;
  EXPECT_EQ(r.picture->channels, c.channels);
  EXPECT_EQ(r.picture->pixels, c.pixels);
  EXPECT_EQ(r.picture->xDpi, kDefaultDpi);  // no pHYs
}

PngSpec formatSpec(int colorType, int bitDepth, Bytes rows, std::vector<png_color> palette = {}) {
  PngSpec s;
  s.width = 2;
  s.colorType = colorType;
  s.bitDepth = bitDepth;
  s.rows = std::move(rows);
  s.palette = std::move(palette);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PngFormatTest,
    ::testing::Values(FormatCase{"Palette",
                                 formatSpec(PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, {{10, 20, 30}, {200, 100, 50}}),
                                 3,
                                 {200, 100, 50, 10, 20, 30}},
                      // Transparent black shows the white paper under it.
                      FormatCase{"GreyAlpha", formatSpec(PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0, 0, 0, 255}), 1, {255, 0}},
                      FormatCase{"Rgb16",
                                 formatSpec(PNG_COLOR_TYPE_RGB, 16, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0}),
                                 3,
                                 {255, 0, 0, 0, 255, 0}},
                      FormatCase{"Grey1Bit", formatSpec(PNG_COLOR_TYPE_GRAY, 1, {0x40}), 1, {0, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PictureDensity, ComesFromTheFileOrIs300) {
  PngSpec png;
  png.rows = {1, 2, 3};
  png.ppm = 23622;  // 600 dpi
  EXPECT_EQ(decodePicture(pngBytes(png)).picture->yDpi, 600u);
  png.ppm = 1;  // implausible
  EXPECT_EQ(decodePicture(pngBytes(png)).picture->yDpi, kDefaultDpi);

  JpegSpec jpeg;
  jpeg.components = 1;
  jpeg.pixels = {7};
  for (auto [unit, density, dpi] : {std::tuple{1, 150, 150u}, {2, 118, 300u}, {2, 40, 102u}, {0, 1, kDefaultDpi}}) {
    jpeg.densityUnit = static_cast<std::uint8_t>(unit);
    jpeg.density = static_cast<std::uint16_t>(density);
    const PictureResult r = decodePicture(jpegBytes(jpeg));
    ASSERT_TRUE(r.picture) << r.error;
    EXPECT_EQ(r.picture->xDpi, dpi) << "unit " << unit << " density " << density;
    EXPECT_EQ(r.picture->channels, 1u);
  }
}

// Damaged and unusable files are refused, naming the problem.
TEST(PictureRefusal, BadFilesGiveAReason) {
  const Bytes png = quadrantPng(), jpeg = quadrantJpeg();
  auto cut = [](Bytes b, std::size_t keep) {
    b.resize(keep);
    return b;
  };
  auto flipped = [](Bytes b, std::size_t at) {
    b[at] ^= 0x55;
    return b;
  };
  // A JPEG claiming 65000 x 65000 pixels: the frame header's size fields.
  Bytes huge = jpeg;
  for (std::size_t i = 2; i + 9 < huge.size(); ++i)
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 0xFD;
      huge[i + 6] = huge[i + 8] = 0xE8;
      break;
    }
  const struct {
    const char* name;
    Bytes bytes;
    const char* says;
  } cases[] = {
      {"png cut in the header", cut(png, 20), "PNG"},
      {"png cut in the image data", cut(png, png.size() / 2), "PNG"},
      {"png with a damaged data chunk", flipped(png, png.size() - 20), "PNG"},
      {"jpeg cut in the header", cut(jpeg, 30), "JPEG"},
      {"jpeg cut in the scan", cut(jpeg, jpeg.size() * 3 / 5), "JPEG"},
      {"jpeg of absurd size", huge, "too large"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, "not a PNG or JPEG"},
      {"empty", Bytes{}, "empty"},
  };
  for (const auto& c : cases) {
    const PictureResult r = decodePicture(c.bytes);
    EXPECT_FALSE(r.picture) << c.name;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.name << ": " << r.error;
  }
}

TEST(PictureRefusal, FileErrorsNameTheFile) {
  testsupport::TempMachineRoot root;
  const auto good = writeFile(root.path(), "good.png", quadrantPng());
  const auto bad = writeFile(root.path(), "bad.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00});
  const auto missing = root.path() / "missing.png";
  for (auto [front, back, named] :
       {std::tuple{missing, std::optional<std::filesystem::path>(), missing}, {good, std::optional(bad), bad}}) {
    const SheetResult r = sheetFromImageFiles(1, front, back);
    EXPECT_FALSE(r.sheet);
    EXPECT_NE(r.error.find(named.string()), std::string::npos) << r.error;
  }
}

// A two-sided feeder scan through the engine: the front shows the PNG, the back
// the JPEG, each as the host receives it (planes) and lays it out.
class ImageScanTest : public EngineTest {};

TEST_F(ImageScanTest, TwoSidedScanShowsBothPictures) {
  const auto front = writeFile(root.path(), "front.png", quadrantPng());
  const auto back = writeFile(root.path(), "back.jpg", quadrantJpeg());
  SheetResult loaded = sheetFromImageFiles(1, front, back);
  ASSERT_TRUE(loaded.sheet) << loaded.error;
  engine->loadFeeder({std::move(*loaded.sheet)});

  WindowSpec spec;
  spec.res = 100;
  spec.width = 480;
  spec.length = 480;
  spec.comp = 5;
  spec.duplex = true;
  setWindow(spec);
  ASSERT_EQ(host->run({proto::op::ReserveUnit}).status, proto::status::Good);
  ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, proto::status::Good);
  const std::uint32_t bpl = bytesPerLine(spec), lines = linesPerSide(spec);
  ASSERT_EQ(bpl, 120u);
  ASSERT_EQ(lines, 40u);
  for (int tolerance : {0, 12}) {  // front PNG exact, back JPEG near
    const auto ex = host->run(readCdb(proto::read_type::ImageData, bpl * lines), {}, bpl * lines);
    ASSERT_EQ(ex.data.size(), std::size_t{bpl} * lines);
    const ScanWindow w = windowFor(Composition::Color, 100);
    for (auto [x, y] : {std::pair{5u, 5u}, {30u, 8u}, {12u, 33u}, {35u, 35u}}) {
      // This engine sends a colour line as its red, then green, then blue samples.
      const Bytes line = pattern::pixelsFromPlanes(std::span<const std::uint8_t>(ex.data.data() + y * bpl, bpl));
      expectPixel(w, line, x, quadrant(x, y), tolerance, "pixel " + std::to_string(x) + "," + std::to_string(y));
    }
  }
}

// A line wider than its window (the host widened it to a pixel bound): a U-shaped feeder's
// front passes the sensor the other way round, so its line ends at the window's right edge
// (the last of the whole pixels the window's width holds) and the extra pixels show the paper
// left of the window; every other side, and every side of a straight feeder or of the
// flatbed, starts at the window's left edge. The sheet is a ruler at the scan's resolution:
// column c of the picture is grey 20 + c, so each pixel names the column it shows.
struct WidenedRow {
  const char* name;
  bool uShaped;
  bool feeder, duplex, backFirst;
  std::uint16_t res;
  std::uint32_t width;       // the window's, in 1/1200 inch
  std::uint32_t leftPixel;   // the window's start on the sheet, in pixels
  std::uint32_t linePixels;  // of the line the host asks for
  // Per side in reading order: the sheet's column under the line's first pixel (below 0: left
  // of the sheet's edge).
  std::vector<int> firstColumns;
};

void PrintTo(const WidenedRow& row, std::ostream* out) { *out << row.name; }

class WidenedLineTest : public EngineTest, public ::testing::WithParamInterface<WidenedRow> {};

Bytes rulerPng(std::uint32_t dpi) {
  PngSpec s;
  s.width = 200;
  s.height = 8;
  s.colorType = PNG_COLOR_TYPE_GRAY;
  for (std::uint32_t y = 0; y < s.height; ++y)
    for (std::uint32_t x = 0; x < s.width; ++x) s.rows.push_back(static_cast<std::uint8_t>(20 + x));
  s.ppm = (dpi * 10000 + 127) / 254;  // pixels a metre, rounded
  return pngBytes(s);
}

TEST_P(WidenedLineTest, TheExtraPixelsLieLeftOnAUShapedFeedersFrontOnlyRightElsewhere) {
  const WidenedRow& row = GetParam();
  sim::EngineConfig c = config();
  c.profile.uShapedFeeder = row.uShaped;
  restart(std::move(c));
  const auto ruler = writeFile(root.path(), "ruler.png", rulerPng(row.res));
  SheetResult loaded = sheetFromImageFiles(1, ruler, ruler);
  ASSERT_TRUE(loaded.sheet) << loaded.error;
  if (row.feeder)
    engine->loadFeeder({std::move(*loaded.sheet)});
  else
    engine->placeOnFlatbed(std::move(*loaded.sheet));

  WindowSpec spec;
  spec.res = row.res;
  spec.width = row.width;
  spec.length = (4 * 1200 + row.res - 1) / row.res;  // 4 lines
  spec.feeder = row.feeder;
  spec.duplex = row.duplex;
  spec.backFirst = row.backFirst;
  spec.pixelsOverride = row.linePixels;
  auto d = windowData(spec);
  wire::put32(d, 14, row.leftPixel * 1200 / row.res);  // XStart
  ASSERT_EQ(host->run(setWindowCdb(static_cast<std::uint32_t>(d.size())), d).status, proto::status::Good);
  ASSERT_EQ(host->run({proto::op::ReserveUnit}).status, proto::status::Good);
  ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, proto::status::Good);
  const std::uint32_t lines = linesPerSide(spec);
  ASSERT_EQ(lines, 4u);
  for (std::size_t i = 0; i < row.firstColumns.size(); ++i) {
    const auto ex = host->run(readCdb(proto::read_type::ImageData, row.linePixels * lines), {}, row.linePixels * lines);
    ASSERT_EQ(ex.data.size(), std::size_t{row.linePixels} * lines) << "side " << i;
    Bytes want;
    for (std::uint32_t y = 0; y < lines; ++y)
      for (std::uint32_t x = 0; x < row.linePixels; ++x) {
        const int column = row.firstColumns[i] + static_cast<int>(x);
        want.push_back(column < 0 ? 0xFF : static_cast<std::uint8_t>(20 + column));  // off the sheet: blank
      }
    EXPECT_EQ(ex.data, want) << "side " << i;
  }
}

// The window is 13 pixels wide at 100 dpi (156 / 1200 inch) from column 10, the line 16.
INSTANTIATE_TEST_SUITE_P(
    Placements, WidenedLineTest,
    ::testing::Values(
        WidenedRow{"UShapedFeederFront", true, true, false, false, 100, 156, 10, 16, {7}},
        WidenedRow{"UShapedFeederTwoSided", true, true, true, false, 100, 156, 10, 16, {7, 10}},
        WidenedRow{"UShapedFeederTwoSidedBackFirst", true, true, true, true, 100, 156, 10, 16, {10, 7}},
        // The window at the sheet's edge: the extra pixels lie off the sheet.
        WidenedRow{"UShapedFeederFrontAtTheSheetsEdge", true, true, false, false, 100, 156, 0, 16, {-3}},
        WidenedRow{"UShapedFeederFrontNotWidened", true, true, false, false, 100, 156, 10, 13, {10}},
        // A width that holds more pixels than the host's own: 28 / 1200 inch at
        // 600 dpi holds 14 (columns 10 to 23), 36 / 1200 inch at 500 dpi 15 (10
        // to 24), 27 / 1200 inch at 600 dpi 13 and a half, so 13 (10 to 22).
        WidenedRow{"UShapedFeederTwoSidedAt600Dpi", true, true, true, false, 600, 28, 10, 16, {8, 10}},
        WidenedRow{"UShapedFeederFrontAt500Dpi", true, true, false, false, 500, 36, 10, 16, {9}},
        WidenedRow{"UShapedFeederFrontAt600DpiHalfAPixel", true, true, false, false, 600, 27, 10, 16, {7}},
        WidenedRow{"UShapedScannersFlatbed", true, false, false, false, 100, 156, 10, 16, {10}},
        WidenedRow{"StraightFeederFront", false, true, false, false, 100, 156, 10, 16, {10}},
        WidenedRow{"StraightFeederTwoSided", false, true, true, false, 100, 156, 10, 16, {10, 10}},
        WidenedRow{"StraightFeederTwoSidedAt600Dpi", false, true, true, false, 600, 28, 10, 16, {10, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
