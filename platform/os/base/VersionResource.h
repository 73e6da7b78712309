// Reading the version record of a file: its size, a copy of it, and queries of the copy
// by sub-block path, failing as the Windows version functions do.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "Types.h"
#include "VersionRecord.h"

namespace plat {

class VersionResource {
 public:
  using FixedFileInfo = version_record::FixedFileInfo;
  using Translation = version_record::Translation;

  // The record's size in bytes. 0 and lastError 1813 when the file has no record,
  // 2 when the file is missing, 3 when its folder is, 5 when it cannot be read.
  static DWORD infoSize(const std::filesystem::path& file);

  // Copies the record into data. Fails with lastError 122 when size is smaller than the
  // record (nothing is copied), 87 when data is null, and as infoSize otherwise.
  static bool info(const std::filesystem::path& file, DWORD size, void* data);

  // Finds a value in a copied record:
  //   "\\"                             the FixedFileInfo (length in bytes)
  //   "\\VarFileInfo\\Translation"       the array of Translation (length in bytes)
  //   "\\StringFileInfo\\llllcccc\\Name"  a zero-terminated UTF-16 string (length in
  //                                      characters, with the zero); language and code
  //                                      page in hex, either case; names in any case
  // *value points into the block. Fails (false, lastError 1813) for a path that is not
  // there and (lastError 13) for a block that is not an intact record; never reads
  // beyond blockSize bytes.
  static bool query(const void* block, std::size_t blockSize, std::u16string_view subBlock, const void** value,
                    unsigned* length);
  // The same for a block whose size is known only from its own header (as a block
  // copied by info()); reads no more than the size that header states.
  static bool query(const void* block, std::u16string_view subBlock, const void** value, unsigned* length);

  // Whether the bytes start with an intact record.
  static bool isValidRecord(const void* block, std::size_t blockSize);
};

}  // namespace plat
