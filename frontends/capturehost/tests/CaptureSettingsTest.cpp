// Scan settings built from the scanner's current settings: the chosen document source
// set, the other one not, and the chosen source's image sources with the stream and
// resolution asked for; and the resolutions the scanner's description offers for a scan.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <vector>

#include "frontends/capturehost/CaptureSettings.h"
#include "platform/os/base/Text.h"

namespace plat::plx::capture {
namespace {

// Current settings in the shape the driver answers them: both document sources set,
// each with its front image source and a line-art stream.
const char16_t kCurrent[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
    u"<Scanner><HardwareSettings><SleepTimeout><Range><Value>15</Value></Range></SleepTimeout></HardwareSettings>"
    u"<DocumentSources><List>"
    u"<Item Name=\"DocumentSource\" ID=\"ADF\" Type=\"ADF\" IsSet=\"true\" IsSetByDefault=\"true\"><ImageSources><List>"
    u"<Item Name=\"ImageSource\" ID=\"Front1\" Type=\"Front\" IsSet=\"true\"><Streams><List>"
    u"<Item Name=\"Stream\" ID=\"Mono1\" IsSet=\"true\"/></List></Streams></Item></List></ImageSources></Item>"
    u"<Item Name=\"DocumentSource\" ID=\"Flatbed\" Type=\"Flatbed\" IsSet=\"true\" "
    u"IsSelected=\"true\"><ImageSources><List>"
    u"<Item Name=\"ImageSource\" ID=\"Front2\" Type=\"Front\" IsSet=\"true\"><Streams><List>"
    u"<Item Name=\"Stream\" ID=\"Mono3\" IsSet=\"true\"/></List></Streams></Item></List></ImageSources></Item>"
    u"</List></DocumentSources></Scanner>";

// The values an XPath selects, joined by "|".
std::string Select(const std::u16string& xml, const char* path) {
  // The settings are UTF-16 text and kCurrent's prolog says so, but the bytes handed to the parser
  // are UTF-8. The explicit encoding argument overrides the prolog; without it the parser would go
  // by a declaration that no longer fits the bytes.
  const std::string utf8 = plat::toUtf8(xml);
  xmlDoc* doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  // A text that does not parse gives a marker instead of an empty string, so a check that expects
  // nothing to be selected fails on it too.
  if (!doc) return "<no document>";
  xmlXPathContext* ctx = xmlXPathNewContext(doc);
  xmlXPathObject* r = xmlXPathEvalExpression(BAD_CAST path, ctx);
  std::string out;
  // A path that cannot be evaluated leaves r null, and one that matches nothing leaves no nodes;
  // both end as an empty string. A mistyped path therefore looks the same as no match, which
  // matters where "" is the expected value.
  for (int i = 0; r && r->nodesetval && i < r->nodesetval->nodeNr; ++i) {
    xmlChar* v = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
    // The separator depends on the index as well as on out being empty, so an empty first value
    // still counts: two empty values read "|", while two of 150 read "150|150".
    out += (out.empty() && i == 0 ? "" : "|") + std::string(v ? reinterpret_cast<const char*>(v) : "");
    xmlFree(v);
  }
  // The node set points into the document, so the document is freed last. The values were copied
  // into out before this.
  xmlXPathFreeObject(r);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return out;
}

// kCurrent has only line-art streams, front sides and no resolutions, so the expected Back1, Gray1
// and Color1 items must be added by buildSettings; switching flags on existing items would not be
// enough.
TEST(CaptureSettings, TheChosenSourceGetsTheRequestedSidesStreamAndResolution) {
  struct Row {
    const char* what;
    ScanRequest request;
    const char* setSources;
    // This and the two fields below hold what Select returns: one entry per matching node, in
    // document order, so a two-sided scan has two entries and a one-sided scan has one.
    const char* imageSources;
    const char* streams;
    const char* resolutions;
  };
  // Each request reads feeder, both sides, colour mode, dots per inch. The gray stream's ID
  // differs by side, Gray1 on the front and Gray2 on the back, and the flatbed's front has its own
  // numbering, Front2 with Mono3.
  const Row rows[] = {
      {"feeder, both sides, gray",
       {true, true, ColourMode::Gray, 150},
       "ADF",
       "Front1|Back1",
       "Gray1|Gray2",
       "150|150"},
      {"feeder, one side, colour", {true, false, ColourMode::Color, 300}, "ADF", "Front1", "Color1", "300"},
      {"flatbed, line art", {false, false, ColourMode::LineArt, 200}, "Flatbed", "Front2", "Mono3", "200"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string error;
    const auto built = buildSettings(kCurrent, r.request, &error);
    // A fatal check, because the lines below dereference built; the reason is printed when there
    // is no result.
    ASSERT_TRUE(built.has_value()) << error;
    const std::string source = r.request.feeder ? "ADF" : "Flatbed";
    const std::string item = "//Item[@Name='DocumentSource'][@ID='" + source + "']";
    EXPECT_EQ(Select(*built, "//Item[@Name='DocumentSource'][@IsSet='true']/@ID"), r.setSources);
    const std::string other = r.request.feeder ? "Flatbed" : "ADF";
    // The predicate asks whether the attributes are there at all, so even IsSet="false" on the
    // other source would fail. For the feeder rows the flatbed starts with both IsSet and
    // IsSelected, and both have to go.
    EXPECT_EQ(Select(*built, ("//Item[@ID='" + other + "'][@IsSet or @IsSelected]/@ID").c_str()), "");
    EXPECT_EQ(Select(*built, (item + "/ImageSources/List/Item[@IsSet='true']/@ID").c_str()), r.imageSources);
    EXPECT_EQ(Select(*built, (item + "//Item[@Name='Stream'][@IsSet='true']/@ID").c_str()), r.streams);
    // The values are gathered from the streams below the chosen source, each with its own current
    // resolution, so 150 dpi on both sides is expected as "150|150".
    EXPECT_EQ(Select(*built, (item + "//Resolutions/Enum/Value[@IsCurrent='true']").c_str()), r.resolutions);
    // The rest of the settings stays as the scanner gave it.
    EXPECT_EQ(Select(*built, "/Scanner/HardwareSettings/SleepTimeout/Range/Value"), "15");
  }
}

// Each refusal must return no settings and fill in the error. The last two rows use a default
// request, since their settings fail whatever is asked for.
TEST(CaptureSettings, RequestsThatCannotBeBuiltSayWhy) {
  struct Row {
    const char* what;
    std::u16string current;
    ScanRequest request;
    const char* reason;
  };
  const Row rows[] = {
      {"both sides of the flatbed", kCurrent, {false, true, ColourMode::Gray, 100}, "one side"},
      {"no such source", u"<Scanner><DocumentSources><List/></DocumentSources></Scanner>", {}, "no document source"},
      {"not XML", u"<Scanner", {}, "do not parse"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string error;
    EXPECT_FALSE(buildSettings(r.current, r.request, &error).has_value());
    // Only a fragment of the reason is looked for, so the words around it may change without
    // breaking the test.
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
}

// A stream item of a supported-settings description with its offered resolutions.
std::u16string Stream(const char16_t* id, const char16_t* resolutions) {
  // The resolutions come as ready-made Value elements, so a caller can add attributes such as
  // IsCurrent to one of them.
  return std::u16string(u"<Item Name=\"Stream\" ID=\"") + id + u"\"><Resolutions Scope=\"DocumentSource\"><Enum>" +
         resolutions + u"</Enum></Resolutions></Item>";
}

// Takes the side's stream items already joined, so one side can offer several depths.
std::u16string ImageSource(const char16_t* id, const std::u16string& streams) {
  return std::u16string(u"<Item Name=\"ImageSource\" ID=\"") + id + u"\"><Streams><List>" + streams +
         u"</List></Streams></Item>";
}

TEST(CaptureSettings, OfferedResolutionsAreThoseOfEveryStreamTheScanScans) {
  // The feeder's sides offer different gray resolutions; the flatbed has no gray stream.
  const std::u16string supported =
      u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\"><ImageSources><List>" +
      ImageSource(u"Front1", Stream(u"Color1", u"<Value>150</Value><Value>300</Value>") +
                                 Stream(u"Gray1",
                                        u"<Value>100</Value><Value IsCurrent=\"true\">200</Value>"
                                        u"<Value>300</Value>")) +
      ImageSource(u"Back1", Stream(u"Gray2", u"<Value>200</Value><Value>300</Value><Value>400</Value>")) +
      u"</List></ImageSources></Item><Item Name=\"DocumentSource\" ID=\"Flatbed\"><ImageSources><List>" +
      ImageSource(u"Front2", Stream(u"Mono3", u"<Value>600</Value>")) +
      u"</List></ImageSources></Item></List></DocumentSources></Scanner>";
  // Two-sided gray gets what both sides share: 100, 200, 300 on the front and 200, 300, 400 on the
  // back leave 200 and 300. The IsCurrent mark on 200 does not narrow the offer, and Color1's 150
  // stays out of the gray rows.
  const struct {
    const char* what;
    ScanRequest request;
    std::vector<unsigned> offered;
  } rows[] = {
      {"feeder front, gray", {true, false, ColourMode::Gray, 200}, {100, 200, 300}},
      {"feeder both sides, gray", {true, true, ColourMode::Gray, 200}, {200, 300}},
      {"feeder front, colour", {true, false, ColourMode::Color, 200}, {150, 300}},
      {"flatbed, line art", {false, false, ColourMode::LineArt, 200}, {600}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string error;
    const auto offered = offeredResolutions(supported, r.request, &error);
    ASSERT_TRUE(offered.has_value()) << error;
    // The vectors are compared element by element, so the order counts as well as the values.
    EXPECT_EQ(*offered, r.offered);
  }

  // The back side has only a gray stream, so two-sided colour is refused with the back named.
  // Sides that offer 100 and 200 alone have nothing in common, and that is an error, not an empty
  // list.
  const struct {
    const char* what;
    std::u16string supported;
    ScanRequest request;
    const char* reason;
  } refused[] = {
      {"no such stream", supported, {false, false, ColourMode::Gray, 200}, "no gray resolutions on the flatbed"},
      {"no back side", supported, {true, true, ColourMode::Color, 150}, "no colour resolutions on the feeder's back"},
      {"no resolution both sides offer",
       u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\"><ImageSources><List>" +
           ImageSource(u"Front1", Stream(u"Gray1", u"<Value>100</Value>")) +
           ImageSource(u"Back1", Stream(u"Gray2", u"<Value>200</Value>")) +
           u"</List></ImageSources></Item></List></DocumentSources></Scanner>",
       {true, true, ColourMode::Gray, 100},
       "for both sides at once"},
      {"not XML", u"<Scanner", {}, "do not parse"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    std::string error;
    EXPECT_FALSE(offeredResolutions(r.supported, r.request, &error).has_value());
    EXPECT_NE(error.find(r.reason), std::string::npos) << error;
  }
}

// One set document source of current settings: its image sources, each with the set stream
// of that depth at the resolution, in a frame of the width (its edges' OverScan as given).
std::u16string SetSource(const char16_t* id, const char16_t* type, std::vector<const char16_t*> sides,
                         const char16_t* depth, unsigned dpi, unsigned width, const char16_t* widthAttributes = u"",
                         const char16_t* streamExtra = u"") {
  // Widths are in thousandths of an inch: 8500 at 150 dpi is 1275 pixels. A side whose name starts
  // with "Back" gets the Back type, and streamExtra lands inside the stream item, after its
  // resolutions.
  std::u16string images;
  for (const char16_t* side : sides)
    images += u"<Item Name=\"ImageSource\" ID=\"" + std::u16string(side) + u"\" Type=\"" +
              (std::u16string(side).starts_with(u"Back") ? u"Back" : u"Front") +
              u"\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"S\" BitDepth=\"" + depth +
              u"\" IsSet=\"true\"><Frame><Top>0</Top><Left>0</Left><Width" + widthAttributes + u">" +
              plat::toUtf16(std::to_string(width)) +
              u"</Width><Length>11000</Length></Frame><Resolutions><Enum><Value IsCurrent=\"true\">" +
              plat::toUtf16(std::to_string(dpi)) + u"</Value></Enum></Resolutions>" + streamExtra +
              u"</Item></List></Streams></Item>";
  return u"<Item Name=\"DocumentSource\" ID=\"" + std::u16string(id) + u"\" Type=\"" + type +
         u"\" IsSet=\"true\"><ImageSources><List>" + images + u"</List></ImageSources></Item>";
}

// Takes one source item or several joined together, as the row with a feeder and a flatbed does.
std::u16string Current(const std::u16string& sources) {
  return u"<Scanner><DocumentSources><List>" + sources + u"</List></DocumentSources></Scanner>";
}

// The supported settings' feeder, as wide as the scanner's description makes it.
const std::u16string kSupported =
    u"<Scanner><DocumentSources><List><Item Name=\"DocumentSource\" ID=\"ADF\" Type=\"ADF\"><Limits>"
    u"<Width>8500</Width><Length>14000</Length></Limits></Item></List></DocumentSources></Scanner>";

// The smallest block is whole lines of the window (the pixels of the frame's width at the
// resolution, padded to the engine's widest line boundary), two of them for a two-sided raw
// scan, of the widest set source.
TEST(CaptureSettings, TheSmallestBlockHoldsTheLinesOfTheWidestWindow) {
  const char16_t* const twoSides[] = {u"Front1", u"Back1"};
  const std::vector<const char16_t*> duplex(std::begin(twoSides), std::end(twoSides));
  const std::vector<const char16_t*> front{u"Front1"};
  const char16_t kJpeg[] = u"<JPEGTransfer><Enum><Value IsCurrent=\"true\">On</Value></Enum></JPEGTransfer>";
  struct Row {
    const char* what;
    std::u16string current;
    std::uint64_t lineBytes;
    unsigned lines;
    // This is lineBytes times lines for raw streams; the JPEG row adds 303 bytes of header to its
    // one line, 320 + 303 = 623, although it scans two sides.
    std::uint64_t bytes;
  };
  // Rounding the pixels up to a multiple of 32 gives every lineBytes here. Colour at 150 dpi: 1275
  // pixels become 1280, times 3 bytes is 3840. Line art at 200 dpi: 1700 become 1728, at 8 pixels
  // a byte 216. The 12000 frame is cut to the feeder's 8500, so 850 pixels become 864, and
  // OverScan widens 3000 to the same width. The flatbed has no limits in kSupported, and its 8500
  // counts in full: 2550 become 2560, times 3 is 7680.
  const Row rows[] = {
      {"colour, two-sided, 150 dpi", Current(SetSource(u"ADF", u"ADF", duplex, u"24", 150, 8500)), 3840, 2, 7680},
      {"colour, one side, 150 dpi", Current(SetSource(u"ADF", u"ADF", front, u"24", 150, 8500)), 3840, 1, 3840},
      {"gray, two-sided, 600 dpi (5100 pixels padded)", Current(SetSource(u"ADF", u"ADF", duplex, u"8", 600, 8500)),
       5120, 2, 10240},
      {"line art, 200 dpi (1700 pixels padded)", Current(SetSource(u"ADF", u"ADF", front, u"1", 200, 8500)), 216, 1,
       216},
      {"a frame wider than the feeder", Current(SetSource(u"ADF", u"ADF", front, u"8", 100, 12000)), 864, 1, 864},
      {"a narrow frame", Current(SetSource(u"ADF", u"ADF", front, u"8", 100, 3000)), 320, 1, 320},
      {"overscan widens to the feeder's width",
       Current(SetSource(u"ADF", u"ADF", front, u"8", 100, 3000, u" OverScan=\"On\"")), 864, 1, 864},
      {"a JPEG stream takes one line, and its header",
       Current(SetSource(u"ADF", u"ADF", duplex, u"8", 100, 3000, u"", kJpeg)), 320, 1, 623},
      {"the second source's window when it is wider",
       Current(SetSource(u"ADF", u"ADF", front, u"8", 100, 8500) +
               SetSource(u"Flatbed", u"Flatbed", {u"Front2"}, u"24", 300, 8500)),
       7680, 1, 7680},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto need = smallestBlock(r.current, kSupported);
    ASSERT_TRUE(need.has_value());
    EXPECT_EQ(need->lineBytes, r.lineBytes);
    EXPECT_EQ(need->lines, r.lines);
    EXPECT_EQ(need->bytes, r.bytes);
  }
  // Settings that do not say enough leave the judgement to the scanner.
  EXPECT_FALSE(smallestBlock(u"<Scanner", kSupported).has_value());
  // This text parses and has a set source, but without image sources there is no frame, depth or
  // resolution to work from.
  EXPECT_FALSE(smallestBlock(Current(u"<Item Name=\"DocumentSource\" ID=\"ADF\" IsSet=\"true\"/>"), kSupported));
}

}  // namespace
}  // namespace plat::plx::capture
