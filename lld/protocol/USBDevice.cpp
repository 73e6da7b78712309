// Still-image USB device file: ids from the interface path, pipe controls,
// recovery by pipe reset, and the draining open.
#include "lld/protocol/USBDevice.h"

#include <string>

namespace usb = plat::usbscan;

namespace {

// The hexadecimal number that follows the first key in path; 0 when the key is
// missing or no hexadecimal digit follows it.
DWORD idAfter(const std::u16string& path, std::u16string_view key) {
  const std::size_t at = path.find(key);
  if (at == std::u16string::npos) return 0;
  DWORD value = 0;
  for (std::size_t i = at + key.size(); i < path.size(); ++i) {
    const char16_t c = path[i];
    int digit;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    else
      break;
    if (value > 0x0FFFFFFFu) return 0xFFFFFFFFu;  // more digits than an id can hold
    value = (value << 4) | static_cast<DWORD>(digit);
  }
  return value;
}

constexpr DWORD kDrainReadSize = 1024;
constexpr DWORD kDrainReadLimit = 0x100000;
constexpr DWORD kDrainTimeout = 100;
constexpr DWORD kNormalTimeout = 10000;

}  // namespace

CUSBDevice::CUSBDevice() { SetLogObject2(GetModuleLogHolder()); }

CUSBDevice::~CUSBDevice() = default;

void CUSBDevice::UniqueNameChanged() {
  CDevice::UniqueNameChanged();
  m_dwVendorId = idAfter(m_strUniqueName, u"vid_");
  m_dwProductId = idAfter(m_strUniqueName, u"pid_");
  InfoLine(u"Detected VID = 0x%04X, PID = 0x%04X", m_dwVendorId, m_dwProductId);
}

bool CUSBDevice::IoErrorOccurred(DWORD error, DWORD attempt, DWORD direction) {
  bool result = CDevice::IoErrorOccurred(error, attempt, direction);
  if (!result && attempt == 0 && error == win_error::GenFailure) {
    InfoLine(u"Try something here");
    result = ResetPipe(direction == DEVICE_DIR_WRITE ? USB_PIPE_WRITE : USB_PIPE_READ);
  }
  return result;
}

bool CUSBDevice::ResetPipe(DWORD pipe) {
  InfoLine(u"Executing Reset on Pipe %d", pipe);
  return DeviceIoControl(usb::IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, nullptr, false);
}

bool CUSBDevice::CancelPipeIo(DWORD pipe) {
  InfoLine(u"Executing Cancel IO on Pipe %d", pipe);
  return DeviceIoControl(usb::IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, nullptr, false);
}

bool CUSBDevice::Open(bool drain) {
  bool result = CDevice::Open();
  if (result && drain) {
    ResetPipe(USB_PIPE_WRITE);
    ResetPipe(USB_PIPE_READ);
    SetTimeout(kDrainTimeout);
    // Read away whatever an earlier user left queued, until the pipe runs dry.
    BYTE scratch[kDrainReadSize];
    bool dry = false;
    for (DWORD i = 0; i < kDrainReadLimit && !dry; ++i) dry = Read(scratch, sizeof scratch, false) == 0;
    ResetPipe(USB_PIPE_WRITE);
    ResetPipe(USB_PIPE_READ);
    SetTimeout(kNormalTimeout);
    result = dry;
    if (!result) Close();
  }
  InfoLine(u"Device Open Entered");
  return result;
}
