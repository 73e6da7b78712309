// SetupAPI-shaped enumeration of device interfaces: the interfaces of a class
// (present ones only on request) in a stable order, each interface's path, and
// the device's driver key under the class key.
#pragma once

#include <string>
#include <vector>

#include "platform/base/Guid.h"
#include "platform/base/Types.h"
#include "platform/registry/Key.h"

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

// A snapshot of the interfaces of one class, taken at creation.
class DeviceInfoSet {
 public:
  // SetupDiGetClassDevs(classGuid, no enumerator, flags). Only interface sets
  // are offered: flags without DIGCF_DEVICEINTERFACE give an empty set.
  static DeviceInfoSet create(const GUID& classGuid, DWORD flags);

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

 private:
  struct Entry {
    std::u16string path;
    std::u16string driverKey;  // HKLM path
    bool present = false;
  };
  GUID m_class{};
  std::vector<Entry> m_entries;
};

}  // namespace plat::devices
