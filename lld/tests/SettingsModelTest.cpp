// The settings model on the built-in device description: the description itself, the
// device's values in it, current settings read back and changed with XML, and the
// window descriptors derived from them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "lld/settings/DeviceDataCache.h"
#include "lld/settings/DeviceDescription.h"
#include "lld/settings/ScannerSettings_BR.h"
#include "platform/os/base/Text.h"
#include "platform/os/registry/Key.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/SettingsRecords.h"

namespace {

using lldtest::TestInquiry;
using lldtest::TestNVM;

// Reads values out of an XML text.
class Xml {
 public:
  // A null or unparsable text does not fail the test here but clears ok(), which a test should
  // assert before trusting a query. EXPECT is used because fatal assertions do not work in
  // constructors.
  explicit Xml(BSTR text) {
    EXPECT_TRUE(m_store.Initialize());
    m_ok = text != nullptr && m_store.ParseXML(text);
  }
  bool ok() const { return m_ok; }
  std::u16string Value(const char16_t* xpath) {
    CComBSTR value;
    m_store.SeekRootNode();
    return m_store.GetValue(xpath, std::addressof(value)) ? std::u16string(value.view()) : u"<none>";
  }
  // SetContext already stands on the first match, so the loop counts before it moves on. No match
  // gives 0.
  int Count(const char16_t* xpath) {
    int count = 0;
    m_store.SeekRootNode();
    if (m_store.SetContext(xpath)) {
      do ++count;
      while (m_store.GoToNextSelected());
    }
    return count;
  }
  // Where several nodes match, the value comes from the one SetContext stops on: with both
  // document sources present, that is ADF.
  std::u16string Attribute(const char16_t* xpath, const char16_t* name) {
    CComBSTR value;
    m_store.SeekRootNode();
    if (!m_store.SetContext(xpath) || !m_store.GetAttribute(name, std::addressof(value))) return u"<none>";
    return std::u16string(value.view());
  }

 private:
  MSXML6StoreBSTR m_store;
  bool m_ok = false;
};

class SettingsModel : public ::testing::Test {
 protected:
  void SetUp() override { lldtest::PrepareSettings(m_settings); }
  // The two version texts end up in the description: the first as TWAINDSVersion, the second as
  // DriverVersion. A further call starts again from the built-in description, so tests with rows
  // call it once per row to undo the row before.
  bool Init() { return m_settings.Init(TestInquiry(), TestNVM(), u"2, 0, 0, 1", u"3, 1, 0, 7", nullptr); }
  // Returns SetCurrent's code. In these tests 0 means taken as sent, 0x800C taken with
  // corrections, and 0x8004 or 0x8006 refused with nothing changed.
  DWORD Set(const std::u16string& xml) {
    CComBSTR text(std::u16string_view{xml});
    return m_settings.SetCurrent(text);
  }
  std::u16string Current() { return std::u16string(m_settings.m_bstrCurrent.view()); }

  testsupport::TempMachineRoot m_root;
  CScannerSettings_BR m_settings;
};

// Front of an XPath that names one stream by its ID at each level. Tests append "/Frame" or a
// "//..." part to look inside that stream alone.
constexpr char16_t kMono1[] =
    u"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]/ImageSources/List/Item[@ID=\"Front1\"]/Streams/List/"
    u"Item[@ID=\"Mono1\"]";

TEST(DeviceDescription, ResourceIsUtf16WithMarkAndCrLf) {
  const std::span<const BYTE> bytes = FindXmlResource(IDR_XML_SUPPORTED_SETTINGS);
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xFE);
  // In UTF-16, low byte first, the final CR LF takes four bytes, 0D 00 0A 00, so CR sits four from
  // the end and LF two.
  EXPECT_EQ(bytes[bytes.size() - 4], '\r');
  EXPECT_EQ(bytes[bytes.size() - 2], '\n');
  // An unknown resource number gives an empty span.
  EXPECT_TRUE(FindXmlResource(111).empty());

