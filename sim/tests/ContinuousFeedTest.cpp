// Continuous-feed jobs (window SetCapEx1 0x04): one RESERVE UNIT and one SCAN
// cover every sheet in the feeder; image READs stream the pages back to back,
// each page ending with the end-of-page sense on the READ that carries its last
// byte; MEDIA CHECK after a page tells whether another follows; RELEASE UNIT ends
// the job. Every byte is checked against the test pattern (sheet, side, line).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "EngineFixture.h"
#include "sim/JpegScan.h"
#include "sim/TestPattern.h"
#include "sim/WireBytes.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

// What the READs of one page brought: the valid bytes in order, and how the page
// ended (the end-of-page sense) or failed (another sense).
struct PageRead {
  std::vector<std::uint8_t> bytes;
  std::size_t reads = 0;
  bool ended = false;
  std::uint32_t lastValid = 0;  // the end-of-page sense's information field
  std::uint32_t width = 0, length = 0, pageValue = 0;
  std::optional<std::array<std::uint8_t, 3>> failure;  // key, ASC, ASCQ of another check condition
};

// The lines a page's stream must carry: the sides in reading order, `group`
// lines of each in turn when interleaved, else one side only.
std::vector<pattern::LineOrigin> expectedStream(std::uint32_t sheet, std::uint32_t lines, bool twoSided, bool backFirst,
                                                std::uint32_t group) {
  const Side first = backFirst ? Side::Back : Side::Front;
  const Side second = backFirst ? Side::Front : Side::Back;
  std::vector<pattern::LineOrigin> out;
  if (!twoSided) {
    for (std::uint32_t l = 0; l < lines; ++l) out.push_back({sheet, first, l});
    return out;
  }
  for (std::uint32_t start = 0; start < lines; start += group) {
    const std::uint32_t end = std::min(lines, start + group);
    for (std::uint32_t l = start; l < end; ++l) out.push_back({sheet, first, l});
    for (std::uint32_t l = start; l < end; ++l) out.push_back({sheet, second, l});
  }
  return out;
}

// Cuts a stream into lines and checks each against the pattern line it must be (this
// engine's colour lines travel as planes).
void expectStream(const std::vector<std::uint8_t>& bytes, std::uint32_t bpl,
                  const std::vector<pattern::LineOrigin>& want, std::uint8_t comp = 2) {
  ASSERT_EQ(bytes.size(), std::size_t{bpl} * want.size());
  const bool colour = comp == 5;
  for (std::size_t k = 0; k < want.size(); ++k) {
    const std::span<const std::uint8_t> sent(bytes.data() + k * bpl, bpl);
    const std::vector<std::uint8_t> line =
        colour ? pattern::pixelsFromPlanes(sent) : std::vector(sent.begin(), sent.end());
    ASSERT_TRUE(pattern::lineMatches(line, want[k], colour ? Composition::Color : Composition::Gray))
        << "line " << k << " of the stream should be sheet " << want[k].sheet << " side "
        << (want[k].side == Side::Back ? 'B' : 'F') << " line " << want[k].line;
  }
}

class ContinuousFeedTest : public EngineTest {
 protected:
  // An engine whose profile announces the given InterlaceLineNumber.
  void restartWithGroup(std::uint16_t interlaceLines) {
    auto cfg = config();
    cfg.persistNvram = false;
    cfg.profile.inquiry.interlaceLineNumber = interlaceLines;
    restart(cfg);
  }

