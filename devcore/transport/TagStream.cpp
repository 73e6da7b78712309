// Tag streams: the walk, the accessors of values, elements and ranges.
#include "devcore/transport/TagStream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "devcore/os/DebugLog.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/transport/KovrBlock.h"
#include "platform/os/base/Text.h"

namespace tag {

// Walks a byte stream of tagged entries and reads, rewrites or logs their typed data. TagWalker
// hands out one bounds-checked entry at a time, and the entry's data pointer aims into the
// caller's buffer, so a write through an entry changes the stream itself. The type tests and
// ElementWidth tell the value accessors which types they take and how many bytes an element fills.
// The array and range readers take a bare pointer, type and size, so they check the size again
// themselves. ParseTagStream runs the walk, the accessors and the dump over a private copy and
// counts the entries.
bool IsScalar(DWORD dataType) { return dataType >= type::U8 && dataType <= type::S64; }
bool IsArray(DWORD dataType) { return dataType >= type::ArrayFirst && dataType <= type::ArrayLast; }
bool IsRange(DWORD dataType) { return dataType >= type::RangeFirst && dataType <= type::RangeLast; }

// An array type has the width of the scalar type 100 below it, and the ranges 302 to 305 have
// those of 2 to 5: 106 is one byte wide like 6. Text (type 1) has no fixed width and gets 0, so a
// caller must test for 0 before it divides by the result.
std::size_t ElementWidth(DWORD dataType) {
  switch (dataType) {
    case 2:
    case 6:
    case 102:
    case 106:
    case 302:
      return 1;
    case 3:
    case 7:
    case 103:
    case 107:
    case 303:
      return 2;
    case 4:
    case 8:
    case 11:
    case 104:
    case 108:
    case 111:
    case 304:
      return 4;
    case 5:
    case 9:
    case 10:
    case 12:
    case 105:
    case 109:
    case 110:
    case 112:
    case 305:
      return 8;
    default:
      return 0;
  }
}

}  // namespace tag

std::optional<TagHeader> TagWalker::Next() {
  // The subtraction cannot wrap, because the offset moves only past entries already found to fit
  // and so never exceeds the length. A null stream was given length 0 by the constructor and stops
  // here too.
  if (m_pStream == nullptr || m_qwLength - m_qwOffset < tag::kHeaderSize) return std::nullopt;
  BYTE* at = m_pStream + m_qwOffset;
  TagHeader entry;
  entry.dwTagIndex = static_cast<DWORD>(cdb::GetLittleEndian(at, 4));
  entry.dwDataSize = static_cast<DWORD>(cdb::GetLittleEndian(at + 4, 4));
  entry.dwDataType = static_cast<DWORD>(cdb::GetLittleEndian(at + 8, 4));
  // The data must lie wholly inside the stream; the sum is taken in 64 bits.
  if (entry.dwDataSize > m_qwLength - m_qwOffset - tag::kHeaderSize) return std::nullopt;
  entry.pData = at + tag::kHeaderSize;
  // Only an accepted entry moves the offset. In a 20-byte stream a first entry of 8 data bytes
  // fits exactly (20 - 0 - 12 = 8) and the offset becomes 20; one claiming 9 is refused, the
  // offset stays 0, and every later call stops at the same place. An entry without data still
  // advances by 12, so the walk always ends.
  m_qwOffset += tag::kHeaderSize + entry.dwDataSize;
  return entry;
}

// Each call walks from the start, so an entry that does not fit hides every tag behind it. The
// result points into stream and is good only as long as that buffer is.
std::optional<TagHeader> FindTag(BYTE* stream, ULONGLONG length, DWORD index) {
  TagWalker walker(stream, length);
  while (auto entry = walker.Next())
    if (entry->dwTagIndex == index) return entry;
  return std::nullopt;
}

ULONGLONG GetTagValue(const TagHeader* entry) {
  if (entry == nullptr || !tag::IsScalar(entry->dwDataType)) return 0;
  const std::size_t width = tag::ElementWidth(entry->dwDataType);
  // Longer data is accepted and its surplus bytes are ignored; only data too short for the type is
  // refused.
  if (entry->dwDataSize < width) return 0;
  const ULONGLONG value = cdb::GetLittleEndian(entry->pData, width);
  // Type 8 alone is sign-extended: FE FF FF FF comes back as 0xFFFFFFFFFFFFFFFE. A byte FF of type
  // 6 comes back as 255, so callers that need the sign of the narrower types must extend it
  // themselves.
  if (entry->dwDataType == tag::type::S32)
    return static_cast<ULONGLONG>(static_cast<LONGLONG>(static_cast<int32_t>(value)));
  return value;
}

