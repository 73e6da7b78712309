// The resources built into the driver library (the device description, the metadata
// template, firmware images), found by type and number as a module's resource section
// is. A file that carries a resource registers it with a static ModuleResource; such
// files must be compiled into the library itself (not pulled from an archive), so that
// their registrations are linked.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/os/base/Types.h"

class ModuleResource {
 public:
  // type "XML" or "BINARY"; data lives as long as the library (a static array).
  ModuleResource(const char16_t* type, DWORD number, const void* data, std::size_t size);
  ModuleResource(const ModuleResource&) = delete;
  ModuleResource& operator=(const ModuleResource&) = delete;
};

// The bytes of a registered resource; false when the library carries none of that
// type and number.
bool FindModuleResource(std::u16string_view type, DWORD number, const void** data, std::size_t* size);
