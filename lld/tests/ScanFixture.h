// Test fixture for scanning through the exports: a locked scanner with current
// settings, chunk reads until the job ends, the values of a chunk's metadata record,
// and the test pattern's proof of where each delivered line came from.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/MSXML6StoreBSTR.h"
#include "sim/TestPattern.h"
#include "testsupport/ExportsFixture.h"

namespace lldexports {

inline constexpr DWORD kLock = 0x90000001;
inline constexpr DWORD kSetCurrent = 0xC000000D;
inline constexpr DWORD kCancel = 0x80000010;
inline constexpr DWORD kStatus = 0x88000008;

struct Chunk {
  int ok = 0;
  std::vector<BYTE> data;
  std::u16string meta;  // the chunk's record, or the result record of a failed call
  DWORD boundary = 0;
};

// Values of a record by element path ("Address/Page").
class MetaRecord {
 public:
  explicit MetaRecord(const std::u16string& xml) {
    CComBSTR text(std::u16string_view{xml});
    m_ok = m_store.Initialize() && m_store.ParseXML(text) && m_store.SeekRootNode();
  }
  std::u16string Get(const std::u16string& path) {
    CComBSTR v;
    if (!m_ok || !m_store.GetValue((u"/*/" + path).c_str(), std::addressof(v))) return u"<missing>";
    return std::u16string(v.view());
  }
  long Int(const std::u16string& path) { return std::stol(plat::toUtf8(Get(path))); }
  bool Has(const std::u16string& path) { return Get(path) != u"<missing>"; }

 private:
  MSXML6StoreBSTR m_store;
  bool m_ok = false;
};

// An image source with one set stream; extra goes into the stream's item.
inline std::u16string ImageSource(const std::u16string& id, const std::u16string& stream, const std::u16string& res,
                                  const std::u16string& extra = u"") {
  return u"<Item Name=\"ImageSource\" ID=\"" + id + u"\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" +
         stream +
         u"\" IsSet=\"true\"><Frame><Top>0</Top><Left>0</Left><Width>8500</Width><Length>11000</Length>"
         u"</Frame><Resolutions><Enum><Value IsCurrent=\"true\">" +
         res + u"</Value></Enum></Resolutions>" + extra + u"</Item></List></Streams></Item>";
}

// Settings that select one document source with the given image sources.
inline std::u16string Settings(const std::u16string& source, const std::u16string& imageSources,
                               const std::u16string& extra = u"", bool withFlatbed = false) {
  return u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"" + source + u"\" IsSet=\"true\">" +
         extra + u"<ImageSources><List>" + imageSources + u"</List></ImageSources></Item>" +
         (withFlatbed ? u"<Item Name=\"DocumentSource\" ID=\"Flatbed\" IsSet=\"true\"/>" : u"") +
         u"</List></DocumentSources></Scanner>";
}

// The test copy of the driver library whose description also offers JPEG transfer and
// the dropout filters.
inline std::filesystem::path ExtendedDescriptionDriverPath() {
  return plat::mainExecutablePath().parent_path() / "extended-description" / "FL5180V.dll";
}

class Scan : public ScannerTest {
 protected:
  // Open, lock and, when given, set the current settings.
  void Prepare(const std::u16string& settings) {
    handle = Open();
    ASSERT_NE(handle, nullptr);
    const DWORD wait = 0;
    ASSERT_EQ(Call(handle, kLock, nullptr, false, &wait, 4).ok, 1);
    if (!settings.empty()) {
      Outcome o = Call(handle, kSetCurrent, settings.c_str(), false);
      ASSERT_EQ(o.ok, 1) << plat::toUtf8(o.record.view());
    }
  }

