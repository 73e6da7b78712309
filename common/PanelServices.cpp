// A file's version text through the version library, and the power-off switch.
#include "common/PanelServices.h"

#include <cstring>
#include <vector>

#include "platform/os/base/Format.h"
#include "platform/os/base/Module.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/registry/Key.h"

namespace {

// The version library's entry points, bound by name.
using GetFileVersionInfoSizeFn = DWORD (*)(const char16_t* file, DWORD* handle);
using GetFileVersionInfoFn = int (*)(const char16_t* file, DWORD handle, DWORD size, void* data);
using VerQueryValueFn = int (*)(const void* block, const char16_t* subBlock, void** buffer, unsigned* length);

constexpr char16_t kUnknownVersion[] = u"X, X, X, X";

}  // namespace

// The result starts as the unknown text and is replaced only once a value has been found inside
// the block, so each early return gives the same answer.
std::u16string GetFileVersionString(const std::u16string& filePath) {
  std::u16string result = kUnknownVersion;
  try {
    plat::Module library = plat::fs::loadLibrary(u"Version.dll");
    if (!library) return result;
    const auto sizeFn = reinterpret_cast<GetFileVersionInfoSizeFn>(library.symbol("GetFileVersionInfoSizeW"));
    const auto infoFn = reinterpret_cast<GetFileVersionInfoFn>(library.symbol("GetFileVersionInfoW"));
    const auto queryFn = reinterpret_cast<VerQueryValueFn>(library.symbol("VerQueryValueW"));
    if (!sizeFn || !infoFn || !queryFn) return result;

    DWORD handle = 0;
    const DWORD size = sizeFn(filePath.c_str(), &handle);
    if (size == 0) return result;
    // queryFn hands back pointers into this block, not copies, so it must stay alive and unresized
    // until the text has been read out.
    std::vector<unsigned char> block(size, 0);
    if (!infoFn(filePath.c_str(), handle, size, block.data())) return result;

    void* translation = nullptr;
    unsigned translationLength = 0;
    // The table holds pairs of a 16-bit language and a 16-bit code page. Only the first pair is
    // used, and fewer than 4 bytes would not hold one.
    if (!queryFn(block.data(), u"\\VarFileInfo\\Translation", &translation, &translationLength) || !translation ||
        translationLength < 4)
      return result;
    WORD language = 0;
    WORD codePage = 0;
    std::memcpy(&language, translation, 2);
    std::memcpy(&codePage, static_cast<const unsigned char*>(translation) + 2, 2);

    // Both numbers are padded to four hex digits: language 0x0409 with code page 0x04B0 gives
    // \StringFileInfo\040904b0\FileVersion.
    const std::u16string key = plat::format(u"\\StringFileInfo\\%04x%04x\\FileVersion", static_cast<unsigned>(language),
                                            static_cast<unsigned>(codePage));
    void* value = nullptr;
    unsigned valueLength = 0;
    if (queryFn(block.data(), key.c_str(), &value, &valueLength) && value && valueLength > 0) {
      // The value is at most valueLength characters and ends at its first zero; the
      // block's bounds are checked as well.
      const auto* begin = static_cast<const unsigned char*>(value);
      if (begin >= block.data() && begin < block.data() + block.size()) {
        // Whole characters from the value to the end of the block: 101 bytes give 50, so a
        // valueLength of 60 reads only 50.
        const std::size_t available = (block.data() + block.size() - begin) / 2;
        const std::size_t limit = std::min<std::size_t>(valueLength, available);
        std::u16string text;
        for (std::size_t i = 0; i < limit; ++i) {
          char16_t c;
          std::memcpy(&c, begin + 2 * i, 2);
          if (c == 0) break;
          text += c;
        }
        // A value whose first character is zero gives an empty string here, not the unknown text.
        result = text;
      }
    }
  } catch (...) {
    result = kUnknownVersion;
  }
  return result;
}

bool IsPowerOffDisabled() {
  using namespace plat::registry;
  Key key;
  // The 64-bit registry view is requested explicitly, so 32-bit and 64-bit builds read the same
  // key. A key that cannot be opened counts as not disabled.
  if (Key::open(Hive::LocalMachine, u"software\\merrowind", KEY_READ | KEY_WOW64_64KEY, key) != win_error::Success)
    return false;
  BYTE data[4] = {0, 0, 0, 0};
  DWORD size = sizeof data;
  DWORD type = 0;
  if (key.queryValue(u"DisablePowerOff", &type, data, &size) != win_error::Success) return false;
  DWORD value = 0;
  std::memcpy(&value, data, sizeof value);
  return value != 0;
}
