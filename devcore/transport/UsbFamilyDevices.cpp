// The accepted-device list, the binding and the reset of a USB transport.
#include "devcore/transport/UsbFamilyDevices.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/DeviceTable.h"
#include "platform/os/base/Text.h"

namespace {

// A listed record's identity and path; its handles stay with the record they belong to.
void CopyIdentity(DevInfoUSB& to, const DevInfoUSB& from) {
  to.Info = from.Info;
  std::memcpy(to.chCurrentIOString, from.chCurrentIOString, sizeof to.chCurrentIOString);
}

void LogCheck(const DevInfoUSB& device) {
  DebugPrint(pDebugLog, 12, "CheckPerDevice (0x%04x - 0x%04x)", device.Info.LinkIds.USB.wVendorId,
             device.Info.LinkIds.USB.wProductId);
}

bool SameSerial(const DevInfo& accepted, std::string_view serial) {
  return serial.empty() || plat::iequals(FixedText(accepted.szSerialNumber, sizeof accepted.szSerialNumber), serial);
}

}  // namespace

UsbFamilyDevices::UsbFamilyDevices(std::initializer_list<DWORD> asicTypes, const char* name, Probe probe, Make make,
                                   LockScope scope, bool logListedCount)
    : m_asicTypes(asicTypes),
      m_szName(name),
      m_probe(probe),
      m_make(make),
      m_lockScope(scope),
      m_bLogListedCount(logListedCount) {}

template <typename Body>
bool UsbFamilyDevices::UnderDeviceLock(DevInfoUSB& device, Body body) {
  const std::string caller = std::string(m_szName) + "::CheckPerDevice";
  char objectName[kObjectNameSize] = {};
  Platform().GetUSBObjectName(device, objectName, sizeof objectName);
  AccessCtrlObject lock;
  bool ran = false;
  // Without the device's lock the probe could talk into another process's work on the
  // device: a device whose lock cannot be made is not probed.
  if (!InitialAccessCtrl(&lock, objectName)) {
    DebugPrint(pDebugLog, 12, "%s, no device lock for %s", caller.c_str(), objectName);
  } else if (AccessCtrl(&lock, caller.c_str(), CTRL_COMMAND, false)) {
    body();
    ran = true;
    AccessCtrl(&lock, caller.c_str(), CTRL_IDLE, true);
  }
  ReleaseAccessCtrl(&lock);
  return ran;
}

bool UsbFamilyDevices::ProbeOpened(DevInfoUSB& device) {
  if (!Platform().OpenUSBDevice(device)) return false;
  const bool accepted = m_probe(device);
  Platform().CloseUSBDevice(device);
  return accepted;
}

bool UsbFamilyDevices::CheckOpened(DevInfoUSB& device) {
  LogCheck(device);
  return ProbeOpened(device);
}

bool UsbFamilyDevices::CheckUnderLock(DevInfoUSB& device, bool& accepted) {
  LogCheck(device);
  return UnderDeviceLock(device, [&] { accepted = ProbeOpened(device); });
}

bool UsbFamilyDevices::CheckPerDevice(DevInfoUSB& device) {
  if (m_lockScope == LockScope::WholeCheck) return CheckOpened(device);
  bool accepted = false;
  CheckUnderLock(device, accepted);
  return accepted;
}

// What the listing makes of a device of the transport's rows: one that no longer opens is
// gone; every other one is listed. The probe runs under the device's lock only; every handle
// of the device is closed afterwards whatever the outcome.
UsbFamilyDevices::Found UsbFamilyDevices::Examine(DevInfoUSB& device) {
  Found found = Found::NotProbed;
  if (m_lockScope == LockScope::WholeCheck) {
    UnderDeviceLock(device, [&] {
      found = Platform().ProbeUSBDevice(device) ? Found::Probed : Found::Gone;
      if (found == Found::Probed) CheckOpened(device);
      Platform().CloseUSBDeviceAll(device);
    });
  } else {
    bool accepted = false;
    if (!Platform().ProbeUSBDevice(device))
      found = Found::Gone;
    else if (CheckUnderLock(device, accepted))
      found = Found::Probed;
    Platform().CloseUSBDeviceAll(device);
  }
  // A device that another program holds is there all the same: it is listed with its
  // row's texts, and its probe is tried again at the next listing.
  if (found == Found::NotProbed)
    DebugPrint(pDebugLog, 12, "%s, %s listed without its probe", m_szName, device.Info.szDeviceName);
  return found;
}

