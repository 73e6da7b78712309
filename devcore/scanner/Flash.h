// The records of the flash-memory and edge-data operations, and which of the device's modes
// are colour.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

#pragma pack(push, 1)

// 40 bytes: the engine carries the sizes big-endian, the caller gets them in host order.
struct FlashRAMInfo {
  BYTE BytesPerUnit;
  BYTE Ability1;
  DWORD FlashRamSize[8];
  BYTE byReserved[6];
};

// The calibration edges SendEdgeData stores; the last four fields are only logged.
struct EdgeData {
  WORD FBLeading;
  WORD FBLeftSide;
  WORD ADF_Leading;
  WORD ADF_ReverseLeading;
  WORD ADF_Side;
  WORD ADF_ReverseSide;
  BYTE bySensorIndex;
  WORD wShadingTarget[3];
};

#pragma pack(pop)

static_assert(sizeof(FlashRAMInfo) == 40);
static_assert(offsetof(FlashRAMInfo, FlashRamSize) == 2);
static_assert(offsetof(FlashRAMInfo, byReserved) == 34);
static_assert(sizeof(EdgeData) == 19);
static_assert(offsetof(EdgeData, ADF_ReverseSide) == 10);
static_assert(offsetof(EdgeData, bySensorIndex) == 12);
static_assert(offsetof(EdgeData, wShadingTarget) == 13);

// The engine's records and limits of these operations.
inline constexpr DWORD kFlashInfoSize = 40;
inline constexpr DWORD kRawDataFormatSize = 32;
inline constexpr DWORD kFlashReadPiece = 32768;    // the most one flash READ asks for
inline constexpr DWORD kMaxReadLength = 0xFFFFFF;  // the length field of a READ block
// Ability1 bit of the flash information: the raw calibration line can be read as area 2.
inline constexpr BYTE kFlashAbilityRawLine = 0x04;
inline constexpr std::size_t kFlashRawLineArea = 2;

// Colour in the device's modes: three bytes a pixel.
bool IsColorMode(BYTE mode);
