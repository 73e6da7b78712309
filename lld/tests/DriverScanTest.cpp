// Scanning through the exports: open, lock, set the current settings, then Read until
// the job ends, against the simulated engine. The test pattern proves where every
// delivered line came from.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lld/tests/ScanFixture.h"

namespace lldexports {
namespace {

// Runs whole jobs through the exports and checks both the image lines and the metadata record that
// comes with each chunk. A test loads sheets into the simulated engine, lets Prepare set up the
// handle and settings, then reads until boundary 6 or a failed read. Lines turns the chunks back
// into single lines, and the pattern on them tells which sheet and line each came from. The engine
// and the handle are shared through the fixture, so most tests with several rounds send 0x80000005
// and null the handle before the next Prepare.
struct ModeRow {
  const char* what;
  const char16_t* front;
  const char16_t* back;
  const char16_t* flatbed;
};

// The three stream names of a row go with three image sources: front with Front1, back with Back1
// and flatbed with Front2.
const ModeRow kModes[] = {
    {"colour", u"Color1", u"Color2", u"Color3"},
    {"gray", u"Gray1", u"Gray2", u"Gray3"},
    {"line art", u"Mono1", u"Mono2", u"Mono3"},
};

TEST_F(Scan, TwoSidedFeederJobInEveryColourMode) {
  for (const ModeRow& m : kModes) {
    SCOPED_TRACE(m.what);
    // The output tray keeps the sheets of earlier rounds, so its size is noted here and only what
    // this round adds is compared at the end.
    const std::size_t tray = engine->outputTray().size();
    engine->loadFeederPattern(3);
    Prepare(Settings(u"ADF", ImageSource(u"Front1", m.front, u"100") + ImageSource(u"Back1", m.back, u"100")));
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_FALSE(chunks.empty());
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    // 1100 lines are 11 inches at 100 dpi; the 200 dpi test below expects 2200 for the same sheet.
    ExpectPattern(Lines(chunks), 3, true, 1100);
    // Boundaries: 1 within a side, 2 when the front ends, 3 when the page ends, 6 at the end.
    std::vector<DWORD> ends;
    for (const Chunk& c : chunks) {
      if (c.boundary != 1) ends.push_back(c.boundary);
      // Two-sided chunks are 32 lines at most, and the sides alternate.
      EXPECT_LE(MetaRecord(c.meta).Int(u"Address/NumberOfLines"), 32);
    }
    // Each sheet gives a 2 and then a 3, but the last sheet's 3 is replaced by the job's 6, so
    // three sheets give 2, 3, 2, 3, 2, 6.
    EXPECT_EQ(ends, (std::vector<DWORD>{2, 3, 2, 3, 2, 6}));
    for (std::size_t i = 1; i < chunks.size(); ++i) {
      // After boundary 1 or 2 the page goes on, so the next chunk must be of the other side. After
      // a 3 a new page starts and the sides are not compared.
      if (chunks[i - 1].boundary == 1 || chunks[i - 1].boundary == 2) {
        EXPECT_NE(MetaRecord(chunks[i].meta).Get(u"Address/Side"), MetaRecord(chunks[i - 1].meta).Get(u"Address/Side"));
      }
    }
    // The fault and cancel tests expect this same status once their job is over; a warming lamp
    // gives 3 instead.
    EXPECT_EQ(Status(), 2u);
    const std::vector<std::uint32_t> out = engine->outputTray();
    EXPECT_EQ(std::vector<std::uint32_t>(out.begin() + static_cast<std::ptrdiff_t>(tray), out.end()),
              (std::vector<std::uint32_t>{1, 2, 3}));
    Call(handle, 0x80000005);
    handle = nullptr;
    engine->clearFeeder();
  }
}

TEST_F(Scan, FlatbedPageInEveryColourMode) {
  for (const ModeRow& m : kModes) {
    SCOPED_TRACE(m.what);
    engine->placeOnFlatbed(sim::Sheet::testPattern(1));
    Prepare(Settings(u"Flatbed", ImageSource(u"Front2", m.flatbed, u"100")));
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    ExpectPattern(Lines(chunks), 1, false, 1100);
    // One page, one side: 1, ..., 6.
    for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].boundary, 1u);
    EXPECT_EQ(chunks.back().boundary, 6u);
    Call(handle, 0x80000005);
    handle = nullptr;
  }
}

