// The OEM model's NVRAM record and edge values.
#include "devcore/KSV.h"

#include <cstring>

#include "devcore/CommandBlocks.h"
#include "devcore/DebugLog.h"
#include "devcore/DeviceAccess.h"

namespace {

// Moves the 128-byte NVRAM record and pairs of edge values between host and scanner. Each device
// exchange runs inside RunOperation, which turns a thrown status into gErrorCode and FALSE, and
// checks the bound device before taking its lock. Whole records are converted through one field
// table in both directions, while edge values are put into big-endian bytes by hand.
constexpr DWORD kRecordSize = 128;
constexpr BYTE kDataTypeNvramRead = 0x69;
constexpr BYTE kDataTypeNvramSend = 0x85;
constexpr BYTE kDataTypeAddress = 0xD0;

// The record's multi-byte fields: offset and size.
struct Field {
  std::size_t at;
  std::size_t size;
};
// Bytes outside these entries, such as 44 to 69, pass through unswapped. Entries must not overlap,
// or a shared byte would be swapped twice.
constexpr Field kFields[] = {
    {0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 2}, {18, 2}, {20, 2}, {22, 2}, {24, 2}, {26, 2}, {28, 2}, {30, 2},
    {32, 2}, {34, 2}, {36, 2}, {38, 2}, {40, 2}, {42, 2}, {70, 2}, {76, 2}, {78, 2}, {80, 2}, {82, 2}, {84, 4},
    {90, 2},
};

// Turns every multi-byte field between host order and the device's big-endian order.
void SwapFields(BYTE* record) {
  for (const Field& f : kFields) {
    // Swaps from both ends towards the middle: {12, 4} exchanges bytes 12 and 15, then 13 and 14.
    // Running it twice restores the record, so reading and writing share it.
    for (std::size_t i = 0; i < f.size / 2; ++i) std::swap(record[f.at + i], record[f.at + f.size - 1 - i]);
  }
}

}  // namespace

BOOL CKSV::Read_NVM_Data(NVMData* pData) {
  return RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKSV::Read_NVM_Data");
    auto* record = reinterpret_cast<BYTE*>(pData);
    // The caller's buffer must hold 128 bytes; its old contents are gone even if the read then
    // fails.
    std::memset(record, 0, kRecordSize);
    if (!pScannerIO->SetReadCmd(kDataTypeNvramRead, record, kRecordSize, 0, cdb::kRecordQualifier, 0, 0, 1))
      return false;
    SwapFields(record);
    DebugPrint(pDebugLog, 6, "============= Read NVM Data ============");
    DebugPrint(pDebugLog, 6, "========================================");
    return true;
  });
}

BOOL CKSV::Write_NVM_Data(const NVMData* pData, WORD wQualifier) {
  return RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKSV::Write_NVM_Data");
    // The swap works in place, so it runs on a copy and the caller's record stays in host order.
    BYTE record[kRecordSize];
    std::memcpy(record, pData, sizeof record);
    SwapFields(record);
    return pScannerIO->SetSendCmd(kDataTypeNvramSend, record, sizeof record, 0, wQualifier, 0, 0, 1);
  });
}

BOOL CKSV::Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) {
  // The edge record: FBLeading, FBLeftSide, ADF_Leading, ADF_ReverseLeading, ADF_Side,
  // ADF_ReverseSide.
  WORD edge[6] = {};
  std::memcpy(edge, pEdge, sizeof edge);
  WORD address = 0;
  WORD values[2] = {};
  // Each method picks a start address and the two values stored from there: method 1 sends edge[2]
  // and edge[4] to address 20, filling 20 to 23.
  switch (byScanMethod) {
    case 0: address = 16; values[0] = edge[0]; values[1] = edge[1]; break;
    case 1: address = 20; values[0] = edge[2]; values[1] = edge[4]; break;
    case 5: address = 24; values[0] = edge[3]; values[1] = edge[5]; break;
    // Rejected before the device is checked or locked.
    default:
      gErrorCode = STATUS_NOT_SUPPORTED;
      return 0;
  }
  return RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKSV::Send_Edge_Data");
    BYTE at[2] = {static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
    // The address must go out before the values it applies to; one lock spans both sends.
    if (!pScannerIO->SetSendCmd(kDataTypeAddress, at, sizeof at, 0, 0, 0, 0, 1)) {
      DebugPrint(pDebugLog, 1, "CKSV::Send_Edge_Data.%s error = %d", "Send address", gErrorCode.load());
      return false;
    }
    // High byte first, so 0x0123 goes out as 01 23.
    BYTE data[4] = {static_cast<BYTE>(values[0] >> 8), static_cast<BYTE>(values[0]), static_cast<BYTE>(values[1] >> 8),
                    static_cast<BYTE>(values[1])};
    if (!pScannerIO->SetSendCmd(kDataTypeNvramSend, data, sizeof data, 0, 0, 0, 0, 1)) {
      DebugPrint(pDebugLog, 1, "CKSV::Send_Edge_Data.%s error = %d", "Send edge", gErrorCode.load());
      return false;
    }
    return true;
  });
}
