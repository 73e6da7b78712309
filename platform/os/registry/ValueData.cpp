// Conversions between values and their stored bytes.
#include "ValueData.h"

namespace plat::registry {

namespace {

// Writes each unit low byte first, whatever the host's byte order, then a two-byte terminator: "A"
// becomes 41 00 00 00.
void appendUnits(std::vector<BYTE>& out, std::u16string_view text) {
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

std::u16string units(std::span<const BYTE> bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Testing i + 1 drops an odd last byte, so five bytes give two units, and avoids the wraparound
  // of size() - 1 on empty input.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return text;
}

}  // namespace

std::vector<BYTE> stringBytes(std::u16string_view text) {
  std::vector<BYTE> out;
  out.reserve(text.size() * 2 + 2);
  appendUnits(out, text);
  return out;
}

std::u16string stringFromBytes(std::span<const BYTE> bytes) {
  std::u16string text = units(bytes);
  // Data stored without a terminator is kept whole.
  if (const auto zero = text.find(u'\0'); zero != std::u16string::npos) text.resize(zero);
  return text;
}

std::vector<BYTE> multiStringBytes(const std::vector<std::u16string>& strings) {
  std::vector<BYTE> out;
  for (const auto& s : strings) {
    // A zero inside an item would split it in two when read back, so the item is cut there.
    const std::u16string_view item = std::u16string_view(s).substr(0, s.find(u'\0'));
    if (!item.empty()) appendUnits(out, item);  // an empty string would end the list
  }
  // The list's own terminator: {"A"} gives 41 00 00 00 00 00, an empty list just 00 00.
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::u16string> multiStringFromBytes(std::span<const BYTE> bytes) {
  std::vector<std::u16string> list;
  const std::u16string text = units(bytes);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(u'\0', start);
    // A last string without a terminator still counts.
    if (end == std::u16string::npos) end = text.size();
    if (end == start) break;
    list.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return list;
}

std::vector<BYTE> dwordBytes(DWORD value) {
  std::vector<BYTE> out(4);
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
  return out;
}

std::vector<BYTE> qwordBytes(std::uint64_t value) {
  std::vector<BYTE> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
  return out;
}

}  // namespace plat::registry
