// The USB transport: the accepted-device list with its probe, binding, commands with their
// status byte and sense, and the rebinding after a failed transfer.
#include "devcore/transport/UsbObject.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devcore/os/AccessCtrl.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/os/DebugLog.h"
#include "devcore/transport/DeviceTable.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"

namespace {

using cdb::kStatusGood;
using cdb::kStatusCheckCondition;
constexpr DWORD kWakeUpPauseMs = 1000;
constexpr const char* kProbeCaller = "CUSBobject::CheckPerDevice";

// What the INQUIRY answer of the probe holds.
using cdb::kInquiryVendor;
constexpr std::size_t kInquiryVendorSize = 8;
using cdb::kInquiryModel;
constexpr std::size_t kInquiryModelSize = 16;
using cdb::kInquiryScannerType;
// The serial number in the NVRAM record.
using cdb::kNvramSerial;
using cdb::kNvramSerialSize;
using cdb::kSenseAsc;
using cdb::kSenseAscq;

// The transport's class-wide state: the accepted devices, the current device and the
// one instance. The guard keeps the list and the instance whole for a listing and a
// rebinding on different threads; commands on the current device are serialised by the
// engine's device lock.
struct UsbClassState {
  std::recursive_mutex guard;
  std::unique_ptr<DevInfoUSB[]> devices;
  DWORD count = 0;
  DevInfoUSB current;
  CUSBobject* instance = nullptr;

  void DropList() {
    devices.reset();
    count = 0;
  }
};

UsbClassState& UsbState() {
  static UsbClassState state;
  return state;
}

// A listed record's identity and path; its handles stay with the record they belong to.
void CopyRecord(DevInfoUSB& to, const DevInfoUSB& from) {
  to.Info = from.Info;
  std::memcpy(to.chCurrentIOString, from.chCurrentIOString, sizeof to.chCurrentIOString);
}

bool IsOneOf(const DevInfo& device, const UsbIds* first, const UsbIds* last) {
  return std::any_of(first, last, [&](const UsbIds& ids) {
    return ids.VID == device.LinkIds.USB.wVendorId && ids.PID == device.LinkIds.USB.wProductId;
  });
}

// The first table row of this transport's engine families with the device's ids.
const DeviceTableEntry* RowOf(const DevInfo& device) {
  for (const DeviceTableEntry* row = gDeviceTable; row->LinkType != 0; ++row) {
    const bool family = row->ASICtype == ASIC_Z3 || row->ASICtype == ASIC_2 || row->ASICtype == ASIC_Q7;
    if (family && row->VID == device.LinkIds.USB.wVendorId && row->PID == device.LinkIds.USB.wProductId) return row;
  }
  return nullptr;
}

// A transfer of the probe that failed, named by its step.
struct ProbeTransferFailed {
  std::string step;
};

// The acceptance probe's commands on an open device: each writes its 10-byte block, reads
// its data and then one status byte.
class DeviceProbe {
 public:
  explicit DeviceProbe(DevInfoUSB& device) : m_device(device) {}

  // False when a transfer failed; a status other than good ends the probe early, after
  // reading the sense, and still accepts the device.
  bool Run() {
    try {
      if (!TestUnitReady() || !Inquire() || !ReadSerialNumber()) LogProbeSense(m_device, kSenseDataSize);
      return true;
    } catch (const ProbeTransferFailed& failed) {
      DebugPrint(pDebugLog, 12, "**** CheckPerDevice.%s error ****", failed.step);
      return false;
    }
  }

  // The wake-up some models need before they answer: a unit reset, a pause and its status
  // byte, whatever comes of them.
  void WakeUp() {
    const cdb::Block block = cdb::TestUnitReady(1);
    Platform().USBbulkWrite(m_device, block.bytes, cdb::kBlockSize);
    plat::sleepMs(kWakeUpPauseMs);
    BYTE status = 0;
    Platform().USBbulkRead(m_device, &status, 1);
  }

 private:
  // One command of the probe; true when its status is good.
  bool Exchange(const char* step, const cdb::Block& block, void* data, DWORD length) {
    if (!Platform().USBbulkWrite(m_device, block.bytes, cdb::kBlockSize))
      throw ProbeTransferFailed{plat::format("Write %s command", step)};
    if (length != 0 && !Platform().USBbulkRead(m_device, data, length))
      throw ProbeTransferFailed{plat::format("Read %s data", step)};
    BYTE status = 0;
    if (!Platform().USBbulkRead(m_device, &status, 1)) throw ProbeTransferFailed{plat::format("Read %s status", step)};
    return status == kStatusGood;
  }

  bool TestUnitReady() { return Exchange("TestUnitReady", cdb::TestUnitReady(), nullptr, 0); }

