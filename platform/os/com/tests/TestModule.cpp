// An in-process server library for the activation tests: the test class through
// DllGetClassObject, and DllCanUnloadNow while no object of it lives.
#include "platform/os/com/tests/TestCalls.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != comtest::CLSID_TestServer) return CLASS_E_CLASSNOTAVAILABLE;
  return plat::com::queryNew(comtest::newTestFactory(), iid, object);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return comtest::serverState().liveObjects.load() == 0 ? S_OK : S_FALSE;
}
