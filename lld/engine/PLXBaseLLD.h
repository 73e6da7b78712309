// CPLXBaseLLD: the engine-independent base of every scanner object: the device's
// path and registry identity, version strings, status words, transfer limits, the
// per-device named objects, the data kept for the client after a scan, and the
// process-wide power time-out limits.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "common/LogClient.h"
#include "lld/LLDInterface.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/settings/DeviceDescription.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"

// Resource numbers of the library (the model class sets them at construction).
extern std::atomic<DWORD> g_dwSupportedSettingsResource;  // device description, 110
extern std::atomic<DWORD> g_dwMetaDataTemplateResource;   // metadata template, 120
extern std::atomic<DWORD> g_dwMasterFirmwareResource;     // master firmware image, 129
extern std::atomic<DWORD> g_dwSlaveFirmwareResource;      // slave firmware image, 130 (0: none)
// The power time-out limits (g_wSleepTimeout..., g_wOffTimeout...) are the device data
// cache's (DeviceDataCache.h); GetPowerTimeoutLimits writes them.

// The imaging-device class key, whose subkeys are the devices' driver keys.
inline constexpr const char16_t* kImagingClassKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// The handle of this library as its resources are looked up by.
const void* LLDModuleHandle();

class CPLXBaseLLD : public CLogClient {
 public:
  explicit CPLXBaseLLD(const std::u16string& devicePath);
  ~CPLXBaseLLD() override;
  CPLXBaseLLD(const CPLXBaseLLD&) = delete;
  CPLXBaseLLD& operator=(const CPLXBaseLLD&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"PLX Base LLD"; }

  virtual DWORD DoControlCode(DWORD dwControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, const void* pIn,
                              std::size_t stSizeIn, void* pOut, std::size_t* pstSizeOut);
  // The image transfer; the base has none.
  virtual DWORD Read(BYTE* pbyBufferOut, std::size_t* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary);
  // One block of image data from the engine; the engine class reads it here.
  virtual bool ReadImageData(BYTE* buffer, DWORD requested, DWORD* delivered);
  // Bit 0: the power-off range was found in the description; bit 1: the sleep range.
  virtual BYTE GetPowerTimeoutLimits(const std::u16string& firmwareRevision);

  DWORD GetFirmwareVersion(BSTR* pstrOut);
  DWORD GetBackgroundData(void* pOut, std::size_t& size, BSTR* pstrXMLOut);

  // A string value of the device's driver key (the subkey whose SymbolicName is the
  // path); empty when not found.
  static std::u16string GetDeviceKeyValue(const std::u16string& devicePath, const char16_t* valueName);
  // An XML resource of the module as text, without its byte-order mark.
  static bool GetXMLfromResources(const void* hModule, BSTR* pstrOut, DWORD resourceNumber);

  // The per-device named objects.
  DWORD CreateNamedSemaphore(const std::u16string& prefix);
  DWORD ReserveNamedSemaphore(DWORD waitMilliseconds);
  // Gives one count back (the holder gives the device back); the handle stays open.
  void ReleaseNamedSemaphore();
  void CloseNamedSemaphore() { m_hSemaphore.close(); }
  DWORD OpenNamedEvent(const std::u16string& text);
  DWORD SignalWakeupTransaction();

  // Name helpers, also used by the tests of the names.
  static std::u16string InstancePartOf(const std::u16string& devicePath);
  static std::u16string FriendlyNamePart(const std::u16string& friendlyName);

  const std::u16string& DevicePath() const { return m_strDevicePath; }
  const std::u16string& FriendlyName() const { return m_strFriendlyName; }
  ULONG Status() const { return m_ulStatus; }

 protected:
  std::u16string m_strDevicePath;
  std::u16string m_strFriendlyName;
  std::u16string m_strHALModel;
  plat::Semaphore m_hSemaphore;
  plat::Event m_hWakeupEvent;
  std::u16string m_strObjectPrefix;
  DWORD m_dwBackgroundSize = 0;
  BYTE* m_pbyBackground = nullptr;  // malloc'd by scan preparation, freed with the object
  BSTR m_bstrLastMeta = nullptr;
  std::u16string m_strTWAINDSVersion = u"X, X, X, X";
  std::u16string m_strDriverVersion = u"X, X, X, X";
  std::u16string m_strFirmwareVersion;
  std::u16string m_strSerialNumber;
  ULONG m_ulStatus = LLD_STATUS_CLOSED;
  LONG m_ulScanState = 0;
  DWORD m_dwMaxColorChunk = 0x80000;
  DWORD m_dwMaxChunk = 0x20000;
  DWORD m_dwMaxIndicator = 9;
  DWORD m_dwTimeout = 5000;
};
