// SetupAPI-shaped enumeration over the device nodes.
#include "platform/os/devices/DeviceSet.h"

#include <atomic>
#include <cstring>

#include "platform/os/base/LastError.h"
#include "platform/os/devices/DeviceNodes.h"

namespace plat::devices {

namespace {

std::atomic<UINT> g_failingLists{0};
std::atomic<DWORD> g_failingListError{0};

// Takes one of the failures a test asked for; false when none is left.
bool takeListFailure() {
  // A failed exchange reloads left, so each retry works with the current count and two threads
  // cannot both take the last failure. With one left, the exchange stores 0 while left stays 1,
  // and the result is true.
  UINT left = g_failingLists.load();
  while (left > 0 && !g_failingLists.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

}  // namespace

void failNextDeviceLists(UINT count, DWORD error) {
  // The error is stored before the count, so a thread that takes a failure finds its error already
  // there.
  g_failingListError.store(error);
  g_failingLists.store(count);
}

DeviceInfoSet DeviceInfoSet::create(const GUID& classGuid, DWORD flags) {
  DeviceInfoSet set;
  set.m_class = classGuid;
  // Checked before the class and flags, so a request that would only give an empty set also uses
  // up a requested failure.
  if (takeListFailure()) {
    set.m_valid = false;
    plat::setLastError(g_failingListError.load());
    return set;
  }
  // Every node here is a USB device of the imaging class with one interface.
  if ((flags & DIGCF_DEVICEINTERFACE) == 0 || classGuid != GUID_DEVINTERFACE_IMAGE) return set;
  DWORD error = win_error::Success;
  for (auto& node : listDevices(&error)) {
    // Positions in m_entries are the device numbers used by the other methods, so the same device
    // can have a different number in a set made with other flags.
    if ((flags & DIGCF_PRESENT) && !node.present) continue;
    set.m_entries.push_back(
        Entry{node.interfacePath, node.driverKey, node.present, node.driver, node.nodeKey, node.hardwareIds});
  }
  // lastError is written on success too, replacing an earlier error with Success.
  set.m_valid = error == win_error::Success;
  plat::setLastError(error);
  return set;
}

bool DeviceInfoSet::enumInterface(const GUID& interfaceClass, DWORD index, DeviceInterfaceData& out) const {
  // m_class is the class asked for at creation. A set of a class other than imaging has no
  // entries, so its enumeration ends at index 0.
  if (interfaceClass != m_class || index >= m_entries.size()) {
    plat::setLastError(win_error::NoMoreItems);
    return false;
  }
  out.InterfaceClassGuid = m_class;
  out.Flags = m_entries[index].present ? SPINT_ACTIVE : 0;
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
  // Counted from the offset of DevicePath, not from sizeof, which includes padding. A path of 10
  // characters needs 4 + 11 * 2 = 26 bytes, with the terminating zero.
  const DWORD needed =
      static_cast<DWORD>(offsetof(DeviceInterfaceDetail, DevicePath) + (path.size() + 1) * sizeof(char16_t));
  // Set before the record is examined, so a caller that passes no record still learns the size.
  if (requiredSize) *requiredSize = needed;
  if (detail == nullptr || detailSize < needed) {
    // In a record that is too small, a wrong cbSize takes precedence over the size error, but the
    // field is read only when detailSize covers it.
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

DWORD DeviceInfoSet::openDriverKey(DWORD index, plat::registry::REGSAM access, plat::registry::Key& result) const {
  if (index >= m_entries.size()) return win_error::NoMoreItems;
  // Unlike the bool methods, this one returns its error and sets no lastError itself.
  if (m_entries[index].driverKey.empty()) return win_error::FileNotFound;
  return plat::registry::Key::open(plat::registry::Hive::LocalMachine, m_entries[index].driverKey, access, result);
}

bool DeviceInfoSet::registryProperty(DWORD index, DWORD property, DWORD* type, BYTE* buffer, DWORD size,
                                     DWORD* requiredSize) const {
  if (index >= m_entries.size() || (property != SPDRP_HARDWAREID && property != SPDRP_DRIVER)) {
    plat::setLastError(win_error::InvalidParameter);
    return false;
  }
  const Entry& e = m_entries[index];
  std::u16string data;  // the value's characters with their zeros
  if (property == SPDRP_HARDWAREID) {
    // Each identifier ends in a zero and one more zero closes the list: "A" and "BC" make 2 + 3 +
    // 1 = 6 characters, 12 bytes. Without identifiers only the closing zero remains.
    for (const auto& id : e.hardwareIds) data += id + u'\0';
    data += u'\0';
  } else {
    if (e.driver.empty()) {
      plat::setLastError(win_error::InvalidData);
      return false;
    }
    data = e.driver + u'\0';
  }
  const DWORD needed = static_cast<DWORD>(data.size() * sizeof(char16_t));
  if (requiredSize) *requiredSize = needed;
  // Type and size are given before the buffer is checked, so a call with a null buffer can ask for
  // both.
  if (type) *type = property == SPDRP_HARDWAREID ? plat::registry::REG_MULTI_SZ : plat::registry::REG_SZ;
  if (!buffer || size < needed) {
    plat::setLastError(win_error::InsufficientBuffer);
    return false;
  }
  std::memcpy(buffer, data.data(), needed);
  return true;
}

DWORD DeviceInfoSet::devNodeStatus(DWORD index, ULONG& status, ULONG& problem) const {
  status = 0;
  problem = 0;
  if (index >= m_entries.size()) return CR_NO_SUCH_DEVINST;
  // The node's state now, not when the set was taken.
  plat::registry::Key node;
  DWORD present = 0;
  // The entry's present flag is not consulted: a device unplugged since the set was taken has no
  // node here, and one plugged in since then counts as started. An unreadable key or value counts
  // as absent.
  if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, m_entries[index].nodeKey,
                                plat::registry::KEY_QUERY_VALUE, node) != win_error::Success ||
      node.getDword(u"Present", present) != win_error::Success || present == 0)
    return CR_NO_SUCH_DEVINST;
  status = DN_DRIVER_LOADED | DN_STARTED;
  return CR_SUCCESS;
}

DWORD DeviceInfoSet::openHardwareKey(DWORD index, plat::registry::REGSAM access, plat::registry::Key& result) const {
  if (index >= m_entries.size()) return CR_NO_SUCH_DEVINST;
  // Works for an absent device as well, because unplugging keeps the node's keys. Every failure to
  // open becomes the one configuration manager code, so the registry error is not passed on.
  if (plat::registry::Key::open(plat::registry::Hive::LocalMachine, m_entries[index].nodeKey + u"\\Device Parameters",
                                access, result) != win_error::Success)
    return CR_NO_SUCH_REGISTRY_KEY;
  return CR_SUCCESS;
}

}  // namespace plat::devices
