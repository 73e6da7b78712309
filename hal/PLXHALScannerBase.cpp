// The scanner session object: driver binding, construction and destruction, lock and
// unlock, the console-session creation and the small accessors.
#include "hal/PLXHALScannerBase.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "common/FuncTrace.h"
#include "hal/PLXHALScanner.h"
#include "platform/os/base/Guid.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/CallContext.h"
#include "platform/os/com/ClassFactory.h"
#include "platform/os/com/Moniker.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/plx/plxhal/PLXHAL.h"

// The state below lives in function statics, made on first use and common to every session object
// in the process. The scan flag and owner need this lock; the two times are atomics and do not.
plat::CriticalSection& CPLXHALScannerBase::ScanLock() {
  static plat::CriticalSection lock;
  return lock;
}

bool& CPLXHALScannerBase::ScanInProgress() {
  static bool inProgress = false;
  return inProgress;
}

DWORD& CPLXHALScannerBase::ScanOwner() {
  static DWORD owner = 0;
  return owner;
}

std::atomic<ULONGLONG>& CPLXHALScannerBase::LastActivity() {
  static std::atomic<ULONGLONG> time{0};
  return time;
}

std::atomic<ULONGLONG>& CPLXHALScannerBase::LastWake() {
  static std::atomic<ULONGLONG> time{0};
  return time;
}

// A driver that fails to load or bind does not make construction fail. The object is complete
// either way, and IsLoaded tells the caller whether it can reach a scanner.
CPLXHALScannerBase::CPLXHALScannerBase(IHALScannerParent* pParent, std::u16string strSymbolicName,
                                       std::u16string strLLDName, std::u16string strFirmwareUpdater, bool bPoller)
    : m_pParent(pParent),
      m_strSymbolicName(std::move(strSymbolicName)),
      m_strLLDName(std::move(strLLDName)),
      m_strFirmwareUpdater(std::move(strFirmwareUpdater)) {
  SetLogObject2(GetModuleLogHolder());
  plat::com::freeUnusedLibraries();
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase"));
  InfoLine(u"Attempting to load LLD named %s", m_strLLDName);
  m_hLLD = plat::fs::loadLibrary(m_strLLDName);
  if (!m_hLLD) {
    ErrorLine(u"Failed to Load LLD Name: %s, GetLastError=0x%08X", m_strLLDName, plat::lastError());
  } else {
    const auto control = m_hLLD.symbolAs<LLDControlFunction>("Control");
    if (!control) ErrorLine(u"Failed to import Control function, GetLastError=0x%08X", plat::lastError());
    const auto read = m_hLLD.symbolAs<LLDReadFunction>("Read");
    if (!read) ErrorLine(u"Failed to import Read function, GetLastError=0x%08X", plat::lastError());
    // Both exports or none: with one missing the module is closed again and both pointers stay
    // null.
    if (!control || !read) {
      m_hLLD.close();
    } else {
      m_pfnControl.store(control);
      m_pfnRead.store(read);
    }
  }
  m_bPoller = bPoller;
  m_pResultStore = std::make_unique<MSXML6StoreSTL>();
  m_pOperationStore = std::make_unique<MSXML6StoreSTL>();
}

// Gives back what the client left behind: mappings first, then the driver lock, then the device.
// The unlock must precede the close, since it still needs m_hDevice. Exceptions are swallowed, as
// none may leave a destructor.
CPLXHALScannerBase::~CPLXHALScannerBase() {
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::~CPLXHALScannerBase"));
    for (auto& [name, mapping] : m_mapMMFiles) {
      InfoLine(u"Closing orphaned MMFile: %s", name);
      mapping.close();
    }
    m_mapMMFiles.clear();
    m_spRasterBlocks.reset();
    m_pResultStore.reset();
    m_pOperationStore.reset();
    if (m_bLocked) {
      m_bLocked = 0;
      {
        plat::CriticalSectionGuard scan(ScanLock());
        // Owner 0 means nobody. Without that test, a session whose process id is still 0 would
        // match an unowned scan and clear the flag. The inner block frees the scan lock before the
        // driver is called.
        if (ScanOwner() != 0 && ScanOwner() == m_dwProcessId.load()) ScanInProgress() = false;
      }
      InfoLine(u"Attempting to close the scanner: %s", m_strSymbolicName);
      LLDText error;
      if (!ReservationCall(LLD_CC_UNLOCK_SCANNER, nullptr, 0, &error.text)) ErrorLine(u"Failed to unlock scanner");
    }
    if (m_bConnected.load()) {
      m_bConnected.store(0);
      InfoLine(u"Attempting to close the scanner: %s", m_strSymbolicName);
      LLDText error;
      if (!ReservationCall(LLD_CC_CLOSE_SCANNER, nullptr, 0, &error.text)) ErrorLine(u"Failed to disconnect scanner");
      m_hDevice = nullptr;
    }
  } catch (...) {
  }
  // This and the unload stand outside the try, so they run even if the cleanup above threw.
  m_driverThread.end();  // before the driver's code goes
  UnloadDriver();
}

