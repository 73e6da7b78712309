// What the COM stand-in keeps about apartments and incoming calls, shared by its
// parts. Internal.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/os/com/Apartment.h"
#include "platform/os/com/CallContext.h"

namespace plat::com::detail {

// An apartment that runs incoming calls: an STA thread, or the process's MTA.
struct ApartmentTarget {
  ApartmentKind kind = ApartmentKind::None;
  DWORD threadId = 0;  // the STA's thread
  std::atomic<bool> open{true};

  // Runs the task in the apartment: posted to the STA thread (false when that thread
  // has left its apartment or has no queue), or run at once for the MTA.
  bool run(std::function<void()> task);
};

// The calling thread's apartment (null outside any).
std::shared_ptr<ApartmentTarget> currentTarget();

// Marks the calling thread as running an incoming call from the caller (nests).
class IncomingCallScope {
 public:
  explicit IncomingCallScope(const CallerIdentity& caller);
  ~IncomingCallScope();
  IncomingCallScope(const IncomingCallScope&) = delete;
  IncomingCallScope& operator=(const IncomingCallScope&) = delete;
};

// Called at an apartment's last uninitialize, on its thread (revoke registrations,
// disconnect exported objects).
void closeClassRegistrations(const std::shared_ptr<ApartmentTarget>& apartment);
void disconnectServerConnections(const std::shared_ptr<ApartmentTarget>& apartment);

}  // namespace plat::com::detail
