// Identities of the running process, its threads and its module files.
#pragma once

#include <filesystem>

#include "Types.h"

namespace plat {

DWORD currentProcessId();
// The kernel's thread id (unique in the machine while the thread lives).
DWORD currentThreadId();
// True while the process exists and has not ended (an exited child awaiting its parent counts as ended).
bool isProcessAlive(DWORD pid);
// The program file of this process; empty on failure.
std::filesystem::path mainExecutablePath();
// The file of the shared library or program that contains the address; empty and
// lastError 126 when no loaded module contains it.
std::filesystem::path modulePathOf(const void* addressInModule);

}  // namespace plat
