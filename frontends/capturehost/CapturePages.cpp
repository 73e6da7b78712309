// Sides of pages from raster blocks, their metadata records, and the saved files.
#include "frontends/capturehost/CapturePages.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "frontends/capturehost/XmlDoc.h"
#include "platform/os/base/Text.h"

namespace plat::plx::capture {

namespace {

using F = DescriptorField;

// Looks at direct children only and returns the first match. A null parent gives null, so lookups
// can be chained without a check at each step.
const xmlNode* child(const xmlNode* parent, const char* name) {
  for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) return n;
  return nullptr;
}

// Gives an empty string for a missing node, which number() then turns into no value.
// xmlNodeGetContent returns a copy that must be freed here.
std::string text(const xmlNode* n) {
  if (!n) return {};
  xmlChar* content = xmlNodeGetContent(n);
  std::string s = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return s;
}

// Accepts a decimal number only when nothing follows it: "12" gives 12, while "12x" and an empty
// string give nothing.
std::optional<long> number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return v;
}

std::string serialize(xmlDoc* doc, xmlNode* node) {
  xmlBuffer* buffer = xmlBufferCreate();
  if (!buffer) return {};
  // Level 0 and format 0 add no indentation, so the record keeps the spacing it had in the
  // metadata text.
  xmlNodeDump(buffer, doc, node, 0, 0);
  std::string s(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                static_cast<std::size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return s;
}

// A side's room, made once from its first block: its lines as the descriptor counts them,
// so that the side is not moved each time it grows. The count comes from the shared
// record, so no more than kMostReserved is taken on its word.
void ReserveSide(SideImage& s, LONG linesPerSide, LONG bytesPerLine) {
  constexpr std::uint64_t kMostReserved = 256u << 20;
  if (linesPerSide <= 0) return;
  // Both factors are positive here, as addBlock has checked bytesPerLine, and the 64-bit product
  // cannot overflow. 3300 lines of 7650 bytes reserve 25,245,000 bytes; a product above the limit
  // reserves nothing and the vector grows as blocks arrive.
  const std::uint64_t bytes = static_cast<std::uint64_t>(linesPerSide) * static_cast<std::uint64_t>(bytesPerLine);
  if (bytes <= kMostReserved) s.data.reserve(static_cast<std::size_t>(bytes));
}

}  // namespace

std::optional<MetadataText> parseMetadataText(std::u16string_view textIn) {
  MetadataText result;
  // Empty text is a valid result without records or errors; only text that does not parse gives
  // nothing.
  if (textIn.empty()) return result;
  const std::string utf8 = plat::toUtf8(textIn);
  // The text is given as UTF-8 whatever its declaration says; no network, no entities.
  std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) return std::nullopt;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return std::nullopt;
  for (xmlNode* n = root->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE || xmlStrcmp(n->name, BAD_CAST "Result") != 0) continue;
    const xmlNode* address = child(n, "Address");
    if (address) {
      const auto page = number(text(child(address, "Page")));
      const std::string side = text(child(address, "Side"));
      // A record whose page is missing or not a number cannot be matched to a side, so it is
      // skipped and the rest is still read.
      if (!page) continue;
      // Any other side text, even a missing one, counts as the front.
      const LONG sideCode = side == "Back" ? kBack : side == "Both" ? kBoth : kFront;
      result.records.push_back({{static_cast<LONG>(*page), sideCode}, serialize(doc.get(), n)});
    } else if (const xmlNode* code = child(n, "ErrorCode")) {
      // An unreadable code becomes -1, so that the failure is still reported with its description.
      result.errors.push_back({number(text(code)).value_or(-1), text(child(n, "Description"))});
    }
  }
  return result;
}

