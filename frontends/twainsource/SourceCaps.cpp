// Capability containers of the data source (see SourceCaps.h).
#include "frontends/twainsource/SourceCaps.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace twainds {

using namespace twain;

namespace {

// Converts capability values between TWAIN container records in memory, CapValue objects and text.
// ReadContainer fills a CapValue from a record and writeRecord lays one out again, in a block of
// recordSize() bytes; ParseItem and FormatItem turn single items from and to text. Inside a
// CapValue the items keep the record's byte layout, while the five range slots hold plain numbers,
// a TW_FIX32 as its 16.16 value, so stored() is needed wherever a number crosses between the two.
// ContainerItemSize gives the step from item to item, and its 0 marks a type no container holds.
std::uint32_t readLe(const std::uint8_t* at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size && i < 4; ++i) value |= std::uint32_t{at[i]} << (8 * i);
  return value;
}

// Writes at most four bytes; a longer item keeps what it had beyond them, so callers zero the item
// first.
void writeLe(std::uint8_t* at, std::size_t size, std::uint32_t value) {
  for (std::size_t i = 0; i < size && i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A TW_FIX32 lies in memory as its whole part, then its fraction; the numbers the source
// works with are the 16.16 value (Fix32Raw). Swapping the halves turns one into the other.
std::uint32_t swapHalves(std::uint32_t value) { return (value << 16) | (value >> 16); }
// Its own inverse, so the same call serves reading and writing. 1.5 is 0x00018000 as a 16.16 value
// and 0x80000001 as stored, which writeLe lays out as 01 00 00 80: whole part 1, then fraction
// 0x8000.
std::uint32_t stored(TW_UINT16 type, std::uint32_t value) {
  return type == TWTY_FIX32 || type == TWTY_FRAME ? swapHalves(value) : value;
}

// Relies on the four string type codes being consecutive.
bool isText(TW_UINT16 type) { return type >= TWTY_STR32 && type <= TWTY_STR255; }

std::string fix32Text(std::int32_t raw) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", static_cast<double>(raw) / 65536.0);
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // "%.4f" leaves a point in the text, so stripping zeros stops there at the latest: "100.0000"
  // becomes "100." and then "100", not "1".
  if (!s.empty() && s.back() == '.') s.pop_back();
  // A tiny negative such as raw -1 rounds to "-0.0000", which the stripping leaves as "-0".
  if (s == "-0") s = "0";
  return s;
}

// readLe fills the upper bytes with zeros, so a negative 8- or 16-bit item needs its sign spread:
// INT8 0xFF becomes 0xFFFFFFFF, which is -1 as 32 bits.
std::uint32_t signExtend(TW_UINT16 type, std::uint32_t value) {
  if (type == TWTY_INT8) return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(value)));
  if (type == TWTY_INT16)
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value)));
  return value;
}

std::optional<std::int64_t> wholeNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // Base 0 takes "0x10" as 16 and "010" as octal 8. A number too large is clamped to the 64-bit
  // limit, which ParseItem's range check then refuses.
  const long long value = std::strtoll(text.c_str(), &end, 0);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return value;
}

std::optional<std::int32_t> fix32Number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Text left over after the number is refused, and so are "inf", "nan" and overflows such as
  // "1e999", which have no 16.16 value.
  if (end == nullptr || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return Fix32Raw(Fix32FromDouble(value));
}

}  // namespace

std::size_t ContainerItemSize(TW_UINT16 itemType) {
  switch (itemType) {
    case TWTY_FRAME:
      return sizeof(TW_FRAME);
    case TWTY_STR32:
      return sizeof(TW_STR32);
    case TWTY_STR64:
      return sizeof(TW_STR64);
    case TWTY_STR128:
      return sizeof(TW_STR128);
    case TWTY_STR255:
      return sizeof(TW_STR255);
    default:
      return ItemSize(itemType);
  }
}

// The value is a number, a TW_FIX32 as its 16.16 value. Only four bytes are set from it, so
// strings and frames go through oneBytes instead.
CapValue CapValue::one(TW_UINT16 itemType, std::uint32_t value) {
  CapValue v;
  v.conType = TWON_ONEVALUE;
  v.itemType = itemType;
  v.numItems = 1;
  v.items.assign(ContainerItemSize(itemType), 0);
  writeLe(v.items.data(), v.items.size(), stored(itemType, value));
  return v;
}

