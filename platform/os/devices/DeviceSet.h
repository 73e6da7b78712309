// SetupAPI-shaped enumeration of device interfaces: the interfaces of a class
// (present ones only on request) in a stable order, each interface's path, and
// the device's driver key under the class key.
#pragma once

#include <string>
#include <vector>

#include "platform/os/base/Guid.h"
#include "platform/os/base/Types.h"
#include "platform/os/registry/Key.h"

namespace plat::devices {

// The still-image (imaging) device interface class; also the class of the
// devices' driver keys.
inline constexpr GUID GUID_DEVINTERFACE_IMAGE = plat::guidConstant("6bdd1fc6-810f-11d0-bec7-08002be2092f");
// HKLM path of the imaging class key; a device's driver key is <this>\NNNN.
inline constexpr std::u16string_view kImagingClassKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// SetupDiGetClassDevs flags.
inline constexpr DWORD DIGCF_PRESENT = 0x02;
inline constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

// SP_DEVICE_INTERFACE_DATA: which interface of the set.
struct DeviceInterfaceData {
  GUID InterfaceClassGuid{};
  DWORD Flags = 0;  // SPINT_ACTIVE (1) when present
  DWORD index = 0;
};
inline constexpr DWORD SPINT_ACTIVE = 1;

// SP_DEVICE_INTERFACE_DETAIL_DATA_W: cbSize (set to 8 by the caller), then the
// zero-terminated path.
struct DeviceInterfaceDetail {
  DWORD cbSize;
  char16_t DevicePath[1];
};
inline constexpr DWORD kDetailFixedSize = 8;
inline constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// SetupDiGetDeviceRegistryProperty properties.
inline constexpr DWORD SPDRP_HARDWAREID = 0x01;  // REG_MULTI_SZ
inline constexpr DWORD SPDRP_DRIVER = 0x09;      // REG_SZ: "{class}\NNNN", the driver key below the class keys

// Configuration manager results and node status bits.
inline constexpr DWORD CR_SUCCESS = 0x00;
inline constexpr DWORD CR_NO_SUCH_DEVINST = 0x0D;
inline constexpr DWORD CR_NO_SUCH_REGISTRY_KEY = 0x2E;
inline constexpr ULONG DN_DRIVER_LOADED = 0x02;
inline constexpr ULONG DN_STARTED = 0x08;

// A snapshot of the interfaces of one class, taken at creation.
class DeviceInfoSet {
 public:
  // SetupDiGetClassDevs(classGuid, no enumerator, flags). Only interface sets
  // are offered: flags without DIGCF_DEVICEINTERFACE give an empty set.
  // A registry that cannot be read, or a list that cannot be had (see failNextDeviceLists),
  // gives an invalid, empty set (the platform's invalid handle) with the error as lastError.
  static DeviceInfoSet create(const GUID& classGuid, DWORD flags);

  // False for a list that could not be had (INVALID_HANDLE_VALUE on Windows).
  bool valid() const { return m_valid; }
  DWORD size() const { return static_cast<DWORD>(m_entries.size()); }

  // SetupDiEnumDeviceInterfaces: interface number index, in the order of the
  // device nodes' keys. Past the end: false, lastError 259.
  bool enumInterface(const GUID& interfaceClass, DWORD index, DeviceInterfaceData& out) const;

  // SetupDiGetDeviceInterfaceDetail. With no record (or one too small): false,
  // lastError 122, *requiredSize the bytes needed. A record whose cbSize is not
  // 8: false, 1784. An interface not of this set: false, 87.
  bool interfaceDetail(const DeviceInterfaceData& data, DeviceInterfaceDetail* detail, DWORD detailSize,
                       DWORD* requiredSize) const;
  // The same as a string.
  bool interfacePath(const DeviceInterfaceData& data, std::u16string& path) const;

  // SetupDiOpenDevRegKey(DICS_FLAG_GLOBAL, DIREG_DRV) of device number index
  // (SetupDiEnumDeviceInfo order, the same as the interfaces'): the driver key
  // under the class key. Registry error values; 259 past the end.
  DWORD openDriverKey(DWORD index, plat::registry::REGSAM access, plat::registry::Key& result) const;

  // SetupDiGetDeviceRegistryProperty of device number index: SPDRP_HARDWAREID (the
  // node's "HardwareID" value when it has one, else "USB\VID_vvvv&PID_pppp&REV_0100"
  // and "USB\VID_vvvv&PID_pppp") or SPDRP_DRIVER. The data go into buffer (size
  // bytes); when it is null or too small: false, lastError 122, *requiredSize the bytes
  // needed. A device without the property: false, 13; another property or index: false, 87.
  bool registryProperty(DWORD index, DWORD property, DWORD* type, BYTE* buffer, DWORD size, DWORD* requiredSize) const;

  // CM_Get_DevNode_Status of device number index: a node plugged in is started with its
  // driver loaded; one that is not present has no node (CR_NO_SUCH_DEVINST).
  DWORD devNodeStatus(DWORD index, ULONG& status, ULONG& problem) const;

  // CM_Open_DevNode_Key(hardware profile 0, open existing, the hardware key) of device
  // number index: the node's "Device Parameters" key. CR_SUCCESS, CR_NO_SUCH_DEVINST for
  // an index past the end, CR_NO_SUCH_REGISTRY_KEY when the key cannot be opened.
  DWORD openHardwareKey(DWORD index, plat::registry::REGSAM access, plat::registry::Key& result) const;

 private:
  struct Entry {
    std::u16string path;
    std::u16string driverKey;  // HKLM path
    bool present = false;
    std::u16string driver;   // the "Driver" text, "{class}\NNNN"
    std::u16string nodeKey;  // HKLM path of the node's key under Enum
    std::vector<std::u16string> hardwareIds;
  };
  GUID m_class{};
  bool m_valid = true;
  std::vector<Entry> m_entries;
};

// For tests: the next count device lists of this process cannot be had; each create
// answers an invalid set with lastError error. 0 ends it.
void failNextDeviceLists(UINT count, DWORD error = win_error::NotEnoughMemory);

}  // namespace plat::devices
