// The module's diagnostics state and the sink thread.
#include "common/Diagnostics.h"

#include <string>

#include "common/LogInterface.h"
#include "common/NemroDiagSink.h"
#include "common/Utilities.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"

namespace {

constexpr DWORD kStopWaitMs = 10000;

// One set per module, made on first use and destroyed at unload. A module that stops
// diagnostics from its own teardown makes the state before its teardown object (by
// calling DiagnosticsModuleLock at load), so the state outlives that stop; the sink
// thread has ended and the handler is disconnected once the stop returns. The module's
// log holder, which the thread publishes the sink in and withdraws it from, is made first
// and so outlives them both: were it made later (by the thread), it would be destroyed
// before the teardown ended the thread, deleting the sink the thread still owns.
struct DiagnosticsState {
  plat::CriticalSection lock;
  plat::Event stopEvent;
  plat::Event startedEvent;
  plat::Thread thread;
  std::u16string maker;
  std::u16string application;
};

DiagnosticsState& state() {
  GetModuleLogHolder();
  static DiagnosticsState s;
  return s;
}

}  // namespace

plat::CriticalSection& DiagnosticsModuleLock() { return state().lock; }

bool DiagnosticsRunningLocked() {
  const DiagnosticsState& s = state();
  return s.stopEvent.valid() && s.thread.valid();
}

void StartDiagnostics(const char16_t* maker, const char16_t* application) {
  DiagnosticsState& s = state();
  plat::Event started;
  {
    plat::CriticalSectionGuard guard(s.lock);
    if (s.thread) return;  // already started
    s.stopEvent = plat::Event::create(true, false);
    s.startedEvent = plat::Event::create(true, false);
    if (!s.stopEvent || !s.startedEvent) {
      s.stopEvent.close();
      s.startedEvent.close();
      return;
    }
    s.maker = maker ? maker : u"";
    s.application = application ? application : u"";
    s.thread = plat::Thread::start([] { return DiagnosticsThread(); });
    if (!s.thread) {
      s.stopEvent.close();
      s.startedEvent.close();
      return;
    }
    started = s.startedEvent;
  }
  // The thread takes the module lock to publish the sink, so the wait runs without it.
  WaitWithMessagePump(started, plat::Infinite);
  plat::CriticalSectionGuard guard(s.lock);
  if (s.startedEvent.sameObject(started)) s.startedEvent.close();
}

DWORD DiagnosticsThread() {
  DiagnosticsState& s = state();
  // Entering and leaving a COM apartment: the configuration server here is free-threaded
  // and needs no apartment, so those steps do nothing.
  _NemroDiagSink* sink = nullptr;
  plat::Event stopEvent;
  plat::Event startedEvent;
  {
    plat::CriticalSectionGuard guard(s.lock);
    stopEvent = s.stopEvent;
    startedEvent = s.startedEvent;
    try {
      sink = new _NemroDiagSink(s.maker.c_str(), s.application.c_str());
      if (sink->HasServer()) GetModuleLogHolder()->Set(sink);
    } catch (...) {
      sink = nullptr;  // out of memory: nothing is published
    }
  }
  // The thread's message queue is made before the start is reported, while the module is
  // surely loaded: a module that stops diagnostics from its unload teardown waits for
  // this thread while the loader holds its lock, and making the queue later would take
  // that lock (the queue is thread-local data with a destructor).
  plat::ensureMessageQueue();
  startedEvent.set();

  if (sink && sink->HasServer()) {
    for (;;) {
      const plat::WaitResult r = plat::msgWaitAny({stopEvent}, plat::Infinite);
      if (r.status != plat::WaitStatus::Message) break;
      plat::Message m;
      while (plat::peekMessage(m, true)) plat::dispatchMessage(m);
    }
  }

  if (sink) {
    // An event call in flight may be waiting for the module lock: let it end first.
    sink->DisconnectEvents();
  }
  {
    plat::CriticalSectionGuard guard(s.lock);
    // Withdraw waits until no line is still being handed to the sink.
    GetModuleLogHolder()->Withdraw();
    try {
      delete sink;
    } catch (...) {
    }
  }
  return 0;
}

void StopDiagnostics() {
  DiagnosticsState& s = state();
  plat::Event stopEvent;
  plat::Thread thread;
  {
    plat::CriticalSectionGuard guard(s.lock);
    stopEvent = s.stopEvent;
    thread = s.thread;
  }
  if (stopEvent && thread) {
    stopEvent.set();
    // There is no forced end of a thread: one that has not ended in time is still
    // waited for, since it runs this module's code and owns the sink. It can only be
    // held up by a line still being emitted or a configuration read in progress.
    if (WaitWithMessagePump(thread, kStopWaitMs) == plat::WaitTimeoutCode && thread.running())
      WaitWithMessagePump(thread, plat::Infinite);
  }
  plat::CriticalSectionGuard guard(s.lock);
  if (s.thread.sameObject(thread)) s.thread.close();
  if (s.stopEvent.sameObject(stopEvent)) s.stopEvent.close();
  s.maker.clear();
  s.application.clear();
}
