// Full key paths as text ("HKLM\Software\Merrowind"): the hive and the path below it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "RegistryTypes.h"

namespace plat::registry {

struct KeyPath {
  Hive hive;
  std::u16string path;  // below the hive, possibly empty
};

// Accepts HKLM, HKCU, HKCR, HKU and the long HKEY_... names, in any case, followed by
// nothing or "\" and the path. Nothing for any other text.
std::optional<KeyPath> parseKeyPath(std::u16string_view text);

// The long name of a hive ("HKEY_LOCAL_MACHINE").
std::u16string hiveName(Hive hive);

}  // namespace plat::registry
