// Version and memory status from the machine's settings and the host's own figures.
#include "platform/os/libraries/kernel32/SystemInfo.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string>

#include "platform/os/base/LastError.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"

namespace plat::kernel32 {

namespace {

// The user address space Windows gives a process: 2 GiB less 128 KiB for a 32-bit one
// (not large-address aware), 128 TiB less 128 KiB for a 64-bit one.
constexpr ULONGLONG kUserAddressSpace = sizeof(void*) == 4 ? 0x7FFE0000ull : 0x7FFFFFFE0000ull;

// All figures are in bytes, and they stay 0 when sysinfo fails.
struct HostMemory {
  ULONGLONG totalPhys = 0;
  ULONGLONG availPhys = 0;
  ULONGLONG totalSwap = 0;
  ULONGLONG freeSwap = 0;
};

// MemAvailable of /proc/meminfo in bytes: what can be given to programs without swapping.
std::optional<ULONGLONG> hostAvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long kib = 0;
    // Only the line with this label yields a number, given in KiB: 2048 becomes 2097152 bytes.
    // Without the file or the line the caller keeps its own estimate.
    if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) return kib * 1024;
  }
  return std::nullopt;
}

HostMemory hostMemory() {
  HostMemory m;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    // sysinfo counts in blocks of mem_unit bytes; a unit of 0 is taken as 1 so the figures do not
    // vanish.
    const ULONGLONG unit = info.mem_unit ? info.mem_unit : 1;
    m.totalPhys = static_cast<ULONGLONG>(info.totalram) * unit;
    // Widened before the addition, because unsigned long has 32 bits in a 32-bit process and the
    // sum could wrap.
    m.availPhys = (static_cast<ULONGLONG>(info.freeram) + info.bufferram) * unit;
    m.totalSwap = static_cast<ULONGLONG>(info.totalswap) * unit;
    m.freeSwap = static_cast<ULONGLONG>(info.freeswap) * unit;
  }
  // Preferred over free plus buffer memory because it also counts page cache that can be
  // reclaimed.
  if (const auto available = hostAvailableMemory()) m.availPhys = *available;
  m.availPhys = std::min(m.availPhys, m.totalPhys);
  return m;
}

// The bytes of the user address space this process has mapped.
ULONGLONG mappedAddressSpace() {
  std::ifstream in("/proc/self/maps");
  std::string line;
  ULONGLONG mapped = 0;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0;
    // Skipping ranges that start at or above the limit also keeps the subtraction below from
    // wrapping. A range that crosses the limit counts up to it.
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2 || start >= kUserAddressSpace) continue;
    mapped += std::min<ULONGLONG>(end, kUserAddressSpace) - start;
  }
  return mapped;
}

MEMORYSTATUSEX currentStatus() {
  const HostMemory host = hostMemory();
  const MemorySetting setting = memorySetting();
  MEMORYSTATUSEX s{};
  s.dwLength = sizeof s;
  s.ullTotalPhys = setting.total.value_or(host.totalPhys);
  // The two figures may come from different sources: a set total of 1 GiB with 8 GiB available on
  // the host gives 1 GiB available and a load of 0.
  s.ullAvailPhys = std::min(setting.available.value_or(host.availPhys), s.ullTotalPhys);
  // 4 GiB in total with 1 GiB available gives 75; fractions are dropped, and a total of 0 avoids
  // the division.
  s.dwMemoryLoad = s.ullTotalPhys ? static_cast<DWORD>((s.ullTotalPhys - s.ullAvailPhys) * 100 / s.ullTotalPhys) : 0;
  s.ullTotalPageFile = s.ullTotalPhys + host.totalSwap;
  s.ullAvailPageFile = s.ullAvailPhys + std::min(host.freeSwap, host.totalSwap);
  s.ullTotalVirtual = kUserAddressSpace;
  s.ullAvailVirtual = kUserAddressSpace - std::min(mappedAddressSpace(), kUserAddressSpace);
  s.ullAvailExtendedVirtual = 0;
  return s;
}

// In a 32-bit process 5 GiB becomes 4294967295; in a 64-bit one every value passes unchanged.
SIZE_T saturated(ULONGLONG v) {
  return v > std::numeric_limits<SIZE_T>::max() ? std::numeric_limits<SIZE_T>::max() : static_cast<SIZE_T>(v);
}

}  // namespace

bool getVersionExA(OSVERSIONINFOA* info) {
  if (!info) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  // Checked before any field is written, since a caller with another size may have a smaller
  // record.
  if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    setLastError(win_error::InsufficientBuffer);
    return false;
  }
  const WindowsVersion v = windowsVersion();
  info->dwMajorVersion = v.major;
  info->dwMinorVersion = v.minor;
  info->dwBuildNumber = v.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  return true;
}

bool globalMemoryStatusEx(MEMORYSTATUSEX* status) {
  // The caller's dwLength must be read before the assignment below overwrites the whole record.
  if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    setLastError(win_error::InvalidParameter);
    return false;
  }
  *status = currentStatus();
  return true;
}

// Unlike globalMemoryStatusEx, it does not check dwLength, and a null record is ignored without
// setting the last error.
void globalMemoryStatus(MEMORYSTATUS* status) {
  if (!status) return;
  const MEMORYSTATUSEX s = currentStatus();
  status->dwLength = sizeof(MEMORYSTATUS);
  status->dwMemoryLoad = s.dwMemoryLoad;
  status->dwTotalPhys = saturated(s.ullTotalPhys);
  status->dwAvailPhys = saturated(s.ullAvailPhys);
  status->dwTotalPageFile = saturated(s.ullTotalPageFile);
  status->dwAvailPageFile = saturated(s.ullAvailPageFile);
  status->dwTotalVirtual = saturated(s.ullTotalVirtual);
  status->dwAvailVirtual = saturated(s.ullAvailVirtual);
}

}  // namespace plat::kernel32