  CComBSTR text;
  ASSERT_TRUE(LoadXmlResource(IDR_XML_SUPPORTED_SETTINGS, std::addressof(text)));
  // The byte order mark belongs to the resource and is not handed on with the text.
  EXPECT_NE(text.view().front(), u'\xFEFF');
  EXPECT_TRUE(text.view().starts_with(u"<Scanner Name=\"Orbek Feedlark 5180\">"));
  Xml xml(text);
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(xml.Count(u"//Item[@Name=\"Stream\"]"), 9);
  EXPECT_EQ(xml.Count(u"//Item[@Name=\"Stream\"][@IsSet=\"true\"]"), 3);
  // An item path with an ID at every level names one node.
  EXPECT_EQ(xml.Count((std::u16string(kMono1) + u"/Frame").c_str()), 1);
  // Grayscale and black-and-white streams carry only a Gray table, colour ones no Gray.
  EXPECT_EQ(xml.Count(u"//Item[@Type=\"Color\"]//EightBit/Gray"), 0);
  EXPECT_EQ(xml.Count(u"//Item[@Type=\"Color\"]//EightBit/Red"), 3);
  // Nine streams less the three colour ones leave six, with one table each.
  EXPECT_EQ(xml.Count(u"//Item[@Type!=\"Color\"][@Name=\"Stream\"]//EightBit/*"), 6);
  EXPECT_EQ(xml.Count(u"//Enum[not(Value[@IsCurrent=\"true\"])]"), 0);
  EXPECT_EQ(xml.Count(u"/Scanner/*[@xmlns]"), 0);  // xmlns is a declaration, not an attribute
}

TEST_F(SettingsModel, NothingBeforeInit) {
  EXPECT_EQ(m_settings.GetSupported(), nullptr);
  EXPECT_FALSE(m_settings.UpdateCurrent());
  EXPECT_EQ(m_settings.m_strDriverVersion, u"X, X, X, X");
}

TEST_F(SettingsModel, DeviceValuesInTheDescription) {
  ASSERT_TRUE(Init());
  // Init also fills the device data cache, which is global and not part of the settings object;
  // the power time test reads from it.
  EXPECT_TRUE(g_bCachedDataValid);
  BSTR supported = m_settings.GetSupported();
  ASSERT_NE(supported, nullptr);
  Xml xml(supported);
  // The caller owns the text from GetSupported(). Xml has parsed it in its constructor, so it can
  // be freed before the queries.
  plat::bstrFree(supported);
  ASSERT_TRUE(xml.ok());
  // The ids appear in decimal: 0x5A17 is 23063 and 0x3E8B is 16011. DateOfFirstScan and
  // DatOfFirstScan are two separate elements with different values, so neither can stand in for
  // the other.
  struct Expect {
    const char16_t* element;
    const char16_t* value;
  };
  // clang-format off
  const Expect expected[] = {
      {u"ProductName", u"Orbek Feedlark 5180"}, {u"VendorName", u"Orbek Incorporated"},
      {u"ModelID", u"23063"},                   {u"VendorID", u"16011"},
      {u"ScannerModel", u"FL5180"},             {u"SerialNumber", u"FL5180ABC0001"},
      {u"FirmwareVersion", u"1.23"},            {u"DriverVersion", u"3, 1, 0, 7"},
      {u"TWAINDSVersion", u"2, 0, 0, 1"},       {u"DateOfManufacture", u"2011 03 09"},
      {u"DateOfFirstScan", u"2012 10 01"},      {u"DatOfFirstScan", u"2010 12 28"},
      {u"PadScanCount", u"11"},                 {u"RollerScanCount", u"55"},
      {u"ADFSimplexCount", u"22"},              {u"ADFDuplexCount", u"33"},
      {u"ADFMultifeedCount", u"66"},            {u"ADFJamCount", u"77"},
      {u"FlatbedScanCount", u"44"},             {u"CanUpdateFirmware", u"0"},
      {u"SleepTimeout/Range/Value", u"20"},     {u"OffTimeout/Range/Value", u"120"},
  };
  // clang-format on
  for (const Expect& e : expected) {
    EXPECT_EQ(xml.Value((u"/Scanner/HardwareSettings/" + std::u16string(e.element)).c_str()), e.value)
        << plat::toUtf8(e.element);
  }
  EXPECT_EQ(xml.Attribute(u"//SleepTimeout/Range/Value", u"Minimum"), u"1");
  EXPECT_EQ(xml.Attribute(u"//SleepTimeout/Range/Value", u"Maximum"), u"240");
  EXPECT_EQ(xml.Attribute(u"//OffTimeout/Range/Value", u"Maximum"), u"4320");
  EXPECT_EQ(xml.Count(u"//SeparationRollerScanCount | //ADFCount"), 0);
  // The three added elements close HardwareSettings.
  EXPECT_EQ(xml.Value(u"/Scanner/HardwareSettings/*[last()-2]/self::ProductName"), u"Orbek Feedlark 5180");
  // The step self::DateOfFirstScan matches if the last child has that name, so one query checks
  // both place and name; the ProductName query does the same for the third child from the end.
  EXPECT_EQ(xml.Value(u"/Scanner/HardwareSettings/*[last()]/self::DateOfFirstScan"), u"2012 10 01");
  // Not the installed version, which is 1.23 in the table above.
  EXPECT_EQ(m_settings.GetDefaultFirmwareVersion(), u"0.12");
  EXPECT_TRUE(m_settings.m_bAdfAndFlatbed);
}

