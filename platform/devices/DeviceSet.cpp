// SetupAPI-shaped enumeration over the device nodes.
#include "platform/devices/DeviceSet.h"

#include <cstring>

#include "platform/base/LastError.h"
#include "platform/devices/DeviceNodes.h"

namespace plat::devices {

DeviceInfoSet DeviceInfoSet::create(const GUID& classGuid, DWORD flags) {
  DeviceInfoSet set;
  // Set before the early return, so an empty set still knows its class. That return leaves the
  // last error as it was.
  set.m_class = classGuid;
  // Every node here is a USB device of the imaging class with one interface.
  if ((flags & DIGCF_DEVICEINTERFACE) == 0 || classGuid != GUID_DEVINTERFACE_IMAGE) return set;
  for (auto& node : listDevices()) {
    // Without DIGCF_PRESENT absent devices stay in the set, and enumInterface gives them Flags 0.
    if ((flags & DIGCF_PRESENT) && !node.present) continue;
    set.m_entries.push_back(Entry{node.interfacePath, node.driverKey, node.present});
  }
  plat::setLastError(win_error::Success);
  return set;
}

bool DeviceInfoSet::enumInterface(const GUID& interfaceClass, DWORD index, DeviceInterfaceData& out) const {
  // A foreign class ends the enumeration just as running past the last entry does, so a caller's
  // loop needs one test.
  if (interfaceClass != m_class || index >= m_entries.size()) {
    plat::setLastError(win_error::NoMoreItems);
    return false;
  }
  out.InterfaceClassGuid = m_class;
  out.Flags = m_entries[index].present ? SPINT_ACTIVE : 0;
  // The detail calls find the entry by this index and check only its range and the class, so a
  // record belongs with the set that filled it.
  out.index = index;
  return true;
}

bool DeviceInfoSet::interfaceDetail(const DeviceInterfaceData& data, DeviceInterfaceDetail* detail, DWORD detailSize,
                                    DWORD* requiredSize) const {
  if (data.index >= m_entries.size() || data.InterfaceClassGuid != m_class) {
    plat::setLastError(win_error::InvalidParameter);
    return false;
  }
  const std::u16string& path = m_entries[data.index].path;
  // Counts from the offset of DevicePath (4), not from the padded structure size of 8: a path of
  // 10 characters needs 4 + 11 * 2 = 26 bytes.
  const DWORD needed = static_cast<DWORD>(offsetof(DeviceInterfaceDetail, DevicePath) + (path.size() + 1) * sizeof(char16_t));
  if (requiredSize) *requiredSize = needed;
  if (detail == nullptr || detailSize < needed) {
    // cbSize is read only when the buffer is large enough to hold it. A wrong cbSize is reported
    // ahead of a short buffer, while a null detail is the usual first call that asks for the size.
    if (detail != nullptr && detailSize >= sizeof(DWORD) && detail->cbSize != kDetailFixedSize) {
      plat::setLastError(ERROR_INVALID_USER_BUFFER);
      return false;
    }
    plat::setLastError(win_error::InsufficientBuffer);
    return false;
  }
  if (detail->cbSize != kDetailFixedSize) {
    plat::setLastError(ERROR_INVALID_USER_BUFFER);
    return false;
  }
  std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return true;
}

bool DeviceInfoSet::interfacePath(const DeviceInterfaceData& data, std::u16string& path) const {
  if (data.index >= m_entries.size() || data.InterfaceClassGuid != m_class) {
    plat::setLastError(win_error::InvalidParameter);
    return false;
  }
  path = m_entries[data.index].path;
  return true;
}

// Errors are returned directly and this function does not set the last error itself. A device
// without a driver key gives FileNotFound.
DWORD DeviceInfoSet::openDriverKey(DWORD index, plat::registry::REGSAM access, plat::registry::Key& result) const {
  if (index >= m_entries.size()) return win_error::NoMoreItems;
  if (m_entries[index].driverKey.empty()) return win_error::FileNotFound;
  return plat::registry::Key::open(plat::registry::Hive::LocalMachine, m_entries[index].driverKey, access, result);
}

}  // namespace plat::devices
