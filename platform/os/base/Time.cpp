// Ticks from the boot-time clock, calendar times from the real-time clock.
#include "Time.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "LastError.h"
#include "Types.h"

namespace plat {

namespace {
// The boot-time clock also counts time spent suspended; the monotonic clock, used when it cannot
// be read, does not on Linux.
timespec bootClock() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}
}  // namespace

ULONGLONG tickCount64() {
  const timespec ts = bootClock();
  // 12 s and 345678901 ns give 12345; the part of a millisecond is dropped.
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

bool queryPerformanceCounter(LONGLONG* count) {
  if (count == nullptr) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  // The nanoseconds are added in steps of 100, which fits the seconds only while
  // kPerformanceFrequency is ten million a second.
  const timespec ts = bootClock();
  *count = static_cast<LONGLONG>(ts.tv_sec) * kPerformanceFrequency + ts.tv_nsec / 100;
  return true;
}

bool queryPerformanceFrequency(LONGLONG* frequency) {
  if (frequency == nullptr) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  *frequency = kPerformanceFrequency;
  return true;
}

// Keeps the low 32 bits, so it wraps to 0 after 2^32 ms, about 49.7 days.
DWORD tickCount() { return static_cast<DWORD>(tickCount64()); }

namespace {
// std::tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
SystemTime fromTm(const std::tm& t, long nanoseconds) {
  SystemTime s{};
  s.year = static_cast<WORD>(t.tm_year + 1900);
  s.month = static_cast<WORD>(t.tm_mon + 1);
  s.dayOfWeek = static_cast<WORD>(t.tm_wday);
  s.day = static_cast<WORD>(t.tm_mday);
  s.hour = static_cast<WORD>(t.tm_hour);
  s.minute = static_cast<WORD>(t.tm_min);
  s.second = static_cast<WORD>(t.tm_sec > 59 ? 59 : t.tm_sec);  // no leap second, as on Windows
  s.milliseconds = static_cast<WORD>(nanoseconds / 1000000);
  return s;
}
}  // namespace

SystemTime localTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm t{};
  localtime_r(&ts.tv_sec, &t);
  return fromTm(t, ts.tv_nsec);
}

SystemTime utcTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm t{};
  gmtime_r(&ts.tv_sec, &t);
  return fromTm(t, ts.tv_nsec);
}

void sleepMs(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  // Must come before the plain sleep, which would take the value as a number of milliseconds and
  // return in the end.
  if (ms == kInfinite) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace plat
