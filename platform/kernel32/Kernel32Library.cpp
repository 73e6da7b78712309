// "kernel32.dll": the base functions callers look up by name because older machines
// lack them. The machine's C:\Windows\SysWOW64 folder makes it a 64-bit machine.
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/base/LastError.h"
#include "platform/fs/Paths.h"
#include "platform/fs/ShellFolders.h"
#include "platform/kernel32/Kernel32Api.h"

#define KERNEL32_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr DWORD kCallNotImplemented = 120;
}

KERNEL32_EXPORT unsigned GetSystemWow64DirectoryW(char16_t* buffer, unsigned size) {
  std::u16string folder;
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
  const auto needed = static_cast<unsigned>(folder.size() + 1);
  if (!buffer || size < needed) return needed;
  folder.copy(buffer, folder.size());
  buffer[folder.size()] = u'\0';
  return needed - 1;
}

[[maybe_unused]] static constexpr GetSystemWow64DirectoryWFn kGetSystemWow64DirectoryW = &GetSystemWow64DirectoryW;
