// Events, semaphores and mutexes, unnamed (this process) or named (every process of
// the machine). Create functions set lastError to 183 when a named object existed
// (its state is kept, the creation arguments are ignored) and to 0 otherwise; a name
// held by an object of another kind fails with 6; open fails with 2 when no process
// holds the object. A failed call returns an empty handle or false and sets lastError.
#pragma once

#include "platform/os/kernelobjects/Wait.h"

namespace plat {

class Event : public WaitHandle {
 public:
  Event() = default;
  static Event create(bool manualReset, bool initiallySignalled, ObjectName name = {});
  static Event open(ObjectName name);
  bool set();
  bool reset();

 private:
  using WaitHandle::WaitHandle;
};

class Semaphore : public WaitHandle {
 public:
  Semaphore() = default;
  // 0 <= initialCount <= maximumCount, maximumCount > 0; otherwise 87.
  static Semaphore create(LONG initialCount, LONG maximumCount, ObjectName name = {});
  static Semaphore open(ObjectName name);
  // Adds count (> 0). Beyond the maximum: false, lastError 298, nothing changes.
  bool release(LONG count = 1, LONG* previousCount = nullptr);

 private:
  using WaitHandle::WaitHandle;
};

// Owned by a thread, recursively. When the owning thread ends or its process dies
// without releasing, the next wait that gets the mutex reports Abandoned.
class Mutex : public WaitHandle {
 public:
  Mutex() = default;
  static Mutex create(bool initialOwner, ObjectName name = {});
  static Mutex open(ObjectName name);
  // Gives back one level of ownership. Not the owner: false, lastError 288.
  bool release();

 private:
  using WaitHandle::WaitHandle;
};

}  // namespace plat
