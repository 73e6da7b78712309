/*
 * Creates, opens and signals events, semaphores and mutexes whose state sits in an ObjectState.
 * State is changed under the object's StateLock, and a change that can let a waiter through is
 * followed by signalChanged once that lock is dropped. Acquiring happens in the wait loop instead,
 * which clears an auto-reset event, lowers a semaphore's count or records a mutex's owner.
 */
#include "platform/os/kernelobjects/SyncObjects.h"

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/KernelObject.h"

namespace plat {

using namespace kdetail;

namespace {

// Creates an unnamed object, or opens-or-creates a named one.
std::shared_ptr<Object> createObject(Kind kind, ObjectName name, const std::function<void(ObjectState&)>& init) {
  if (name.empty()) return makeLocal(kind, init);
  return openNamed(kind, name.text(), true, init).object;
}

std::shared_ptr<Object> openObject(Kind kind, ObjectName name) {
  if (name.empty()) {
    setLastError(win_error::InvalidParameter);
    return nullptr;
  }
  return openNamed(kind, name.text(), false, nullptr).object;
}

// The object of a handle of the expected kind, or null (lastError 6).
Object* usable(const std::shared_ptr<Object>& o, Kind kind) {
  if (!o || !o->state || o->state->kind != kind) {
    setLastError(win_error::InvalidHandle);
    return nullptr;
  }
  return o.get();
}

}  // namespace

// ---- Event ----

Event Event::create(bool manualReset, bool initiallySignalled, ObjectName name) {
  return Event(createObject(Kind::Event, name, [&](ObjectState& s) {
    s.manualReset = manualReset ? 1 : 0;
    s.signalled = initiallySignalled ? 1 : 0;
  }));
}

Event Event::open(ObjectName name) { return Event(openObject(Kind::Event, name)); }

bool Event::set() {
  Object* o = usable(m_obj, Kind::Event);
  if (!o) return false;
  {
    StateLock lock(*o->state);
    o->state->signalled = 1;
  }
  // Runs after the lock's scope has closed, because a woken waiter takes the same lock to look at
  // the state.
  signalChanged(*o);
  return true;
}

bool Event::reset() {
  Object* o = usable(m_obj, Kind::Event);
  if (!o) return false;
  StateLock lock(*o->state);
  // Clearing the flag cannot let a waiter through, so nobody is woken.
  o->state->signalled = 0;
  return true;
}

// ---- Semaphore ----

Semaphore Semaphore::create(LONG initialCount, LONG maximumCount, ObjectName name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    setLastError(win_error::InvalidParameter);
    return Semaphore();
  }
  return Semaphore(createObject(Kind::Semaphore, name, [&](ObjectState& s) {
    s.count = initialCount;
    s.maximum = maximumCount;
  }));
}

Semaphore Semaphore::open(ObjectName name) { return Semaphore(openObject(Kind::Semaphore, name)); }

bool Semaphore::release(LONG count, LONG* previousCount) {
  Object* o = usable(m_obj, Kind::Semaphore);
  if (!o) return false;
  if (count <= 0) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  {
    StateLock lock(*o->state);
    ObjectState& s = *o->state;
    // Added in 64 bits so the sum cannot wrap: count 1 plus a release of 2147483647 gives
    // 2147483648, above any LONG maximum, and is refused before previousCount is written.
    if (static_cast<std::int64_t>(s.count) + count > s.maximum) {
      setLastError(win_error::TooManyPosts);
      return false;
    }
    if (previousCount) *previousCount = s.count;
    s.count += count;
  }
  signalChanged(*o);
  return true;
}

// ---- Mutex ----

Mutex Mutex::create(bool initialOwner, ObjectName name) {
  return Mutex(createObject(Kind::Mutex, name, [&](ObjectState& s) {
    if (initialOwner) {
      s.owner = currentTask();
      s.recursion = 1;
    }
  }));
}

Mutex Mutex::open(ObjectName name) { return Mutex(openObject(Kind::Mutex, name)); }

bool Mutex::release() {
  Object* o = usable(m_obj, Kind::Mutex);
  if (!o) return false;
  {
    StateLock lock(*o->state);
    ObjectState& s = *o->state;
    // Pid 0 means unowned. The comparison includes the start time, so a thread that reuses a dead
    // owner's id does not pass as the owner.
    if (s.owner.pid == 0 || !(s.owner == currentTask())) {
      setLastError(win_error::NotOwner);
      return false;
    }
    // An owner that acquired twice has recursion 2: its first release leaves 1 and wakes nobody,
    // its second reaches 0 and frees the mutex.
    if (--s.recursion > 0) return true;
    s.owner = TaskId{};
  }
  signalChanged(*o);
  return true;
}

}  // namespace plat
