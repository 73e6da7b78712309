// Reading back the image files the launcher saved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace launcher_test {

// A PNG file's pixels in the asked layout (8-bit grey or RGB rows without padding) and
// whether the file itself holds colour and at which bit depth.
struct SavedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool colour = false;
  int bitDepth = 0;
  std::vector<std::uint8_t> pixels;
};

std::optional<SavedImage> readPng(const std::filesystem::path& path, bool asColour);

}  // namespace launcher_test
