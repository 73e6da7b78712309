// The scan jobs the process has opened, counted for the dump files' names.
#pragma once

#include <atomic>

inline std::atomic<long> gJobCounter{0};

// The number of the job opened last (0 before the first).
inline long CurrentJobNumber() { return gJobCounter.load(); }
// A job is opened: the next number is its.
inline void CountJobOpened() { ++gJobCounter; }
