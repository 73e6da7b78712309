// A thread of one session object's own, on which its driver lock, unlock and close run.
//
// While the driver waits on the device or on the scanner's reservation it dispatches
// the calling thread's messages, and on the service's apartment those are other
// clients' calls. An unlock suspended under another client's lock could never give the
// reservation back to it; and the driver's cross-driver mutex belongs to the thread that
// took it, so a lock and its unlock must run on one thread. Here they do: a lock lets
// the caller's apartment go on serving calls while it waits (the holder's unlock can
// come meanwhile), an unlock or a close keeps every other call waiting until it is done.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os/kernelobjects/SyncObjects.h"

namespace hal {

class DriverThread {
 public:
  DriverThread() = default;
  ~DriverThread() { end(); }
  DriverThread(const DriverThread&) = delete;
  DriverThread& operator=(const DriverThread&) = delete;

  enum class Caller { Serves, Waits };
  // Runs call on the thread and returns when it is done. Serves: the caller's apartment
  // dispatches its messages meanwhile; Waits: it dispatches nothing. Without a thread
  // (none could be started) the call runs on the caller's.
  void run(const std::function<void()>& call, Caller caller);
  // Ends the thread (after the call it runs, if any); a later run starts another.
  void end();

 private:
  bool start();
  void loop();

  std::mutex m_lock;
  std::condition_variable m_changed;
  const std::function<void()>* m_call = nullptr;  // guarded by m_lock
  bool m_stop = false;                            // guarded by m_lock
  plat::Event m_done;
  std::thread m_thread;
};

}  // namespace hal