  bool Inquire() {
    BYTE inquiry[kInquiryCacheSize] = {};
    if (!Exchange("Inquiry1", cdb::Inquiry(0, cdb::kInquiryHeaderLength), inquiry, cdb::kInquiryHeaderLength))
      return false;
    const auto allocation = std::min<DWORD>(
        static_cast<BYTE>(cdb::kInquiryHeaderLength + inquiry[cdb::kInquiryAdditionalLength]), kInquiryCacheSize);
    if (!Exchange("Inquiry2", cdb::Inquiry(0, static_cast<BYTE>(allocation)), inquiry, allocation)) return false;
    DevInfo& info = m_device.Info;
    CopyFixedText(info.szVendorName, sizeof info.szVendorName,
                  VendorName(InquiryText(inquiry, kInquiryVendor, kInquiryVendorSize)));
    CopyFixedText(info.szModelName, sizeof info.szModelName, InquiryText(inquiry, kInquiryModel, kInquiryModelSize));
    info.ScannerType = inquiry[kInquiryScannerType];
    return true;
  }

  bool ReadSerialNumber() {
    BYTE nvram[cdb::kNvramSize] = {};
    if (!Exchange("readNVRAM", cdb::ReadNvram(), nvram, sizeof nvram)) return false;
    if (nvram[kNvramSerial] == 0) return true;
    DevInfo& info = m_device.Info;
    const std::string_view serial = FixedText(reinterpret_cast<const char*>(nvram + kNvramSerial), kNvramSerialSize);
    CopyFixedText(info.szSerialNumber, sizeof info.szSerialNumber, serial);
    const std::string name = std::string(FixedText(info.szDeviceName, sizeof info.szDeviceName)) + ":" +
                             std::string(serial);
    CopyFixedText(info.szDeviceName, sizeof info.szDeviceName, name);
    return true;
  }

  DevInfoUSB& m_device;
};

// Probes one listed device under a temporary device lock of its own; whether it is accepted.
bool ProbeUnderLock(DevInfoUSB& device) {
  char objectName[kObjectNameSize] = {};
  Platform().GetUSBObjectName(device, objectName, sizeof objectName);
  AccessCtrlObject lock;
  bool accepted = false;
  // Without the device's lock the probe could talk into another process's work on the
  // device: a device whose lock cannot be made is not probed (and not listed).
  if (!InitialAccessCtrl(&lock, objectName)) {
    DebugPrint(pDebugLog, 12, "%s, no device lock for %s", kProbeCaller, objectName);
  } else if (AccessCtrl(&lock, kProbeCaller, CTRL_COMMAND, false)) {
    accepted = Platform().ProbeUSBDevice(device) && CUSBobject::CheckPerDevice(device);
    Platform().CloseUSBDeviceAll(device);
    AccessCtrl(&lock, kProbeCaller, CTRL_IDLE, true);
  }
  ReleaseAccessCtrl(&lock);
  return accepted;
}

// Enumerates the USB scanners and keeps those of this transport's rows that pass the probe.
void ListAcceptedDevices(UsbClassState& state) {
  std::unique_ptr<DevInfoUSB[]> listed;
  DWORD listedCount = 0;
  Platform().GetDeviceList(listed, listedCount);
  DebugPrint(pDebugLog, 1, "CUSBobject.dwAllCount = %d", listedCount);
  std::vector<const DevInfoUSB*> accepted;
  for (DWORD i = 0; i < listedCount; ++i) {
    DevInfoUSB& device = listed[i];
    const DeviceTableEntry* row = RowOf(device.Info);
    if (row == nullptr) continue;
    CopyFixedText(device.Info.szModelName, sizeof device.Info.szModelName, FixedText(row->szModelName, sizeof row->szModelName));
    CopyFixedText(device.Info.szVendorName, sizeof device.Info.szVendorName,
                  FixedText(row->szVendorName, sizeof row->szVendorName));
    if (ProbeUnderLock(device)) accepted.push_back(&device);
  }
  state.DropList();
  if (accepted.empty()) return;
  state.devices.reset(new DevInfoUSB[accepted.size()]);
  for (const DevInfoUSB* device : accepted) CopyRecord(state.devices[state.count++], *device);
}

// A transfer of a command that failed, with the text that names it.
struct TransferFailed {
  const char* text;
};
constexpr const char* kSendFailed = "send command, pPlatform->USBbulkWrite";
constexpr const char* kReadDataFailed = "read data, pPlatform->USBbulkRead";
constexpr const char* kWriteDataFailed = "write data, pPlatform->USBbulkWrite";
constexpr const char* kReadStatusFailed = "read status, pPlatform->USBbulkRead";

// Opens the current device, rebinding it once when it does not open.
bool OpenCurrent(DevInfoUSB& device) {
  if (Platform().OpenUSBDevice(device)) return true;
  return CWinUSB::Reset() && Platform().OpenUSBDevice(device);
}

// Writes the command block; a failed write is sent once more after a rebinding.
void SendBlock(DevInfoUSB& device, const cdb::Block& block) {
  if (Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize)) return;
  if (!CWinUSB::Reset() || !Platform().OpenUSBDevice(device) ||
      !Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize))
    throw TransferFailed{kSendFailed};
}

