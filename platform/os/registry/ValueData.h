// The byte forms of registry values as Windows stores them: strings as UTF-16LE with a
// terminating zero, multi-strings as such strings followed by one more zero, numbers
// little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/base/Types.h"

namespace plat::registry {

std::vector<BYTE> stringBytes(std::u16string_view text);
// The text up to the first zero character (or the end); an odd last byte is ignored.
std::u16string stringFromBytes(std::span<const BYTE> bytes);

// An empty list is stored as a single zero character; empty strings, which would end the
// list, are left out.
std::vector<BYTE> multiStringBytes(const std::vector<std::u16string>& strings);
// The strings up to the first empty one (the list's end) or the end of the data.
std::vector<std::u16string> multiStringFromBytes(std::span<const BYTE> bytes);

std::vector<BYTE> dwordBytes(DWORD value);
std::vector<BYTE> qwordBytes(std::uint64_t value);

}  // namespace plat::registry
