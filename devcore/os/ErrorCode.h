// The device core's process-wide status word: the reason of the last failure, read by
// the front end through the status query. 0 means no error.
#pragma once

#include <atomic>

#include "platform/os/base/Types.h"

extern std::atomic<DWORD> gErrorCode;

// What the last enumeration of the system's devices met: 0, or the status of a device list
// the system could not give (the device list is then taken for a failure, not for one
// without devices).
extern std::atomic<DWORD> gDeviceListStatus;

// Status values of the platform layer, the device lock and the scanner object.
inline constexpr DWORD STATUS_INVALID_PARAMETER = 116;     // a caller's argument or scan parameter the library cannot take
inline constexpr DWORD STATUS_NOT_SUPPORTED = 123;         // the scanner class has no such operation
inline constexpr DWORD STATUS_TRANSFER_FAILED = 129;       // a transfer on the device failed
inline constexpr DWORD STATUS_WAIT_FAILED = 150;           // a wait for a mutex or event failed or timed out
inline constexpr DWORD STATUS_OUT_OF_MEMORY = 152;         // memory could not be had
inline constexpr DWORD STATUS_DEVICE_ERROR = 154;          // the device refused the command (busy, reserved, ...)
inline constexpr DWORD STATUS_BUTTON_WAIT_FAILED = 155;   // the button wait did not start
inline constexpr DWORD STATUS_NO_FEEDER_PAPER = 188;       // the accessory status finds no paper for a feeder scan
inline constexpr DWORD STATUS_SYSTEM_OBJECT_FAILED = 250;  // creating or releasing a system object failed
