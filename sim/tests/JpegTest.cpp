// JPEG windows: the engine's stream must decode as the baseline scan that the
// host's own header (its quantisation tables, the standard Huffman tables, the
// window's sampling) announces, and show the page it scanned.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "EngineFixture.h"
#include "sim/Paper.h"
#include "sim/WireBytes.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

// A header for the stream: a tiny image coded with the same tables, sampling and
// size, cut right after its SOS segment.
std::vector<std::uint8_t> headerFor(std::uint32_t width, std::uint32_t height, bool color, int code,
                                    const std::array<std::uint8_t, 128>& tables) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = color ? 3 : 1;
  c.in_color_space = color ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  unsigned int lum[64], chrom[64];
  for (int i = 0; i < 64; ++i) {
    lum[i] = tables[i];
    chrom[i] = tables[64 + i];
  }
  jpeg_add_quant_table(&c, 0, lum, 100, TRUE);
  jpeg_add_quant_table(&c, 1, chrom, 100, TRUE);
  if (color) {
    c.comp_info[0].h_samp_factor = code == 3 ? 1 : 2;
    c.comp_info[0].v_samp_factor = code == 1 ? 2 : 1;
  }
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(std::size_t{width} * c.input_components, 0x80);
  while (c.next_scanline < c.image_height) {
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&c, &rp, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> header;
  std::size_t pos = 2;
  while (pos + 4 <= size) {
    const std::size_t len = (std::size_t{out[pos + 2]} << 8) | out[pos + 3];
    const bool sos = out[pos + 1] == 0xDA;
    pos += 2 + len;
    if (sos) break;
  }
  header.assign(out, out + pos);
  std::free(out);
  return header;
}

std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& file, std::uint32_t& width, std::uint32_t& height) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  width = d.output_width;
  height = d.output_height;
  const std::size_t stride = std::size_t{d.output_width} * d.output_components;
  std::vector<std::uint8_t> pixels(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW rp = pixels.data() + stride * d.output_scanline;
    jpeg_read_scanlines(&d, &rp, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return pixels;
}

using JpegTest = EngineTest;

TEST_F(JpegTest, StreamsDecodeUnderTheHostsHeaderAndShowThePage) {
  struct Case {
    std::uint8_t comp;
    std::uint8_t code;
  };
  // Fine tables (all 2), so that the decoded page stays close to the original.
  std::array<std::uint8_t, 128> tables;
  tables.fill(2);
  ASSERT_EQ(host->run(sendCdb(proto::send_type::JpegTables, 0x0A0D, 128), tables).status, st::Good);
  for (const Case c : {Case{2, 0}, Case{5, 1}, Case{5, 2}, Case{5, 3}}) {
    SCOPED_TRACE(testing::Message() << "comp " << int(c.comp) << " code " << int(c.code));
    engine->loadFeederPattern(1, 3);
    WindowSpec spec;
    spec.comp = c.comp;
    spec.compressType = 2;
    spec.compressArg = c.code;
    setWindow(spec);
    ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, st::Good);
    std::vector<std::uint8_t> stream;
    std::uint32_t width = 0, length = 0;
    for (int guard = 0; guard < 1000; ++guard) {
      auto ex = host->run(readCdb(proto::read_type::ImageData, 4094), {}, 4094);
      if (ex.status == st::Good) {
        stream.insert(stream.end(), ex.data.begin(), ex.data.end());
        continue;
      }
      const auto s = host->sense(32);
      ASSERT_EQ(s[12], 0x80);
      ASSERT_EQ(s[13], 0x04);
      const auto n = wire::get32(s, 3);
      stream.insert(stream.end(), ex.data.begin(), ex.data.begin() + n);
      width = wire::get24(s, 22);
      length = wire::get24(s, 25);
      break;
    }
    host->run({proto::op::ReleaseUnit});
    EXPECT_EQ(width, 200u);
    EXPECT_EQ(length, 200u);
    ASSERT_FALSE(stream.empty());
    EXPECT_FALSE(stream[0] == 0xFF && stream[1] == 0xD8) << "the stream must not carry its own header";

    auto file = headerFor(width, length, c.comp == 5, c.code, tables);
    file.insert(file.end(), stream.begin(), stream.end());
    file.insert(file.end(), {0xFF, 0xD9});
    std::uint32_t w = 0, h = 0;
    const auto pixels = decode(file, w, h);
    ASSERT_EQ(w, 200u);
    ASSERT_EQ(h, 200u);
    // Compare with the page as scanned raw: average error of a few levels.
    const std::uint32_t bpl = bytesPerLine(spec);
    ASSERT_EQ(pixels.size(), std::size_t{bpl} * 200);
    std::vector<std::uint8_t> line(bpl);
    auto window = std::get<ScanWindow>(parseWindow(windowData(spec)));
    TestPatternImage image;
    double error = 0;
    for (std::uint32_t y = 0; y < 200; ++y) {
      image.renderLine(3, Side::Front, y, window, line);
      for (std::uint32_t x = 0; x < bpl; ++x) error += std::abs(int(line[x]) - int(pixels[std::size_t{y} * bpl + x]));
    }
    error /= double(pixels.size());
    // The pattern's steep ramps suffer from chroma subsampling; grey stays closest.
    EXPECT_LT(error, c.comp == 5 ? 40.0 : 4.0);
  }
}

}  // namespace
