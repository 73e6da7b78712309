// The accepted-device list, the binding and the reset of a family's own USB transport.
#include "devcore/transport/UsbFamilyDevices.h"

#include <cstring>
#include <string>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/DebugLog.h"
#include "devcore/transport/DeviceTable.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"

namespace {

void CopyIdentity(DevInfoUSB& to, const DevInfoUSB& from) {
  to.Info = from.Info;
  std::memcpy(to.chCurrentIOString, from.chCurrentIOString, sizeof to.chCurrentIOString);
}

}  // namespace

UsbFamilyDevices::UsbFamilyDevices(DWORD asicType, const char* name, Probe probe, Make make)
    : m_dwAsicType(asicType), m_szName(name), m_probe(probe), m_make(make) {}

void UsbFamilyDevices::Enumerate() {
  std::unique_ptr<DevInfoUSB[]> listed;
  DWORD count = 0;
  Platform().GetDeviceList(listed, count);
  m_devices.clear();
  for (DWORD i = 0; i < count; ++i) {
    DevInfoUSB& device = listed[i];
    const DeviceTableEntry* row = gDeviceTable;
    while (row->LinkType != 0 && !(row->ASICtype == m_dwAsicType && row->VID == device.Info.LinkIds.USB.wVendorId &&
                                   row->PID == device.Info.LinkIds.USB.wProductId))
      ++row;
    if (row->LinkType == 0) continue;
    CopyFixedText(device.Info.szVendorName, sizeof device.Info.szVendorName,
                  FixedText(row->szVendorName, sizeof row->szVendorName));
    CopyFixedText(device.Info.szModelName, sizeof device.Info.szModelName,
                  FixedText(row->szModelName, sizeof row->szModelName));
    const bool accepted = Platform().ProbeUSBDevice(device) && CheckPerDevice(device);
    Platform().CloseUSBDeviceAll(device);
    if (!accepted) continue;
    auto kept = std::make_unique<DevInfoUSB>();
    CopyIdentity(*kept, device);
    m_devices.push_back(std::move(kept));
  }
}

void UsbFamilyDevices::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  DebugPrint(pDebugLog, 12, "%s::GetDeviceList in", m_szName);
  devices.reset();
  count = 0;
  {
    std::lock_guard lock(m_guard);
    if (m_devices.empty()) Enumerate();
    if (!m_devices.empty()) {
      devices.reset(new DevInfo[m_devices.size()]);
      for (const auto& device : m_devices) devices[count++] = device->Info;
    }
  }
  LogDeviceRecords(devices.get(), count);
  DebugPrint(pDebugLog, 12, "%s::GetDeviceList out, pdwCount = %d", m_szName, count);
}

bool UsbFamilyDevices::CheckPerDevice(DevInfoUSB& device) {
  DebugPrint(pDebugLog, 12, "CheckPerDevice (0x%04x - 0x%04x)", device.Info.LinkIds.USB.wVendorId,
             device.Info.LinkIds.USB.wProductId);
  const std::string caller = std::string(m_szName) + "::CheckPerDevice";
  char objectName[kObjectNameSize] = {};
  Platform().GetUSBObjectName(device, objectName, sizeof objectName);
  AccessCtrlObject lock;
  bool accepted = false;
  // Without the device's lock the probe could talk into another process's work on the
  // device: a device whose lock cannot be made is not probed (and not listed).
  if (!InitialAccessCtrl(&lock, objectName)) {
    DebugPrint(pDebugLog, 12, "%s, no device lock for %s", caller.c_str(), objectName);
  } else if (AccessCtrl(&lock, caller.c_str(), CTRL_COMMAND, false)) {
    if (Platform().OpenUSBDevice(device)) {
      accepted = m_probe(device);
      Platform().CloseUSBDevice(device);
    }
    AccessCtrl(&lock, caller.c_str(), CTRL_IDLE, true);
  }
  ReleaseAccessCtrl(&lock);
  return accepted;
}

CIoObject* UsbFamilyDevices::InitializeDevice(const DevInfo& device) {
  std::lock_guard lock(m_guard);
  CIoObject* bound = nullptr;
  for (const auto& accepted : m_devices) {
    if (!SameUsbIds(accepted->Info, device)) continue;
    Platform().CloseUSBDeviceAll(m_current);
    CopyIdentity(m_current, *accepted);
    if (!Platform().ProbeUSBDevice(m_current)) break;
    char objectName[kObjectNameSize] = {};
    Platform().GetUSBObjectName(m_current, objectName, sizeof objectName);
    SetCurrentObjectName(objectName);
    if (m_pInstance == nullptr) m_pInstance = m_make();
    bound = m_pInstance;
    break;
  }
  DebugPrint(pDebugLog, 12, "CUSBobject::InitializeDevice out");
  return bound;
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
  for (const auto& accepted : m_devices) {
    if (!SameUsbIds(accepted->Info, current)) continue;
    bound = InitializeDevice(accepted->Info) != nullptr;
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
