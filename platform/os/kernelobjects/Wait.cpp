// The wait loop: read the wake word, try the objects under their locks, and
// sleep on the word until it moves (or the next owner-liveness check is due, or the
// time-out). Wait-all locks every object, in an order all processes agree on (file
// identity of named objects, then address), and takes them all or none.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/kernelobjects/KernelObject.h"

namespace plat {

namespace kdetail {
// Defined in MessageQueue.cpp.
bool currentThreadHasMessage();
void ensureCurrentQueue();
}  // namespace kdetail

using namespace kdetail;

DWORD WaitResult::code() const {
  switch (status) {
    case WaitStatus::Signalled:
    case WaitStatus::Message:
      return WaitObject0 + index;
    case WaitStatus::Abandoned:
      return WaitAbandoned0 + index;
    case WaitStatus::Timeout:
      return WaitTimeoutCode;
    case WaitStatus::Failed:
      break;
  }
  return WaitFailedCode;
}

bool WaitHandle::named() const { return m_obj && m_obj->named; }

namespace {

constexpr std::int64_t kOwnerPollNs = 20'000'000;
// The pump runs a little more often than promised, so that the time it takes itself
// does not stretch its interval beyond kMessagePumpIntervalMs.
constexpr auto kPumpPeriod = std::chrono::milliseconds(kMessagePumpIntervalMs / 2);

// The pumps, one a thread, kept by the process rather than in thread-local storage: a
// thread-local object with a destructor registers that destructor under the loader's lock
// at the thread's first wait, and a library's thread that first waits while the library
// is being unloaded (the loader's lock held by the unloading thread, which waits for it)
// would never get it. The thread finds its own entry through a plain pointer; entries
// change only under the lock, each thread's only by itself, and a map's entries stay
// where they are while others come and go.
struct MessagePumps {
  std::mutex lock;
  std::map<std::thread::id, std::function<void()>> byThread;
};
MessagePumps& messagePumps() {
  static MessagePumps* pumps = new MessagePumps;  // threads may wait while the process ends
  return *pumps;
}
thread_local std::function<void()>* t_messagePump = nullptr;

enum class Probe { NotReady, Ready, ReadyAbandoned };

// Under the object's lock. Sets poll when the object waits on a live owner that may
// end without telling anyone.
Probe probe(const ObjectState& s, const TaskId& me, bool& poll) {
  switch (s.kind) {
    case Kind::Event:
    case Kind::Thread:
    case Kind::Process:
      return s.signalled ? Probe::Ready : Probe::NotReady;
    case Kind::Semaphore:
      return s.count > 0 ? Probe::Ready : Probe::NotReady;
    case Kind::Mutex:
      if (s.owner.pid == 0 || s.owner == me) return Probe::Ready;
      if (!taskAlive(s.owner)) return Probe::ReadyAbandoned;
      poll = true;
      return Probe::NotReady;
    case Kind::Mapping:
      break;
  }
  return Probe::NotReady;
}

void consume(ObjectState& s, const TaskId& me) {
  switch (s.kind) {
    case Kind::Event:
      if (!s.manualReset) s.signalled = 0;
      break;
    case Kind::Semaphore:
      --s.count;
      break;
    case Kind::Mutex:
      if (s.owner == me) {
        ++s.recursion;
      } else {
        s.owner = me;
        s.recursion = 1;
      }
      break;
    case Kind::Thread:
    case Kind::Process:
    case Kind::Mapping:
      break;
  }
}

struct Attempt {
  bool done = false;
  WaitResult result;
  bool poll = false;
};

Attempt tryAny(const std::vector<Object*>& objs, const TaskId& me) {
  Attempt a;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    ObjectState& s = *objs[i]->state;
    StateLock lock(s);
    const Probe p = probe(s, me, a.poll);
    if (p == Probe::NotReady) continue;
    consume(s, me);
    a.done = true;
    a.result.status = p == Probe::Ready ? WaitStatus::Signalled : WaitStatus::Abandoned;
    a.result.index = static_cast<DWORD>(i);
    return a;
  }
  return a;
}

Attempt tryAll(const std::vector<Object*>& objs, const std::vector<std::size_t>& lockOrder, const TaskId& me) {
  Attempt a;
  std::vector<ObjectState*> locked;
  locked.reserve(objs.size());
  for (std::size_t i : lockOrder) {
    ObjectState& s = *objs[i]->state;
    sharedLockAcquire(s.lock);
    locked.push_back(&s);
  }
  bool all = true;
  DWORD abandonedIndex = 0;
  bool abandoned = false;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    const Probe p = probe(*objs[i]->state, me, a.poll);
    if (p == Probe::NotReady) {
      all = false;
    } else if (p == Probe::ReadyAbandoned && !abandoned) {
      abandoned = true;
      abandonedIndex = static_cast<DWORD>(i);
    }
  }
  if (all) {
    for (Object* o : objs) consume(*o->state, me);
    a.done = true;
    a.result.status = abandoned ? WaitStatus::Abandoned : WaitStatus::Signalled;
    a.result.index = abandoned ? abandonedIndex : 0;
  }
  for (auto it = locked.rbegin(); it != locked.rend(); ++it) sharedLockRelease((*it)->lock);
  return a;
}

