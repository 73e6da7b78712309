// The metadata buffer the service fills on each read, as the in-process module reads it
// to hand the page's metadata text and extra data on: the input is the buffer.
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzInput.h"
#include "inproc/MetaContent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MetaContent content;
  if (!ReadMetaContent(data, size, content) || !content.written) return 0;
  // What is handed on must lie inside the buffer.
  if (content.dataLength != 0) fuzz::Touch(content.data, static_cast<std::size_t>(content.dataLength));
  fuzz::Touch(content.text.data(), content.text.size() * sizeof(char16_t));
  return 0;
}
