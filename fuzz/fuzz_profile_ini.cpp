// Private-profile (INI) text as the configuration panel reads and writes "HWProps.ini":
// the input is the file. Every section and key it lists is read back, then a value is
// written into it and must read back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/os/fs/ProfileFile.h"
#include "testsupport/MachineRoot.h"

namespace {

testsupport::TempMachineRoot* g_root = nullptr;
std::u16string g_file;
// A default no file holds: \uFFFF is no character.
constexpr char16_t kMissing[] = u"\uFFFF missing";

// The zero-separated names of a list answer.
std::vector<std::u16string> Names(const char16_t* buffer, DWORD length) {
  std::vector<std::u16string> names;
  std::u16string name;
  for (DWORD i = 0; i < length; ++i) {
    if (buffer[i] == u'\0') {
      names.push_back(name);
      name.clear();
    } else {
      name += buffer[i];
    }
  }
  return names;
}

// Whether the file holds a zero character (UTF-16LE with its mark, or bytes): a name with
// one in it cannot be told apart in a zero-separated list.
bool HoldsZeroCharacter(const std::uint8_t* data, std::size_t size) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    for (std::size_t i = 2; i + 1 < size; i += 2)
      if (data[i] == 0 && data[i + 1] == 0) return true;
    return false;
  }
  return std::memchr(data, 0, size) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = new testsupport::TempMachineRoot();
  std::atexit([] { delete g_root; });  // the machine root goes with the run
  g_file = plat::toUtf16((g_root->path() / "HWProps.ini").string());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plat::fs;
  {
    std::ofstream out(plat::toUtf8(g_file), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<char16_t> buffer(4096);
  const DWORD sectionsLength = getPrivateProfileString(std::nullopt, std::nullopt, u"", buffer.data(),
                                                       static_cast<DWORD>(buffer.size()), g_file);
  if (sectionsLength >= buffer.size()) __builtin_trap();
  const auto sections = Names(buffer.data(), sectionsLength);
  const bool listsWhole = !HoldsZeroCharacter(data, size);
  std::size_t reads = 0;
  for (const auto& section : sections) {
    const DWORD keysLength =
        getPrivateProfileString(section, std::nullopt, u"", buffer.data(), static_cast<DWORD>(buffer.size()), g_file);
    if (keysLength >= buffer.size()) __builtin_trap();
    for (const auto& key : Names(buffer.data(), keysLength)) {
      if (++reads > 64) break;
      char16_t small[5];
      const DWORD cut = getPrivateProfileString(section, key, u"none", small, 5, g_file);
      if (cut > 4 || small[cut] != u'\0') __builtin_trap();
      // A key the file lists is found: its value never comes back as the default.
      if (readProfileString(section, key, kMissing, g_file) == kMissing && listsWhole) __builtin_trap();
      getPrivateProfileInt(section, key, -1, g_file);
    }
  }
  // The panel's own write, then its read.
  constexpr char16_t kSection[] = u"TWAIN";
  constexpr char16_t kKey[] = u"DriversProfile";
  if (writePrivateProfileString(kSection, kKey, u"Last Used", g_file)) {
    if (readProfileString(kSection, kKey, u"", g_file) != u"Last Used") __builtin_trap();
    writePrivateProfileString(kSection, kKey, std::nullopt, g_file);
    writePrivateProfileString(kSection, std::nullopt, std::nullopt, g_file);
  }
  return 0;
}