// The bytes must already be in record layout; they are zero-padded or cut to the type's size.
CapValue CapValue::oneBytes(TW_UINT16 itemType, std::vector<std::uint8_t> bytes) {
  CapValue v;
  v.conType = TWON_ONEVALUE;
  v.itemType = itemType;
  v.numItems = 1;
  v.items = std::move(bytes);
  v.items.resize(ContainerItemSize(itemType), 0);
  return v;
}

// current and def are zero-based positions in values, not values themselves, and are stored
// unchecked.
CapValue CapValue::enumeration(TW_UINT16 itemType, const std::vector<std::uint32_t>& values, std::uint32_t current,
                               std::uint32_t def) {
  CapValue v;
  v.conType = TWON_ENUMERATION;
  v.itemType = itemType;
  const std::size_t size = ContainerItemSize(itemType);
  v.numItems = static_cast<std::uint32_t>(values.size());
  v.items.assign(values.size() * size, 0);
  for (std::size_t i = 0; i < values.size(); ++i) writeLe(v.items.data() + i * size, size, stored(itemType, values[i]));
  v.currentIndex = current;
  v.defaultIndex = def;
  return v;
}

// Gives a sign-extended number, with a TW_FIX32 as its 16.16 value. Strings, frames and positions
// out of range give 0, which a caller can't tell from a real 0.
std::uint32_t CapValue::item(std::uint32_t i) const {
  const std::size_t size = ContainerItemSize(itemType);
  if (size == 0 || size > 4 || i >= numItems || (i + 1) * size > items.size()) return 0;
  return signExtend(itemType, stored(itemType, readLe(items.data() + i * size, size)));
}

// Reduces an enumeration or a range to a one-value container of its current value; an array or a
// one-value comes back unchanged.
CapValue CapValue::current() const {
  const std::size_t size = ContainerItemSize(itemType);
  switch (conType) {
    case TWON_ENUMERATION: {
      // Also covers an empty enumeration, where index 0 is already beyond the items; slicing would
      // read past the vector.
      if (currentIndex >= numItems) return *this;
      std::vector<std::uint8_t> bytes(items.begin() + static_cast<std::ptrdiff_t>(currentIndex * size),
                                      items.begin() + static_cast<std::ptrdiff_t>((currentIndex + 1) * size));
      return oneBytes(itemType, std::move(bytes));
    }
    case TWON_RANGE:
      // The slots follow TW_RANGE's field order: minimum, maximum, step, default, current.
      return one(itemType, range[4]);
    default:
      return *this;
  }
}

std::optional<std::uint32_t> CapValue::currentNumber() const {
  const CapValue now = current();
  if (now.conType == TWON_RANGE) return now.range[4];
  // An array answers with its first item, and an empty container has no number.
  if (now.numItems == 0) return std::nullopt;
  return now.item(0);
}

std::size_t CapValue::recordSize() const {
  const std::size_t size = ContainerItemSize(itemType);
  switch (conType) {
    case TWON_ENUMERATION:
      return offsetof(TW_ENUMERATION, ItemList) + numItems * size;
    case TWON_ARRAY:
      return offsetof(TW_ARRAY, ItemList) + numItems * size;
    case TWON_RANGE:
      return sizeof(TW_RANGE);
    default:
      // TW_ONEVALUE's Item field is 32 bits wide, so a 16-bit value still takes four bytes, while
      // a longer string or frame takes its full size.
      return offsetof(TW_ONEVALUE, Item) + std::max<std::size_t>(size, sizeof(TW_UINT32));
  }
}

