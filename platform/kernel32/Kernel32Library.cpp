// "kernel32.dll": the base functions callers look up by name because older machines
// lack them. The machine's C:\Windows\SysWOW64 folder makes it a 64-bit machine.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/LastError.h"
#include "platform/fs/Paths.h"
#include "platform/fs/ShellFolders.h"
#include "platform/kernel32/Kernel32Api.h"

// C linkage keeps the plain name that a lookup by name needs, and default visibility exports it
// even when the build hides symbols.
#define KERNEL32_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr DWORD kCallNotImplemented = 120;
}

KERNEL32_EXPORT unsigned GetSystemWow64DirectoryW(char16_t* buffer, unsigned size) {
  std::u16string folder;
  // Only the Windows folder is asked for. shellFolderPath creates what it returns, so asking it
  // for SysWOW64 would make the test below succeed on every machine.
  if (const DWORD e = plat::fs::shellFolderPath(plat::fs::ShellFolder::Windows, folder)) {
    plat::setLastError(e);
    return 0;
  }
  folder += u"\\SysWOW64";
  std::error_code ec;
  if (!std::filesystem::is_directory(plat::fs::toHostPath(folder), ec)) {
    plat::setLastError(kCallNotImplemented);
    return 0;
  }
  // "C:\Windows\SysWOW64" has 19 characters, so needed is 20: a size of 19 returns 20 and writes
  // nothing, a size of 20 returns 19.
  const auto needed = static_cast<unsigned>(folder.size() + 1);
  if (!buffer || size < needed) return needed;
  folder.copy(buffer, folder.size());
  buffer[folder.size()] = u'\0';
  return needed - 1;
}

KERNEL32_EXPORT int IsWow64Process(void* process, int* wow64) {
  // Only -1, the pseudo handle of the current process, is accepted. A wrong handle is reported
  // ahead of a null wow64.
  if (process != reinterpret_cast<void*>(-1) || !wow64) {
    plat::setLastError(process != reinterpret_cast<void*>(-1) ? win_error::InvalidHandle : win_error::InvalidParameter);
    return 0;
  }
  std::u16string windows;
  if (const DWORD e = plat::fs::shellFolderPath(plat::fs::ShellFolder::Windows, windows)) {
    plat::setLastError(e);
    return 0;
  }
  std::error_code ec;
  const bool machineIs64Bit = std::filesystem::is_directory(plat::fs::toHostPath(windows + u"\\SysWOW64"), ec);
  *wow64 = sizeof(void*) == 4 && machineIs64Bit ? 1 : 0;
  // This is the success of the call; the answer itself is in *wow64.
  return 1;
}

// These typed pointers stop the build if a function no longer matches its declared pointer type.
[[maybe_unused]] static constexpr GetSystemWow64DirectoryWFn kGetSystemWow64DirectoryW = &GetSystemWow64DirectoryW;
[[maybe_unused]] static constexpr IsWow64ProcessFn kIsWow64Process = &IsWow64Process;
