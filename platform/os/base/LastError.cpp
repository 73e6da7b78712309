/*
 * Keeps one error value per thread, zero until that thread sets it.
 */
#include "LastError.h"

namespace plat {
namespace {
thread_local DWORD t_lastError = 0;
}
DWORD lastError() { return t_lastError; }
void setLastError(DWORD err) { t_lastError = err; }
}  // namespace plat
