// What the library reads from the scan modes and methods of a ScanParam record (named in
// DevCoreInterface.h), and the roles that models play when the library derives the device's
// scan parameters and gamma curves from an application's.
#pragma once

#include "devcore/records/ScanParam.h"
#include "devcore/transport/DeviceTable.h"
#include "platform/os/base/Types.h"

inline constexpr DWORD Joined(WORD high, WORD low) { return (DWORD{high} << 16) | low; }
inline DWORD LengthOf(const ScanParam& p) { return Joined(p.HiWordLength, p.Length); }
inline DWORD LinesOf(const ScanParam& p) { return Joined(p.HiWordLineNum, p.LineNum); }
inline void SetLines(ScanParam& p, DWORD lines) {
  p.LineNum = static_cast<WORD>(lines);
  p.HiWordLineNum = static_cast<WORD>(lines >> 16);
}
// value rounded up to a multiple of step (not 0), within 32 bits.
inline DWORD RoundUp(DWORD value, DWORD step) {
  const ULONGLONG rounded = (ULONGLONG{value} + step - 1) / step * step;
  return static_cast<DWORD>(rounded <= 0xFFFFFFFFull / step * step ? rounded : 0xFFFFFFFFull / step * step);
}
inline bool IsJPEG(BYTE mode) { return mode >= SCANMODE_FIRST_JPEG && mode <= SCANMODE_GRAY_JPEG; }
inline bool IsFeederMethod(BYTE method) {
  return method == SCANMETHOD_ADF || method == SCANMETHOD_DUPLEX || method == SCANMETHOD_REAR;
}
// Logs every field of p, one line each, each line led by prefix.
void LogScanParamFields(const ScanParam& p, const char* prefix, DWORD level);
// Bytes of one line of p.
inline DWORD LineBytesOf(const ScanParam& p) { return static_cast<DWORD>(ULONGLONG{p.BitsPerPixel} * p.PixelNum / 8); }
// Line art and halftone, the modes of one bit a pixel.
inline bool IsBinaryMode(BYTE mode) { return mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE; }
// Bytes of one line of the application's page p. Mode 6 comes in line pairs of whole 2 x 2
// YCbCr groups of six bytes, an odd last pixel in a group of its own with itself: a line is
// half of a pair's 6 x ceil(pixels / 2) bytes. A line of line art or halftone ends on a byte,
// the bits of its last byte past its pixels white. Every other mode as LineBytesOf.
inline DWORD ApplicationLineBytesOf(const ScanParam& p) {
  if (p.ScanMode == SCANMODE_YCBCR) return 3 * ((DWORD{p.PixelNum} + 1) / 2);
  if (IsBinaryMode(p.ScanMode)) return static_cast<DWORD>((ULONGLONG{p.BitsPerPixel} * p.PixelNum + 7) / 8);
  return LineBytesOf(p);
}
// Whether a side loses the pixels that widened its line to the device's pixel bound on the
// left: the fronts of a U-shaped feeder (a one-sided feeder page, or an even page of a duplex
// job); every other side loses them on the right.
inline bool CutsOnTheLeft(bool uShapeFeeder, BYTE method, LONG page) {
  return uShapeFeeder && (method == SCANMETHOD_ADF || (method == SCANMETHOD_DUPLEX && (page & 1) == 0));
}
// Of the device's line of window fw, widened past apPixels, the pixels such a front loses on
// the left: those the device adds left of the window, the line's pixels beyond the window's
// own width at its resolution. The rest of the added pixels lie right of the application's.
inline DWORD FrontPixelsLeftOfWindow(const ScanParam& fw, DWORD apPixels) {
  const DWORD line = fw.PixelNum;
  const auto own = static_cast<DWORD>(ULONGLONG{fw.Width} * fw.Xres / kBaseResolution);
  const DWORD beyondWindow = line > own ? line - own : 0;
  const DWORD added = line > apPixels ? line - apPixels : 0;
  return beyondWindow < added ? beyondWindow : added;
}

// How a model scans what it cannot deliver directly (the library scales, binarises or keeps
// one channel of what the device scanned).
enum class ScaleRule {
  None,             // by the device's engine type only
  FilteredBinary,   // line art or halftone with a filter or error diffusion: binarised by the library
  NoDeviceFilter,   // the device scans without a filter; one-channel scans through the library
  BinaryByDriver,   // line art and halftone always binarised by the library
  Colour150,        // colour above 150 and up to 200 dpi scanned at 150 dpi
  ResolutionSteps,  // scans at 150, 200, 300 or 600 dpi only, one-channel scans through filter 3
  HalftoneSteps,    // halftone at 150, 200, 300 or 600 dpi; continuous scans at 200 or 300 dpi
};

// The engine maker's vendor id.
inline constexpr WORD kEngineMakerVendorId = 0x2F4C;

ScaleRule ScaleRuleOf(const DevInfoEx& device);

// The tone curves a model puts over the application's gamma for a one-channel scan through
// a drop-out colour.
enum class GammaCurves {
  None,
  Product,         // this product's three curves, for the drop-out colour's table only
  OwnForAllFront,  // the model's own curves, copied to all three front tables
};
GammaCurves GammaCurvesOf(const DevInfoEx& device);
