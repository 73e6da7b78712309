// The device core's statuses as the TWAIN conditions the data source answers with, so
// that the launcher hears a busy, jammed or open scanner as such.
#pragma once

#include "platform/os/base/Types.h"
#include "platform/os/twain/Twain.h"

namespace twainds {

// The condition of a failed device-core call, by the core's status.
twain::TW_UINT16 ConditionOfCoreStatus(DWORD status);

// The condition of a driver that could not be initialised: the core's status when it
// tells what stands in the way, busy when the device file was held elsewhere (lastError
// ERROR_BUSY), else the scanner is taken as not there.
twain::TW_UINT16 ConditionOfFailedOpen(DWORD status, DWORD lastError);

}  // namespace twainds
