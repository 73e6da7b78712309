// Whole scan jobs through the pipes, in the order a host sends them: every
// line of the decoded test pattern must arrive once, in order, on its side,
// and each image must end with the end-of-page sense.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "EngineFixture.h"
#include "sim/PaperWorld.h"
#include "sim/TestPattern.h"
#include "sim/WireBytes.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

struct EndOfImage {
  std::uint32_t delivered, width, length, pageValue;
};

struct Chunk {
  std::vector<std::uint8_t> data;
  std::optional<EndOfImage> end;
};

class ScanJobTest : public EngineTest {
 protected:
  // One image READ as the host's end-of-page rule reads it.
  Chunk readChunk(std::uint32_t length) {
    Chunk c;
    auto ex = host->run(readCdb(proto::read_type::ImageData, length), {}, length);
    EXPECT_TRUE(ex.status.has_value());
    if (ex.status == st::Good) {
      EXPECT_EQ(ex.data.size(), length);
      c.data = std::move(ex.data);
      return c;
    }
    const auto s = host->sense(32);
    EXPECT_TRUE(((s[2] & 0x0F) == proto::key::MediumError || (s[2] & 0x20)) && s[12] == 0x80 && s[13] == 0x04)
        << "READ failed otherwise: key " << int(s[2] & 0x0F) << " asc " << int(s[12]) << "/" << int(s[13]);
    EndOfImage e{wire::get32(s, 3), wire::get24(s, 22), wire::get24(s, 25), wire::get32(s, 28)};
    EXPECT_LE(e.delivered, length);
    // The data phase is always as long as asked; the sense tells how much of it is image.
    EXPECT_EQ(ex.data.size(), length);
    ex.data.resize(e.delivered);
    c.data = std::move(ex.data);
    c.end = e;
    return c;
  }

  void startPage() {
    ASSERT_EQ(host->run({proto::op::ReserveUnit}).status, st::Good);
    ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, st::Good);
  }
  void endPage() { ASSERT_EQ(host->run({proto::op::ReleaseUnit}).status, st::Good); }

  // Reads one page in chunks of `chunkLines` lines, checking that each chunk is
  // whole lines of one side; returns each side's lines in arrival order.
  std::map<Side, std::vector<pattern::LineOrigin>> readPage(const WindowSpec& spec, std::uint32_t chunkLines,
                                                            std::vector<Side>* chunkSides = nullptr,
                                                            std::vector<EndOfImage>* ends = nullptr) {
    std::map<Side, std::vector<pattern::LineOrigin>> sides;
    const std::uint32_t bpl = bytesPerLine(spec);
    const unsigned images = spec.duplex ? 2 : 1;
    unsigned ended = 0;
    for (int guard = 0; ended < images && guard < 10000; ++guard) {
      auto c = readChunk(chunkLines * bpl);
      EXPECT_EQ(c.data.size() % bpl, 0u);
      std::optional<Side> side;
      // This engine's colour lines travel as planes.
      const bool colour = spec.comp == 5;
      for (std::size_t at = 0; at + bpl <= c.data.size(); at += bpl) {
        const std::span<const std::uint8_t> sent(c.data.data() + at, bpl);
        const std::vector<std::uint8_t> line =
            colour ? pattern::pixelsFromPlanes(sent) : std::vector<std::uint8_t>(sent.begin(), sent.end());
        const auto o = pattern::decodeLine(line);
        EXPECT_TRUE(o.has_value());
        if (!o) break;
        EXPECT_TRUE(pattern::lineMatches(line, *o, colour ? Composition::Color : Composition::Gray));
        if (side) {
          EXPECT_EQ(*side, o->side) << "a chunk mixes sides";
        }
        side = o->side;
        sides[o->side].push_back(*o);
      }
      if (chunkSides && side) chunkSides->push_back(*side);
      if (c.end) {
        ++ended;
        if (ends) ends->push_back(*c.end);
      }
    }
    return sides;
  }

  static void expectWholeImage(const std::vector<pattern::LineOrigin>& lines, std::uint32_t sheet, Side side,
                               std::uint32_t count) {
    ASSERT_EQ(lines.size(), count);
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(lines[i], (pattern::LineOrigin{sheet, side, i})) << "line " << i;
    }
  }
};

