// The inquiry record of the engine family: identity, firmware revision,
// resolutions, sizes and the ability bits the host reads to decide which
// commands the engine takes. A model profile (ModelProfile.h) holds the values
// of one model and the record's length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/EngineProtocol.h"

namespace sim {

// Byte offsets of the ability bytes in the record. What each bit means to the
// two hosts is written beside the profile that sets it.
namespace ability {
inline constexpr std::size_t kAbilityEx1 = 50;
inline constexpr std::size_t kAbilityEx2 = 51;
inline constexpr std::size_t kAbilityEx3 = 52;
inline constexpr std::size_t kAbilityEx5 = 94;
inline constexpr std::size_t kAbilityEx6 = 95;
inline constexpr std::size_t kAbilityEx7 = 128;
inline constexpr std::size_t kYCbCrCapability = 129;
inline constexpr std::size_t kAbilityEx9 = 149;
// Not an ability byte: the 16-bit line group of two-sided line-interleaved data.
inline constexpr std::size_t kInterlaceLineNumber = 142;
}  // namespace ability

// AbilityEx5: an engine whose colour arrives line by line.
inline constexpr std::uint8_t kColourPlanes = 0x40;

struct InquiryConfig {
  std::string vendor;            // 8 characters, blank-filled
  std::string product;           // 16 characters, blank-filled
  std::string firmwareRevision;  // 4 characters
  std::uint8_t abilityEx1 = 0;
  std::uint8_t abilityEx2 = 0;
  std::uint8_t abilityEx3 = 0;
  // Bit 6 (kColourPlanes): raw colour lines travel as three planes, a line's red
  // samples, then its green, then its blue.
  std::uint8_t abilityEx5 = 0;
  std::uint8_t abilityEx6 = 0;
  // Bit 6 (0x40): the engine sends colour as YCbCr when the window asks (compression
  // type 1), which the device core uses after SetSpeedMode(0).
  std::uint8_t abilityEx7 = 0;
  std::uint8_t abilityEx9 = 0;
  // Bit 3 (0x08): the engine takes JPEG windows, which the device core offers only
  // with this bit; the low-level driver only dumps the byte.
  std::uint8_t ycbcrCapability = 0;
  std::uint8_t asicShadingTableType = 0;  // neither 0x80 nor 0x81: 16-bit gamma entries
  std::uint16_t adfMaxWidth = 0;          // 1/300 inch
  std::uint16_t adfMaxLength = 0;
  std::uint16_t flatbedMaxWidth = 0;
  std::uint16_t flatbedMaxLength = 0;
  std::uint16_t maxResolution = 0;
  std::uint8_t colorPixelBound = 0;
  std::uint8_t grayPixelBound = 0;
  std::uint8_t lineartPixelBound = 0;
  std::uint8_t halftoneNum = 0;
  std::uint8_t scannerType = 0x02;  // byte 62: the scan methods the engine offers
  std::uint8_t buttonNumber = 0;
  std::uint8_t ultrasonicSensorCount = 0;
  bool colourPlanes() const { return (abilityEx5 & kColourPlanes) != 0; }
  // Lines of one side in each group of a continuous-feed two-sided stream, which
  // alternates the sides group by group; 0 counts as 1 (line by line).
  std::uint16_t interlaceLineNumber = 0;
};

// The record of `size` bytes (byte 4 says size - 5); fields that lie beyond the
// size are left out. Multi-byte fields are big-endian.
std::vector<std::uint8_t> buildInquiry(const InquiryConfig& cfg, std::size_t size = proto::kInquirySize);

}  // namespace sim
