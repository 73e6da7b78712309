// Apartments per thread, pumping waits, and the identity of the caller of the
// incoming call a thread is running.
#include "platform/os/com/Apartment.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/os/base/Process.h"
#include "platform/os/com/ApartmentInternal.h"
#include "platform/os/com/Unknown.h"

namespace plat::com {

namespace {

// A thread's membership. count is the number of successful initializeApartment calls not yet
// undone; at 0 the kind is None and target is null, which is how currentTarget() shows that the
// thread is in no apartment.
struct ThreadApartment {
  ApartmentKind kind = ApartmentKind::None;
  int count = 0;
  std::shared_ptr<detail::ApartmentTarget> target;
};

thread_local ThreadApartment t_apartment;
// A stack, because a thread waiting inside one incoming call can dispatch another; the innermost
// caller is at the back.
thread_local std::vector<CallerIdentity> t_callers;

std::mutex g_mtaLock;
std::shared_ptr<detail::ApartmentTarget> g_mta;  // while some thread is in it
int g_mtaMembers = 0;

// The first member creates the shared target and later ones receive the same one. After the last
// has left, the next join builds a new target instead of reviving the closed one.
std::shared_ptr<detail::ApartmentTarget> joinMta() {
  std::lock_guard guard(g_mtaLock);
  if (g_mtaMembers++ == 0) {
    g_mta = std::make_shared<detail::ApartmentTarget>();
    g_mta->kind = ApartmentKind::MultiThreaded;
  }
  return g_mta;
}

// True when the calling thread was the last member.
bool leaveMta() {
  std::lock_guard guard(g_mtaLock);
  if (--g_mtaMembers > 0) return false;
  g_mta.reset();
  return true;
}

}  // namespace

namespace detail {

// An MTA task has finished when this returns; an STA task is only queued for its thread, so true
// does not mean it has run.
bool ApartmentTarget::run(std::function<void()> task) {
  if (!open.load()) return false;
  if (kind == ApartmentKind::MultiThreaded) {
    task();
    return true;
  }
  return postThreadMessage(threadId, kIncomingCallMessage, 0, 0, std::move(task));
}

std::shared_ptr<ApartmentTarget> currentTarget() { return t_apartment.target; }

IncomingCallScope::IncomingCallScope(const CallerIdentity& caller) { t_callers.push_back(caller); }
IncomingCallScope::~IncomingCallScope() { t_callers.pop_back(); }

}  // namespace detail

HRESULT initializeApartment(DWORD flags) {
  const ApartmentKind wanted =
      (flags & COINIT_APARTMENTTHREADED) ? ApartmentKind::SingleThreaded : ApartmentKind::MultiThreaded;
  ThreadApartment& a = t_apartment;
  if (a.count > 0) {
    // count stays unchanged here, so a refused call must not be paired with uninitializeApartment.
    if (a.kind != wanted) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  if (wanted == ApartmentKind::SingleThreaded) {
    ensureMessageQueue();
    a.target = std::make_shared<detail::ApartmentTarget>();
    a.target->kind = ApartmentKind::SingleThreaded;
    a.target->threadId = currentThreadId();
  } else {
    a.target = joinMta();
  }
  a.kind = wanted;
  a.count = 1;
  return S_OK;
}

void uninitializeApartment() {
  ThreadApartment& a = t_apartment;
  if (a.count == 0) return;
  if (--a.count > 0) return;
  // Emptying the thread's state first makes it count as outside any apartment during the cleanup
  // below, while this local reference keeps the target alive.
  auto target = std::move(a.target);
  a.kind = ApartmentKind::None;
  // An STA ends with its thread's membership; the MTA with its last member.
  if (target->kind == ApartmentKind::SingleThreaded || leaveMta()) {
    // Closed first, so run() refuses new tasks before registrations and connections are torn down.
    target->open = false;
    detail::closeClassRegistrations(target);
    detail::disconnectServerConnections(target);
  }
}

ApartmentKind currentApartment() { return t_apartment.kind; }

WaitResult pumpingWait(std::span<const WaitHandle> handles, DWORD milliseconds) {
  if (t_apartment.kind != ApartmentKind::SingleThreaded) return waitAny(handles, milliseconds);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (true) {
    DWORD left = Infinite;
    if (milliseconds != Infinite) {
      const auto now = Clock::now();
      // Recomputed on each pass so messages don't extend the wait: with 500 ms asked and a message
      // handled by 120 ms, 380 remain.
      left = now >= deadline
                 ? 0
                 : static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    }
    WaitResult r = msgWaitAny(handles, left);
    if (r.status != WaitStatus::Message) return r;
    Message m;
    while (peekMessage(m, true)) {
      if (m.id == msg::Quit) {
        // Reposted for an outer message loop; returning at once keeps this loop from fetching it
        // again.
        postThreadMessage(currentThreadId(), msg::Quit, m.wParam, m.lParam);
        return WaitResult{WaitStatus::Failed, 0};
      }
      dispatchMessage(m);
    }
  }
}

WaitResult pumpingWait(std::initializer_list<WaitHandle> handles, DWORD milliseconds) {
  return pumpingWait(std::span<const WaitHandle>(handles.begin(), handles.size()), milliseconds);
}

HRESULT getCallerIdentity(CallerIdentity* caller) {
  if (!caller) return E_POINTER;
  if (t_callers.empty()) return RPC_E_CALL_COMPLETE;
  *caller = t_callers.back();
  return S_OK;
}

}  // namespace plat::com
