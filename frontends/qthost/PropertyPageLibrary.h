// A device's property-page library (the device key's CONFIG_UI) and its five exports, as
// the device property sheet loads and calls them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/base/Guid.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Types.h"
#include "platform/os/qtbridge/NativeWindows.h"

namespace plat::qthost {

// The page's call that it has changed (value 1): the sheet enables Apply.
using PageChangedFn = void (*)(void* cookie, int value);
// The page count.
using GetHWPPCountFn = int (*)();
// 1 with a new BSTR in *name (the caller frees it with plat::bstrFree), 0 without a name.
using GetHWPPNameFn = int (*)(int index, BSTR* name);
// 1 when the page was built inside the page window, 0 when it was refused.
using CreateHWPropPageFn = int (*)(int index, void* instance, plat::user32::HWND page, void* cookie,
                                   const char16_t* classId, const char16_t* halClsid, PageChangedFn changed);
// 0 when a page could not store what it changed.
using ApplyChangesFn = int (*)(int index);
using DestroyHWPropPageFn = void (*)(int index);

class PropertyPageLibrary {
 public:
  // Loads the library named configUi: by the library search order, and when that finds
  // none, from the folder of the in-process server registered for inprocClass. Every
  // export must be there. Empty, with what went wrong in error, on failure.
  static std::optional<PropertyPageLibrary> load(std::u16string_view configUi, const GUID& inprocClass,
                                                 std::string& error);

  const std::filesystem::path& path() const { return m_module.path(); }

  GetHWPPCountFn getCount = nullptr;
  GetHWPPNameFn getName = nullptr;
  CreateHWPropPageFn createPage = nullptr;
  ApplyChangesFn applyChanges = nullptr;
  DestroyHWPropPageFn destroyPage = nullptr;

 private:
  plat::Module m_module;
};

}  // namespace plat::qthost
