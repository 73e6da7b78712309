// The built-in table of the scanners this library drives: which engine family (ASIC
// type) drives each, and the identities by which enumerated devices are matched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devcore/records/DevInfo.h"
#include "platform/os/base/Types.h"

// Engine-chip families of the table rows; each selects a scanner class.
inline constexpr DWORD ASIC_Z3 = 1;
inline constexpr DWORD ASIC_2 = 2;
inline constexpr DWORD ASIC_KQ8100 = 3;
inline constexpr DWORD ASIC_KQ4100 = 4;
inline constexpr DWORD ASIC_Q7 = 5;

// This product's own identity.
inline constexpr WORD kProductVendorId = 0x3E8B;
inline constexpr WORD kProductProductId = 0x5A17;

struct DeviceTableEntry {
  DWORD LinkType;  // LINK_USB, LINK_SCSI, LINK_USB_AND_SCSI; 0 only in the terminator row
  DWORD ASICtype;
  WORD VID;
  WORD PID;
  char szVendorName[16];
  char szModelName[284];
};

// The rows in search order, ended by the terminator row (LinkType 0).
extern const DeviceTableEntry gDeviceTable[];
// The number of rows before the terminator.
std::size_t DeviceTableRowCount();

#pragma pack(push, 1)
// A device record inside the library: the exported record and the family of the table
// row it matched.
struct DevInfoEx {
  DevInfo Info;
  DWORD ASICtype;
};
#pragma pack(pop)
static_assert(sizeof(DevInfoEx) == 1028);

// Per-model configuration that goes with the table.
// The engine-maker models whose scanner class is CK612G: by model name prefix (compared
// without regard to case over the prefix's whole length) or by identifier pair.
inline constexpr const char* kK612GModelPrefixes[] = {"KV-612G Pro", "K612G"};
struct UsbIds {
  WORD VID;
  WORD PID;
};
inline constexpr UsbIds kK612GIds[] = {{0x2F4C, 0x1001}, {0x2F4C, 0x1002}};
// The OEM model whose scanner class is CKSV.
inline constexpr UsbIds kKSVIds = {0x6E33, 0x7001};
// Models that need a wake-up command before the acceptance probe.
inline constexpr UsbIds kWakeUpIds[] = {{0x1A2B, 0x0101}, {0x1A2B, 0x0102}};
// The KQ4100 family's models whose NVRAM takes calibration writes only while its
// write-enable byte is 1, the model with the second special NVRAM image, and the product
// name (six characters) of the model with the first.
inline constexpr UsbIds kKQ4100WriteEnableIds[] = {{0x2F4C, 0x4000}, {0x2F4C, 0x4001}};
inline constexpr UsbIds kKQ4100SecondImageIds = {0x2F4C, 0x4002};
inline constexpr const char* kKQ4100FirstImageModel = "KQ4120";
// A vendor text that the probe widens to its maker's full name.
inline constexpr const char* kWidenedVendorPrefix = "KOVRELTE";
inline constexpr const char* kWidenedVendorName = "KOVRELTECH";
