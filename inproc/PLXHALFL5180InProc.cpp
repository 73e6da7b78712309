// The COM class of the in-process module and its class object.
#include "inproc/PLXHALFL5180InProc.h"

#include <new>

#include "common/ClassIds.h"
#include "inproc/InProcModule.h"

namespace {

// The GUID texts in the order of kPLXHALFL5180Classes. The order matters, because GetScannerList
// writes each index as the ID of its entry.
struct ClassIdTexts {
  std::u16string texts[10];
  ClassIdTexts() {
    for (int i = 0; i < 10; ++i) texts[i] = plat::guidToString(kPLXHALFL5180Classes[i]);
  }
};

// Built on the first call and then shared, so the GUIDs are converted once however many objects
// are created; each scanner object copies the texts.
const ClassIdTexts& ServiceClassIds() {
  static const ClassIdTexts ids;
  return ids;
}

}  // namespace

// The base is constructed before m_owner is bound, and until then a GetMemMgr call would not reach
// Embedded's override. The base constructor must therefore not ask for the memory manager.
CPLXHALFL5180InProc::Embedded::Embedded(CPLXHALFL5180InProc& owner)
    : CPLXHALScannerInProc(u"FL5180", ServiceClassIds().texts, u"FL5180IP.dll", u"FL5180QV.dll"), m_owner(owner) {}

// Raises the count that DllCanUnloadNow tests; while it is not zero, the library answers S_FALSE.
InProcModuleLockHolder::InProcModuleLockHolder() { InProcModule().Lock(); }

InProcModuleLockHolder::~InProcModuleLockHolder() { InProcModule().Unlock(); }

// The owner is still under construction when m_scanner receives it, so Embedded may only keep the
// reference here, not call through it.
CPLXHALFL5180InProc::CPLXHALFL5180InProc(IUnknown* outer) : Aggregatable(outer), m_scanner(*this) {}

CPLXHALFL5180InProc::~CPLXHALFL5180InProc() = default;

// Each cast adjusts the pointer to the base whose vtable the caller expects; returning a plain
// this for every identifier would hand out the wrong one. Four bases could each answer for
// IDispatch, and IPLXHAL is the one chosen, so a query gets the same pointer each time. An unknown
// identifier gives null.
IUnknown* CPLXHALFL5180InProc::findInterface(REFIID iid) {
  if (iid == IID_IDispatch || iid == IID_IPLXHAL) return static_cast<IPLXHAL*>(this);
  if (iid == plat::plx::IID_IPLXModule) return static_cast<plat::plx::IPLXModule*>(this);
  if (iid == plat::plx::IID_IPLXMemMgr) return static_cast<plat::plx::IPLXMemMgr*>(this);
  if (iid == plat::plx::IID_IPLXUIModule) return static_cast<plat::plx::IPLXUIModule*>(this);
  return nullptr;
}

HRESULT CPLXHALFL5180InProc::LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  return m_scanner.raw_LockScanner(lPID, lpStatus, dwTimeout);
}
HRESULT CPLXHALFL5180InProc::UnlockScanner(LONG* lpStatus) { return m_scanner.raw_UnlockScanner(lpStatus); }
HRESULT CPLXHALFL5180InProc::Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  return m_scanner.raw_Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
}
HRESULT CPLXHALFL5180InProc::Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  return m_scanner.raw_Read(strMMRasterName, strMMMetaData, lSessionBoundary);
}
HRESULT CPLXHALFL5180InProc::Configure(IUnknown* host, IUnknown* modPrecursor, IUnknown* modSuccessor,
                                       IUnknown* callback, BSTR strSettings) {
  return m_scanner.Configure(host, modPrecursor, modSuccessor, callback, strSettings);
}
HRESULT CPLXHALFL5180InProc::Produce(IUnknown* plData) { return m_scanner.Produce(plData); }
HRESULT CPLXHALFL5180InProc::CreateMMFile(BSTR name, LONG requestedSize) {
  return m_scanner.CreateMMFile(name, requestedSize);
}
HRESULT CPLXHALFL5180InProc::ReleaseMMFile(BSTR name) { return m_scanner.ReleaseMMFile(name); }
HRESULT CPLXHALFL5180InProc::DLLPath(BSTR* path) { return m_scanner.raw_DLLPath(path); }

IClassFactory* CreateInProcClassObject() {
  // Objects may be aggregated; the class object and its server locks hold the module.
  const auto create = [](IUnknown* outer, REFIID iid, void** object) -> HRESULT {
    // The nothrow new covers only a failed allocation; the constructor copies strings and can
    // still throw. The catch keeps that exception from crossing the COM boundary, and the
    // unwinding releases the module lock already taken.
    try {
      return plat::com::queryNewAggregatable(new (std::nothrow) CPLXHALFL5180InProc(outer), iid, object);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  };
  // The lambdas capture nothing and reach the module through InProcModule(), so class object locks
  // and object locks add up in one count.
  const plat::com::ModuleLock moduleLock{[] { InProcModule().Lock(); }, [] { InProcModule().Unlock(); }};
  return new (std::nothrow) plat::com::ClassObject(create, plat::com::Aggregation::Allowed, moduleLock);
}