TEST_F(SettingsModel, CurrentSettingsKeepOnlyCurrentValues) {
  ASSERT_TRUE(Init());
  Xml current(m_settings.m_bstrCurrent);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current.Count(u"//Limits | //Indicators | //Buttons | //Controls"), 0);
  // The values that are not current are dropped, so an Enum is left with exactly one Value.
  EXPECT_EQ(current.Count(u"//Enum[count(Value) != 1]"), 0);
  EXPECT_EQ(current.Count(u"//Item[@ID=\"Ultrasonic\"]"), 1);
  EXPECT_EQ(current.Count(u"//Item[@ID=\"PaperPresentADF\"] | //Item[@ID=\"Back1\"]"), 0);
  // Two of the description's nine streams remain.
  EXPECT_EQ(current.Count(u"//Item[@Name=\"Stream\"]"), 2);
  EXPECT_EQ(current.Value(u"//DocumentSourceModes/Enum/Value"), u"FixedMultiSource");
  // Sending them back unchanged is accepted and changes no value: the descriptor stays,
  // and a second round gives the same text (attribute order and table indentation
  // may differ from the resource's after the first).
  const WindowDescription window = *m_settings.GetWindowDescription();
  EXPECT_EQ(Set(Current()), 0u);
  EXPECT_EQ(std::memcmp(m_settings.GetWindowDescription(), &window, sizeof window), 0);
  // The second round is compared with the text after the first and not with the one Init() made,
  // because the first may reorder attributes or change indentation.
  const std::u16string once = Current();
  EXPECT_EQ(Set(once), 0u);
  EXPECT_EQ(Current(), once);
}

