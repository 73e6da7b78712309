// Helpers the fuzz targets share: the input as text, and the input taken apart into
// small numbers and byte runs, for targets whose input is a sequence of steps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/base/Text.h"

namespace fuzz {

// The input read as UTF-8 text (invalid sequences as the conversion reads them).
inline std::u16string Utf16Of(const std::uint8_t* data, std::size_t size) {
  return plat::toUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
}

// Takes an input apart from the front; once it is used up every take gives zeros or
// nothing, so a target never reads past it.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

  bool empty() const { return m_pos >= m_size; }
  std::size_t left() const { return m_size - m_pos; }

  std::uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
  std::uint16_t word() {
    const std::uint16_t low = byte();
    return static_cast<std::uint16_t>(low | (byte() << 8));
  }
  std::uint32_t dword() {
    const std::uint32_t low = word();
    return low | (static_cast<std::uint32_t>(word()) << 16);
  }
  // Up to count bytes.
  std::vector<std::uint8_t> bytes(std::size_t count) {
    const std::size_t n = std::min(count, left());
    std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + n);
    m_pos += n;
    return out;
  }
  // A run whose length comes first as a 16-bit word.
  std::vector<std::uint8_t> run() { return bytes(word()); }
  // Everything not taken yet.
  std::vector<std::uint8_t> rest() { return bytes(left()); }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_pos = 0;
};

// Reads every byte of a region, so that a region reaching outside its memory is caught.
inline unsigned Touch(const void* p, std::size_t size) {
  unsigned sum = 0;
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < size; ++i) sum += b[i];
  return sum;
}

}  // namespace fuzz
