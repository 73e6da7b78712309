// The command layer's view of the devices: the transports' lists gathered and filtered by
// the device table, and the binding of the transport that fits a selected device.
#include <cstddef>
#include <string_view>
#include <vector>

#include "devcore/os/DebugLog.h"
#include "devcore/os/FixedText.h"
#include "devcore/transport/AspiObject.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/ScsiObject.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbKQ8100.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/Text.h"

namespace {

// Device-list flags.
constexpr DWORD kListThisProduct = 0;
constexpr DWORD kListWithRows = 1;

// Where a USB-and-SCSI row entry keeps its texts: after the USB ids.
constexpr std::size_t kUsbScsiVendorOffset = 516;
constexpr std::size_t kUsbScsiModelOffset = 524;

void Append(std::vector<DevInfo>& found, const std::unique_ptr<DevInfo[]>& list, DWORD count) {
  found.insert(found.end(), list.get(), list.get() + count);
}

// Appends one transport's device records; their count.
template <class Transport>
DWORD AppendListOf(std::vector<DevInfo>& found) {
  std::unique_ptr<DevInfo[]> list;
  DWORD count = 0;
  Transport::GetDeviceList(list, count);
  Append(found, list, count);
  return count;
}

// The device records of every transport, in the order they are matched: USB, SCSI, ASPI,
// KQ8100, KQ4100. ASPI is asked only when the SCSI class driver lists nothing.
std::vector<DevInfo> GatherTransportLists() {
  std::vector<DevInfo> found;
  AppendListOf<CUSBobject>(found);
  if (AppendListOf<CSCSIobject>(found) == 0) AppendListOf<CASPIobject>(found);
  AppendListOf<CUSB_KQ8100>(found);
  AppendListOf<CUSB_KQ4100>(found);
  return found;
}

bool RowReachesUsb(const DeviceTableEntry& row) {
  return row.LinkType == LINK_USB || row.LinkType == LINK_USB_AND_SCSI;
}
bool RowReachesScsi(const DeviceTableEntry& row) {
  return row.LinkType == LINK_SCSI || row.LinkType == LINK_USB_AND_SCSI;
}

// Whether the record is listed under the row. Flag 0 lists only this product's USB devices
// (and devices without ids or model, which no row has).
bool Lists(const DeviceTableEntry& row, const DevInfo& record, DWORD flag) {
  const WORD vid = record.LinkIds.USB.wVendorId;
  const WORD pid = record.LinkIds.USB.wProductId;
  if (record.LinkType == LINK_USB && RowReachesUsb(row)) {
    if (row.VID != vid || row.PID != pid) return false;
    return flag != kListThisProduct || (vid == kProductVendorId && pid == kProductProductId) || (vid == 0 && pid == 0);
  }
  if (record.LinkType == LINK_SCSI && RowReachesScsi(row)) {
    const std::string_view model = FixedText(record.szModelName, sizeof record.szModelName);
    if (!plat::iequals(model, FixedText(row.szModelName, sizeof row.szModelName)) ||
        !plat::iequals(FixedText(record.szVendorName, sizeof record.szVendorName),
                       FixedText(row.szVendorName, sizeof row.szVendorName)))
      return false;
    return flag != kListThisProduct || model.empty();
  }
  return false;
}

// The entry of a row that listed no device.
DevInfoEx RowEntry(const DeviceTableEntry& row) {
  DevInfoEx entry{};
  DevInfo& info = entry.Info;
  const std::string_view vendor = FixedText(row.szVendorName, sizeof row.szVendorName);
  const std::string_view model = FixedText(row.szModelName, sizeof row.szModelName);
  CopyFixedText(info.szVendorName, sizeof info.szVendorName, vendor);
  CopyFixedText(info.szModelName, sizeof info.szModelName, model);
  info.LinkType = row.LinkType;
  entry.ASICtype = row.ASICtype;
  std::string name;
  switch (row.LinkType) {
    case LINK_USB:
      name = plat::format("usb:0x%04x:0x%04x", row.VID, row.PID);
      break;
    case LINK_SCSI:
      name = plat::format("scsi:%s:%s", vendor, model);
      PutLinkTexts(info, kScsiVendorCopyOffset, kScsiModelCopyOffset, vendor, model);
      break;
    case LINK_USB_AND_SCSI:
      name = plat::format("usbscsi:0x%04x:0x%04x:%s:%s", row.VID, row.PID, vendor, model);
      PutLinkTexts(info, kUsbScsiVendorOffset, kUsbScsiModelOffset, vendor, model);
      break;
    case LINK_DUAL_USB:
      name = plat::format("dualusb:0x%04x:0x%04x:0x%04x:0x%04x", row.VID, row.PID, row.VID, row.PID);
      break;
    default:
      break;
  }
  if (row.LinkType != LINK_SCSI) {
    info.LinkIds.USB.wVendorId = row.VID;
    info.LinkIds.USB.wProductId = row.PID;
  }
  CopyFixedText(info.szDeviceName, sizeof info.szDeviceName, name);
  return entry;
}

// The USB transport of a record's engine family.
CIoObject* BindUsb(const DevInfoEx& device) {
  switch (device.ASICtype) {
    case ASIC_KQ8100:
      return CUSB_KQ8100::InitializeDevice(device.Info);
    case ASIC_KQ4100:
      return CUSB_KQ4100::InitializeDevice(device.Info);
    default:
      return CUSBobject::InitializeDevice(device.Info);
  }
}

}  // namespace