bool CPLXHALScannerBase::IsLoaded() const { return m_pfnControl.load() != nullptr && m_pfnRead.load() != nullptr; }

void CPLXHALScannerBase::UnloadDriver() {
  // The pointers go null before the module closes, so that later calls get FALSE from CallControl
  // and do not jump into unloaded code.
  m_pfnControl.store(nullptr);
  m_pfnRead.store(nullptr);
  m_hLLD.close();
}

BOOL CPLXHALScannerBase::CallControl(const void* hDevice, DWORD dwCode, BSTR strXMLIn, BSTR* pstrXMLOut,
                                     const void* pIn, std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut,
                                     BSTR* pstrError) {
  // Loaded once into a local, so the test and the call use the same value.
  const LLDControlFunction control = m_pfnControl.load();
  if (!control) return FALSE;
  return control(hDevice, dwCode, strXMLIn, pstrXMLOut, pIn, stSizeIn, pOut, pstSizeOut, pstrError);
}

BOOL CPLXHALScannerBase::ReservationCall(DWORD dwCode, const void* pIn, std::size_t stSizeIn, BSTR* pstrError) {
  // Stays FALSE unless the driver's call on the other thread sets it through the reference.
  BOOL ok = FALSE;
  const std::function<void()> call = [&] {
    ok = CallControl(m_hDevice, dwCode, nullptr, nullptr, pIn, stSizeIn, nullptr, nullptr, pstrError);
  };
  m_driverThread.run(
      call, dwCode == LLD_CC_LOCK_SCANNER ? hal::DriverThread::Caller::Serves : hal::DriverThread::Caller::Waits);
  return ok;
}

// A null, unparsable or rootless record counts as not busy, so raw_LockScanner then reports
// E_FAIL. Parsing replaces what m_pResultStore held; raw_LockScanner calls this with m_csObject
// held.
bool CPLXHALScannerBase::IsBusyRecord(BSTR strError) {
  if (!strError || !m_pResultStore) return false;
  const std::u16string text(plat::bstrView(strError));
  return m_pResultStore->ParseXML(text.c_str()) && m_pResultStore->SeekRootNode() &&
         m_pResultStore->GetValueInt(u"/Result/ErrorCode", 1) == LLD_ERR_SCANNER_IN_USE;
}

