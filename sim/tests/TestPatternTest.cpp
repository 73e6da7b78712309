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
    // A fatal check, since the next line dereferences the optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, o);
    EXPECT_TRUE(sim::pattern::lineMatches(line, o));
  }
}

TEST(TestPattern, HeadBytesAreAsDocumented) {
  std::vector<std::uint8_t> line(10);
  sim::pattern::renderLine({0x0102, Side::Back, 0x030405}, line);
  // The check byte is the XOR of the seven bytes before it and 0x5A, here 0xEC. Sheet and line
  // numbers go high byte first.
  const std::uint8_t check = 0xF5 ^ 'B' ^ 0x01 ^ 0x02 ^ 0x03 ^ 0x04 ^ 0x05 ^ 0x5A;
  // The two fill bytes sit at indices 8 and 9, hence 24 = 3 * 8 and 27 = 3 * 9; cut to eight bits
  // they are 191 and 194.
  EXPECT_EQ(line, (std::vector<std::uint8_t>{0xF5, 'B', 0x01, 0x02, 0x03, 0x04, 0x05, check,
                                             static_cast<std::uint8_t>(24 + 0x030405 + 17 * 0x0102 + 128),
                                             static_cast<std::uint8_t>(27 + 0x030405 + 17 * 0x0102 + 128)}));
}

TEST(TestPattern, FillBytesFollowTheDocumentedRuleThroughTheirWrap) {
  // Lines long enough for the fill to wrap past 255 several times, odd lengths, both sides.
  const struct {
    LineOrigin origin;
    std::size_t length;
  } cases[] = {{{1, Side::Front, 0}, 9},
               {{2, Side::Back, 5}, 301},
               {{65535, Side::Back, 0xFFFFFF}, 1000},
               {{300, Side::Front, 70000}, 7656}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> line(c.length);
    sim::pattern::renderLine(c.origin, line);
    // The fill starts behind the eight head bytes. The nine-byte case has a single fill byte: 24 +
    // 0 + 17 = 41.
    for (std::size_t i = 8; i < line.size(); ++i) {
      const unsigned want =
          (3 * i + c.origin.line + 17 * c.origin.sheet + (c.origin.side == Side::Back ? 128 : 0)) % 256;
      ASSERT_EQ(line[i], want) << "byte " << i << " of a line of " << c.length;
    }
  }
}

TEST(TestPattern, DamagedOrForeignLinesAreRejected) {
  std::vector<std::uint8_t> line(32);
  const LineOrigin o{7, Side::Front, 12};
  sim::pattern::renderLine(o, line);
  // One bit is flipped in head and fill bytes alike: a match that looked at the head alone would
  // pass damage from byte 8 on.
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto bad = line;
    bad[i] ^= 0x10;
    EXPECT_FALSE(sim::pattern::lineMatches(bad, o)) << "byte " << i;
  }
  // The line is intact here and only the expected origin differs, so a line consistent in itself
  // must still fail.
  EXPECT_FALSE(sim::pattern::lineMatches(line, LineOrigin{7, Side::Back, 12}));
  EXPECT_FALSE(sim::pattern::lineMatches(line, LineOrigin{7, Side::Front, 13}));
  // Seven bytes end just before the check byte at index 7.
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
  // Three bytes hold 0xF5, the side and the sheet's high byte, too few to decode; they can still
  // be compared because the caller supplies the origin.
  EXPECT_TRUE(sim::pattern::lineMatches(part, o));
}

