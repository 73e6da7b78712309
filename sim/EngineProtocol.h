// The engine's command protocol as seen from the firmware: operation codes, data
// types of READ(10) and SEND(10), status bytes, sense keys and the additional
// sense codes this engine reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim::proto {

// Every command block arrives as one 10-byte bulk-out transfer; a 6-byte block
// is followed by four zero bytes of padding.
inline constexpr std::size_t kCommandBlockSize = 10;

namespace op {
inline constexpr std::uint8_t TestUnitReady = 0x00;  // control byte 1: unit reset
inline constexpr std::uint8_t RequestSense = 0x03;
inline constexpr std::uint8_t MediaCheck = 0x08;
inline constexpr std::uint8_t Inquiry = 0x12;
inline constexpr std::uint8_t ReserveUnit = 0x16;
inline constexpr std::uint8_t ReleaseUnit = 0x17;
inline constexpr std::uint8_t Scan = 0x1B;
inline constexpr std::uint8_t SetWindow = 0x24;
inline constexpr std::uint8_t Read10 = 0x28;
inline constexpr std::uint8_t Send10 = 0x2A;
inline constexpr std::uint8_t ObjectPosition = 0x31;
}  // namespace op

// Opcodes below 0x20 use a 6-byte block; the others a 10-byte block.
constexpr std::size_t commandLength(std::uint8_t opcode) { return opcode < 0x20 ? 6 : 10; }

namespace read_type {
inline constexpr std::uint8_t ImageData = 0x00;
inline constexpr std::uint8_t CalibrationFormat = 0x60;
inline constexpr std::uint8_t AccessoriesStatus = 0x64;
inline constexpr std::uint8_t Nvram = 0x69;
inline constexpr std::uint8_t FlashInfo = 0x6A;      // 40 bytes: unit size, ability, eight area sizes
inline constexpr std::uint8_t FlashData = 0x6B;      // byte 3 of the block: the area type
inline constexpr std::uint8_t RawDataFormat = 0x70;  // laid out like the calibration format
inline constexpr std::uint8_t JpegTables = 0x8B;     // the quantisation tables in use, 128 bytes
inline constexpr std::uint8_t BackgroundRaster = 0x9B;
inline constexpr std::uint8_t LampStatus = 0xA0;
inline constexpr std::uint8_t ButtonStatus = 0xA1;
}  // namespace read_type

namespace send_type {
inline constexpr std::uint8_t Gamma = 0x81;
inline constexpr std::uint8_t Matrix = 0x83;
inline constexpr std::uint8_t Nvram = 0x85;
inline constexpr std::uint8_t Flash = 0x86;
inline constexpr std::uint8_t JpegTables = 0x8B;
inline constexpr std::uint8_t TruncTail = 0x95;
inline constexpr std::uint8_t TruncHead = 0x96;
inline constexpr std::uint8_t Lamp = 0xA0;
inline constexpr std::uint8_t PowerSavingTime = 0xA2;
inline constexpr std::uint8_t LedNumber = 0xA4;
inline constexpr std::uint8_t PowerOffTime = 0xA9;
}  // namespace send_type

// Qualifiers of SEND 0x85: which part of the NVRAM record the engine stores
// (the rest of the record sent is not taken).
namespace nvram_write {
inline constexpr std::uint16_t General = 0;       // user settings and the two names
inline constexpr std::uint16_t Settings = 17;     // power-saving time, automatic feed, power-off time
inline constexpr std::uint16_t Usage = 18;        // usage counters and the first-scan date
inline constexpr std::uint16_t Identity = 19;     // IdentifyInfo, FormalName and bytes 119-120
inline constexpr std::uint16_t WholeRecord = 20;  // every field: factory data, dates and counters too
}  // namespace nvram_write

namespace status {
inline constexpr std::uint8_t Good = 0x00;
inline constexpr std::uint8_t CheckCondition = 0x02;
inline constexpr std::uint8_t ConditionMet = 0x04;
inline constexpr std::uint8_t Busy = 0x08;
inline constexpr std::uint8_t ReservationConflict = 0x18;
inline constexpr std::uint8_t TaskSetFull = 0x28;
inline constexpr std::uint8_t TaskAborted = 0x40;
}  // namespace status

namespace key {
inline constexpr std::uint8_t NoSense = 0x0;
inline constexpr std::uint8_t NotReady = 0x2;
inline constexpr std::uint8_t MediumError = 0x3;
inline constexpr std::uint8_t HardwareError = 0x4;
inline constexpr std::uint8_t IllegalRequest = 0x5;
inline constexpr std::uint8_t UnitAttention = 0x6;
inline constexpr std::uint8_t AbortedCommand = 0xB;
}  // namespace key

// Additional sense code and qualifier pairs.
struct Asc {
  std::uint8_t asc;
  std::uint8_t ascq;
  friend constexpr bool operator==(Asc, Asc) = default;
};
namespace asc {
inline constexpr Asc None{0x00, 0x00};
inline constexpr Asc BecomingReady{0x04, 0x01};        // lamp warming, unit busy
inline constexpr Asc ParameterListLength{0x1A, 0x00};  // data-out length does not match
inline constexpr Asc InvalidOpcode{0x20, 0x00};
inline constexpr Asc InvalidCdbField{0x24, 0x00};
inline constexpr Asc InvalidParameterField{0x26, 0x00};
inline constexpr Asc ParameterNotSupported{0x26, 0x01};
inline constexpr Asc ParameterValueInvalid{0x26, 0x02};
inline constexpr Asc PowerOnReset{0x29, 0x00};
inline constexpr Asc CommandSequence{0x2C, 0x00};  // e.g. SCAN without a window
inline constexpr Asc InvalidWindowCombination{0x2C, 0x02};
inline constexpr Asc LampFailure{0x60, 0x02};
inline constexpr Asc PaperJam{0x80, 0x01};
inline constexpr Asc CoverOpen{0x80, 0x02};
inline constexpr Asc NoDocument{0x80, 0x03};
inline constexpr Asc EndOfPage{0x80, 0x04};
inline constexpr Asc Multifeed{0x80, 0x05};
}  // namespace asc

// Record sizes of the family's layouts (a model profile may use shorter ones).
inline constexpr std::size_t kSenseSize = 32;
inline constexpr std::size_t kShortSenseSize = 22;
inline constexpr std::size_t kInquirySize = 160;
inline constexpr std::size_t kWindowHeaderSize = 8;
inline constexpr std::size_t kWindowDescriptorSize = 71;
inline constexpr std::size_t kNvramSize = 128;
inline constexpr std::size_t kCalibrationFormatSize = 32;
inline constexpr std::size_t kFlashInfoSize = 40;
inline constexpr std::size_t kAccessoriesSize = 8;
inline constexpr std::size_t kButtonStatusSize = 16;
inline constexpr std::size_t kInterruptReportSize = 16;
inline constexpr std::size_t kJpegTablesSize = 128;
inline constexpr std::size_t kMatrixSize = 18;
inline constexpr std::size_t kLedRecordSize = 8;

}  // namespace sim::proto
