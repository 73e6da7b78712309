// Which device the library drives: the selection string a front end sets, its parts, the
// first record of a device list that fits it, and the device list as a front end receives it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "devcore/transport/DeviceTable.h"
#include "platform/os/base/Types.h"

// The selection string's room, its terminator included.
inline constexpr std::size_t kSelectionSize = 256;

// The selection string: set by SelectDevice, and by the choice of the first scanner of this
// product when it was empty. Always zero-terminated; empty by default.
extern char gSelectedDevice[kSelectionSize];
// The record of the device chosen last; all zero when none was chosen.
extern DevInfoEx pSelectedDevice;

// The device-list flag that asks for every matched device.
inline constexpr DWORD kEveryMatchedDevice = 0xFFFFFFFF;

// The link kinds a selection's keyword names. "dualusb", "tcpip" and "virtual" (link kinds
// 0x101, 0x201 and 0xF01) are known keywords, but no enumerated device has their kinds.
enum class SelectionKind { Unknown, Usb, Scsi, UsbScsi, DualUsb, TcpIp, Virtual };

// A selection string taken apart: "usb:VID:PID[:SERIAL]", "scsi:VENDOR:MODEL[:SERIAL]",
// "usbscsi:VID:PID:VENDOR:MODEL[:SERIAL]". The keyword is read without regard to case; an
// identifier is read as hexadecimal from its third character on ("0x3e8b"); the serial part
// is the rest of the string. A part that is missing or unreadable leaves its flag false.
struct DeviceSelection {
  SelectionKind kind = SelectionKind::Unknown;
  bool hasIds = false;
  DWORD VID = 0;
  DWORD PID = 0;
  bool hasModel = false;
  std::string_view vendor;  // read, never compared
  std::string_view model;
  bool hasSerial = false;
  std::string_view serial;
};
DeviceSelection ParseDeviceSelection(std::string_view text);

// Whether a device record fits a selection: "usb" and "usbscsi" fit a USB device by its
// identifiers, "scsi" and "usbscsi" a SCSI device by its model name (without regard to
// case); a serial part must equal the device's serial number, case included.
bool SelectionFits(const DeviceSelection& selection, const DevInfo& device);

// The first record in list order that a non-empty selection fits; for an empty selection
// the first USB device with this product's identifiers. Null when none does.
const DevInfoEx* ChooseDevice(const DevInfoEx* devices, DWORD count, std::string_view selection);

// Chooses from a device list by gSelectedDevice into pSelectedDevice, which is cleared
// first; an empty selection takes the chosen device's name.
void SelectFromDeviceList(const DevInfoEx* devices, DWORD count);

// Where a device list comes from: the command layer's gathering, or a test's list.
using DeviceListSource = void (*)(std::unique_ptr<DevInfoEx[]>& devices, DWORD& count, DWORD flag);

// The device-choosing steps of CScanner::GetScannerObject: enumerates every matched device
// and chooses from them.
void ChooseScannerDevice();
void ChooseScannerDevice(DeviceListSource source);

// The work of the GetDeviceList export with a device-list source: a new array of the
// DevInfo part of every record (null for none), each record logged.
BOOL GetDeviceListFrom(DeviceListSource source, DevInfo** list, DWORD* count, DWORD flag);
