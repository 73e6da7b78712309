// Process-wide COM security settings. They are accepted and recorded; their effect is
// fixed: every local account may call objects (the class sockets are open to all local
// accounts), only the machine's owner publishes class objects and starts their servers,
// a client takes answers only from a server of the machine's owner or the superuser,
// and there are no remote callers.
#pragma once

#include <optional>

#include "platform/os/base/Types.h"

namespace plat::com {

inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_CALL = 3;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT = 4;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_INTEGRITY = 5;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_ANONYMOUS = 1;
inline constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD RPC_C_IMP_LEVEL_DELEGATE = 4;
inline constexpr DWORD EOAC_NONE = 0;

// Access rights in a COM security descriptor's entries.
inline constexpr DWORD COM_RIGHTS_EXECUTE = 1;
inline constexpr DWORD COM_RIGHTS_EXECUTE_LOCAL = 2;
inline constexpr DWORD COM_RIGHTS_EXECUTE_REMOTE = 4;
inline constexpr DWORD COM_RIGHTS_ACTIVATE_LOCAL = 8;

struct SecuritySettings {
  bool descriptorGiven = false;
  DWORD authenticationLevel = RPC_C_AUTHN_LEVEL_DEFAULT;
  DWORD impersonationLevel = RPC_C_IMP_LEVEL_DEFAULT;
  DWORD capabilities = EOAC_NONE;
};

// CoInitializeSecurity: S_OK the first time in a process; RPC_E_TOO_LATE afterwards
// (the first settings stay).
HRESULT initializeSecurity(const void* securityDescriptor, DWORD authenticationLevel, DWORD impersonationLevel,
                           DWORD capabilities);
// The settings recorded, if any.
std::optional<SecuritySettings> securitySettings();

}  // namespace plat::com
