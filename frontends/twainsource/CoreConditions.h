// The device core's statuses as the TWAIN conditions the data source answers with, so
// that the launcher hears a busy, jammed or open scanner as such.
#pragma once

#include "platform/os/base/Types.h"
#include "platform/os/twain/Twain.h"

namespace twainds {

// The condition of a failed device-core call, by the core's status.
twain::TW_UINT16 ConditionOfCoreStatus(DWORD status);

// Whether the core's status is its not-ready status, which it gives for an open cover and
// for a feed that found no sheet alike.
bool IsNotReady(DWORD status);

// The condition of a scan that failed as not ready, by the scanner's readiness asked once
// the job has ended (0: ready, else the core's status of the test): still not ready is the
// open cover, a scanner held by another program is busy, and a ready one means the sheet
// the job had found in the feeder was gone when it was to be scanned, fed meanwhile by
// another program's job: busy as well.
twain::TW_UINT16 ConditionOfNotReadyScan(DWORD readiness);

// The condition of a driver that could not be initialised: busy when the device file was
// held elsewhere (lastError ERROR_BUSY), a denied file operation on a machine whose folders
// this process may not write into (machineClosed: the device lock cannot be made there),
// the core's status when it tells what stands in the way, else the scanner is taken as not
// there.
twain::TW_UINT16 ConditionOfFailedOpen(DWORD status, DWORD lastError, bool machineClosed = false);

}  // namespace twainds
