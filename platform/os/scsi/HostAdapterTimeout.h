// How long the machine's SCSI host adapters wait for a device to answer a command. The
// scanner class driver gives each new handle 30 seconds, as the system's driver does; the
// ASPI library sets no limit of its own (a caller ends a request it no longer waits for by
// aborting it). The machine setting "ScsiCommandTimeout" (decimal seconds, among the
// machine settings of kernel32's MachineSettings.h) sets the limit of both.
#pragma once

#include <optional>

#include "platform/os/base/Types.h"

namespace plat::scsi {

inline constexpr char16_t kScsiTimeoutValue[] = u"ScsiCommandTimeout";
inline constexpr unsigned kClassDriverTimeoutSeconds = 30;
inline constexpr unsigned kMostTimeoutSeconds = 86400;

// The setting in seconds; nothing when it is missing or not a number from 1 to the most.
std::optional<unsigned> scsiTimeoutSetting();
// Stores the seconds (1 to the most), or removes the setting for nothing. Returns a
// registry result; InvalidParameter for seconds out of range.
DWORD setScsiTimeoutSetting(std::optional<unsigned> seconds);

// The class driver's time-out for a new handle, in milliseconds.
unsigned classDriverTimeoutMs();
// The ASPI library's time-out for a new request in milliseconds; 0 for none.
unsigned aspiTimeoutMs();

}  // namespace plat::scsi