// The target must have room for recordSize() bytes. For lists, items must hold exactly numItems
// items, since the block is sized by the count but the copy by the vector.
void CapValue::writeRecord(void* to) const {
  auto* out = static_cast<std::uint8_t*>(to);
  // Clears the upper bytes of a one-value's Item field, which a type shorter than four bytes
  // leaves unwritten.
  std::memset(out, 0, recordSize());
  writeLe(out, 2, itemType);
  switch (conType) {
    case TWON_ENUMERATION:
      writeLe(out + offsetof(TW_ENUMERATION, NumItems), 4, numItems);
      writeLe(out + offsetof(TW_ENUMERATION, CurrentIndex), 4, currentIndex);
      writeLe(out + offsetof(TW_ENUMERATION, DefaultIndex), 4, defaultIndex);
      if (!items.empty()) std::memcpy(out + offsetof(TW_ENUMERATION, ItemList), items.data(), items.size());
      break;
    case TWON_ARRAY:
      writeLe(out + offsetof(TW_ARRAY, NumItems), 4, numItems);
      if (!items.empty()) std::memcpy(out + offsetof(TW_ARRAY, ItemList), items.data(), items.size());
      break;
    case TWON_RANGE:
      // Range slots take four bytes each whatever the item type, and are converted here because
      // they are held as numbers; the item lists are copied as they are.
      for (int i = 0; i < 5; ++i) writeLe(out + offsetof(TW_RANGE, MinValue) + 4 * i, 4, stored(itemType, range[i]));
      break;
    default:
      if (!items.empty()) std::memcpy(out + offsetof(TW_ONEVALUE, Item), items.data(), items.size());
      break;
  }
}

std::string CapValue::describe() const {
  std::string s = "con=" + std::to_string(conType) + " type=" + std::to_string(itemType) + " values=";
  const std::size_t size = ContainerItemSize(itemType);
  if (conType == TWON_RANGE) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 5; ++i) {
      // FormatItem expects record layout, so each range number is put back into it first.
      writeLe(bytes, 4, stored(itemType, range[i]));
      s += (i ? "," : "") + FormatItem(itemType, bytes);
    }
    return s;
  }
  for (std::uint32_t i = 0; i < numItems && (i + 1) * size <= items.size(); ++i)
    s += (i ? "," : "") + FormatItem(itemType, items.data() + i * size);
  if (conType == TWON_ENUMERATION)
    s += " current=" + std::to_string(currentIndex) + " default=" + std::to_string(defaultIndex);
  return s;
}

// The record must be complete for its container type, as its length isn't passed in. The result
// holds its own copy of the data. On failure why gets the reason.
std::optional<CapValue> ReadContainer(TW_UINT16 conType, const void* record, std::string* why) {
  const auto* in = static_cast<const std::uint8_t*>(record);
  CapValue v;
  v.conType = conType;
  // The item type is the first field of all four container records, so it can be read before the
  // container type is looked at.
  v.itemType = static_cast<TW_UINT16>(readLe(in, 2));
  const std::size_t size = ContainerItemSize(v.itemType);
  if (size == 0) {
    *why = "item type " + std::to_string(v.itemType) + " is not one a container holds";
    return std::nullopt;
  }
  switch (conType) {
    case TWON_ONEVALUE: {
      v.numItems = 1;
      v.items.assign(size, 0);
      const std::uint8_t* item = in + offsetof(TW_ONEVALUE, Item);
      // The copy stops one byte short of the size, so the zero already in the last place ends even
      // an overlong text.
      if (isText(v.itemType)) {
        // Only the text and its terminator are read: the block may hold no more.
        for (std::size_t i = 0; i + 1 < size && item[i] != 0; ++i) v.items[i] = item[i];
      } else {
        std::memcpy(v.items.data(), item, size);
      }
      return v;
    }
    case TWON_ENUMERATION:
    case TWON_ARRAY: {
      const bool isEnum = conType == TWON_ENUMERATION;
      v.numItems = readLe(in + (isEnum ? offsetof(TW_ENUMERATION, NumItems) : offsetof(TW_ARRAY, NumItems)), 4);
      // Checked before the count is used to size the copy below.
      if (v.numItems > kMostItems) {
        *why = std::to_string(v.numItems) + " items are more than a container may hold";
        return std::nullopt;
      }
      if (isEnum) {
        v.currentIndex = readLe(in + offsetof(TW_ENUMERATION, CurrentIndex), 4);
        v.defaultIndex = readLe(in + offsetof(TW_ENUMERATION, DefaultIndex), 4);
        // An empty enumeration is accepted whatever its indexes say, since no index could be
        // valid; current() copes with that.
        if (v.numItems != 0 && (v.currentIndex >= v.numItems || v.defaultIndex >= v.numItems)) {
          *why = "an index beyond the enumeration's items";
          return std::nullopt;
        }
      }
      const std::uint8_t* list = in + (isEnum ? offsetof(TW_ENUMERATION, ItemList) : offsetof(TW_ARRAY, ItemList));
      v.items.assign(list, list + v.numItems * size);
      return v;
    }
    case TWON_RANGE:
      // A range slot has four bytes, so frames and strings can't be held in one.
      if (size > 4) {
        *why = "a range of a type that is not a number";
        return std::nullopt;
      }
      for (int i = 0; i < 5; ++i) v.range[i] = stored(v.itemType, readLe(in + offsetof(TW_RANGE, MinValue) + 4 * i, 4));
      v.numItems = 0;
      return v;
    default:
      *why = "container type " + std::to_string(conType) + " is not one the source takes";
      return std::nullopt;
  }
}

