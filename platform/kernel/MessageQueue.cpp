// Queues are registered by thread id for the life of their thread; posting signals
// the process's generation word so that a message-pumping wait wakes.
#include "platform/kernel/MessageQueue.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/LastError.h"
#include "platform/kernel/KernelObject.h"
#include "platform/kernel/Thread.h"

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

// Owns the calling thread's queue; unregisters it when the thread ends.
struct QueueSlot {
  std::shared_ptr<Queue> queue;
  DWORD tid = 0;
  ~QueueSlot() {
    if (!queue) return;
    std::lock_guard lock(queuesMutex());
    auto it = queues().find(tid);
    if (it != queues().end() && it->second == queue) queues().erase(it);
  }
};

Queue& currentQueue() {
  thread_local QueueSlot slot;
  const DWORD tid = currentThreadId();
  if (!slot.queue || slot.tid != tid) {  // new thread, or the child of a fork
    slot.queue = std::make_shared<Queue>();
    slot.tid = tid;
    std::lock_guard lock(queuesMutex());
    queues()[tid] = slot.queue;
  }
  return *slot.queue;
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
  kdetail::signalLocal();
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
