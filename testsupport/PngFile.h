// Reading back a saved page's PNG file in the form it was saved: 8-bit RGB or gray, or
// 1-bit gray; and writing an 8-bit picture with the density it is to be printed at.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "frontends/pagefiles/PageFiles.h"

namespace testsupport {

// The file's picture; nothing, with the reason, when it is no PNG file of those forms.
std::optional<plat::plx::capture::RasterImage> readPngFile(const std::filesystem::path& file, std::string* error);

// Writes an 8-bit RGB or gray picture as a PNG file whose pHYs gives dpi both ways; false
// with the reason.
bool writePngAtDensity(const plat::plx::capture::RasterImage& image, std::uint32_t dpi,
                       const std::filesystem::path& file, std::string* error);

}  // namespace testsupport