// Checks that the block starts exactly where its side ended, appends its bytes, and moves the
// page's sides to m_finished when the block ends the page. Reasons for a refusal go through fail.
bool PageAssembler::addBlock(const BlockDescriptor& d, std::span<const std::uint8_t> data, std::string* error) {
  const LONG boundary = d.get(F::Boundary);
  if (d.get(F::ErrorCode) != 0) {
    // A failed read: its data is not trusted.
    m_boundary = boundary;
    // Reported as success because the assembly itself is intact. The boundary is recorded, but the
    // page is not finished even if the block carries a page end.
    return true;
  }
  const LONG page = d.get(F::Page);
  const LONG side = d.get(F::Side);
  auto fail = [&](const std::string& why) {
    if (error) *error = "page " + std::to_string(page) + ": " + why;
    return false;
  };
  if (side != kFront && side != kBack)
    return fail("a block of both sides or of no side (" + std::to_string(side) + ")");
  if (page < 1) return fail("a block without a page number");
  // Creates the side on its first block, before the checks below. A side whose block is refused
  // therefore stays open until dropUnfinished.
  SideImage& s = m_open[{page, side}];
  // No capacity means the side has no memory yet. Reused memory arrives empty, so the tests on
  // s.data.empty() below still recognise the first block.
  if (s.data.capacity() == 0) s.data = sideMemory();
  s.page = page;
  s.side = side;
  const LONG offset = d.get(F::LineOffset);
  if (d.get(F::Compression) == kJpeg) {
    // The offset of a JPEG chunk counts bytes.
    if (offset < 0 || static_cast<std::uint64_t>(offset) != s.data.size())
      return fail("JPEG bytes at " + std::to_string(offset) + " where " + std::to_string(s.data.size()) +
                  " were expected");
  } else if (d.get(F::Compression) == kUncompressed) {
    const LONG bytesPerLine = d.get(F::BytesPerLine);
    const LONG lines = d.get(F::NumberOfLines);
    if (bytesPerLine <= 0 || lines < 0) return fail("a block without a line size");
    // Raw offsets count lines. After a first block of 128 lines the next must start at 128: 64
    // would be a repeat and 256 a gap.
    if (offset < 0 || static_cast<std::uint64_t>(offset) != s.lines)
      return fail(std::string(s.sideName()) + " lines from " + std::to_string(offset) + " where line " +
                  std::to_string(s.lines) + " was expected");
    // toRasterImage finds each line by multiplication, so the data must hold whole lines only: 128
    // lines of 7650 bytes need exactly 979,200 bytes.
    if (data.size() != static_cast<std::uint64_t>(lines) * static_cast<std::uint64_t>(bytesPerLine))
      return fail(std::to_string(data.size()) + " bytes for " + std::to_string(lines) + " lines of " +
                  std::to_string(bytesPerLine) + " bytes");
    // s.format still holds the previous block's descriptor here. On the first block there is
    // nothing to compare with, hence the test for data.
    if (!s.data.empty() && s.format.get(F::BytesPerLine) != bytesPerLine)
      return fail("the line size changed within a side");
    if (s.data.empty()) ReserveSide(s, d.get(F::LinesPerSide), bytesPerLine);
    s.lines += static_cast<std::uint64_t>(lines);
  } else {
    return fail("compression " + std::to_string(d.get(F::Compression)) + " is not supported");
  }
  s.data.insert(s.data.end(), data.begin(), data.end());
  s.format = d;
  m_boundary = boundary;
  if (boundary >= 3) {
    // The page (or the job) ended: every open side of this page is finished.
    for (auto it = m_open.begin(); it != m_open.end();) {
      // One block ends front and back together. Sides of other pages stay open, and hasUnfinished
      // goes on reporting them.
      if (it->first.first == page) {
        m_finished.push_back(std::move(it->second));
        // erase returns the next valid iterator; incrementing the erased one would be undefined.
        it = m_open.erase(it);
      } else {
        ++it;
      }
    }
  }
  return true;
}

void PageAssembler::giveBack(SideImage&& side) {
  // Two sides of a page are finished together: room for both is kept.
  constexpr std::size_t kSpares = 2;
  // On this early return nothing is moved, so the memory stays with the caller's object and goes
  // when that does.
  if (side.data.capacity() == 0 || m_spare.size() >= kSpares) return;
  // clear drops the bytes but keeps the capacity, which is what the next side reuses.
  side.data.clear();
  m_spare.push_back(std::move(side.data));
}

std::vector<std::uint8_t> PageAssembler::sideMemory() {
  if (m_spare.empty()) return {};
  std::vector<std::uint8_t> memory = std::move(m_spare.back());
  m_spare.pop_back();
  return memory;
}

// Call this after the payload's blocks are added and before takeFinishedPages, which empties
// m_finished. A record that matches no open or finished side is ignored.
void PageAssembler::addRecords(const MetadataText& text) {
  for (const auto& [key, record] : text.records) {
    if (auto it = m_open.find(key); it != m_open.end()) {
      it->second.records.push_back(record);
      continue;
    }
    for (SideImage& s : m_finished)
      if (s.page == key.first && s.side == key.second) s.records.push_back(record);
  }
}

std::vector<SideImage> PageAssembler::takeFinishedPages() {
  std::vector<SideImage> out = std::move(m_finished);
  // A moved-from vector has no guaranteed contents, so it is cleared before the next page is
  // collected.
  m_finished.clear();
  std::stable_sort(out.begin(), out.end(), [](const SideImage& a, const SideImage& b) {
    return std::pair(a.page, a.side) < std::pair(b.page, b.side);
  });
  return out;
}