// The registry's DisableButtons bits take document sources away.
TEST_F(SettingsModel, DisableButtonsRestrictsSources) {
  struct Row {
    DWORD value;
    int sources;
    const char16_t* remaining;
    bool adfAndFlatbed;
  };
  // Bit 0x8000 removes the ADF and bit 0x4000 the flatbed. With both set (0xC000) the flatbed
  // still stays, so there is a source left. 0x1234 has neither bit, so both sources remain and the
  // first one found is ADF.
  const Row rows[] = {{0x8000, 1, u"Flatbed", false},
                      {0xC000, 1, u"Flatbed", false},
                      {0x4000, 1, u"ADF", false},
                      {0x1234, 2, u"ADF", true}};
  for (const Row& row : rows) {
    namespace reg = plat::registry;
    reg::Key key;
    // The driver reads the value in the 32-bit view.
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, u"Software\\Merrowind\\FL5180",
                               reg::KEY_ALL_ACCESS | reg::KEY_WOW64_32KEY, key),
              0u);
    // Written before Init(), which has to take it into account. The key lives in the test's
    // machine root and the next row overwrites the value.
    ASSERT_EQ(key.setDword(u"DisableButtons", row.value), 0u);
    ASSERT_TRUE(Init()) << row.value;
    BSTR supported = m_settings.GetSupported();
    Xml xml(supported);
    plat::bstrFree(supported);
    EXPECT_EQ(xml.Count(u"//Item[@Name=\"DocumentSource\"]"), row.sources) << row.value;
    EXPECT_EQ(xml.Attribute(u"//Item[@Name=\"DocumentSource\"]", u"ID"), row.remaining) << row.value;
    EXPECT_EQ(m_settings.m_bAdfAndFlatbed, row.adfAndFlatbed) << row.value;
    if (row.sources == 1) {
      // With one source left there is a single source mode, and it must also be marked as the
      // default.
      EXPECT_EQ(xml.Count(u"//DocumentSourceModes/Enum/Value"), 1);
      EXPECT_EQ(xml.Attribute(u"//DocumentSourceModes/Enum/Value", u"IsDefault"), u"true");
    }
  }
}

// A request that sets one element of the stream Mono1 of the ADF.
std::u16string MonoRequest(const std::u16string& inner) {
  // Names each level by ID and marks it as set, which is how a request addresses one stream.
  // Flatbed is listed as set too, but without content of its own.
  return u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\"><ImageSources><List>"
         u"<Item Name=\"ImageSource\" ID=\"Front1\" IsSet=\"true\"><Streams><List>"
         u"<Item Name=\"Stream\" ID=\"Mono1\" IsSet=\"true\">" +
         inner +
         u"</Item></List></Streams></Item></List></ImageSources></Item>"
         u"<Item Name=\"DocumentSource\" ID=\"Flatbed\" IsSet=\"true\"/></List></DocumentSources></Scanner>";
}

// Gives a bare Value without limits; the range it is checked against comes from the description.
std::u16string RangeXml(const char16_t* name, const char16_t* value) {
  return u"<ImageQuality><" + std::u16string(name) + u"><Range><Value>" + value + u"</Value></Range></" + name +
         u"></ImageQuality>";
}

std::u16string FrameXml(const char16_t* edges) { return u"<Frame>" + std::u16string(edges) + u"</Frame>"; }