void SetTagValue(const TagHeader* entry, ULONGLONG value) {
  if (entry == nullptr || !tag::IsScalar(entry->dwDataType)) return;
  const std::size_t width = tag::ElementWidth(entry->dwDataType);
  if (entry->dwDataSize < width) return;
  // The store goes straight into the stream although the entry is const, since only the header
  // copy is const and not the bytes it points to. Data bytes beyond the width keep their contents.
  cdb::PutLittleEndian(entry->pData, value, width);
}

bool GetTagArrayValue(const BYTE* data, DWORD dataType, DWORD index, DWORD size, ULONGLONG& out) {
  if (!tag::IsArray(dataType) || data == nullptr) return false;
  const ULONGLONG width = tag::ElementWidth(dataType);
  // The whole element must lie within the data.
  if ((ULONGLONG{index} + 1) * width > size) return false;
  // This stands after the size check so that a loop over the elements of a rational array still
  // ends at the end of its data.
  if (dataType == tag::type::ArrayRational) return true;
  const BYTE* at = data + ULONGLONG{index} * width;
  // Only four of the eight bytes of out are written and the rest keep what the caller had there,
  // so out must be cleared beforehand by a caller that reads it as a whole.
  if (dataType == tag::type::ArrayFloat) {
    // The four bytes of the value go into out as they are.
    std::memcpy(&out, at, 4);
    return true;
  }
  out = cdb::GetLittleEndian(at, static_cast<std::size_t>(width));
  return true;
}

bool SetTagArrayValue(const TagHeader* entry, DWORD index, DWORD bound, ULONGLONG value) {
  if (entry == nullptr) return true;
  const DWORD type = entry->dwDataType;
  // 109 is the last integer array type; rationals and floating-point arrays (110 to 112) are left
  // as they are and reported as true, as is a missing entry.
  if (type < tag::type::ArrayFirst || type > 109) return true;
  const ULONGLONG width = tag::ElementWidth(type);
  const ULONGLONG end = (ULONGLONG{index} + 1) * width;
  // The tighter of the two limits wins. For type 104 with 16 data bytes and a bound of 8, element
  // 1 ends at 8 and is stored, while element 2 ends at 12 and is refused.
  if (end > bound || end > entry->dwDataSize) return false;
  cdb::PutLittleEndian(entry->pData + ULONGLONG{index} * width, value, static_cast<std::size_t>(width));
  return true;
}

bool GetTagRange(const BYTE* data, DWORD dataType, DWORD size, ULONGLONG& minimum, ULONGLONG& maximum,
                 ULONGLONG& step) {
  if (!tag::IsRange(dataType) || data == nullptr) return false;
  const std::size_t width = tag::ElementWidth(dataType);
  // The three values lie back to back: type 303 needs 6 bytes, with the minimum at 0, the maximum
  // at 2 and the step at 4. On failure the outputs are not touched.
  if (size < 3 * width) return false;
  minimum = cdb::GetLittleEndian(data, width);
  maximum = cdb::GetLittleEndian(data + width, width);
  step = cdb::GetLittleEndian(data + 2 * width, width);
  return true;
}

bool GetTagRangeValue(const BYTE* data, DWORD dataType, DWORD size, ULONGLONG& out) {
  ULONGLONG minimum = 0, step = 0;
  // The caller's out is passed in the place of the maximum; the other two values are dropped.
  return GetTagRange(data, dataType, size, minimum, out, step);
}

DWORD TagElementCount(const TagHeader& entry) {
  const std::size_t width = tag::ElementWidth(entry.dwDataType);
  // The width test comes first and keeps the division from a zero divisor. A cut last element is
  // not counted: 10 bytes of type 104 give 2.
  return width == 0 || !tag::IsArray(entry.dwDataType) ? 0 : static_cast<DWORD>(entry.dwDataSize / width);
}

std::string TagText(const TagHeader& entry) {
  const char* text = reinterpret_cast<const char*>(entry.pData);
  // No terminator is needed: without a zero byte the search ends at the data's end and the whole
  // data becomes the text.
  return std::string(text, std::find(text, text + entry.dwDataSize, '\0'));
}

