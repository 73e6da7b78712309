// The window descriptor: a gray flatbed page byte for byte, the rules of each field as a
// table of cases against the scanner's INQUIRY data, the scan modes without a window and
// the descriptor's dump lines.
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/ErrorCode.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScriptedIo.h"
#include "devcore/transport/IoObject.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// Checks how scan parameters and the scanner's INQUIRY data become the 71 bytes of a window
// descriptor. Tests start from GrayPage(), change single fields or cached INQUIRY bytes, run the
// conversion on a ScriptedIo, and compare the result with literal bytes, the error code or the
// log. The INQUIRY cache, the log and the global gErrorCode outlive a single conversion, so a test
// that converts more than once resets them or notes the log's length first. GoogleTest builds a
// new fixture for each test, so io is not carried from one test to the next.
class WindowDescription : public LogTest {
 protected:
  // Level 6 gives the full dump that EveryNamedFieldIsDumpedInOrder expects; at level 4 most of
  // those lines are missing.
  void SetUp() override { StartLog(6); }
  // Converts p with whatever the INQUIRY cache holds at that moment, so a test must set cache
  // bytes before calling this. The check inside is an EXPECT because GoogleTest's ASSERT macros
  // cannot be used in a function that returns a value; after a failure the buffer is still
  // returned and compared.
  Bytes Describe(const ScanParam& p, bool background = false) {
    // The filler is neither zero nor a value the tables expect, so a byte the conversion skips
    // shows up as 0xEE instead of passing for a written zero.
    Bytes descriptor(kWindowDescSize, 0xEE);
    EXPECT_TRUE(io.ParamToWindowDescription(p, descriptor.data(), background));
    return descriptor;
  }
  ScriptedIo io;
};

TEST_F(WindowDescription, AGrayPageFromTheGlass) {
  // Numbers go high byte first: 0x01 0x2C is 300. Start and size count 1200 units to the inch:
  // 2550 pixels at 300 dpi are 8.5 inches, or 10200 units, and 3300 lines give 13200. The 0x1D at
  // byte 41 is 29, the number of bytes that follow it up to the end at 71. Brightness and contrast
  // are stored with 128 added, so 0x94 stands for 20 and 0x76 for -10.
  const Bytes expected = {
      0x00, 0x00,                                      // window identifier, reserved
      0x01, 0x2C, 0x01, 0x2C,                          // 300 x 300 dpi
      0x00, 0x00, 0x00, 0x78, 0x00, 0x00, 0x00, 0xF0,  // start 120, 240
      0x00, 0x00, 0x27, 0xD8, 0x00, 0x00, 0x33, 0x90,  // size 10200 x 13200
      0x94, 0x80, 0x76,                                // brightness, threshold, contrast
      0x02, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00,        // gray, 8 bits, pattern 0, RIF, bit order
      0x00, 0x00, 0x10, 0x68, 0x00, 0x00, 0x00, 0x00,  // no compression, paper length 4200
      0xFF, 0x1D, 0x50, 0xFF, 0x00,                    // vendor part: ADF, highlight, shadow
      0x09, 0xF6, 0x0C, 0xE4, 0x00, 0x00,              // 2550 bytes x 3300 lines, no transparency
      0x00, 0x64, 0x00, 0x64, 0x00, 0x64,              // exposures
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  };
  // Stops the test on a miscounted literal, before the comparison below reports it as a difference
  // in content.
  ASSERT_EQ(expected.size(), kWindowDescSize);
  // Comparing the whole vector also proves that the reserved and zero bytes are really written.
  EXPECT_EQ(Describe(GrayPage()), expected);
}

