// Fills the inquiry record, multi-byte fields big-endian.
#include "sim/InquiryData.h"

#include <algorithm>

#include "sim/WireBytes.h"

namespace sim {
namespace {

// Builds the record in a zeroed buffer at least as long as the family's record, so fixed offsets
// can be written before the model's size is applied and bytes no field sets stay zero. The
// identity texts are cut or blank-filled to their fixed widths, and the numbers and ability bytes
// come from the config. Byte 4 is written last because it depends on the final size.
void putSpacePadded(std::span<std::uint8_t> rec, std::size_t at, std::size_t width, const std::string& text) {
  for (std::size_t i = 0; i < width; ++i) rec[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

}  // namespace

std::vector<std::uint8_t> buildInquiry(const InquiryConfig& cfg, std::size_t size) {
  // Filled at the family's full length, then cut or extended to the model's.
  std::vector<std::uint8_t> r(std::max(size, proto::kInquirySize), 0);
  r[0] = 0x06;  // scanner
  r[2] = 0x02;
  r[3] = 0x02;
  putSpacePadded(r, 8, 8, cfg.vendor);
  putSpacePadded(r, 16, 16, cfg.product);
  putSpacePadded(r, 32, 4, cfg.firmwareRevision);
  r[36] = 0x00;
  r[37] = 0x06;  // resolution codes
  r[38] = 0x06;
  r[39] = 0x00;
  wire::put16(r, 40, cfg.maxResolution);
  wire::put16(r, 42, cfg.maxResolution);
  wire::put16(r, 44, cfg.maxResolution);
  wire::put16(r, 46, cfg.maxResolution);
  wire::put16(r, 48, 0x8000);
  r[ability::kAbilityEx1] = cfg.abilityEx1;
  r[ability::kAbilityEx2] = cfg.abilityEx2;
  r[ability::kAbilityEx3] = cfg.abilityEx3;
  r[54] = cfg.colorPixelBound;
  r[55] = cfg.grayPixelBound;
  r[56] = cfg.grayPixelBound;
  r[57] = cfg.lineartPixelBound;
  r[58] = cfg.lineartPixelBound;
  r[59] = cfg.lineartPixelBound;
  r[60] = 3;  // channels per pixel
  r[61] = 8;  // bits per channel
  r[62] = cfg.scannerType;
  r[63] = cfg.halftoneNum;
  r[64] = 1;
  // The list holds at most ten entries, bytes 65 to 74, so it cannot run into the field at 75. A
  // count of 4 writes 0, 1, 2, 3 into bytes 65 to 68.
  for (std::uint8_t i = 0; i < std::min<std::uint8_t>(cfg.halftoneNum, 10); ++i) r[65 + i] = i;
  wire::put16(r, 75, 0x3FFF);
  wire::put16(r, 81, cfg.flatbedMaxWidth);
  wire::put16(r, 83, cfg.flatbedMaxLength);
  wire::put16(r, 85, cfg.adfMaxWidth);
  wire::put16(r, 87, cfg.adfMaxLength);
  wire::put16(r, 89, cfg.maxResolution);
  r[91] = cfg.asicShadingTableType;
  r[92] = cfg.buttonNumber;
  r[ability::kAbilityEx5] = cfg.abilityEx5;
  r[ability::kAbilityEx6] = cfg.abilityEx6;
  r[ability::kAbilityEx7] = cfg.abilityEx7;
  r[ability::kYCbCrCapability] = cfg.ycbcrCapability;
  wire::put16(r, 131, cfg.adfMaxLength);
  wire::put16(r, ability::kInterlaceLineNumber, cfg.interlaceLineNumber);
  r[147] = cfg.ultrasonicSensorCount;
  r[ability::kAbilityEx9] = cfg.abilityEx9;
  r.resize(size);
  // Counts the bytes after byte 4 itself: a 96-byte record gives 91. Sizes above 260 saturate at
  // 255, and records of four bytes or fewer have no byte 4 to write.
  if (size > 4) r[4] = static_cast<std::uint8_t>(std::min<std::size_t>(size - 5, 0xFF));
  return r;
}

}  // namespace sim
