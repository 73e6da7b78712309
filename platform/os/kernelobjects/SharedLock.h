// A lock on a word of shared memory that threads of any process of the machine take,
// 32-bit and 64-bit alike: the word holds the owner's thread id, the record beside it
// the owner's start time, so a contender can tell an owner that died holding it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace plat::kdetail {

// Plain data with one layout in both bitnesses; all zero is an unlocked lock.
struct SharedLock {
  std::atomic<std::uint32_t> word;  // 0 free, else owner thread id | kWaitersBit
  std::uint32_t reserved;
  std::atomic<std::uint64_t> ownerStart;  // the owner thread's start time; 0 while unknown
};
static_assert(sizeof(SharedLock) == 16);
static_assert(alignof(SharedLock) == 8);
static_assert(offsetof(SharedLock, ownerStart) == 8);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

inline constexpr std::uint32_t kSharedLockWaitersBit = 0x80000000u;

void sharedLockInit(SharedLock& lock);
// Takes the lock, waiting as long as it takes. True when the lock was taken over from
// an owner that died holding it: what it guarded may be half-changed.
bool sharedLockAcquire(SharedLock& lock);
void sharedLockRelease(SharedLock& lock);

// Locks for a scope.
class SharedLockGuard {
 public:
  explicit SharedLockGuard(SharedLock& lock) : m_lock(lock) { m_ownerDied = sharedLockAcquire(lock); }
  ~SharedLockGuard() { sharedLockRelease(m_lock); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;
  bool ownerDied() const { return m_ownerDied; }

 private:
  SharedLock& m_lock;
  bool m_ownerDied = false;
};

}  // namespace plat::kdetail
