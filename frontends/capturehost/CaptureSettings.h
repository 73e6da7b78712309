// The scan settings a capture host asks for, built from the scanner's current settings:
// the chosen document source is set and the other left unset, and its image sources
// (front, and back for two-sided scans) are replaced by ones with the chosen stream and
// resolution.
#pragma once

#include <cstdint>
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

// The smallest raster block a scan takes: the service reads each block in one read of the
// driver, which takes whole lines only, two at a time when it scans both sides into raw
// lines.
struct BlockNeed {
  std::uint64_t lineBytes = 0;  // bytes of one line of the widest window
  unsigned lines = 1;           // lines one block must hold
  std::uint64_t bytes = 0;      // the smallest block: lines x lineBytes (a JPEG stream's header at least)
};

// The block a scan with these current settings (as the scanner holds them after the
// job's settings were set) takes, worked out from the set document sources' windows: the
// main image source's stream, its resolution and frame, held to the feeder's greatest
// width from the supported settings; each line's pixels padded to the engine's line
// boundary (the widest the engine may use, kLinePadPixels, as the host cannot read the
// engine's own). Nothing when the settings do not say enough to tell.
inline constexpr unsigned kLinePadPixels = 32;
std::optional<BlockNeed> smallestBlock(std::u16string_view currentSettings, std::u16string_view supportedSettings);

}  // namespace plat::plx::capture
