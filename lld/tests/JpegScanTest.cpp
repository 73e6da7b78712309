// JPEG transfer through the exports, with a driver library whose device description
// offers it: each side of each page arrives as its own JPEG stream (the driver's
// header, the engine's coded data, the end marker), addressed in bytes by the chunks'
// records, and decodes to the window's size and the test pattern's content.
#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "lld/tests/ScanFixture.h"
#include "platform/os/base/Process.h"
#include "sim/JpegScan.h"
#include "sim/Paper.h"

namespace lldexports {
namespace {

// A decoded JPEG stream: its size, components and samples (RGB or gray, row by row).
struct Decoded {
  bool ok = false;
  int warnings = 0;
  unsigned width = 0, height = 0, components = 0;
  std::vector<std::uint8_t> samples;
};

struct DecodeErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int warnings = 0;
};

Decoded Decode(const std::vector<BYTE>& stream) {
  Decoded d;
  jpeg_decompress_struct cinfo{};
  DecodeErrors err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeErrors*>(c->err)->jump, 1); };
  err.mgr.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) ++reinterpret_cast<DecodeErrors*>(c->err)->warnings;
  };
  if (setjmp(err.jump) == 0) {
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    d.width = cinfo.output_width;
    d.height = cinfo.output_height;
    d.components = static_cast<unsigned>(cinfo.output_components);
    d.samples.resize(std::size_t{d.width} * d.height * d.components);
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = d.samples.data() + std::size_t{cinfo.output_scanline} * d.width * d.components;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    d.ok = true;
  }
  jpeg_destroy_decompress(&cinfo);
  d.warnings = err.warnings;
  return d;
}

// Mean absolute difference between the decoded image and the test pattern of one
// side of one sheet, over every sample.
double PatternDistance(const Decoded& d, std::uint32_t sheet, sim::Side side) {
  const std::size_t rowBytes = std::size_t{d.width} * d.components;
  std::vector<std::uint8_t> expected(rowBytes);
  std::uint64_t sum = 0;
  for (unsigned k = 0; k < d.height; ++k) {
    sim::pattern::renderLine({sheet, side, k}, expected,
                             d.components == 3 ? sim::Composition::Color : sim::Composition::Gray);
    const std::uint8_t* got = d.samples.data() + k * rowBytes;
    for (std::size_t i = 0; i < rowBytes; ++i) sum += static_cast<unsigned>(std::abs(int{got[i]} - int{expected[i]}));
  }
  return d.samples.empty() ? 1e9 : static_cast<double>(sum) / static_cast<double>(d.samples.size());
}

// The stream settings that turn JPEG transfer on.
std::u16string Jpeg(int ratio, int subsampling = 1) {
  return u"<Format><JPEGTransfer><Enum><Value IsCurrent=\"true\">On</Value></Enum></JPEGTransfer>"
         u"<CompressionRatio><Range><Value>" +
         plat::toUtf16(std::to_string(ratio)) +
         u"</Value></Range></CompressionRatio><CompressionSubSamping><Enum><Value IsCurrent=\"true\">" +
         plat::toUtf16(std::to_string(subsampling)) + u"</Value></Enum></CompressionSubSamping></Format>";
}

// The JPEG standard's zigzag order: entry k of a DQT segment is natural entry kZigzag[k].
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

class JpegScan : public Scan {
 protected:
  std::filesystem::path LibraryPath() const override { return ExtendedDescriptionDriverPath(); }
};

// One side's stream of one page as the chunks delivered it.
struct Stream {
  std::vector<BYTE> bytes;
  std::vector<std::size_t> chunks;  // indexes into the job's chunks
  long imageSize = 0, length = 0, width = 0;
  long bytesPerLine = 0;  // of the window, from the estimated size
  int ends = 0;           // chunks whose record says the image ended
};

