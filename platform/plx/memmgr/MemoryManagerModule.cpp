// "PLXMemMgr.dll": the memory manager's in-process server library. Activation by class
// id loads it through InprocServer32; DllRegisterServer writes those keys for itself.
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/plx/memmgr/MemoryManagerObjects.h"

#define MEMMGR_EXPORT extern "C" __attribute__((visibility("default")))

MEMMGR_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  return plat::plx::getMemoryManagerClassObject(clsid, iid, object);
}

MEMMGR_EXPORT HRESULT DllCanUnloadNow() { return plat::plx::memoryManagerObjectsAlive() == 0 ? S_OK : S_FALSE; }

MEMMGR_EXPORT HRESULT DllRegisterServer() {
  const auto self = plat::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  if (self.empty()) return E_UNEXPECTED;
  return plat::plx::registerMemoryManagerClasses(plat::toUtf16(self.string()));
}

MEMMGR_EXPORT HRESULT DllUnregisterServer() { return plat::plx::unregisterMemoryManagerClasses(); }