// Converts raw lines of any supported layout into rows that run top to bottom and left to right,
// with colour as RGB and single bits packed from the high bit.
std::optional<RasterImage> toRasterImage(const SideImage& side, std::string* error) {
  const BlockDescriptor& f = side.format;
  const LONG bits = f.get(F::BitsPerPixel);
  const LONG bytesPerLine = f.get(F::BytesPerLine);
  auto fail = [&](const std::string& why) -> std::optional<RasterImage> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (bytesPerLine <= 0) return fail("no line size");
  if (side.lines == 0 || side.lines > 0x7FFFFFFF) return fail("no lines");
  RasterImage image;
  image.height = static_cast<std::uint32_t>(side.lines);
  if (bits == 24) {
    image.channels = 3;
    image.width = static_cast<std::uint32_t>(bytesPerLine / 3);
  } else if (bits == 8) {
    image.width = static_cast<std::uint32_t>(bytesPerLine);
  } else if (bits == 1) {
    image.bitDepth = 1;
    // Eight pixels per byte, padding included: 320 bytes give 2560 pixels, which a descriptor
    // width of 2550 then trims.
    image.width = static_cast<std::uint32_t>(bytesPerLine) * 8;
  } else {
    return fail(std::to_string(bits) + " bits per pixel are not supported");
  }
  // The descriptor's width, when it is given, trims the padding of each line.
  const LONG width = f.get(F::Width);
  // The width may only shrink the image. A larger value is ignored, because it would make the loop
  // read past the end of a line.
  if (width > 0 && static_cast<std::uint32_t>(width) < image.width) image.width = static_cast<std::uint32_t>(width);
  if (image.width == 0) return fail("no pixels in a line");
  const bool lineInterleaved = f.get(F::Interleave) == 1;
  const bool bgr = f.get(F::Pixels) == 1;
  const bool whiteIsZero = f.get(F::PixelGender) == 1;
  const bool lsbFirst = f.get(F::BitOrder) == 1;
  const bool bottomUp = f.get(F::LineOrder) == 1;
  const bool rightLeft = f.get(F::PixelOrder) == 1;
  const std::size_t rowBytes = image.rowBytes();
  // The zero fill matters for 1-bit images, where the loop sets bits but does not clear them.
  image.rows.assign(rowBytes * image.height, 0);
  // In line-interleaved colour each line holds three planes in a row. With 7650 bytes per line a
  // plane is 2550 bytes, so pixel 10 has its components at 10, 2560 and 5110.
  const std::size_t plane = static_cast<std::size_t>(bytesPerLine) / 3;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* in =
        side.data.data() + static_cast<std::size_t>(bottomUp ? image.height - 1 - y : y) * bytesPerLine;
    std::uint8_t* out = image.rows.data() + static_cast<std::size_t>(y) * rowBytes;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Mirrors within the trimmed width: with 2550 pixels, output pixel 0 comes from input pixel
      // 2549.
      const std::uint32_t sx = rightLeft ? image.width - 1 - x : x;
      if (image.channels == 3) {
        std::uint8_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = lineInterleaved ? in[k * plane + sx] : in[sx * 3 + k];
        if (bgr) std::swap(c[0], c[2]);
        std::copy(c, c + 3, out + x * 3);
      } else if (image.bitDepth == 8) {
        out[x] = whiteIsZero ? static_cast<std::uint8_t>(~in[sx]) : in[sx];
      } else {
        // Pixel 10 lies in byte 1, at bit 5 when the high bit comes first and at bit 2 when the
        // low bit does. Output pixel 10 is mask 0x20 either way.
        const int bit = lsbFirst ? (sx % 8) : 7 - (sx % 8);
        bool on = (in[sx / 8] >> bit) & 1;
        if (whiteIsZero) on = !on;
        if (on) out[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return image;
}

// The image is written before the XML, so records are saved only for a side whose image was saved.
// JPEG data is written unchanged; raw data is converted first.
std::optional<std::filesystem::path> saveSide(const SideImage& side, const std::filesystem::path& folder,
                                              std::string* error) {
  const std::filesystem::path stem = folder / sideFileStem(side.page, side.side == kBack);
  std::filesystem::path imagePath = stem;
  if (side.jpeg()) {
    imagePath += ".jpg";
    if (!writeNewFile(imagePath, side.data.data(), side.data.size(), error)) return std::nullopt;
  } else {
    const auto image = toRasterImage(side, error);
    if (!image) return std::nullopt;
    imagePath += ".png";
    if (!savePng(*image, imagePath, error)) return std::nullopt;
  }
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Operation>\n";
  // Records are already serialized XML elements, so they are joined without escaping. A side
  // without records still gets a file with an empty Operation element.
  for (const std::string& r : side.records) xml += r + "\n";
  xml += "</Operation>\n";
  std::filesystem::path xmlPath = stem;
  xmlPath += ".xml";
  if (!writeNewFile(xmlPath, xml.data(), xml.size(), error)) return std::nullopt;
  return imagePath;
}

}  // namespace plat::plx::capture
