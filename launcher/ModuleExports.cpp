// The five entry points of TPFL5180.dll, and the module object's set-up when the library
// is loaded: a library whose module object could not be set up serves nothing, as a
// refused load would.
#include "common/ClassIds.h"
#include "launcher/FL5180Scanner.h"
#include "launcher/TP4HALModule.h"
#include "platform/os/base/Text.h"

#define TP4HAL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool g_bModuleReady = false;

struct ModuleDetach {
  ~ModuleDetach() { TP4HALModule().Term(); }
};

__attribute__((constructor)) void ModuleAttach() {
  g_bModuleReady = TP4HALModule().Init();
  static ModuleDetach detach;
}

HRESULT Register(bool bPerUser) {
  if (!g_bModuleReady) return E_UNEXPECTED;
  return TP4HALModule().RegisterServer(bPerUser);
}

HRESULT Unregister(bool bPerUser) {
  if (!g_bModuleReady) return E_UNEXPECTED;
  return TP4HALModule().UnregisterServer(bPerUser);
}

}  // namespace

TP4HAL_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!g_bModuleReady) return E_UNEXPECTED;
  if (clsid != CLSID_FL5180_Scanner) return CLASS_E_CLASSNOTAVAILABLE;
  return plat::com::queryNew(CreateFL5180ClassObject(), iid, object);
}

TP4HAL_EXPORT HRESULT DllCanUnloadNow() { return TP4HALModule().GetLockCount() == 0 ? S_OK : S_FALSE; }

TP4HAL_EXPORT HRESULT DllRegisterServer() { return Register(false); }

TP4HAL_EXPORT HRESULT DllUnregisterServer() { return Unregister(false); }

// "user" (in any case) registers in the current user's classes.
TP4HAL_EXPORT HRESULT DllInstall(int bInstall, const char16_t* pszCmdLine) {
  const bool perUser = pszCmdLine && plat::iequals(std::u16string_view(pszCmdLine), u"user");
  if (!bInstall) return Unregister(perUser);
  const HRESULT hr = Register(perUser);
  if (FAILED(hr)) Unregister(perUser);
  return hr;
}
