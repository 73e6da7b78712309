// Self-relative security descriptors for the AppID's launch and access permissions
// and the process-wide COM security: owner and group the running process's user, a
// DACL with one access-allowed entry for Everyone.
#pragma once

#include <vector>

#include "platform/os/base/Types.h"

namespace hal {

// The descriptor (revision 1, self-relative, DACL present) granting rights to Everyone.
// Empty when the user SID is not valid.
std::vector<BYTE> MakeEveryoneDescriptor(DWORD rights);

}  // namespace hal
