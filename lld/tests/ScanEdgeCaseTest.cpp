// Scan preparation cases through the exports: the lamp's status decides whether a job
// starts, the feeder's background is scanned again only for a new kind of window, the
// tone curve goes into the gamma tables the engine gets, a line-art threshold remaps
// them, a page may end with a read that brings no data, and the dropout filter reaches
// the window.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "lld/tests/ScanFixture.h"
#include "sim/ScanWindow.h"

namespace lldexports {
namespace {

constexpr DWORD kUnlock = 0x80000002;
constexpr DWORD kClose = 0x80000005;

// How many commands with this opcode (and, for READ and SEND, data type) the engine
// saw from index from on.
std::size_t CountCommands(const std::vector<sim::CommandRecord>& log, std::size_t from, BYTE opcode,
                          int dataType = -1) {
  std::size_t n = 0;
  for (std::size_t i = from; i < log.size(); ++i) {
    const auto& cdb = log[i].commandBlock;
    if (cdb.empty() || cdb[0] != opcode) continue;
    if (dataType >= 0 && (cdb.size() < 3 || cdb[2] != dataType)) continue;
    ++n;
  }
  return n;
}

// Windows set for a one-line scan of the feeder's backing.
std::size_t BackgroundScans(const std::vector<sim::CommandRecord>& log, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from; i < log.size(); ++i) {
    if (log[i].commandBlock.empty() || log[i].commandBlock[0] != 0x24) continue;
    const auto parsed = sim::parseWindow(log[i].dataOut);
    if (const auto* w = std::get_if<sim::ScanWindow>(&parsed); w && w->backingScan()) ++n;
  }
  return n;
}

using ScanEdges = Scan;

TEST_F(ScanEdges, LampStatusDecidesWhetherTheJobStarts) {
  struct Row {
    const char* what;
    void (sim::Fl5180Engine::*fault)(bool);
    long error;
    DWORD status;
  };
  const Row rows[] = {
      {"warming up (2)", &sim::Fl5180Engine::setLampWarming, 0x800B, 3},
      {"lamp fault (3)", &sim::Fl5180Engine::setLampFailed, 42, 2},
  };
  Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100")));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    engine->loadFeederPattern(1);
    ((*engine).*row.fault)(true);
    const std::size_t from = engine->commandLog().size();
    const Chunk c = ReadOne(0x100000);
    EXPECT_EQ(c.ok, 0);
    EXPECT_EQ(ErrorCode(c.meta), row.error);
    EXPECT_EQ(c.boundary, 6u);
    EXPECT_EQ(Status(), row.status);
    // Nothing was fed: no unit reserved, no scan started.
    const auto log = engine->commandLog();
    EXPECT_EQ(CountCommands(log, from, 0x16), 0u);
    EXPECT_EQ(CountCommands(log, from, 0x1B), 0u);
    EXPECT_EQ(engine->feederCount(), 1u);
    // Once the lamp is ready the next read starts the job.
    ((*engine).*row.fault)(false);
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    EXPECT_EQ(chunks.back().boundary, 6u);
  }
}

// An engine that does not switch its lamp on for each job: a lamp that is off (0) is
// reported as warming up, and the driver never switches it itself.
class ScanWithoutLampSwitching : public Scan {
 protected:
  void ConfigureEngine(sim::EngineConfig& config) override { config.profile.inquiry.abilityEx1 = 0x00; }
};

TEST_F(ScanWithoutLampSwitching, LampThatIsOffIsReportedAsWarmingUp) {
  engine->loadFeederPattern(1);
  Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100")));
  const std::size_t from = engine->commandLog().size();
  const Chunk c = ReadOne(0x100000);
  EXPECT_EQ(c.ok, 0);
  EXPECT_EQ(ErrorCode(c.meta), 0x800B);
  EXPECT_EQ(Status(), 3u);
  const auto log = engine->commandLog();
  EXPECT_EQ(CountCommands(log, from, 0x2A, 0xA0), 0u);  // no lamp switching
  EXPECT_EQ(CountCommands(log, from, 0x28, 0xA0), 1u);  // one lamp status read
  EXPECT_FALSE(engine->lampOn());
}