namespace {

constexpr std::size_t kRowElements = 10;

// An array's elements in rows of ten, each row indented.
void DumpArray(const TagHeader& entry) {
  const DWORD type = entry.dwDataType;
  const std::size_t width = tag::ElementWidth(type);
  // Integer arrays (102 to 109) are shown as raw bits, so -1 in a type 106 array appears as FF;
  // rationals and floating-point values are shown in decimal.
  const bool hex = type <= 109;
  DebugPrint(pDebugLog, 6, hex ? "    Data (hex):" : "    Data:");
  const std::string indent(width <= 4 && type != tag::type::ArrayFloat ? 11 : 10, ' ');
  const DWORD count = TagElementCount(entry);
  std::string row;
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* at = entry.pData + std::size_t{i} * width;
    const ULONGLONG value = cdb::GetLittleEndian(at, width);
    switch (type) {
      case 102:
      case 106:
        row += plat::format("%02X ", static_cast<unsigned>(value));
        break;
      case 103:
      case 107:
        row += plat::format("%04X ", static_cast<unsigned>(value));
        break;
      case 104:
      case 108:
        row += plat::format("%08lx ", static_cast<unsigned long>(value));
        break;
      case 105:
      case 109:
        row += plat::format("%016llx ", static_cast<unsigned long long>(value));
        break;
      case 110:
        // A rational is two 4-byte numbers, so its halves are read separately and the 8-byte value
        // read above is not used.
        row += plat::format("%ld/%ld ", static_cast<long>(cdb::GetLittleEndian(at, 4)),
                            static_cast<long>(cdb::GetLittleEndian(at + 4, 4)));
        break;
      case 111: {
        float f = 0;
        std::memcpy(&f, at, 4);
        row += plat::format("%f ", static_cast<double>(f));
        break;
      }
      // DumpTagData sends only types 102 to 112 here, so this branch is left with 112, the 8-byte
      // floating-point arrays.
      default: {
        double d = 0;
        std::memcpy(&d, at, 8);
        row += plat::format("%f ", d);
        break;
      }
    }
    // A row goes out when it is full or the array ends: 23 elements give rows of 10, 10 and 3, and
    // 20 give two rows with no empty third. An array without a whole element logs just its
    // heading.
    if ((i + 1) % kRowElements == 0 || i + 1 == count) {
      DebugPrint(pDebugLog, 6, "%s%s", indent, row);
      row.clear();
    }
  }
}

void DumpRange(const TagHeader& entry) {
  ULONGLONG minimum = 0, maximum = 0, step = 0;
  // The caller has already checked the type, so a failure here means data shorter than three
  // values, although the log text speaks of the type.
  if (!GetTagRange(entry.pData, entry.dwDataType, entry.dwDataSize, minimum, maximum, step)) {
    DebugPrint(pDebugLog, 6, "Unknown data type");
    return;
  }
  const char* form = entry.dwDataType == 302   ? "%d"
                     : entry.dwDataType == 303 ? "%u"
                     : entry.dwDataType == 304 ? "%lu"
                                               : "%llu";
  const std::string text = "    Data: " + plat::format(std::string("min = ") + form + ", ", minimum) +
                           plat::format(std::string("max = ") + form + ", ", maximum) +
                           plat::format(std::string("step= ") + form, step);
  DebugPrint(pDebugLog, 6, "%s", text);
}

}  // namespace

// Data shorter than its type needs is still logged: a scalar shows as 0 because GetTagValue
// returns that, while a short rational, float or double fails its size test, matches no later
// branch and ends at the unknown-type line.
void DumpTagData(const TagHeader& entry) {
  const DWORD type = entry.dwDataType;
  const std::size_t width = tag::ElementWidth(type);
  if (type == tag::type::String) {
    DebugPrint(pDebugLog, 6, "    Data: %s", TagText(entry));
  } else if (tag::IsScalar(type)) {
    DebugPrint(pDebugLog, 6, "    Data: %d", static_cast<long long>(GetTagValue(&entry)));
  } else if (type == tag::type::Rational && entry.dwDataSize >= 8) {
    DebugPrint(pDebugLog, 6, "    Data: %d/%d", static_cast<DWORD>(cdb::GetLittleEndian(entry.pData, 4)),
               static_cast<DWORD>(cdb::GetLittleEndian(entry.pData + 4, 4)));
  } else if (type == tag::type::Float && entry.dwDataSize >= width) {
    float f = 0;
    // Copied rather than read through a cast pointer, because entries follow each other without
    // padding and the data may start at any address.
    std::memcpy(&f, entry.pData, 4);
    DebugPrint(pDebugLog, 6, "    Data: %f", static_cast<double>(f));
  } else if (type == tag::type::Double && entry.dwDataSize >= width) {
    double d = 0;
    std::memcpy(&d, entry.pData, 8);
    DebugPrint(pDebugLog, 6, "    Data: %f", d);
  } else if (tag::IsArray(type)) {
    DumpArray(entry);
  } else if (tag::IsRange(type)) {
    DumpRange(entry);
  } else {
    DebugPrint(pDebugLog, 6, "Unknown data type");
  }
}

