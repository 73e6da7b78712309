// The entry points of the base library "kernel32.dll" that callers look up by name
// because not every machine has them.
#pragma once

#include "platform/os/base/Types.h"

// Writes the machine's 32-bit system folder ("C:\Windows\SysWOW64") into buffer (size in
// characters) and returns its length without the terminator; a buffer too small gets
// nothing and the result is the size needed with the terminator. A machine without that
// folder is a 32-bit machine: 0 with last error 120 (call not implemented).
using GetSystemWow64DirectoryWFn = unsigned (*)(char16_t* buffer, unsigned size);

// Whether the process runs as a 32-bit process on a 64-bit machine. Only the calling
// process is known (the pseudo-handle of GetCurrentProcess, (void*)-1); another handle
// gives 0 with last error 6. On success *wow64 is 1 or 0 and the result non-zero.
using IsWow64ProcessFn = int (*)(void* process, int* wow64);
