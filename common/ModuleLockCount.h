// The lock count of an in-process server module, which the class object's server locks
// and every live object raise; the module may be unloaded while it is 0.
#pragma once

#include <atomic>

#include "platform/os/base/Types.h"

class CModuleLockCount {
 public:
  LONG Lock() { return ++m_nLockCnt; }
  LONG Unlock() { return --m_nLockCnt; }
  LONG GetLockCount() const { return m_nLockCnt; }

 private:
  std::atomic<LONG> m_nLockCnt{0};
};
