// Per-thread message queues, standing in for thread messages: a thread gets its queue
// at its first call of getMessage, peekMessage, msgWaitAny or ensureMessageQueue;
// other threads of the process post to it by thread id. A message may carry a task,
// run by dispatchMessage on the receiving thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/os/kernelobjects/Wait.h"

namespace plat {

namespace msg {
inline constexpr DWORD Null = 0x0000;
inline constexpr DWORD Quit = 0x0012;
inline constexpr DWORD User = 0x0400;
inline constexpr DWORD App = 0x8000;
}  // namespace msg

struct Message {
  DWORD id = msg::Null;
  std::uintptr_t wParam = 0;
  std::intptr_t lParam = 0;
  std::function<void()> task;
};

// Creates the calling thread's queue if it has none.
void ensureMessageQueue();

// Queues a message for the thread. No such thread or a thread without a queue:
// false, lastError 1444. A full queue (10000 messages): false, lastError 1816.
bool postThreadMessage(DWORD threadId, DWORD id, std::uintptr_t wParam = 0, std::intptr_t lParam = 0,
                       std::function<void()> task = {});

// Waits for a message and removes it. False when the message is msg::Quit.
bool getMessage(Message& out);
// Takes (remove) or copies the oldest message without waiting; false when none.
bool peekMessage(Message& out, bool remove = true);
// Runs the message's task, if any.
void dispatchMessage(const Message& m);

}  // namespace plat
