// The bridge's module object: its lock count, the registration replacement texts, and
// the registration of the application identity, the class with its program identifiers
// and the launcher's hardware-module category, and the type library.
#pragma once

#include <map>
#include <string>

#include "common/ModuleLockCount.h"
#include "platform/os/com/Unknown.h"

// The type library FL5180TP4HALLib and the module's application identity.
inline constexpr GUID LIBID_FL5180TP4HALLib = plat::guidConstant("5C2F7B30-91E4-4D6A-B8C1-5180A7E3D2F0");
inline constexpr GUID APPID_TPFL5180 = plat::guidConstant("5C2F7B31-91E4-4D6A-B8C1-5180A7E3D2F0");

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