// The outcome is in the return value; *lpStatus is only set to 0. ERROR_BUSY is a positive Win32
// code, which SUCCEEDED() accepts, so compare the result with S_OK to learn whether the lock is
// held.
HRESULT CPLXHALScannerBase::raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  try {
    HRESULT hr = E_FAIL;
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::raw_LockScanner"));
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      detail->Trace(u"LONG lPID = 0x%08X, LONG* lpStatus = 0x%08X, DWORD dwTimeout = %d", lPID,
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(lpStatus)), dwTimeout);
    if (lPID == 0 || !lpStatus) return E_INVALIDARG;
    LLDText error;
    {
      plat::CriticalSectionGuard guard(m_csObject);
      *lpStatus = 0;
      if (IsLoaded()) {
        // m_bLocked is a flag, not a count: a second lock succeeds without reaching the driver,
        // and a single unlock releases both.
        if (m_bLocked) {
          hr = S_OK;
        } else {
          m_bLocked = ReservationCall(LLD_CC_LOCK_SCANNER, &dwTimeout, sizeof dwTimeout, &error.text);
          hr = m_bLocked ? S_OK : (IsBusyRecord(error.text) ? ERROR_BUSY : E_FAIL);
        }
        // Recorded on every success, a repeated lock included. If the client claims 500 but the
        // known caller is 812, 812 is stored; with no known caller, 500 is.
        if (hr == S_OK) m_dwProcessId.store(OwnerIdFor(static_cast<DWORD>(lPID)));
      }
    }
    InfoLine(u"LockScanner Exit. lpStatus = [0x%08X]", *lpStatus);
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerBase::raw_UnlockScanner(LONG* lpStatus) {
  try {
    // Declared before trace, so it is still alive when trace is destroyed. SetReturnHR is given
    // its address, which is why the returns below assign hr first.
    HRESULT hr = E_FAIL;
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::raw_UnlockScanner"));
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      CFuncTrace::SetReturnHR(detail, &hr, u"LONG* lpStatus = 0x%08X",
                              static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(lpStatus)));
    if (!lpStatus) return hr = E_INVALIDARG;
    plat::CriticalSectionGuard guard(m_csObject);
    *lpStatus = 0;
    if (!IsLoaded()) return hr = E_FAIL;
    // Unlocking a session that holds no lock succeeds, so a client may repeat the call.
    if (!m_bLocked) return hr = S_OK;
    {
      plat::CriticalSectionGuard scan(ScanLock());
      // Ends the shared scan only if this session's process owns it; another client's scan goes
      // on.
      if (ScanOwner() != 0 && ScanOwner() == m_dwProcessId.load()) ScanInProgress() = false;
    }
    LLDText error;
    const BOOL ok = ReservationCall(LLD_CC_UNLOCK_SCANNER, nullptr, 0, &error.text);
    // Cleared even when the driver refused, so neither a second call nor the destructor sends the
    // unlock again.
    m_bLocked = 0;
    return hr = ok ? S_OK : E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

// Every process of the machine runs in its one interactive session, so the version
// test selects the moniker form that any current system uses.
HRESULT CPLXHALScannerBase::CreateInConsoleSession(REFCLSID clsid, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IBindCtx* bind = nullptr;
  HRESULT hr = plat::com::createBindCtx(0, &bind);
  if (FAILED(hr)) return hr;
  const std::u16string guid = plat::guidToString(clsid);  // "{...}"
  // The moniker wants the class id without braces: for "{ABC}" the closing brace is at 4, so
  // substr(1, 3) gives "ABC" and the name "Session:Console!clsid:ABC".
  std::u16string name = u"Session:Console!clsid:" + guid.substr(1, guid.find(u'}') - 1);
  ULONG eaten = 0;
  IMoniker* moniker = nullptr;
  hr = plat::com::mkParseDisplayName(bind, name.c_str(), &eaten, &moniker);
  if (SUCCEEDED(hr)) {
    IClassFactory* factory = nullptr;
    // Binds to the class factory, not to an object, so that CreateInstance can ask for the
    // caller's iid. A failure at any step falls through to the releases below, and its code is
    // returned.
    hr = moniker->BindToObject(bind, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr)) {
      hr = factory->CreateInstance(nullptr, iid, ppv);
      factory->Release();
    }
    moniker->Release();
  }
  bind->Release();
  return hr;
}

bool CPLXHALScannerBase::IsClientsBuffer(const std::u16string& strName) {
  // This object allocated the raster block buffer itself, so it is known by name and not by maker.
  // The empty test keeps an empty name from matching before any allocation.
  if (!m_strRasterBlocksName.empty() && strName == m_strRasterBlocksName) return true;
  // The mapping's owner decides, checked against the caller's identity as the call's
  // connection gives it: what a name says proves nothing. A buffer that does not exist
  // is nobody's; the open that follows reports it missing.
  const plat::FileMapping mapping = plat::FileMapping::open(strName);
  // The error is read straight after the open, before another call can change it. Only a missing
  // mapping passes; any other failure to open answers false.
  if (!mapping) return plat::lastError() == win_error::FileNotFound;
  plat::com::CallerIdentity caller;
  // Without a remote caller's identity the call counts as coming from this process, so the mapping
  // must have been made by this process and user.
  if (FAILED(plat::com::getCallerIdentity(&caller)) || caller.local) {
    caller.processId = plat::currentProcessId();
    caller.userId = plat::currentUserId();
  }
  return mapping.createdBy(caller.processId, caller.userId);
}

ULONGLONG CPLXHALScannerBase::SystemTimeMs() {
  constexpr ULONGLONG kEpochDifferenceMs = 11644473600000ull;  // 1601-01-01 to 1970-01-01
  // Wall-clock time, which can jump when the clock is set. The start of 1970 gives 11644473600000,
  // that is 134774 days of 86400000 ms.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) +
         kEpochDifferenceMs;
}

DWORD CPLXHALScannerBase::GetProcessId() { return m_dwProcessId.load(); }

IHALScannerParent* CPLXHALScannerBase::GetParent() { return m_pParent; }

bool CPLXHALScannerBase::IsCalibrationNeeded() { return false; }

// ButtonThread reads this each turn: false makes it leave the buttons alone, true lets it poll
// again from its next turn.
void CPLXHALScannerBase::SetNoClients(bool bNoClients) { m_bNoClients.store(bNoClients); }

bool CPLXHALScannerBase::HasButtonThread() const { return m_sessionState.HasThread(); }
