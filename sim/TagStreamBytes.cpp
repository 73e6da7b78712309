// Building and reading tag streams.
#include "sim/TagStreamBytes.h"

#include <algorithm>

#include "sim/WireBytes.h"

namespace sim {

namespace {

using wire::getLe;

// Appends size bytes of value, least significant first.
void putLe(std::vector<std::uint8_t>& to, std::uint64_t value, std::size_t size) {
  // The vector grows first, so the value is written into the new bytes at its end.
  to.resize(to.size() + size);
  wire::putLe(to, to.size() - size, value, size);
}

// Calls f(tag, type, data) for each whole entry; false when the stream does not end exactly.
template <class F>
bool walk(std::span<const std::uint8_t> bytes, F&& f) {
  std::size_t at = 0;
  while (bytes.size() - at >= 12) {
    const auto tag = static_cast<std::uint32_t>(getLe(bytes, at, 4));
    const std::uint64_t size = getLe(bytes, at + 4, 4);
    const auto type = static_cast<std::uint32_t>(getLe(bytes, at + 8, 4));
    // Comparing with what remains, rather than adding size to the position, can't overflow and
    // keeps at within the stream for the loop's subtraction.
    if (size > bytes.size() - at - 12) return false;
    // A true from f ends the walk with success, whatever follows, so an entry can be found ahead
    // of a damaged tail.
    if (f(tag, type, bytes.subspan(at + 12, static_cast<std::size_t>(size)))) return true;
    at += 12 + static_cast<std::size_t>(size);
  }
  // One to eleven leftover bytes can't hold a header and make this false. An empty stream counts
  // as exact.
  return at == bytes.size();
}

}  // namespace

std::size_t TagStreamBytes::width(std::uint32_t type) {
  // Scalars, arrays and ranges share their element's width through the last two digits: 4, 104 and
  // 304 all give 4 bytes. Types not listed, 5 among them, count as 8.
  switch (type % 100) {
    case 2:
    case 6:
      return 1;
    case 3:
    case 7:
      return 2;
    case 4:
    case 8:
    case 11:
      return 4;
    default:
      return 8;
  }
}

TagStreamBytes& TagStreamBytes::add(std::uint32_t tag, std::uint32_t type, std::span<const std::uint8_t> data) {
  putLe(m_bytes, tag, 4);
  putLe(m_bytes, data.size(), 4);
  putLe(m_bytes, type, 4);
  m_bytes.insert(m_bytes.end(), data.begin(), data.end());
  return *this;
}

TagStreamBytes& TagStreamBytes::addString(std::uint32_t tag, const std::string& text, std::size_t size) {
  std::vector<std::uint8_t> data(text.begin(), text.end());
  // With size 0 the text goes in as it is, without a closing zero. Otherwise it is padded with
  // zeros or cut to size, and text that fills the size has no zero either.
  if (size != 0) data.resize(size, 0);
  return add(tag, 1, data);
}

TagStreamBytes& TagStreamBytes::addUnsigned(std::uint32_t tag, std::uint32_t type, std::uint64_t value) {
  std::vector<std::uint8_t> data;
  putLe(data, value, width(type));
  return add(tag, type, data);
}

TagStreamBytes& TagStreamBytes::addArray(std::uint32_t tag, std::uint32_t type,
                                         const std::vector<std::uint64_t>& values) {
  std::vector<std::uint8_t> data;
  for (const std::uint64_t v : values) putLe(data, v, width(type));
  return add(tag, type, data);
}

TagStreamBytes& TagStreamBytes::addRange(std::uint32_t tag, std::uint32_t type, std::uint64_t minimum,
                                         std::uint64_t maximum, std::uint64_t step) {
  std::vector<std::uint8_t> data;
  for (const std::uint64_t v : {minimum, maximum, step}) putLe(data, v, width(type));
  return add(tag, type, data);
}

std::optional<TagStreamBytes::Entry> TagStreamBytes::find(std::uint32_t tag) const {
  std::optional<Entry> found;
  // The walk's own result is ignored: found alone tells whether the tag turned up before the
  // stream ended or broke off.
  walk(m_bytes, [&](std::uint32_t t, std::uint32_t type, std::span<const std::uint8_t> data) {
    if (t != tag) return false;
    found = Entry{type, {data.begin(), data.end()}};
    return true;
  });
  return found;
}

std::uint64_t TagStreamBytes::value(std::uint32_t tag) const {
  const auto entry = find(tag);
  if (!entry) return 0;
  // The data's size decides the width here, not the type. An array of the 16-bit values 1 and 2
  // therefore reads as 0x00020001; element() separates them.
  return getLe(entry->data, 0, std::min<std::size_t>(entry->data.size(), 8));
}

std::optional<std::uint64_t> TagStreamBytes::element(std::uint32_t tag, std::size_t i) const {
  const auto entry = find(tag);
  if (!entry) return std::nullopt;
  const std::size_t w = width(entry->type);
  // Element i must fit whole: six bytes of type 103 hold elements 0 to 2, and element 3 would need
  // eight.
  if ((i + 1) * w > entry->data.size()) return std::nullopt;
  return getLe(entry->data, i * w, w);
}

std::string TagStreamBytes::text(std::uint32_t tag) const {
  const auto entry = find(tag);
  if (!entry) return {};
  return std::string(entry->data.begin(), std::find(entry->data.begin(), entry->data.end(), std::uint8_t{0}));
}

bool TagStreamBytes::wellFormed() const {
  // The callback never stops the walk, so every entry is checked up to the end.
  return walk(m_bytes, [](std::uint32_t, std::uint32_t, std::span<const std::uint8_t>) { return false; });
}

}  // namespace sim
