// The engine's sense record: kept after a CHECK CONDITION and handed out by the
// next REQUEST SENSE, 32 bytes in fixed format (a host may ask for the first 22).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/EngineProtocol.h"

namespace sim {

struct SenseData {
  std::uint8_t senseKey = proto::key::NoSense;
  bool incorrectLength = false;  // byte 2 bit 0x20
  proto::Asc code = proto::asc::None;
  std::uint32_t information = 0;  // bytes 3-6; at an end of page the bytes sent
  // End-of-page report (bytes 22-31): image width in pixels, image length in
  // lines, and the page value (the sheet's number within the job).
  std::uint32_t width = 0;
  std::uint32_t length = 0;
  std::uint32_t pageValue = 0;

  static SenseData of(std::uint8_t key, proto::Asc code) {
    SenseData s;
    s.senseKey = key;
    s.code = code;
    return s;
  }

  // Byte 0 0x70 (current error, fixed format); additional length 24.
  std::array<std::uint8_t, proto::kSenseSize> toWire() const;
  // The record of a model whose sense is `size` bytes: the fields that fit,
  // zeros after them, the additional length (byte 7) counting to its end.
  std::vector<std::uint8_t> toWire(std::size_t size) const;
};

}  // namespace sim
