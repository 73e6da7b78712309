// The operating system's version and the memory status, in the records callers read them
// as (GetVersionExA, GlobalMemoryStatusEx, GlobalMemoryStatus). The Windows version and the
// physical memory are the machine's settings (MachineSettings.h); the rest is the host's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os/base/Types.h"

namespace plat::kernel32 {

using DWORDLONG = ULONGLONG;
using SIZE_T = std::size_t;

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;  // set by the caller to sizeof(OSVERSIONINFOA), 148
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];  // the service pack's name; empty
};
static_assert(sizeof(OSVERSIONINFOA) == 148);
static_assert(offsetof(OSVERSIONINFOA, szCSDVersion) == 20);

struct MEMORYSTATUSEX {
  DWORD dwLength;      // set by the caller to sizeof(MEMORYSTATUSEX), 64
  DWORD dwMemoryLoad;  // per cent of the physical memory in use
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;  // commit limit: physical memory and swap
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;  // the process's user address space
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;  // always 0
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);
static_assert(offsetof(MEMORYSTATUSEX, ullTotalPhys) == 8 && offsetof(MEMORYSTATUSEX, ullAvailExtendedVirtual) == 56);

// The older record: figures that do not fit in SIZE_T read as SIZE_T's largest value.
struct MEMORYSTATUS {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  SIZE_T dwTotalPhys;
  SIZE_T dwAvailPhys;
  SIZE_T dwTotalPageFile;
  SIZE_T dwAvailPageFile;
  SIZE_T dwTotalVirtual;
  SIZE_T dwAvailVirtual;
};
static_assert(sizeof(MEMORYSTATUS) == 8 + 6 * sizeof(SIZE_T));

// GetVersionExA: fills the record with the machine's version (platform
// VER_PLATFORM_WIN32_NT). False with last error 122 when the size field is not 148, 87
// without a record.
bool getVersionExA(OSVERSIONINFOA* info);

// GlobalMemoryStatusEx: physical memory from the machine's setting, else the host's; swap
// and address space from the host. An available figure is never above its total. False
// with last error 87 when dwLength is not 64 or there is no record.
bool globalMemoryStatusEx(MEMORYSTATUSEX* status);

// GlobalMemoryStatus: the same figures in the older record; sets dwLength.
void globalMemoryStatus(MEMORYSTATUS* status);

}  // namespace plat::kernel32