// Joins the chunks by page and side, checking each record's byte addressing.
std::map<std::pair<long, std::u16string>, Stream> Streams(const std::vector<Chunk>& chunks) {
  std::map<std::pair<long, std::u16string>, Stream> streams;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (!c.ok) continue;
    SCOPED_TRACE("chunk " + std::to_string(i));
    MetaRecord r(c.meta);
    Stream& s = streams[{r.Int(u"Address/Page"), r.Get(u"Address/Side")}];
    EXPECT_EQ(r.Get(u"Format/Compression"), u"JPG");
    EXPECT_FALSE(r.Has(u"Address/NumberOfLines"));
    EXPECT_FALSE(r.Has(u"Format/BytesPerLine"));
    EXPECT_EQ(r.Int(u"Address/ByteOffset"), static_cast<long>(s.bytes.size()));
    EXPECT_EQ(r.Int(u"Address/LineOffset"), static_cast<long>(s.bytes.size()));
    EXPECT_EQ(r.Int(u"Address/NumberOfBytes"), static_cast<long>(c.data.size()));
    EXPECT_EQ(s.ends, 0) << "data after the end of its image";
    s.bytes.insert(s.bytes.end(), c.data.begin(), c.data.end());
    s.chunks.push_back(i);
    s.bytesPerLine = r.Int(u"EstimateImageSize") / std::max(r.Int(u"EstimateLength"), 1L);
    if (r.Int(u"ImageSize") != 0) {
      ++s.ends;
      s.imageSize = r.Int(u"ImageSize");
      s.length = r.Int(u"ImageDimensions/Length");
      s.width = r.Int(u"ImageDimensions/Width");
    }
  }
  return streams;
}

// Boundaries of a two-sided JPEG job: of a page's two images the one that ends first
// reports 2 (the front) or 1 (the back, with more of the front to come); the one that
// ends last reports the page's end, 3 or, on the last page, 6. Every other chunk
// reports 1.
void ExpectBoundaries(const std::vector<Chunk>& chunks,
                      const std::map<std::pair<long, std::u16string>, Stream>& streams, long pages) {
  std::vector<DWORD> expected(chunks.size(), 1);
  for (long page = 1; page <= pages; ++page) {
    ASSERT_TRUE(streams.count({page, u"Front"}) && streams.count({page, u"Back"})) << "page " << page;
    const std::size_t frontEnd = streams.at({page, u"Front"}).chunks.back();
    const std::size_t backEnd = streams.at({page, u"Back"}).chunks.back();
    const DWORD pageEnd = page == pages ? 6 : 3;
    expected[frontEnd] = frontEnd < backEnd ? 2 : pageEnd;
    expected[backEnd] = backEnd < frontEnd ? 1 : pageEnd;
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].boundary, expected[i]) << "chunk " << i;
}

struct JpegModeRow {
  const char* what;
  const char16_t* front;
  const char16_t* back;
  int subsampling;
  unsigned components;
  DWORD headerSize;
};