// The first and last chunk of a one-sided colour feeder page at 200 dpi, field by field.
TEST_F(Scan, MetadataRecordOfEachChunk) {
  engine->loadFeederPattern(2);
  Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Color1", u"200")));
  const std::vector<Chunk> chunks = ReadJob();
  ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
  // Whole lines, as many as fit into 512 KiB.
  const long j = MetaRecord(chunks[0].meta).Int(u"Format/BytesPerLine");
  // At 200 dpi a width of 8.5 inches is 1700 pixels, and 3 bytes for each make 5100. The line may
  // be longer, so later values are worked out from j and not from 5100.
  ASSERT_GE(j, 5100);
  // The integer division drops the part of a line that does not fit: with j = 5100, 524288 / 5100
  // gives 102 lines, so the chunk holds 520200 bytes.
  EXPECT_EQ(static_cast<long>(chunks[0].data.size()), (0x80000 / j) * j);
  const std::u16string bytesPerLine = plat::toUtf16(std::to_string(j));
  const std::u16string width = plat::toUtf16(std::to_string(j / 3));
  const std::u16string estimate = plat::toUtf16(std::to_string(2200 * j));
  ExpectPattern(Lines(chunks), 2, false, 2200);
  // These fields must be equal in every chunk of both pages. The ones that change with the chunk
  // or page are checked one by one below.
  const std::map<std::u16string, std::u16string> fixed = {
      {u"Address/Image", u"1"},
      {u"Address/Side", u"Front"},
      {u"Address/ScanMode", u"Simplex"},
      {u"Address/DocumentSource", u"ADF"},
      {u"Address/ImageSource", u"Front1"},
      {u"Address/Stream", u"Color1"},
      {u"Address/ImageFromTheStream", u"1"},
      {u"Address/ScannerInterface", u"USB"},
      {u"Address/USB_VID", u"3E8B"},
      {u"Address/USB_PID", u"5A17"},
      {u"Address/USB_MI", u"00"},
      {u"Format/Compression", u"None"},
      {u"Format/LineOrder", u"TopDown"},
      {u"Format/PixelOrder", u"LeftRight"},
      {u"Format/BytesPerLine", bytesPerLine},
      {u"Format/BitsPerPixel", u"24"},
      {u"ImageDimensions/Width", width},
      {u"ImageDimensions/Top", u"0"},
      {u"ImageDimensions/Left", u"0"},
      {u"Resolutions/X", u"200"},
      {u"Resolutions/Y", u"200"},
      {u"EstimateLength", u"2200"},
      {u"EstimateImageSize", estimate},
      {u"GammaApplied", u"0"},
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    MetaRecord r(chunks[i].meta);
    for (const auto& [path, value] : fixed) EXPECT_EQ(r.Get(path), value) << plat::toUtf8(path) << " chunk " << i;
    const bool last = chunks[i].boundary != 1;
    // Length and ImageSize stay 0 while the side is still being delivered. Only the chunk that
    // ends it, the one with a boundary other than 1, carries the totals; until then a client has
    // just the estimates.
    EXPECT_EQ(r.Int(u"ImageDimensions/Length"), last ? 2200 : 0) << i;
    EXPECT_EQ(r.Int(u"ImageSize"), last ? 2200 * j : 0) << i;
    EXPECT_EQ(r.Int(u"Address/NumberOfLines") * j, static_cast<long>(chunks[i].data.size()));
    EXPECT_FALSE(r.Has(u"Address/ByteOffset"));
  }
  EXPECT_EQ(MetaRecord(chunks.front().meta).Int(u"Address/Page"), 1);
  EXPECT_EQ(MetaRecord(chunks.back().meta).Int(u"Address/Page"), 2);
}