  void startJob() {
    ASSERT_EQ(host->run({proto::op::ReserveUnit}).status, st::Good);
    ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, st::Good);
  }
  std::uint8_t mediaCheck() {
    const auto ex = host->run({proto::op::MediaCheck, 0, 0, 0, 1, 0}, {}, 1);
    EXPECT_EQ(ex.status, st::Good);
    return ex.data.empty() ? 0xFF : ex.data[0];
  }
  Exchange readImage(std::uint32_t n) { return host->run(readCdb(proto::read_type::ImageData, n), {}, n); }

  // Reads image blocks of `block` bytes until the page ends or a READ fails
  // otherwise (at most maxReads of them). Every READ must bring its full length;
  // past the valid part of the last one comes the backing's byte `fill`.
  PageRead readPage(std::uint32_t block, std::uint8_t fill, std::size_t maxReads = 100000) {
    PageRead p;
    while (p.reads < maxReads) {
      auto ex = readImage(block);
      ++p.reads;
      EXPECT_EQ(ex.data.size(), block) << "READ " << p.reads;
      if (ex.status == st::Good) {
        p.bytes.insert(p.bytes.end(), ex.data.begin(), ex.data.end());
        continue;
      }
      if (!ex.checkCondition()) {
        ADD_FAILURE() << "READ " << p.reads << " had no status";
        return p;
      }
      const auto s = host->sense(32);
      const std::array<std::uint8_t, 3> c{static_cast<std::uint8_t>(s[2] & 0x0F), s[12], s[13]};
      if (c != code(proto::key::MediumError, proto::asc::EndOfPage)) {
        p.failure = c;
        return p;
      }
      EXPECT_TRUE(s[2] & 0x20) << "the end of page sets the incorrect-length bit";
      p.ended = true;
      p.lastValid = wire::get32(s, 3);
      p.width = wire::get24(s, 22);
      p.length = wire::get24(s, 25);
      p.pageValue = wire::get32(s, 28);
      EXPECT_LE(p.lastValid, block);
      const auto valid = static_cast<std::ptrdiff_t>(std::min<std::size_t>(p.lastValid, ex.data.size()));
      p.bytes.insert(p.bytes.end(), ex.data.begin(), ex.data.begin() + valid);
      EXPECT_TRUE(std::all_of(ex.data.begin() + valid, ex.data.end(), [&](std::uint8_t b) { return b == fill; }))
          << "the rest of the last block is backing";
      return p;
    }
    return p;
  }

  // Three sheets numbered 1 to 3, a one-sided continuous grey window (200 lines
  // of 200 bytes), the job started and its first page read whole.
  void startJobAndReadPage1() {
    engine->loadFeederPattern(3, 1);
    WindowSpec spec;
    spec.continuous = true;
    setWindow(spec);
    startJob();
    ASSERT_TRUE(readPage(kBlock, 0xE6).ended);
  }
  // Reads the next page of that window and expects the whole front of `sheet`.
  void expectNextPageIsSheet(std::uint32_t sheet) {
    const PageRead page = readPage(kBlock, 0xE6);
    ASSERT_TRUE(page.ended);
    expectStream(page.bytes, 200, expectedStream(sheet, 200, false, false, 1));
  }
  static constexpr std::uint32_t kBlock = 32 * 200;

  std::size_t commandsSent(std::uint8_t opcode) {
    const auto log = engine->commandLog();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const CommandRecord& r) { return r.commandBlock[0] == opcode; }));
  }
};

