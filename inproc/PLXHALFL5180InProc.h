// The module's COM class: the scanner's hardware interface (IPLXHAL) and a source module
// of the capture pipeline (IPLXModule, IPLXMemMgr, IPLXUIModule), each method forwarded
// to the embedded CPLXHALScannerInProc. Free-threaded and aggregatable.
#pragma once

#include "inproc/PLXHALScannerInProc.h"
#include "platform/os/com/ClassObject.h"

// Holds the module's lock count for the life of an object. As the first base it is made
// first and released last, after every member and base: the library is not reported
// unloadable while an object's destruction still runs its code.
class InProcModuleLockHolder {
 public:
  InProcModuleLockHolder();
  ~InProcModuleLockHolder();
  InProcModuleLockHolder(const InProcModuleLockHolder&) = delete;
  InProcModuleLockHolder& operator=(const InProcModuleLockHolder&) = delete;
};

// IUnknown delegates to the controlling unknown; IDispatch is empty, as the interfaces
// are called through their vtables.
class CPLXHALFL5180InProc
    : private InProcModuleLockHolder,
      public plat::com::Aggregatable<plat::com::EmptyDispatch<IPLXHAL>, plat::com::EmptyDispatch<plat::plx::IPLXModule>,
                                     plat::com::EmptyDispatch<plat::plx::IPLXMemMgr>,
                                     plat::com::EmptyDispatch<plat::plx::IPLXUIModule>> {
 public:
  // outer: the controlling unknown when aggregated.
  explicit CPLXHALFL5180InProc(IUnknown* outer);
  ~CPLXHALFL5180InProc() override;

  // The object's own (non-delegating) unknown.
  Inner* InnerUnknown() { return innerUnknown(); }

  // IPLXHAL (Control also serves IPLXModule).
  HRESULT LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override;
  HRESULT UnlockScanner(LONG* lpStatus) override;
  HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override;
  HRESULT Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override;
  // IPLXModule.
  HRESULT Configure(IUnknown* host, IUnknown* modPrecursor, IUnknown* modSuccessor, IUnknown* callback,
                    BSTR strSettings) override;
  HRESULT Produce(IUnknown* plData) override;
  // IPLXMemMgr.
  HRESULT CreateMMFile(BSTR name, LONG requestedSize) override;
  HRESULT ReleaseMMFile(BSTR name) override;
  // IPLXUIModule.
  HRESULT DLLPath(BSTR* path) override;

  CPLXHALScannerInProc& Scanner() { return m_scanner; }

 private:
  // The embedded logic object; its memory manager is the COM class's own interface.
  class Embedded : public CPLXHALScannerInProc {
   public:
    Embedded(CPLXHALFL5180InProc& owner);
    plat::plx::IPLXMemMgr* GetMemMgr() override { return &m_owner; }

   private:
    CPLXHALFL5180InProc& m_owner;
  };
  IUnknown* findInterface(REFIID iid) override;

  Embedded m_scanner;
};

// The class object of CPLXHALFL5180InProc (one reference), or null.
IClassFactory* CreateInProcClassObject();
