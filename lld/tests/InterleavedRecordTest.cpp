// The record of a chunk that carries lines of both sides, line-interleaved: the scanner
// object of an engine that interleaves them describes a two-sided chunk as its read loop
// has it do, for odd and even pages, with and without side order information, and at the
// end of a raw and of a JPEG image.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/MSXML6StoreBSTR.h"
#include "lld/engine/PLXBrontelLLD.h"
#include "lld/settings/DeviceDataCache.h"
#include "platform/os/base/Text.h"
#include "testsupport/InterleavedRecords.h"
#include "testsupport/MachineRoot.h"

namespace {

// A window of 1000 colour pixels (3000 bytes a line) and 4000 lines of both sides at
// 300 dpi: 2000 lines a side. The stream's frame starts at 500 and 100 thousandths of an
// inch: 150 pixels, 30 lines.
constexpr DWORD kBytesPerLine = 3000;
constexpr DWORD kWindowLines = 4000;

// A scanner object of this engine family whose engine sends both sides of a page
// line-interleaved in one stream, grouped as sides says; no device. Its current settings
// are those of lldtest::InterleavedSettings.
class InterleavingScanner final : public CPLXBrontelLLD {
 public:
  InterleavingScanner(bool jpeg, const InterleavedSides& sides)
      : CPLXBrontelLLD(u"\\\\?\\usb#vid_3e8b&pid_5a17#interleaving#{6bdd1fc6-810f-11d0-bec7-08002be2092f}") {
    m_bLineInterleavedDuplex = true;
    m_bSideOrderInfo = sides.sideOrderInfo;
    m_dwLineGranularity = sides.lineGranularity;
    m_Settings.m_bstrCurrent = CComBSTR(lldtest::InterleavedSettings(jpeg));
  }
  CScannerSettings_BR& Settings() { return m_Settings; }