// One handle's records follow the current settings when they change between its jobs
// (its records are built from what it read of the settings before).
TEST_F(Scan, RecordsFollowTheSettingsOfEachJob) {
  // Prepare is called once, outside the loop, because the jobs must share one handle; each job
  // then sets its own settings through kSetCurrent.
  Prepare(u"");
  struct Job {
    const char16_t* front;
    const char16_t* back;
    long bitsPerPixel;
  };
  // The third job returns to colour, so the records must follow a change in both directions: 24
  // bits, then 8, then 24 again.
  const Job jobs[] = {{u"Color1", u"Color2", 24}, {u"Gray1", u"Gray2", 8}, {u"Color1", u"Color2", 24}};
  for (const Job& job : jobs) {
    SCOPED_TRACE(plat::toUtf8(job.front));
    const std::u16string settings =
        Settings(u"ADF", ImageSource(u"Front1", job.front, u"100") + ImageSource(u"Back1", job.back, u"100"));
    const Outcome set = Call(handle, kSetCurrent, settings.c_str(), false);
    ASSERT_EQ(set.ok, 1) << plat::toUtf8(set.record.view());
    engine->loadFeederPattern(1);
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    for (const Chunk& c : chunks) {
      MetaRecord r(c.meta);
      const bool back = r.Get(u"Address/ImageSource") == u"Back1";
      EXPECT_EQ(r.Get(u"Address/Stream"), back ? job.back : job.front);
      EXPECT_EQ(r.Int(u"Format/BitsPerPixel"), job.bitsPerPixel);
    }
  }
}

// With length detection off, a sheet shorter than the frame is filled from the
// background line up to the frame's length.
TEST_F(Scan, ShortPagesAreFilledFromTheBackground) {
  // The sheet length counts 1200 to the inch: 6600 is 5.5 inches, which gives the 550 paper lines
  // expected per side at 100 dpi.
  engine->loadFeeder({sim::Sheet::testPattern(1, 6600), sim::Sheet::testPattern(2, 6600)});
  const std::u16string fixedLength =
      u"<LengthDetection><Enum><Value IsCurrent=\"true\">Off</Value></Enum></LengthDetection>";
  Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100") + ImageSource(u"Back1", u"Gray2", u"100"),
                   fixedLength));
  const std::vector<Chunk> chunks = ReadJob();
  ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
  // The window's lines per side.
  const DWORD perSide = static_cast<DWORD>(MetaRecord(chunks[0].meta).Int(u"EstimateLength"));
  EXPECT_GE(perSide, 1100u);
  // Both maps count lines by page and side. A key not seen before starts at 0, which the checks
  // below rely on.
  std::map<std::pair<DWORD, std::u16string>, DWORD> paper, filled;
  for (const Line& l : Lines(chunks)) {
    if (l.decoded) {
      EXPECT_EQ(l.origin.sheet, l.page);
      // The count before the increment is the line number expected next, so a skipped, repeated or
      // swapped paper line fails here.
      EXPECT_EQ(l.origin.line, (paper[{l.page, l.side}]++));
      EXPECT_EQ((filled[{l.page, l.side}]), 0u) << "paper after fill";
    } else {
      // A line that does not decode as pattern is counted as fill. Once a side has one, the check
      // above allows no more paper on it.
      ++filled[{l.page, l.side}];
    }
  }
  for (DWORD p = 1; p <= 2; ++p) {
    for (const char16_t* side : {u"Front", u"Back"}) {
      EXPECT_EQ((paper[{p, side}]), 550u);
      // With perSide at 1100, for example, 550 paper lines leave 550 lines of fill.
      EXPECT_EQ((paper[{p, side}] + filled[{p, side}]), perSide);
    }
  }
  // Fill bytes are one value: the background line's average.
  const Chunk& last = chunks.back();
  ASSERT_FALSE(last.data.empty());
  // The last chunk lies at the end of a back side, where the fill is, so every byte in it must be
  // equal; a single paper line would break this.
  for (BYTE b : last.data) ASSERT_EQ(b, last.data[0]);
  // The boundaries still mark the sides and pages.
  std::vector<DWORD> ends;
  for (const Chunk& c : chunks) {
    if (c.boundary != 1) ends.push_back(c.boundary);
  }
  EXPECT_EQ(ends, (std::vector<DWORD>{2, 3, 2, 6}));
}

