// Apartments: a thread joins COM as a single-threaded apartment (STA) or as a member of
// the process's multithreaded apartment (MTA). Calls from other processes into an
// object whose class was registered on an STA thread run on that thread, one at a
// time, as thread messages (id kIncomingCallMessage) whose task runs the call: the
// thread's message loop, or any wait that dispatches messages, runs them. A call can
// therefore arrive while that thread is inside another call and waits with message
// dispatch (re-entrancy), as on Windows. Calls into MTA objects run on the
// connection's own thread.
#pragma once

#include <initializer_list>
#include <span>

#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/Wait.h"

namespace plat::com {

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD COINIT_SPEED_OVER_MEMORY = 0x8;

// The thread message that carries an incoming call to an STA thread.
inline constexpr DWORD kIncomingCallMessage = msg::App + 0x3C0;

enum class ApartmentKind { None, SingleThreaded, MultiThreaded };

// Joins the calling thread: S_OK the first time, S_FALSE when it already is in the
// same kind of apartment (each success needs one uninitializeApartment), and
// RPC_E_CHANGED_MODE when it is in the other kind. An STA thread gets its message queue.
HRESULT initializeApartment(DWORD flags);
// Undoes one successful initializeApartment. At the last one, the thread's class
// registrations are revoked, the objects it exported are disconnected and released
// (on this thread), and the thread leaves its apartment.
void uninitializeApartment();
ApartmentKind currentApartment();

// Waits for the objects like msgWaitAny and, on an STA thread, dispatches every
// message that arrives meanwhile (so incoming calls run) until one object is signalled
// or the time is up. WaitStatus::Message is never returned; a quit message is put
// back and ends the wait with status Failed.
WaitResult pumpingWait(std::span<const WaitHandle> handles, DWORD milliseconds);
WaitResult pumpingWait(std::initializer_list<WaitHandle> handles, DWORD milliseconds);

// RAII: joins the apartment for the owner's lifetime.
class ApartmentScope {
 public:
  explicit ApartmentScope(DWORD flags) : m_result(initializeApartment(flags)) {}
  ~ApartmentScope() {
    if (SUCCEEDED(m_result)) uninitializeApartment();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;
  HRESULT result() const { return m_result; }

 private:
  HRESULT m_result;
};

}  // namespace plat::com
