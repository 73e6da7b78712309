// The files a scanned page side is saved as, by every program that saves them: the folder
// held for the job, the name "page-NNNN-front" or "page-NNNN-back", the image rows as PNG
// stores them, and files written whole through a temporary name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/base/UniqueFd.h"

namespace plat::plx::capture {

// A side's image rows as 8-bit RGB, 8-bit gray or 1-bit gray, in top-down, left-to-right
// order with black as zero; what PNG stores.
struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 1;                // 3 for RGB
  int bitDepth = 8;                // 8, or 1 for line art
  std::vector<std::uint8_t> rows;  // height rows of rowBytes()
  std::size_t rowBytes() const { return bitDepth == 1 ? (width + 7) / 8 : static_cast<std::size_t>(width) * channels; }
};

// "page-0003-back" for the back side of page 3; pages count from 1.
std::filesystem::path sideFileStem(long page, bool back);

// The folder a job saves its sides into, held by the job while this object lives, so that
// no second job saves into it meanwhile.
class OutputFolder {
 public:
  // Makes folder when it is missing, holds it, and proves that files can be made in it, by
  // making one and removing it again; false with the reason. Front ends call it before any
  // paper moves, so that no sheet is fed whose pages could not be kept. A folder that
  // another job holds, or that already holds scanned pages (page-NNNN-front or -back
  // files), is refused, so that a second job neither overwrites a first one's pages nor
  // mixes its own among them.
  bool prepare(const std::filesystem::path& folder, std::string* error);
  // A job that fails before it has saved a side leaves nothing behind: the folders prepare
  // made are removed again, the innermost first, as long as they hold nothing. A folder
  // that was there before is kept.
  void removeIfUnused();

 private:
  plat::UniqueFd m_held;                      // the folder itself, locked
  std::vector<std::filesystem::path> m_made;  // the folders prepare made, the outermost first
};

// The rule above, as the front ends' help says it.
inline constexpr const char kOutputFolderRule[] =
    "The folder is made when missing; one that cannot be written into, that another job is saving into,\n"
    "or that already holds scanned pages (page-NNNN-front or -back files), is refused before any paper moves.\n"
    "A scan refused or failed before its first page leaves no folder that it made.\n";

// The PNG file of an image in memory; nothing on a libpng failure.
std::optional<std::vector<std::uint8_t>> encodePng(const RasterImage& image);

// Writes bytes to path through a temporary file in the same folder, so that no
// half-written file is left; false with the reason.
bool writeFileAtomically(const std::filesystem::path& path, const void* data, std::size_t size, std::string* error);

// Writes bytes to a new file at path the same way, but never over a file of that name:
// a saved side's name is taken only when it is free, so that a job never replaces what
// another one saved. False with the reason (one that says so when the name is taken).
bool writeNewFile(const std::filesystem::path& path, const void* data, std::size_t size, std::string* error);

// Encodes image and writes it as a new file at path (writeNewFile); false with the reason.
bool savePng(const RasterImage& image, const std::filesystem::path& path, std::string* error);

}  // namespace plat::plx::capture
