/*
 * Puts the process launcher behind a COM interface and provides the class object and registration
 * for it. A launcher object holds no state of its own, so one object can end what another started:
 * both calls go to the process-wide table behind SessionLauncher. The objects and the class
 * object's callbacks share one atomic count, which tells the library whether it may be unloaded.
 */
#include "platform/plx/sessions/SessionLauncherClass.h"

#include <atomic>

#include "platform/os/base/Bstr.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/com/Registration.h"
#include "platform/plx/sessions/SessionLauncher.h"

namespace plat::plx {
namespace {

std::atomic<long> g_alive{0};

class LauncherObject final : public com::RefCounted<com::NoMemberDispatch<IPLXSessionLauncher>> {
 public:
  LauncherObject() { ++g_alive; }
  ~LauncherObject() override { --g_alive; }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The one interface pointer serves all three ids, since IPLXSessionLauncher derives from
    // IDispatch and so from IUnknown.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IPLXSessionLauncher) return E_NOINTERFACE;
    return com::handOut(static_cast<IPLXSessionLauncher*>(this), out);
  }

  HRESULT Launch(BSTR commandLine, LONG flags, LONG* result, LONG* processId) override {
    if (!result || !processId) return E_POINTER;
    *processId = 0;
    // Bad flags are reported in *result while the call itself succeeds, unlike Terminate, which
    // returns its failure directly.
    if (flags != 0) {
      *result = E_INVALIDARG;
      return S_OK;
    }
    DWORD pid = 0;
    *result = SessionLauncher::launch(plat::bstrView(commandLine), &pid);
    *processId = static_cast<LONG>(pid);
    return S_OK;
  }
  HRESULT Terminate(BSTR programFileName, LONG flags, LONG processId) override {
    // Negative ids must be refused before the cast: -1 would become 4294967295 as a DWORD.
    if (flags != 0 || processId <= 0) return E_INVALIDARG;
    return SessionLauncher::terminate(plat::bstrView(programFileName), static_cast<DWORD>(processId));
  }
};

}  // namespace

HRESULT getSessionLauncherClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_PLXSessionLauncher) return CLASS_E_CLASSNOTAVAILABLE;
  // The class object and its server locks count as alive (DllCanUnloadNow).
  const auto create = [](IUnknown*, REFIID iid, void** created) {
    return com::queryNew(new LauncherObject, iid, created);
  };
  return com::newClassObject(create, iid, object, com::Aggregation::Refused, {[] { ++g_alive; }, [] { --g_alive; }});
}

long sessionLauncherObjectsAlive() { return g_alive.load(); }

HRESULT registerSessionLauncherClass(std::u16string_view libraryPath) {
  return plat::com::registerInprocServer(CLSID_PLXSessionLauncher, libraryPath, u"Both");
}

HRESULT unregisterSessionLauncherClass() { return plat::com::unregisterClass(CLSID_PLXSessionLauncher); }

}  // namespace plat::plx
