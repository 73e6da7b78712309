// The five entry points of FL5180IP.dll, and the work done when the library is loaded
// and unloaded.
#include "common/ClassIds.h"
#include "common/Diagnostics.h"
#include "common/Utilities.h"
#include "inproc/InProcModule.h"
#include "inproc/PLXHALFL5180InProc.h"
#include "platform/os/base/Text.h"

#define INPROC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool g_bModuleReady = false;

// The unload work. Made after the module object and the diagnostics state, so that it
// runs before they are destroyed: no diagnostics thread outlives the library's code.
struct ModuleDetach {
  ~ModuleDetach() {
    StopDiagnostics();
    InProcModule().Term();
  }
};

__attribute__((constructor)) void ModuleAttach() {
  DiagnosticsModuleLock();
  // This function lies inside the library: its address is the library's instance handle.
  SetModuleInstance(reinterpret_cast<const void*>(&ModuleAttach));
  InitModulePaths(u"Merrowind2010");
  g_bModuleReady = InProcModule().Init();
  static ModuleDetach detach;
}

// Registration and its undoing, in the current user's classes when bPerUser, else the
// machine's. The choice travels with the call, so concurrent calls do not share it.
HRESULT Register(bool bPerUser) {
  if (!g_bModuleReady) return E_UNEXPECTED;
  // The interfaces' proxy and stub are built into the platform's marshalling: nothing to write.
  return InProcModule().RegisterServer(bPerUser);
}

HRESULT Unregister(bool bPerUser) {
  if (!g_bModuleReady) return E_UNEXPECTED;
  return InProcModule().UnregisterServer(bPerUser);
}

}  // namespace

INPROC_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // A library whose module object could not be set up serves nothing (its load counts as refused).
  if (!g_bModuleReady) return E_UNEXPECTED;
  StartDiagnostics(u"Merrowind", u"FL5180IPHAL");
  if (clsid != CLSID_PLXHALFL5180InProc) return CLASS_E_CLASSNOTAVAILABLE;
  return plat::com::queryNew(CreateInProcClassObject(), iid, object);
}

INPROC_EXPORT HRESULT DllCanUnloadNow() {
  if (InProcModule().GetLockCount() != 0) return S_FALSE;
  StopDiagnostics();
  return S_OK;
}

INPROC_EXPORT HRESULT DllRegisterServer() { return Register(false); }

INPROC_EXPORT HRESULT DllUnregisterServer() { return Unregister(false); }

INPROC_EXPORT HRESULT DllInstall(int bInstall, const char16_t* pszCmdLine) {
  const bool perUser = pszCmdLine && plat::iequals(std::u16string_view(pszCmdLine), u"user");
  HRESULT hr;
  if (bInstall) {
    hr = Register(perUser);
    if (FAILED(hr)) Unregister(perUser);
  } else {
    hr = Unregister(perUser);
  }
  return hr;
}
