// The test pattern's line head must survive a round trip and expose any
// mixed-up, damaged or foreign line.
#include <gtest/gtest.h>

#include <vector>

#include "sim/TestPattern.h"

namespace {

using sim::Side;
using sim::pattern::LineOrigin;

TEST(TestPattern, HeadRoundTripsForEveryField) {
  const LineOrigin cases[] = {
      {1, Side::Front, 0}, {1, Side::Back, 0}, {65535, Side::Front, 0xFFFFFF}, {300, Side::Back, 70000}};
  for (const auto& o : cases) {
    std::vector<std::uint8_t> line(40);
    sim::pattern::renderLine(o, line);
    const auto decoded = sim::pattern::decodeLine(line);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, o);
    EXPECT_TRUE(sim::pattern::lineMatches(line, o));
  }
}

TEST(TestPattern, HeadBytesAreAsDocumented) {
  std::vector<std::uint8_t> line(10);
  sim::pattern::renderLine({0x0102, Side::Back, 0x030405}, line);
  const std::uint8_t check = 0xF5 ^ 'B' ^ 0x01 ^ 0x02 ^ 0x03 ^ 0x04 ^ 0x05 ^ 0x5A;
  EXPECT_EQ(line, (std::vector<std::uint8_t>{0xF5, 'B', 0x01, 0x02, 0x03, 0x04, 0x05, check,
                                             static_cast<std::uint8_t>(24 + 0x030405 + 17 * 0x0102 + 128),
                                             static_cast<std::uint8_t>(27 + 0x030405 + 17 * 0x0102 + 128)}));
}

TEST(TestPattern, FillBytesFollowTheDocumentedRuleThroughTheirWrap) {
  // Lines long enough for the fill to wrap past 255 several times, odd lengths, both sides.
  const struct {
    LineOrigin origin;
    std::size_t length;
  } cases[] = {{{1, Side::Front, 0}, 9}, {{2, Side::Back, 5}, 301}, {{65535, Side::Back, 0xFFFFFF}, 1000},
               {{300, Side::Front, 70000}, 7656}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> line(c.length);
    sim::pattern::renderLine(c.origin, line);
    for (std::size_t i = 8; i < line.size(); ++i) {
      const unsigned want = (3 * i + c.origin.line + 17 * c.origin.sheet + (c.origin.side == Side::Back ? 128 : 0)) % 256;
      ASSERT_EQ(line[i], want) << "byte " << i << " of a line of " << c.length;
    }
  }
}

TEST(TestPattern, DamagedOrForeignLinesAreRejected) {
  std::vector<std::uint8_t> line(32);
  const LineOrigin o{7, Side::Front, 12};
  sim::pattern::renderLine(o, line);
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto bad = line;
    bad[i] ^= 0x10;
    EXPECT_FALSE(sim::pattern::lineMatches(bad, o)) << "byte " << i;
  }
  EXPECT_FALSE(sim::pattern::lineMatches(line, LineOrigin{7, Side::Back, 12}));
  EXPECT_FALSE(sim::pattern::lineMatches(line, LineOrigin{7, Side::Front, 13}));
  EXPECT_FALSE(sim::pattern::decodeLine(std::span(line).first(7)).has_value());
  std::vector<std::uint8_t> white(32, 0xFF);
  EXPECT_FALSE(sim::pattern::decodeLine(white).has_value());
}

TEST(TestPattern, ShortLinesCarryThePrefixOfTheHead) {
  std::vector<std::uint8_t> full(8), part(3);
  const LineOrigin o{2, Side::Back, 9};
  sim::pattern::renderLine(o, full);
  sim::pattern::renderLine(o, part);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
  EXPECT_TRUE(sim::pattern::lineMatches(part, o));
}

}  // namespace
