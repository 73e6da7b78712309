// The driver module's process-wide device data: the last inquiry and NVRAM records
// (so a second scanner object can open a device that another one holds) and the
// limits of the two power time-outs.
#pragma once

#include <atomic>
#include <mutex>

#include "lld/protocol/EngineRecords.h"
#include "platform/os/base/Types.h"

// Written by the settings' Init; the NVRAM copy also by power-time changes and
// counter resets. Take g_CachedDataLock around every read or write of the records.
extern BrontelInq g_CachedInquiry;
extern BrontelNVMData g_CachedNVMData;
extern std::atomic<bool> g_bCachedDataValid;
extern std::mutex g_CachedDataLock;

// Copies of the records taken under the lock.
BrontelInq CachedInquiry();
BrontelNVMData CachedNVMData();

// Power time-out limits in minutes, written by GetPowerTimeoutLimits, read when the
// device's values go into the description and at open.
extern std::atomic<WORD> g_wSleepTimeoutMin;
extern std::atomic<WORD> g_wSleepTimeoutMax;
extern std::atomic<WORD> g_wSleepTimeoutDefault;
extern std::atomic<WORD> g_wOffTimeoutMin;
extern std::atomic<WORD> g_wOffTimeoutMax;
extern std::atomic<WORD> g_wOffTimeoutDefault;