TEST_F(JpegScan, TwoSidedFeederJobDeliversEachSideAsItsOwnJpeg) {
  const JpegModeRow rows[] = {
      {"colour 2x2", u"Color1", u"Color2", 3, 3, 623},
      {"colour 2x1", u"Color1", u"Color2", 2, 3, 623},
      {"colour 1x1", u"Color1", u"Color2", 1, 3, 623},
      {"gray", u"Gray1", u"Gray2", 1, 1, 328},
  };
  for (const JpegModeRow& m : rows) {
    SCOPED_TRACE(m.what);
    // Sheets longer than the window: each side's image has the window's lines.
    engine->loadFeederPattern(2, 1, 14000);
    Prepare(Settings(u"ADF", ImageSource(u"Front1", m.front, u"100", Jpeg(74, m.subsampling)) +
                                 ImageSource(u"Back1", m.back, u"100", Jpeg(74, m.subsampling))));
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_FALSE(chunks.empty());
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    EXPECT_EQ(chunks.back().boundary, 6u);
    EXPECT_EQ(Status(), 2u);

    const auto streams = Streams(chunks);
    ASSERT_EQ(streams.size(), 4u);
    for (const auto& [key, s] : streams) {
      const auto& [page, side] = key;
      SCOPED_TRACE("page " + std::to_string(page) + " " + plat::toUtf8(side));
      ASSERT_FALSE(s.chunks.empty());
      // The first chunk is the driver's header alone, the last one carries the end marker.
      EXPECT_EQ(chunks[s.chunks.front()].data.size(), m.headerSize);
      EXPECT_EQ(chunks[s.chunks.front()].boundary, 1u);
      ASSERT_GE(s.bytes.size(), 4u);
      EXPECT_EQ(s.bytes[0], 0xFF);
      EXPECT_EQ(s.bytes[1], 0xD8);
      EXPECT_EQ(s.bytes[s.bytes.size() - 2], 0xFF);
      EXPECT_EQ(s.bytes.back(), 0xD9);
      // The last chunk's record tells the whole stream's size and the engine's image size.
      EXPECT_EQ(s.ends, 1);
      EXPECT_EQ(s.imageSize, static_cast<long>(s.bytes.size()));
      // The window's lines are whole pixels of the engine's 8-pixel bound: 856 at 100 dpi.
      const long pixels = s.bytesPerLine / m.components;
      EXPECT_EQ(pixels, 856);
      // Two-sided windows have whole 16-line steps of each side: 1104 lines.
      EXPECT_EQ(s.length, 1104);
      EXPECT_EQ(s.width, pixels);
      const bool front = side == u"Front";
      const std::map<std::u16string, std::u16string> fixed = {
          {u"Address/Image", u"1"},
          {u"Address/ScanMode", u"Duplex"},
          {u"Address/DocumentSource", u"ADF"},
          {u"Address/ImageSource", front ? u"Front1" : u"Back1"},
          {u"Address/Stream", front ? m.front : m.back},
          {u"Address/ImageFromTheStream", u"1"},
          {u"Format/BitsPerPixel", m.components == 3 ? u"24" : u"8"},
          {u"Resolutions/X", u"100"},
          {u"Resolutions/Y", u"100"},
          {u"EstimateLength", u"1104"},
      };
      for (std::size_t i : s.chunks) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        MetaRecord r(chunks[i].meta);
        for (const auto& [path, value] : fixed) EXPECT_EQ(r.Get(path), value) << plat::toUtf8(path);
        // Size and length only with the chunk that ends the image.
        if (i != s.chunks.back()) {
          EXPECT_EQ(r.Int(u"ImageDimensions/Length"), 0);
          EXPECT_EQ(r.Int(u"ImageSize"), 0);
        }
      }

      const Decoded d = Decode(s.bytes);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.warnings, 0);
      EXPECT_EQ(static_cast<long>(d.width), pixels);
      EXPECT_EQ(d.height, 1104u);
      EXPECT_EQ(d.components, m.components);
      // The content is this side of this sheet, within what JPEG coding changes.
      const sim::Side own = side == u"Front" ? sim::Side::Front : sim::Side::Back;
      const sim::Side other = own == sim::Side::Front ? sim::Side::Back : sim::Side::Front;
      const auto sheet = static_cast<std::uint32_t>(page);
      const double near = PatternDistance(d, sheet, own);
      EXPECT_LT(near, 8.0);
      EXPECT_GT(PatternDistance(d, sheet, other), 4 * near);
      EXPECT_GT(PatternDistance(d, sheet + 1, own), 2 * near);
    }

    ExpectBoundaries(chunks, streams, 2);

    Call(handle, 0x80000005);
    handle = nullptr;
    engine->clearFeeder();
  }
}

// A sheet with one side blank: the engine's stream of the blank side is much shorter,
// so that side's image ends first while the other side's data goes on alone.
class OneSideBlank final : public sim::SheetImage {
 public:
  explicit OneSideBlank(sim::Side blank) : m_blank(blank) {}
  void renderLine(std::uint32_t sheet, sim::Side side, std::uint32_t line, const sim::ScanWindow& window,
                  std::span<std::uint8_t> out) const override {
    if (side == m_blank) {
      sim::BlankImage().renderLine(sheet, side, line, window, out);
    } else {
      sim::TestPatternImage().renderLine(sheet, side, line, window, out);
    }
  }

