// The scanner session object: driver binding, lock and unlock, the control codes that
// reach the service module, and the session-state events passed to the driver.
#include "hal/PLXHALScannerBase.h"

#include "hal/PLXHALScanner.h"

#include "common/FuncTrace.h"
#include "platform/base/Bstr.h"
#include "platform/base/LastError.h"
#include "platform/com/Activation.h"
#include "platform/fs/LibrarySearch.h"
#include "platform/plx/PLXHAL.h"

namespace {

// Frees a driver's error text when the call is done with it.
struct DriverText {
  BSTR text = nullptr;
  ~DriverText() { plat::bstrFree(text); }
};

}  // namespace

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

CPLXHALScannerBase::CPLXHALScannerBase(IHALScannerParent* pParent, std::u16string strSymbolicName,
                                       std::u16string strLLDName, std::u16string strFirmwareUpdater, bool bPoller)
    : m_pParent(pParent),
      m_strSymbolicName(std::move(strSymbolicName)),
      m_strLLDName(std::move(strLLDName)),
      m_strFirmwareUpdater(std::move(strFirmwareUpdater)) {
  SetLogObject2(nullptr);
  plat::com::freeUnusedLibraries();
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase"));
  if ((_getFeatureFlag() & LogEntryInfo) && GetLogObject())
    _LogFmtInfo(u"Attempting to load LLD named %s", m_strLLDName);
  m_hLLD = plat::fs::loadLibrary(m_strLLDName);
  if (!m_hLLD) {
    if ((_getFeatureFlag() & LogEntryError) && GetLogObject())
      _LogFmtError(u"Failed to Load LLD Name: %s, GetLastError=0x%08X", m_strLLDName, plat::lastError());
  } else {
    m_pfnControl = m_hLLD.symbolAs<LLDControlFunction>("Control");
    if (!m_pfnControl && (_getFeatureFlag() & LogEntryError) && GetLogObject())
      _LogFmtError(u"Failed to import Control function, GetLastError=0x%08X", plat::lastError());
    m_pfnRead = m_hLLD.symbolAs<LLDReadFunction>("Read");
    if (!m_pfnRead && (_getFeatureFlag() & LogEntryError) && GetLogObject())
      _LogFmtError(u"Failed to import Read function, GetLastError=0x%08X", plat::lastError());
    if (!m_pfnControl || !m_pfnRead) {
      m_pfnControl = nullptr;
      m_pfnRead = nullptr;
      m_hLLD.close();
    }
  }
  m_bPoller = bPoller;
}

CPLXHALScannerBase::~CPLXHALScannerBase() {
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::~CPLXHALScannerBase"));
    if (m_bLocked) {
      m_bLocked = 0;
      {
        plat::CriticalSectionGuard scan(ScanLock());
        if (ScanOwner() != 0 && ScanOwner() == m_dwProcessId.load()) ScanInProgress() = false;
      }
      if ((_getFeatureFlag() & LogEntryInfo) && GetLogObject())
        _LogFmtInfo(u"Attempting to close the scanner: %s", m_strSymbolicName);
      DriverText error;
      if (m_pfnControl &&
          !m_pfnControl(m_hDevice, LLD_CC_UNLOCK_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                        &error.text) &&
          (_getFeatureFlag() & LogEntryError) && GetLogObject())
        _LogFmtError(u"Failed to unlock scanner");
    }
    if (m_bConnected) {
      m_bConnected = 0;
      if ((_getFeatureFlag() & LogEntryInfo) && GetLogObject())
        _LogFmtInfo(u"Attempting to close the scanner: %s", m_strSymbolicName);
      DriverText error;
      if (m_pfnControl &&
          !m_pfnControl(m_hDevice, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                        &error.text) &&
          (_getFeatureFlag() & LogEntryError) && GetLogObject())
        _LogFmtError(u"Failed to disconnect scanner");
      m_hDevice = nullptr;
    }
  } catch (...) {
  }
  m_pfnControl = nullptr;
  m_pfnRead = nullptr;
  m_hLLD.close();
}

