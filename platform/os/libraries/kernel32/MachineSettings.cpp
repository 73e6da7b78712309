// The machine settings in the registry.
#include "platform/os/libraries/kernel32/MachineSettings.h"

#include <limits>
#include <vector>

#include "platform/os/base/Text.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"

namespace plat::kernel32 {

namespace {

using namespace plat::registry;

// Turns registry values into a Windows version and memory figures, and back. Each query opens the
// key anew, and a missing key, missing value or malformed content all end as an empty result,
// which windowsVersion replaces with the default. Version text passes through splitAtDots and then
// parseNumber for each part, while memory figures are decoded by readBytes. Writers create the key
// when needed and hand back the registry's result code.
std::optional<DWORD> parseNumber(std::u16string_view digits) {
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum. 4294967296 also
  // passes here and is turned away by the range check after the loop.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  ULONGLONG value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + static_cast<ULONGLONG>(c - u'0');
  }
  if (value > std::numeric_limits<DWORD>::max()) return std::nullopt;
  return static_cast<DWORD>(value);
}

// Empty parts are kept, so "6..1" gives "6", "", "1" and parseNumber then rejects it. The views
// point into the caller's text, which must outlive them.
std::vector<std::u16string_view> splitAtDots(std::u16string_view text) {
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find(u'.', start);
    parts.push_back(text.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start));
    if (dot == std::u16string_view::npos) return parts;
    start = dot + 1;
  }
}

bool openSettings(Key& key) {
  return Key::open(Hive::LocalMachine, kMachineSettingsKey, KEY_READ, key) == win_error::Success;
}

// A memory figure: REG_QWORD, or REG_DWORD as reg.exe writes small numbers; zero is no figure.
std::optional<ULONGLONG> readBytes(const Key& key, std::u16string_view name) {
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  if (key.getBinary(name, data, &type) != win_error::Success) return std::nullopt;
  if (!((type == REG_QWORD && data.size() == 8) || (type == REG_DWORD && data.size() == 4))) return std::nullopt;
  ULONGLONG value = 0;
  // The data is stored low byte first, so the loop runs from the last byte: 00 00 00 40 becomes
  // 0x40000000, 1 GiB.
  for (std::size_t i = data.size(); i-- > 0;) value = (value << 8) | data[i];
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<WindowsVersion> parseWindowsVersion(std::u16string_view text) {
  const auto parts = splitAtDots(text);
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  // A build that is not given stays 0, so "6.1" is 6.1.0 and not the default build 7601.
  std::optional<DWORD> numbers[3] = {DWORD{0}, DWORD{0}, DWORD{0}};
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (!(numbers[i] = parseNumber(parts[i]))) return std::nullopt;
  return WindowsVersion{*numbers[0], *numbers[1], *numbers[2]};
}

std::u16string windowsVersionText(const WindowsVersion& v) {
  return plat::toUtf16(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build));
}

std::optional<std::u16string> machineSettingText(std::u16string_view name) {
  Key key;
  std::u16string text;
  if (!openSettings(key) || key.getString(name, text) != win_error::Success) return std::nullopt;
  return text;
}

DWORD setMachineSettingText(std::u16string_view name, const std::optional<std::u16string>& text) {
  Key key;
  if (const DWORD e = Key::create(Hive::LocalMachine, kMachineSettingsKey, KEY_ALL_ACCESS, key)) return e;
  if (text) return key.setString(name, *text);
  const DWORD e = key.deleteValue(name);
  return e == win_error::FileNotFound ? win_error::Success : e;
}

WindowsVersion windowsVersion() {
  const auto text = machineSettingText(kWindowsVersionValue);
  if (!text) return {};
  return parseWindowsVersion(*text).value_or(WindowsVersion{});
}

DWORD setWindowsVersion(const std::optional<WindowsVersion>& version) {
  return setMachineSettingText(kWindowsVersionValue,
                               version ? std::optional(windowsVersionText(*version)) : std::nullopt);
}

MemorySetting memorySetting() {
  Key key;
  if (!openSettings(key)) return {};
  return {readBytes(key, kTotalMemoryValue), readBytes(key, kAvailableMemoryValue)};
}

DWORD setMemorySetting(const MemorySetting& setting) {
  // An unset optional never equals zero, so figures left out pass. This runs before the
  // transaction starts, so a refused setting touches nothing.
  if (setting.total == ULONGLONG{0} || setting.available == ULONGLONG{0} ||
      (setting.total && setting.available && *setting.available > *setting.total))
    return win_error::InvalidParameter;
  // Begun before the key is created so that both values belong to one transaction; commit is
  // reached only when both steps have succeeded.
  Transaction tx;
  if (const DWORD e = tx.status()) return e;
  Key key;
  if (const DWORD e = Key::create(Hive::LocalMachine, kMachineSettingsKey, KEY_ALL_ACCESS, key)) return e;
  for (const auto& [name, figure] :
       {std::pair{kTotalMemoryValue, setting.total}, std::pair{kAvailableMemoryValue, setting.available}}) {
    const DWORD e = figure ? key.setQword(name, *figure) : key.deleteValue(name);
    // Removing a figure that was not stored is no failure, so the loop goes on to the other one.
    if (e && e != win_error::FileNotFound) return e;
  }
  return tx.commit();
}

}  // namespace plat::kernel32
