// The scan-parameter record a front end hands over, kept twice by the scanner object:
// as the application asked and as the device's window is told.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/Types.h"

// Positions and lengths are in 1/300 inch.
inline constexpr DWORD kBaseResolution = 300;
// The pixel bound in force when the device names none.
inline constexpr WORD kDefaultPixelBoundary = 8;

#pragma pack(push, 1)
// Lengths and positions in 1/300 inch, resolutions in dots per inch; little-endian.
struct ScanParam {
  WORD Left;
  WORD Top;
  WORD Width;
  WORD Length;       // low 16 bits; the high bits are in HiWordLength
  WORD PixelNum;
  WORD LineNum;      // low 16 bits; the high bits are in HiWordLineNum
  BYTE ScanMode;     // 0 lineart, 1 halftone, 2 gray, 3/4 colour, 6 YCbCr, 7-10 colour JPEG, 11 gray JPEG
  BYTE ScanMethod;   // 0 flatbed, 1 feeder, 2 accessory, 4 feeder duplex, 5 feeder rear
  BYTE BitsPerPixel;
  BYTE ScanSpeed;
  signed char Contrast;
  signed char Brightness;
  BYTE HTPatternNo;
  BYTE Highlight;
  BYTE Shadow;
  BYTE ColorFilter;
  BYTE Invert;
  BYTE IntelligentMultiFeedStyle;
  WORD ExtScanParam;
  WORD RExp;
  WORD GExp;
  WORD BExp;
  WORD Xres;
  WORD YRes;
  WORD RGain;
  WORD GGain;
  WORD BGain;
  std::int16_t lensPosition;
  BYTE BGline;
  BYTE byTotalPages;
  BYTE CompressionArg;
  WORD HiWordLength;
  WORD HiWordLineNum;
  signed char UltraSonicIntension;
  DWORD ExtScanParam2;
  BYTE byReserved[6];
  BYTE EnableBatchScan;
  WORD wPaperLength;
  WORD ExtIndex;
  WORD ExtSize;
};
#pragma pack(pop)

static_assert(sizeof(ScanParam) == 69);
static_assert(offsetof(ScanParam, ScanMode) == 12);
static_assert(offsetof(ScanParam, ExtScanParam) == 24);
static_assert(offsetof(ScanParam, Xres) == 32);
static_assert(offsetof(ScanParam, lensPosition) == 42);
static_assert(offsetof(ScanParam, HiWordLength) == 47);
static_assert(offsetof(ScanParam, UltraSonicIntension) == 51);
static_assert(offsetof(ScanParam, ExtScanParam2) == 52);
static_assert(offsetof(ScanParam, EnableBatchScan) == 62);
static_assert(offsetof(ScanParam, wPaperLength) == 63);
static_assert(offsetof(ScanParam, ExtSize) == 67);