  // The record of one chunk of the job whose counts (this chunk's included) scan holds, as
  // the read loop asks for it; "" when the object makes none.
  std::u16string Describe(const WindowDescription& window, const ScanJobState& scan, DWORD lines, DWORD bytes,
                          bool endOfImage, DWORD reportedWidth, DWORD reportedLength) {
    m_scan = scan;
    return lldtest::RecordText([&](BSTR* record) {
      return GenerateMetaData(window, lines, bytes, endOfImage, record, u"ADF", reportedWidth, reportedLength, 0);
    });
  }
};

struct RecordCase {
  const char* name;
  ULONG page;
  InterleavedSides sides;
  bool jpeg;
  bool end;
  bool overScan;  // the engine truncates and the source has a top overscan (feeder bit clear)
  const char16_t* sideOrder;
  const char16_t* linesPerSide;
  const char16_t* lineOffset;
  const char16_t* length;
  const char16_t* imageSize;
  const char16_t* width;
};

// The record's text of an element, "<missing>" when it has none.
std::u16string ValueOf(MSXML6StoreBSTR& record, const std::u16string& path) {
  CComBSTR v;
  if (!record.GetValue((u"/Result/" + path).c_str(), std::addressof(v))) return u"<missing>";
  return std::u16string(v.view());
}

void SetTruncationAbility(BYTE abilityEx5) {
  std::lock_guard lock(g_CachedDataLock);
  g_CachedInquiry.AbilityEx5 = abilityEx5;
}

TEST(InterleavedRecord, OneRecordDescribesTheChunkOfBothSides) {
  testsupport::TempMachineRoot root;
  // Raw chunks: 32 lines of both sides (16 of each), the chunk's lines counted with the
  // front: 96 before the image's end, all 4000 at its end. JPEG chunks: 40000 bytes,
  // 120000 of the side's stream counted.
  // clang-format off
  const RecordCase cases[] = {
      {"odd page, side order given",    1, {true, 16},  false, false, true,  u"0", u"16", u"64",   u"0",    u"0",        u"1000"},
      {"even page, side order given",   2, {true, 8},   false, false, false, u"1", u"8",  u"64",   u"0",    u"0",        u"1000"},
      {"odd page, no side order",       3, {false, 16}, false, false, false, u"0", u"16", u"64",   u"0",    u"0",        u"1000"},
      {"even page, no side order",      4, {false, 8},  false, false, false, u"0", u"16", u"64",   u"0",    u"0",        u"1000"},
      {"end of a raw image",            2, {true, 16},  false, true,  false, u"1", u"16", u"3968", u"2000", u"11220000", u"1000"},
      {"end of a JPEG image",           1, {true, 16},  true,  true,  false, u"0", u"16", u"80000", u"1950", u"11220000", u"990"},
  };
  // clang-format on
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    InterleavingScanner scanner(c.jpeg, c.sides);
    SetTruncationAbility(c.overScan ? 0x04 : 0);
    scanner.Settings().m_nMainOverScanTop = c.overScan ? 40 : 0;
    const WindowDescription window = lldtest::InterleavedWindow(kBytesPerLine, kWindowLines);
    ScanJobState scan;
    scan.pageNumber = c.page;
    const DWORD lines = 32;
    const DWORD bytes = c.jpeg ? 40000 : lines * kBytesPerLine;
    scan.frontLines = c.end && !c.jpeg ? kWindowLines : 96;
    scan.frontBytes = c.jpeg ? 120000 : scan.frontLines * kBytesPerLine;
    const std::u16string text = scanner.Describe(window, scan, lines, bytes, c.end, 990, 1950);
    SetTruncationAbility(0);
    ASSERT_FALSE(text.empty()) << "no record";

    MSXML6StoreBSTR record;
    ASSERT_TRUE(record.Initialize() && record.ParseXML(CComBSTR(text).m_str) && record.SeekRootNode())
        << plat::toUtf8(text);
    const std::u16string page = plat::toUtf16(std::to_string(c.page));
    const std::pair<const char16_t*, std::u16string> expected[] = {
        {u"Address/Page", page},
        {u"Address/Side", u"Both"},
        {u"Address/ScanMode", u"Duplex"},
        {u"Address/SideOrder", c.sideOrder},
        {u"Address/LinesPerSide", c.linesPerSide},
        {u"Address/LineOffset", c.lineOffset},
        {u"Address/NumberOfLines", c.jpeg ? u"<missing>" : u"32"},
        {u"Address/ByteOffset", c.jpeg ? u"80000" : u"<missing>"},
        {u"Address/NumberOfBytes", c.jpeg ? u"40000" : u"<missing>"},
        {u"Address/OverScan", c.overScan ? u"On" : u"Off"},
        {u"Address/DocumentSource", u"ADF"},
        {u"Address/ImageSource", u""},
        {u"Address/Stream", u""},
        {u"Address/ImageSourceFrontSide", u"Front1"},
        {u"Address/ImageSourceBackSide", u"Back1"},
        {u"Address/StreamFrontSide", u"Color1"},
        {u"Address/StreamBackSide", u"Color2"},
        {u"Address/ImageFromTheStream", page},
        {u"Format/Pixels", u"RGB"},
        {u"Format/Interleave", u"Line"},
        {u"Format/Compression", u"None"},
        {u"Format/BytesPerLine", c.jpeg ? u"<missing>" : u"3000"},
        {u"Format/BitsPerPixel", u"24"},
        {u"ImageDimensions/Left", u"150"},
        {u"ImageDimensions/Top", u"30"},
        {u"ImageDimensions/Width", c.width},
        {u"ImageDimensions/Length", c.length},
        {u"Resolutions/X", u"300"},
        {u"EstimateLength", u"2000"},
        {u"EstimateImageSize", u"6000000"},
        {u"ImageSize", c.imageSize},
    };
    for (const auto& [path, value] : expected)
      EXPECT_EQ(plat::toUtf8(ValueOf(record, path)), plat::toUtf8(value)) << plat::toUtf8(path);
  }
}

}  // namespace