void UsbFamilyDevices::Enumerate() {
  std::unique_ptr<DevInfoUSB[]> listed;
  DWORD count = 0;
  Platform().GetDeviceList(listed, count);
  if (m_bLogListedCount) DebugPrint(pDebugLog, 1, "%s.dwAllCount = %d", m_szName, count);
  m_devices.clear();
  for (DWORD i = 0; i < count; ++i) {
    DevInfoUSB& device = listed[i];
    const DeviceTableEntry* row = gDeviceTable;
    while (row->LinkType != 0 &&
           !(std::find(m_asicTypes.begin(), m_asicTypes.end(), row->ASICtype) != m_asicTypes.end() &&
             row->VID == device.Info.LinkIds.USB.wVendorId && row->PID == device.Info.LinkIds.USB.wProductId))
      ++row;
    if (row->LinkType == 0) continue;
    CopyFixedText(device.Info.szVendorName, sizeof device.Info.szVendorName,
                  FixedText(row->szVendorName, sizeof row->szVendorName));
    CopyFixedText(device.Info.szModelName, sizeof device.Info.szModelName,
                  FixedText(row->szModelName, sizeof row->szModelName));
    const Found found = Examine(device);
    if (found == Found::Gone) continue;
    auto kept = std::make_unique<Listed>();
    CopyIdentity(kept->record, device);
    kept->probed = found == Found::Probed;
    m_devices.push_back(std::move(kept));
  }
}

// The devices listed without their probe are probed now that the lock may be free; the
// others keep what their probe found.
void UsbFamilyDevices::ProbeUnprobed() {
  for (const auto& listed : m_devices) {
    if (listed->probed) continue;
    DevInfoUSB device;
    CopyIdentity(device, listed->record);
    if (Examine(device) != Found::Probed) continue;
    CopyIdentity(listed->record, device);
    listed->probed = true;
  }
}

void UsbFamilyDevices::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  DebugPrint(pDebugLog, 12, "%s::GetDeviceList in", m_szName);
  devices.reset();
  count = 0;
  {
    std::lock_guard lock(m_guard);
    if (m_devices.empty())
      Enumerate();
    else
      ProbeUnprobed();
    if (!m_devices.empty()) {
      devices.reset(new DevInfo[m_devices.size()]);
      for (const auto& listed : m_devices) devices[count++] = listed->record.Info;
    }
  }
  LogDeviceRecords(devices.get(), count);
  DebugPrint(pDebugLog, 12, "%s::GetDeviceList out, pdwCount = %d", m_szName, count);
}

UsbFamilyDevices::Binding UsbFamilyDevices::Bind(const DevInfo& device, bool matchSerial) {
  std::lock_guard lock(m_guard);
  const std::string_view serial =
      matchSerial ? FixedText(device.szSerialNumber, sizeof device.szSerialNumber) : std::string_view{};
  for (const auto& listed : m_devices) {
    const DevInfoUSB& accepted = listed->record;
    if (!SameUsbIds(accepted.Info, device) || !SameSerial(accepted.Info, serial)) continue;
    // The record replaced takes its handles with it.
    Platform().CloseUSBDeviceAll(m_current);
    CopyIdentity(m_current, accepted);
    if (!Platform().ProbeUSBDevice(m_current)) return Binding::NotOpened;
    char objectName[kObjectNameSize] = {};
    Platform().GetUSBObjectName(m_current, objectName, sizeof objectName);
    SetCurrentObjectName(objectName);
    if (m_pInstance == nullptr) m_pInstance = m_make();
    return Binding::Bound;
  }
  return Binding::NoMatch;
}

CIoObject* UsbFamilyDevices::InitializeDevice(const DevInfo& device) {
  std::lock_guard lock(m_guard);
  CIoObject* bound = Bind(device, false) == Binding::Bound ? m_pInstance : nullptr;
  DebugPrint(pDebugLog, 12, "CUSBobject::InitializeDevice out");
  return bound;
}

CIoObject* UsbFamilyDevices::Instance() {
  std::lock_guard lock(m_guard);
  return m_pInstance;
}

void UsbFamilyDevices::DropDevices() {
  std::lock_guard lock(m_guard);
  Platform().CloseUSBDeviceAll(m_current);
  m_devices.clear();
}

bool UsbFamilyDevices::Reset() {
  // Runs inside a command, under the device lock the command holds: the device is bound
  // again from the list already held, never listed and probed anew from here.
  std::lock_guard lock(m_guard);
  Platform().CloseUSBDeviceAll(m_current);
  const DevInfo current = m_current.Info;
  bool bound = false;
  for (const auto& listed : m_devices) {
    if (!SameUsbIds(listed->record.Info, current)) continue;
    bound = InitializeDevice(listed->record.Info) != nullptr;
    break;
  }
  DebugPrint(pDebugLog, 13, "%s::Reset() = %d", m_szName, bound ? 1 : 0);
  return bound;
}

void UsbFamilyDevices::Forget(CIoObject* transport) {
  std::lock_guard lock(m_guard);
  if (m_pInstance == transport) m_pInstance = nullptr;
  if (pScannerIO == transport) pScannerIO = nullptr;
}
