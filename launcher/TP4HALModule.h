// The bridge's module object: its lock count, the registration replacement texts, and
// the registration of the application identity, the class with its program identifiers
// and the launcher's hardware-module category, and the type library.
#pragma once

#include <map>
#include <string>

#include "common/ModuleLockCount.h"
#include "platform/com/Unknown.h"

class CTP4HALModule : public CModuleLockCount {
 public:
  // Fills the replacement texts; false when the module's own file cannot be found.
  bool Init();
  void Term();

  const GUID& TypeLibId() const;

  // Registration in the machine's classes or the current user's; the reverse removes
  // the class, the program identifiers, the type library and the application identity
  // and keeps the CLSID and AppID roots.
  HRESULT RegisterServer(bool bPerUser);
  HRESULT UnregisterServer(bool bPerUser);

  // A replacement text by name ("" when unknown).
  std::u16string Replacement(const std::u16string& name) const;

 private:
  std::map<std::u16string, std::u16string> m_replacements;
};

CTP4HALModule& TP4HALModule();
