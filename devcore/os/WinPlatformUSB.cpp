// USB scanners through the machine's imaging-device interfaces and the still-image USB
// driver's device files: the device list, opening and closing, bulk transfers and the
// button wait.
#include <fcntl.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/MachineFile.h"
#include "devcore/os/WinPlatform.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"
#include "platform/os/devices/DeviceSet.h"

namespace dev = plat::devices;
namespace usb = plat::usbscan;

namespace {

// The size of the interface detail record the enumeration reads a path into.
constexpr DWORD kInterfaceDetailSize = 256;

// The device path without its first four characters ("\\?\" or "\\.\").
void CopyObjectName(const char* path, char* name, std::size_t size) {
  const std::string_view text(path);
  CopyFixedText(name, size, text.size() > 4 ? text.substr(4) : std::string_view());
}

// A USB scanner found by the enumeration.
struct FoundDevice {
  std::string path;
  usb::DeviceDescriptor descriptor{};
};

// The path of interface number index, when it fits the detail record.
bool InterfacePathAt(const dev::DeviceInfoSet& set, DWORD index, std::string& path, bool& ended) {
  dev::DeviceInterfaceData data;
  if (!set.enumInterface(dev::GUID_DEVINTERFACE_IMAGE, index, data)) {
    ended = true;
    return false;
  }
  DWORD required = 0;
  set.interfaceDetail(data, nullptr, 0, &required);
  std::u16string wide;
  if (required > kInterfaceDetailSize || !set.interfacePath(data, wide)) return false;
  path = plat::toUtf8(wide);
  return true;
}

// Asks the device at path for its descriptor.
bool ReadDescriptor(const std::string& path, usb::DeviceDescriptor& descriptor) {
  usb::DeviceFile file = usb::DeviceFile::open(plat::toUtf16(path), 0);
  if (!file) return false;
  DWORD bytes = 0;
  return file.ioControl(usb::IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &descriptor, sizeof descriptor, &bytes, nullptr);
}

void FillRecord(DevInfoUSB& record, const FoundDevice& found) {
  CopyFixedText(record.Info.szDeviceName, sizeof record.Info.szDeviceName,
                plat::format("usb:0x%04x:0x%04x", found.descriptor.usVendorId, found.descriptor.usProductId));
  record.Info.LinkIds.USB.wVendorId = found.descriptor.usVendorId;
  record.Info.LinkIds.USB.wProductId = found.descriptor.usProductId;
  record.Info.LinkType = LINK_USB;
  CopyFixedText(record.chCurrentIOString, sizeof record.chCurrentIOString, found.path);
}

}  // namespace

bool IsUSBInterfacePath(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\?\\usb#";
  return path.size() >= kPrefix.size() && plat::iequals(path.substr(0, kPrefix.size()), kPrefix);
}

void CWinPlatform::GetDeviceList(std::unique_ptr<DevInfoUSB[]>& devices, DWORD& count) {
  DebugPrint(pDebugLog, 12, "CWinPlatform::GetDeviceList in");
  devices.reset();
  count = 0;
  std::vector<FoundDevice> found;
  if (m_OSVersionInfo.dwMajorVersion >= 5) {
    const dev::DeviceInfoSet set =
        dev::DeviceInfoSet::create(dev::GUID_DEVINTERFACE_IMAGE, dev::DIGCF_PRESENT | dev::DIGCF_DEVICEINTERFACE);
    if (!set.valid()) {
      // No list at all, which is not a list without devices.
      DebugPrint(pDebugLog, 12, "CWinPlatform::GetDeviceList SetupDiGetClassDevs failed, LastError=%d",
                 plat::lastError());
      gDeviceListStatus = STATUS_SYSTEM_OBJECT_FAILED;
      gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
    }
    bool ended = !set.valid();
    for (DWORD index = 0; !ended; ++index) {
      FoundDevice device;
      if (!InterfacePathAt(set, index, device.path, ended)) continue;
      if (!IsUSBInterfacePath(device.path) || device.path.size() >= sizeof DevInfoUSB::chCurrentIOString) continue;
      if (ReadDescriptor(device.path, device.descriptor)) found.push_back(std::move(device));
    }
  }
  if (!found.empty()) {
    devices.reset(new DevInfoUSB[found.size()]);
    for (const FoundDevice& device : found) FillRecord(devices[count++], device);
  }
  DebugPrint(pDebugLog, 12, "CWinUSB::GetDeviceList out, pdwCount = %d", count);
}

