// The exports of the driver's life, the device list, the device selection and the status
// query. Each writes an entry line and an exit line with its result to the debug log.
#include "devcore/exports/DriverExports.h"

#include <cstring>
#include <string_view>

#include "devcore/exports/ExportCall.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/IoObject.h"

namespace {

// The status the queries report. Without a scanner object it is gErrorCode; while a
// scanner object's scan job is open, the error of the application's current page takes
// its place.
DWORD CurrentStatus() {
  const CScanner* scanner = CScanner::ScannerObject();
  return scanner != nullptr ? scanner->GetScannerStatus() : gErrorCode.load();
}

// Builds the scanner object for the selection (or takes the existing one) and initialises
// it for its device.
BOOL BuildAndInitialize() {
  CScanner* scanner = CScanner::GetScannerObject();
  if (scanner == nullptr) return 0;
  return CallScanner([](CScanner& s) { return s.Initialize_Driver(); });
}

// The work of InitializeDriver, also done by InitializeScanner without a scanner object.
BOOL InitializeDriverWork() {
  CreateDebugLogObject();
  DebugPrint(pDebugLog, 1, "==> InitializeDriver()");
  GetPlatformObject();
  const BOOL result = BuildAndInitialize();
  DebugPrint(pDebugLog, 1, "<== InitializeDriver=%d", result);
  return result;
}

// A new scanner object for a selection that could not be used: the previous selection is
// put back and its device built and initialised again.
void RestoreSelection(const char (&previous)[kSelectionSize]) {
  CScanner::DeleteScannerObject();
  std::memcpy(gSelectedDevice, previous, kSelectionSize);
  BuildAndInitialize();
}

// The work of the two status queries: writes the status, as form makes it, to out.
template <class T, class Form>
BOOL ReportStatus(const char* name, T* out, Form form) {
  DebugPrint(pDebugLog, 1, "==> %s()", name);
  const DWORD status = CurrentStatus();
  DebugPrint(pDebugLog, 1, "%s = %d", name, status);
  if (out != nullptr) *out = form(status);
  DebugPrint(pDebugLog, 1, "<== %s=%d", name, out != nullptr);
  return out != nullptr;
}

// Replaces the selection string by text, keeping the previous one in previous. A null text,
// or one of more than 255 characters, is refused: the selection stays as it was.
bool StoreSelection(const char* text, char (&previous)[kSelectionSize]) {
  if (text == nullptr) {
    DebugPrint(pDebugLog, 1, "SelectDevice: no selection given, refused");
    return false;
  }
  const std::size_t length = strnlen(text, kSelectionSize);
  if (length == kSelectionSize) {
    DebugPrint(pDebugLog, 1, "SelectDevice: selection longer than %d characters, refused", kSelectionSize - 1);
    return false;
  }
  std::memcpy(previous, gSelectedDevice, kSelectionSize);
  std::memset(gSelectedDevice, 0, kSelectionSize);
  std::memcpy(gSelectedDevice, text, length);
  return true;
}

}  // namespace

extern "C" {

BOOL InitializeDriver() { return InitializeDriverWork(); }

BOOL InitializeScanner() {
  DebugPrint(pDebugLog, 1, "==> InitializeScanner()");
  BOOL result = 0;
  if (CScanner::ScannerObject() != nullptr || InitializeDriverWork())
    result = CallScanner([](CScanner& s) { return s.Initialize_Scanner(); });
  DebugPrint(pDebugLog, 1, "<== InitializeScanner=%d", result);
  return result;
}

BOOL TerminateDriver() {
  DebugPrint(pDebugLog, 1, "==> TerminateDriver()");
  CScanner::DeleteScannerObject();
  std::memset(gSelectedDevice, 0, kSelectionSize);
  DestroyPlatformObject();
  DebugPrint(pDebugLog, 1, "<== TerminateDriver=%d", 1);
  return 1;
}

BOOL GetDeviceList(DevInfo** ppDevList, DWORD* pdwCount, DWORD dwFlag) {
  return GetDeviceListFrom(&CIoObject::GetDeviceList, ppDevList, pdwCount, dwFlag);
}

BOOL DestroyDeviceList(DevInfo* pDevList) {
  DebugPrint(pDebugLog, 1, "==> DestroyDeviceList()");
  delete[] pDevList;
  DebugPrint(pDebugLog, 1, "<== DestroyDeviceList=%d", 1);
  return 1;
}

BOOL SelectDevice(const char* pszDevice) {
  DebugPrint(pDebugLog, 1, "==> SelectDevice() %s",
             pszDevice ? std::string_view(pszDevice, strnlen(pszDevice, kSelectionSize)) : std::string_view());
  char previous[kSelectionSize];
  if (!StoreSelection(pszDevice, previous)) {
    DebugPrint(pDebugLog, 1, "<== SelectDevice=%d", 0);
    return 0;
  }
  // Without a scanner object the new selection waits for InitializeDriver. With one, the
  // object is built again for the new selection and initialised; when either fails, the
  // previous device comes back.
  BOOL result = 1;
  if (CScanner::ScannerObject() != nullptr) {
    CScanner::DeleteScannerObject();
    result = BuildAndInitialize();
    if (!result) RestoreSelection(previous);
  }
  DebugPrint(pDebugLog, 1, "<== SelectDevice=%d", result);
  return result;
}

BOOL GetOperatingDeviceName(char* pszBuffer, DWORD dwLength) {
  DebugPrint(pDebugLog, 1, "==> GetOperatingDeviceName() length = %d", dwLength);
  bool result = true;
  if (pszBuffer == nullptr) {
    result = dwLength == 0;
  } else {
    std::memset(pszBuffer, 0, dwLength);
    std::memcpy(pszBuffer, gSelectedDevice, dwLength < kSelectionSize ? dwLength : kSelectionSize);
  }
  DebugPrint(pDebugLog, 1, "<== GetOperatingDeviceName=%d", result);
  return result;
}

BOOL GetScannerStatus(DWORD, DWORD, DWORD, BYTE* pbyStatus) {
  return ReportStatus("GetScannerStatus", pbyStatus,
                      [](DWORD status) { return static_cast<BYTE>(status > 0xFF ? STATUS_NOT_SUPPORTED : status); });
}

BOOL GetScannerStatusEx(DWORD, DWORD, DWORD, DWORD* pdwStatus) {
  return ReportStatus("GetScannerStatusEx", pdwStatus, [](DWORD status) { return status; });
}

}  // extern "C"
