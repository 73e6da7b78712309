// The entry points of the base library "kernel32.dll" that callers look up by name
// because not every machine has them.
#pragma once

#include "platform/base/Types.h"

// Writes the machine's 32-bit system folder ("C:\Windows\SysWOW64") into buffer (size in
// characters) and returns its length without the terminator; a buffer too small gets
// nothing and the result is the size needed with the terminator. A machine without that
// folder is a 32-bit machine: 0 with last error 120 (call not implemented).
using GetSystemWow64DirectoryWFn = unsigned (*)(char16_t* buffer, unsigned size);
