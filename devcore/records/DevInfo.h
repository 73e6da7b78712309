// The device records of the device lists: the exported 1024-byte DevInfo (published in
// DevCoreInterface.h) with the helpers that fill it, and the platform's USB and SCSI forms
// that also keep the open handles of a device.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "devcore/DevCoreInterface.h"
#include "platform/os/base/Types.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/scsi/ScannerFile.h"
#include "platform/os/usbscan/DeviceFile.h"

// Whether two records name the same USB model (vendor and product id).
inline bool SameUsbIds(const DevInfo& a, const DevInfo& b) {
  return a.LinkIds.USB.wVendorId == b.LinkIds.USB.wVendorId && a.LinkIds.USB.wProductId == b.LinkIds.USB.wProductId;
}

// Offsets of the SCSI copies of the vendor and model inside the record.
inline constexpr std::size_t kScsiVendorCopyOffset = 512;
inline constexpr std::size_t kScsiModelCopyOffset = 520;

// Writes the copies of vendor and model into the record's link part, the vendor's at
// vendorAt, the model's at modelAt up to the end of the link part. The vendor copy is a
// field of its own, as wide as the INQUIRY's vendor field: cut to fit, zero-filled, without
// a terminator when it fills the field, so that it never runs into the model copy.
inline void PutLinkTexts(DevInfo& info, std::size_t vendorAt, std::size_t modelAt, std::string_view vendor,
                         std::string_view model) {
  char* record = reinterpret_cast<char*>(&info);
  const std::size_t vendorWidth = modelAt - vendorAt;
  std::memset(record + vendorAt, 0, vendorWidth);
  std::memcpy(record + vendorAt, vendor.data(), std::min(vendor.size(), vendorWidth));
  const std::size_t modelWidth = offsetof(DevInfo, LinkType) - modelAt;
  const std::size_t n = std::min(model.size(), modelWidth - 1);
  std::memcpy(record + modelAt, model.data(), n);
  record[modelAt + n] = '\0';
}

// A USB device as the platform lists and opens it. The record holds the device's open
// handles and the buffer an outstanding button wait completes into, so it stays where it
// was made: it is neither copied nor moved. Its handles are closed when it goes.
struct DevInfoUSB {
  DevInfoUSB() = default;
  DevInfoUSB(const DevInfoUSB&) = delete;
  DevInfoUSB& operator=(const DevInfoUSB&) = delete;

  DevInfo Info{};                               // LinkType 1
  char chCurrentIOString[264]{};                // the device interface path ("\\?\usb#...")
  plat::usbscan::DeviceFile hDevice;            // the device file for commands
  plat::usbscan::DeviceFile hOverlappedDevice;  // a second handle, overlapped, for the button wait
  plat::usbscan::Overlapped ovButton;           // with its own manual-reset event
  DWORD bButtonPending = 0;                     // 1 while a button wait is outstanding
  BYTE byButtonData[8]{};                       // what the button wait completes into
};

// A SCSI or ASPI device.
struct DevInfoSCSI {
  DevInfoSCSI() = default;
  DevInfoSCSI(const DevInfoSCSI&) = delete;
  DevInfoSCSI& operator=(const DevInfoSCSI&) = delete;

  DevInfo Info{};                   // LinkType 2
  plat::scsi::ScannerFile hDevice;  // the opened device file (the class driver's)
  char chCurrentIOString[260]{};    // "\\.\Scanner%d", or "0000ASPI_" + model + adapter + target
  char szPort[32]{};                // the target id in decimal
  BYTE byAdapter = 0;               // ASPI only
  BYTE byTargetId = 0;              // ASPI only
};
