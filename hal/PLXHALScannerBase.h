// The scanner session object: one per client COM object, plus the service's button
// poller. It loads the low-level driver by file name and binds its two exports, holds
// the client's driver lock and carries the client's process id, by which the service
// sweeps the objects of clients that have ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "common/LogClient.h"
#include "hal/HALScannerParent.h"
#include "platform/base/Module.h"
#include "platform/com/Variant.h"
#include "platform/kernel/CriticalSection.h"

// The driver's exports, bound by name.
using LLDControlFunction = BOOL (*)(const void* pvDevHandle, DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut,
                                    const void* pIn, std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut,
                                    BSTR* pstrError);
using LLDReadFunction = BOOL (*)(const void* pvDevHandle, BYTE* pbyBufferOut, std::size_t* pstActualSizeOut,
                                 BSTR* pstrMetaOut, DWORD* pdwBoundary);

inline constexpr DWORD LLD_CC_UNLOCK_SCANNER = 0x80000002;
inline constexpr DWORD LLD_CC_CLOSE_SCANNER = 0x80000005;
inline constexpr DWORD LLD_CC_LOCK_SCANNER = 0x90000001;
inline constexpr DWORD LLD_CC_SESSION_STATE_CHANGED = 0x90000018;

// The abstract face of a session object: the four IPLXHAL methods first.
class IPLXHALScannerBase {
 public:
  virtual HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) = 0;
  virtual HRESULT raw_UnlockScanner(LONG* lpStatus) = 0;
  virtual HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) = 0;
  virtual HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) = 0;

 protected:
  ~IPLXHALScannerBase() = default;
};

class CPLXHALScannerBase : public IPLXHALScannerBase, public CLogClient {
 public:
  CPLXHALScannerBase(IHALScannerParent* pParent, std::u16string strSymbolicName, std::u16string strLLDName,
                     std::u16string strFirmwareUpdater, bool bPoller);
  ~CPLXHALScannerBase() override;
  CPLXHALScannerBase(const CPLXHALScannerBase&) = delete;
  CPLXHALScannerBase& operator=(const CPLXHALScannerBase&) = delete;

  HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override;
  HRESULT raw_UnlockScanner(LONG* lpStatus) override;
  HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override;
  HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override;
  virtual HRESULT SessionStateChanged(DWORD dwEventType);
  virtual DWORD ButtonThread();
  virtual DWORD GetProcessId();
  virtual IHALScannerParent* GetParent();
  virtual bool IsCalibrationNeeded();
  virtual void SetNoClients(bool bNoClients);

  const char16_t* LogFeatureLiteral() const override { return u"CPLXHALScannerBase Interface"; }

  // The process the COM stand-in knows to be making the current call (0: not known, as
  // for calls from this process). Where a client names a process id to own this object
  // or to be swept by, the known caller is taken instead: a client cannot claim
  // another's process.
  void SetCallerProcessId(DWORD dwProcessId) { m_dwCallerProcessId.store(dwProcessId); }
  bool IsLoaded() const { return m_pfnControl != nullptr && m_pfnRead != nullptr; }
  bool GetNoClients() const { return m_bNoClients.load(); }
  bool IsPoller() const { return m_bPoller; }

  // The scan lock and the scan-in-progress state that all session objects share.
  static plat::CriticalSection& ScanLock();
  static bool& ScanInProgress();  // guarded by ScanLock()
  static DWORD& ScanOwner();      // guarded by ScanLock()

 protected:
  DWORD OwnerIdFor(DWORD dwClaimed) const {
    const DWORD known = m_dwCallerProcessId.load();
    return known != 0 ? known : dwClaimed;
  }

  IHALScannerParent* m_pParent;
  std::atomic<DWORD> m_dwProcessId{0};
  BOOL m_bLocked = 0;
  std::atomic<bool> m_bNoClients{true};
  plat::CriticalSection m_csObject;
  plat::Module m_hLLD;
  LLDControlFunction m_pfnControl = nullptr;
  LLDReadFunction m_pfnRead = nullptr;
  BOOL m_bConnected = 0;
  void* m_hDevice = nullptr;
  std::u16string m_strSymbolicName;
  std::u16string m_strLLDName;
  std::u16string m_strFirmwareUpdater;
  bool m_bPoller = false;
  std::atomic<DWORD> m_dwCallerProcessId{0};
};