TEST_F(SettingsModel, ValuesCorrectedAndReportedAsAdjusted) {
  struct Row {
    const char* what;
    std::u16string inner;
    DWORD result;
    const char16_t* xpath;  // under the stream Mono1 of the current settings
    const char16_t* value;
  };
  // Out-of-range numbers move to the nearest limit: brightness 300 to 255 and 0 to 1, gamma 0.3 to
  // 0.5. Gamma 1.05 falls back to the step 1.0. A resolution that is not offered, or none marked
  // current, leaves 200; of two marked current the first wins. A frame starting at 30000 has its
  // length cut to 6000, ending at 36000. A missing Left becomes 0. An empty OverScan reads back as
  // Off and does not count as a correction.
  const Row rows[] = {
      {"brightness above the range", RangeXml(u"Brightness", u"300"), 0x800C, u"//Brightness/Range/Value", u"255"},
      {"brightness below the range", RangeXml(u"Brightness", u"0"), 0x800C, u"//Brightness/Range/Value", u"1"},
      {"brightness accepted", RangeXml(u"Brightness", u"140"), 0, u"//Brightness/Range/Value", u"140"},
      {"gamma off the step", RangeXml(u"GammaCorrection", u"1.05"), 0x800C, u"//GammaCorrection/Range/Value", u"1.0"},
      {"gamma below the range", RangeXml(u"GammaCorrection", u"0.3"), 0x800C, u"//GammaCorrection/Range/Value", u"0.5"},
      {"resolution not offered", u"<Resolutions><Enum><Value IsCurrent=\"true\">250</Value></Enum></Resolutions>",
       0x800C, u"//Resolutions/Enum/Value", u"200"},
      {"two current values",
       u"<Resolutions><Enum><Value IsCurrent=\"true\">300</Value><Value "
       u"IsCurrent=\"true\">600</Value></Enum></Resolutions>",
       0x800C, u"//Resolutions/Enum/Value", u"300"},
      {"no current value", u"<Resolutions><Enum><Value>300</Value></Enum></Resolutions>", 0x800C,
       u"//Resolutions/Enum/Value", u"200"},
      {"frame length beyond the feeder",
       FrameXml(u"<Top>30000</Top><Left>0</Left><Width>8500</Width><Length>11000</Length>"), 0x800C, u"//Frame/Length",
       u"6000"},
      {"frame without top and left", FrameXml(u"<Width>8000</Width><Length>9000</Length>"), 0x800C, u"//Frame/Left",
       u"0"},
      {"frame overscan",
       FrameXml(u"<Top OverScan=\"On\">0</Top><Left OverScan=\"\">0</Left><Width>8500</Width><Length>11000</Length>"),
       0, u"//Frame/Left/@OverScan", u"Off"},
  };
  for (const Row& row : rows) {
    // Starts each row from the defaults. Without it the 300 set by the row with two current values
    // would still be there when the next row expects 200.
    ASSERT_TRUE(Init());
    EXPECT_EQ(Set(MonoRequest(row.inner)), row.result) << row.what;
    Xml current(m_settings.m_bstrCurrent);
    EXPECT_EQ(current.Value((std::u16string(kMono1) + row.xpath).c_str()), row.value) << row.what;
  }
}

TEST_F(SettingsModel, RejectedRequestsChangeNothing) {
  std::u16string shortTable;
  // Builds 255 entries, one fewer than the 256 a gamma table needs.
  for (int i = 0; i < 255; ++i) shortTable += (i ? u" " : u"") + std::u16string(u"0x10");
  struct Row {
    const char* what;
    std::u16string request;
    DWORD result;
  };
  // The codes differ by cause: text that does not parse, or a set item the description lacks,
  // gives 0x8004, while a table or matrix of the wrong form gives 0x8006. The last two rows carry
  // IDs with quotes in them, which must be treated as plain names that match no item. XPath 1.0
  // has no escape inside a literal, so a value holding both kinds of quote cannot be written as
  // one literal.
  const Row rows[] = {
      {"not XML", u"<Scanner><Broken>", 0x8004},
      {"short gamma table",
       MonoRequest(u"<ImageQuality><Gamma><EightBit><Gray>" + shortTable +
                   u"</Gray></EightBit></Gamma></ImageQuality>"),
       0x8006},
      {"bad matrix",
       MonoRequest(u"<ImageQuality><Matrix><TwelveBitMatrix>0x400</TwelveBitMatrix></Matrix></ImageQuality>"), 0x8006},
      {"unknown item set",
       u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"Tray\" "
       u"IsSet=\"true\"/></List></DocumentSources></Scanner>",
       0x8004},
      // An ID that would select the flatbed if it were pasted into the path.
      {"ID with XPath in it",
       u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID='x\"] | "
       u"/Scanner/DocumentSources/List/Item[@ID=\"Flatbed' IsSet=\"true\"/></List></DocumentSources></Scanner>",
       0x8004},
      {"ID with both quotes",
       u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"a'&quot;] | //Item[@ID='ADF\" "
       u"IsSet=\"true\"/></List></DocumentSources></Scanner>",
       0x8004},
  };
  ASSERT_TRUE(Init());
  // Kept through all rows and freed after the loop, as each row compares its own copy with this
  // one by content.
  BSTR before = m_settings.GetSupported();
  const std::u16string current = Current();
  for (const Row& row : rows) {
    EXPECT_EQ(Set(row.request), row.result) << row.what;
    BSTR after = m_settings.GetSupported();
    // Both texts are checked, since a request refused halfway must leave neither the description
    // nor the current settings partly changed.
    EXPECT_EQ(plat::bstrView(after), plat::bstrView(before)) << row.what;
    plat::bstrFree(after);
    EXPECT_EQ(Current(), current) << row.what;
  }
  plat::bstrFree(before);
  // Paths the description lacks are skipped.
  EXPECT_EQ(Set(u"<Scanner><Nothing><Range><Value>3</Value></Range></Nothing></Scanner>"), 0u);
}

