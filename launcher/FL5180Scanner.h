// The bridge's COM class: the launcher's hardware interface over the device object,
// with the Feedlark 5180's built-in description.
#pragma once

#include "launcher/TP4PLXHAL.h"
#include "platform/os/com/ClassObject.h"
#include "platform/plx/launchermodule/HardwareInterface.h"

class CFL5180_Scanner : public plat::com::Aggregatable<IHardwareInterface>, public CTP4PLXHAL {
 public:
  // outer: the controlling unknown when aggregated.
  explicit CFL5180_Scanner(IUnknown* outer = nullptr);
  ~CFL5180_Scanner() override;

  // The wrapper this class scans through is the tuned one.
  _TPSTATUS Initialize(_TPSCANINFO* info) override;

  // IHardwareInterface.
  HRESULT get_HasISISSupport(LONG* pVal) override;
  HRESULT get_FriendlyName(BSTR* pVal) override;
  HRESULT get_ISISDriverName(BSTR* pVal) override;
  HRESULT IsInstalled(LONG* Status) override;
  HRESULT get_EventCount(short* pVal) override;
  HRESULT get_EventNames(BSTR* pVal) override;
  HRESULT get_SupportedResolutions(BSTR* pVal) override;
  HRESULT GetPresentation(ULONG index, IPicture** picon) override;
  HRESULT GetInterface(GUID* pVal) override;
  HRESULT GetDefaults(_TPSCANINFO** pVal) override;
  HRESULT ScanCommand(_TPSCANCOMMAND cmd, _TPSCANINFO* pinfo, _TPSTATUS* Status) override;
  HRESULT Scan(_TPSCANCOMMAND cmd, _TPSCANINFO* pinfo, LONG size, BYTE* pBuf, LONG* written) override;
  HRESULT GetLastError(LONG* error, BSTR* errormsg) override;
  HRESULT get_HasMFButton(LONG* pVal) override;
  HRESULT get_SupportedImageCaps(BSTR* pVal) override;
  HRESULT get_ShortName(BSTR* pVal) override;
  HRESULT GetDevicePoperties(GUID* guid) override;

 protected:
  IUnknown* findInterface(REFIID iid) override;
};

// The scan information the class describes the device with.
_TPSCANINFO FL5180DefaultScanInfo();

// The class object of CFL5180_Scanner (one reference), or null when out of memory.
IClassFactory* CreateFL5180ClassObject();
