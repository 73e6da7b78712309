// The session object's driver thread: one call at a time, handed over under a lock and
// reported done through an event the caller waits on, dispatching or not.
#include "hal/DriverThread.h"

#include <system_error>

#include "platform/os/com/Apartment.h"
#include "platform/os/kernelobjects/Wait.h"

namespace hal {

void DriverThread::end() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard guard(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  m_thread.join();
  std::lock_guard guard(m_lock);
  m_stop = false;
}

bool DriverThread::start() {
  if (m_thread.joinable()) return true;
  m_done = plat::Event::create(false, false);
  if (!m_done) return false;
  try {
    m_thread = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void DriverThread::loop() {
  std::unique_lock guard(m_lock);
  for (;;) {
    m_changed.wait(guard, [this] { return m_stop || m_call; });
    if (!m_call) return;  // asked to stop with nothing to run
    const std::function<void()>* call = m_call;
    guard.unlock();
    try {
      (*call)();
    } catch (...) {
      // The driver's exports catch their own; nothing may end this thread early.
    }
    guard.lock();
    m_call = nullptr;
    m_done.set();
  }
}

void DriverThread::run(const std::function<void()>& call, Caller caller) {
  bool busy = false;
  {
    std::lock_guard guard(m_lock);
    busy = m_call != nullptr;
  }
  // A call that comes while the thread runs one (dispatched during a lock's wait) runs
  // here: the driver refuses a second call on a handle that is in use.
  if (busy || !start()) {
    call();
    return;
  }
  {
    std::lock_guard guard(m_lock);
    m_call = &call;
  }
  m_changed.notify_all();
  // A quit message ends the dispatching (it stays queued for the message loop); the
  // call is still waited for, since it uses what the caller holds.
  if (caller == Caller::Serves &&
      plat::com::pumpingWait({m_done}, plat::Infinite).status == plat::WaitStatus::Signalled)
    return;
  plat::wait(m_done, plat::Infinite);
}

}  // namespace hal
