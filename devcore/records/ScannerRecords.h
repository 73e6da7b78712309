// The caller records of the scanner operations that the exports themselves read or fill:
// the read-call records, the button record and the ultrasonic area record. The larger
// records of the device operations (abilities, NVRAM, flash, edge and raw data) come with
// the operations that fill them and are only named here.
#pragma once

#include <cstddef>

#include "platform/base/Types.h"

#pragma pack(push, 1)

// The record of ReadScanEx (and the one ReadScan builds): the caller's buffer and the
// bytes it asks for; the call fills the whole lines and the bytes delivered.
struct IO_Status {
  BYTE* pBuffer;
  DWORD dwRequestSize;
  DWORD dwLineCount;     // out: whole lines among the bytes delivered
  DWORD dwEffectiveSize; // out: bytes delivered
};

// The record of ReadScanEx2, 80 bytes with the same layout for 32-bit and 64-bit callers:
// each pointer has an 8-byte slot.
struct IO_Status2 {
  DWORD dwSize;  // 80
  DWORD dwFlags;
  union {
    BYTE* pBuffer;  // the front (or only) side's buffer
    ULONGLONG pBufferSlot;
  };
  union {
    BYTE* pBufferRear;  // the rear side's buffer when both sides travel in one call
    ULONGLONG pBufferRearSlot;
  };
  DWORD dwBufferSize;    // bytes requested
  DWORD dwReturnedSize;  // set to dwBufferSize by the call
  DWORD dwEffective;     // bytes of image data delivered
  DWORD dwReserved1;
  union {
    void* status_func;  // the caller's callback: logged, never called
    ULONGLONG status_funcSlot;
  };
  BYTE bStatus;
  BYTE byReserved2[3];
  DWORD dwJPEGResultLength;
  BYTE byReserved3[24];
};

// The record of InitialButton, 24 bytes, cleared by the call.
struct ButtonInfo {
  DWORD dwFlags;      // 3 when the device has buttons
  WORD wButtonCount;
  BYTE byReserved[18];
};

// The start of the record of SendUltraSonicConcernArea: the sensor and the number of
// position pairs that follow it (each a 32-bit start and end).
struct UltraSonicAreaHeader {
  WORD wSensorIndex;
  WORD wItemCount;
};

#pragma pack(pop)

static_assert(sizeof(IO_Status) == sizeof(BYTE*) + 12);
static_assert(sizeof(IO_Status2) == 80);
static_assert(offsetof(IO_Status2, pBuffer) == 8);
static_assert(offsetof(IO_Status2, pBufferRear) == 16);
static_assert(offsetof(IO_Status2, dwBufferSize) == 24);
static_assert(offsetof(IO_Status2, dwEffective) == 32);
static_assert(offsetof(IO_Status2, status_func) == 40);
static_assert(offsetof(IO_Status2, bStatus) == 48);
static_assert(offsetof(IO_Status2, dwJPEGResultLength) == 52);
static_assert(sizeof(ButtonInfo) == 24);
static_assert(offsetof(ButtonInfo, wButtonCount) == 4);

// bStatus bits of IO_Status2.
inline constexpr BYTE IOSTATUS_PAGE_DELIVERED = 0x80;  // the side's end has been delivered
inline constexpr BYTE IOSTATUS_PAGE_END = 0x02;        // the side ended
inline constexpr BYTE IOSTATUS_HAS_PAPER = 0x01;       // the feeder still has paper

// Records laid down with the operations that use them.
struct ScannerAbility;    // 44 bytes, Get_Scanner_Ability
struct ScannerAbilityEx;  // 142 bytes, Get_Scanner_AbilityEx
struct NVMData;           // the 128-byte NVRAM record
struct NVMInitData;       // the request of Initialize_NVM
struct RawDataInfo;       // Get_Raw_Data_Info
struct RawDataControl;    // the 32-byte record of Send_Raw_Data_Control
struct EdgeData;          // Send_Edge_Data
struct FlashRAMInfo;      // the 40-byte record of Read_FlashRAM_Info
