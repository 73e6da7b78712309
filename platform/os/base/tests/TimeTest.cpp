#include <gtest/gtest.h>

#include <chrono>

#include <ctime>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Time.h"

namespace {

TEST(Time, TicksGoForwardAndAgreeWithEachOther) {
  const ULONGLONG t64 = plat::tickCount64();
  const DWORD t32 = plat::tickCount();
  const ULONGLONG after = plat::tickCount64();
  // The 32-bit count is the 64-bit one cut to 32 bits, read between the two 64-bit reads
  // (however long the moments between them were).
  EXPECT_LE(static_cast<DWORD>(t32 - static_cast<DWORD>(t64)), static_cast<DWORD>(after - t64));
  plat::sleepMs(20);
  EXPECT_GE(plat::tickCount64() - t64, 20u);
  EXPECT_GE(static_cast<DWORD>(plat::tickCount() - t32), 20u);
}

TEST(Time, CalendarFieldsAreInRange) {
  for (const plat::SystemTime& t : {plat::localTime(), plat::utcTime()}) {
    EXPECT_GE(t.year, 2020);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_GE(t.day, 1);
    EXPECT_LE(t.day, 31);
    EXPECT_LE(t.dayOfWeek, 6);
    EXPECT_LE(t.hour, 23);
    EXPECT_LE(t.minute, 59);
    EXPECT_LE(t.second, 59);
    EXPECT_LE(t.milliseconds, 999);
  }
}

TEST(Time, UtcMatchesTheCalendarOfTheSystemClock) {
  // Retry across a second boundary so both readings fall in one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const plat::SystemTime t = plat::utcTime();
    const std::time_t after = std::time(nullptr);
    if (before != after) continue;
    std::tm tm{};
    gmtime_r(&before, &tm);
    EXPECT_EQ(t.year, tm.tm_year + 1900);
    EXPECT_EQ(t.month, tm.tm_mon + 1);
    EXPECT_EQ(t.day, tm.tm_mday);
    EXPECT_EQ(t.dayOfWeek, tm.tm_wday);
    EXPECT_EQ(t.hour, tm.tm_hour);
    EXPECT_EQ(t.minute, tm.tm_min);
    EXPECT_EQ(t.second, tm.tm_sec);
    return;
  }
  FAIL() << "the clock never held still for a second";
}

TEST(Time, PerformanceCounterCountsTheTickClockInHundredNanoseconds) {
  LONGLONG frequency = 0;
  ASSERT_TRUE(plat::queryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency, 10000000);
  const auto before = static_cast<LONGLONG>(plat::tickCount64());
  LONGLONG first = 0;
  ASSERT_TRUE(plat::queryPerformanceCounter(&first));
  const auto after = static_cast<LONGLONG>(plat::tickCount64());
  // Both read the boot-time clock: the counter in milliseconds lies between the tick counts
  // read before and after it (however long the moments between them were).
  EXPECT_GE(first / 10000, before);
  EXPECT_LE(first / 10000, after);
  plat::sleepMs(5);
  LONGLONG second = 0;
  ASSERT_TRUE(plat::queryPerformanceCounter(&second));
  EXPECT_GE(second - first, 5 * 10000);
}

TEST(Time, PerformanceQueriesWithoutAPlaceForTheValueFail) {
  plat::setLastError(0);
  EXPECT_FALSE(plat::queryPerformanceCounter(nullptr));
  EXPECT_EQ(plat::lastError(), 87u);
  plat::setLastError(0);
  EXPECT_FALSE(plat::queryPerformanceFrequency(nullptr));
  EXPECT_EQ(plat::lastError(), 87u);
}

// A sleep never ends before its time; a sleep of 0 gives up the processor and returns.
TEST(Time, ASleepLastsAtLeastItsTime) {
  for (const DWORD ms : {0u, 1u, 20u}) {
    const auto start = std::chrono::steady_clock::now();
    plat::sleepMs(ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms)) << ms << " ms";
  }
}

}  // namespace