BYTE ReadStatus(DevInfoUSB& device) {
  BYTE status = 0;
  if (!Platform().USBbulkRead(device, &status, 1)) throw TransferFailed{kReadStatusFailed};
  return status;
}

// After a check condition: the device's sense as the status word. A sense that names no
// code keeps an earlier status, or gives 250 when there is none.
void TakeSense(DevInfoUSB& device) {
  const cdb::Block block = cdb::RequestSense(kSenseDataSize);
  if (!Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize)) throw TransferFailed{kSendFailed};
  BYTE sense[kSenseDataSize] = {};
  if (!Platform().USBbulkRead(device, sense, sizeof sense)) throw TransferFailed{kReadDataFailed};
  ReadStatus(device);
  CIoObject::TakeSenseStatus(sense);
}

// One command on the open current device: block, data phase, status byte and, after a
// check condition, the sense.
bool RunCommand(DevInfoUSB& device, const cdb::Block& block, void* buffer, DWORD readLength, DWORD writeLength) {
  try {
    SendBlock(device, block);
    if (readLength != 0) {
      if (!Platform().USBbulkRead(device, buffer, readLength)) throw TransferFailed{kReadDataFailed};
    } else if (writeLength != 0) {
      if (!Platform().USBbulkWrite(device, buffer, writeLength)) throw TransferFailed{kWriteDataFailed};
    }
    const BYTE status = ReadStatus(device);
    if (cdb::IsGoodStatus(status)) return true;
    if (status != kStatusCheckCondition) {
      // BUSY, RESERVATION CONFLICT and the like: the command was not carried out.
      DebugPrint(pDebugLog, 12, "CUSBobject::DoIo status = 0x%02x", status);
      gErrorCode = STATUS_DEVICE_ERROR;
      return false;
    }
    TakeSense(device);
    return false;
  } catch (const TransferFailed& failed) {
    DebugPrint(pDebugLog, 12, "%s", failed.text);
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
}

}  // namespace

// A text field of the INQUIRY answer without its trailing blanks.
std::string InquiryText(const BYTE* inquiry, std::size_t at, std::size_t size) {
  std::string text(FixedText(reinterpret_cast<const char*>(inquiry + at), size));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

static bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && plat::iequals(text.substr(0, prefix.size()), prefix);
}

// The vendor text of the device list: this maker's vendor field (its first seven letters)
// and the widened maker's short vendor field get their full names.
std::string VendorName(std::string vendor) {
  constexpr std::string_view kMaker = "Merrowind";
  if (StartsWithIgnoringCase(vendor, kMaker.substr(0, 7))) return std::string(kMaker);
  if (StartsWithIgnoringCase(vendor, kWidenedVendorPrefix)) return kWidenedVendorName;
  return vendor;
}

void LogProbeSense(DevInfoUSB& device, DWORD length) {
  const cdb::Block block = cdb::RequestSense(static_cast<BYTE>(length));
  BYTE sense[kSenseDataSize] = {};
  BYTE status = 0;
  length = std::min<DWORD>(length, kSenseDataSize);
  if (!Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize) || !Platform().USBbulkRead(device, sense, length) ||
      !Platform().USBbulkRead(device, &status, 1)) {
    DebugPrint(pDebugLog, 1, "Read sense fail");
    return;
  }
  DebugPrint(pDebugLog, 1, "USBobject::CheckPerDevice. sense ASC & ASCQ = 0x%02x %02x", sense[kSenseAsc],
             sense[kSenseAscq]);
}

void CUSBobject::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  DebugPrint(pDebugLog, 12, "CUSBobject::GetDeviceList in");
  devices.reset();
  count = 0;
  UsbClassState& state = UsbState();
  {
    std::lock_guard lock(state.guard);
    if (state.count == 0) ListAcceptedDevices(state);
    if (state.count != 0) {
      devices.reset(new DevInfo[state.count]);
      for (; count < state.count; ++count) devices[count] = state.devices[count].Info;
    }
  }
  LogDeviceRecords(devices.get(), count);
  DebugPrint(pDebugLog, 12, "CUSBobject::GetDeviceList out, pdwCount = %d", count);
}

