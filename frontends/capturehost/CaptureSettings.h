// The scan settings a capture host asks for, built from the scanner's current settings:
// the chosen document source is set and the other left unset, and its image sources
// (front, and back for two-sided scans) are replaced by ones with the chosen stream and
// resolution.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plat::plx::capture {

enum class ColourMode { Color, Gray, LineArt };

struct ScanRequest {
  bool feeder = true;  // the automatic document feeder, else the flatbed
  bool duplex = false;
  ColourMode mode = ColourMode::Color;
  unsigned dpi = 200;
};

// Nothing, with the reason, when the current settings lack the document source or do
// not parse, or the request asks for both sides of the flatbed.
std::optional<std::u16string> buildSettings(std::u16string_view currentSettings, const ScanRequest& request,
                                            std::string* error);

// The resolutions the scanner's supported settings offer for every stream the request
// scans (those offered for each of them), in the description's order. Nothing, with the
// reason, when the description does not parse, lacks a stream the request scans, or its
// streams have no resolution in common.
std::optional<std::vector<unsigned>> offeredResolutions(std::u16string_view supportedSettings,
                                                        const ScanRequest& request, std::string* error);

}  // namespace plat::plx::capture