TEST_F(SettingsModel, PowerTimesGoToTheCachedNVRAM) {
  ASSERT_TRUE(Init());
  const std::u16string request =
      u"<Scanner><HardwareSettings><SleepTimeout><Range><Value>5</Value></Range></SleepTimeout>"
      u"<OffTimeout><Range><Value>3</Value></Range></OffTimeout></HardwareSettings></Scanner>";
  EXPECT_EQ(Set(request), 0u);
  EXPECT_EQ(CachedNVMData().PowerSavingTime, 5);
  // The off time asked for, 3, is shorter than the sleep time of 5, so 5 is cached for the device.
  // The settings text keeps the 3 that was sent.
  EXPECT_EQ(CachedNVMData().PowerOffTime, 5);
  Xml current(m_settings.m_bstrCurrent);
  EXPECT_EQ(current.Value(u"//OffTimeout/Range/Value"), u"3");
}

// Expected descriptor: the fixed bytes of every conversion, then the row's own.
struct WindowRow {
  const char* what;
  std::u16string request;
  bool secondSource;
  WORD res;
  // In 1/1200 inch, while request frames are in 1/1000 inch, so values grow by 6/5: 8500 becomes
  // 10200 and 11000 becomes 13200.
  DWORD xStart, yStart, width, length;
  BYTE imageComp, bitsPerChannel;
  WORD halftone;
  BYTE adf;
  // Worked out from window and resolution. A width of 10200 at 200 dpi is 10200 * 200 / 1200 =
  // 1700 pixels; at one bit each that is 212.5 bytes, rounded up to 213. Colour at 300 dpi has
  // 2550 pixels of three bytes, 7650 in all. The length 13200 at 200 dpi gives 2200 lines.
  DWORD bytesPerLine, lines;
  BYTE setCapEx1, pagesPerJob;
};

WindowDescription Expected(const WindowRow& row) {
  // Starts zeroed, and the tests compare whole structures with memcmp, so a field not set below is
  // expected to be zero in the real descriptor.
  WindowDescription d = {};
  d.XRes = d.YRes = row.res;
  d.XStart = row.xStart;
  d.YStart = row.yStart;
  d.Width = row.width;
  d.Length = row.length;
  d.Brightness = 128;
  d.Contrast = 128;
  d.Threshold = 128;
  d.ImageComp = row.imageComp;
  d.BitsPerChannel = row.bitsPerChannel;
  d.HalftoneNum = row.halftone;
  d.RIF = 3;
  d.VendorSP = 0xFF;
  d.VSPLength = 24;
  d.ADF = row.adf;
  d.Highlight = 255;
  d.Shadow = 0;
  // PixelNum carries bytes per line and not pixels: 213 for a line of 1700 one-bit pixels.
  d.PixelNum = static_cast<WORD>(row.bytesPerLine);
  d.LineNum = static_cast<WORD>(row.lines);
  d.RExposure = d.GExposure = d.BExposure = 100;
  d.SetCapEx1 = row.setCapEx1;
  d.PagesPerJob = row.pagesPerJob;
  return d;
}

