// Scan settings from the scanner's current settings (see CaptureSettings.h).
#include "frontends/capturehost/CaptureSettings.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "frontends/capturehost/XmlDoc.h"
#include "platform/os/base/Text.h"

namespace plat::plx::capture {

namespace {

// Lets unique_ptr release a context through libxml2's own function. Where it is used below, the
// context is declared after its document and so is destroyed before it.
struct ContextFree {
  void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
// A result owns its node list but not the nodes in it, which belong to the document, so node
// pointers taken from a result outlive it.
struct ObjectFree {
  void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};

// No network fetches while parsing, and no messages printed by libxml2 itself: a failed parse
// shows only as a null document, which the callers turn into their own result.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// A missing node, a missing attribute and an empty one all read as the empty string. The text is
// copied because xmlGetProp hands out memory that must be released with xmlFree.
std::string attribute(xmlNode* n, const char* name) {
  xmlChar* v = n ? xmlGetProp(n, BAD_CAST name) : nullptr;
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  return s;
}

xmlNode* childElement(xmlNode* parent, const char* name) {
  for (xmlNode* n = parent->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) return n;
  return nullptr;
}

xmlNode* childElementOrNew(xmlNode* parent, const char* name) {
  if (xmlNode* n = childElement(parent, name)) return n;
  return xmlNewChild(parent, nullptr, BAD_CAST name, nullptr);
}

// An image source item with one stream at the resolution, as the driver's settings
// vocabulary writes it.
std::string imageSourceItem(const std::string& id, const std::string& stream, unsigned dpi) {
  // The values go in unescaped, so id and stream must hold no markup characters; scannedSides
  // supplies fixed names.
  return "<Item Name=\"ImageSource\" ID=\"" + id + "\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" +
         stream + "\" IsSet=\"true\"><Resolutions><Enum><Value IsCurrent=\"true\">" + std::to_string(dpi) +
         "</Value></Enum></Resolutions></Item></List></Streams></Item>";
}

// One image source a request scans and its stream.
struct ScannedSide {
  std::string imageSource;
  std::string stream;
  const char* description;
};

// The document source a request scans from, and its image sources with their streams.
// Streams are numbered per image source: feeder front 1, feeder back 2, flatbed 3.
std::string documentSourceOf(const ScanRequest& request) { return request.feeder ? "ADF" : "Flatbed"; }
// buildSettings and offeredResolutions both take their sides from here, so the streams whose
// resolutions are looked up are the ones the settings name. A gray duplex request gives Front1
// with Gray1 and Back1 with Gray2; a colour flatbed request gives Front2 with Color3.
std::vector<ScannedSide> scannedSides(const ScanRequest& request) {
  const std::string kind = request.mode == ColourMode::Color  ? "Color"
                           : request.mode == ColourMode::Gray ? "Gray"
                                                              : "Mono";
  // duplex is not looked at for the flatbed; buildSettings refuses that pair before it calls this
  // function.
  if (!request.feeder) return {{"Front2", kind + "3", "the flatbed"}};
  std::vector<ScannedSide> sides{{"Front1", kind + "1", "the feeder's front"}};
  if (request.duplex) sides.push_back({"Back1", kind + "2", "the feeder's back"});
  return sides;
}

const char* modeName(ColourMode mode) {
  return mode == ColourMode::Color ? "colour" : mode == ColourMode::Gray ? "gray" : "line art";
}

// Naming UTF-8 explicitly makes libxml2 read the converted bytes as such even when the text's XML
// declaration still says UTF-16. The result is null for text that is not well-formed.
std::unique_ptr<xmlDoc, DocFree> parse(std::u16string_view xml) {
  const std::string utf8 = plat::toUtf8(xml);
  return std::unique_ptr<xmlDoc, DocFree>(
      xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", kParseOptions));
}

}  // namespace

// Edits the parsed current settings in place rather than writing new ones, so whatever the steps
// below do not touch is handed on with the content it had.
std::optional<std::u16string> buildSettings(std::u16string_view currentSettings, const ScanRequest& request,
                                            std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::u16string> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (request.duplex && !request.feeder) return fail("the flatbed scans one side only");
  const std::string sourceId = documentSourceOf(request);
  std::string items;
  for (const ScannedSide& side : scannedSides(request))
    items += imageSourceItem(side.imageSource, side.stream, request.dpi);

  const auto doc = parse(currentSettings);
  if (!doc || !xmlDocGetRootElement(doc.get())) return fail("the scanner's current settings do not parse");
  std::unique_ptr<xmlXPathContext, ContextFree> xpath(xmlXPathNewContext(doc.get()));
  if (!xpath) return fail("out of memory");
  std::unique_ptr<xmlXPathObject, ObjectFree> sources(
      xmlXPathEvalExpression(BAD_CAST "//DocumentSources/List/Item[@Name='DocumentSource']", xpath.get()));
  xmlNode* chosen = nullptr;
  if (sources && sources->nodesetval) {
    for (int i = 0; i < sources->nodesetval->nodeNr; ++i) {
      xmlNode* item = sources->nodesetval->nodeTab[i];
      // Only the first item with the wanted ID is chosen; a second one with that ID loses its
      // marks like the other sources. Only attributes change here, so the node list being walked
      // stays valid.
      if (!chosen && attribute(item, "ID") == sourceId) {
        chosen = item;
        xmlSetProp(item, BAD_CAST "IsSet", BAD_CAST "true");
      } else {
        xmlUnsetProp(item, BAD_CAST "IsSet");
        xmlUnsetProp(item, BAD_CAST "IsSelected");
      }
    }
  }
  if (!chosen) return fail("the scanner's current settings have no document source \"" + sourceId + "\"");

  // The chosen source's image sources become exactly the requested ones.
  xmlNode* list = childElementOrNew(childElementOrNew(chosen, "ImageSources"), "List");
  if (!list) return fail("out of memory");
  // Unlinking moves the next sibling up to list->children, so the loop ends when the list is
  // empty. A node must be unlinked before it is freed, or the tree would keep pointing at it.
  while (xmlNode* n = list->children) {
    xmlUnlinkNode(n);
    xmlFreeNode(n);
  }
  // The wrapper gives the fragment the single root element XML requires, since a duplex request
  // has two items side by side.
  const std::string fragment = "<List>" + items + "</List>";
  std::unique_ptr<xmlDoc, DocFree> parts(
      xmlReadMemory(fragment.data(), static_cast<int>(fragment.size()), nullptr, "UTF-8", kParseOptions));
  if (!parts) return fail("out of memory");
  for (xmlNode* n = xmlDocGetRootElement(parts.get())->children; n; n = n->next) {
    // A deep copy made for doc: parts still owns and frees its own nodes, and the loop can go on
    // through n->next, which moving the node would have changed.
    xmlNode* copy = xmlDocCopyNode(n, doc.get(), 1);
    if (!copy || !xmlAddChild(list, copy)) return fail("out of memory");
  }

  xmlBuffer* buffer = xmlBufferCreate();
  if (!buffer) return fail("out of memory");
  // Dumping the root element rather than the document leaves out the XML declaration, and format 0
  // adds no indentation.
  xmlNodeDump(buffer, doc.get(), xmlDocGetRootElement(doc.get()), 0, 0);
  std::string out(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                  static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return plat::toUtf16(out);
}

// Collects the resolutions side by side and keeps the common ones. A front with 150, 200 and 300
// and a back with 200, 300 and 600 leave 200 and 300, in the front's order.
std::optional<std::vector<unsigned>> offeredResolutions(std::u16string_view supportedSettings,
                                                        const ScanRequest& request, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<std::vector<unsigned>> {
    if (error) *error = why;
    return std::nullopt;
  };
  const auto doc = parse(supportedSettings);
  if (!doc || !xmlDocGetRootElement(doc.get())) return fail("the scanner's supported settings do not parse");
  std::unique_ptr<xmlXPathContext, ContextFree> xpath(xmlXPathNewContext(doc.get()));
  if (!xpath) return fail("out of memory");
  std::optional<std::vector<unsigned>> offered;
  for (const ScannedSide& side : scannedSides(request)) {
    const std::string path = "//DocumentSources/List/Item[@Name='DocumentSource'][@ID='" + documentSourceOf(request) +
                             "']/ImageSources/List/Item[@Name='ImageSource'][@ID='" + side.imageSource +
                             "']/Streams/List/Item[@Name='Stream'][@ID='" + side.stream + "']/Resolutions/Enum/Value";
    std::unique_ptr<xmlXPathObject, ObjectFree> values(xmlXPathEvalExpression(BAD_CAST path.c_str(), xpath.get()));
    std::vector<unsigned> here;
    for (int i = 0; values && values->nodesetval && i < values->nodesetval->nodeNr; ++i) {
      xmlChar* text = xmlNodeGetContent(values->nodesetval->nodeTab[i]);
      const std::string value = text ? reinterpret_cast<const char*>(text) : "";
      xmlFree(text);
      char* end = nullptr;
      const unsigned long dpi = std::strtoul(value.c_str(), &end, 10);
      // The whole text must be a number: 300 passes, while 300x stops at the x and is skipped, as
      // is 0. A skipped value fails the request only when the side has no other.
      if (!value.empty() && *end == '\0' && dpi > 0 && dpi <= std::numeric_limits<unsigned>::max())
        here.push_back(static_cast<unsigned>(dpi));
    }
    if (here.empty())
      return fail(std::string("the scanner offers no ") + modeName(request.mode) + " resolutions on " +
                  side.description);
    if (!offered) {
      offered = std::move(here);
    } else {
      std::erase_if(*offered, [&](unsigned dpi) { return std::find(here.begin(), here.end(), dpi) == here.end(); });
    }
  }
  // offered is set by now, as scannedSides returns at least one side. Only two sides can leave it
  // empty, because a side without resolutions has already failed above.
  if (offered->empty())
    return fail(std::string("the scanner offers no ") + modeName(request.mode) + " resolution for both sides at once");
  return offered;
}

namespace {

// The first node an XPath selects below a node, or none.
xmlNode* firstBelow(xmlXPathContext* xpath, xmlNode* node, const char* path) {
  std::unique_ptr<xmlXPathObject, ObjectFree> r(xmlXPathNodeEval(node, BAD_CAST path, xpath));
  return r && r->nodesetval && r->nodesetval->nodeNr > 0 ? r->nodesetval->nodeTab[0] : nullptr;
}

std::vector<xmlNode*> allBelow(xmlXPathContext* xpath, xmlNode* node, const char* path) {
  std::unique_ptr<xmlXPathObject, ObjectFree> r(xmlXPathNodeEval(node, BAD_CAST path, xpath));
  std::vector<xmlNode*> nodes;
  for (int i = 0; r && r->nodesetval && i < r->nodesetval->nodeNr; ++i) nodes.push_back(r->nodesetval->nodeTab[i]);
  return nodes;
}

// Trimming matters because numberOf refuses everything but digits: 8500 on an indented line of its
// own must reach it as 8500. Blank text becomes the empty string.
std::string textOf(xmlNode* n) {
  xmlChar* v = n ? xmlNodeGetContent(n) : nullptr;
  std::string s = v ? reinterpret_cast<const char*>(v) : "";
  xmlFree(v);
  const auto first = s.find_first_not_of(" \t\r\n");
  const auto last = s.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// A whole number of at most nine digits; 0 for anything else.
std::uint64_t numberOf(const std::string& text) {
  // Nine digits keep stoull from throwing and keep width times dpi below 10^18 in sourceNeed, well
  // within 64 bits. The callers treat 0 as not given.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoull(text);
}

// The feeder's greatest width in thousandths of an inch, from the supported settings (0
// when they do not give it); the driver holds the window of every document source to it.
std::uint64_t greatestWidth(std::u16string_view supportedSettings) {
  const auto doc = parse(supportedSettings);
  if (!doc || !xmlDocGetRootElement(doc.get())) return 0;
  std::unique_ptr<xmlXPathContext, ContextFree> xpath(xmlXPathNewContext(doc.get()));
  if (!xpath) return 0;
  xmlNode* width = firstBelow(xpath.get(), xmlDocGetRootElement(doc.get()),
                              "//DocumentSources/List/Item[@Name='DocumentSource'][@Type='ADF']/Limits/Width");
  return numberOf(textOf(width));
}

// The block one document source's window takes.
std::optional<BlockNeed> sourceNeed(xmlXPathContext* xpath, xmlNode* source, std::uint64_t maxWidth) {
  const std::vector<xmlNode*> images =
      allBelow(xpath, source, "ImageSources/List/Item[@Name='ImageSource'][@IsSet='true']");
  if (images.empty()) return std::nullopt;
  const bool twoSided = images.size() > 1;
  // The main image source is the front when both sides are scanned.
  xmlNode* main = images[0];
  // The two may come in either order: the second is the main one unless its Type is Back.
  if (twoSided && attribute(images[1], "Type") != "Back") main = images[1];
  xmlNode* stream = firstBelow(xpath, main, "Streams/List/Item[@Name='Stream'][@IsSet='true']");
  if (!stream) return std::nullopt;
  const auto depth = numberOf(attribute(stream, "BitDepth"));
  const auto dpi = numberOf(textOf(firstBelow(xpath, stream, ".//Resolutions/Enum/Value[@IsCurrent='true']")));
  xmlNode* frame = firstBelow(xpath, stream, ".//Frame");
  const std::uint64_t frameWidth = frame ? numberOf(textOf(firstBelow(xpath, frame, "Width"))) : 0;
  // A missing frame is caught here too, as its width reads as 0, so frame is not null in the loop
  // below.
  if (depth == 0 || dpi == 0 || frameWidth == 0) return std::nullopt;
  // Scanning beyond the frame's edges widens the window by the driver's own margin, at most
  // to the greatest width.
  bool overScan = false;
  for (const char* edge : {"Top", "Left", "Width", "Length"}) {
    const std::string mode = attribute(firstBelow(xpath, frame, edge), "OverScan");
    // Auto counts on each of the four edges, On only for Left and Width; On for Top or Length
    // leaves the width alone.
    overScan =
        overScan || mode == "Auto" || (mode == "On" && (std::string(edge) == "Left" || std::string(edge) == "Width"));
  }
  std::uint64_t width = frameWidth;
  // The margin itself is not worked out, so an overscanned window is counted at the greatest
  // width, its upper bound. A greatest width of 0 means it was not given and changes nothing.
  if (maxWidth && (overScan || width > maxWidth)) width = maxWidth;
  // A frame 8500 wide at 200 dpi gives 8500 x 200 / 1000 = 1700 pixels, which the next line rounds
  // up to 1728, a multiple of 32.
  std::uint64_t pixels = width * dpi / 1000;
  pixels = (pixels + kLinePadPixels - 1) / kLinePadPixels * kLinePadPixels;
  BlockNeed need;
  // 1728 pixels take 5184 bytes in colour, 1728 in gray and 216 in line art. Two raw colour lines
  // then need a block of 10368.
  need.lineBytes = depth == 24 ? pixels * 3 : depth == 8 ? pixels : (pixels + 7) / 8;
  const bool jpeg =
      textOf(firstBelow(xpath, stream, ".//JPEGTransfer/Enum/Value[@IsCurrent='true']")) == "On" && depth != 1;
  // A JPEG stream starts with its header alone (at most 623 bytes), then takes a line at a
  // time; raw lines of both sides come in pairs.
  need.lines = twoSided && !jpeg ? 2 : 1;
  need.bytes = need.lines * need.lineBytes;
  // A narrow gray JPEG line of 320 bytes could not hold the header, so the block is raised to 623.
  if (jpeg) need.bytes = std::max<std::uint64_t>(need.bytes, 623);
  return need;
}

}  // namespace

std::optional<BlockNeed> smallestBlock(std::u16string_view currentSettings, std::u16string_view supportedSettings) {
  const auto doc = parse(currentSettings);
  if (!doc || !xmlDocGetRootElement(doc.get())) return std::nullopt;
  std::unique_ptr<xmlXPathContext, ContextFree> xpath(xmlXPathNewContext(doc.get()));
  if (!xpath) return std::nullopt;
  const auto maxWidth = greatestWidth(supportedSettings);
  std::optional<BlockNeed> widest;
  // A second document source's window takes over from the job's second page.
  for (xmlNode* source : allBelow(xpath.get(), xmlDocGetRootElement(doc.get()),
                                  "//DocumentSources/List/Item[@Name='DocumentSource'][@IsSet='true']")) {
    const auto need = sourceNeed(xpath.get(), source, maxWidth);
    // One set source that cannot be worked out voids the whole answer, since its window might be
    // the largest. With no source set the result is empty too.
    if (!need) return std::nullopt;
    if (!widest || need->bytes > widest->bytes) widest = need;
  }
  return widest;
}

}  // namespace plat::plx::capture