TEST_F(ScanJobTest, OneSidedFeederJobDeliversEveryLineOnceInOrder) {
  engine->loadFeederPattern(3, 1);
  WindowSpec spec;  // grey, 200 dpi, 1 x 1 inch: 200 lines of 200 bytes
  setWindow(spec);
  for (std::uint32_t sheet = 1; sheet <= 3; ++sheet) {
    auto media = host->run({proto::op::MediaCheck, 0, 0, 0, 1, 0}, {}, 1);
    ASSERT_EQ(media.data, std::vector<std::uint8_t>{0x01});
    startPage();
    std::vector<EndOfImage> ends;
    auto sides = readPage(spec, 32, nullptr, &ends);
    endPage();
    EXPECT_EQ(sides.count(Side::Back), 0u);
    expectWholeImage(sides[Side::Front], sheet, Side::Front, 200);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].delivered, 8u * 200);  // 200 = 6 x 32 + 8 lines
    EXPECT_EQ(ends[0].width, 200u);
    EXPECT_EQ(ends[0].length, 200u);
    EXPECT_EQ(ends[0].pageValue, sheet);
  }
  // The feeder is empty: the next page cannot start.
  EXPECT_EQ(host->run({proto::op::MediaCheck, 0, 0, 0, 1, 0}, {}, 1).data, std::vector<std::uint8_t>{0x00});
  ASSERT_TRUE(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::NotReady, proto::asc::NoDocument));
  EXPECT_EQ(engine->outputTray(), (std::vector<std::uint32_t>{1, 2, 3}));
  const auto nv = engine->nvram();
  EXPECT_EQ(nv.adfSingleModeScanCount, 3u);
  EXPECT_EQ(nv.padScanCount, 3u);
  EXPECT_EQ(nv.rollerCount, 3u);
  EXPECT_NE(nv.firstScanYear, 0);
}

TEST_F(ScanJobTest, TwoSidedPagesAlternateSidesChunkByChunk) {
  for (const bool backFirst : {false, true}) {
    SCOPED_TRACE(backFirst ? "back first" : "front first");
    engine->loadFeederPattern(2, 41);
    WindowSpec spec;
    spec.duplex = true;
    spec.backFirst = backFirst;
    setWindow(spec);
    for (std::uint32_t sheet = 41; sheet <= 42; ++sheet) {
      startPage();
      std::vector<Side> order;
      std::vector<EndOfImage> ends;
      auto sides = readPage(spec, 32, &order, &ends);
      endPage();
      expectWholeImage(sides[Side::Front], sheet, Side::Front, 200);
      expectWholeImage(sides[Side::Back], sheet, Side::Back, 200);
      // 7 chunks per side, taking turns, the first side as the window says.
      ASSERT_EQ(order.size(), 14u);
      for (std::size_t k = 0; k < order.size(); ++k) {
        const bool back = (k % 2 == 1) != backFirst;
        EXPECT_EQ(order[k], back ? Side::Back : Side::Front) << "chunk " << k;
      }
      ASSERT_EQ(ends.size(), 2u);
      EXPECT_EQ(ends[0].length, 200u);
      EXPECT_EQ(ends[1].length, 200u);
    }
  }
  EXPECT_EQ(engine->nvram().adfDuplexModeScanCount, 4u);
}

TEST_F(ScanJobTest, EachCompositionSendsWholeLinesAndReportsItsPixelWidth) {
  struct Case {
    std::uint8_t comp;
    std::uint32_t pixels;
  };
  for (const Case c : {Case{0, 200}, Case{2, 200}, Case{5, 200}}) {
    SCOPED_TRACE(int(c.comp));
    engine->loadFeederPattern(1, 5);
    WindowSpec spec;
    spec.comp = c.comp;
    setWindow(spec);
    startPage();
    std::vector<EndOfImage> ends;
    auto sides = readPage(spec, 16, nullptr, &ends);
    endPage();
    expectWholeImage(sides[Side::Front], 5, Side::Front, 200);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].width, c.pixels);
  }
}

TEST_F(ScanJobTest, ASheetShorterThanTheWindowEndsEarly) {
  engine->loadFeeder({Sheet::testPattern(1, 600)});  // half an inch
  WindowSpec spec;
  setWindow(spec);
  startPage();
  std::vector<EndOfImage> ends;
  auto sides = readPage(spec, 64, nullptr, &ends);
  endPage();
  expectWholeImage(sides[Side::Front], 1, Side::Front, 100);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].delivered, 36u * 200);  // 100 = 64 + 36
  EXPECT_EQ(ends[0].length, 100u);
}

TEST_F(ScanJobTest, AReadOfExactlyTheRestStillEndsThePage) {
  engine->loadFeederPattern(1);
  WindowSpec spec;
  setWindow(spec);
  startPage();
  auto c = readChunk(200 * 200);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->delivered, 200u * 200);
  EXPECT_EQ(c.data.size(), 200u * 200);
  // Nothing more until the next SCAN.
  EXPECT_TRUE(host->run(readCdb(proto::read_type::ImageData, 200), {}, 200).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
}

