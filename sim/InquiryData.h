// The 160-byte inquiry record of the Feedlark 5180: identity, firmware revision,
// resolutions, sizes and the ability bits the host reads to decide which
// commands the engine takes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "sim/EngineProtocol.h"

namespace sim {

// Ability bits (byte offset in the record, bit mask).
namespace ability {
inline constexpr std::size_t kAbilityEx1 = 50;  // 0x80 lamp on per job, 0x02 window kept between pages
inline constexpr std::size_t kAbilityEx2 = 51;  // 0x04 buttons reported on the interrupt pipe
inline constexpr std::size_t kAbilityEx3 = 52;  // 0x10 colour matrix taken
inline constexpr std::size_t kAbilityEx5 = 94;  // 0x04 head/tail truncation lengths taken
inline constexpr std::size_t kAbilityEx6 = 95;  // 0x02 background raster by READ 0x9B
inline constexpr std::size_t kAbilityEx9 = 149; // 0x01|0x04 power-off time supported
}  // namespace ability

struct InquiryConfig {
  std::string vendor = "FEEDLARK";        // 8 characters, blank-filled
  std::string product = "Feedlark 5180";  // 16 characters, blank-filled
  std::string firmwareRevision = "1.07";  // 4 characters
  std::uint8_t abilityEx1 = 0x80;
  std::uint8_t abilityEx2 = 0x04;
  std::uint8_t abilityEx3 = 0x10;
  std::uint8_t abilityEx5 = 0x04;
  std::uint8_t abilityEx6 = 0x00;
  std::uint8_t abilityEx9 = 0x05;
  std::uint8_t asicShadingTableType = 0x00;  // neither 0x80 nor 0x81: 16-bit gamma entries
  std::uint16_t adfMaxWidth = 2550;          // 1/300 inch
  std::uint16_t adfMaxLength = 4200;
  std::uint16_t flatbedMaxWidth = 2550;
  std::uint16_t flatbedMaxLength = 3510;
  std::uint16_t maxResolution = 600;
  std::uint8_t colorPixelBound = 8;
  std::uint8_t grayPixelBound = 8;
  std::uint8_t lineartPixelBound = 32;
  std::uint8_t halftoneNum = 4;
};

std::array<std::uint8_t, proto::kInquirySize> buildInquiry(const InquiryConfig& cfg);

}  // namespace sim
