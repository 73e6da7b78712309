// Records that the machine's processes share through files, sockets and mappings,
// whichever their bitness: the check a reader makes of a record's header (magic
// number, layout version, size) before it takes anything else of the record, and the
// line a refused record leaves on stderr, so a record of another layout is never read.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/os/base/Types.h"

namespace plat {

// What a reader expects of a record's header.
struct RecordLayout {
  std::string_view name;  // how the stderr line names the record
  std::uint32_t magic;
  std::uint32_t version;
  std::uint64_t size;
};

// One line on stderr: which record was refused, where it was found and why.
inline void reportRefusedRecord(std::string_view record, std::string_view where, std::string_view why) {
  std::fprintf(stderr, "fl5180: %.*s refused (%.*s): %.*s\n", static_cast<int>(record.size()), record.data(),
               static_cast<int>(where.size()), where.data(), static_cast<int>(why.size()), why.data());
}

// 0 when the header found is the one expected. InvalidData when its magic number is
// another (it is no such record); RevisionMismatch when the magic number matches but
// the version or the size does not (a record of another layout, as another build
// writes it). Each refusal is reported on stderr.
inline DWORD checkRecordHeader(const RecordLayout& expected, std::string_view where, std::uint32_t magic,
                               std::uint32_t version, std::uint64_t size) {
  char why[160];
  DWORD error = win_error::Success;
  if (magic != expected.magic) {
    std::snprintf(why, sizeof why, "magic number 0x%08" PRIX32 ", expected 0x%08" PRIX32, magic, expected.magic);
    error = win_error::InvalidData;
  } else if (version != expected.version || size != expected.size) {
    std::snprintf(why, sizeof why,
                  "layout version %" PRIu32 " of %" PRIu64 " bytes, this build reads version %" PRIu32 " of %" PRIu64
                  " bytes",
                  version, size, expected.version, expected.size);
    error = win_error::RevisionMismatch;
  }
  if (error != win_error::Success) reportRefusedRecord(expected.name, where, why);
  return error;
}

}  // namespace plat