// A colour line: each pixel's red, green and blue follow their own ramps after the head,
// never two alike.
TEST(TestPattern, ColourPixelsCarryTheDocumentedChannelRampsAndNeverTwoEqualSamples) {
  for (const LineOrigin& o :
       {LineOrigin{1, Side::Front, 0}, LineOrigin{3, Side::Back, 77}, LineOrigin{300, Side::Front, 70000}}) {
    std::vector<std::uint8_t> line(3 * 700);
    sim::pattern::renderLine(o, line, sim::Composition::Color);
    EXPECT_EQ(sim::pattern::decodeLine(line), o);
    const unsigned base = o.line + 17 * o.sheet + (o.side == Side::Back ? 128 : 0);
    // The head covers pixels 0 and 1 and the red and green of pixel 2, so pixel 3 is the first
    // with all its samples on the ramps.
    for (std::size_t x = 3; x < 700; ++x) {
      const std::uint8_t r = line[3 * x], g = line[3 * x + 1], b = line[3 * x + 2];
      ASSERT_EQ(r, static_cast<std::uint8_t>(x + base)) << "pixel " << x;
      // Past pixel 85 the unsigned difference wraps, which the cast to eight bits makes harmless:
      // pixel 100 with base 17 gives 2.
      ASSERT_EQ(g, static_cast<std::uint8_t>(85 - x + base)) << "pixel " << x;
      ASSERT_EQ(b, static_cast<std::uint8_t>(171 + 3 * x + base)) << "pixel " << x;
      // Modulo 256, red minus green is 2x - 85 and blue minus red is 2x + 171, both odd; blue
      // minus green is 4x + 86, not a multiple of 4. So no two can be equal.
      ASSERT_TRUE(r != g && g != b && r != b) << "pixel " << x;
    }
    EXPECT_TRUE(sim::pattern::lineMatches(line, o, sim::Composition::Color));
    EXPECT_EQ(sim::pattern::colourLineFault(line, o), "");
    // Grey lines keep their byte rule.
    EXPECT_FALSE(sim::pattern::lineMatches(line, o, sim::Composition::Gray));
  }
}

// Every way of mislaying a colour line fails the check, and the fault names it.
TEST(TestPattern, AMislaidColourLineFailsAndItsFaultIsNamed) {
  const LineOrigin o{2, Side::Front, 40};
  constexpr std::size_t kPixels = 120;
  std::vector<std::uint8_t> line(3 * kPixels);
  sim::pattern::renderLine(o, line, sim::Composition::Color);
  using Bytes = std::vector<std::uint8_t>;
  // Works on a copy and swaps from pixel 0, so the head bytes move as well.
  const auto swapped = [&](std::size_t a, std::size_t b) {
    Bytes out = line;
    for (std::size_t x = 0; x < kPixels; ++x) std::swap(out[3 * x + a], out[3 * x + b]);
    return out;
  };
  // The first two pixels of the shifted line have no source and stay 0.
  Bytes planes(line.size()), mirrored(line.size()), shifted(line.size(), 0), packedTwice(line.size());
  for (std::size_t x = 0; x < kPixels; ++x) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Pixel 5's green, byte 16, goes to byte 125 in the green plane.
      planes[c * kPixels + x] = line[3 * x + c];
      mirrored[3 * x + c] = line[3 * (kPixels - 1 - x) + c];
      // The inverse mapping applied to a line that already holds pixels: pixel 5's green is taken
      // from byte 125, really pixel 41's blue.
      packedTwice[3 * x + c] = line[c * kPixels + x];
      if (x >= 2) shifted[3 * x + c] = line[3 * (x - 2) + c];
    }
  }
  const struct {
    const char* what;
    Bytes bytes;
    const char* fault;
  } cases[] = {
      {"planes", planes, "laid out as planes (all red, all green, all blue) instead of pixels"},
      {"pixels packed as planes", packedTwice, "pixels taken for planes and packed again"},
      {"red and blue swapped", swapped(0, 2), "red carries blue, blue carries red"},
      {"red and green swapped", swapped(0, 1), "red carries green, green carries red"},
      {"mirrored", mirrored, "mirrored left to right"},
      {"shifted", shifted, "shifted by 2 pixels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(sim::pattern::lineMatches(c.bytes, o, sim::Composition::Color));
    // The fault is compared as exact text, so rewording it means changing the table above.
    EXPECT_EQ(sim::pattern::colourLineFault(c.bytes, o), c.fault);
    EXPECT_EQ(sim::pattern::pixelsFromPlanes(planes), line);
  }
}

}  // namespace
