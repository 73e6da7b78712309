// Identities of the running process, its threads and its module files.
#pragma once

#include <filesystem>

#include "Types.h"

namespace plat {

// This process is a 32-bit process (on the machine, a 64-bit one: a WOW64 process).
inline constexpr bool kProcessIs32Bit = sizeof(void*) == 4;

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
