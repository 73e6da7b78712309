// The scan set-up against the scanner's data source stand-in: the calls the source sees
// for a table of launcher records and settings texts, the record as the set-up leaves
// it, the three ways a failure is handled, and the tone curves of the VRS models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/tests/WrapFixture.h"
#include "platform/os/registry/Key.h"

namespace {

using namespace wraptest;
using Lines = std::vector<std::string>;

// Trace lines of the calls the set-up makes, each answered with success, written out
// after the triplet and the caller's id.
std::string Reset() { return "0x0001 0x0001 0x0a01 origin=1 cap=0x1005 con=4 -> rc=0"; }
std::string Set(const std::string& details) { return "0x0001 0x0001 0x0006 origin=1 " + details + " -> rc=0"; }
std::string Current(const std::string& details) { return "0x0001 0x0001 0x0002 origin=1 " + details + " -> rc=0"; }
std::string Get(const std::string& details) { return "0x0001 0x0001 0x0001 origin=1 " + details + " -> rc=0"; }
std::string Layout(const std::string& details) { return "0x0002 0x0102 0x0006 origin=1 " + details + " -> rc=0"; }

Lines Join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The first calls for a record that scans from the feeder, without duplex.
const Lines kFeederHead = {
    Reset(),
    Set("cap=0x100b con=5 type=6 values=0"),
    Set("cap=0x0103 con=5 type=4 values=2"),
    Get("cap=0x1002 con=4 type=6 values=0,1 current=1 default=1"),
    Set("cap=0x103b con=5 type=6 values=0"),
    Set("cap=0x1002 con=5 type=6 values=1"),
    Set("cap=0x0001 con=5 type=1 values=-1"),
};

// The calls of the steps that read the source's sizes (14 in high, at least 2 in).
const Lines kSizesRead = {
    Current("cap=0x1112 con=5 type=7 values=14"),
    Current("cap=0x1131 con=5 type=7 values=2"),
    Current("cap=0x1130 con=5 type=7 values=2"),
};

// Grey, not compressed, at 200 dpi.
const Lines kGreyAt200 = {
    Set("cap=0x0101 con=5 type=4 values=1"),
    Set("cap=0x0100 con=5 type=4 values=0"),
    Set("cap=0x1118 con=5 type=7 values=200"),
};

// Black and white, not compressed, at 200 dpi.
const Lines kBitonalAt200 = {
    Set("cap=0x0101 con=5 type=4 values=0"),
    Set("cap=0x0100 con=5 type=4 values=0"),
    Set("cap=0x1118 con=5 type=7 values=200"),
};

// The image layout of 1700 x 2200 pixels at 200 dpi from the corner.
const Lines kLetterLayout = {Layout("frame=0,0,8.5,11 doc=1 page=1 frame#=1")};

// Mirror, double-feed detection, crop, deskew, colour detection, blank pages, edges and
// the colour filter, none of them asked for.
const Lines kNoOptions = {
    Set("cap=0x8035 con=5 type=6 values=0"),  Set("cap=0x103f con=3 type=4 values="),
    Set("cap=0x1150 con=5 type=6 values=0"),  Set("cap=0x1158 con=5 type=6 values=0"),
    Set("cap=0x1151 con=5 type=6 values=0"),  Set("cap=0x1159 con=5 type=6 values=0"),
    Set("cap=0x1134 con=5 type=2 values=-2"), Set("cap=0x8036 con=5 type=2 values=0"),
    Set("cap=0x1106 con=5 type=4 values=3"),
};

// Brightness and contrast at 50, and the feeder chosen at the end.
const Lines kNeutralLevelsAndFeeder = {
    Set("cap=0x1101 con=5 type=7 values=0"),
    Set("cap=0x1103 con=5 type=7 values=0"),
    Set("cap=0x1002 con=5 type=6 values=1"),
};

// The source's sizes: 14 in high, at least 2 in wide and high.
const char kSizes[] = "source synthetic\ncap 0x1112 7 14\ncap 0x1131 7 2\ncap 0x1130 7 2\n";

struct Case {
  const char* name;
  std::string script;                        // after kSizes
  std::string text;                          // the custom settings text; empty: no text
  std::function<void(_TPSCANINFO&)> record;  // changes to the feeder record
  Lines expected;
};

class Config : public WrapTest {
 protected:
  // Runs the set-up of the case and answers the calls the source saw.
  Lines Run(const Case& c, _TPSCANINFO& info, _TPSTATUS& status, bool over = false) {
    Script(std::string(kSizes) + c.script);
    wrap = over ? std::make_unique<CTWAINwrapOver>() : std::make_unique<CTWAINwrap>();
    if (wrap->Open(nullptr, SourcePath()) != TPHARDWARE_STATUS_OK) {
      ADD_FAILURE() << "the source did not open";
      return {};
    }
    info = FeederRecord();
    if (!c.text.empty()) info.Value = block.Text(c.text);
    if (c.record) c.record(info);
    const std::size_t mark = Mark();
    status = wrap->Config(&info);
    return TraceSince(mark);
  }

