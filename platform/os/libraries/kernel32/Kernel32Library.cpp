// "kernel32.dll": the base functions callers look up by name because older machines
// lack them. The machine's C:\Windows\SysWOW64 folder makes it a 64-bit machine.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/libraries/kernel32/Kernel32Api.h"

#define KERNEL32_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr DWORD kCallNotImplemented = 120;

// The machine's 32-bit system folder as a Windows path: 0, the error of finding the
// Windows folder, or call-not-implemented when the machine has none (a 32-bit machine).
DWORD machineWow64Folder(std::u16string& folder) {
  if (const DWORD e = plat::fs::shellFolderPath(plat::fs::ShellFolder::Windows, folder)) return e;
  folder += u"\\SysWOW64";
  std::error_code ec;
  return std::filesystem::is_directory(plat::fs::toHostPath(folder), ec) ? 0 : kCallNotImplemented;
}
}  // namespace

KERNEL32_EXPORT unsigned GetSystemWow64DirectoryW(char16_t* buffer, unsigned size) {
  std::u16string folder;
  if (const DWORD e = machineWow64Folder(folder)) {
    plat::setLastError(e);
    return 0;
  }
  const auto needed = static_cast<unsigned>(folder.size() + 1);
  if (!buffer || size < needed) return needed;
  folder.copy(buffer, folder.size());
  buffer[folder.size()] = u'\0';
  return needed - 1;
}

KERNEL32_EXPORT int IsWow64Process(void* process, int* wow64) {
  if (process != reinterpret_cast<void*>(-1) || !wow64) {
    plat::setLastError(process != reinterpret_cast<void*>(-1) ? win_error::InvalidHandle : win_error::InvalidParameter);
    return 0;
  }
  std::u16string folder;
  const DWORD e = machineWow64Folder(folder);
  if (e != 0 && e != kCallNotImplemented) {
    plat::setLastError(e);
    return 0;
  }
  *wow64 = plat::kProcessIs32Bit && e == 0 ? 1 : 0;
  return 1;
}

[[maybe_unused]] static constexpr GetSystemWow64DirectoryWFn kGetSystemWow64DirectoryW = &GetSystemWow64DirectoryW;
[[maybe_unused]] static constexpr IsWow64ProcessFn kIsWow64Process = &IsWow64Process;
