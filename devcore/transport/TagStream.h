// Tag streams: the self-describing data of the multifunction scanners of engine type 3
// (their identity and abilities, their NVRAM). A stream is a run of entries laid end to
// end, each a 12-byte header (tag, data size, data type, all 32-bit little-endian) and its
// data. Everything here works on a stream in memory and takes its length as the only
// truth: no entry whose header or data would run past the end is ever read or written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/os/base/Types.h"

namespace tag {

inline constexpr std::size_t kHeaderSize = 12;

// Data types.
namespace type {
inline constexpr DWORD String = 1;
inline constexpr DWORD U8 = 2, U16 = 3, U32 = 4, U64 = 5;
inline constexpr DWORD S8 = 6, S16 = 7, S32 = 8, S64 = 9;
inline constexpr DWORD Rational = 10;
inline constexpr DWORD Float = 11, Double = 12;
inline constexpr DWORD ArrayFirst = 102, ArrayRational = 110, ArrayFloat = 111, ArrayLast = 112;
inline constexpr DWORD RangeFirst = 302, RangeLast = 305;
}  // namespace type

bool IsScalar(DWORD dataType);  // types 2 to 9
bool IsArray(DWORD dataType);   // types 102 to 112
bool IsRange(DWORD dataType);   // types 302 to 305
// The width of a scalar, an array element or a range value; 0 for other types.
std::size_t ElementWidth(DWORD dataType);

}  // namespace tag

// One entry of a stream: its header's fields and its data inside the stream.
struct TagHeader {
  DWORD dwTagIndex = 0;
  DWORD dwDataSize = 0;
  DWORD dwDataType = 0;
  BYTE* pData = nullptr;  // dwDataSize bytes, all inside the stream
};

// The entries of a stream in order. The walk stops at the first entry whose header or
// data would run past the stream's end; Complete() tells whether it ended exactly at the
// end of the stream.
class TagWalker {
 public:
  TagWalker(BYTE* stream, ULONGLONG length) : m_pStream(stream), m_qwLength(stream == nullptr ? 0 : length) {}
  // The next entry, or none at the end.
  std::optional<TagHeader> Next();
  bool Complete() const { return m_qwOffset == m_qwLength; }

 private:
  BYTE* m_pStream;
  ULONGLONG m_qwLength;
  ULONGLONG m_qwOffset = 0;
};

// The first entry with the tag; none for a missing stream or when no whole entry has it.
std::optional<TagHeader> FindTag(BYTE* stream, ULONGLONG length, DWORD tag);
// The scalar of an entry of types 2 to 9 (type 8 sign-extended, the others zero-extended);
// 0 for a missing entry, another type, or data shorter than the type's width.
ULONGLONG GetTagValue(const TagHeader* entry);
// Stores value cut to the width of a scalar entry; nothing for a missing entry, another
// type, or data shorter than the width.
void SetTagValue(const TagHeader* entry, ULONGLONG value);
// Element index of array data of size bytes: true with the element (zero-extended) when
// the whole element lies within size; false past the end or for a non-array type. An array
// of rationals has elements too (8 bytes each) but gives no value: out stays unchanged.
bool GetTagArrayValue(const BYTE* data, DWORD dataType, DWORD index, DWORD size, ULONGLONG& out);
// Stores element index of an integer array entry when the whole element lies within
// bound and within the entry's data: true; false past them; true without storing for
// another type.
bool SetTagArrayValue(const TagHeader* entry, DWORD index, DWORD bound, ULONGLONG value);
// The maximum of a range of size bytes (its second value); false for another type or
// data shorter than the range's three values.
bool GetTagRangeValue(const BYTE* data, DWORD dataType, DWORD size, ULONGLONG& out);
// The minimum, maximum and step of a range; false as GetTagRangeValue.
bool GetTagRange(const BYTE* data, DWORD dataType, DWORD size, ULONGLONG& minimum, ULONGLONG& maximum, ULONGLONG& step);
// The number of elements of an array entry.
DWORD TagElementCount(const TagHeader& entry);
// An entry's data as text, at most its data size, cut at a zero byte.
std::string TagText(const TagHeader& entry);

// Walks size bytes as a stream and reads every entry the way the device core does
// (values, elements, ranges, the debug dump): the parser's whole surface on untrusted
// bytes. The number of whole entries.
std::size_t ParseTagStream(const BYTE* bytes, std::size_t size);

// Writes an entry's data to the debug log at level 6, by type.
void DumpTagData(const TagHeader& entry);
// The names of the two vocabularies, for logs.
const char* DeviceInfoTagName(DWORD tag);
std::string NvramTagName(DWORD tag);
