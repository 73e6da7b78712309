// The engine's SCSI-style command blocks: operation codes, data types and the builders of
// the 6- and 10-byte blocks, named once for the command layer and the transports.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

namespace cdb {

namespace op {
inline constexpr BYTE TestUnitReady = 0x00;  // control byte 1 on some models: wake-up
inline constexpr BYTE RequestSense = 0x03;
inline constexpr BYTE MediaCheck = 0x08;
inline constexpr BYTE Inquiry = 0x12;
inline constexpr BYTE ReserveUnit = 0x16;
inline constexpr BYTE ReleaseUnit = 0x17;
inline constexpr BYTE Scan = 0x1B;
inline constexpr BYTE SetWindow = 0x24;
inline constexpr BYTE Read10 = 0x28;
inline constexpr BYTE Send10 = 0x2A;
}  // namespace op

// Data types and qualifiers of READ(10) and SEND(10) that this layer sends itself.
inline constexpr BYTE kDataTypeNvram = 0x69;
// The qualifier of the engine's own records (NVRAM, accessories, lamp, flash, ...).
inline constexpr WORD kRecordQualifier = 0x0A0D;
inline constexpr DWORD kNvramSize = 128;
inline constexpr BYTE kDataTypeGamma = 0x81;

// Status bytes of a command's status phase.
inline constexpr BYTE kStatusGood = 0x00;
inline constexpr BYTE kStatusCheckCondition = 0x02;
inline constexpr BYTE kStatusConditionMet = 0x04;
// Whether a status byte says the command was carried out. BUSY, RESERVATION CONFLICT and
// the rest say it was not.
constexpr bool IsGoodStatus(BYTE status) { return status == kStatusGood || status == kStatusConditionMet; }

// Fields of the sense data.
inline constexpr std::size_t kSenseAsc = 12;
inline constexpr std::size_t kSenseAscq = 13;

// Fields of the INQUIRY answer, and the serial number in the NVRAM record.
inline constexpr std::size_t kInquiryVendor = 8;
inline constexpr std::size_t kInquiryModel = 16;
inline constexpr std::size_t kInquiryScannerType = 62;
inline constexpr std::size_t kNvramSerial = 46;
inline constexpr std::size_t kNvramSerialSize = 24;

// The image data type of READ(10), the qualifier of transfers that name no record, and
// the alignment of transfers that move their data in one piece.
inline constexpr BYTE kDataTypeImage = 0x00;
inline constexpr WORD kNoQualifier = 0;
inline constexpr DWORD kNoAlignment = 1;

// The status mask of a SCSI request block's completion status.
inline constexpr BYTE kSrbStatusMask = 0x3F;

// Control bytes of SCAN.
inline constexpr BYTE kScanFlagSet = 0x40;
inline constexpr BYTE kScanFlagClear = 0x80;

// The INQUIRY allocation length that brings the additional length (byte 4).
inline constexpr BYTE kInquiryHeaderLength = 5;
inline constexpr std::size_t kInquiryAdditionalLength = 4;

// Big-endian fields of command blocks and device records: size bytes (1 to 4) at p.
constexpr DWORD GetBigEndian(const BYTE* p, std::size_t size) {
  DWORD value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
  return value;
}
constexpr void PutBigEndian(BYTE* p, DWORD value, std::size_t size) {
  for (std::size_t i = size; i > 0; --i) {
    p[i - 1] = static_cast<BYTE>(value);
    value >>= 8;
  }
}
// Little-endian fields of the records some engines keep: size bytes (1 to 8) at p.
constexpr ULONGLONG GetLittleEndian(const BYTE* p, std::size_t size) {
  ULONGLONG value = 0;
  for (std::size_t i = size; i > 0; --i) value = (value << 8) | p[i - 1];
  return value;
}
constexpr void PutLittleEndian(BYTE* p, ULONGLONG value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<BYTE>(value >> (8 * i));
}

// Every transport of this family sends a block as 10 bytes; a 6-byte block is padded with zeros.
inline constexpr DWORD kBlockSize = 10;
inline constexpr DWORD kShortBlockSize = 6;

struct Block {
  BYTE bytes[kBlockSize] = {};
  DWORD length = kBlockSize;
};

// A 6-byte block: the operation code and bytes 1 to 5.
constexpr Block Block6(BYTE opcode, BYTE b1, BYTE b2, BYTE b3, BYTE b4, BYTE b5) {
  Block b;
  b.length = kShortBlockSize;
  b.bytes[0] = opcode;
  b.bytes[1] = b1;
  b.bytes[2] = b2;
  b.bytes[3] = b3;
  b.bytes[4] = b4;
  b.bytes[5] = b5;
  return b;
}

// READ(10) or SEND(10): LUN, data type, reserved byte, big-endian qualifier, the low 24 bits
// of the length big-endian, control/link byte.
// The longest data phase a READ(10) or SEND(10) block carries: its length has 24 bits.
inline constexpr DWORD kDataBlock10MaxLength = 0xFFFFFF;

constexpr Block DataBlock10(BYTE opcode, BYTE dataType, DWORD length, BYTE reserved, WORD qualifier,
                            BYTE controlLink, BYTE lun) {
  Block b;
  b.bytes[0] = opcode;
  b.bytes[1] = lun;
  b.bytes[2] = dataType;
  b.bytes[3] = reserved;
  PutBigEndian(b.bytes + 4, qualifier, 2);
  PutBigEndian(b.bytes + 6, length, 3);
  b.bytes[9] = controlLink;
  return b;
}

constexpr Block TestUnitReady(BYTE control = 0) { return Block6(op::TestUnitReady, 0, 0, 0, 0, control); }
constexpr Block Inquiry(BYTE byte1, BYTE allocationLength) { return Block6(op::Inquiry, byte1, 0, 0, allocationLength, 0); }
// REQUEST SENSE of 32 bytes, sent as a 10-byte block.
constexpr Block RequestSense(BYTE allocationLength) {
  Block b = Block6(op::RequestSense, 0, 0, 0, allocationLength, 0);
  b.length = kBlockSize;
  return b;
}
// The device's NVRAM record (128 bytes).
constexpr Block ReadNvram() {
  return DataBlock10(op::Read10, kDataTypeNvram, kNvramSize, 0, kRecordQualifier, 0, 0);
}

}  // namespace cdb
