#include "platform/os/kernelobjects/Thread.h"

#include <future>
#include <system_error>
#include <thread>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/KernelObject.h"

namespace plat {

using namespace kdetail;

namespace {
// The code Windows reports for a thread ended by an unhandled C++ exception.
constexpr DWORD kUnhandledExceptionCode = 0xE06D7363u;
}  // namespace

Thread Thread::start(std::function<DWORD()> body) {
  if (!body) {
    setLastError(win_error::InvalidParameter);
    return Thread();
  }
  auto obj = makeLocal(Kind::Thread, [](ObjectState& s) { s.exitCode = StillActive; });
  if (!obj) return Thread();
  std::promise<void> started;
  auto startedFuture = started.get_future();
  try {
    std::thread t([obj, body = std::move(body), started = std::move(started)]() mutable {
      {
        StateLock lock(*obj->state);
        obj->state->owner = currentTask();
      }
      started.set_value();
      DWORD rc = kUnhandledExceptionCode;
      try {
        rc = body();
      } catch (...) {
      }
      body = nullptr;  // the function's captures end with the thread, before it is signalled
      markCurrentTaskEnded();
      {
        StateLock lock(*obj->state);
        obj->state->exitCode = rc;
        obj->state->signalled = 1;
      }
      // Its own waiters, then every wait that may be for a mutex the thread owned.
      signalChanged(*obj);
      signalAll();
    });
    t.detach();
  } catch (const std::system_error&) {
    setLastError(win_error::NotEnoughMemory);
    return Thread();
  }
  startedFuture.wait();
  return Thread(std::move(obj));
}

DWORD Thread::id() const {
  if (!m_obj) return 0;
  StateLock lock(*m_obj->state);
  return static_cast<DWORD>(m_obj->state->owner.tid);
}

DWORD Thread::exitCode() const {
  if (!m_obj) {
    setLastError(win_error::InvalidHandle);
    return 0;
  }
  StateLock lock(*m_obj->state);
  return m_obj->state->exitCode;
}

bool Thread::running() const {
  if (!m_obj) return false;
  StateLock lock(*m_obj->state);
  return m_obj->state->signalled == 0;
}

DWORD Thread::join() const {
  if (!m_obj) {
    setLastError(win_error::InvalidHandle);
    return 0;
  }
  wait(*this, Infinite);
  return exitCode();
}

}  // namespace plat