// Builds a request for one source. imageSources may hold several items joined together, as for
// duplex; flatbedSet is either kWithFlatbed or empty, which leaves the named source as the only
// one.
std::u16string StreamRequest(const char16_t* source, const char16_t* imageSources, const char16_t* flatbedSet) {
  return u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"" + std::u16string(source) +
         u"\" IsSet=\"true\"><ImageSources><List>" + imageSources + u"</List></ImageSources></Item>" + flatbedSet +
         u"</List></DocumentSources></Scanner>";
}

std::u16string ImageSource(const char16_t* id, const char16_t* stream, const char16_t* res, const char16_t* frame) {
  return u"<Item Name=\"ImageSource\" ID=\"" + std::u16string(id) +
         u"\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" + stream + u"\" IsSet=\"true\"><Frame>" +
         frame + u"</Frame><Resolutions><Enum><Value IsCurrent=\"true\">" + res +
         u"</Value></Enum></Resolutions></Item></List></Streams></Item>";
}

// A Letter page in thousandths of an inch, 8.5 by 11 inches.
constexpr char16_t kFullFrame[] = u"<Top>0</Top><Left>0</Left><Width>8500</Width><Length>11000</Length>";
constexpr char16_t kWithFlatbed[] = u"<Item Name=\"DocumentSource\" ID=\"Flatbed\" IsSet=\"true\"/>";

TEST_F(SettingsModel, WindowDescriptorsForSettings) {
  // The narrow ADF frame is centred on the 8500 wide feeder: (8500 - 6000) / 2 = 1250, which is
  // 1500 in 1/1200 inch, although the request says Left 0. The flatbed frame stays where it was
  // asked for: Left 1000 gives 1200 and Top 500 gives 600. Duplex rounds its 2200 lines up to a
  // multiple of 16, 2208, and doubles them for the two sides to 4416.
  const WindowRow rows[] = {
      {"resource: ADF black and white 200", u"", true, 200, 0, 0, 10200, 13200, 0, 1, 0, 0xF0, 213, 2200, 0x80, 0},
      {"ADF colour 300",
       StreamRequest(u"ADF", ImageSource(u"Front1", u"Color1", u"300", kFullFrame).c_str(), kWithFlatbed), true, 300, 0,
       0, 10200, 13200, 5, 8, 127, 0xE0, 7650, 3300, 0x80, 0},
      {"ADF gray 600 narrow frame, centred",
       StreamRequest(u"ADF",
                     ImageSource(u"Front1", u"Gray1", u"600",
                                 u"<Top>1000</Top><Left>0</Left><Width>6000</Width><Length>5500</Length>")
                         .c_str(),
                     kWithFlatbed),
       true, 600, 1500, 1200, 7200, 6600, 2, 8, 127, 0xF0, 3600, 3300, 0x80, 0},
      {"ADF duplex black and white",
       StreamRequest(
           u"ADF",
           (ImageSource(u"Front1", u"Mono1", u"200", kFullFrame) + ImageSource(u"Back1", u"Mono2", u"200", kFullFrame))
               .c_str(),
           kWithFlatbed),
       true, 200, 0, 0, 10200, 13200, 0, 1, 0, 0xF0, 213, 4416, 0x90, 0},
      {"flatbed alone, gray 150",
       StreamRequest(u"Flatbed",
                     ImageSource(u"Front2", u"Gray3", u"150",
                                 u"<Top>500</Top><Left>1000</Left><Width>4000</Width><Length>5000</Length>")
                         .c_str(),
                     u""),
       false, 150, 1200, 600, 4800, 6000, 2, 8, 127, 0x70, 600, 750, 0x00, 1},
  };
  for (const WindowRow& row : rows) {
    ASSERT_TRUE(Init());
    // Set again after each Init() and before the request is applied. Its effect shows in the
    // duplex row; the one-sided rows keep line counts such as 2200 that are no multiple of 16.
    m_settings.m_dwLineGranularity = 16;
    // The first row has no request and checks the descriptor that Init() alone produces.
    if (!row.request.empty()) {
      ASSERT_EQ(Set(row.request), 0u) << row.what;
    }
    const WindowDescription expected = Expected(row);
    EXPECT_EQ(std::memcmp(m_settings.GetWindowDescription(), &expected, sizeof expected), 0) << row.what;
    EXPECT_EQ(m_settings.m_bHasSecondSource, row.secondSource) << row.what;
  }
  // The flatbed as second source of the unchanged description.
  ASSERT_TRUE(Init());
  // Switching the flag is enough to get the flatbed's descriptor, without another Set(). Frame and
  // resolution equal those of the first row, and what differs is the ADF byte, SetCapEx1 and
  // PagesPerJob.
  m_settings.m_bUseSecondSource = true;
  WindowRow flatbed = {"", u"", true, 200, 0, 0, 10200, 13200, 0, 1, 0, 0x70, 213, 2200, 0x00, 1};
  const WindowDescription expected = Expected(flatbed);
  EXPECT_EQ(std::memcmp(m_settings.GetWindowDescription(), &expected, sizeof expected), 0);
  EXPECT_EQ(m_settings.GetCurrentSourceID(), u"Flatbed");
}

