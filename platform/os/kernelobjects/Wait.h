// Waitable kernel objects and the waits on them: one object, any of several, all of
// several, with time-outs; object names; the wait results.
//
// How objects are shared: an unnamed object lives in this process only. A named
// object is a small file in <machine root>/objects/ mapped MAP_SHARED into every
// process that holds it; the file holds the object's state behind a process-shared
// robust mutex and a table of the processes holding it. The object ends when the
// last holder closes or dies. Every change that may release a waiter increments a
// generation word (a shared futex in <root>/objects/.generation for named objects, a
// process-private one otherwise); a wait re-checks its objects whenever the word
// moves. A wait on a mutex owned by another thread also re-checks every 20 ms, so a
// mutex whose owning thread or process ended is found abandoned.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/base/Types.h"

namespace plat {

namespace kdetail {
class Object;
struct Access;
}  // namespace kdetail

// Win32 values the kernel stand-in reports beyond those in Types.h.
namespace kernel_error {
inline constexpr DWORD FilenameExcedRange = 206;
inline constexpr DWORD InvalidThreadId = 1444;
inline constexpr DWORD NotEnoughQuota = 1816;
}  // namespace kernel_error

inline constexpr DWORD Infinite = 0xFFFFFFFFu;
inline constexpr DWORD MaximumWaitObjects = 64;
inline constexpr DWORD StillActive = 259;

// Wait result codes as the system's code compares them.
inline constexpr DWORD WaitObject0 = 0x00000000u;
inline constexpr DWORD WaitAbandoned0 = 0x00000080u;
inline constexpr DWORD WaitTimeoutCode = 258;
inline constexpr DWORD WaitFailedCode = 0xFFFFFFFFu;

// A kernel object name: "Global\..." (machine-wide), "Local\..." or a bare name (the
// local namespace). Names are compared with case. A null pointer or an empty text
// means "no name". Built from a literal, a pointer (null allowed) or a string.
class ObjectName {
 public:
  ObjectName() = default;
  ObjectName(std::nullptr_t) {}
  ObjectName(const char16_t* s) : m_text(s ? std::u16string_view(s) : std::u16string_view()) {}
  ObjectName(std::u16string_view s) : m_text(s) {}
  ObjectName(const std::u16string& s) : m_text(s) {}
  bool empty() const { return m_text.empty(); }
  std::u16string_view text() const { return m_text; }

 private:
  std::u16string_view m_text;
};

enum class WaitStatus { Signalled, Abandoned, Timeout, Failed, Message };

struct WaitResult {
  WaitStatus status = WaitStatus::Failed;
  DWORD index = 0;  // the object reported (Signalled, Abandoned); the object count for Message
  // The Windows wait value: WaitObject0 + index, WaitAbandoned0 + index, 258, 0xFFFFFFFF.
  DWORD code() const;
  // Signalled or Abandoned: the object was acquired.
  bool acquired() const { return status == WaitStatus::Signalled || status == WaitStatus::Abandoned; }
};

// A handle to a waitable object. Copies refer to the same object (as duplicated
// handles do); the object is closed for this holder when the last copy goes.
class WaitHandle {
 public:
  WaitHandle() = default;
  explicit operator bool() const { return m_obj != nullptr; }
  bool valid() const { return m_obj != nullptr; }
  void close() { m_obj.reset(); }
  bool sameObject(const WaitHandle& other) const { return m_obj && m_obj == other.m_obj; }
  bool named() const;

 protected:
  explicit WaitHandle(std::shared_ptr<kdetail::Object> obj) : m_obj(std::move(obj)) {}
  std::shared_ptr<kdetail::Object> m_obj;
  friend struct kdetail::Access;
};

// Waits for one object. An empty handle fails (lastError 6).
WaitResult wait(const WaitHandle& handle, DWORD milliseconds);

// Waits until one of the objects is signalled; reports the lowest such index and
// acquires only that object. At most 64 objects.
WaitResult waitAny(std::span<const WaitHandle> handles, DWORD milliseconds);
WaitResult waitAny(std::initializer_list<WaitHandle> handles, DWORD milliseconds);

// Waits until all objects are signalled at once and acquires them all together, or
// none. The same object twice fails (lastError 87).
WaitResult waitAll(std::span<const WaitHandle> handles, DWORD milliseconds);
WaitResult waitAll(std::initializer_list<WaitHandle> handles, DWORD milliseconds);

// As waitAny, and also returns WaitStatus::Message (index = number of objects) as
// soon as the calling thread's message queue holds a message. Creates the calling
// thread's queue. The objects may be none.
WaitResult msgWaitAny(std::span<const WaitHandle> handles, DWORD milliseconds);
WaitResult msgWaitAny(std::initializer_list<WaitHandle> handles, DWORD milliseconds);

// The calling thread's message pump: a function its message-pumping waits (msgWaitAny,
// and so getMessage) call while they wait, so that a toolkit whose events do not come
// through the thread's queue (a Qt user interface on this thread) goes on handling them.
// A wait that finds its objects or a message ready at once returns without calling it;
// otherwise it calls it when it starts to sleep and then at least every
// kMessagePumpIntervalMs until the wait ends, and re-checks its objects and the queue after
// each call, so the results are those of a wait without a pump. The pump may itself wait
// (a nested wait calls it again). It must not throw. An empty function removes the pump.
// Answers the pump it replaces.
inline constexpr DWORD kMessagePumpIntervalMs = 20;
std::function<void()> setThreadMessagePump(std::function<void()> pump);

}  // namespace plat