 private:
  sim::Side m_blank;
};

TEST_F(JpegScan, SidesEndInEitherOrder) {
  const sim::Side rows[] = {sim::Side::Back, sim::Side::Front};
  for (const sim::Side blank : rows) {
    const bool backBlank = blank == sim::Side::Back;
    SCOPED_TRACE(backBlank ? "blank back" : "blank front");
    std::vector<sim::Sheet> sheets;
    for (std::uint32_t n = 1; n <= 2; ++n) {
      sim::Sheet sheet = sim::Sheet::testPattern(n, 14000);
      sheet.image = std::make_shared<OneSideBlank>(blank);
      sheets.push_back(sheet);
    }
    engine->loadFeeder(sheets);
    Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100", Jpeg(74)) +
                                 ImageSource(u"Back1", u"Gray2", u"100", Jpeg(74))));
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    const auto streams = Streams(chunks);
    ASSERT_EQ(streams.size(), 4u);
    ExpectBoundaries(chunks, streams, 2);
    for (const auto& [key, s] : streams) {
      const auto& [page, side] = key;
      SCOPED_TRACE("page " + std::to_string(page) + " " + plat::toUtf8(side));
      EXPECT_EQ(s.ends, 1);
      EXPECT_EQ(s.imageSize, static_cast<long>(s.bytes.size()));
      const Decoded d = Decode(s.bytes);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.warnings, 0);
      EXPECT_EQ(d.height, 1104u);
      const sim::Side own = side == u"Front" ? sim::Side::Front : sim::Side::Back;
      if (own == blank) {
        for (std::uint8_t v : d.samples) ASSERT_GE(v, 250);
      } else {
        EXPECT_LT(PatternDistance(d, static_cast<std::uint32_t>(page), own), 8.0);
      }
    }
    // The blank side's short stream ends first on every page.
    for (long page = 1; page <= 2; ++page) {
      const std::size_t blankEnd = streams.at({page, backBlank ? u"Back" : u"Front"}).chunks.back();
      const std::size_t patternEnd = streams.at({page, backBlank ? u"Front" : u"Back"}).chunks.back();
      EXPECT_LT(blankEnd, patternEnd) << "page " << page;
    }
    Call(handle, 0x80000005);
    handle = nullptr;
  }
}

// The quality the settings give scales the standard tables; the engine codes with the
// scaled tables and the header carries the same ones, so the image decodes right.
TEST_F(JpegScan, QualityScalesTheTablesOfTheEngineAndTheHeader) {
  struct Row {
    int ratio;  // quality = ratio x 68 / 100, within 1..92
    int scale;  // 5000 / quality below 50, else 200 - 2 x quality
    int firstLuminance;
  };
  const Row rows[] = {
      {74, 100, 16},   // quality 50: the standard tables as they stand
      {1, 5000, 255},  // quality 0 is taken as 1: every entry is at its limit
      {136, 16, 3},    // quality 92
      {40, 185, 30},   // quality 27
  };
  const sim::QuantTables standard = sim::standardQuantTables();
  for (const Row& row : rows) {
    SCOPED_TRACE("ratio " + std::to_string(row.ratio));
    engine->loadFeederPattern(1);
    Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100", Jpeg(row.ratio))));
    const std::vector<Chunk> chunks = ReadJob();
    ASSERT_EQ(chunks.back().ok, 1) << plat::toUtf8(chunks.back().meta);
    sim::QuantTables want{};
    for (std::size_t i = 0; i < want.size(); ++i)
      want[i] = static_cast<std::uint8_t>(std::clamp((standard[i] * row.scale + 50) / 100, 1, 255));
    EXPECT_EQ(want[0], row.firstLuminance);
    EXPECT_EQ(engine->jpegTables(), want);
    // Gray: one DQT segment (table 0) at offset 20, entries in zigzag order.
    const std::vector<BYTE>& header = chunks.front().data;
    ASSERT_EQ(header.size(), 328u);
    EXPECT_EQ(header[20], 0xFF);
    EXPECT_EQ(header[21], 0xDB);
    EXPECT_EQ(header[24], 0x00);
    for (int k = 0; k < 64; ++k) EXPECT_EQ(header[25 + k], want[kZigzag[k]]) << k;
    std::vector<BYTE> stream;
    for (const Chunk& c : chunks) stream.insert(stream.end(), c.data.begin(), c.data.end());
    const Decoded d = Decode(stream);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.warnings, 0);
    EXPECT_EQ(d.height, 1100u);
    Call(handle, 0x80000005);
    handle = nullptr;
  }
}

