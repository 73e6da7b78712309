// Process-wide security settings: recorded once, with a fixed effect.
#include "platform/os/com/Security.h"

#include <mutex>

#include "platform/os/com/Unknown.h"

namespace plat::com {

namespace {
// Holds one optional record behind a lock that both functions take, so a reader gets either
// nothing or a complete set of values.
std::mutex g_lock;
std::optional<SecuritySettings> g_settings;
}  // namespace

HRESULT initializeSecurity(const void* securityDescriptor, DWORD authenticationLevel, DWORD impersonationLevel,
                           DWORD capabilities) {
  std::lock_guard guard(g_lock);
  if (g_settings) return RPC_E_TOO_LATE;
  // Only the descriptor's presence is kept; its contents are never read here.
  g_settings = SecuritySettings{securityDescriptor != nullptr, authenticationLevel, impersonationLevel, capabilities};
  return S_OK;
}

std::optional<SecuritySettings> securitySettings() {
  std::lock_guard guard(g_lock);
  return g_settings;
}

}  // namespace plat::com
