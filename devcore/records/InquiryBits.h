// The bits of the device's INQUIRY answer that the device core reads: the extended ability
// bytes AbilityEx1 to AbilityEx9 and ScannerType, each bit under one name.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

// The bytes of the answer the device core keeps.
inline constexpr std::size_t kInquiryCacheSize = 167;

// Where the ability bytes stand in the answer.
inline constexpr std::size_t kInquiryAbilityEx1 = 50;
inline constexpr std::size_t kInquiryAbilityEx2 = 51;
inline constexpr std::size_t kInquiryAbilityEx3 = 52;
inline constexpr std::size_t kInquiryAbilityEx7 = 128;
inline constexpr std::size_t kInquiryAbilityEx8 = 133;

// AbilityEx1 (byte 50).
inline constexpr BYTE kAbilityEx1WindowOnce = 0x02;  // SET WINDOW only on a job's first page
inline constexpr BYTE kAbilityEx1GammaOnce = 0x04;   // the gamma table only on a job's first page
inline constexpr BYTE kAbilityEx1SendGamma = 0x08;   // send the gamma table
inline constexpr BYTE kAbilityEx1Calibrate = 0x10;   // calibrate before every page
inline constexpr BYTE kAbilityEx1Buttons = 0x40;     // the device has buttons

// AbilityEx2 (byte 51).
inline constexpr BYTE kAbilityEx2Planar = 0x40;       // KQ8100 raw colour lines come channel after channel
inline constexpr BYTE kAbilityEx2OwnExposure = 0x80;  // the window's exposures are taken for scan method 3

// AbilityEx3 (byte 52).
inline constexpr BYTE kAbilityEx3Nvram = 0x01;  // an NVRAM is present
// True-gray calibration targets; when clear, gray, lineart and halftone without a filter are
// scanned through the green filter; when set, the window's colour filter 0 also sets 0x20.
inline constexpr BYTE kAbilityEx3TrueGray = 0x80;

// AbilityEx4 (byte 93).
inline constexpr BYTE kAbilityEx4AsicLocked = 0x08;       // the KQ4100 family refuses ASIC register access
inline constexpr BYTE kAbilityEx4ReadAccessories = 0x80;  // read the accessory status to know the feeder

// AbilityEx5 (byte 94). Any bit set: duplex sides arrive as alternating blocks.
inline constexpr BYTE kAbilityEx5StripColor = 0x02;        // strip-colour command before feeder pages
inline constexpr BYTE kAbilityEx5ScanLengthTuning = 0x04;  // head and tail overscan, scan-length commands
inline constexpr BYTE kAbilityEx5LineColor = 0x40;         // colour arrives line by line and is packed

// AbilityEx6 (byte 95).
inline constexpr BYTE kAbilityEx6Nvram = 0x02;       // an NVRAM is present
inline constexpr BYTE kAbilityEx6Background = 0x04;  // the background raster can be read

// AbilityEx7 (byte 128).
inline constexpr BYTE kAbilityEx7Ultrasonic = 0x01;       // ultrasonic raw data
inline constexpr BYTE kAbilityEx7NoHardMaxLength = 0x02;  // the feeder's hard maximum length is not given
inline constexpr BYTE kAbilityEx7JobReserve = 0x04;       // reserve the unit for the whole job
inline constexpr BYTE kAbilityEx7SideOverscan = 0x10;     // left and right overscan, scan-length tuning
inline constexpr BYTE kAbilityEx7ThreePassDuplex =
    0x20;                                       // three-pass duplex feeder: a duplex page counts its lines once
inline constexpr BYTE kAbilityEx7YCbCr = 0x40;  // YCbCr transfer

// AbilityEx8 (byte 133): the ultrasonic sensors.
inline constexpr BYTE kAbilityEx8Ultrasonic2 = 0x02;      // the second sensor
inline constexpr BYTE kAbilityEx8ConcernArea = 0x04;      // the first sensor, with its concern areas
inline constexpr BYTE kAbilityEx8StopAndContinue = 0x80;  // stop and continue after a multifeed

// AbilityEx9 (byte 149).
inline constexpr BYTE kAbilityEx9Edges = 0x01;      // the edge values are kept by the device
inline constexpr BYTE kAbilityEx9MultiFeed = 0x80;  // intelligent multifeed data

// ScannerType (byte 62).
inline constexpr BYTE kScannerTypeBackground = 0x02;  // the background raster can be read