// The background costs a feeder cycle: a job scans it only when its resolution,
// composition or sides differ from the window prepared last, and after every lock.
TEST_F(ScanEdges, BackgroundIsScannedOnlyForANewKindOfWindow) {
  struct Row {
    const char* what;
    std::u16string imageSources;
    bool relock;
    std::size_t scans;
  };
  const Row rows[] = {
      {"first job after the lock", ImageSource(u"Front1", u"Gray1", u"100"), false, 1},
      {"same window", ImageSource(u"Front1", u"Gray1", u"100"), false, 0},
      {"same window again", ImageSource(u"Front1", u"Gray1", u"100"), false, 0},
      {"other resolution", ImageSource(u"Front1", u"Gray1", u"150"), false, 1},
      {"other composition", ImageSource(u"Front1", u"Color1", u"150"), false, 1},
      {"both sides", ImageSource(u"Front1", u"Color1", u"150") + ImageSource(u"Back1", u"Color2", u"150"), false, 1},
      {"same two-sided window", ImageSource(u"Front1", u"Color1", u"150") + ImageSource(u"Back1", u"Color2", u"150"),
       false, 0},
      {"same window after a new lock",
       ImageSource(u"Front1", u"Color1", u"150") + ImageSource(u"Back1", u"Color2", u"150"), true, 1},
  };
  Prepare(u"");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    engine->loadFeederPattern(1);  // a continuous job reads the feeder empty
    if (row.relock) {
      ASSERT_EQ(Call(handle, kUnlock).ok, 1);
      const DWORD wait = 0;
      ASSERT_EQ(Call(handle, kLock, nullptr, false, &wait, 4).ok, 1);
    }
    const Outcome set = Call(handle, kSetCurrent, Settings(u"ADF", row.imageSources).c_str(), false);
    ASSERT_EQ(set.ok, 1) << plat::toUtf8(set.record.view());
    const std::size_t from = engine->commandLog().size();
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    EXPECT_EQ(chunks.back().boundary, 6u);
    EXPECT_EQ(BackgroundScans(engine->commandLog(), from), row.scans);
  }
}

// Line art: the threshold turns the stream's gamma tables by the brightness curve
// b = 255 - threshold: entry e/255 becomes e x (1 + d) for d = (b - 128) / 128 below 0,
// else e + (1 - e) x d. Each entry of the engine's 16-bit tables keeps its zero high byte.
TEST_F(ScanEdges, LineArtThresholdRemapsTheGammaTables) {
  auto lineArt = [](int threshold) {
    return Settings(u"ADF",
                    ImageSource(u"Front1", u"Mono1", u"100",
                                u"<ImageQuality><Threshold><Range><Value>" + plat::toUtf16(std::to_string(threshold)) +
                                    u"</Value></Range></Threshold></ImageQuality>"));
  };
  auto tablesFor = [&](int threshold) {
    const Outcome set = Call(handle, kSetCurrent, lineArt(threshold).c_str(), false);
    EXPECT_EQ(set.ok, 1) << plat::toUtf8(set.record.view());
    engine->loadFeederPattern(1);
    const std::vector<Chunk> chunks = ReadJob();
    EXPECT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    std::vector<std::vector<std::uint8_t>> tables;
    for (unsigned c = 0; c < 3; ++c) tables.push_back(engine->gammaTable(c));
    return tables;
  };
  Prepare(u"");
  // Threshold 127 gives d = 0: the stream's tables as they are.
  const auto base = tablesFor(127);
  ASSERT_EQ(base[0].size(), 512u);
  struct Row {
    int threshold;
  };
  for (const Row row : {Row{255}, Row{1}, Row{64}}) {
    SCOPED_TRACE("threshold " + std::to_string(row.threshold));
    const double d = ((255.0 - row.threshold) - 128.0) / 128.0;
    const auto got = tablesFor(row.threshold);
    for (unsigned c = 0; c < 3; ++c) {
      ASSERT_EQ(got[c].size(), 512u);
      for (std::size_t i = 0; i < 512; i += 2) {
        EXPECT_EQ(got[c][i], 0) << "high byte of entry " << i / 2;
        const double e = base[c][i + 1] / 255.0;
        const double mapped = d < 0 ? e * (1 + d) : e + (1 - e) * d;
        EXPECT_EQ(got[c][i + 1], static_cast<std::uint8_t>(255.0 * mapped)) << "entry " << i / 2;
      }
    }
    if (row.threshold == 255) {
      for (unsigned c = 0; c < 3; ++c) {
        for (std::size_t i = 1; i < 512; i += 2) EXPECT_EQ(got[c][i], 0) << i;
      }
    }
  }
  Call(handle, kClose);
  handle = nullptr;
}

