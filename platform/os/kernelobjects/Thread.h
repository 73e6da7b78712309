// Threads: start a function, its id, its exit code; the handle is signalled when the
// thread ends. Threads end cooperatively; there is no forced kill.
#pragma once

#include <functional>

#include "platform/os/base/Process.h"  // currentThreadId
#include "platform/os/kernelobjects/Wait.h"

namespace plat {

class Thread : public WaitHandle {
 public:
  Thread() = default;
  // Starts body on a new thread; its result is the exit code. An exception escaping
  // body ends the thread with exit code 0xE06D7363. Failure: empty handle, lastError 8.
  static Thread start(std::function<DWORD()> body);
  DWORD id() const;
  // StillActive (259) while the thread runs; 0 for an empty handle.
  DWORD exitCode() const;
  bool running() const;
  // Waits for the end of the thread; returns its exit code.
  DWORD join() const;

 private:
  using WaitHandle::WaitHandle;
};

}  // namespace plat