WaitResult failed(DWORD err) {
  setLastError(err);
  return WaitResult{WaitStatus::Failed, 0};
}

WaitResult waitObjects(std::span<const WaitHandle> handles, bool all, bool messages, DWORD milliseconds) {
  if (handles.size() > MaximumWaitObjects || (handles.empty() && !messages)) return failed(win_error::InvalidParameter);
  std::vector<std::shared_ptr<Object>> keep;  // holds the objects for the wait's length
  std::vector<Object*> objs;
  keep.reserve(handles.size());
  objs.reserve(handles.size());
  std::shared_ptr<GenerationPage> gen;
  bool hasLocal = messages;
  for (const WaitHandle& h : handles) {
    const auto& o = Access::object(h);
    if (!o || !o->state || o->state->kind == Kind::Mapping) return failed(win_error::InvalidHandle);
    if (o->named) {
      if (gen && gen != o->generation) return failed(win_error::InvalidParameter);  // two machine roots
      gen = o->generation;
    } else {
      hasLocal = true;
    }
    keep.push_back(o);
    objs.push_back(o.get());
  }
  std::vector<std::size_t> lockOrder(objs.size());
  for (std::size_t i = 0; i < objs.size(); ++i) lockOrder[i] = i;
  if (all) {
    auto orderKey = [&](std::size_t i) {
      const Object* o = objs[i];
      return std::tuple(o->named ? 0 : 1, o->named ? static_cast<std::uintptr_t>(o->dev) : 0,
                        o->named ? static_cast<std::uintptr_t>(o->ino) : reinterpret_cast<std::uintptr_t>(o));
    };
    std::sort(lockOrder.begin(), lockOrder.end(),
              [&](std::size_t a, std::size_t b) { return orderKey(a) < orderKey(b); });
    for (std::size_t i = 1; i < lockOrder.size(); ++i)
      if (orderKey(lockOrder[i]) == orderKey(lockOrder[i - 1])) return failed(win_error::InvalidParameter);
  }
  if (messages) ensureCurrentQueue();

  // A wait on one object sleeps on that object's word, so that only its signals wake
  // it. A wait on several of this process's objects (or on messages) sleeps on a word
  // of its own that only those objects and its thread's messages move. A wait that
  // involves named objects sleeps on the word of their machine root, which every signal
  // there moves while such a wait is registered; when it also waits on this process's
  // objects or messages, those move the root's word too (and no other signal here does).
  const bool single = objs.size() == 1 && !messages;
  LocalWaiter own;
  const bool local = !single && (!gen || hasLocal);
  const WaitWord word = single ? objectWord(*objs[0]) : gen ? WaitWord{gen->word, true} : WaitWord{&own.word, false};
  GenerationPage* multiPage = !single && gen ? gen.get() : nullptr;
  if (local) {
    own.objects = objs;
    own.messagesOf = messages ? currentThreadId() : 0;
    own.wakes = word.word;
    own.wakesShared = word.shared;
    beginLocalWait(own);
  }
  if (multiPage) beginMultiWait(*multiPage);
  // A wait on one unnamed object is counted on it before its word is first read, so that
  // a signal that finds no sleeper may leave out the wake call.
  Object* sleepsOn = single && !objs[0]->named ? objs[0] : nullptr;
  if (sleepsOn) sleepsOn->sleepers.fetch_add(1, std::memory_order_seq_cst);
  struct WaitEnd {
    LocalWaiter* own;
    GenerationPage* page;
    Object* sleepsOn;
    ~WaitEnd() {
      if (sleepsOn) sleepsOn->sleepers.fetch_sub(1, std::memory_order_seq_cst);
      if (page) endMultiWait(*page);
      if (own) endLocalWait(*own);
    }
  } waitEnd{local ? &own : nullptr, multiPage, sleepsOn};

  const TaskId& me = currentTask();
  const auto start = std::chrono::steady_clock::now();
  auto nextPump = start;
  for (;;) {
    const std::uint32_t seen = word.word->load(std::memory_order_seq_cst);
    const Attempt a = all ? tryAll(objs, lockOrder, me) : tryAny(objs, me);
    if (a.done) return a.result;
    if (messages && currentThreadHasMessage()) return WaitResult{WaitStatus::Message, static_cast<DWORD>(objs.size())};
    std::int64_t sleepNs = -1;
    if (milliseconds != Infinite) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      const std::int64_t left = static_cast<std::int64_t>(milliseconds) * 1'000'000 - elapsed;
      if (left <= 0) return WaitResult{WaitStatus::Timeout, 0};
      sleepNs = left;
    }
    if (a.poll && (sleepNs < 0 || sleepNs > kOwnerPollNs)) sleepNs = kOwnerPollNs;
    if (messages && t_messagePump) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= nextPump) {
        // A copy runs: the pump may replace or remove itself while it runs.
        const std::function<void()> pump = *t_messagePump;
        pump();
        nextPump = std::chrono::steady_clock::now() + kPumpPeriod;
        continue;  // what the pump did may have signalled an object or queued a message
      }
      const std::int64_t untilPump = std::chrono::duration_cast<std::chrono::nanoseconds>(nextPump - now).count();
      if (sleepNs < 0 || sleepNs > untilPump) sleepNs = untilPump;
    }
    waitWord(word, seen, sleepNs);
  }
}

}  // namespace

