// The device core's process-wide status word: the reason of the last failure, read by
// the front end through the status query. 0 means no error.
#pragma once

#include <atomic>

#include "devcore/records/StatusCodes.h"
#include "platform/os/base/Types.h"

extern std::atomic<DWORD> gErrorCode;

// What the last enumeration of the system's devices met: 0, or the status of a device list
// the system could not give (the device list is then taken for a failure, not for one
// without devices).
extern std::atomic<DWORD> gDeviceListStatus;
