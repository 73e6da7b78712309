// The engine's command blocks: operation codes, the data types of READ(10) and SEND(10)
// and the builders of each unit command's block, named once for the command set.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

namespace brontel_cdb {

namespace op {
inline constexpr BYTE TestUnitReady = 0x00;  // control byte 1: the unit reset
inline constexpr BYTE RequestSense = 0x03;
inline constexpr BYTE MediaCheck = 0x08;
inline constexpr BYTE Inquiry = 0x12;
inline constexpr BYTE ReserveUnit = 0x16;
inline constexpr BYTE ReleaseUnit = 0x17;
inline constexpr BYTE Scan = 0x1B;
inline constexpr BYTE SetWindow = 0x24;
inline constexpr BYTE Read10 = 0x28;
inline constexpr BYTE Send10 = 0x2A;
inline constexpr BYTE ObjectPosition = 0x31;
}  // namespace op

// Data types of SEND(10).
namespace send {
inline constexpr BYTE GammaTable = 0x81;  // qualifier: 0 red, 1 green, 2 blue
inline constexpr BYTE ColourMatrix = 0x83;
inline constexpr BYTE Nvram = 0x85;
inline constexpr BYTE FlashRam = 0x86;
inline constexpr BYTE TruncationTail = 0x95;
inline constexpr BYTE TruncationHead = 0x96;
inline constexpr BYTE Lamp = 0xA0;
inline constexpr BYTE PowerSavingTime = 0xA2;
inline constexpr BYTE LedNumber = 0xA4;
inline constexpr BYTE PowerOffTime = 0xA9;
inline constexpr BYTE JpegQuantizationTables = 0x8B;
}  // namespace send

// Data types of READ(10).
namespace read {
inline constexpr BYTE ImageData = 0x00;
inline constexpr BYTE CalibrationFormat = 0x60;
inline constexpr BYTE AccessoriesStatus = 0x64;
inline constexpr BYTE Nvram = 0x69;
inline constexpr BYTE BackgroundRaster = 0x9B;
inline constexpr BYTE LampStatus = 0xA0;
inline constexpr BYTE ButtonStatus = 0xA1;
}  // namespace read

// Bits of the INQUIRY record's ability bytes (BrontelInq) that the driver tests, with the
// byte each belongs to.
namespace ability {
inline constexpr BYTE LampOnEachJob = 0x80;      // AbilityEx1: the lamp is switched on at each job's start
inline constexpr BYTE KeepsWindow = 0x02;        // AbilityEx1: the window holds for every page of a job
inline constexpr BYTE Buttons = 0x04;            // AbilityEx2: buttons reported on the interrupt pipe
inline constexpr BYTE ColourMatrix = 0x10;       // AbilityEx3: the engine takes a colour matrix
inline constexpr BYTE TruncationLengths = 0x04;  // AbilityEx5: head and tail truncation lengths
inline constexpr BYTE BackgroundRead = 0x02;     // AbilityEx6: the background raster comes by its own READ
inline constexpr BYTE PowerOffTime = 0x05;       // AbilityEx9, both bits: the engine switches itself off
}  // namespace ability

// Qualifiers: READ(10) always carries kRecordQualifier; SEND(10) of the engine's own
// tables carries it too, the colour matrix its byte-swapped twin.
inline constexpr WORD kRecordQualifier = 0x0A0D;
inline constexpr WORD kMatrixQualifier = 0x0D0A;
inline constexpr WORD kFlashQualifier = 2;
inline constexpr WORD kTruncationQualifier = 1;

// The control byte of the unit reset and of SCAN, and the allocation length of the first
// INQUIRY (the one that brings the record's additional length).
inline constexpr BYTE kResetControl = 0x01;
inline constexpr BYTE kScanControl = 0x80;
inline constexpr BYTE kInquiryFirstLength = 0x60;

// READ(10) and SEND(10) carry a 24-bit transfer length.
inline constexpr DWORD kMaxTransferLength = 0xFFFFFF;

inline constexpr DWORD kShortBlockSize = 6;
inline constexpr DWORD kLongBlockSize = 10;

// A block as sent: its bytes (every byte not set is 0) and its length, 6 or 10.
struct Block {
  BYTE bytes[kLongBlockSize] = {};
  DWORD length = kLongBlockSize;
  const BYTE* data() const { return bytes; }
};

// A 6-byte block: the operation code, byte 3 (a parameter), byte 4 (the allocation
// length) and byte 5 (the control byte).
constexpr Block Block6(BYTE opcode, BYTE parameter, BYTE allocation, BYTE control) {
  Block b;
  b.length = kShortBlockSize;
  b.bytes[0] = opcode;
  b.bytes[3] = parameter;
  b.bytes[4] = allocation;
  b.bytes[5] = control;
  return b;
}

// READ(10) or SEND(10): data type, big-endian qualifier, the low 24 bits of the length
// big-endian.
constexpr Block DataBlock10(BYTE opcode, BYTE dataType, WORD qualifier, DWORD length) {
  Block b;
  b.bytes[0] = opcode;
  b.bytes[2] = dataType;
  b.bytes[4] = static_cast<BYTE>(qualifier >> 8);
  b.bytes[5] = static_cast<BYTE>(qualifier);
  b.bytes[6] = static_cast<BYTE>(length >> 16);
  b.bytes[7] = static_cast<BYTE>(length >> 8);
  b.bytes[8] = static_cast<BYTE>(length);
  return b;
}

constexpr Block TestUnitReady() { return Block6(op::TestUnitReady, 0, 0, 0); }
constexpr Block ResetUnit() { return Block6(op::TestUnitReady, 0, 0, kResetControl); }
constexpr Block RequestSense(BYTE length) { return Block6(op::RequestSense, 0, length, 0); }
// The one-byte feeder status of a check type.
constexpr Block MediaCheck(BYTE checkType) { return Block6(op::MediaCheck, checkType, 1, 0); }
constexpr Block Inquiry(BYTE length) { return Block6(op::Inquiry, 0, length, 0); }
constexpr Block ReserveUnit() { return Block6(op::ReserveUnit, 0, 0, 0); }
constexpr Block ReleaseUnit(BYTE control) { return Block6(op::ReleaseUnit, 0, 0, control); }
constexpr Block Scan() { return Block6(op::Scan, 0, 0, kScanControl); }
// SET WINDOW: the window data's length in byte 8.
constexpr Block SetWindow(BYTE length) {
  Block b;
  b.bytes[0] = op::SetWindow;
  b.bytes[8] = length;
  return b;
}
constexpr Block ObjectPosition() {
  Block b;
  b.bytes[0] = op::ObjectPosition;
  return b;
}
constexpr Block Read10(BYTE dataType, DWORD length) {
  return DataBlock10(op::Read10, dataType, kRecordQualifier, length);
}
constexpr Block Send10(BYTE dataType, WORD qualifier, DWORD length) {
  return DataBlock10(op::Send10, dataType, qualifier, length);
}

}  // namespace brontel_cdb
