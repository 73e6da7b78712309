// Settings that stand for the machine's Windows release and its memory, kept as values of
// the machine's registry key HKLM\SYSTEM\StandInMachine (shared by both registry views) and
// read at every query, so that a change takes effect at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/base/Types.h"

namespace plat::kernel32 {

inline constexpr char16_t kMachineSettingsKey[] = u"SYSTEM\\StandInMachine";
inline constexpr char16_t kWindowsVersionValue[] = u"WindowsVersion";            // REG_SZ "MAJOR.MINOR[.BUILD]"
inline constexpr char16_t kTotalMemoryValue[] = u"TotalPhysicalMemory";          // REG_QWORD bytes
inline constexpr char16_t kAvailableMemoryValue[] = u"AvailablePhysicalMemory";  // REG_QWORD bytes

// A text setting (REG_SZ or REG_EXPAND_SZ) of the machine settings key; nothing when the
// key or the value is missing or of another type.
std::optional<std::u16string> machineSettingText(std::u16string_view name);
// Stores the text as REG_SZ, or removes the setting for nothing (a missing one is no
// error). Returns a registry result.
DWORD setMachineSettingText(std::u16string_view name, const std::optional<std::u16string>& text);

struct WindowsVersion {
  DWORD major = 6;
  DWORD minor = 1;
  DWORD build = 7601;
  bool operator==(const WindowsVersion&) const = default;
};

// "MAJOR.MINOR" or "MAJOR.MINOR.BUILD", decimal numbers that fit in 32 bits (the build is
// 0 when not given); nothing for any other text.
std::optional<WindowsVersion> parseWindowsVersion(std::u16string_view text);
std::u16string windowsVersionText(const WindowsVersion& version);

// The machine's Windows version; the default (6.1.7601) when the setting is missing or
// not of the form above.
WindowsVersion windowsVersion();
// Stores the version, or removes the setting (back to the default) for nothing.
// Returns a registry result.
DWORD setWindowsVersion(const std::optional<WindowsVersion>& version);

// The machine's physical memory in bytes, each figure unset when its value is missing, of
// another type than REG_QWORD or REG_DWORD, or zero.
struct MemorySetting {
  std::optional<ULONGLONG> total;
  std::optional<ULONGLONG> available;
};
MemorySetting memorySetting();
// Stores the figures given and removes the others. Zero, or an available figure above the
// total, is InvalidParameter and changes nothing; otherwise a registry result.
DWORD setMemorySetting(const MemorySetting& setting);

}  // namespace plat::kernel32
