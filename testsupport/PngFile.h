// Reading back a saved page's PNG file in the form it was saved: 8-bit RGB or gray, or
// 1-bit gray.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "frontends/pagefiles/PageFiles.h"

namespace testsupport {

// The file's picture; nothing, with the reason, when it is no PNG file of those forms.
std::optional<plat::plx::capture::RasterImage> readPngFile(const std::filesystem::path& file, std::string* error);

}  // namespace testsupport