void CWinPlatform::GetUSBObjectName(const DevInfoUSB& device, char* name, std::size_t size) {
  CopyObjectName(device.chCurrentIOString, name, size);
}

bool CWinPlatform::OpenUSBDevice(DevInfoUSB& device) {
  device.hDevice = usb::DeviceFile::open(plat::toUtf16(device.chCurrentIOString), 0);
  if (!device.hDevice) return false;
  set_USB_timeout(device.hDevice);
  return true;
}

bool CWinPlatform::ProbeUSBDevice(DevInfoUSB& device) {
  const bool opened = OpenUSBDevice(device);
  CloseUSBDevice(device);
  return opened;
}

void CWinPlatform::set_USB_timeout(usb::DeviceFile& hHandle) {
  // Whatever the system's version: without the time-outs a read of a device that sends
  // nothing would never end, and with it the job and the device lock it holds.
  DebugPrint(pDebugLog, 13, "CWinPlatform::set_USB_timeout in, hHandle = 0x%08x", hHandle.handleValue());
  // Reads wait a slice at a time (USBbulkRead bounds the whole wait and looks at a cancel
  // between slices); a write is bounded as a whole; the button wait is only polled.
  const ULONG boundSeconds = std::max<ULONG>(1, (m_dwTransferBoundMs.load() + 999) / 1000);
  const usb::UsbscanTimeout bounds{kTransferSliceMs / 1000, boundSeconds, 0};
  DWORD bytes = 0;
  if (!hHandle.ioControl(usb::IOCTL_SET_TIMEOUT, &bounds, sizeof bounds, nullptr, 0, &bytes, nullptr)) {
    const DWORD error = plat::lastError();
    const std::string text = SystemMessageText(error);
    if (!text.empty())
      DebugPrint(pDebugLog, 12, "CWinUSB::SetTimeout error=%s", text);
    else
      DebugPrint(pDebugLog, 12, "CWinUSB::SetTimeout LastError=%d", error);
  }
  DebugPrint(pDebugLog, 13, "setTimeout out");
}

bool CWinPlatform::USBbulkWrite(DevInfoUSB& device, const void* data, DWORD length) {
  stageprobe::Timer probe(stageprobe::Spent::DeviceWrite);
  DWORD written = 0;
  return device.hDevice.write(data, length, &written, nullptr) && written == length;
}

bool CWinPlatform::USBbulkRead(DevInfoUSB& device, void* buffer, DWORD length) {
  stageprobe::Timer probe(stageprobe::Spent::DeviceRead);
  auto* bytes = static_cast<BYTE*>(buffer);
  DWORD received = 0;
  DWORD idleMs = 0;  // how long the device has sent nothing
  while (received < length) {
    DWORD n = 0;
    if (!device.hDevice.read(bytes + received, length - received, &n, nullptr)) {
      if (plat::lastError() != usb::usb_error::SemTimeout) return false;
      // Nothing came within the slice: a cancelled job waits no longer, and a device that
      // stays silent for the bound (it left a command unanswered, or sent less than asked)
      // fails the transfer.
      if (TransferCancelRaised()) {
        DebugPrint(pDebugLog, 12, "CWinPlatform::USBbulkRead cancelled while the device sent nothing (%d of %d bytes)",
                   received, length);
        plat::setLastError(win_error::OperationAborted);
        return false;
      }
      idleMs += kTransferSliceMs;
      if (idleMs >= m_dwTransferBoundMs.load()) {
        DebugPrint(pDebugLog, 1, "CWinPlatform::USBbulkRead the device sent nothing for %d ms (%d of %d bytes)", idleMs,
                   received, length);
        plat::setLastError(usb::usb_error::SemTimeout);
        return false;
      }
      continue;
    }
    idleMs = 0;
    // A read that brings nothing would be asked again without end: the transfer failed.
    if (n == 0) {
      DebugPrint(pDebugLog, 12, "CWinPlatform::USBbulkRead the device sent no data (%d of %d bytes)", received, length);
      plat::setLastError(win_error::GenFailure);
      return false;
    }
    received += n;
  }
  return true;
}