TEST_F(ScanJobTest, AnEngineEndingAtAChunkBoundaryReportsTheEndWithAnEmptyRead) {
  engine->setEndOfPageOnNextRead(true);
  engine->loadFeederPattern(2);
  WindowSpec spec;
  setWindow(spec);
  startPage();
  // The image is 200 lines of 200 bytes: a READ of half of it, then one of exactly
  // the rest, both GOOD with what they asked for.
  for (int half = 0; half < 2; ++half) {
    const auto ex = host->run(readCdb(proto::read_type::ImageData, 100 * 200), {}, 100 * 200);
    EXPECT_EQ(ex.status, st::Good) << half;
    EXPECT_EQ(ex.data.size(), 100u * 200) << half;
  }
  // The next READ brings no data and ends the page, counting no bytes.
  const auto end = host->run(readCdb(proto::read_type::ImageData, 200), {}, 200);
  ASSERT_TRUE(end.checkCondition());
  EXPECT_TRUE(end.data.empty());
  const auto s = host->sense(32);
  EXPECT_EQ(s[2] & 0x0F, proto::key::MediumError);
  EXPECT_EQ((std::array<std::uint8_t, 2>{s[12], s[13]}), (std::array<std::uint8_t, 2>{0x80, 0x04}));
  EXPECT_EQ(wire::get32(s, 3), 0u);
  EXPECT_EQ(wire::get24(s, 25), 200u);
  EXPECT_TRUE(host->run(readCdb(proto::read_type::ImageData, 200), {}, 200).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
  endPage();
  // A READ that asks for more than the rest still ends the page with its data.
  startPage();
  auto c = readChunk(300 * 200);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.data.size(), 200u * 200);
}

TEST_F(ScanJobTest, ReadsMayEndInsideALine) {
  engine->loadFeederPattern(1);
  WindowSpec spec;
  setWindow(spec);
  startPage();
  std::vector<std::uint8_t> all;
  for (;;) {
    auto c = readChunk(333);
    all.insert(all.end(), c.data.begin(), c.data.end());
    if (c.end) break;
  }
  ASSERT_EQ(all.size(), 200u * 200);
  for (std::uint32_t line = 0; line < 200; ++line)
    EXPECT_TRUE(pattern::lineMatches(std::span(all).subspan(line * 200, 200), {1, Side::Front, line}));
}

TEST_F(ScanJobTest, FlatbedScansItsSheetOrTheEmptyGlass) {
  WindowSpec spec;
  spec.feeder = false;
  engine->placeOnFlatbed(Sheet::testPattern(9));
  setWindow(spec);
  startPage();
  auto sides = readPage(spec, 50);
  endPage();
  expectWholeImage(sides[Side::Front], 9, Side::Front, 200);
  EXPECT_EQ(engine->nvram().flatbedScanCount, 1u);
  EXPECT_TRUE(engine->outputTray().empty());

  engine->placeOnFlatbed(std::nullopt);
  startPage();
  auto c = readChunk(200 * 200);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_TRUE(std::all_of(c.data.begin(), c.data.end(), [](std::uint8_t v) { return v == 0xFF; }));
}

TEST_F(ScanJobTest, BackingScanFeedsNoPaper) {
  engine->loadFeederPattern(1);
  WindowSpec spec;
  spec.duplex = true;
  spec.mfdEnable = 0x40;
  spec.linesOverride = 1;
  setWindow(spec);
  startPage();
  // Each side is the first line of its own backing.
  for (const Side side : {Side::Front, Side::Back}) {
    auto c = readChunk(200);
    ASSERT_TRUE(c.end.has_value());
    std::vector<std::uint8_t> backing(200);
    for (std::uint32_t x = 0; x < 200; ++x) backing[x] = sim::backingSample(side, 0, x, 0);
    EXPECT_EQ(c.data, backing);
  }
  endPage();
  EXPECT_EQ(engine->feederCount(), 1u);
  EXPECT_EQ(engine->nvram().padScanCount, 0u);
}

