// CPLXBrontelLLD: the scanner object of this engine family: the device file, the engine
// command set, the settings model, the status machine with open, lock, unlock and
// close, and the engine class's cross-driver lock. The buttons thread, the control-code
// operations and the scan path are held here as well once they are built; the hooks
// for them are marked below.
#pragma once

#include <atomic>
#include <string>

#include "lld/BrontelInterface.h"
#include "lld/EngineRecords.h"
#include "lld/PLXBaseLLD.h"
#include "lld/PLXScannerSettingsBase.h"
#include "lld/ScannerSettings_BR.h"
#include "lld/USBDevice.h"
#include "platform/kernel/SyncObjects.h"

// Set while this process holds the companion event of the cross-driver lock.
extern std::atomic<bool> g_bOldLLDEventHeld;

class CPLXBrontelLLD : public CPLXBaseLLD, public IScannerSettingsOwner {
 public:
  explicit CPLXBrontelLLD(const std::u16string& devicePath);
  ~CPLXBrontelLLD() override;

  const char16_t* LogFeatureLiteral() const override { return u"PLX Brontel LLD"; }

  DWORD DoControlCode(DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn, std::size_t stSizeIn,
                      void* pOut, std::size_t* pstSizeOut) override;
  bool ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered) override;
  virtual ULONG GetStatus();
  virtual DWORD LockScanner(const void* pIn, std::size_t stSizeIn);
  virtual DWORD UnlockScanner();
  virtual DWORD OpenScanner();
  virtual DWORD CloseScanner();
  virtual DWORD MediaCheck(BYTE* status, BYTE checkType);
  virtual bool LoadOldLLDSyncObject();
  virtual bool UnLoadOldLLDSyncObject();
  virtual bool UnlockOldLLDSyncObject();
  virtual bool LockOldLLDSyncObject(DWORD waitMilliseconds);
  // The power times in the engine; true on success, the engine's last error stays in
  // m_BrontelScanner.
  virtual bool SendPowerSavingTime(WORD minutes);
  virtual bool SendPowerOffTime(WORD minutes);
  // Bits 0x01 and 0x04 of inquiry byte 149 both set.
  virtual bool IsPowerOffSupported(const BrontelInq& inquiry);
  // The settings model's hook for a model's own description values: none here.
  void OnApplyNvData(MSXML6StoreBSTR* supported) override;
  // This engine family's firmware cannot be updated through the driver.
  virtual bool IsFirmwareUpdatable() { return false; }

  // The text of an engine error code ("OK" for 0, "Unknown Error Code" without one).
  std::u16string GetLastErrorString(DWORD code);

  bool EndOfPage() const { return m_bEndOfPage; }

 protected:
  // Reads or takes over the device's identity and NVRAM data at open.
  virtual DWORD GetScannerCfg(bool exclusive);
  // At an exclusive open: the power time-out limits, and the device's power times
  // brought into them (the record takes a value only when the engine took it).
  void CorrectPowerTimes(const BrontelInq& inquiry, BrontelNVMData& nvm);

  CUSBDevice m_ScannerDevice;
  CBrontelInterface m_BrontelScanner;
  CScannerSettings_BR m_Settings;
  plat::Event m_hThreadEndEvent;
  plat::Event m_hThreadStartEvent;
  DWORD m_dwButtonsThreadResult = 0;
  bool m_bEndOfPage = false;
  WORD m_wLastXRes = 0;
  BYTE m_byLastImageComp = 0xFF;
  BYTE m_byLastCapFlags = 0xFF;
  ULONG m_ulJobPages = 0;
  DWORD m_dwFrontBytes = 0;
  DWORD m_dwBackBytes = 0;
  DWORD m_dwButtonsThreadTimeout = 1000;
  DWORD m_dwShortTimeout = 500;
  DWORD m_dwFlashTimeout = 120000;
  DWORD m_dwReleaseTimeout = 10000;
  bool m_bWindow71 = false;
  bool m_bWindow66 = false;
  bool m_bLineInterleavedDuplex = false;
  bool m_bSideOrderInfo = false;
  DWORD m_dwLineGranularity = 1;
  DWORD m_dwOpenTimeout = 0;
  // The cross-driver lock.
  std::u16string m_strCtrlMutexSuffix;
  plat::Event m_hOldLLDEvent;
};