// An engine that ends a page at a chunk boundary answers the READ of the page's last
// bytes with GOOD and reports the end with the next READ, which brings no data. The
// page ends there as any other: every line of the short sheet delivered once.
TEST_F(ScanEdges, PageEndingAtAChunkBoundaryEndsWithAnEmptyRead) {
  struct Row {
    const char* what;
    std::u16string imageSources;
    bool twoSided;
    DWORD bytesPerLine;  // 850 pixels at 100 dpi, rounded to the engine's boundary of 8
    DWORD chunkLines;    // what the buffer holds; a two-sided chunk is at most 32 lines
    DWORD sheetLines;    // a whole number of chunks, shorter than the window's 1100
  };
  const Row rows[] = {
      {"gray, one side", ImageSource(u"Front1", u"Gray1", u"100"), false, 856, 100, 500},
      {"colour, two sides", ImageSource(u"Front1", u"Color1", u"100") + ImageSource(u"Back1", u"Color2", u"100"), true,
       3 * 856, 32, 320},
  };
  engine->setEndOfPageOnNextRead(true);
  Prepare(u"");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome set = Call(handle, kSetCurrent, Settings(u"ADF", row.imageSources).c_str(), false);
    ASSERT_EQ(set.ok, 1) << plat::toUtf8(set.record.view());
    ASSERT_TRUE(engine->loadFeeder({sim::Sheet::testPattern(1, row.sheetLines * 12)}));
    const std::size_t from = engine->commandLog().size();
    const std::vector<Chunk> chunks = ReadJob(row.chunkLines * row.bytesPerLine);
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    EXPECT_EQ(chunks.back().boundary, 6u);
    ExpectPattern(Lines(chunks), 1, row.twoSided, row.sheetLines);
    // Each side's end came with a READ that brought nothing.
    const auto log = engine->commandLog();
    std::size_t emptyEnds = 0;
    for (std::size_t i = from; i < log.size(); ++i) {
      const auto& cdb = log[i].commandBlock;
      if (cdb.size() > 2 && cdb[0] == 0x28 && cdb[2] == 0x00 && log[i].status == 0x02 &&
          log[i].sense.code.asc == 0x80 && log[i].sense.code.ascq == 0x04 && log[i].sense.information == 0)
        ++emptyEnds;
    }
    EXPECT_EQ(emptyEnds, row.twoSided ? 2u : 1u);
  }
}

// The dropout filter of a gray or line-art stream goes into the window's source byte
// beside the source bits (0xC0 feeder, 0x40 flatbed): 0x08 red, 0x10 green, 0x18 blue,
// 0x30 none. A colour stream has 0x20 whatever the filter. The built-in description
// offers no filter but "None": these jobs run on the test copy that offers them all.
class ScanWithFilters : public Scan {
 protected:
  std::filesystem::path LibraryPath() const override { return ExtendedDescriptionDriverPath(); }
};