// The backing behind a U-shaped feeder lies as its sheets do: a line wider than its window
// (widened to a pixel bound) has its extra pixels left of the window on the front, right
// of it on the back; the front of a straight feeder keeps them on the right. Both the
// backing scan and a background raster at the window's own line.
TEST_F(ScanJobTest, AWidenedBackingLineHasItsExtraPixelsWhereTheSidesLinesHaveThem) {
  constexpr std::uint32_t kPixels = 16, kExtra = 3;  // 13 pixels of window widened to 16
  for (const bool uShaped : {true, false}) {
    SCOPED_TRACE(uShaped ? "U-shaped feeder" : "straight feeder");
    sim::EngineConfig c = config();
    c.profile.uShapedFeeder = uShaped;
    c.profile.backgroundFullWidth = false;
    restart(std::move(c));
    WindowSpec spec;
    spec.res = 100;
    spec.width = 13 * 12;
    spec.duplex = true;
    spec.pixelsOverride = kPixels;
    // What each side's line holds: the backing's columns from the line's first pixel.
    auto backing = [&](Side side, std::uint32_t line) {
      const std::uint32_t left = uShaped && side == Side::Front ? kExtra : 0;
      std::vector<std::uint8_t> want(kPixels);
      for (std::uint32_t x = 0; x < kPixels; ++x) want[x] = sim::backingSample(side, line, x - left, 0);
      return want;
    };
    spec.mfdEnable = 0x40;
    spec.linesOverride = 1;
    setWindow(spec);
    startPage();
    for (const Side side : {Side::Front, Side::Back}) {
      auto chunk = readChunk(kPixels);
      EXPECT_EQ(chunk.data, backing(side, 0)) << (side == Side::Front ? "front" : "back");
    }
    endPage();

    spec.mfdEnable = 0;
    spec.linesOverride = 0;
    setWindow(spec);
    const Exchange ex = host->run(readCdb(proto::read_type::BackgroundRaster, 2 * kPixels), {}, 2 * kPixels);
    ASSERT_EQ(ex.status, st::Good);
    std::vector<std::uint8_t> want = backing(Side::Front, 0);
    const std::vector<std::uint8_t> rear = backing(Side::Back, 0);
    want.insert(want.end(), rear.begin(), rear.end());
    EXPECT_EQ(ex.data, want) << "the background raster";
  }
}

// The hosts average a line of the backing into the colour they fill with: the start of any
// line, and the middle of any line (an eighth left out at either end), each channel apart,
// average, rounded down, to the backing's grey, as the uniform grey did.
TEST(Backing, AnyLinesStartAndMiddleAverageToTheGrey) {
  constexpr std::uint32_t kWidest = 10200;  // the feeder's width at 1200 dpi
  for (const Side side : {Side::Front, Side::Back})
    for (std::uint32_t line = 0; line < 8; ++line)
      for (std::uint32_t c = 0; c < 3; ++c) {
        std::vector<std::uint64_t> sum(kWidest + 1, 0);  // sum[k]: the first k samples
        for (std::uint32_t x = 0; x < kWidest; ++x) sum[x + 1] = sum[x] + sim::backingSample(side, line, x, c);
        for (std::uint32_t n = 1; n <= kWidest; ++n) {
          ASSERT_EQ(sum[n] / n, 0xE6u) << "the first " << n << " samples, line " << line << " channel " << c;
          const std::uint32_t first = n / 8, end = n - n / 8;
          ASSERT_EQ((sum[end] - sum[first]) / (end - first), 0xE6u)
              << "the middle of " << n << " pixels, line " << line << " channel " << c;
        }
      }
}

// The background raster READ: the backing over the feeder's whole width at the window's
// resolution, each side's background lines in turn, colour as planes line by line as the
// engine sends its colour, going on across READs.
TEST_F(ScanJobTest, TheBackgroundRasterIsTheBackingOverTheFeedersWidthSideAfterSide) {
  WindowSpec spec;
  spec.comp = 5;
  spec.duplex = true;
  auto d = windowData(spec);
  d[69] = 2;  // background lines of each side
  ASSERT_EQ(host->run(setWindowCdb(static_cast<std::uint32_t>(d.size())), d).status, st::Good);
  // 200 dpi over 2550/300 inch: 1700 pixels, down to the colour pixel bound of 8.
  constexpr std::uint32_t kPixels = 1696, kLineBytes = 3 * kPixels;
  std::vector<std::uint8_t> raster;
  for (const std::uint32_t piece : {1000u, 4 * kLineBytes - 1000u}) {
    const Exchange ex = host->run(readCdb(proto::read_type::BackgroundRaster, piece), {}, piece);
    ASSERT_EQ(ex.status, st::Good);
    raster.insert(raster.end(), ex.data.begin(), ex.data.end());
  }
  ASSERT_EQ(raster.size(), 4u * kLineBytes);
  std::size_t at = 0;
  for (const Side side : {Side::Front, Side::Back})
    for (std::uint32_t line = 0; line < 2; ++line)
      for (std::uint32_t c = 0; c < 3; ++c)
        for (std::uint32_t x = 0; x < kPixels; ++x, ++at)
          ASSERT_EQ(raster[at], sim::backingSample(side, line, x, c))
              << "side " << int(side) << " line " << line << " channel " << c << " pixel " << x;
}

TEST_F(ScanJobTest, ReleaseDuringAPageEjectsTheSheet) {
  engine->loadFeederPattern(2);
  WindowSpec spec;
  setWindow(spec);
  startPage();
  readChunk(32 * 200);
  ASSERT_EQ(host->run({proto::op::ReleaseUnit, 0, 0, 0, 0, 1}).status, st::Good);
  EXPECT_EQ(engine->outputTray(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(engine->nvram().padScanCount, 0u);
  // The next page is the next sheet, from its first line.
  startPage();
  auto sides = readPage(spec, 32);
  expectWholeImage(sides[Side::Front], 2, Side::Front, 200);
}

}  // namespace
