// The in-process server module object: the lock count that keeps the library loaded,
// the registration replacement texts, and the registration of the application identity,
// the class with its program identifiers and category, and the type library.
#pragma once

#include <map>
#include <string>

#include "common/ClassIds.h"
#include "common/ModuleLockCount.h"
#include "platform/os/com/Unknown.h"

// The module's own identities (the class's is CLSID_PLXHALFL5180InProc).
inline constexpr GUID APPID_PLXHALFL5180InProc = plat::guidConstant("7E0D6C51-3A84-4F2B-9C1E-5B2A60D4F817");
inline constexpr GUID LIBID_PLXHALFL5180InProcLib = plat::guidConstant("7E0D6C52-3A84-4F2B-9C1E-5B2A60D4F817");

class CPLXHALFL5180InProcModule : public CModuleLockCount {
 public:
  // Fills the replacement texts; false when the module's own path cannot be found.
  bool Init();
  void Term();

  // Registration of the module's scripts, categories and type library, in the
  // machine's classes or the current user's.
  HRESULT RegisterServer(bool bPerUser);
  HRESULT UnregisterServer(bool bPerUser);

  // A replacement text by name ("" when unknown).
  std::u16string Replacement(const std::u16string& name) const;

 private:
  std::map<std::u16string, std::u16string> m_replacements;
};

CPLXHALFL5180InProcModule& InProcModule();
