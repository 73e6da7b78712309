// What an in-process server's registration scripts do to the registry: keys with their
// default and named string values written below the machine's or the current user's
// classes, trees removed when present, all under the system's default locale.
#pragma once

#include <locale.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/os/base/Types.h"
#include "platform/os/registry/Key.h"

// The classes of the current user ("HKCU\Software\Classes") or of the machine
// ("HKLM\Software\Classes").
inline plat::registry::Hive ClassesHive(bool bPerUser) {
  return bPerUser ? plat::registry::Hive::CurrentUser : plat::registry::Hive::LocalMachine;
}

// One key of a script: its path below the classes root, its default value (none when
// null) and its named string values.
struct ScriptKey {
  std::u16string path;
  const char16_t* defaultValue;
  std::vector<std::pair<std::u16string, std::u16string>> values;
};

// Creates the key and writes its values. An HRESULT of the registry's result.
HRESULT WriteScriptKey(plat::registry::Hive hive, const ScriptKey& k);

// Deletes parent\name below the classes root with everything below it; S_OK when it is
// not there.
HRESULT DeleteClassesTree(plat::registry::Hive hive, const std::u16string& parent, const std::u16string& name);

// The thread's locale set to the system default for the life of a registration, then restored.
class SystemLocaleScope {
 public:
  SystemLocaleScope();
  ~SystemLocaleScope();
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  locale_t m_system;
  locale_t m_previous = nullptr;
};
