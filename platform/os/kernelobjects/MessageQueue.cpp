// Queues are registered by thread id for the life of their thread; posting signals
// the process's generation word so that a message-pumping wait wakes.
#include "platform/os/kernelobjects/MessageQueue.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/KernelObject.h"
#include "platform/os/kernelobjects/Thread.h"

namespace plat {

namespace {

constexpr std::size_t kQueueLimit = 10000;

struct Queue {
  std::mutex mutex;
  std::deque<Message> messages;
};

// Never destroyed: a thread's queue is unregistered when its thread-local storage goes,
// which for a thread ending as the process exits may be after static destructors ran.
std::mutex& queuesMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<DWORD, std::shared_ptr<Queue>>& queues() {
  static auto* q = new std::map<DWORD, std::shared_ptr<Queue>>;
  return *q;
}

// The calling thread's queue, and the thread it was made for. Plain values: they stay
// readable after the thread's thread-local objects were destroyed, which for the main
// thread happens as the process exits, before the static destructors that may still
// wait for messages.
thread_local Queue* t_queue = nullptr;
thread_local DWORD t_queueTid = 0;
thread_local bool t_slotGone = false;

// Owns the calling thread's queue; unregisters it when the thread's storage goes.
struct QueueSlot {
  std::shared_ptr<Queue> queue;
  DWORD tid = 0;
  ~QueueSlot() {
    t_queue = nullptr;
    t_slotGone = true;
    if (!queue) return;
    std::lock_guard lock(queuesMutex());
    auto it = queues().find(tid);
    if (it != queues().end() && it->second == queue) queues().erase(it);
  }
};

Queue& currentQueue() {
  const DWORD tid = currentThreadId();
  if (t_queue && t_queueTid == tid) return *t_queue;
  // A new thread, the child of a fork, or a thread whose storage is already gone.
  auto queue = std::make_shared<Queue>();
  {
    std::lock_guard lock(queuesMutex());
    queues()[tid] = queue;
  }
  t_queue = queue.get();
  t_queueTid = tid;
  if (!t_slotGone) {
    thread_local QueueSlot slot;
    slot.queue = std::move(queue);
    slot.tid = tid;
  }
  // Otherwise the queue stays registered, and alive, until the process ends.
  return *t_queue;
}

}  // namespace

namespace kdetail {
void ensureCurrentQueue() { currentQueue(); }
bool currentThreadHasMessage() {
  Queue& q = currentQueue();
  std::lock_guard lock(q.mutex);
  return !q.messages.empty();
}
}  // namespace kdetail

void ensureMessageQueue() { currentQueue(); }

bool postThreadMessage(DWORD threadId, DWORD id, std::uintptr_t wParam, std::intptr_t lParam,
                       std::function<void()> task) {
  std::shared_ptr<Queue> q;
  {
    std::lock_guard lock(queuesMutex());
    auto it = queues().find(threadId);
    if (it != queues().end()) q = it->second;
  }
  if (!q) {
    setLastError(kernel_error::InvalidThreadId);
    return false;
  }
  {
    std::lock_guard lock(q->mutex);
    if (q->messages.size() >= kQueueLimit) {
      setLastError(kernel_error::NotEnoughQuota);
      return false;
    }
    q->messages.push_back(Message{id, wParam, lParam, std::move(task)});
  }
  kdetail::signalMessage(threadId);
  return true;
}

bool peekMessage(Message& out, bool remove) {
  Queue& q = currentQueue();
  std::lock_guard lock(q.mutex);
  if (q.messages.empty()) return false;
  if (remove) {
    out = std::move(q.messages.front());
    q.messages.pop_front();
  } else {
    out = q.messages.front();
  }
  return true;
}

bool getMessage(Message& out) {
  for (;;) {
    if (peekMessage(out, true)) return out.id != msg::Quit;
    msgWaitAny({}, Infinite);
  }
}

void dispatchMessage(const Message& m) {
  if (m.task) m.task();
}

}  // namespace plat
