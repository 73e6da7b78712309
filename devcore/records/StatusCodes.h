// The device core's status codes, each under one name: what a failing step stores in the
// status word (gErrorCode) and in a failed page's ring entry. The codes the sense table
// gives without a meaning of their own here keep their numbers in that table.
#pragma once

#include "platform/os/base/Types.h"

inline constexpr DWORD STATUS_NOT_READY = 101;          // sense key 2: the device is not ready
inline constexpr DWORD STATUS_NO_PAPER = 105;           // the media check finds no paper in the feeder
inline constexpr DWORD STATUS_NO_ACCESSORY = 107;       // the accessory of scan method 2 is not attached
inline constexpr DWORD STATUS_INVALID_PARAMETER = 116;  // a caller's argument or scan parameter the library cannot take
inline constexpr DWORD STATUS_NO_WINDOW_FORM = 117;     // a scan mode the window description does not know
inline constexpr DWORD STATUS_NO_RAW_DATA = 120;        // the device has no raw data of the format asked
// An operation this scanner class does not have, or a device condition nobody names: an
// unknown sense, a tag, mode or device record the device lacks, a status above one byte.
inline constexpr DWORD STATUS_NOT_SUPPORTED = 123;
inline constexpr DWORD STATUS_TRANSFER_FAILED = 129;  // a command, data or status phase on the device failed
inline constexpr DWORD STATUS_WAIT_FAILED = 150;      // the device lock or an event was not had in time (busy)
// An argument the device cannot take: a pixel count off the lineart or halftone bound, gray
// at a depth it does not deliver, a display text or colour matrix of the wrong size, an
// edge-data scan method it does not know.
inline constexpr DWORD STATUS_BAD_ARGUMENT = 151;
inline constexpr DWORD STATUS_OUT_OF_MEMORY = 152;  // memory could not be had
inline constexpr DWORD STATUS_DEVICE_ERROR =
    154;  // the device or host adapter refused the command (busy, reserved, ...)
inline constexpr DWORD STATUS_BUTTON_WAIT_FAILED = 155;     // the button wait did not start
inline constexpr DWORD STATUS_END_OF_MEDIUM = 158;          // sense byte 2 exactly 0x45
inline constexpr DWORD STATUS_ILLEGAL_REQUEST = 159;        // sense keys 5 and 0x0B
inline constexpr DWORD STATUS_ASIC_REGISTER_REFUSED = 163;  // the device's ability flags refuse the operation
inline constexpr DWORD STATUS_LAMP_NOT_READY = 164;         // the lamp is off or warming up
inline constexpr DWORD STATUS_NO_FIRMWARE_FILE = 166;       // no firmware file for the device's model
inline constexpr DWORD STATUS_END_OF_PAGE = 184;            // the paper ended before the page's length (a short page)
inline constexpr DWORD STATUS_MULTIFEED = 187;              // more than one sheet went through
inline constexpr DWORD STATUS_NO_FEEDER_PAPER = 188;        // the accessory status finds no paper for a feeder scan
inline constexpr DWORD STATUS_MULTIFEED_END_OF_PAGE = 189;  // a multi-feed found at the paper's end
inline constexpr DWORD STATUS_SYSTEM_OBJECT_FAILED = 250;   // a thread, event, mutex or spill file failed
inline constexpr DWORD STATUS_FLASH_TYPE_MISSING = 2005;    // no multifunction flash area of the type asked