// A chunk buffer that cannot hold the lines of one step is refused, never answered
// with empty chunks.
TEST_F(Scan, TooSmallBuffersAreRefused) {
  struct Row {
    const char* what;
    std::u16string settings;
    std::size_t size;
  };
  // A gray line at 100 dpi is 850 bytes, so 849 is one byte short. A two-sided step needs a line
  // of each side, 1700 bytes, so 1699 is one short as well.
  const Row rows[] = {
      {"one-sided, under a line", Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100")), 849},
      {"two-sided, under two lines",
       Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100") + ImageSource(u"Back1", u"Gray2", u"100")), 1699},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    engine->loadFeederPattern(1);
    Prepare(row.settings);
    const Chunk c = ReadOne(row.size);
    EXPECT_EQ(c.ok, 0);
    EXPECT_EQ(ErrorCode(c.meta), 0x8005);
    // The refusal comes with boundary 6 and no data, so a client that loops until 6 stops here
    // instead of reading forever.
    EXPECT_EQ(c.boundary, 6u);
    EXPECT_TRUE(c.data.empty());
    Call(handle, 0x80000005);
    handle = nullptr;
    engine->clearFeeder();
  }
}

TEST_F(Scan, ReadBeforeLockIsAWrongSequence) {
  // Open is used in place of Prepare, so the handle is valid but nothing has been locked or set.
  handle = Open();
  ASSERT_NE(handle, nullptr);
  std::vector<BYTE> buffer(4096);
  std::size_t size = buffer.size();
  BSTR meta = nullptr;
  DWORD boundary = 77;
  EXPECT_EQ(read(handle, buffer.data(), &size, &meta, &boundary), 0);
  // Size and boundary must keep the caller's values; 77 is there only to show a write. This
  // differs from a failed job, which reports boundary 6.
  EXPECT_EQ(size, buffer.size());
  EXPECT_EQ(boundary, 77u);
  EXPECT_EQ(ErrorCode(std::u16string(plat::bstrView(meta))), 0x8007);
  // The record belongs to the caller. ErrorCode worked on a copy, so it can be freed now.
  plat::bstrFree(meta);
}

// Faults end the job with the engine's error; what came before is intact.
TEST_F(Scan, FaultsEndTheJobWithTheirError) {
  struct Row {
    const char* what;
    std::vector<sim::Sheet> sheets;
    int coverAfterChunks;  // -1: never
    // A value of 0 or more must match exactly; -1 accepts any code above 0 and below 0x8000.
    long error;
    DWORD pagesIntact;  // pages delivered whole before the fault
    std::u16string extra = u"";
  };
  const std::u16string detection =
      u"<Sensors><List><Item Name=\"Sensor\" ID=\"Ultrasonic\"><IsEnabled><Enum><Value IsCurrent=\"true\">On</Value>"
      u"</Enum></IsEnabled></Item></List></Sensors>";
  sim::Sheet jam = sim::Sheet::testPattern(2);
  jam.jamAtLine = 300;
  sim::Sheet multi = sim::Sheet::testPattern(2);
  multi.multifeed = true;
  // The jam and the multifeed are on the second sheet, so the first must arrive whole. The cover
  // opens before the fourth read, when the first page is still incomplete, so no whole page is
  // expected there.
  const Row rows[] = {
      {"feeder empty", {}, -1, 7, 0},
      {"jam on the second sheet", {sim::Sheet::testPattern(1), jam}, -1, -1, 1},
      {"multifeed on the second sheet", {sim::Sheet::testPattern(1), multi}, -1, 10, 1, detection},
      {"cover opened mid-page", {sim::Sheet::testPattern(1), sim::Sheet::testPattern(2)}, 3, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    engine->clearFeeder();
    engine->loadFeeder(row.sheets);
    Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100") + ImageSource(u"Back1", u"Gray2", u"100"),
                     row.extra));
    std::vector<Chunk> chunks;
    // The reads are made one by one so that the cover can be opened between two of them. The limit
    // of 5000 keeps a job that never ends from hanging the test.
    for (int i = 0; i < 5000; ++i) {
      if (i == row.coverAfterChunks) engine->setCoverOpen(true);
      chunks.push_back(ReadOne(0x100000));
      if (!chunks.back().ok || chunks.back().boundary == 6) break;
    }
    const Chunk& failed = chunks.back();
    ASSERT_EQ(failed.ok, 0);
    EXPECT_EQ(failed.boundary, 6u);
    EXPECT_TRUE(failed.data.empty());
    const long code = ErrorCode(failed.meta);
    if (row.error >= 0) {
      EXPECT_EQ(code, row.error);
    } else {
      EXPECT_GT(code, 0);
      EXPECT_LT(code, 0x8000);  // an engine error
    }
    // The failed chunk carries an error record and no lines, so it is removed before the lines are
    // decoded. The reference failed is invalid from here on, which is why its code was read first.
    chunks.pop_back();
    std::map<std::pair<DWORD, std::u16string>, DWORD> count;
    for (const Line& l : Lines(chunks)) {
      ASSERT_TRUE(l.decoded);
      EXPECT_EQ(l.origin.sheet, l.page);
      // Lines of a page that the fault cut short are checked too: they must decode and follow each
      // other without a gap.
      EXPECT_EQ(l.origin.line, (count[{l.page, l.side}]++));
    }
    for (DWORD p = 1; p <= row.pagesIntact; ++p) {
      EXPECT_EQ((count[{p, u"Front"}]), 1100u);
      EXPECT_EQ((count[{p, u"Back"}]), 1100u);
    }
    // Both resets run for every row, whatever its fault, so that neither an open cover nor a jam
    // carries over into the next round.
    engine->setCoverOpen(false);
    engine->clearJam();
    EXPECT_EQ(Status(), 2u);
    Call(handle, 0x80000005);
    handle = nullptr;
  }
}

TEST_F(Scan, CancelBetweenReadsEndsTheJob) {
  engine->loadFeederPattern(2);
  Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100")));
  // Boundary 1 on all three reads shows that the cancel comes in the middle of a side.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ReadOne(0x100000).boundary, 1u);
  EXPECT_EQ(Call(handle, kCancel).ok, 1);
  EXPECT_EQ(Status(), 2u);
  // The next read starts a new job with the sheet that is left.
  const std::vector<Chunk> chunks = ReadJob();
  ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
  EXPECT_EQ(chunks.back().boundary, 6u);
}

TEST_F(Scan, WarmingLampIsReportedAndTheNextReadStartsTheJob) {
  engine->loadFeederPattern(1);
  Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100")));
  engine->setLampWarming(true);
  const Chunk warming = ReadOne(0x100000);
  EXPECT_EQ(warming.ok, 0);
  EXPECT_EQ(ErrorCode(warming.meta), 0x800B);
  // The job that could not start still reports boundary 6, but the sheet must stay in the feeder:
  // only one was loaded, and the read after the warm-up has to deliver all 1100 lines of it.
  EXPECT_EQ(warming.boundary, 6u);
  EXPECT_EQ(Status(), 3u);
  engine->setLampWarming(false);
  const std::vector<Chunk> chunks = ReadJob();
  ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
  ExpectPattern(Lines(chunks), 1, false, 1100);
}

}  // namespace
}  // namespace lldexports
