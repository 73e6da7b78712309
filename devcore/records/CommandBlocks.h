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

// The data types of READ(10) and SEND(10), each under one name. Where the families give a
// type a meaning of their own, the comment says so.
inline constexpr BYTE kDataTypeImage = 0x00;            // READ: the image data
inline constexpr BYTE kDataTypeFirmwareVersion = 0x52;  // READ: the KQ4100 family's firmware versions
inline constexpr BYTE kDataTypeCaliFormat = 0x60;       // READ: the calibration format
inline constexpr BYTE kDataTypeWhiteGray = 0x61;        // READ: white reference, gray
inline constexpr BYTE kDataTypeWhiteColor = 0x62;       // READ: white reference, colour
inline constexpr BYTE kDataTypeAccessories = 0x64;      // READ: the accessories status
inline constexpr BYTE kDataTypeDark = 0x66;             // READ: dark reference
inline constexpr BYTE kDataTypeNvram = 0x69;            // READ: the NVRAM record
inline constexpr BYTE kDataTypeFlashInfo = 0x6A;        // READ or SEND: the flash information
inline constexpr BYTE kDataTypeFlashData = 0x6B;        // READ: flash contents
inline constexpr BYTE kDataTypeRawDataFormat = 0x70;    // READ: the raw (calibration) data format
inline constexpr BYTE kDataTypeRawData = 0x71;          // READ: raw sensor lines
inline constexpr BYTE kDataTypeGamma = 0x81;            // SEND: a gamma table
inline constexpr BYTE kDataTypeShading = 0x82;          // SEND: shading tables
inline constexpr BYTE kDataTypeMatrix = 0x83;           // SEND: the colour matrix
inline constexpr BYTE kDataTypeNvramWrite = 0x85;       // SEND: NVRAM fields
inline constexpr BYTE kDataTypeFlashWrite = 0x86;       // SEND: a KQ4100 flash area
inline constexpr BYTE kDataTypeOpticalUnit = 0x88;      // SEND: the optical unit (carriage) move
inline constexpr BYTE kDataTypeConvolution = 0x89;      // SEND: the KQ4100 family's convolution filter
inline constexpr BYTE kDataTypeJPEGTables = 0x8B;       // SEND: the JPEG quantisation tables
inline constexpr BYTE kDataTypeConcernArea = 0x8C;      // SEND: an ultrasonic sensor's concern area
inline constexpr BYTE kDataTypeMultiFeed = 0x8D;        // READ or SEND: the multifeed data
// READ: the firmware status; SEND on the KQ4100 family: the firmware code.
inline constexpr BYTE kDataTypeFirmware = 0x90;
// SEND: the raw-data or shading set-up that comes before a raw read.
inline constexpr BYTE kDataTypeShadingSetup = 0x93;
inline constexpr BYTE kDataTypeTuneB = 0x95;           // SEND: scan-length tuning, second record
inline constexpr BYTE kDataTypeTuneA = 0x96;           // SEND: scan-length tuning, first record
inline constexpr BYTE kDataTypeStrip = 0x97;           // SEND: the strip colour
inline constexpr BYTE kDataTypeRawFormat = 0x99;       // READ: the CQ7 family's raw format
inline constexpr BYTE kDataTypeCompressedRaw = 0x9A;   // READ: the CQ7 family's compressed raw data
inline constexpr BYTE kDataTypeBackground = 0x9B;      // READ: the background raster
inline constexpr BYTE kDataTypeUltrasonic = 0x9C;      // READ: ultrasonic raw data
inline constexpr BYTE kDataTypeLamp = 0xA0;            // READ: lamp status; SEND: 1 on, 0 off
inline constexpr BYTE kDataTypeLedRead = 0xA1;         // READ: 16 bytes, the number in byte 6
inline constexpr BYTE kDataTypePowerSave = 0xA2;       // SEND: minutes, big-endian
inline constexpr BYTE kDataTypeLedSend = 0xA4;         // SEND: 8 bytes, the number in byte 0
inline constexpr BYTE kDataTypeMultiFeedReset = 0xA5;  // SEND: 8 zero bytes
inline constexpr BYTE kDataTypePowerOff = 0xA9;        // SEND: minutes, big-endian
inline constexpr BYTE kDataTypeAsicRegister = 0xB0;    // READ or SEND: a KQ4100 ASIC register
inline constexpr BYTE kDataTypePanel = 0xC1;           // READ or SEND: the KQ4100 panel
inline constexpr BYTE kDataTypeFinish = 0xC2;          // SEND: the KQ4100 family's finish
inline constexpr BYTE kDataTypeConvolution2D = 0xC3;   // SEND: the 2D convolution filter
inline constexpr BYTE kDataTypeNvramAddress = 0xD0;    // SEND: the NVRAM address of the next read

// The qualifier of the engine's own records (NVRAM, accessories, lamp, flash, ...).
inline constexpr WORD kRecordQualifier = 0x0A0D;
inline constexpr DWORD kNvramSize = 128;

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

// The qualifier of transfers that name no record, and the alignment of transfers that move
// their data in one piece.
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
constexpr WORD GetBigEndianWord(const BYTE* p) { return static_cast<WORD>(GetBigEndian(p, 2)); }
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

constexpr Block DataBlock10(BYTE opcode, BYTE dataType, DWORD length, BYTE reserved, WORD qualifier, BYTE controlLink,
                            BYTE lun) {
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
constexpr Block Inquiry(BYTE byte1, BYTE allocationLength) {
  return Block6(op::Inquiry, byte1, 0, 0, allocationLength, 0);
}
// REQUEST SENSE of 32 bytes, sent as a 10-byte block.
constexpr Block RequestSense(BYTE allocationLength) {
  Block b = Block6(op::RequestSense, 0, 0, 0, allocationLength, 0);
  b.length = kBlockSize;
  return b;
}
// The device's NVRAM record (128 bytes).
constexpr Block ReadNvram() { return DataBlock10(op::Read10, kDataTypeNvram, kNvramSize, 0, kRecordQualifier, 0, 0); }

}  // namespace cdb