// A fault in the middle of a JPEG job ends it with the engine's error; the pages that
// came before are whole and decode.
TEST_F(JpegScan, FaultInTheMiddleOfAJobKeepsThePagesBefore) {
  struct Row {
    const char* what;
    bool jam;
    bool cover;  // opened after three chunks of the second page
  };
  const Row rows[] = {
      {"jam on the second sheet", true, false},
      {"cover opened on the second sheet", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sim::Sheet second = sim::Sheet::testPattern(2, 14000);
    if (row.jam) second.jamAtLine = 500;
    engine->clearFeeder();
    sim::Sheet first = sim::Sheet::testPattern(1, 14000);
    engine->loadFeeder({first, second});
    Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Color1", u"100", Jpeg(74)) +
                                 ImageSource(u"Back1", u"Color2", u"100", Jpeg(74))));
    std::vector<Chunk> chunks;
    int onSecond = -1;  // chunks read since the first page ended
    for (int i = 0; i < 5000; ++i) {
      if (row.cover && onSecond == 3) engine->setCoverOpen(true);
      chunks.push_back(ReadOne(0x100000));
      if (!chunks.back().ok || chunks.back().boundary == 6) break;
      if (onSecond >= 0) {
        ++onSecond;
      } else if (chunks.back().boundary == 3) {
        onSecond = 0;
      }
    }
    const Chunk failed = chunks.back();
    ASSERT_EQ(failed.ok, 0);
    EXPECT_EQ(failed.boundary, 6u);
    EXPECT_TRUE(failed.data.empty());
    const long code = ErrorCode(failed.meta);
    EXPECT_GT(code, 0);
    EXPECT_LT(code, 0x8000);  // an engine error
    chunks.pop_back();
    const auto streams = Streams(chunks);
    for (const char16_t* side : {u"Front", u"Back"}) {
      ASSERT_TRUE(streams.count({1, side}));
      const Stream& s = streams.at({1, side});
      EXPECT_EQ(s.ends, 1);
      const Decoded d = Decode(s.bytes);
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.warnings, 0);
      EXPECT_EQ(d.height, 1104u);
    }
    // The second page began and ended without an image.
    for (const auto& [key, s] : streams) {
      if (key.first == 2) {
        EXPECT_EQ(s.ends, 0);
      }
    }
    engine->setCoverOpen(false);
    engine->clearJam();
    EXPECT_EQ(Status(), 2u);  // locked, no job
    Call(handle, 0x80000005);
    handle = nullptr;
  }
}

// A chunk buffer that cannot take the header is refused before anything is read.
TEST_F(JpegScan, BufferSmallerThanTheHeaderIsRefused) {
  engine->loadFeederPattern(2);
  Prepare(Settings(u"ADF", ImageSource(u"Front1", u"Gray1", u"100", Jpeg(74))));
  const Chunk c = ReadOne(300);
  EXPECT_EQ(c.ok, 0);
  EXPECT_EQ(ErrorCode(c.meta), 0x8002);
  EXPECT_EQ(c.boundary, 6u);
  EXPECT_TRUE(c.data.empty());
  EXPECT_EQ(Status(), 2u);
  // The next call starts the job again, with the next sheet, and delivers the header.
  const Chunk header = ReadOne(0x100000);
  EXPECT_EQ(header.ok, 1);
  EXPECT_EQ(header.data.size(), 328u);
}

}  // namespace
}  // namespace lldexports
