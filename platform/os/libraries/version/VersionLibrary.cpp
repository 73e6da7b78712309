// "Version.dll": the version-information functions over the version records our build
// stamps into its files. File names are Windows paths, or bare names found along the
// library search order.
#include <filesystem>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/VersionResource.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/libraries/version/VersionApi.h"

#define VERSION_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::filesystem::path resolve(const char16_t* file) {
  if (!file || !*file) {
    plat::setLastError(win_error::InvalidParameter);
    return {};
  }
  auto path = plat::fs::findLibrary(file);
  if (path.empty()) plat::setLastError(win_error::FileNotFound);
  return path;
}

}  // namespace

VERSION_EXPORT DWORD GetFileVersionInfoSizeW(const char16_t* file, DWORD* handle) {
  if (handle) *handle = 0;
  const auto path = resolve(file);
  return path.empty() ? 0 : plat::VersionResource::infoSize(path);
}

VERSION_EXPORT int GetFileVersionInfoW(const char16_t* file, DWORD /*handle*/, DWORD len, void* data) {
  const auto path = resolve(file);
  return !path.empty() && plat::VersionResource::info(path, len, data);
}

VERSION_EXPORT int VerQueryValueW(const void* block, const char16_t* subBlock, void** buffer, unsigned* len) {
  if (!block || !subBlock || !buffer || !len) {
    plat::setLastError(win_error::InvalidParameter);
    return 0;
  }
  const void* value = nullptr;
  if (!plat::VersionResource::query(block, std::u16string_view(subBlock), &value, len)) return 0;
  *buffer = const_cast<void*>(value);
  return 1;
}
