// Identities of the running process, its threads and its module files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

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
// The file of a loaded shared library whose file name is fileName (without regard to
// case), made absolute; empty when none is loaded.
std::filesystem::path loadedModulePath(std::string_view fileName);

// The account this process runs as (its effective user id).
std::uint32_t currentUserId();
// Security identifiers: this process's account as the machine names a Unix account
// (S-1-22-1-<uid>), and Everyone (S-1-1-0), in the binary form of a SID.
std::vector<BYTE> currentUserSid();
std::vector<BYTE> everyoneSid();

}  // namespace plat
