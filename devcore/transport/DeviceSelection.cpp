// The selection string, the choice of a device from a device list, and the device list
// handed to a front end.
#include "devcore/transport/DeviceSelection.h"

#include <cstring>
#include <new>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/IoObject.h"

char gSelectedDevice[kSelectionSize] = {};
DevInfoEx pSelectedDevice = {};

namespace {

// The status of an allocation that failed.

// A text field of a record, up to its terminator or its end.
template <std::size_t N>
std::string_view Field(const char (&text)[N]) {
  return std::string_view(text, strnlen(text, N));
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// The next part of text up to ':' (or the end); text moves past it and its separator.
// False when text has no part left.
bool NextPart(std::string_view& text, bool& more, std::string_view& part) {
  if (!more) return false;
  const std::size_t end = text.find(':');
  if (end == std::string_view::npos) {
    part = text;
    more = false;
  } else {
    part = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  return true;
}

// An identifier part: its first two characters (the "0x") are skipped and the rest read as
// hexadecimal. Digits that do not fit 32 bits, or any other character, make it unreadable.
bool ReadHexPart(std::string_view part, DWORD& value) {
  if (part.size() <= 2 || part.size() > 2 + 8) return false;
  DWORD v = 0;
  for (const char c : part.substr(2)) {
    DWORD digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<DWORD>(c - '0');
    else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')
      digit = static_cast<DWORD>(LowerAscii(c) - 'a' + 10);
    else
      return false;
    v = v * 16 + digit;
  }
  value = v;
  return true;
}

SelectionKind KeywordKind(std::string_view keyword) {
  struct Keyword {
    const char* text;
    SelectionKind kind;
  };
  static constexpr Keyword kKeywords[] = {
      {"usb", SelectionKind::Usb},         {"scsi", SelectionKind::Scsi},   {"usbscsi", SelectionKind::UsbScsi},
      {"dualusb", SelectionKind::DualUsb}, {"tcpip", SelectionKind::TcpIp}, {"virtual", SelectionKind::Virtual},
  };
  for (const Keyword& k : kKeywords)
    if (EqualsIgnoringCase(keyword, k.text)) return k.kind;
  return SelectionKind::Unknown;
}

// Copies a record's text into a text of size bytes, cut to fit, always terminated.
template <std::size_t N, std::size_t M>
void CopyText(char (&to)[N], const char (&from)[M]) {
  const std::string_view text = Field(from);
  const std::size_t length = text.size() < N ? text.size() : N - 1;
  std::memcpy(to, text.data(), length);
  std::memset(to + length, 0, N - length);
}

}  // namespace

DeviceSelection ParseDeviceSelection(std::string_view text) {
  DeviceSelection s;
  bool more = true;
  std::string_view part;
  NextPart(text, more, part);
  s.kind = KeywordKind(part);
  const bool ids = s.kind == SelectionKind::Usb || s.kind == SelectionKind::UsbScsi;
  const bool names = s.kind == SelectionKind::Scsi || s.kind == SelectionKind::UsbScsi;
  if (!ids && !names) return s;
  if (ids) {
    std::string_view vid, pid;
    if (!NextPart(text, more, vid) || !NextPart(text, more, pid)) return s;
    s.hasIds = ReadHexPart(vid, s.VID) && ReadHexPart(pid, s.PID);
  }
  if (names) {
    if (!NextPart(text, more, s.vendor) || !NextPart(text, more, s.model)) return s;
    s.hasModel = true;
  }
  // The serial number is the rest; an empty one names none.
  if (more && !text.empty()) {
    s.hasSerial = true;
    s.serial = text;
  }
  return s;
}

bool SelectionFits(const DeviceSelection& selection, const DevInfo& device) {
  if (selection.hasSerial && Field(device.szSerialNumber) != selection.serial) return false;
  const bool byIds = selection.kind == SelectionKind::Usb || selection.kind == SelectionKind::UsbScsi;
  const bool byModel = selection.kind == SelectionKind::Scsi || selection.kind == SelectionKind::UsbScsi;
  if (byIds && selection.hasIds && device.LinkType == LINK_USB && device.LinkIds.USB.wVendorId == selection.VID &&
      device.LinkIds.USB.wProductId == selection.PID)
    return true;
  return byModel && selection.hasModel && device.LinkType == LINK_SCSI &&
         EqualsIgnoringCase(Field(device.szModelName), selection.model);
}

const DevInfoEx* ChooseDevice(const DevInfoEx* devices, DWORD count, std::string_view selection) {
  if (devices == nullptr) return nullptr;
  if (selection.empty()) {
    for (DWORD i = 0; i < count; ++i) {
      const DevInfo& d = devices[i].Info;
      if (d.LinkType == LINK_USB && d.LinkIds.USB.wVendorId == kProductVendorId &&
          d.LinkIds.USB.wProductId == kProductProductId)
        return &devices[i];
    }
    return nullptr;
  }
  const DeviceSelection parsed = ParseDeviceSelection(selection);
  for (DWORD i = 0; i < count; ++i)
    if (SelectionFits(parsed, devices[i].Info)) return &devices[i];
  return nullptr;
}

void SelectFromDeviceList(const DevInfoEx* devices, DWORD count) {
  std::memset(&pSelectedDevice, 0, sizeof pSelectedDevice);
  const std::string_view selection = Field(gSelectedDevice);
  if (!selection.empty()) DebugPrint(pDebugLog, 1, "GetScannerObject.gSelectedDevice = %s", selection);
  const DevInfoEx* chosen = ChooseDevice(devices, count, selection);
  if (chosen == nullptr) return;
  if (selection.empty()) CopyText(gSelectedDevice, chosen->Info.szDeviceName);
  DebugPrint(pDebugLog, 1, "pSelectedDevice.ASICtype=%d, DevName = %s", DWORD{chosen->ASICtype},
             Field(chosen->Info.szDeviceName));
  std::memcpy(&pSelectedDevice, chosen, sizeof pSelectedDevice);
}

void ChooseScannerDevice() { ChooseScannerDevice(&CIoObject::GetDeviceList); }

void ChooseScannerDevice(DeviceListSource source) {
  DebugPrint(pDebugLog, 1, "CScanner::GetScannerObject()");
  std::memset(&pSelectedDevice, 0, sizeof pSelectedDevice);
  std::unique_ptr<DevInfoEx[]> devices;
  DWORD count = 0;
  source(devices, count, kEveryMatchedDevice);
  if (!devices) count = 0;
  DebugPrint(pDebugLog, 1, "GetScannerObject.devCount = %d", count);
  SelectFromDeviceList(devices.get(), count);
}

namespace {

// A new array of the DevInfo part of each record, each record logged; null when memory is short.
DevInfo* NewExportedList(const DevInfoEx* devices, DWORD count) {
  DevInfo* copy = new (std::nothrow) DevInfo[count];
  if (copy == nullptr) return nullptr;
  for (DWORD i = 0; i < count; ++i) {
    const DevInfo& d = devices[i].Info;
    std::memcpy(&copy[i], &d, sizeof(DevInfo));
    DebugPrint(pDebugLog, 1, "GetDeviceList[%d].szDeviceName = %s", i, Field(d.szDeviceName));
    DebugPrint(pDebugLog, 1,
               "GetDeviceList[%d].szVendorName = %s, szModelName = %s, szSerialNumber = %s, LinkType = %d, "
               "ScannerType = %d",
               i, Field(d.szVendorName), Field(d.szModelName), Field(d.szSerialNumber), DWORD{d.LinkType},
               BYTE{d.ScannerType});
  }
  return copy;
}

}  // namespace

BOOL GetDeviceListFrom(DeviceListSource source, DevInfo** list, DWORD* count, DWORD flag) {
  GetPlatformObject();
  CreateDebugLogObject();
  DebugPrint(pDebugLog, 1, "==> GetDeviceList() flag = %d", flag);
  bool result = true;
  if (list == nullptr || count == nullptr) {
    // Nowhere to put the list: nothing is enumerated.
    result = false;
  } else {
    *list = nullptr;
    *count = 0;
    try {
      std::unique_ptr<DevInfoEx[]> devices;
      DWORD found = 0;
      gDeviceListStatus = 0;
      source(devices, found, flag);
      // A device list the system could not give fails the call (its status is kept).
      if (gDeviceListStatus.load() != 0) {
        result = false;
      } else if (devices && found > 0) {
        *list = NewExportedList(devices.get(), found);
        if (*list != nullptr) {
          *count = found;
        } else {
          gErrorCode = STATUS_OUT_OF_MEMORY;
          result = false;
        }
      }
    } catch (const std::bad_alloc&) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      result = false;
    }
  }
  DebugPrint(pDebugLog, 1, "<== GetDeviceList=%d", result);
  return result;
}