bool CUSBobject::CheckPerDevice(DevInfoUSB& device) {
  DebugPrint(pDebugLog, 12, "CheckPerDevice (0x%04x - 0x%04x)", device.Info.LinkIds.USB.wVendorId,
             device.Info.LinkIds.USB.wProductId);
  if (!Platform().OpenUSBDevice(device)) return false;
  DeviceProbe probe(device);
  if (IsOneOf(device.Info, std::begin(kWakeUpIds), std::end(kWakeUpIds))) probe.WakeUp();
  const bool answered = probe.Run();
  Platform().CloseUSBDevice(device);
  return answered;
}

CUSBobject* CUSBobject::InitializeDevice(const DevInfo& device) {
  DebugPrint(pDebugLog, 12, "CUSBobject::InitializeDevice in");
  UsbClassState& state = UsbState();
  std::lock_guard lock(state.guard);
  const std::string_view serial = FixedText(device.szSerialNumber, sizeof device.szSerialNumber);
  for (DWORD i = 0; i < state.count; ++i) {
    const DevInfo& accepted = state.devices[i].Info;
    if (!SameUsbIds(accepted, device)) continue;
    if (!serial.empty() && !plat::iequals(FixedText(accepted.szSerialNumber, sizeof accepted.szSerialNumber), serial))
      continue;
    // The record replaced takes its handles with it.
    Platform().CloseUSBDeviceAll(state.current);
    CopyRecord(state.current, state.devices[i]);
    if (!Platform().ProbeUSBDevice(state.current)) return nullptr;
    char objectName[kObjectNameSize] = {};
    Platform().GetUSBObjectName(state.current, objectName, sizeof objectName);
    SetCurrentObjectName(objectName);
    if (state.instance == nullptr) state.instance = new CUSBobject;
    break;
  }
  DebugPrint(pDebugLog, 12, "CUSBobject::InitializeDevice out");
  return state.instance;
}

void CUSBobject::PrepareClassState() { UsbState(); }

void CUSBobject::DropDevices() {
  UsbClassState& state = UsbState();
  std::lock_guard lock(state.guard);
  Platform().CloseUSBDeviceAll(state.current);
  state.DropList();
}

CUSBobject::~CUSBobject() {
  UsbClassState& state = UsbState();
  std::lock_guard lock(state.guard);
  if (state.instance == this) state.instance = nullptr;
  if (pScannerIO == this) pScannerIO = nullptr;
}

void CUSBobject::UninitializeDevice() {
  DropDevices();
  delete this;
}

bool CUSBobject::InitButton() { return Platform().InitButton(UsbState().current); }

bool CUSBobject::GetButtonState(BYTE* buffer, DWORD length) {
  return Platform().GetButtonState(UsbState().current, buffer, length);
}

void CUSBobject::DropStaleData() {
  DevInfoUSB& device = UsbState().current;
  if (!Platform().OpenUSBDevice(device)) return;
  // A client that died in the middle of a transfer leaves its answer unread on the pipe,
  // where the next commands would take it for theirs: the pipe's reset drops it.
  const DWORD pipe = plat::usbscan::READ_DATA_PIPE;
  DWORD bytes = 0;
  if (!device.hDevice.ioControl(plat::usbscan::IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, &bytes, nullptr))
    DebugPrint(pDebugLog, 12, "CUSBobject::DropStaleData reset pipe error = %d", plat::lastError());
  Platform().CloseUSBDevice(device);
}

bool CUSBobject::DoIo(const BYTE* commandBlock, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
                      DWORD) {
  cdb::Block block;
  std::memcpy(block.bytes, commandBlock, std::min<DWORD>(cdbLength, cdb::kBlockSize));
  DevInfoUSB& device = UsbState().current;
  if (!OpenCurrent(device)) {
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
  const bool done = RunCommand(device, block, buffer, readLength, writeLength);
  // The device file is open for one command only.
  Platform().CloseUSBDevice(device);
  return done;
}

bool CWinUSB::Reset() {
  Platform().CloseUSBDeviceAll(UsbState().current);
  std::unique_ptr<DevInfo[]> devices;
  DWORD count = 0;
  CUSBobject::GetDeviceList(devices, count);
  const DevInfo& current = UsbState().current.Info;
  const DevInfo* same = std::find_if(devices.get(), devices.get() + count, [&](const DevInfo& d) { return SameUsbIds(d, current); });
  const bool bound = same != devices.get() + count && CUSBobject::InitializeDevice(*same) != nullptr;
  DebugPrint(pDebugLog, 13, "CWinUSB::Reset() = %d", bound ? 1 : 0);
  return bound;
}
