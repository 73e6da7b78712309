// The flat-C face of the device-core library FL5180.dll: the functions a front end binds by
// name. Each returns a truth value; the reason of a failure is read with GetScannerStatus.
#pragma once

#include "devcore/DevInfo.h"
#include "platform/base/Types.h"

#define FL5180_API __attribute__((visibility("default")))

extern "C" {

// A new array of the devices found (flag 0: this product's only; 1: also one record per
// device-table row that no device matched; other values: every matched device), null when
// none; free it with DestroyDeviceList.
FL5180_API BOOL GetDeviceList(DevInfo** ppDevList, DWORD* pdwCount, DWORD dwFlag);
// Frees an array from GetDeviceList; null is allowed.
FL5180_API BOOL DestroyDeviceList(DevInfo* pDevList);
// Sets the selection string (a device's szDeviceName, or empty for the first scanner of this
// product). A string of more than 255 characters is refused and changes nothing.
FL5180_API BOOL SelectDevice(const char* pszDevice);
// Zero-fills length bytes at buffer and copies the first min(length, 256) bytes of the
// selection into them; a selection cut short has no terminator.
FL5180_API BOOL GetOperatingDeviceName(char* pszBuffer, DWORD dwLength);
// The device core's status: the last failure's code, or 0. GetScannerStatus reports values
// above 255 as 123. The first three arguments are not used.
FL5180_API BOOL GetScannerStatus(DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3, BYTE* pbyStatus);
FL5180_API BOOL GetScannerStatusEx(DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3, DWORD* pdwStatus);

}  // extern "C"
