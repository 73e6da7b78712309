// What the small device operations of the scanner object share: the device lock held for
// the span of a command, the accessories status that several of them read, the status of
// a caller's argument the operation cannot take, and the clock of the lamp's warm-up.
#pragma once

#include <algorithm>
#include <cstring>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/transport/IoObject.h"

// Ends the operation with status 116 when a caller's buffer is missing.
inline void RequireBuffer(const void* buffer) { Require(buffer != nullptr, STATUS_INVALID_PARAMETER); }

// The accessories status: READ of data type 0x64, qualifier 0x0A0D.
inline constexpr DWORD kAccessoriesSize = 8;
// Byte 0 bit 0: the feeder is attached; byte 1 bit 0: the second accessory reports.
inline constexpr BYTE kAccessoryPresent = 0x01;

// Reads length (at most kAccessoriesSize) bytes of the accessories status into status.
inline bool ReadAccessoriesStatus(CIoObject& io, BYTE* status, DWORD length) {
  return io.SetReadCmd(cdb::kDataTypeAccessories, status, std::min(length, kAccessoriesSize), 0, cdb::kRecordQualifier,
                       0, 0, 1);
}

// The lamp warm-up's clock: seconds of a clock that never goes back. A test may put
// another in its place (null puts the machine's back).
using SecondsClock = ULONGLONG (*)();
ULONGLONG LampClockSeconds();
void SetLampClockForTesting(SecondsClock clock);
