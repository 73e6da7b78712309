// JPEG windows: the engine's stream must decode as the baseline scan that the
// host's own header (its quantisation tables, the standard Huffman tables, the
// window's sampling) announces, and show the page it scanned.
#include <gtest/gtest.h>

#include <cstdlib>

#include "EngineFixture.h"
#include "sim/Paper.h"
#include "sim/WireBytes.h"
#include "testsupport/JpegFrame.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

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

    const auto decoded = decodeJpeg(framedJpeg({width, length, c.comp == 5, c.code, tables}, stream));
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.width, 200u);
    ASSERT_EQ(decoded.height, 200u);
    const std::vector<std::uint8_t>& pixels = decoded.pixels;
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
