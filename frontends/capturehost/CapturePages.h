// The capture host's side of a scan: the raster blocks that one produced payload holds
// are put together into the images of each page side (raw lines at their line offset,
// or JPEG bytes at their byte offset), the payload's metadata text is split into the
// records of each side, and a finished side is saved as an image file (PNG for raw
// data, the JPEG data itself as .jpg) with its records beside it as XML.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frontends/pagefiles/PageFiles.h"
#include "platform/plx/memmgr/BlockDescriptor.h"

namespace plat::plx::capture {

// Descriptor codes as the memory manager keeps them.
enum SideCode : LONG { kFront = 0, kBack = 1, kBoth = 2 };
enum CompressionCode : LONG { kUncompressed = 0, kJpeg = 1 };

// One side of one page as it arrived.
struct SideImage {
  LONG page = 0;
  LONG side = kFront;
  BlockDescriptor format;            // the last block's descriptor (format, dimensions, resolution)
  std::vector<std::uint8_t> data;    // whole raw lines, or the JPEG stream
  std::uint64_t lines = 0;           // raw lines received
  std::vector<std::string> records;  // the side's metadata records (UTF-8 XML), in order

  bool jpeg() const { return format.get(DescriptorField::Compression) == kJpeg; }
  const char* sideName() const { return side == kBack ? "back" : "front"; }
};

// A failure record that the service put into the metadata text.
struct DeviceError {
  long code = 0;
  std::string description;
};

// What one payload's metadata text holds: the chunk records by page and side, and the
// failure records.
struct MetadataText {
  std::vector<std::pair<std::pair<LONG, LONG>, std::string>> records;  // {page, side}, record
  std::vector<DeviceError> errors;
};
// Splits the metadata text (the "Operation" document); nothing when it does not parse.
std::optional<MetadataText> parseMetadataText(std::u16string_view text);

// Puts blocks together into sides; a page is finished when a block ends it (boundary 3)
// or ends the job (boundary 6) without an error.
class PageAssembler {
 public:
  // Adds one committed block of the current payload. False, with the reason, when the
  // block does not continue its side (a gap, a repeat, a size that does not match).
  bool addBlock(const BlockDescriptor& d, std::span<const std::uint8_t> data, std::string* error);
  // Adds the payload's records to their sides (open, or finished by this payload).
  void addRecords(const MetadataText& text);

  // The last boundary seen (0 before any block).
  LONG boundary() const { return m_boundary; }
  // The sides of the pages finished since the last call, in page and side order.
  std::vector<SideImage> takeFinishedPages();
  // Drops every side not yet finished (after a failure or a cancel).
  void dropUnfinished() { m_open.clear(); }
  bool hasUnfinished() const { return !m_open.empty(); }
  // Takes back a finished side once it has been handled: its image memory holds the
  // next side, which then neither asks for new pages nor moves as it grows.
  void giveBack(SideImage&& side);

 private:
  // Memory for a side that starts, from one given back when there is one.
  std::vector<std::uint8_t> sideMemory();

  std::map<std::pair<LONG, LONG>, SideImage> m_open;
  std::vector<SideImage> m_finished;
  std::vector<std::vector<std::uint8_t>> m_spare;  // image memory given back, empty
  LONG m_boundary = 0;
};

// Nothing, with the reason, for a format this host does not turn into PNG.
std::optional<RasterImage> toRasterImage(const SideImage& side, std::string* error);

// Writes "page-NNNN-front.png" (or .jpg) and "page-NNNN-front.xml" into folder, each
// through a temporary file so that no half-written file is left, and never over a file of
// that name (PageFiles.h). The image file's path, or nothing with the reason.
std::optional<std::filesystem::path> saveSide(const SideImage& side, const std::filesystem::path& folder,
                                              std::string* error);

}  // namespace plat::plx::capture
