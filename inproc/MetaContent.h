// Reading the metadata buffer the service writes on each read (its header is
// MetaBufferHeader): the text and the extra data the header points at.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/base/Types.h"

// The metadata text and extra data the header describes, when it lies inside the
// buffer. Answers false for a header that points outside the buffer or whose text has
// no terminating zero within its length; an all-zero header (nothing written) gives
// true with nothing to hand on.
struct MetaContent {
  bool written = false;
  std::u16string text;
  const BYTE* data = nullptr;
  std::uint64_t dataLength = 0;
  std::uint64_t dataKind = 0;
};
bool ReadMetaContent(const BYTE* base, std::uint64_t size, MetaContent& out);
