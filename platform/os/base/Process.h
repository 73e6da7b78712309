// Identities of the running process, its threads and its module files, and of other processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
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
// A process and the moment it started, so a reused process id is not taken for the process
// that had it before.
struct ProcessIdentity {
  DWORD pid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot, from /proc/<pid>/stat
  bool alive() const;
};
ProcessIdentity identityOf(DWORD pid);

// The bytes of /proc/<pid>/<name> (e.g. "environ", "cmdline", "stat"); empty when it cannot
// be read, as for a process that has ended. Read with plain reads: a process ending while
// its file is read fails the read, which is taken as the end of the file.
std::string processFile(DWORD pid, std::string_view name);
// Every process of the system (this one too), by id.
std::vector<DWORD> listProcesses();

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
