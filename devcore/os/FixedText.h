// Narrow texts in the fixed-size character fields of the device core's records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

// Copies text into a field of size characters, cut to fit with its terminator.
inline void CopyFixedText(char* to, std::size_t size, std::string_view text) {
  if (to == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

// The text of a field that may lack its terminator.
inline std::string_view FixedText(const char* field, std::size_t size) {
  return {field, static_cast<std::size_t>(std::find(field, field + size, '\0') - field)};
}
