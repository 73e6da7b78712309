// The records of the calibration and raw-data operations: the calibration format the device
// reports before it hands out its reference lines (also the layout of the raw-data format),
// the caller's raw-data control and raw-data information records, and the column average
// the shading tables are made of.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

#pragma pack(push, 1)

// 32 bytes. The device sends the 16-bit fields big-endian; CaliFormatFromWire gives them in
// host order.
struct CaliFormat {
  WORD pixelPerLine;
  BYTE bytesPerChannel;
  BYTE LineCount;  // reference lines delivered, all channels together
  BYTE flag;       // kCaliFlagNone: no calibration needed
  BYTE ability1;   // kCaliAbility* bits
  BYTE rGain;
  BYTE gGain;
  BYTE bGain;
  WORD RShading;  // white targets
  WORD GShading;
  WORD BShading;
  WORD RDarkShading;  // dark offsets
  WORD GDarkShading;
  WORD BDarkShading;
  BYTE TrueGray_Gain;
  WORD TrueGray_ShadingTarget;
  WORD TrueGray_DarkShading;
  BYTE byReserved[6];
};

// 32 bytes in host order, kept by the scanner object for the next shading calibration.
struct RawDataControl {
  WORD resolution;
  BYTE rExposure;
  BYTE gExposure;
  BYTE bExposure;
  BYTE rGain;
  BYTE gGain;
  BYTE bGain;
  LONG carriageSteps;  // negative: towards the home position
  DWORD lenseSteps;
  BYTE RawDataMode;
  BYTE byCarried[15];  // kept with the record, not read by this class
};

// The statistics of the raw sensor line, host order: per channel (red, green, blue) the
// largest and smallest average with the pixel of its first occurrence. The caller sets the
// PRNU method.
struct RawDataInfo {
  DWORD Ability1;
  WORD max[3];
  WORD min[3];
  WORD ave[3];
  WORD maxIndex[3];
  WORD minIndex[3];
  BYTE PRNUMethod;
};

#pragma pack(pop)

inline constexpr std::size_t kCaliFormatSize = 32;
inline constexpr std::size_t kRawDataControlSize = 32;

static_assert(sizeof(CaliFormat) == kCaliFormatSize);
static_assert(offsetof(CaliFormat, bytesPerChannel) == 2);
static_assert(offsetof(CaliFormat, LineCount) == 3);
static_assert(offsetof(CaliFormat, flag) == 4);
static_assert(offsetof(CaliFormat, ability1) == 5);
static_assert(offsetof(CaliFormat, rGain) == 6);
static_assert(offsetof(CaliFormat, bGain) == 8);
static_assert(offsetof(CaliFormat, RShading) == 9);
static_assert(offsetof(CaliFormat, GShading) == 11);
static_assert(offsetof(CaliFormat, BShading) == 13);
static_assert(offsetof(CaliFormat, RDarkShading) == 15);
static_assert(offsetof(CaliFormat, GDarkShading) == 17);
static_assert(offsetof(CaliFormat, BDarkShading) == 19);
static_assert(offsetof(CaliFormat, TrueGray_Gain) == 21);
static_assert(offsetof(CaliFormat, TrueGray_ShadingTarget) == 22);
static_assert(offsetof(CaliFormat, TrueGray_DarkShading) == 24);
static_assert(offsetof(CaliFormat, byReserved) == 26);

static_assert(sizeof(RawDataControl) == kRawDataControlSize);
static_assert(offsetof(RawDataControl, rExposure) == 2);
static_assert(offsetof(RawDataControl, bExposure) == 4);
static_assert(offsetof(RawDataControl, rGain) == 5);
static_assert(offsetof(RawDataControl, bGain) == 7);
static_assert(offsetof(RawDataControl, carriageSteps) == 8);
static_assert(offsetof(RawDataControl, lenseSteps) == 12);
static_assert(offsetof(RawDataControl, RawDataMode) == 16);
static_assert(offsetof(RawDataControl, byCarried) == 17);

static_assert(sizeof(RawDataInfo) == 35);
static_assert(offsetof(RawDataInfo, max) == 4);
static_assert(offsetof(RawDataInfo, min) == 10);
static_assert(offsetof(RawDataInfo, ave) == 16);
static_assert(offsetof(RawDataInfo, maxIndex) == 22);
static_assert(offsetof(RawDataInfo, minIndex) == 28);
static_assert(offsetof(RawDataInfo, PRNUMethod) == 34);

// flag of the calibration format.
inline constexpr BYTE kCaliFlagNone = 3;    // the device needs no calibration
inline constexpr BYTE kCaliFlagAlways = 1;  // calibrate even for a scan-command job
// ability1 bits of the calibration format.
inline constexpr BYTE kCaliAbilitySeparateSends = 0x01;  // the three channel tables go separately
inline constexpr BYTE kCaliAbilityDark = 0x04;           // a dark calibration is wanted
inline constexpr BYTE kCaliAbilityColor = 0x08;          // calibrate in colour
inline constexpr BYTE kCaliAbilityInterleaved = 0x10;    // the device takes tables pixel-interleaved
inline constexpr BYTE kCaliAbilityChannelData = 0x40;    // reference data arrives channel after channel
// ability1 of the raw-data format whose line holds channel blocks.
inline constexpr BYTE kRawFormatChannelBlocks = 0x80;

// The format of the 32 bytes the device sent, its 16-bit fields in host order.
CaliFormat CaliFormatFromWire(const BYTE* wire);

// The trimmed mean of count values: sorted ascending (in place), the count/8 smallest and
// the count/8 largest dropped and the rest averaged (integer division). 0 for no values.
WORD TrimmedMean(BYTE* values, std::size_t count);