const char* DeviceInfoTagName(DWORD index) {
  static constexpr const char* kNames[] = {
      nullptr,          "VendorName",        "ProductName",     "FamilyName",      "ProjectName", "FirmwareVersion",
      "ASICType",       "XResolution",       "YResolution",     "ScanSource",      "ScanMode",    "ColorPixelBound",
      "GrayPixelBound", "LineartPixelBound", "LineBoundary",    "CompressionType", "FBWidth",     "FBLength",
      "ADFWidth",       "ADFLength",         "MaxTransferSize", "ColorSeq",        "OpticalXRes", "OpticalYRes",
      "FlatbedXRes",    "FlatbedYRes"};
  // The null first slot makes the tag number the array index, and starting at 1 keeps that null
  // from being returned. Tags 26 to 31 fall through to the unknown text.
  if (index >= 1 && index < std::size(kNames)) return kNames[index];
  switch (index) {
    case 32:
      return "ADFXRes";
    case 33:
      return "ADFYRes";
    case 34:
      return "DeviceInfo_DuplexTransferMode";
    default:
      return "Unknown DeviceInformation TAG!";
  }
}

std::string NvramTagName(DWORD index) {
  static constexpr const char* kFirst[] = {
      "SerialNumber",        "ProductName",        "IdentifyInfo",       "FlatbedScanCount",
      "ADFSimplexScanCount", "ADFDuplexScanCount", "PadScanCount",       "RollerCount",
      "MultifeedCount",      "JamCount",           "FBLeadingEdge",      "FBSideEdge",
      "ADFFrontLeadingEdge", "ADFFrontSideEdge",   "ADFRearLeadingEdge", "ADFRearSideEdge",
      "PowerSavingTime",     "BornYear",           "BornMonth",          "BornDay",
      "FirstScanYear",       "FirstScanMonth",     "FirstScanDay"};
  static constexpr const char* kVendor[] = {"VendorName",
                                            "MACaddress",
                                            "HostName",
                                            "VendorNameUnicodeTradChinese",
                                            "VendorNameUnicodeSimpChinese",
                                            "VendorNameUnicodeKorean",
                                            "VendorNameLCMTradChinese",
                                            "VendorNameLCMSimpChinese",
                                            "VendorNameLCMKorean"};
  static constexpr const char* kChannel[] = {"R", "G", "B", "Gray"};
  // The calibration blocks of twelve tags: where each starts and its prefix.
  struct Block {
    DWORD first;
    const char* prefix;
  };
  static constexpr Block kBlocks[] = {
      {0x10018, "Flatbed"}, {0x1002D, "ADFup"}, {0x10039, "ADFdown"}, {0x10045, "DUPLEXup"}, {0x10051, "DUPLEXdown"}};
  // The tables and blocks cover 0x10001 to 0x1005C without gap or overlap: 23 names up to 0x10017,
  // the flatbed block to 0x10023, nine vendor names to 0x1002C, then four blocks of twelve. A name
  // added to either table would reach into the block behind it and hide that block's first tag.
  constexpr DWORD kFirstTag = 0x10001;
  if (index >= kFirstTag && index < kFirstTag + std::size(kFirst)) return kFirst[index - kFirstTag];
  if (index >= 0x10024 && index < 0x10024 + std::size(kVendor)) return kVendor[index - 0x10024];
  for (const Block& block : kBlocks) {
    if (index < block.first || index >= block.first + 12) continue;
    // Twelve tags are three groups of four channels. For 0x10036 in the block at 0x1002D, at is 9,
    // group 2 and channel 1, which gives ADFupPregammaSampleG_STD.
    const DWORD at = index - block.first;
    const DWORD group = at / 4;
    return std::string(block.prefix) + (group == 0 ? "Densities" : "PregammaSample") + kChannel[at % 4] +
           (group == 2 ? "_STD" : "");
  }
  return "Unknown NVRAM TAG";
}

std::size_t ParseTagStream(const BYTE* bytes, std::size_t size) {
  // The accessors write too: they work on a copy.
  std::vector<BYTE> stream(bytes, bytes + size);
  TagWalker walker(stream.data(), stream.size());
  std::size_t entries = 0;
  DWORD lastTag = 0;
  while (auto entry = walker.Next()) {
    ++entries;
    lastTag = entry->dwTagIndex;
    DumpTagData(*entry);
    GetTagValue(&*entry);
    // Writing back the value just read leaves the bytes as they were, so the later steps and the
    // final search see the same stream.
    SetTagValue(&*entry, GetTagValue(&*entry));
    ULONGLONG value = 0;
    // The reader's false ends the loop: at once for a type that is not an array, otherwise at the
    // first element that does not fit.
    for (DWORD i = 0; GetTagArrayValue(entry->pData, entry->dwDataType, i, entry->dwDataSize, value); ++i)
      SetTagArrayValue(&*entry, i, entry->dwDataSize, value);
    GetTagRangeValue(entry->pData, entry->dwDataType, entry->dwDataSize, value);
  }
  // One search that walks the whole stream (a search for each entry would take a time
  // that grows with the square of the stream).
  FindTag(stream.data(), stream.size(), lastTag);
  return entries;
}
