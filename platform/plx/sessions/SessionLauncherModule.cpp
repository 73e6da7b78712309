// "PLXLaunch.dll": the session launcher's in-process server library. Binding a
// session moniker of the class loads it through InprocServer32; DllRegisterServer
// writes those keys for itself.
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/plx/sessions/SessionLauncherClass.h"

#define LAUNCHER_EXPORT extern "C" __attribute__((visibility("default")))

LAUNCHER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return plat::plx::getSessionLauncherClassObject(clsid, iid, object);
}

LAUNCHER_EXPORT HRESULT DllCanUnloadNow() { return plat::plx::sessionLauncherObjectsAlive() == 0 ? S_OK : S_FALSE; }

LAUNCHER_EXPORT HRESULT DllRegisterServer() {
  const auto self = plat::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  if (self.empty()) return E_UNEXPECTED;
  return plat::plx::registerSessionLauncherClass(plat::toUtf16(self.string()));
}

LAUNCHER_EXPORT HRESULT DllUnregisterServer() { return plat::plx::unregisterSessionLauncherClass(); }
