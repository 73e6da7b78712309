// The COM class of the service: creation with its session object, forwarding of the
// IPLXHAL methods, the never-fired connection point, and the class objects.
#include "hal/PLXHALScannerObject.h"

#include <new>

#include "hal/PLXHALScanner.h"
#include "hal/ServiceModule.h"
#include "platform/os/com/CallContext.h"

namespace {

// Gives each COM object a session object of its own and passes the IPLXHAL calls on to it.
// CreateScanner makes the object, holds a reference and runs FinalConstruct, which builds the
// session object and enters it in the module's client list. A call then takes its own shared_ptr
// from Scanner(), notes the calling process and forwards. ReleaseScanner takes the session object
// back out, entering the list lock before m_scannerLock; code that needs both must keep that
// order. The module is locked from an object's constructor to its destructor.
CPLXHALServiceModuleT* Module() { return CPLXHALServiceModuleT::Instance(); }

}  // namespace

std::shared_ptr<CPLXHALScanner> CHALScannnerT::Scanner() {
  // Copying a shared_ptr while another thread moves from it is a data race, so the copy is made
  // under the lock that ReleaseScanner takes for the move.
  std::lock_guard guard(m_scannerLock);
  return m_spScanner;
}

// Called by the sweep (which holds the client list) and by the COM object's end. The
// object leaves the list under the list lock, so only one of them takes it; it is
// destroyed once no call on the COM object uses it any more.
void CHALScannnerT::ReleaseScanner() {
  // Declared outside the locked parts, so that if this is the last reference the session object is
  // destroyed at the end of the function, with m_scannerLock and this call's hold on the list lock
  // both given up.
  std::shared_ptr<CPLXHALScanner> scanner;
  CPLXHALServiceModuleT* module = Module();
  // The sweep arrives with the list already locked by its own thread, so this is then a nested
  // enter that needs the matching leave below.
  if (module) module->m_csScanners.enter();
  {
    std::lock_guard guard(m_scannerLock);
    scanner = std::move(m_spScanner);
    m_spScanner.reset();
    m_pScanner = nullptr;
  }
  // A second call finds scanner null and leaves the list alone. The raw pointer is still good
  // here, because the local reference holds the object.
  if (scanner && module) module->RemoveScanner(scanner.get());
  if (module) module->m_csScanners.leave();
}

void CHALScannnerT::DisableButtonThread(CPLXHALScanner* pScanner, DWORD dwProcessId) {
  if (CPLXHALServiceModuleT* module = Module()) module->DisableButtonThread(pScanner, dwProcessId);
}

void CHALScannnerT::EnableButtonThread(CPLXHALScanner* pScanner) {
  if (CPLXHALServiceModuleT* module = Module()) module->EnableButtonThread(pScanner);
}

// Connection point.

CProxy_IPLXHALEvents::~CProxy_IPLXHALEvents() {
  // Gives back the references that Advise stored and no Unadvise has released.
  for (auto& sink : m_sinks) sink.second->Release();
}

// The connection point has an identity of its own: IUnknown asked for here yields the point, not
// the container, and the container's interfaces are not answered.
HRESULT CProxy_IPLXHALEvents::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// The point is a member of the COM object and cannot be deleted alone, so a reference to it has to
// keep the whole object alive.
ULONG CProxy_IPLXHALEvents::AddRef() { return m_owner.AddRef(); }
ULONG CProxy_IPLXHALEvents::Release() { return m_owner.Release(); }

HRESULT CProxy_IPLXHALEvents::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = IID_IPLXHALEvents;
  return S_OK;
}

HRESULT CProxy_IPLXHALEvents::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (!container) return E_POINTER;
  *container = &m_owner;
  m_owner.AddRef();
  return S_OK;
}