HRESULT CPLXHALScannerBase::raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  if (lPID == 0 || !lpStatus) return E_INVALIDARG;
  try {
    plat::CriticalSectionGuard guard(m_csObject);
    HRESULT hr = E_FAIL;
    *lpStatus = 0;
    if (IsLoaded()) {
      if (m_bLocked) {
        hr = S_OK;
      } else {
        DriverText error;
        m_bLocked = m_pfnControl(m_hDevice, LLD_CC_LOCK_SCANNER, nullptr, nullptr, &dwTimeout, sizeof dwTimeout,
                                 nullptr, nullptr, &error.text);
        if (m_bLocked) hr = S_OK;
      }
      if (hr == S_OK) m_dwProcessId.store(OwnerIdFor(static_cast<DWORD>(lPID)));
    }
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerBase::raw_UnlockScanner(LONG* lpStatus) {
  if (!lpStatus) return E_INVALIDARG;
  try {
    plat::CriticalSectionGuard guard(m_csObject);
    *lpStatus = 0;
    if (!IsLoaded()) return E_FAIL;
    if (!m_bLocked) return S_OK;
    {
      plat::CriticalSectionGuard scan(ScanLock());
      if (ScanOwner() != 0 && ScanOwner() == m_dwProcessId.load()) ScanInProgress() = false;
    }
    DriverText error;
    const BOOL ok = m_pfnControl(m_hDevice, LLD_CC_UNLOCK_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                 &error.text);
    m_bLocked = 0;
    return ok ? S_OK : E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerBase::raw_Control(LONG lCC, BSTR, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  if (!strXMLOut || !pvBufIn || !pvBufOut) return E_FAIL;
  if (lCC < 0) return E_NOTIMPL;
  try {
    switch (static_cast<BYTE>(lCC & 0xFF)) {
      case PLXHAL_CC_RESERVED_01:
      case PLXHAL_CC_RESERVED_02:
        return S_OK;
      case PLXHAL_CC_DISABLE_BUTTON_THREAD:
        if (pvBufIn->vt != VT_UI4) {
          if ((_getFeatureFlag() & LogEntryError) && GetLogObject())
            _LogFmtError(u"PLXHAL_CC_DISABLE_BUTTON_THREAD Failed: incorrect type for Process Id");
          return E_FAIL;
        }
        if (m_pParent) m_pParent->DisableButtonThread(static_cast<CPLXHALScanner*>(this), OwnerIdFor(pvBufIn->ulVal));
        return S_OK;
      case PLXHAL_CC_ENABLE_BUTTON_THREAD:
        if (m_pParent) m_pParent->EnableButtonThread(static_cast<CPLXHALScanner*>(this));
        return S_OK;
      case PLXHAL_CC_SET_PROCESS_ID:
        if (pvBufIn->vt != VT_UI4) {
          if ((_getFeatureFlag() & LogEntryError) && GetLogObject())
            _LogFmtError(u"PLXHAL_CC_SET_PROCESS_ID Failed: incorrect type for Process Id");
          return E_FAIL;
        }
        m_dwProcessId.store(OwnerIdFor(pvBufIn->ulVal));
        return S_OK;
      default:
        // Codes 36 to 255 do nothing; the device codes come with the session's control
        // dispatcher.
        return static_cast<BYTE>(lCC & 0xFF) > PLXHAL_CC_SET_PROCESS_ID ? S_OK : E_NOTIMPL;
    }
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CPLXHALScannerBase::raw_Read(BSTR, BSTR, LONG) { return E_NOTIMPL; }

HRESULT CPLXHALScannerBase::SessionStateChanged(DWORD dwEventType) {
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::SessionStateChanged"));
    HRESULT hr = S_OK;
    if (trace.get() && (_getDataFlag() & 4) && GetLogObject())
      CFuncTrace::SetReturnHR(trace.get(), &hr, u"dwEventType = 0x%X", dwEventType);
    if (m_bPoller || !IsLoaded()) return hr;
    plat::CriticalSectionGuard guard(m_csObject);
    if (m_hDevice) {
      DriverText error;
      if (!m_pfnControl(m_hDevice, LLD_CC_SESSION_STATE_CHANGED, nullptr, nullptr, &dwEventType, sizeof dwEventType,
                        nullptr, nullptr, &error.text)) {
        hr = PLXHAL_LLD_FAILED;
        if ((_getFeatureFlag() & LogEntryError) && GetLogObject())
          _LogFmtError(u"ccSessionStateChanged Failed: \"%s\"",
                       error.text ? std::u16string(plat::bstrView(error.text)) : std::u16string(u"NULL"));
      }
    }
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

DWORD CPLXHALScannerBase::ButtonThread() { return 0; }

DWORD CPLXHALScannerBase::GetProcessId() { return m_dwProcessId.load(); }

IHALScannerParent* CPLXHALScannerBase::GetParent() { return m_pParent; }

bool CPLXHALScannerBase::IsCalibrationNeeded() { return false; }

void CPLXHALScannerBase::SetNoClients(bool bNoClients) { m_bNoClients.store(bNoClients); }