TEST_F(ContinuousFeedTest, OneScanStreamsEverySheetWithAnEndOfPageEach) {
  struct Case {
    const char* name;
    std::uint8_t comp;
    bool duplex;
    bool backFirst;
    std::uint16_t interlaceLines;  // the profile's InterlaceLineNumber
    std::uint32_t sheetLength;     // 1/1200 inch; the window is one inch long
    std::uint32_t blockLines;      // READ length in lines, or 0 for blockBytes
    std::uint32_t blockBytes;
  };
  const Case cases[] = {
      {"one-sided grey, 32-line READs", 2, false, false, 0, 13200, 32, 0},
      {"one-sided colour, READs of the whole page", 5, false, false, 0, 13200, 200, 0},
      {"one-sided line art, READs that split lines", 0, false, false, 0, 13200, 0, 333},
      {"two-sided, a line of each side in turn", 2, true, false, 0, 13200, 2, 0},
      {"two-sided back first", 2, true, true, 0, 13200, 2, 0},
      {"two-sided, groups of 3 lines on short sheets", 2, true, false, 3, 600, 6, 0},
      {"two-sided, groups of 4 lines, READs off the group bounds", 2, true, false, 4, 13200, 0, 333},
      {"two-sided line art, groups of 8 lines", 0, true, false, 8, 13200, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartWithGroup(c.interlaceLines);
    ASSERT_TRUE(engine->loadFeeder({Sheet::testPattern(11, c.sheetLength), Sheet::testPattern(12, c.sheetLength),
                                    Sheet::testPattern(13, c.sheetLength)}));
    WindowSpec spec;
    spec.comp = c.comp;
    spec.duplex = c.duplex;
    spec.backFirst = c.backFirst;
    spec.continuous = true;
    setWindow(spec);
    const std::uint32_t bpl = bytesPerLine(spec);
    const std::uint32_t lines = std::min(linesPerSide(spec), c.sheetLength * spec.res / 1200);
    const std::uint32_t block = c.blockLines != 0 ? c.blockLines * bpl : c.blockBytes;
    const std::uint8_t fill = c.comp == 0 ? 0x00 : 0xE6;
    const std::uint32_t group = std::max<std::uint32_t>(1, c.interlaceLines);
    startJob();
    for (std::uint32_t sheet = 11; sheet <= 13; ++sheet) {
      SCOPED_TRACE(testing::Message() << "sheet " << sheet);
      const PageRead page = readPage(block, fill);
      ASSERT_TRUE(page.ended);
      ASSERT_FALSE(page.failure.has_value());
      expectStream(page.bytes, bpl, expectedStream(sheet, lines, c.duplex, c.backFirst, group), c.comp);
      // The end comes on the READ with the page's last byte and counts its valid bytes.
      const std::uint64_t pageBytes = std::uint64_t{bpl} * lines * (c.duplex ? 2 : 1);
      EXPECT_EQ(page.reads, (pageBytes + block - 1) / block);
      EXPECT_EQ(page.lastValid, pageBytes - std::uint64_t{block} * (page.reads - 1));
      EXPECT_EQ(page.length, lines);
      EXPECT_EQ(page.width, c.comp == 0 ? bpl * 8 : c.comp == 5 ? bpl / 3 : bpl);
      EXPECT_EQ(page.pageValue, sheet - 10);
      EXPECT_EQ(mediaCheck(), sheet < 13 ? 0x01 : 0x00);
    }
    // After the last page a READ finds no page, as without a job.
    EXPECT_TRUE(readImage(block).checkCondition());
    EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
    EXPECT_EQ(host->run({proto::op::ReleaseUnit}).status, st::Good);
    EXPECT_EQ(commandsSent(proto::op::Scan), 1u);
    EXPECT_EQ(commandsSent(proto::op::ReserveUnit), 1u);
    EXPECT_EQ(engine->outputTray(), (std::vector<std::uint32_t>{11, 12, 13}));
    const auto nv = engine->nvram();
    EXPECT_EQ(nv.padScanCount, 3u);
    EXPECT_EQ(nv.rollerCount, 3u);
    EXPECT_EQ(nv.adfDuplexModeScanCount, c.duplex ? 3u : 0u);
    EXPECT_EQ(nv.adfSingleModeScanCount, c.duplex ? 0u : 3u);
  }
}

TEST_F(ContinuousFeedTest, TheInterlaceGroupIsTheInquirysLineNumber) {
  restartWithGroup(0x0103);
  const auto r = host->run({proto::op::Inquiry, 0, 0, 0, 160, 0}, {}, 160);
  ASSERT_EQ(r.data.size(), 160u);
  EXPECT_EQ(r.data[142], 0x01);
  EXPECT_EQ(r.data[143], 0x03);
  EXPECT_EQ(ModelProfile::feedlark5180().inquiryRecord()[142], 0);
  EXPECT_EQ(ModelProfile::feedlark5180().inquiryRecord()[143], 0);
}

TEST_F(ContinuousFeedTest, TwoSidedJpegPagesSendEachSideWholeWithItsOwnEnd) {
  engine->loadFeederPattern(2, 21);
  WindowSpec spec;
  spec.duplex = true;
  spec.compressType = 2;
  spec.continuous = true;
  setWindow(spec);
  startJob();
  const ScanWindow window = *engine->window();
  for (std::uint32_t sheet = 21; sheet <= 22; ++sheet) {
    for (const Side side : {Side::Front, Side::Back}) {
      SCOPED_TRACE(testing::Message() << "sheet " << sheet << (side == Side::Back ? " back" : " front"));
      const auto want =
          encodeJpegScan(window, 200, engine->jpegTables(), [&](std::uint32_t line, std::span<std::uint8_t> out) {
            pattern::renderLine({sheet, side, line}, out);
          });
      const PageRead page = readPage(4096, 0xE6);
      ASSERT_TRUE(page.ended);
      EXPECT_EQ(page.bytes.size(), want.size());
      EXPECT_TRUE(page.bytes == want) << "the side's JPEG scan, whole and alone";
      EXPECT_EQ(page.pageValue, sheet - 20);
    }
    EXPECT_EQ(mediaCheck(), sheet < 22 ? 0x01 : 0x00);
  }
  EXPECT_EQ(host->run({proto::op::ReleaseUnit}).status, st::Good);
  EXPECT_EQ(engine->nvram().adfDuplexModeScanCount, 2u);
}

TEST_F(ContinuousFeedTest, ReleaseEndsTheJobAndACancelledSheetLeaves) {
  struct Case {
    const char* name;
    std::uint32_t blocksOfPage2;  // READs of the second page before the release
    std::uint8_t control;         // RELEASE UNIT's byte 5: 1 cancels
    std::vector<std::uint32_t> tray;
    std::size_t feederLeft;
  };
  const Case cases[] = {
      {"release between pages", 0, 0, {1}, 2},
      {"cancel in the middle of a page", 3, 1, {1, 2}, 1},
      {"cancel in the middle of a page, release control 0", 3, 0, {1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartWithGroup(0);
    startJobAndReadPage1();
    for (std::uint32_t k = 0; k < c.blocksOfPage2; ++k) ASSERT_EQ(readImage(kBlock).status, st::Good);
    ASSERT_EQ(host->run({proto::op::ReleaseUnit, 0, 0, 0, 0, c.control}).status, st::Good);
    EXPECT_EQ(engine->outputTray(), c.tray);
    EXPECT_EQ(engine->feederCount(), c.feederLeft);
    EXPECT_EQ(engine->nvram().padScanCount, 1u) << "only the finished page counts";
    // The job is over: READs find no page and feed nothing.
    EXPECT_TRUE(readImage(200).checkCondition());
    EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
    EXPECT_EQ(engine->feederCount(), c.feederLeft);
    // A new job starts with the next sheet, from its first line.
    startJob();
    expectNextPageIsSheet(static_cast<std::uint32_t>(4 - c.feederLeft));
    EXPECT_EQ(host->run({proto::op::ReleaseUnit}).status, st::Good);
  }
}

TEST_F(ContinuousFeedTest, ScanAndSetWindowWaitForTheJobsEnd) {
  startJobAndReadPage1();
  // Between pages no page runs, but the job does.
  EXPECT_TRUE(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
  WindowSpec spec;
  spec.continuous = true;
  const auto d = windowData(spec);
  EXPECT_TRUE(host->run(setWindowCdb(static_cast<std::uint32_t>(d.size())), d).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
  // The refused commands fed nothing: the next READs bring sheet 2.
  expectNextPageIsSheet(2);
  ASSERT_EQ(host->run({proto::op::ReleaseUnit}).status, st::Good);
  setWindow(spec);
}

TEST_F(ContinuousFeedTest, WithoutTheContinuousBitEachPageNeedsItsOwnScan) {
  // 0x80 is the host's own continuous job mode: the engine still reads one page a SCAN.
  engine->loadFeederPattern(2, 1);
  WindowSpec spec;
  auto d = windowData(spec);
  d[65] |= 0x80;
  ASSERT_EQ(host->run(setWindowCdb(static_cast<std::uint32_t>(d.size())), d).status, st::Good);
  startJob();
  ASSERT_TRUE(readPage(kBlock, 0xE6).ended);
  EXPECT_TRUE(readImage(200).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
  EXPECT_EQ(engine->feederCount(), 1u);
}

TEST_F(ContinuousFeedTest, FaultsInTheMiddleOfAJob) {
  struct Case {
    const char* name;
    bool duplex;
    bool jamSheet2;         // sheet 2 jams after 50 lines of its first side
    bool multifeedSheet2;   // sheet 2 comes in with another (detection on)
    bool coverBeforePage2;  // the cover opens between pages 1 and 2
    bool coverInPage2;      // the cover opens after one READ of page 2
    std::array<std::uint8_t, 3> sense;
    bool jobGoesOn;  // the next READ brings sheet 3
    std::vector<std::uint32_t> tray;
    std::size_t feederLeft;  // sheets still in the feeder after the fault
  };
  const auto jam = code(proto::key::MediumError, proto::asc::PaperJam);
  const auto multifeed = code(proto::key::MediumError, proto::asc::Multifeed);
  const auto cover = code(proto::key::NotReady, proto::asc::CoverOpen);
  const Case cases[] = {
      {"jam, one-sided", false, true, false, false, false, jam, false, {1}, 1},
      {"jam, two-sided", true, true, false, false, false, jam, false, {1}, 1},
      {"multifeed, one-sided", false, false, true, false, false, multifeed, true, {1, 2}, 1},
      {"multifeed, two-sided", true, false, true, false, false, multifeed, true, {1, 2}, 1},
      {"cover opened between pages", false, false, false, true, false, cover, false, {1}, 2},
      {"cover opened within a page", true, false, false, false, true, cover, false, {1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartWithGroup(0);
    Sheet second = Sheet::testPattern(2);
    if (c.jamSheet2) second.jamAtLine = 50;
    second.multifeed = c.multifeedSheet2;
    ASSERT_TRUE(engine->loadFeeder({Sheet::testPattern(1), second, Sheet::testPattern(3)}));
    WindowSpec spec;
    spec.duplex = c.duplex;
    spec.continuous = true;
    spec.mfdEnable = 0x10;
    setWindow(spec);
    const std::uint32_t block = c.duplex ? 2 * 200 : kBlock;
    startJob();
    ASSERT_TRUE(readPage(block, 0xE6).ended);
    EXPECT_EQ(mediaCheck(), 0x01);
    if (c.coverBeforePage2) engine->setCoverOpen(true);
    if (c.coverInPage2) {
      ASSERT_EQ(readImage(block).status, st::Good);
      engine->setCoverOpen(true);
    }
    const PageRead failed = readPage(block, 0xE6);
    ASSERT_TRUE(failed.failure.has_value());
    EXPECT_EQ(*failed.failure, c.sense);
    if (c.jamSheet2) {
      // The lines before the jam arrived whole: 50 of each side in turn, or 50 of the only one.
      EXPECT_EQ(failed.bytes.size(), std::size_t{200} * (c.duplex ? 100 : 32));
      EXPECT_EQ(mediaCheck(), 0x21) << "the jammed sheet sits in the feeder path";
      EXPECT_EQ(engine->nvram().jamCount, 1u);
    }
    EXPECT_EQ(engine->nvram().multifeedCount, c.multifeedSheet2 ? 1u : 0u);
    EXPECT_EQ(engine->outputTray(), c.tray);
    EXPECT_EQ(engine->feederCount(), c.feederLeft);
    engine->setCoverOpen(false);
    engine->clearJam();
    if (c.jobGoesOn) {
      const PageRead next = readPage(block, 0xE6);
      ASSERT_TRUE(next.ended);
      expectStream(next.bytes, 200, expectedStream(3, 200, c.duplex, false, 1));
    } else {
      EXPECT_TRUE(readImage(block).checkCondition());
      EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::CommandSequence));
      EXPECT_EQ(engine->feederCount(), c.feederLeft) << "the engine feeds no more";
    }
    EXPECT_EQ(host->run({proto::op::ReleaseUnit, 0, 0, 0, 0, 1}).status, st::Good);
    EXPECT_EQ(engine->nvram().padScanCount, c.jobGoesOn ? 2u : 1u);
  }
}

TEST_F(ContinuousFeedTest, ReadingTheJpegTablesGivesThoseInUse) {
  const auto readTables = [&] {
    const auto ex = host->run(readCdb(proto::read_type::JpegTables, 128), {}, 128);
    EXPECT_EQ(ex.status, st::Good);
    return ex.data;
  };
  const auto standard = standardQuantTables();
  EXPECT_EQ(readTables(), std::vector<std::uint8_t>(standard.begin(), standard.end()));
  std::vector<std::uint8_t> mine(128);
  for (std::size_t k = 0; k < mine.size(); ++k) mine[k] = static_cast<std::uint8_t>(1 + k);
  ASSERT_EQ(host->run(sendCdb(proto::send_type::JpegTables, 0x0A0D, 128), mine).status, st::Good);
  EXPECT_EQ(readTables(), mine);
  // Tables the engine refuses leave those in use.
  std::vector<std::uint8_t> zeros(128, 0);
  EXPECT_TRUE(host->run(sendCdb(proto::send_type::JpegTables, 0x0A0D, 128), zeros).checkCondition());
  EXPECT_EQ(readTables(), mine);
  // Power-on brings the defaults back.
  engine->unplug();
  engine->plug();
  EXPECT_EQ(readTables(), std::vector<std::uint8_t>(standard.begin(), standard.end()));
}

}  // namespace
