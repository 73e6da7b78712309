// Tick counts and wall-clock times as the system's code reads them.
#pragma once

#include "Types.h"

namespace plat {

inline constexpr DWORD kInfinite = 0xFFFFFFFFu;

// Milliseconds since boot (a clock that never goes back); the 32-bit form wraps after ~49.7 days.
DWORD tickCount();
ULONGLONG tickCount64();

// A calendar time: month 1-12, dayOfWeek 0 (Sunday) - 6.
struct SystemTime {
  WORD year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};

SystemTime localTime();
SystemTime utcTime();

// The high-resolution performance counter (QueryPerformanceCounter and
// QueryPerformanceFrequency): the boot-time clock counted in 100-ns ticks, so the
// frequency is 10,000,000 per second. False, with lastError 87, without a place to put
// the value.
inline constexpr LONGLONG kPerformanceFrequency = 10000000;
bool queryPerformanceCounter(LONGLONG* count);
bool queryPerformanceFrequency(LONGLONG* frequency);

// Sleeps ms milliseconds; 0 gives up the rest of the time slice, kInfinite never returns.
void sleepMs(DWORD ms);

}  // namespace plat
