// The launcher's hardware-module contract: the interface IHardwareInterface through which
// the launcher talks to every hardware module and the component category under which the
// modules register.
#pragma once

#include "platform/os/base/Bstr.h"
#include "platform/os/com/Picture.h"
#include "platform/os/com/Unknown.h"
#include "platform/plx/launchermodule/TPTypes.h"

inline constexpr IID IID_IHardwareInterface = plat::guidConstant("A3D41E60-2C8B-4F1A-9E57-0B6C3D2F8E41");
// The component category of the launcher's hardware modules.
inline constexpr GUID CATID_TP4HardwareModule = plat::guidConstant("A3D41E61-2C8B-4F1A-9E57-0B6C3D2F8E41");

// Derives from IUnknown only (no late binding). The slots follow IUnknown's three in
// this order; "get" methods are property reads.
class IHardwareInterface : public IUnknown {
 public:
  virtual HRESULT get_HasISISSupport(LONG* pVal) = 0;                                                      // 3
  virtual HRESULT get_FriendlyName(BSTR* pVal) = 0;                                                        // 4
  virtual HRESULT get_ISISDriverName(BSTR* pVal) = 0;                                                      // 5
  virtual HRESULT IsInstalled(LONG* Status) = 0;                                                           // 6
  virtual HRESULT get_EventCount(short* pVal) = 0;                                                         // 7
  virtual HRESULT get_EventNames(BSTR* pVal) = 0;                                                          // 8
  virtual HRESULT get_SupportedResolutions(BSTR* pVal) = 0;                                                // 9
  virtual HRESULT GetPresentation(ULONG index, IPicture** picon) = 0;                                      // 10
  virtual HRESULT GetInterface(GUID* pVal) = 0;                                                            // 11
  virtual HRESULT GetDefaults(_TPSCANINFO** pVal) = 0;                                                     // 12
  virtual HRESULT ScanCommand(_TPSCANCOMMAND cmd, _TPSCANINFO* pinfo, _TPSTATUS* Status) = 0;              // 13
  virtual HRESULT Scan(_TPSCANCOMMAND cmd, _TPSCANINFO* pinfo, LONG size, BYTE* pBuf, LONG* written) = 0;  // 14
  virtual HRESULT GetLastError(LONG* error, BSTR* errormsg) = 0;                                           // 15
  virtual HRESULT get_HasMFButton(LONG* pVal) = 0;         // 16 "HasMultiFunctionButton"
  virtual HRESULT get_SupportedImageCaps(BSTR* pVal) = 0;  // 17
  virtual HRESULT get_ShortName(BSTR* pVal) = 0;           // 18
  virtual HRESULT GetDevicePoperties(GUID* guid) = 0;      // 19

 protected:
  ~IHardwareInterface() = default;
};