// Rows that need a device capability set its INQUIRY bit through q; sibling rows leave it clear
// and expect the option to be dropped. Duplex options 0x8180, for example, turn byte 57 from 0x10
// into 0x13 only with bit 0x20 of INQUIRY byte 128 and scan method 4. Other rows show that the
// extended options also need bit 15 of ExtScanParam and do not apply on the glass.
TEST_F(WindowDescription, EachFieldFollowsTheParametersAndTheInquiryData) {
  // One row: a change to the gray page and the INQUIRY cache, and the descriptor bytes it must
  // lead to. Bytes a row does not list are not checked.
  struct Case {
    const char* what;
    std::function<void(ScanParam&, BYTE* inquiry)> setUp;
    bool background;
    // Offsets count from 0 in the descriptor. Several short runs let a row check fields that lie
    // far apart, such as the low and high bytes of one count.
    std::vector<std::pair<std::size_t, Bytes>> expected;  // offset, bytes
  };
  // Bytes 45 and 46 hold bytes per line for 2550 pixels: lineart gives 2550 / 8 = 318, rounded
  // down (0x013E), 24-bit colour 7650 (0x1DE2) and 16-bit gray 5100 (0x13EC). Halftone pattern 3
  // of 4 goes out as 2, while 0 and 5, both outside 1 to 4, go out as 4. Duplex with 5 pages gives
  // 2 in byte 62, and the 3300 lines double to 6600 (0x19C8) unless the device counts both sides.
  const Case cases[] = {
      {"halftone, pattern 0 of 4",
       [](ScanParam& p, BYTE* q) { p.ScanMode = 1, p.BitsPerPixel = 1, q[63] = 4; },
       false,
       {{25, {0x01, 0x01, 0x00, 0x04}}}},
      {"halftone, pattern 3 of 4",
       [](ScanParam& p, BYTE* q) { p.ScanMode = 1, p.HTPatternNo = 3, q[63] = 4; },
       false,
       {{27, {0x00, 0x02}}}},
      {"halftone, pattern 5 of 4",
       [](ScanParam& p, BYTE* q) { p.ScanMode = 1, p.HTPatternNo = 5, q[63] = 4; },
       false,
       {{27, {0x00, 0x04}}}},
      {"gray takes no pattern",
       [](ScanParam& p, BYTE* q) { p.HTPatternNo = 3, q[63] = 4; },
       false,
       {{27, {0x00, 0x00}}}},
      {"lineart",
       [](ScanParam& p, BYTE*) { p.ScanMode = 0, p.BitsPerPixel = 1; },
       false,
       {{25, {0x00, 0x01}}, {45, {0x01, 0x3E}}}},
      {"colour of mode 3 is told as colour, whatever the filter",
       [](ScanParam& p, BYTE*) { p.ScanMode = 3, p.BitsPerPixel = 24; },
       false,
       {{25, {0x05, 0x08}}, {32, {0x00, 0x00}}, {42, {0x60}}, {45, {0x1D, 0xE2}}}},
      {"24-bit colour",
       [](ScanParam& p, BYTE*) { p.ScanMode = 4, p.BitsPerPixel = 24; },
       false,
       {{25, {0x05, 0x08}}, {32, {0x00, 0x00}}, {42, {0x60}}, {45, {0x1D, 0xE2}}}},
      {"48-bit colour", [](ScanParam& p, BYTE*) { p.ScanMode = 4, p.BitsPerPixel = 48; }, false, {{26, {0x0C}}}},
      {"16-bit gray", [](ScanParam& p, BYTE*) { p.BitsPerPixel = 16; }, false, {{26, {0x0C}}, {45, {0x13, 0xEC}}}},
      {"YCbCr",
       [](ScanParam& p, BYTE*) { p.ScanMode = 6, p.BitsPerPixel = 16; },
       false,
       {{25, {0x05, 0x08}}, {32, {0x01, 0x00}}, {42, {0x60}}, {65, {0x00}}}},
      {"JPEG colour",
       [](ScanParam& p, BYTE*) { p.ScanMode = 8, p.BitsPerPixel = 24; },
       false,
       {{25, {0x05}}, {32, {0x02, 0x02}}, {42, {0x60}}, {65, {80}}}},
      {"JPEG colour, first and last", [](ScanParam& p, BYTE*) { p.ScanMode = 7; }, false, {{32, {0x02, 0x01}}}},
      {"JPEG colour, mode 10", [](ScanParam& p, BYTE*) { p.ScanMode = 10; }, false, {{32, {0x02, 0x04}}}},
      {"JPEG colour, mode 9, own table",
       [](ScanParam& p, BYTE*) { p.ScanMode = 9, p.ExtScanParam = 0x0001; },
       false,
       {{32, {0x03, 0x03}}}},
      {"JPEG gray takes the filter bits",
       [](ScanParam& p, BYTE*) { p.ScanMode = 11, p.ColorFilter = 3; },
       false,
       {{25, {0x02}}, {32, {0x02, 0x04}}, {42, {0x58}}, {65, {80}}}},
      {"filter 0", [](ScanParam& p, BYTE*) { p.ColorFilter = 0; }, false, {{42, {0x50}}}},
      {"filter 0 with the extra filter bit",
       [](ScanParam& p, BYTE* q) { p.ColorFilter = 0, q[52] = 0x80; },
       false,
       {{42, {0x70}}}},
      {"filter 1", [](ScanParam& p, BYTE*) { p.ColorFilter = 1; }, false, {{42, {0x48}}}},
      {"filter 4", [](ScanParam& p, BYTE*) { p.ColorFilter = 4; }, false, {{42, {0x78}}}},
      {"filter 5", [](ScanParam& p, BYTE*) { p.ColorFilter = 5; }, false, {{42, {0x40}}}},
      {"inverted", [](ScanParam& p, BYTE*) { p.Invert = 1; }, false, {{29, {0x83}}}},
      {"darkest and hardest",
       [](ScanParam& p, BYTE*) { p.Brightness = -128, p.Contrast = 127; },
       false,
       {{22, {0x00, 0x80, 0xFF}}}},
      {"feeder", [](ScanParam& p, BYTE*) { p.ScanMethod = 1; }, false, {{42, {0xD0}}, {49, {0x00}}, {57, {0x00}}}},
      {"accessory", [](ScanParam& p, BYTE*) { p.ScanMethod = 2; }, false, {{42, {0x50}}, {49, {0x80}}}},
      {"transparency with the device's exposures",
       [](ScanParam& p, BYTE* q) { p.ScanMethod = 3, q[51] = 0x80; },
       false,
       {{42, {0x50}}, {51, {0x00, 200, 0x00, 210, 0x00, 220}}}},
      {"transparency without them",
       [](ScanParam& p, BYTE*) { p.ScanMethod = 3; },
       false,
       {{51, {0x00, 100, 0x00, 100, 0x00, 100}}}},
      {"exposures only for transparencies",
       [](ScanParam&, BYTE* q) { q[51] = 0x80; },
       false,
       {{51, {0x00, 100, 0x00, 100, 0x00, 100}}}},
      {"feeder rear", [](ScanParam& p, BYTE*) { p.ScanMethod = 5; }, false, {{42, {0xD0}}, {57, {0x08}}}},
      {"duplex on a device that counts one side",
       [](ScanParam& p, BYTE*) { p.ScanMethod = 4, p.byTotalPages = 5; },
       false,
       {{47, {0x19, 0xC8}}, {57, {0x10}}, {60, {0x00}}, {62, {0x02}}}},
      {"duplex on a device that counts both sides",
       [](ScanParam& p, BYTE* q) { p.ScanMethod = 4, p.byTotalPages = 5, q[128] = 0x20; },
       false,
       {{47, {0x0C, 0xE4}}, {57, {0x10}}, {62, {0x02}}}},
      {"duplex options",
       [](ScanParam& p, BYTE* q) { p.ScanMethod = 4, p.ExtScanParam = 0x8180, q[128] = 0x20; },
       false,
       {{57, {0x13}}}},
      {"duplex options need the device",
       [](ScanParam& p, BYTE*) { p.ScanMethod = 4, p.ExtScanParam = 0x8180; },
       false,
       {{57, {0x10}}}},
      {"duplex options need duplex",
       [](ScanParam& p, BYTE* q) { p.ScanMethod = 1, p.ExtScanParam = 0x8180, q[128] = 0x20; },
       false,
       {{57, {0x00}}}},
      {"lines and width past 16 bits",
       [](ScanParam& p, BYTE*) {
         // 30000 pixels of 3 bytes make 90000, or 0x15F90: bytes 45 and 46 take 0x5F90 and byte 59
         // the leading 0x01. The line count 0x10010 is split the same way between bytes 47 and 48
         // and byte 60.
         p.ScanMode = 4, p.BitsPerPixel = 24, p.PixelNum = 30000, p.HiWordLineNum = 1, p.LineNum = 0x10;
       },
       false,
       {{45, {0x5F, 0x90, 0x00, 0x10}}, {59, {0x01, 0x01}}}},
      {"extended options from the feeder",
       [](ScanParam& p, BYTE*) { p.ScanMethod = 1, p.ExtScanParam = 0xA436, p.IntelligentMultiFeedStyle = 3; },
       false,
       {{57, {0x44}}, {63, {0x36, 7}}, {70, {0x03}}}},
      {"the multifeed style's extra bit",
       [](ScanParam& p, BYTE*) {
         // The top bit of ExtScanParam2 adds 4 to the style, so 3 becomes 7 in byte 70.
         p.ScanMethod = 1, p.ExtScanParam = 0x8000, p.IntelligentMultiFeedStyle = 3, p.ExtScanParam2 = 0x80000000;
       },
       false,
       {{63, {0x00, 0x00}}, {70, {0x07}}}},
      {"no extended options on the glass",
       [](ScanParam& p, BYTE*) { p.ExtScanParam = 0xA43E, p.IntelligentMultiFeedStyle = 3; },
       false,
       {{57, {0x00}}, {63, {0x00, 0x00}}, {70, {0x00}}}},
      {"no extended options without bit 15",
       [](ScanParam& p, BYTE*) { p.ScanMethod = 1, p.ExtScanParam = 0x243E, p.IntelligentMultiFeedStyle = 3; },
       false,
       {{57, {0x00}}, {63, {0x00, 0x00}}, {70, {0x00}}}},
      {"stop and continue after a multifeed",
       [](ScanParam& p, BYTE* q) { p.ScanMethod = 1, p.ExtScanParam = 0x8008, q[133] = 0x80; },
       false,
       {{57, {0x00}}, {63, {0x08}}}},
      {"multifeed options that exclude each other",
       [](ScanParam& p, BYTE*) { p.ScanMethod = 1, p.ExtScanParam = 0x8408; },
       false,
       {{57, {0x40}}, {63, {0x00}}}},
      {"transparency unit", [](ScanParam& p, BYTE*) { p.ExtScanParam = 0xC000; }, false, {{49, {0x08}}}},
      {"transparency unit needs bit 15", [](ScanParam& p, BYTE*) { p.ExtScanParam = 0x4000; }, false, {{49, {0x00}}}},
      {"background", [](ScanParam&, BYTE*) {}, true, {{63, {0x40}}}},
      {"background from the feeder",
       [](ScanParam& p, BYTE*) { p.ScanMethod = 1, p.ExtScanParam = 0x8020; },
       true,
       {{63, {0x60}}}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the whole table runs as one test.
    SCOPED_TRACE(c.what);
    ScanParam p = GrayPage();
    // The rows share one io, so without this an INQUIRY bit set by an earlier row would still be
    // there for the next. It has to come before setUp, which writes into the same cache.
    std::memset(io.Cache(), 0, kInquiryCacheSize);
    c.setUp(p, io.Cache());
    const Bytes descriptor = Describe(p, c.background);
    for (const auto& [offset, bytes] : c.expected)
      EXPECT_EQ(Bytes(descriptor.begin() + static_cast<std::ptrdiff_t>(offset),
                      descriptor.begin() + static_cast<std::ptrdiff_t>(offset + bytes.size())),
                bytes)
          << "at byte " << offset;
  }
}

TEST_F(WindowDescription, ScanModesWithoutAWindowFailWith117AndLeaveTheDescriptor) {
  // The table above converts modes 0, 1, 3, 4 and 6 to 11. These are the gap at 5, the first two
  // values past 11, and the largest a BYTE can hold.
  for (const BYTE scanMode : {5, 12, 13, 255}) {
    SCOPED_TRACE(scanMode);
    ScanParam p = GrayPage();
    p.ScanMode = scanMode;
    Bytes descriptor(kWindowDescSize, 0xEE);
    // Cleared in each round, so the code checked below must come from this call and not from the
    // previous mode.
    gErrorCode = 0;
    EXPECT_FALSE(io.ParamToWindowDescription(p, descriptor.data(), false));
    EXPECT_EQ(gErrorCode.load(), STATUS_NO_WINDOW_FORM);
    // The filler must be intact to the last byte: a mode is refused before anything is written,
    // not halfway through.
    EXPECT_EQ(descriptor, Bytes(kWindowDescSize, 0xEE));
  }
}

TEST_F(WindowDescription, MultifeedSettingsTheDeviceCannotTakeAreLogged) {
  ScanParam p = GrayPage();
  p.ScanMethod = 1;
  // 0x8408 holds bit 15, which enables the extended options, with bits 0x0400 and 0x0008, which
  // exclude each other. The device does not report stop and continue either, so one conversion
  // logs both complaints.
  p.ExtScanParam = 0x8408;
  Describe(p);
  EXPECT_TRUE(Logged("ParamToWindowDescription.Multifeed setting error!!!"));
  EXPECT_TRUE(
      Logged("Inquiry not support BR_SCSI_MULTIFEED_STOP_AND_CONTINUE, but AP set kMultiFeedStopContNextPage bit"));

  // The complaints of the first conversion stay in the log, so the second check starts behind
  // them.
  const std::size_t lines = Texts().size();
  // Removes both causes: the device now reports stop and continue, and the parameters below drop
  // bit 0x0400.
  io.Cache()[133] = 0x80;
  p.ExtScanParam = 0x8008;
  Describe(p);
  const std::vector<std::string> texts = Texts();
  for (std::size_t i = lines; i < texts.size(); ++i) {
    // The search is case-sensitive and does not match the spellings MULTIFEED and MultiFeed in the
    // other message, which therefore needs its own search.
    EXPECT_EQ(texts[i].find("Multifeed"), std::string::npos) << texts[i];
    EXPECT_EQ(texts[i].find("Inquiry not support"), std::string::npos) << texts[i];
  }
}

TEST_F(WindowDescription, EveryNamedFieldIsDumpedInOrder) {
  // Lines already logged when the log was started are left out of the comparison.
  const std::size_t banner = Texts().size();
  Describe(GrayPage());
  // The comparison is exact, so spacing, odd spellings, order and the entry and exit lines all
  // count, and an extra line fails too. Values are decimal: the ADF byte 0x50 appears as 80.
  const std::vector<std::string> expected = {
      " =>CIoObject::ParamToWindowDescription, IsBackgroundScan = 0",
      "WindowDesc.XRes        =300",
      "WindowDesc.YRes        =300",
      "WindowDesc.XStart      =120",
      "WindowDesc.YStart      =240",
      "WindowDesc.Width       =10200",
      "WindowDesc.Length      =13200",
      "WindowDesc.Brightness  =148",
      "WindowDesc.Threshold   =128",
      "WindowDesc.Contrast    =118",
      "WindowDesc.ImageComp   =2",
      "WindowDesc.BitsPerPixel=8",
      "WindowDesc.HalftoneNume=0",
      "WindowDesc.RIF         =3",
      "WindowDesc.BitOrder    =0",
      "WindowDesc.CompressType=0",
      "WindowDesc.CompressArg =0",
      "WindowDesc.wPaperLength=4200",
      "WindowDesc.VendorSP    =255",
      "WindowDesc.VSPLength   =29",
      "WindowDesc.ADF         =80",
      "WindowDesc.Highlight   =255",
      "WindowDesc.Shadow      =0",
      "WindowDesc.PixelNum    =2550",
      "WindowDesc.LineNum     =3300",
      "WindowDesc.UseTrans    =0",
      "WindowDesc.RExp        =100",
      "WindowDesc.GExp        =100",
      "WindowDesc.BExp        =100",
      "WindowDesc.SetCapEx1   =0",
      "WindowDesc.AutoFocus   =0",
      "WindowDesc.HiByteLineWidth =0",
      "WindowDesc.HiByteLineCount =0",
      "WindowDesc.byBGLine    =0",
      "WindowDesc.PagesPerJob =1",
      "WindowDesc.SetCapEx2   =0",
      "WindowDesc.UltraSonicIntension =0",
      "WindowDesc.JPEGQuality    =0",
      " <=CIoObject::ParamToWindowDescription",
  };
  EXPECT_EQ(TextsAfter(banner), expected);
}

class WindowDumpAtLevel4 : public WindowDescription {
 protected:
  // Replaces the base class's SetUp instead of calling it, so the log is started once, at the
  // lower level.
  void SetUp() override { StartLog(4); }
};

TEST_F(WindowDumpAtLevel4, OnlyTheGeometryIsDumped) {
  const std::size_t banner = Texts().size();
  Describe(GrayPage());
  // These lines keep their order from the full dump; the entry and exit lines are gone as well.
  const std::vector<std::string> expected = {
      "WindowDesc.XRes        =300",   "WindowDesc.YRes        =300",   "WindowDesc.XStart      =120",
      "WindowDesc.YStart      =240",   "WindowDesc.Width       =10200", "WindowDesc.Length      =13200",
      "WindowDesc.BitsPerPixel=8",     "WindowDesc.PixelNum    =2550",  "WindowDesc.LineNum     =3300",
      "WindowDesc.HiByteLineWidth =0", "WindowDesc.HiByteLineCount =0", "WindowDesc.byBGLine    =0",
      "WindowDesc.PagesPerJob =1",
  };
  EXPECT_EQ(TextsAfter(banner), expected);
}

}  // namespace
}  // namespace devcoretest