// Takes the item in record layout. A frame reads as its four edges, such as "0/0/8.5/11"; a type
// it doesn't know gives "?".
std::string FormatItem(TW_UINT16 itemType, const std::uint8_t* bytes) {
  switch (itemType) {
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_INT32:
      return std::to_string(static_cast<std::int32_t>(signExtend(itemType, readLe(bytes, ItemSize(itemType)))));
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32:
    case TWTY_BOOL:
      return std::to_string(readLe(bytes, ItemSize(itemType)));
    case TWTY_FIX32:
      return fix32Text(static_cast<std::int32_t>(swapHalves(readLe(bytes, 4))));
    case TWTY_FRAME: {
      std::string s;
      for (int i = 0; i < 4; ++i)
        s += (i ? "/" : "") + fix32Text(static_cast<std::int32_t>(swapHalves(readLe(bytes + 4 * i, 4))));
      return s;
    }
    default:
      break;
  }
  if (!isText(itemType)) return "?";
  const std::size_t size = ContainerItemSize(itemType);
  std::string s = "\"";
  for (std::size_t i = 0; i < size && bytes[i] != 0; ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

// Returns the item in record layout, ready for oneBytes, or nothing when the text doesn't fit the
// type.
std::optional<std::vector<std::uint8_t>> ParseItem(TW_UINT16 itemType, const std::string& text) {
  const std::size_t size = ContainerItemSize(itemType);
  if (size == 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(size, 0);
  if (isText(itemType)) {
    std::string t = text;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    // One byte is kept for the terminator, which the zeroed buffer supplies.
    if (t.size() + 1 > size) return std::nullopt;
    std::memcpy(bytes.data(), t.data(), t.size());
    return bytes;
  }
  if (itemType == TWTY_FRAME) {
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
      const std::size_t slash = text.find('/', start);
      // Exactly three slashes are required: a missing one before the fourth number or a further
      // one after it is refused, so "1/2/3" and "1/2/3/4/5" both fail.
      if ((slash == std::string::npos) != (i == 3)) return std::nullopt;
      const auto raw = fix32Number(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (!raw) return std::nullopt;
      writeLe(bytes.data() + 4 * i, 4, swapHalves(static_cast<std::uint32_t>(*raw)));
      start = slash + 1;
    }
    return bytes;
  }
  if (itemType == TWTY_FIX32) {
    const auto raw = fix32Number(text);
    if (!raw) return std::nullopt;
    writeLe(bytes.data(), 4, swapHalves(static_cast<std::uint32_t>(*raw)));
    return bytes;
  }
  const auto value = wholeNumber(text);
  if (!value) return std::nullopt;
  const bool isSigned = itemType == TWTY_INT8 || itemType == TWTY_INT16 || itemType == TWTY_INT32;
  // The limits come from the item size: INT16 takes -32768 to 32767 and UINT8 takes 0 to 255. They
  // are worked out in 64 bits because 1 << 32, needed for UINT32, doesn't fit in 32.
  const std::int64_t low = isSigned ? -(std::int64_t{1} << (8 * size - 1)) : 0;
  const std::int64_t high = isSigned ? (std::int64_t{1} << (8 * size - 1)) - 1 : (std::int64_t{1} << (8 * size)) - 1;
  if (*value < low || *value > high) return std::nullopt;
  // The cast keeps the low bytes of the two's complement, so -2 as INT16 is written as FE FF.
  writeLe(bytes.data(), size, static_cast<std::uint32_t>(*value));
  return bytes;
}

}  // namespace twainds
