// The identity of the process that made the incoming call the thread is running,
// taken from the connection's socket (SO_PEERCRED), never from what the caller sends.
#pragma once

#include <cstdint>

#include "platform/os/base/Types.h"

namespace plat::com {

struct CallerIdentity {
  DWORD processId = 0;
  std::uint32_t userId = 0;
  std::uint32_t groupId = 0;
  // The call came from this process (an in-process or same-process call).
  bool local = false;
};

// The caller of the innermost incoming call running on this thread. Outside any
// incoming call: RPC_E_CALL_COMPLETE (and *caller unchanged). E_POINTER for null.
HRESULT getCallerIdentity(CallerIdentity* caller);

}  // namespace plat::com
