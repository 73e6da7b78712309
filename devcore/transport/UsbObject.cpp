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
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/os/StageProbe.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/transport/DeviceTable.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"

namespace {

using cdb::kStatusCheckCondition;
using cdb::kStatusGood;
constexpr DWORD kWakeUpPauseMs = 1000;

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

bool IsOneOf(const DevInfo& device, const UsbIds* first, const UsbIds* last) {
  return std::any_of(first, last, [&](const UsbIds& ids) {
    return ids.VID == device.LinkIds.USB.wVendorId && ids.PID == device.LinkIds.USB.wProductId;
  });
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
    const std::string name =
        std::string(FixedText(info.szDeviceName, sizeof info.szDeviceName)) + ":" + std::string(serial);
    CopyFixedText(info.szDeviceName, sizeof info.szDeviceName, name);
    return true;
  }

  DevInfoUSB& m_device;
};

// Drops what the open device still has queued on its bulk-in pipe and clears a halt of the
// pipe. The caller holds the device.
void ResetReadPipe(DevInfoUSB& device) {
  const DWORD pipe = plat::usbscan::READ_DATA_PIPE;
  DWORD bytes = 0;
  if (!device.hDevice.ioControl(plat::usbscan::IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, &bytes, nullptr))
    DebugPrint(pDebugLog, 12, "CUSBobject reset of the bulk-in pipe failed, error = %d", plat::lastError());
}

// The acceptance probe on the open device, which the listing holds under its lock: first the
// bulk-in pipe's reset (a pipe that halted, or an answer a dead client left on it, would fail
// or mislead the probe), the wake-up some models need, then the probe.
bool ProbeOpenDevice(DevInfoUSB& device) {
  ResetReadPipe(device);
  DeviceProbe probe(device);
  if (IsOneOf(device.Info, std::begin(kWakeUpIds), std::end(kWakeUpIds))) probe.WakeUp();
  return probe.Run();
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

// After a check condition: the device's sense as the status word (129 when it names none).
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
  stageprobe::Span probe("command", block.bytes[0]);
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
  if (!Platform().USBbulkWrite(device, block.bytes, cdb::kBlockSize) ||
      !Platform().USBbulkRead(device, sense, length) || !Platform().USBbulkRead(device, &status, 1)) {
    DebugPrint(pDebugLog, 1, "Read sense fail");
    return;
  }
  DebugPrint(pDebugLog, 1, "USBobject::CheckPerDevice. sense ASC & ASCQ = 0x%02x %02x", sense[kSenseAsc],
             sense[kSenseAscq]);
}

UsbFamilyDevices& CUSBobject::Devices() {
  static UsbFamilyDevices devices(
      {ASIC_Z3, ASIC_2, ASIC_Q7}, "CUSBobject", &ProbeOpenDevice,
      [] { return static_cast<CIoObject*>(new CUSBobject); }, UsbFamilyDevices::LockScope::WholeCheck, true);
  return devices;
}

void CUSBobject::GetDeviceList(std::unique_ptr<DevInfo[]>& devices, DWORD& count) {
  Devices().GetDeviceList(devices, count);
}

bool CUSBobject::CheckPerDevice(DevInfoUSB& device) { return Devices().CheckPerDevice(device); }

CUSBobject* CUSBobject::InitializeDevice(const DevInfo& device) {
  DebugPrint(pDebugLog, 12, "CUSBobject::InitializeDevice in");
  // The selected record's serial number picks among devices with the same ids; when no
  // accepted device matches, the current device stays and the instance held is the answer.
  if (Devices().Bind(device, true) == UsbFamilyDevices::Binding::NotOpened) return nullptr;
  DebugPrint(pDebugLog, 12, "CUSBobject::InitializeDevice out");
  return static_cast<CUSBobject*>(Devices().Instance());
}

void CUSBobject::PrepareClassState() { Devices(); }

void CUSBobject::DropDevices() { Devices().DropDevices(); }

CUSBobject::~CUSBobject() { Devices().Forget(this); }

void CUSBobject::UninitializeDevice() {
  DropDevices();
  delete this;
}

bool CUSBobject::InitButton() { return Platform().InitButton(Devices().Current()); }

bool CUSBobject::GetButtonState(BYTE* buffer, DWORD length) {
  return Platform().GetButtonState(Devices().Current(), buffer, length);
}

void CUSBobject::DropStaleData() {
  DevInfoUSB& device = Devices().Current();
  if (!Platform().OpenUSBDevice(device)) return;
  // A client that died in the middle of a transfer leaves its answer unread on the pipe,
  // where the next commands would take it for theirs: the pipe's reset drops it.
  ResetReadPipe(device);
  Platform().CloseUSBDevice(device);
}

bool CUSBobject::DoIo(const BYTE* commandBlock, DWORD cdbLength, void* buffer, DWORD readLength, DWORD writeLength,
                      DWORD) {
  cdb::Block block;
  std::memcpy(block.bytes, commandBlock, std::min<DWORD>(cdbLength, cdb::kBlockSize));
  DevInfoUSB& device = Devices().Current();
  bool opened = false;
  {
    stageprobe::Span probe("open", block.bytes[0]);
    opened = OpenCurrent(device);
  }
  if (!opened) {
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
  const bool done = RunCommand(device, block, buffer, readLength, writeLength);
  // The device file is open for one command only.
  Platform().CloseUSBDevice(device);
  return done;
}

bool CWinUSB::Reset() {
  Platform().CloseUSBDeviceAll(CUSBobject::Devices().Current());
  std::unique_ptr<DevInfo[]> devices;
  DWORD count = 0;
  CUSBobject::GetDeviceList(devices, count);
  const DevInfo& current = CUSBobject::Devices().Current().Info;
  const DevInfo* same =
      std::find_if(devices.get(), devices.get() + count, [&](const DevInfo& d) { return SameUsbIds(d, current); });
  const bool bound = same != devices.get() + count && CUSBobject::InitializeDevice(*same) != nullptr;
  DebugPrint(pDebugLog, 13, "CWinUSB::Reset() = %d", bound ? 1 : 0);
  return bound;
}
