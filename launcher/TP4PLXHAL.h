// The launcher-side device object behind the bridge's COM class: the device description,
// the friendly names and the values found in the device registry, the launcher's
// commands and scan steps carried out through the TWAIN wrapper it owns, and the
// discovery of the installed units of the model with their launcher profiles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/LogClient.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Types.h"
#include "platform/plx/launchermodule/TPTypes.h"

class CTWAINwrap;

// The values of a device's driver key that discovery reads.
struct DriverKeyValues {
  std::u16string friendlyName;
  std::u16string twainDsPath;
  std::u16string inprocClsid;
  std::u16string halClsid;
};

// Reads the driver key "SYSTEM\CurrentControlSet\Control\Class\<driver>" of the machine:
// only "FriendlyName" when friendlyNameOnly, else "TWAIN_DS_PATH", "INPROC_CLSID" and
// "HAL_CLSID". True when every value asked for was read; values read keep their text
// either way.
bool ReadDriverKeyValues(const std::u16string& driverKeyPath, bool friendlyNameOnly, DriverKeyValues& values);

// The device path of a unit from its hardware key's "SymbolicName": "\\?" and the text
// from its first "\USB" (or "\usb") on, in lower case, with the USB device interface
// class replaced by the still-image one. Empty when the name holds neither.
std::u16string DevicePathFromSymbolicName(std::u16string_view symbolicName);

// Whether a unit's name may name a file of its own beside the base profile: no folder
// separators, drive colon or parent steps.
bool IsPlainProfileName(std::u16string_view name);

class CTP4PLXHAL : public CLogClient {
 public:
  CTP4PLXHAL();
  ~CTP4PLXHAL() override;
  CTP4PLXHAL(const CTP4PLXHAL&) = delete;
  CTP4PLXHAL& operator=(const CTP4PLXHAL&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"TP4PLXHAL Interface"; }

  // The operations, in their order.
  virtual _TPSTATUS Initialize(_TPSCANINFO* info);
  virtual _TPSTATUS Uninitialize(_TPSCANINFO* info);
  virtual _TPSTATUS GetADFStatus();
  virtual _TPSTATUS Config(_TPSCANINFO* info);
  virtual _TPSTATUS Start(_TPSCANINFO* info);
  virtual LONG TransferData(_TPSCANINFO* info, BYTE* buffer, LONG size, _TPSTATUS* status);
  virtual _TPSTATUS Finish(_TPSCANINFO* info);
  virtual _TPSTATUS Cancel();
  virtual LONG CustomizeEvent(const char* name, _TPSCANINFO* info);

  // The launcher's commands: always S_OK, the outcome in *status (when given) and in
  // the last status.
  HRESULT ScanCommand(_TPSCANCOMMAND cmd, _TPSCANINFO* info, _TPSTATUS* status);
  // The launcher's scan steps: the outcome is the result (a failure status as a
  // negative HRESULT).
  HRESULT Scan(_TPSCANCOMMAND cmd, _TPSCANINFO* info, LONG size, BYTE* buffer, LONG* written);

  // Discovery: whether a started unit of the model is installed (*status 1, when
  // given), with its data-source and device paths. E_FAIL when the device list cannot
  // be had.
  HRESULT IsInstalled(LONG* status);
  // The names of every unit of the model, joined by ':', as the friendly-name text
  // (null when there is none); a further unit's launcher profile is made from the base
  // profile when it has none.
  void PutListInFriendlyName();
  // "DisableButtons" of the model's settings key (32-bit view), masked with 0xC000.
  DWORD GetDisableButtonsMask() const;
  // Removes one document source from the description when the setting asks for it.
  bool ApplyDisableButtons();

  // The pause between tries of a registry read that discovery repeats (500 ms each); a
  // test puts its own so that no test waits.
  void SetRetryPause(std::function<void(DWORD)> pause) { m_pause = std::move(pause); }

  _TPSTATUS LastStatus() const { return m_lastStatus; }
  const _TPSCANINFO& ScanInfo() const { return m_scanInfo; }
  const std::u16string& DevicePath() const { return m_strDevicePath; }
  const std::u16string& DataSourcePath() const { return m_strDataSourcePath; }
  LONG UnitNumber() const { return m_lUnitNumber; }
  CTWAINwrap* Wrapper() const { return m_pWrap.get(); }

 protected:
  void Pause(DWORD ms) const;

  _TPSTATUS m_lastStatus = TPHARDWARE_STATUS_OK;
  LONG m_lUnitNumber = 0;
  std::u16string m_strBaseFriendlyName;
  CComBSTR m_bstrFriendlyName;
  CComBSTR m_bstrCapabilities;
  CComBSTR m_bstrErrorText;
  std::u16string m_strHardwareId;
  std::u16string m_strDevicePath;
  std::u16string m_strDataSourcePath;
  std::u16string m_strSourcePathRefusal;  // why the found unit's data-source path is not taken
  std::u16string m_strInprocClsid;
  std::u16string m_strHalClsid;
  std::u16string m_strShortModelName;
  _TPSCANINFO m_scanInfo{};
  LONG m_lMinWidth = 350;
  LONG m_lMinHeight = 250;
  bool m_bPageEndPending = false;
  _TPSTATUS m_lastScanFailure = TPHARDWARE_STATUS_OK;
  std::unique_ptr<CTWAINwrap> m_pWrap;

 private:
  std::function<void(DWORD)> m_pause;
};