TEST(SettingsTables, GammaCurveMatrixAndTables) {
  // At both ends the result has to stay within a byte: 255 must not wrap round to a small value,
  // nor 0 to a large one.
  EXPECT_EQ(CPLXScannerSettingsBase::ApplyGammaCurve(255, 255, 128, 1.0), 255);
  EXPECT_EQ(CPLXScannerSettingsBase::ApplyGammaCurve(0, 1, 128, 1.0), 0);
  // Gamma 2.0 takes the square root of the level: 255 * sqrt(128 / 255) is about 180.7, and the
  // fraction is cut off.
  EXPECT_EQ(CPLXScannerSettingsBase::ApplyGammaCurve(128, 128, 128, 2.0), 180);
  for (int level = 0; level < 256; ++level) {
    // With 128, 128 and gamma 1.0 the curve changes nothing, for each of the 256 levels.
    EXPECT_EQ(CPLXScannerSettingsBase::ApplyGammaCurve(static_cast<BYTE>(level), 128, 128, 1.0), level);
  }
  CScannerSettings_BR settings;
  std::u16string table;
  // Writes the 256 entries 0x00 to 0xFF. Two blanks before the entry with index 7 check that the
  // parser accepts a run of blanks as one separator.
  for (int i = 0; i < 256; ++i)
    table += plat::toUtf16((i ? (i == 7 ? "  " : " ") : "") + std::string("0x") + "0123456789ABCDEF"[i / 16] +
                           "0123456789ABCDEF"[i % 16]);
  BYTE out[kGammaTableBytes];
  EXPECT_TRUE(settings.ParseGamma(table.c_str(), out));
  // The extra entry in front does not fit in a byte and also brings the count to 257.
  EXPECT_FALSE(settings.ParseGamma((u"0x100 " + table).c_str(), out));
  WORD matrix[9];
  // Nine entries in one line, blank-separated, fill the matrix in reading order, so the second one
  // lands in matrix[1].
  EXPECT_TRUE(settings.ParseMatrix(u"0x12B 0x24B 0x072 0x12B 0x24B 0x072 0x12B 0x24B 0x072", matrix));
  EXPECT_EQ(matrix[1], 0x24B);
  EXPECT_EQ(CPLXScannerSettingsBase::ParseDoubleC(u"1.5"), 1.5);
}

}  // namespace