  Chunk ReadOne(std::size_t size) {
    Chunk c;
    c.data.assign(size, 0xCC);
    std::size_t actual = size;
    BSTR meta = nullptr;
    c.ok = read(handle, c.data.data(), &actual, &meta, &c.boundary);
    c.data.resize(actual);
    if (meta) {
      c.meta = std::u16string(plat::bstrView(meta));
      plat::bstrFree(meta);
    }
    return c;
  }

  // Reads until a call ends the job or fails.
  std::vector<Chunk> ReadJob(std::size_t size = 0x100000) {
    std::vector<Chunk> chunks;
    for (int i = 0; i < 5000; ++i) {
      chunks.push_back(ReadOne(size));
      if (!chunks.back().ok || chunks.back().boundary == 6) break;
    }
    return chunks;
  }

  DWORD Status() {
    DWORD s = 0;
    std::size_t size = 4;
    Call(handle, kStatus, nullptr, false, nullptr, 0, &s, &size);
    return s;
  }
};

struct Line {
  DWORD page;
  std::u16string side;
  sim::pattern::LineOrigin origin;
  bool decoded;
};

// Every line of the successful chunks with the place its record gives it, read as its
// record declares it (colour lines interleaved by "Line" are planes, laid out here as the
// pixels a user sees); checks that each record's offsets continue its side's lines and
// that each line is its origin's whole pattern line.
inline std::vector<Line> Lines(const std::vector<Chunk>& chunks) {
  std::vector<Line> out;
  std::map<std::pair<long, std::u16string>, long> next;
  for (const Chunk& c : chunks) {
    if (!c.ok) continue;
    MetaRecord r(c.meta);
    const long j = r.Int(u"Format/BytesPerLine");
    const long n = r.Int(u"Address/NumberOfLines");
    const std::u16string side = r.Get(u"Address/Side");
    const long page = r.Int(u"Address/Page");
    EXPECT_EQ(static_cast<long>(c.data.size()), n * j);
    EXPECT_EQ(r.Int(u"Address/LineOffset"), (next[{page, side}])) << "page " << page;
    next[{page, side}] += n;
    const bool rgb = r.Get(u"Format/Pixels") == u"RGB";
    const bool planes = rgb && r.Get(u"Format/Interleave") == u"Line";
    for (long i = 0; i < n; ++i) {
      const std::span<const BYTE> sent(c.data.data() + i * j, static_cast<std::size_t>(j));
      const std::vector<BYTE> line =
          planes ? sim::pattern::pixelsFromPlanes(sent) : std::vector<BYTE>(sent.begin(), sent.end());
      const auto origin = sim::pattern::decodeLine(line);
      const bool whole =
          origin && sim::pattern::lineMatches(line, *origin, rgb ? sim::Composition::Color : sim::Composition::Gray);
      out.push_back({static_cast<DWORD>(page), side, origin.value_or(sim::pattern::LineOrigin{}), whole});
    }
  }
  return out;
}

// Every line arrived once, in order, on its side: line k of a side of page p is line
// k of that side of sheet p.
inline void ExpectPattern(const std::vector<Line>& lines, DWORD pages, bool twoSided, DWORD linesPerSide) {
  std::map<std::pair<DWORD, std::u16string>, DWORD> count;
  for (const Line& l : lines) {
    ASSERT_TRUE(l.decoded) << "page " << l.page;
    const DWORD k = count[{l.page, l.side}]++;
    EXPECT_EQ(l.origin.sheet, l.page);
    EXPECT_EQ(l.origin.side == sim::Side::Back ? u"Back" : u"Front", l.side);
    EXPECT_EQ(l.origin.line, k);
  }
  for (DWORD p = 1; p <= pages; ++p) {
    EXPECT_EQ((count[{p, u"Front"}]), linesPerSide) << "page " << p;
    EXPECT_EQ((count[{p, u"Back"}]), twoSided ? linesPerSide : 0u) << "page " << p;
  }
}

inline long ErrorCode(const std::u16string& record) { return MetaRecord(record).Int(u"ErrorCode"); }

}  // namespace lldexports
