// The calling thread's last Win32 error value, set by stand-in functions that fail.
#pragma once

#include "Types.h"

namespace plat {
DWORD lastError();
void setLastError(DWORD err);
}  // namespace plat
