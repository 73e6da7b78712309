// The driver module's process-wide device data.
#include "lld/settings/DeviceDataCache.h"

BrontelInq g_CachedInquiry = {};
BrontelNVMData g_CachedNVMData = {};
// Set once a settings Init has stored both records and its Reset has succeeded. A later Init that
// fails replaces the records but does not clear the flag.
std::atomic<bool> g_bCachedDataValid{false};
std::mutex g_CachedDataLock;

std::atomic<WORD> g_wSleepTimeoutMin{0};
std::atomic<WORD> g_wSleepTimeoutMax{240};
std::atomic<WORD> g_wSleepTimeoutDefault{15};
std::atomic<WORD> g_wOffTimeoutMin{0};
std::atomic<WORD> g_wOffTimeoutMax{4320};
std::atomic<WORD> g_wOffTimeoutDefault{0};

BrontelInq CachedInquiry() {
  std::lock_guard<std::mutex> lock(g_CachedDataLock);
  return g_CachedInquiry;
}

BrontelNVMData CachedNVMData() {
  std::lock_guard<std::mutex> lock(g_CachedDataLock);
  return g_CachedNVMData;
}
