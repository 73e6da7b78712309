// Re-entrant critical section of one process, and its scope guard.
#pragma once

#include <atomic>
#include <mutex>

namespace plat {

class CriticalSection {
 public:
  CriticalSection() = default;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  void enter();
  bool tryEnter();
  // Leaves one level. A thread that does not hold the section changes nothing and
  // gets false.
  bool leave();
  bool heldByCurrentThread() const;

 private:
  std::recursive_mutex m_mutex;
  std::atomic<unsigned> m_owner{0};
  unsigned m_depth = 0;  // guarded by m_mutex
};

class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& cs) : m_cs(cs) { m_cs.enter(); }
  ~CriticalSectionGuard() { m_cs.leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& m_cs;
};

}  // namespace plat