WaitResult wait(const WaitHandle& handle, DWORD milliseconds) {
  return waitObjects(std::span<const WaitHandle>(&handle, 1), false, false, milliseconds);
}
WaitResult waitAny(std::span<const WaitHandle> handles, DWORD milliseconds) {
  return waitObjects(handles, false, false, milliseconds);
}
WaitResult waitAny(std::initializer_list<WaitHandle> handles, DWORD milliseconds) {
  return waitObjects(std::span<const WaitHandle>(handles.begin(), handles.size()), false, false, milliseconds);
}
WaitResult waitAll(std::span<const WaitHandle> handles, DWORD milliseconds) {
  return waitObjects(handles, true, false, milliseconds);
}
WaitResult waitAll(std::initializer_list<WaitHandle> handles, DWORD milliseconds) {
  return waitObjects(std::span<const WaitHandle>(handles.begin(), handles.size()), true, false, milliseconds);
}
std::function<void()> setThreadMessagePump(std::function<void()> pump) {
  std::function<void()> previous = t_messagePump ? std::move(*t_messagePump) : std::function<void()>();
  MessagePumps& pumps = messagePumps();
  std::lock_guard<std::mutex> guard(pumps.lock);
  if (pump) {
    // An entry left by an earlier thread with this id is this thread's now.
    t_messagePump = &pumps.byThread[std::this_thread::get_id()];
    *t_messagePump = std::move(pump);
  } else if (t_messagePump) {
    pumps.byThread.erase(std::this_thread::get_id());
    t_messagePump = nullptr;
  }
  return previous;
}

WaitResult msgWaitAny(std::span<const WaitHandle> handles, DWORD milliseconds) {
  return waitObjects(handles, false, true, milliseconds);
}
WaitResult msgWaitAny(std::initializer_list<WaitHandle> handles, DWORD milliseconds) {
  return waitObjects(std::span<const WaitHandle>(handles.begin(), handles.size()), false, true, milliseconds);
}

}  // namespace plat