void LogDeviceRecords(const DevInfo* devices, DWORD count) {
  for (DWORD i = 0; i < count; ++i) {
    const DevInfo& d = devices[i];
    DebugPrint(pDebugLog, 12, "%2d. devinfo.szDeviceName   = %s", i + 1, d.szDeviceName);
    DebugPrint(pDebugLog, 12, "    devinfo.szVendorName   = %s", d.szVendorName);
    DebugPrint(pDebugLog, 12, "    devinfo.szModelName    = %s", d.szModelName);
    DebugPrint(pDebugLog, 12, "    devinfo.szSerialNumber = %s", d.szSerialNumber);
    DebugPrint(pDebugLog, 12, "    devinfo.LinkType       = %d", d.LinkType);
    DebugPrint(pDebugLog, 12, "    devinfo.ScannerType    = 0x%02x", d.ScannerType);
  }
}

CIoObject* CIoObject::GetIoObject(const DevInfoEx& device) {
  switch (device.Info.LinkType) {
    case LINK_USB:
      pScannerIO = BindUsb(device);
      break;
    case LINK_SCSI:
      pScannerIO = CSCSIobject::InitializeDevice(device.Info);
      if (pScannerIO == nullptr) pScannerIO = CASPIobject::InitializeDevice(device.Info);
      break;
    default:
      break;
  }
  return pScannerIO;
}

void CIoObject::GetDeviceList(std::unique_ptr<DevInfoEx[]>& devices, DWORD& count, DWORD flag) {
  DebugPrint(pDebugLog, 12, "CIoObject::GetDeviceList in");
  const std::vector<DevInfo> found = GatherTransportLists();
  // A record may be listed under several rows and a row may list several records: the
  // entries are collected first, so that the array holds every one of them.
  std::vector<DevInfoEx> entries;
  for (const DeviceTableEntry* row = gDeviceTable; row->LinkType != 0; ++row) {
    bool listed = false;
    for (const DevInfo& record : found) {
      if (!Lists(*row, record, flag)) continue;
      entries.push_back(DevInfoEx{record, row->ASICtype});
      listed = true;
    }
    if (!listed && flag == kListWithRows) entries.push_back(RowEntry(*row));
  }
  devices.reset();
  count = static_cast<DWORD>(entries.size());
  if (count != 0) {
    devices.reset(new DevInfoEx[count]());
    std::copy(entries.begin(), entries.end(), devices.get());
  }
  DebugPrint(pDebugLog, 12, "CIoObject::GetDeviceList out = %d", count);
}
