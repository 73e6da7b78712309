// The lock word follows the usual futex protocol (take it with a compare-and-swap,
// sleep on it with the waiters bit set, wake one on release) on a shared futex, which
// the kernel keys by the page, not by the process, so any two processes that map the
// page meet on it whatever their bitness. A contender that sleeps longer than a short
// interval looks whether the owner thread still runs and takes the lock over if not.
#include "platform/os/kernelobjects/SharedLock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/os/kernelobjects/TaskIdentity.h"

namespace plat::kdetail {
namespace {

constexpr long kOwnerCheckNs = 20'000'000;

long futexWait(std::atomic<std::uint32_t>& w, std::uint32_t expected, const timespec* ts) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAIT, expected, ts, nullptr, 0);
}
void futexWakeOne(std::atomic<std::uint32_t>& w) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// True when the thread that holds word is gone: no such thread, a zombie, or its id
// reused by a thread that started at another time.
bool ownerGone(const SharedLock& lock, std::uint32_t word) {
  const auto tid = static_cast<std::int32_t>(word & ~kSharedLockWaitersBit);
  // The lock is not re-entrant: our own id in it is a thread before us that had the id.
  if (tid == currentTask().tid) return true;
  const std::uint64_t start = lock.ownerStart.load(std::memory_order_seq_cst);
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", tid, tid);
  std::uint64_t actualStart = 0;
  if (!taskStatAlive(path, actualStart)) return true;
  // A start of 0 is an owner that has not written it yet, or is letting go.
  return start != 0 && start != actualStart;
}

void becomeOwner(SharedLock& lock) { lock.ownerStart.store(currentTask().start, std::memory_order_seq_cst); }

}  // namespace

void sharedLockInit(SharedLock& lock) {
  lock.word.store(0, std::memory_order_relaxed);
  lock.reserved = 0;
  lock.ownerStart.store(0, std::memory_order_relaxed);
}

bool sharedLockAcquire(SharedLock& lock) {
  const auto me = static_cast<std::uint32_t>(currentTask().tid);
  std::uint32_t expected = 0;
  if (lock.word.compare_exchange_strong(expected, me, std::memory_order_seq_cst)) {
    becomeOwner(lock);
    return false;
  }
  for (;;) {
    std::uint32_t w = lock.word.load(std::memory_order_seq_cst);
    if (w == 0) {
      // Others may still sleep on the word: keep the waiters bit so the release wakes one.
      if (lock.word.compare_exchange_strong(w, me | kSharedLockWaitersBit, std::memory_order_seq_cst)) {
        becomeOwner(lock);
        return false;
      }
      continue;
    }
    if (!(w & kSharedLockWaitersBit)) {
      if (!lock.word.compare_exchange_strong(w, w | kSharedLockWaitersBit, std::memory_order_seq_cst)) continue;
      w |= kSharedLockWaitersBit;
    }
    const timespec ts{0, kOwnerCheckNs};
    if (futexWait(lock.word, w, &ts) == -1 && errno == ETIMEDOUT && ownerGone(lock, w)) {
      // The compare-and-swap fails if the lock changed hands meanwhile.
      if (lock.word.compare_exchange_strong(w, me | kSharedLockWaitersBit, std::memory_order_seq_cst)) {
        becomeOwner(lock);
        return true;
      }
    }
  }
}

void sharedLockRelease(SharedLock& lock) {
  lock.ownerStart.store(0, std::memory_order_seq_cst);
  if (lock.word.exchange(0, std::memory_order_seq_cst) & kSharedLockWaitersBit) futexWakeOne(lock.word);
}

}  // namespace plat::kdetail
