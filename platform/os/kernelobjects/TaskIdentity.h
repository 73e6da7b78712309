// Identities of threads and processes that survive id reuse (id + start time from
// /proc), and whether they still run. Used for mutex owners and object holders.
#pragma once

#include <cstdint>

namespace plat::kdetail {

// Stored in shared memory: plain data only, one layout in both bitnesses.
struct TaskId {
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  alignas(8) std::uint64_t start = 0;  // the thread's start time in clock ticks since boot
};
static_assert(sizeof(TaskId) == 16 && alignof(TaskId) == 8);

inline bool operator==(const TaskId& a, const TaskId& b) {
  return a.pid == b.pid && a.tid == b.tid && a.start == b.start;
}

// The calling thread (refreshed after a fork).
const TaskId& currentTask();
// The calling process: pid and the start time of its main thread.
std::int32_t currentPid();
std::uint64_t currentProcessStart();

// Marks the calling thread as ended for this process's waiters (its owned mutexes
// become abandoned). Done when a Thread's function returns, and for any thread
// when its thread-local storage is destroyed.
void markCurrentTaskEnded();

// True while the thread runs (not ended, not a zombie, not a reused id).
bool taskAlive(const TaskId& t);
bool processAlive(std::int32_t pid, std::uint64_t start);
// Reads a /proc stat file of a process or thread: true while it runs (not a zombie),
// with its start time.
bool taskStatAlive(const char* statPath, std::uint64_t& start);

}  // namespace plat::kdetail
