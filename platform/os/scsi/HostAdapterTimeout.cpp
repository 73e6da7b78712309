// The host adapters' time-out, from the machine settings.
#include "platform/os/scsi/HostAdapterTimeout.h"

#include <string>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"

namespace plat::scsi {

namespace {

// Turns the machine setting's text into a checked number of seconds and hands it out in
// milliseconds, falling back to 30 seconds for the class driver and to 0, no limit, for the ASPI
// library. Nothing is kept here between calls.
constexpr unsigned kMsPerSecond = 1000;

bool inRange(unsigned long long seconds) { return seconds >= 1 && seconds <= kMostTimeoutSeconds; }

}  // namespace

std::optional<unsigned> scsiTimeoutSetting() {
  const auto text = kernel32::machineSettingText(kScsiTimeoutValue);
  // Nine digits at most keep the sum below 1000000000, so it cannot overflow. Unusable text counts
  // as a missing setting.
  if (!text || text->empty() || text->size() > 9) return std::nullopt;
  unsigned long long seconds = 0;
  for (const char16_t c : *text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    seconds = seconds * 10 + static_cast<unsigned>(c - u'0');
  }
  if (!inRange(seconds)) return std::nullopt;
  return static_cast<unsigned>(seconds);
}

DWORD setScsiTimeoutSetting(std::optional<unsigned> seconds) {
  if (seconds && !inRange(*seconds)) return win_error::InvalidParameter;
  return kernel32::setMachineSettingText(kScsiTimeoutValue,
                                         seconds ? std::optional(toUtf16(std::to_string(*seconds))) : std::nullopt);
}

unsigned classDriverTimeoutMs() { return scsiTimeoutSetting().value_or(kClassDriverTimeoutSeconds) * kMsPerSecond; }

// A 0 here can only mean no usable setting, since inRange refuses a stored 0.
unsigned aspiTimeoutMs() { return scsiTimeoutSetting().value_or(0) * kMsPerSecond; }

}  // namespace plat::scsi
