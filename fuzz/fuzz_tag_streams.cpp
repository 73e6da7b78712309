// Tag streams as a device sends them (DeviceInformation, DeviceCapability, the NVRAM
// stream): the input is the stream. Every entry is walked and read as the device core
// reads it (values, array elements, ranges, texts, the debug dump), then looked up by tag
// and written back in place, the way the NVRAM operations change a stream they read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devcore/transport/TagStream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ParseTagStream(data, size);
  // A copy the accessors may write into, exactly as long as the input.
  std::vector<BYTE> stream(data, data + size);
  TagWalker walker(stream.data(), stream.size());
  while (const auto entry = walker.Next()) {
    const auto found = FindTag(stream.data(), stream.size(), entry->dwTagIndex);
    if (!found) __builtin_trap();  // an entry the walk gives is always found
    SetTagValue(&*found, GetTagValue(&*found) + 1);
    const DWORD count = TagElementCount(*found);
    for (DWORD i = 0; i <= count && i < 64; ++i) SetTagArrayValue(&*found, i, found->dwDataSize, i);
    TagText(*found);
  }
  return 0;
}
