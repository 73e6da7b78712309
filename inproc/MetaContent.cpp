// Reading the metadata buffer's header and the content it points at.
#include "inproc/MetaContent.h"

#include <cstring>

#include "inproc/PLXHALScannerInProc.h"

// Works on a copied header, so every check and every later use sees the same offsets and lengths
// even if the buffer changes meanwhile. On failure, and for an all-zero header, out is left as the
// caller passed it.
bool ReadMetaContent(const BYTE* base, std::uint64_t size, MetaContent& out) {
  if (size < sizeof(MetaBufferHeader)) return false;
  MetaBufferHeader h;
  std::memcpy(&h, base, sizeof h);
  if (h.TextOffset == 0 && h.TextLength == 0 && h.DataOffset == 0 && h.DataLength == 0 && h.DataKind == 0)
    return true;  // cleared and not written since
  // Comparing length with size - offset avoids a 64-bit sum that could wrap; the test before it
  // keeps the subtraction from going below zero. With size 4096 and offset 4000, length 96 passes
  // and 97 fails.
  const auto inside = [size](std::uint64_t offset, std::uint64_t length) {
    return offset >= sizeof(MetaBufferHeader) && offset <= size && length <= size - offset;
  };
  // TextLength counts bytes: it must hold whole char16_t units and at least one, the terminator.
  if (!inside(h.TextOffset, h.TextLength) || h.TextLength < 2 || h.TextLength % 2 != 0) return false;
  if (h.DataLength != 0 && !inside(h.DataOffset, h.DataLength)) return false;
  std::u16string text(static_cast<std::size_t>(h.TextLength / 2), u'\0');
  std::memcpy(text.data(), base + h.TextOffset, static_cast<std::size_t>(h.TextLength));
  const std::size_t end = text.find(u'\0');
  if (end == std::u16string::npos) return false;
  text.resize(end);
  out.written = true;
  out.text = std::move(text);
  // The data is not copied: the pointer is good only while the caller's buffer stays in place.
  out.data = h.DataLength ? base + h.DataOffset : nullptr;
  out.dataLength = h.DataLength;
  out.dataKind = h.DataKind;
  return true;
}