HRESULT CProxy_IPLXHALEvents::Advise(IUnknown* sink, DWORD* cookie) {
  if (!sink || !cookie) return E_POINTER;
  *cookie = 0;
  // Holds the reference that QueryInterface returns. Once stored in m_sinks it belongs to the
  // list; on a failed store it is released here.
  IUnknown* events = nullptr;
  if (FAILED(sink->QueryInterface(IID_IPLXHALEvents, reinterpret_cast<void**>(&events))) || !events)
    return CONNECT_E_CANNOTCONNECT;
  try {
    // The cookie moves on only after the entry is stored, so a failed store uses none up: the
    // first sink gets 1, the next 2, while a refused sink leaves 0 in *cookie.
    m_sinks.emplace_back(m_nextCookie, events);
  } catch (...) {
    events->Release();
    return E_OUTOFMEMORY;
  }
  *cookie = m_nextCookie++;
  return S_OK;
}

HRESULT CProxy_IPLXHALEvents::Unadvise(DWORD cookie) {
  for (auto it = m_sinks.begin(); it != m_sinks.end(); ++it) {
    if (it->first == cookie) {
      IUnknown* sink = it->second;
      // The entry goes before the Release, because Release runs the sink's code, which may call
      // back into this list; the iterator is no longer needed by then.
      m_sinks.erase(it);
      sink->Release();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT CProxy_IPLXHALEvents::EnumConnections(IEnumConnections** connections) {
  if (connections) *connections = nullptr;
  return E_NOTIMPL;
}

// The object.

CPLXHALScannerObject::CPLXHALScannerObject(const CLSID& clsid, IUnknown* outer)
    : Aggregatable(outer), m_clsid(clsid), m_eventsPoint(*this) {
  // The matching Unlock is in the destructor, which also runs for an object whose FinalConstruct
  // failed, so the count stays balanced.
  if (CPLXHALServiceModuleT* module = Module()) module->Lock();
}

CPLXHALScannerObject::~CPLXHALScannerObject() {
  // An exception that left a destructor would end the process.
  try {
    ReleaseScanner();
  } catch (...) {
  }
  // Comes after ReleaseScanner, which still uses the module's client list.
  if (CPLXHALServiceModuleT* module = Module()) module->Unlock();
}

// Runs once, with a reference held and before an interface is handed out. On failure the object
// has no session object and CreateScanner drops it.
HRESULT CPLXHALScannerObject::FinalConstruct() {
  CPLXHALServiceModuleT* module = Module();
  if (!module) return E_UNEXPECTED;
  try {
    auto scanner = std::make_shared<CPLXHALScanner>(this, module->m_strSymbolicName, module->m_strLLDName,
                                                    module->m_strFirmwareUpdater, false);
    {
      // The lock covers the two assignments only. Entering the client list from inside this scope
      // would reverse the lock order of ReleaseScanner and could deadlock.
      std::lock_guard guard(m_scannerLock);
      m_spScanner = scanner;
      m_pScanner = scanner.get();
    }
    NoteCaller(scanner.get());
    // The list gets a raw pointer and m_spScanner stays the owner, so ReleaseScanner has to remove
    // the entry before the object goes.
    module->AddScanner(scanner.get());
  } catch (...) {
    // The guard of the try block is already unwound here, so the mutex, which is not recursive,
    // can be locked again.
    std::lock_guard guard(m_scannerLock);
    m_spScanner.reset();
    m_pScanner = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CPLXHALScannerObject::NoteCaller(CPLXHALScanner* pScanner) {
  if (!pScanner) return;
  plat::com::CallerIdentity caller;
  // A caller that is unknown or marked local is noted as 0. This is done anew for each forwarded
  // call, so the process id of an earlier caller does not stay behind.
  const bool known = SUCCEEDED(plat::com::getCallerIdentity(&caller)) && !caller.local;
  pScanner->SetCallerProcessId(known ? caller.processId : 0);
}

IUnknown* CPLXHALScannerObject::findInterface(REFIID iid) {
  // Each interface has its own base part within the object, so the cast decides which vtable the
  // client gets; IDispatch shares that of IPLXHAL.
  if (iid == IID_IPLXHAL || iid == IID_IDispatch) return static_cast<IPLXHAL*>(this);
  if (iid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
  return nullptr;
}

// A COM object whose session object was swept answers E_FAIL: the call never reaches
// the deleted object.
HRESULT CPLXHALScannerObject::LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  try {
    // The sweep goes before Scanner(), since it may take this object's own session object too; the
    // null test then catches that.
    if (CPLXHALServiceModuleT* module = Module()) module->RemoveOrphanedScanners();
    const std::shared_ptr<CPLXHALScanner> scanner = Scanner();
    if (!scanner) return E_FAIL;
    NoteCaller(scanner.get());
    return scanner->raw_LockScanner(lPID, lpStatus, dwTimeout);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerObject::UnlockScanner(LONG* lpStatus) {
  try {
    const std::shared_ptr<CPLXHALScanner> scanner = Scanner();
    if (!scanner) return E_FAIL;
    NoteCaller(scanner.get());
    return scanner->raw_UnlockScanner(lpStatus);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerObject::Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  try {
    // Among the control codes only connect runs the sweep first; the others go straight to the
    // session object.
    if (lCC == PLXHAL_CC_CONNECT)
      if (CPLXHALServiceModuleT* module = Module()) module->RemoveOrphanedScanners();
    const std::shared_ptr<CPLXHALScanner> scanner = Scanner();
    if (!scanner) return E_FAIL;
    NoteCaller(scanner.get());
    return scanner->raw_Control(lCC, strXMLIn, strXMLOut, pvBufIn, pvBufOut);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerObject::Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) {
  try {
    const std::shared_ptr<CPLXHALScanner> scanner = Scanner();
    if (!scanner) return E_FAIL;
    NoteCaller(scanner.get());
    return scanner->raw_Read(strMMRasterName, strMMMetaData, lSessionBoundary);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerObject::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points) *points = nullptr;
  return E_NOTIMPL;
}

HRESULT CPLXHALScannerObject::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  if (iid != IID_IPLXHALEvents) return CONNECT_E_NOCONNECTION;
  *point = &m_eventsPoint;
  // Counts on this COM object, so it stays alive as long as the client keeps the point.
  m_eventsPoint.AddRef();
  return S_OK;
}

// Class objects.

namespace {

using Creator = CPLXHALScannerObject* (*)(IUnknown* outer);

template <int N>
CPLXHALScannerObject* Create(IUnknown* outer) {
  // nothrow covers the allocation only; an exception from the constructor is caught in
  // CreateScanner.
  return new (std::nothrow) CPLXHALScannerClass<N>(outer);
}

// The index is the instance digit and must equal the template argument, which picks the class id:
// entry 3 makes objects with kPLXHALFL5180Classes[3].
constexpr Creator kObjectMap[10] = {Create<0>, Create<1>, Create<2>, Create<3>, Create<4>,
                                    Create<5>, Create<6>, Create<7>, Create<8>, Create<9>};

// Makes one object of the co-class for outer and answers iid on it; an object whose
// session object cannot be made is not handed out.
HRESULT CreateScanner(Creator creator, IUnknown* outer, REFIID iid, void** object) {
  try {
    CPLXHALScannerObject* created = creator(outer);
    if (!created) return E_OUTOFMEMORY;
    IUnknown* inner = created->InnerUnknown();
    // Keeps the object alive through FinalConstruct and QueryInterface. The inner unknown is used
    // because the object's other interfaces count on the outer one when it is aggregated.
    inner->AddRef();
    if (FAILED(created->FinalConstruct())) {
      inner->Release();
      return E_OUTOFMEMORY;
    }
    const HRESULT hr = inner->QueryInterface(iid, object);
    inner->Release();
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

void LockModule() {
  if (CPLXHALServiceModuleT* module = Module()) module->Lock();
}

void UnlockModule() {
  if (CPLXHALServiceModuleT* module = Module()) module->Unlock();
}

}  // namespace

namespace hal {

// Objects may be aggregated; LockServer holds the module. The registered class object
// itself holds no lock, so that an idle local server still ends.
IClassFactory* CreateScannerClassObject(int nInstance) {
  if (nInstance < 0 || nInstance > 9) return nullptr;
  const Creator creator = kObjectMap[nInstance];
  return new (std::nothrow) plat::com::ClassObject(
      [creator](IUnknown* outer, REFIID iid, void** object) { return CreateScanner(creator, outer, iid, object); },
      plat::com::Aggregation::Allowed, {LockModule, UnlockModule, false});
}

}  // namespace hal
