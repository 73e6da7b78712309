// A module with a worker thread, as a library that stops its worker at unload has: the
// worker is started and set up (its queue made) once the module is loaded, and makes its
// first message-pumping wait only while the module is being unloaded, with the loader's
// lock held by the unloading thread, which then stops it and waits for its end.
#include <chrono>
#include <thread>

#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"

namespace {

struct Worker {
  plat::Event ready = plat::Event::create(true, false);
  plat::Event go = plat::Event::create(true, false);
  plat::Event stop = plat::Event::create(true, false);
  plat::Thread thread;

  bool start() {
    thread = plat::Thread::start([this]() -> DWORD {
      plat::ensureMessageQueue();
      ready.set();
      plat::wait(go, plat::Infinite);
      return plat::msgWaitAny({stop}, plat::Infinite).status == plat::WaitStatus::Signalled ? 0 : 1;
    });
    return thread && plat::wait(ready, 10000).status == plat::WaitStatus::Signalled;
  }
  ~Worker() {
    if (!thread) return;
    go.set();
    // Time for the worker to reach the sleep of its wait before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.set();
    thread.join();
  }
} g_worker;

}  // namespace

// Starts the worker (a thread cannot be started and waited for while the module is being
// loaded): 1 once it is set up.
extern "C" __attribute__((visibility("default"))) int unloadWaiterStart() { return g_worker.start() ? 1 : 0; }