bool CWinPlatform::CloseUSBDevice(DevInfoUSB& device) {
  device.hDevice.close();
  return true;
}

void CWinPlatform::CloseUSBDeviceAll(DevInfoUSB& device) {
  CloseUSBDevice(device);
  device.ovButton.hEvent = plat::Event();
  device.hOverlappedDevice.close();
  // The wait of a closed handle has ended: the next poll starts a new one.
  device.bButtonPending = 0;
}

bool CWinPlatform::InitButton(DevInfoUSB& device) {
  DebugPrint(pDebugLog, 12, "CWinPlatform::InitButton in");
  device.hOverlappedDevice.close();
  device.bButtonPending = 0;
  DebugPrint(pDebugLog, 12, "CWinPlatform::InitButton chCurrentIOString=%s", device.chCurrentIOString);
  device.hOverlappedDevice = usb::DeviceFile::open(plat::toUtf16(device.chCurrentIOString),
                                                   usb::FILE_FLAG_OVERLAPPED | usb::FILE_ATTRIBUTE_SYSTEM);
  if (!device.hOverlappedDevice) DebugPrint(pDebugLog, 1, "Create hOverlappedDevice error = %d", plat::lastError());
  if (!device.ovButton.hEvent) device.ovButton.hEvent = plat::Event::create(true, false);
  if (device.ovButton.hEvent) {
    DebugPrint(pDebugLog, 12, "CWinPlatform::InitButton out");
    return true;
  }
  device.hOverlappedDevice.close();
  gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
  return false;
}

bool CWinPlatform::StartButtonWait(DevInfoUSB& device) {
  std::memset(device.byButtonData, 0, sizeof device.byButtonData);
  DWORD bytes = 0;
  const bool done = device.hOverlappedDevice.ioControl(usb::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, device.byButtonData,
                                                       sizeof device.byButtonData, &bytes, &device.ovButton);
  const DWORD error = plat::lastError();
  // A wait that is still running, or one that has ended at once with its report, is a
  // started wait: the poll takes its result from the overlapped record either way.
  if (!done && error != win_error::IoPending) {
    DebugPrint(pDebugLog, 1, "CWinPlatform::GetButtonState DevIoControl ret=%d, LastError = %d", done ? 1 : 0, error);
    gErrorCode = STATUS_BUTTON_WAIT_FAILED;
    return false;
  }
  device.bButtonPending = 1;
  return true;
}

bool CWinPlatform::GetButtonState(DevInfoUSB& device, BYTE* buffer, DWORD length) {
  if (!device.hOverlappedDevice && !InitButton(device)) return false;
  if (!device.bButtonPending && !StartButtonWait(device)) return false;
  plat::sleepMs(kButtonPollMs);
  DWORD bytes = 0;
  if (device.hOverlappedDevice.overlappedResult(device.ovButton, &bytes, false)) {
    if (buffer != nullptr)
      std::memcpy(buffer, device.byButtonData, std::min<DWORD>(length, sizeof device.byButtonData));
    device.bButtonPending = 0;
    device.ovButton.hEvent.reset();
    return true;
  }
  const DWORD error = plat::lastError();
  if (error == plat::usbscan::usb_error::IoIncomplete || error == win_error::IoPending) return true;
  gErrorCode = STATUS_TRANSFER_FAILED;
  DebugPrint(pDebugLog, 1, "CWinPlatform::GetButtonState GetOverlappedResult ret=%d, LastError = %d", 0, error);
  return false;
}
