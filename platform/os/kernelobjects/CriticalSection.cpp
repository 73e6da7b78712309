#include "platform/os/kernelobjects/CriticalSection.h"

#include "platform/os/kernelobjects/Thread.h"

namespace plat {

void CriticalSection::enter() {
  m_mutex.lock();
  m_owner.store(currentThreadId(), std::memory_order_relaxed);
  ++m_depth;
}

bool CriticalSection::tryEnter() {
  if (!m_mutex.try_lock()) return false;
  m_owner.store(currentThreadId(), std::memory_order_relaxed);
  ++m_depth;
  return true;
}

bool CriticalSection::leave() {
  // Only the holder reads its own id here, so a relaxed read is enough to decide.
  if (m_owner.load(std::memory_order_relaxed) != currentThreadId()) return false;
  if (--m_depth == 0) m_owner.store(0, std::memory_order_relaxed);
  m_mutex.unlock();
  return true;
}

bool CriticalSection::heldByCurrentThread() const {
  return m_owner.load(std::memory_order_relaxed) == currentThreadId();
}

}  // namespace plat
