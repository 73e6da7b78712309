// The engine's NVRAM record (128 bytes, packed, big-endian): usage counters,
// dates, factory data and power times, kept per device in the machine root
// at <root>/sim/<serial>/nvram.bin so that they survive unplugging and restarts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "sim/EngineProtocol.h"

namespace sim {

struct NvramRecord {
  std::uint32_t padScanCount = 0;
  std::uint32_t adfSingleModeScanCount = 0;
  std::uint32_t adfDuplexModeScanCount = 0;
  std::uint32_t flatbedScanCount = 0;
  std::uint16_t leadingEdgeFlatbed = 0;
  std::uint16_t sideEdgeFlatbed = 0;
  std::uint16_t leadingEdgeAdfFront = 0;
  std::uint16_t sideEdgeAdfFront = 0;
  std::uint16_t leadingEdgeAdfRear = 0;
  std::uint16_t sideEdgeAdfRear = 0;
  std::uint16_t bornMonth = 0, bornDay = 0, bornYear = 0;
  std::uint16_t firstScanMonth = 0, firstScanDay = 0, firstScanYear = 0;
  std::uint16_t verticalMagnification = 0;
  std::uint16_t horizontalMagnification = 0;
  std::uint8_t ccdType = 0;
  std::uint8_t scanSpeed = 0;
  std::string serialNumber;           // up to 24 ASCII characters
  std::uint16_t powerSavingTime = 0;  // minutes
  std::uint8_t autoFeed = 0;
  std::uint32_t rollerCount = 0;
  std::uint32_t multifeedCount = 0;
  std::uint32_t jamCount = 0;
  std::uint8_t reserved1 = 0;
  std::string identifyInfo;  // up to 16 ASCII characters
  std::string formalName;    // up to 16 ASCII characters
  std::uint8_t functionCode = 0;
  // Bytes 119 and 120: kept with the identity for the host, which gives them
  // their meaning.
  std::uint8_t byte119 = 0;
  std::uint8_t byte120 = 0;
  std::uint16_t powerOffTime = 0;  // minutes

  // A new device's record: factory data filled, counters zero.
  static NvramRecord factoryDefault(const std::string& serialNumber);

  std::array<std::uint8_t, proto::kNvramSize> toWire() const;
  static NvramRecord fromWire(const std::array<std::uint8_t, proto::kNvramSize>& bytes);

  friend bool operator==(const NvramRecord&, const NvramRecord&) = default;
};

// Where a device's NVRAM lives: <machine root>/sim/<serial>/nvram.bin.
std::filesystem::path nvramPath(const std::string& serialNumber);

// Reads the stored record; nullopt when there is none or it is not 128 bytes.
std::optional<NvramRecord> loadNvram(const std::filesystem::path& file);
// Writes the record atomically (temporary file, then rename). False on failure.
bool saveNvram(const std::filesystem::path& file, const NvramRecord& rec);

}  // namespace sim