TEST_F(ScanWithFilters, EachFilterReachesTheWindow) {
  struct Row {
    const char16_t* source;
    const char16_t* imageSource;
    const char16_t* stream;
    const char16_t* filter;
    BYTE adf;
  };
  const Row rows[] = {
      {u"ADF", u"Front1", u"Gray1", u"None", 0xF0},      {u"ADF", u"Front1", u"Gray1", u"Red", 0xC8},
      {u"ADF", u"Front1", u"Gray1", u"Green", 0xD0},     {u"ADF", u"Front1", u"Gray1", u"Blue", 0xD8},
      {u"ADF", u"Front1", u"Mono1", u"Red", 0xC8},       {u"ADF", u"Front1", u"Mono1", u"Green", 0xD0},
      {u"ADF", u"Front1", u"Mono1", u"Blue", 0xD8},      {u"Flatbed", u"Front2", u"Gray3", u"Red", 0x48},
      {u"Flatbed", u"Front2", u"Gray3", u"Green", 0x50}, {u"Flatbed", u"Front2", u"Mono3", u"Blue", 0x58},
      {u"ADF", u"Front1", u"Color1", u"Red", 0xE0},      {u"ADF", u"Front1", u"Color1", u"None", 0xE0},
  };
  Prepare(u"");
  for (const Row& row : rows) {
    SCOPED_TRACE(plat::toUtf8(std::u16string(row.stream) + u" " + row.filter));
    const std::u16string filter = u"<ImageQuality><Filters><Enum><Value IsCurrent=\"true\">" +
                                  std::u16string(row.filter) + u"</Value></Enum></Filters></ImageQuality>";
    const Outcome set =
        Call(handle, kSetCurrent,
             Settings(row.source, ImageSource(row.imageSource, row.stream, u"100", filter)).c_str(), false);
    ASSERT_EQ(set.ok, 1) << plat::toUtf8(set.record.view());
    engine->loadFeederPattern(1);
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    const std::optional<sim::ScanWindow> window = engine->window();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(static_cast<int>(window->adf), static_cast<int>(row.adf));
    engine->clearFeeder();
  }
}

// The level the brightness curve gives entry i at neutral contrast and gamma, in the
// steps of the driver's curve: v + (1 - v) x d for d = (b - 128) / 128 at or above 0,
// else v x (1 + d).
std::uint16_t BrightnessLevel(unsigned i, int brightness) {
  const double d = (brightness - 128) / 128.0;
  double v = i / 255.0;
  v = d < 0 ? v * (1 + d) : v + (1 - v) * d;
  double h = v > 0.5 ? 1 - v : v;
  if (v > 0.5) h = 1 - h;
  const double out = h * 255;
  return static_cast<std::uint16_t>(out >= 255 ? 255 : out > 0 ? static_cast<int>(out) : 0);
}

// The tone curve goes into each entry's level. An engine whose ASIC shading table type
// is neither 0x80 nor 0x81 takes 16-bit entries, 0x00 then the level; the others take
// one byte per entry.
class ScanGammaTables : public Scan, public ::testing::WithParamInterface<std::uint8_t> {
 protected:
  void ConfigureEngine(sim::EngineConfig& config) override { config.profile.inquiry.asicShadingTableType = GetParam(); }
};

TEST_P(ScanGammaTables, ToneCurveGoesIntoEachEntrysLevel) {
  const bool wide = GetParam() != 0x80 && GetParam() != 0x81;
  struct Row {
    const char* what;
    const char16_t* stream;
    int brightness;
  };
  const Row rows[] = {
      {"gray, brighter", u"Gray1", 200},
      {"colour, darker", u"Color1", 60},
      {"gray, brightest", u"Gray1", 255},
  };
  Prepare(u"");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::u16string brightness = u"<ImageQuality><Brightness><Range><Value>" +
                                      plat::toUtf16(std::to_string(row.brightness)) +
                                      u"</Value></Range></Brightness></ImageQuality>";
    const Outcome set = Call(handle, kSetCurrent,
                             Settings(u"ADF", ImageSource(u"Front1", row.stream, u"100", brightness)).c_str(), false);
    ASSERT_EQ(set.ok, 1) << plat::toUtf8(set.record.view());
    engine->loadFeederPattern(1);
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    for (unsigned c = 0; c < 3; ++c) {
      EXPECT_EQ(engine->gammaTable(c).size(), wide ? 512u : 256u) << "colour " << c;
      const std::vector<std::uint16_t> levels = engine->gammaLevels(c);
      ASSERT_EQ(levels.size(), 256u) << "colour " << c;
      for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ(levels[i], BrightnessLevel(i, row.brightness)) << "colour " << c << " entry " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ShadingTableTypes, ScanGammaTables, ::testing::Values(std::uint8_t{0x00}, std::uint8_t{0x80}),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           return info.param == 0x80 ? std::string("EightBitEntries")
                                                     : std::string("SixteenBitEntries");
                         });

}  // namespace
}  // namespace lldexports
