// The service's COM class, one identity per instance digit: each object owns one
// scanner session object and forwards the IPLXHAL methods to it; it offers a
// connection point for IPLXHALEvents that is never fired.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "common/ClassIds.h"
#include "hal/HALScannerParent.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/com/ConnectionPoint.h"
#include "platform/plx/plxhal/PLXHAL.h"

class CPLXHALScanner;
class CPLXHALScannerObject;

// The parent part of a COM object: it owns the object's session object.
class CHALScannnerT : public IHALScannerParent {
 public:
  void ReleaseScanner() override;
  void RemoveOrphanedScanners() override {}
  void DisableButtonThread(CPLXHALScanner* pScanner, DWORD dwProcessId) override;
  void EnableButtonThread(CPLXHALScanner* pScanner) override;

  // The session object for one call: a call still running keeps a swept object alive
  // until it returns, and a call arriving after the sweep finds none.
  std::shared_ptr<CPLXHALScanner> Scanner();

  CPLXHALScanner* m_pScanner = nullptr;  // names m_spScanner's object while it is held
  std::shared_ptr<CPLXHALScanner> m_spScanner;
  std::mutex m_scannerLock;

 protected:
  ~CHALScannnerT() = default;
};

// The connection point for IPLXHALEvents; it lives and counts with its container.
class CProxy_IPLXHALEvents : public IConnectionPoint {
 public:
  explicit CProxy_IPLXHALEvents(CPLXHALScannerObject& owner) : m_owner(owner) {}
  ~CProxy_IPLXHALEvents();
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** connections) override;

 private:
  CPLXHALScannerObject& m_owner;
  std::vector<std::pair<DWORD, IUnknown*>> m_sinks;
  DWORD m_nextCookie = 1;
};

// IUnknown delegates to the controlling unknown (the object may be aggregated); IDispatch
// is empty: the interface is called through its vtable, with no type information.
class CPLXHALScannerObject
    : public plat::com::Aggregatable<plat::com::EmptyDispatch<IPLXHAL>, IConnectionPointContainer>,
      public CHALScannnerT {
 public:
  // outer: the controlling unknown when aggregated.
  CPLXHALScannerObject(const CLSID& clsid, IUnknown* outer);
  ~CPLXHALScannerObject() override;

  HRESULT FinalConstruct();
  // The object's own (non-delegating) unknown.
  Inner* InnerUnknown() { return innerUnknown(); }
  const CLSID& ClassId() const { return m_clsid; }

  // IPLXHAL.
  HRESULT LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override;
  HRESULT UnlockScanner(LONG* lpStatus) override;
  HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override;
  HRESULT Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override;
  // IConnectionPointContainer.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

 private:
  IUnknown* findInterface(REFIID iid) override;
  // Tells the session object which process is calling, as the COM stand-in knows it.
  void NoteCaller(CPLXHALScanner* pScanner);

  CLSID m_clsid;
  CProxy_IPLXHALEvents m_eventsPoint;
};

// The co-classes of the ten instance digits; only the running instance's is registered.
template <int N>
class CPLXHALScannerClass : public CPLXHALScannerObject {
 public:
  explicit CPLXHALScannerClass(IUnknown* outer) : CPLXHALScannerObject(kPLXHALFL5180Classes[N], outer) {}
};
using kPD_CLS_CPLXHALSCANNER_0 = CPLXHALScannerClass<0>;
using kPD_CLS_CPLXHALSCANNER_1 = CPLXHALScannerClass<1>;
using kPD_CLS_CPLXHALSCANNER_2 = CPLXHALScannerClass<2>;
using kPD_CLS_CPLXHALSCANNER_3 = CPLXHALScannerClass<3>;
using kPD_CLS_CPLXHALSCANNER_4 = CPLXHALScannerClass<4>;
using kPD_CLS_CPLXHALSCANNER_5 = CPLXHALScannerClass<5>;
using kPD_CLS_CPLXHALSCANNER_6 = CPLXHALScannerClass<6>;
using kPD_CLS_CPLXHALSCANNER_7 = CPLXHALScannerClass<7>;
using kPD_CLS_CPLXHALSCANNER_8 = CPLXHALScannerClass<8>;
using kPD_CLS_CPLXHALSCANNER_9 = CPLXHALScannerClass<9>;

namespace hal {
// The class object of the instance digit's co-class (one reference), or null.
IClassFactory* CreateScannerClassObject(int nInstance);
}  // namespace hal
