// Test records of device lists: USB and SCSI devices as the enumerators describe them.
#pragma once

#include <cstdio>
#include <cstring>

#include "devcore/transport/DeviceTable.h"

namespace devcoretest {

inline DevInfoEx UsbRecord(const char* name, WORD vid, WORD pid, const char* vendor, const char* model,
                           const char* serial, DWORD asic = ASIC_Z3) {
  DevInfoEx d{};
  std::snprintf(d.Info.szDeviceName, sizeof d.Info.szDeviceName, "%s", name);
  std::snprintf(d.Info.szVendorName, sizeof d.Info.szVendorName, "%s", vendor);
  std::snprintf(d.Info.szModelName, sizeof d.Info.szModelName, "%s", model);
  std::snprintf(d.Info.szSerialNumber, sizeof d.Info.szSerialNumber, "%s", serial);
  d.Info.LinkIds.USB.wVendorId = vid;
  d.Info.LinkIds.USB.wProductId = pid;
  d.Info.LinkType = LINK_USB;
  d.Info.ScannerType = 6;
  d.ASICtype = asic;
  return d;
}

// The SCSI record keeps copies of its vendor and model where a USB record keeps its ids.
inline DevInfoEx ScsiRecord(const char* name, const char* vendor, const char* model, const char* serial,
                            DWORD asic = ASIC_Z3) {
  DevInfoEx d{};
  std::snprintf(d.Info.szDeviceName, sizeof d.Info.szDeviceName, "%s", name);
  std::snprintf(d.Info.szVendorName, sizeof d.Info.szVendorName, "%s", vendor);
  std::snprintf(d.Info.szModelName, sizeof d.Info.szModelName, "%s", model);
  std::snprintf(d.Info.szSerialNumber, sizeof d.Info.szSerialNumber, "%s", serial);
  std::strncpy(d.Info.LinkIds.SCSI, vendor, 8);
  std::strncpy(d.Info.LinkIds.SCSI + 8, model, 16);
  d.Info.LinkType = LINK_SCSI;
  d.Info.ScannerType = 6;
  d.ASICtype = asic;
  return d;
}

}  // namespace devcoretest
