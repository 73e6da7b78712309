/*
 * Exposes SessionLauncher through COM: getSessionLauncherClassObject hands out a LauncherFactory,
 * whose CreateInstance makes LauncherObjects that forward Launch and Terminate. Objects of both
 * classes and server locks share the g_alive count, which sessionLauncherObjectsAlive reports. The
 * IDispatch methods resolve no names and invoke nothing, so callers must use the interface's own
 * methods directly.
 */
#include "platform/plx/SessionLauncherClass.h"

#include <atomic>

#include "platform/base/Bstr.h"
#include "platform/com/Registration.h"
#include "platform/plx/SessionLauncher.h"

namespace plat::plx {
namespace {

std::atomic<long> g_alive{0};

class LauncherObject final : public IPLXSessionLauncher {
 public:
  LauncherObject() { ++g_alive; }
  ~LauncherObject() { --g_alive; }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IPLXSessionLauncher) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IPLXSessionLauncher*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    // The decision uses the value returned by the atomic decrement, so only one thread can see
    // zero and delete; reading m_refs again could race with another Release.
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, char16_t**, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }

  // The launch outcome travels in *result while the method itself returns S_OK, even when nonzero
  // flags are rejected with E_INVALIDARG. Only a null output pointer fails the call.
  HRESULT Launch(BSTR commandLine, LONG flags, LONG* result, LONG* processId) override {
    if (!result || !processId) return E_POINTER;
    *processId = 0;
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
    // The sign is checked before the cast to DWORD, where -1 would turn into 4294967295. Unlike
    // Launch, failures here are the method's own return value.
    if (flags != 0 || processId <= 0) return E_INVALIDARG;
    return SessionLauncher::terminate(plat::bstrView(programFileName), static_cast<DWORD>(processId));
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

class LauncherFactory final : public IClassFactory {
 public:
  LauncherFactory() { ++g_alive; }
  ~LauncherFactory() { --g_alive; }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* launcher = new LauncherObject();
    const HRESULT hr = launcher->QueryInterface(iid, object);
    // Drops the creation reference. After a successful query the count goes 1, 2, 1 and the caller
    // owns what remains; after a failed one it reaches zero and the object deletes itself.
    launcher->Release();
    return hr;
  }
  HRESULT LockServer(int lock) override {
    // A lock weighs as much as a live object, so each one needs a matching unlock before the count
    // can return to zero.
    lock ? ++g_alive : --g_alive;
    return S_OK;
  }

 private:
  std::atomic<ULONG> m_refs{1};
};

}  // namespace

HRESULT getSessionLauncherClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (clsid != CLSID_PLXSessionLauncher) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new LauncherFactory();
  const HRESULT hr = factory->QueryInterface(iid, object);
  factory->Release();
  return hr;
}

long sessionLauncherObjectsAlive() { return g_alive.load(); }

HRESULT registerSessionLauncherClass(std::u16string_view libraryPath) {
  // "Both" lets COM create the object directly in single-threaded or multithreaded apartments,
  // which is why the reference counts are atomic.
  return plat::com::registerInprocServer(CLSID_PLXSessionLauncher, libraryPath, u"Both");
}

HRESULT unregisterSessionLauncherClass() { return plat::com::unregisterClass(CLSID_PLXSessionLauncher); }

}  // namespace plat::plx