  void ExpectCalls(const Case& c) {
    SCOPED_TRACE(c.name);
    _TPSCANINFO info{};
    _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
    const Lines calls = Run(c, info, status);
    EXPECT_EQ(status, TPHARDWARE_STATUS_OK);
    EXPECT_EQ(calls.size(), c.expected.size());
    for (std::size_t i = 0; i < std::max(calls.size(), c.expected.size()); ++i) {
      EXPECT_EQ(i < calls.size() ? calls[i] : "(none)", i < c.expected.size() ? c.expected[i] : "(none)")
          << "call " << i;
    }
  }

  LauncherBlock block{4096};
  std::unique_ptr<CTWAINwrap> wrap;
};

TEST_F(Config, SetsTheSourceUpFromTheRecordAndTheText) {
  const Case cases[] = {
      {"grey from the feeder, no options",
       "",
       "",
       nullptr,
       Join({kFeederHead,
             kGreyAt200,
             kSizesRead,
             kLetterLayout,
             kNoOptions,
             {Set("cap=0x1121 con=5 type=7 values=0")},
             kNeutralLevelsAndFeeder})},
      // Dynamic threshold from the text: set before and after the levels are blended
      // into the source's own (60 into 100 gives 280, 40 into -200 gives -360); no
      // threshold and no plain levels for black and white.
      {"black and white, BDR=2 and Despeckle=1",
       "cap 0x1101 7 100\ncap 0x1103 7 -200\n",
       "BDR=2 Despeckle=1",
       [](_TPSCANINFO& i) {
         i.DataType = TPSCANMODE_BITONAL;
         i.PixelBits = 1;
         i.Intensity = 60;
         i.Contrast = 40;
       },
       Join({kFeederHead,
             {Set("cap=0x0101 con=5 type=4 values=0"),
              Set("cap=0x112c con=5 type=4 values=4"),
              Current("cap=0x1101 con=5 type=7 values=100"),
              Current("cap=0x1103 con=5 type=7 values=-200"),
              Set("cap=0x1101 con=5 type=7 values=280"),
              Set("cap=0x1103 con=5 type=7 values=-360"),
              Set("cap=0x112c con=5 type=4 values=4"),
              Set("cap=0x1148 con=5 type=2 values=1"),
              Set("cap=0x1106 con=5 type=4 values=3"),
},
             kBitonalAt200,
             kSizesRead,
             kLetterLayout,
             kNoOptions,
             {Set("cap=0x1121 con=5 type=7 values=0"),
              Set("cap=0x1002 con=5 type=6 values=1")}})},
      // The source's own reduction is a dynamic threshold: kept, with blended levels.
      {"black and white, the source's dynamic threshold",
       "cap 0x112c 4 4\n",
       "",
       [](_TPSCANINFO& i) {
         i.DataType = TPSCANMODE_BITONAL;
         i.PixelBits = 1;
         i.Intensity = 75;
       },
       Join({kFeederHead,
             {Set("cap=0x0101 con=5 type=4 values=0"),
              Current("cap=0x112c con=5 type=4 values=4"),
              Set("cap=0x112c con=5 type=4 values=4"),
              Current("cap=0x1101 con=5 type=7 values=0"),
              Current("cap=0x1103 con=5 type=7 values=0"),
              Set("cap=0x1101 con=5 type=7 values=500"),
              Set("cap=0x1103 con=5 type=7 values=0"),
              Set("cap=0x1106 con=5 type=4 values=3"),
},
             kBitonalAt200,
             kSizesRead,
             kLetterLayout,
             kNoOptions,
             {Set("cap=0x1121 con=5 type=7 values=0"),
              Set("cap=0x1002 con=5 type=6 values=1")}})},
      // Halftone by the text, a red drop-out by the record overridden to blue by the text,
      // the threshold 40 as 102 of 255.
      {"black and white, BDR=3 and ColorDropout=3",
       "",
       "ColorDropout=3;BDR=3",
       [](_TPSCANINFO& i) {
         i.DataType = TPSCANMODE_BITONAL;
         i.PixelBits = 1;
         i.ColorDropOut = 0x0000FF;
         i.Threshold = 40;
       },
       Join({kFeederHead,
             {Set("cap=0x0101 con=5 type=4 values=0"),
              Set("cap=0x112c con=5 type=4 values=1"),
              Set("cap=0x1109 con=5 type=9 values=\"Bayer\""),
              Set("cap=0x1148 con=5 type=2 values=0"),
              Set("cap=0x1106 con=5 type=4 values=2"),
              Set("cap=0x1123 con=5 type=7 values=102"),
              Set("cap=0x0101 con=5 type=4 values=0"),
              Set("cap=0x0100 con=5 type=4 values=0"),
              Set("cap=0x1118 con=5 type=7 values=200")},
             kSizesRead,
             kLetterLayout,
             {Set("cap=0x8035 con=5 type=6 values=0"),
              Set("cap=0x103f con=3 type=4 values="),
              Set("cap=0x1150 con=5 type=6 values=0"),
              Set("cap=0x1158 con=5 type=6 values=0"),
              Set("cap=0x1151 con=5 type=6 values=0"),
              Set("cap=0x1159 con=5 type=6 values=0"),
              Set("cap=0x1134 con=5 type=2 values=-2"),
              Set("cap=0x8036 con=5 type=2 values=0"),
              Set("cap=0x1106 con=5 type=4 values=2"),
              Set("cap=0x1121 con=5 type=7 values=0")},
             kNeutralLevelsAndFeeder})},
      // Automatic rotation takes the place of the back side's flip.
      {"RotateImage=4 and FlipBackSide=1",
       "",
       "RotateImage=4 FlipBackSide=1",
       nullptr,
       Join({kFeederHead,
             kGreyAt200,
             kSizesRead,
             kLetterLayout,
             kNoOptions,
             {Set("cap=0x1152 con=5 type=6 values=1")},
             kNeutralLevelsAndFeeder})},
      {"RotateImage=2 and FlipBackSide=1, with the other options of the text",
       "",
       "AutoCrop=1 AutoDeskew=1 BlankPageRemoval=1 EdgeCleanup=1 RotateImage=2 FlipBackSide=1",
       nullptr,
       Join({kFeederHead,
             kGreyAt200,
             kSizesRead,
             kLetterLayout,
             {Set("cap=0x8035 con=5 type=6 values=0"),
              Set("cap=0x103f con=3 type=4 values="),
              Set("cap=0x1150 con=5 type=6 values=1"),
              Set("cap=0x1158 con=5 type=6 values=1"),
              Set("cap=0x1151 con=5 type=6 values=1"),
              Set("cap=0x1159 con=5 type=6 values=0"),
              Set("cap=0x1134 con=5 type=2 values=-1"),
              Set("cap=0x8036 con=5 type=2 values=1"),
              Set("cap=0x1106 con=5 type=4 values=3"),
              Set("cap=0x1121 con=5 type=7 values=180"),
              Set("cap=0x807b con=5 type=6 values=1")},
             kNeutralLevelsAndFeeder})},
      // Colour with automatic colour detection: the black-and-white set-up first (the
      // source's plain threshold read, so the launcher's threshold goes), then RGB.
      {"colour, AutoColorDetect=1",
       "",
       "AutoColorDetect=1",
       [](_TPSCANINFO& i) {
         i.DataType = TPSCANMODE_COLOR;
         i.PixelBits = 24;
       },
       Join({kFeederHead,
             {Set("cap=0x0101 con=5 type=4 values=0"),
              Current("cap=0x112c con=5 type=4 values=0"),
              Set("cap=0x1148 con=5 type=2 values=0"),
              Set("cap=0x1106 con=5 type=4 values=3"),
              Set("cap=0x1123 con=5 type=7 values=127"),
              Set("cap=0x0101 con=5 type=4 values=2"),
              Set("cap=0x0100 con=5 type=4 values=0"),
              Set("cap=0x1118 con=5 type=7 values=200")},
             kSizesRead,
             kLetterLayout,
             {Set("cap=0x8035 con=5 type=6 values=0"),
              Set("cap=0x103f con=3 type=4 values="),
              Set("cap=0x1150 con=5 type=6 values=0"),
              Set("cap=0x1158 con=5 type=6 values=0"),
              Set("cap=0x1151 con=5 type=6 values=0"),
              Set("cap=0x1159 con=5 type=6 values=1"),
              Set("cap=0x1134 con=5 type=2 values=-2"),
              Set("cap=0x8036 con=5 type=2 values=0"),
              Set("cap=0x1106 con=5 type=4 values=3"),
              Set("cap=0x1121 con=5 type=7 values=0")},
             kNeutralLevelsAndFeeder})},
      // A window narrower than the source's minimum is widened to it: 5.5 in at 200 dpi.
      {"minimum width 5.5 in",
       "cap 0x1131 7 5.5\n",
       "",
       [](_TPSCANINFO& i) {
         i.Window = {0, 0, 1000, 2200};
         i.WidthPixels = 1000;
         i.WidthBytes = 1000;
       },
       Join({kFeederHead,
             kGreyAt200,
             {Current("cap=0x1112 con=5 type=7 values=14"),
              Current("cap=0x1131 con=5 type=7 values=5.5"),
              Current("cap=0x1130 con=5 type=7 values=2"),
              Layout("frame=0,0,5.5,11 doc=1 page=1 frame#=1")},
             kNoOptions,
             {Set("cap=0x1121 con=5 type=7 values=0")},
             kNeutralLevelsAndFeeder})},
      // The offsets are dropped: 1700 pixels from the corner.
      {"window from xPos 100 to xExtent 1800",
       "",
       "",
       [](_TPSCANINFO& i) { i.Window = {100, 40, 1800, 2240}; },
       Join({kFeederHead,
             kGreyAt200,
             kSizesRead,
             kLetterLayout,
             kNoOptions,
             {Set("cap=0x1121 con=5 type=7 values=0")},
             kNeutralLevelsAndFeeder})},
      // Duplex, JPEG, a page longer than the source (16 in of 14), double-feed detection
      // with stop-and-wait, an endorser, mirroring, levels 70 and 30.
      {"duplex JPEG long page with double-feed detection and endorser",
       "",
       "",
       [](_TPSCANINFO& i) {
         i.ADF = 2;
         i.Duplex = 1;
         i.Compression = 1;
         i.Window = {0, 0, 1700, 3200};
         i.AutoBack = 0x200;
         i.ScanDirection = 1;
         i.Endorser = 3;
         i.Mirror = 1;
         i.Intensity = 70;
         i.Contrast = 30;
       },
       Join({kFeederHead,
             {Set("cap=0x1013 con=5 type=6 values=1"),
              Set("cap=0x0101 con=5 type=4 values=1"),
              Set("cap=0x0100 con=5 type=4 values=6"),
              Set("cap=0x806c con=5 type=6 values=1"),
              Set("cap=0x1118 con=5 type=7 values=200"),
              Current("cap=0x1112 con=5 type=7 values=14"),
              Set("cap=0x8046 con=5 type=6 values=1"),
              Set("cap=0x8087 con=5 type=6 values=0"),
              Current("cap=0x1131 con=5 type=7 values=2"),
              Current("cap=0x1130 con=5 type=7 values=2"),
              Layout("frame=0,0,8.5,16 doc=1 page=1 frame#=1"),
              Set("cap=0x8035 con=5 type=6 values=1"),
              Set("cap=0x103f con=5 type=4 values=0"),
              Set("cap=0x1042 con=5 type=4 values=1"),
              Set("cap=0x1007 con=5 type=6 values=0"),
              Set("cap=0x8062 con=5 type=4 values=3"),
              Set("cap=0x1150 con=5 type=6 values=0"),
              Set("cap=0x1158 con=5 type=6 values=0"),
              Set("cap=0x1151 con=5 type=6 values=0"),
              Set("cap=0x1159 con=5 type=6 values=0"),
              Set("cap=0x1134 con=5 type=2 values=-2"),
              Set("cap=0x8036 con=5 type=2 values=0"),
              Set("cap=0x1106 con=5 type=4 values=3"),
              Set("cap=0x1121 con=5 type=7 values=0"),
              Set("cap=0x1101 con=5 type=7 values=400"),
              Set("cap=0x1103 con=5 type=7 values=-400"),
              Set("cap=0x1002 con=5 type=6 values=1")}})},
      // The flatbed alone: no feeder values asked for, no duplex.
      {"flatbed",
       "",
       "",
       [](_TPSCANINFO& i) {
         i.Flatbed = 1;
         i.ADF = 0;
         i.ScanHardware = TPSCANHRDW_FLATBED;
         i.Duplex = 1;
         i.Endorser = 1;
       },
       {
           Reset(),
           Set("cap=0x100b con=5 type=6 values=0"),
           Set("cap=0x0103 con=5 type=4 values=2"),
           Set("cap=0x103b con=5 type=6 values=0"),
           Set("cap=0x1002 con=5 type=6 values=0"),
           Set("cap=0x0001 con=5 type=1 values=-1"),
           Set("cap=0x0101 con=5 type=4 values=1"),
           Set("cap=0x0100 con=5 type=4 values=0"),
           Set("cap=0x1118 con=5 type=7 values=200"),
           Current("cap=0x1112 con=5 type=7 values=14"),
           Current("cap=0x1131 con=5 type=7 values=2"),
           Current("cap=0x1130 con=5 type=7 values=2"),
           Layout("frame=0,0,8.5,11 doc=1 page=1 frame#=1"),
           Set("cap=0x8035 con=5 type=6 values=0"),
           Set("cap=0x103f con=3 type=4 values="),
           Set("cap=0x1007 con=5 type=6 values=1"),
           Set("cap=0x8062 con=5 type=4 values=1"),
           Set("cap=0x1150 con=5 type=6 values=0"),
           Set("cap=0x1158 con=5 type=6 values=0"),
           Set("cap=0x1151 con=5 type=6 values=0"),
           Set("cap=0x1159 con=5 type=6 values=0"),
           Set("cap=0x1134 con=5 type=2 values=-2"),
           Set("cap=0x8036 con=5 type=2 values=0"),
           Set("cap=0x1106 con=5 type=4 values=3"),
           Set("cap=0x1121 con=5 type=7 values=0"),
           Set("cap=0x1101 con=5 type=7 values=0"),
           Set("cap=0x1103 con=5 type=7 values=0"),
           Set("cap=0x1002 con=5 type=6 values=0"),
       }},
  };
  for (const Case& c : cases) ExpectCalls(c);
}

// A source whose feeder cannot be switched off senses the medium itself.
TEST_F(Config, AFixedFeederSensesTheMedium) {
  const Case c{"fixed feeder", "feeder-enabled fixed\n", "", nullptr, {}};
  _TPSCANINFO info{};
  _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
  const Lines calls = Run(c, info, status);
  EXPECT_EQ(status, TPHARDWARE_STATUS_OK);
  const auto sensing = std::find_if(calls.begin(), calls.end(),
                                    [](const std::string& l) { return l.find("cap=0x103b") != std::string::npos; });
  ASSERT_NE(sensing, calls.end());
  EXPECT_EQ(*sensing, Set("cap=0x103b con=5 type=6 values=1"));
}

TEST_F(Config, LeavesTheRecordWithTheScannedArea) {
  struct Expected {
    _TPSCANWINDOW window;
    std::int32_t widthPixels, widthBytes, lines, duplex;
  };
  const std::pair<Case, Expected> cases[] = {
      {{"widened",
        "cap 0x1131 7 5.5\ncap 0x1130 7 3\n",
        "",
        [](_TPSCANINFO& i) {
          i.Window = {10, 20, 1010, 420};
          i.WidthPixels = 1000;
          i.WidthBytes = 1000;
          i.Lines = 400;
          i.PixelBits = 24;
        },
        {}},
       {{0, 0, 1100, 600}, 1100, 3300, 600, 0}},
      {{"line bytes rounded up",
        "",
        "",
        [](_TPSCANINFO& i) {
          i.WidthBytes = 1701;
          i.Duplex = 1;
        },
        {}},
       {{0, 0, 1700, 2200}, 1700, 1704, 2200, 1}},
      {{"no duplex from the flatbed",
        "",
        "",
        [](_TPSCANINFO& i) {
          i.ScanHardware = TPSCANHRDW_FLATBED;
          i.Duplex = 1;
        },
        {}},
       {{0, 0, 1700, 2200}, 1700, 1700, 2200, 0}},
  };
  for (const auto& [c, e] : cases) {
    SCOPED_TRACE(c.name);
    _TPSCANINFO info{};
    _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
    Run(c, info, status);
    EXPECT_EQ(status, TPHARDWARE_STATUS_OK);
    EXPECT_EQ(info.Window.xPos, e.window.xPos);
    EXPECT_EQ(info.Window.yPos, e.window.yPos);
    EXPECT_EQ(info.Window.xExtent, e.window.xExtent);
    EXPECT_EQ(info.Window.yExtent, e.window.yExtent);
    EXPECT_EQ(info.WidthPixels, e.widthPixels);
    EXPECT_EQ(info.WidthBytes, e.widthBytes);
    EXPECT_EQ(info.Lines, e.lines);
    EXPECT_EQ(info.Duplex, e.duplex);
  }
}

// Records whose sizes the set-up's own steps would carry past what the record holds (the
// line bytes rounded up, the window widened or heightened to the source's minimum, moved
// to the corner) are refused untouched, the image area never sent.
TEST_F(Config, RefusesRecordsItsSizesWouldOverflowAndLeavesThemUntouched) {
  constexpr std::int32_t kMax = INT32_MAX;
  const Case cases[] = {
      {"line bytes rounded past the top", "", "", [](_TPSCANINFO& i) { i.WidthBytes = kMax; }, {}},
      {"widened past the right edge",
       "",
       "",
       [](_TPSCANINFO& i) {
         i.Window = {kMax - 100, 0, kMax, 2200};
         i.WidthPixels = 100;
       },
       {}},
      {"heightened past the bottom edge",
       "",
       "",
       [](_TPSCANINFO& i) {
         i.Window = {0, kMax - 100, 1700, kMax};
         i.Lines = 100;
       },
       {}},
      // 2 in at the largest resolution is no pixel count of the record.
      {"minimum width beyond any record", "", "", [](_TPSCANINFO& i) { i.Xresolution = kMax; }, {}},
      {"minimum height beyond any record", "", "", [](_TPSCANINFO& i) { i.Yresolution = kMax; }, {}},
      // A billion pixels of colour are three billion bytes a line.
      {"widened line bytes beyond the record",
       "",
       "",
       [](_TPSCANINFO& i) {
         i.Xresolution = 500000000;
         i.PixelBits = 24;
       },
       {}},
      {"moved to the corner past the top",
       "",
       "",
       [](_TPSCANINFO& i) {
         i.Window = {0, -10, 1700, kMax - 5};
         i.Lines = kMax;
       },
       {}},
      {"moved to the corner past the right",
       "",
       "",
       [](_TPSCANINFO& i) {
         i.Window = {-10, 0, kMax - 5, 2200};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _TPSCANINFO info{};
    _TPSTATUS status = TPHARDWARE_STATUS_OK;
    _TPSCANINFO given = FeederRecord();
    c.record(given);
    const Lines calls = Run(c, info, status);
    EXPECT_EQ(status, TPHARDWARE_STATUS_FAIL);
    EXPECT_EQ(std::memcmp(&info, &given, sizeof info), 0) << "the record was changed";
    for (const std::string& call : calls) EXPECT_EQ(call.find("0x0002 0x0102 0x0006 "), std::string::npos) << call;
  }
}

// [stop] ends at any result but success, [hard] at a failure, [soft] only at a failure
// without a readable condition; reads end at their failure.
TEST_F(Config, HandlesEachFailureByItsStep) {
  struct FailureCase {
    const char* name;
    std::string script;
    _TPSTATUS status;
    std::string lastCall;  // the part of the last line the source saw
  };
  const FailureCase cases[] = {
      {"reset refused", "fail 1 1 0x0a01 rc=1 cc=13\n", TPHARDWARE_STATUS_FAIL, "0x0001 0x0008 0x0001 "},
      // A check-status answer ends the set-up early with success.
      {"reset check status", "fail 1 1 0x0a01 rc=2 cc=10\n", TPHARDWARE_STATUS_OK, "0x0001 0x0008 0x0001 "},
      {"pixel type unsupported", "fail 1 1 6 cap=0x101 rc=1 cc=13\n", TPHARDWARE_STATUS_FAIL, "0x0001 0x0008 0x0001 "},
      {"transfer count low memory", "fail 1 1 6 cap=0x1 rc=1 cc=2\n", TPHARDWARE_STATUS_OUT_OF_MEMORY,
       "0x0001 0x0008 0x0001 "},
      {"pixel type check status goes on", "fail 1 1 6 cap=0x101 rc=2 cc=10\n", TPHARDWARE_STATUS_OK,
       "cap=0x1002 con=5 type=6 values=1 "},
      {"mirror unsupported goes on", "fail 1 1 6 cap=0x8035 rc=1 cc=13\n", TPHARDWARE_STATUS_OK,
       "cap=0x1002 con=5 type=6 values=1 "},
      {"mirror without condition", "fail 1 1 6 cap=0x8035 rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL,
       "0x0001 0x0008 0x0001 "},
      {"physical height unread", "fail 1 1 2 cap=0x1112 rc=1 cc=23\n", TPHARDWARE_STATUS_NOTFOUND,
       "0x0001 0x0008 0x0001 "},
      {"minimum width unread goes on", "fail 1 1 2 cap=0x1131 rc=1 cc=13\n", TPHARDWARE_STATUS_OK,
       "cap=0x1002 con=5 type=6 values=1 "},
      {"layout refused goes on", "fail 2 0x102 6 rc=1 cc=10\n", TPHARDWARE_STATUS_OK,
       "cap=0x1002 con=5 type=6 values=1 "},
      {"layout without condition", "fail 2 0x102 6 rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL, "0x0001 0x0008 0x0001 "},
      {"feeder values without condition", "fail 1 1 1 cap=0x1002 rc=1 cc=1\n", TPHARDWARE_STATUS_FAIL,
       "0x0001 0x0008 0x0001 "},
  };
  for (const FailureCase& f : cases) {
    SCOPED_TRACE(f.name);
    _TPSCANINFO info{};
    _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
    const Lines calls = Run({f.name, f.script, "", nullptr, {}}, info, status);
    EXPECT_EQ(status, f.status);
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().find(f.lastCall), std::string::npos) << calls.back();
  }
}

// JPEG on a source without its private switch, or not taking it now, still scans.
TEST_F(Config, AJpegSwitchTheSourceLacksIsNoFailure) {
  const std::pair<const char*, _TPSTATUS> cases[] = {
      {"fail 1 1 6 cap=0x806c rc=1 cc=13\n", TPHARDWARE_STATUS_OK},
      {"fail 1 1 6 cap=0x806c rc=1 cc=15\n", TPHARDWARE_STATUS_OK},
      {"fail 1 1 6 cap=0x806c rc=1 cc=10\n", TPHARDWARE_STATUS_FAIL},
      {"fail 1 1 6 cap=0x806c rc=1 cc=24\n", TPHARDWARE_STATUS_LIDOPEN},
  };
  for (const auto& [script, expected] : cases) {
    SCOPED_TRACE(script);
    _TPSCANINFO info{};
    _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
    Run({"jpeg", script, "", [](_TPSCANINFO& i) { i.Compression = 0x10004; }, {}}, info, status);
    EXPECT_EQ(status, expected);
  }
}

// Resolutions of zero would divide by zero: the set-up is refused before the source
// is asked anything.
TEST_F(Config, RefusesAResolutionOfZero) {
  for (const bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    _TPSCANINFO info{};
    _TPSTATUS status = TPHARDWARE_STATUS_OK;
    const Lines calls =
        Run({"zero", "", "", [vertical](_TPSCANINFO& i) { (vertical ? i.Yresolution : i.Xresolution) = 0; }, {}}, info,
            status);
    EXPECT_EQ(status, TPHARDWARE_STATUS_FAIL);
    EXPECT_TRUE(calls.empty());
  }
}

// The VRS models: neutral levels, their private switches, overscan from the record, and
// the wrapper's tone curve, re-mapped when the machine says so, as the source's response
// curve: grey or the three colours alike.
TEST_F(Config, SendsTheToneCurvesOfVrsModels) {
  // 80/20: brightness offset 0.8 * 255 - 127.5 = 76.5, slope 1 / tan(72 deg) = 0.3249
  // around 128: level 0 gives 128 - 51.5 * 0.3249 = 111.27, level 255 (255 after the
  // offset) 128 + 127 * 0.3249 = 169.26. Re-mapped with u = 204 and w = 51: 111 becomes
  // 161 and 169 becomes 178. The tuned wrapper's fixed curve runs from 90 to 255.
  struct VrsCase {
    const char* name;
    bool over;
    bool tuning;
    std::int32_t dataType, intensity, contrast;
    std::string response;  // the start of the response curve's line; empty: none sent
  };
  const VrsCase cases[] = {
      {"grey 50/50", false, false, TPSCANMODE_GREY, 50, 50,
       "0x0002 0x0107 0x0006 origin=1 entries=256 first=0:0,0,0 last=255:255,255,255 sum=97920 -> rc=0"},
      {"grey 80/20", false, false, TPSCANMODE_GREY, 80, 20,
       "0x0002 0x0107 0x0006 origin=1 entries=256 first=0:111,111,111 last=255:169,169,169 sum="},
      {"colour 80/20", false, false, TPSCANMODE_COLOR, 80, 20,
       "0x0002 0x0108 0x0006 origin=1 entries=256 first=0:111,111,111 last=255:169,169,169 sum="},
      {"tuned wrapper, colour", true, false, TPSCANMODE_COLOR, 80, 20,
       "0x0002 0x0108 0x0006 origin=1 entries=256 first=0:90,90,90 last=255:255,255,255 sum=144921 -> rc=0"},
      {"black and white", false, false, TPSCANMODE_BITONAL, 80, 20, ""},
      // Last: the machine's setting stays for the cases after it.
      {"grey 80/20 re-mapped", false, true, TPSCANMODE_GREY, 80, 20,
       "0x0002 0x0107 0x0006 origin=1 entries=256 first=0:161,161,161 last=255:178,178,178 sum="},
  };
  for (const VrsCase& v : cases) {
    SCOPED_TRACE(v.name);
    if (v.tuning) {
      using namespace plat::registry;
      Key key;
      ASSERT_EQ(Key::create(Hive::LocalMachine, u"SOFTWARE\\Merrowind\\Tapwise 4.0\\Global\\TuneGammaForVRS",
                            KEY_ALL_ACCESS | KEY_WOW64_64KEY, key),
                0u);
      const BYTE one[] = {1, 0, 0, 0};
      ASSERT_EQ(key.setValue(u"Enabled", REG_DWORD, one, sizeof one), 0u);
    }
    _TPSCANINFO info{};
    _TPSTATUS status = TPHARDWARE_STATUS_FAIL;
    const auto record = [&v](_TPSCANINFO& i) {
      i.SupportedDataTypes = TPSCANMODE_USE_VRS_GAMMA;
      i.DataType = v.dataType;
      i.Intensity = v.intensity;
      i.Contrast = v.contrast;
      i.AutoBack = 0x800;
    };
    const Lines calls = Run({v.name, "", "", record, {}}, info, status, v.over);
    EXPECT_EQ(status, TPHARDWARE_STATUS_OK);
    const auto has = [&calls](const std::string& part) {
      return std::any_of(calls.begin(), calls.end(),
                         [&part](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(has(Set("cap=0x8067 con=5 type=4 values=2")));
    EXPECT_TRUE(has(Set("cap=0x808b con=5 type=6 values=1")));
    EXPECT_TRUE(has(Set("cap=0x1149 con=5 type=4 values=1")));
    // Neutral levels instead of the record's, and no black-and-white set-up.
    EXPECT_TRUE(has(Set("cap=0x1101 con=5 type=7 values=0")));
    EXPECT_TRUE(has(Set("cap=0x1103 con=5 type=7 values=0")));
    EXPECT_EQ(has("cap=0x0101 con=5 type=4 values=0 -> rc=0"), v.dataType == TPSCANMODE_BITONAL);
    EXPECT_FALSE(has("cap=0x1123 "));
    if (v.response.empty()) {
      EXPECT_FALSE(has(" 0x0107 ") || has(" 0x0108 "));
    } else {
      EXPECT_TRUE(has(v.response)) << "response curve " << v.response << "\n" << ::testing::PrintToString(calls);
    }
    // The curve goes before the final feeder choice.
    EXPECT_EQ(calls.back(), Set("cap=0x1002 con=5 type=6 values=1"));
  }
}

}  // namespace
