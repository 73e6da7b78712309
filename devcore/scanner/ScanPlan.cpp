// The scan plan: the application's request is checked and kept as given (AP), and the
// parameters the device is told (FW) are derived from it where the device cannot deliver the
// request directly: another resolution, a wider line, a gray scan that the library binarises,
// a colour scan of which it keeps one channel. The scaling state of the library's pipeline
// follows from the two copies.
#include "devcore/scanner/ScanPlan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <thread>

#include "devcore/records/InquiryData.h"
#include "devcore/scanner/MachineFlags.h"
#include "devcore/scanner/ScanError.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"

std::atomic<WORD> gMinResolution{kDefaultMinResolution};

namespace {

// The resolutions some models scan at, in ascending order.
constexpr WORD kResolutionSteps[] = {150, 200, 300, 600};
// The largest interpolation history the library keeps for one side.
constexpr double kMaxHistoryBytes = 256.0 * 1024 * 1024;

void SetLength(ScanParam& p, DWORD length) {
  p.Length = static_cast<WORD>(length);
  p.HiWordLength = static_cast<WORD>(length >> 16);
}

bool IsBinary(BYTE mode) { return mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE; }
// The modes the engine knows: every mode but 5, up to gray JPEG.
bool IsKnownMode(BYTE mode) { return mode <= SCANMODE_GRAY_JPEG && mode != SCANMODE_UNUSED; }

// The first of the resolution steps not below xres; the last one above it.
WORD NextResolutionStep(WORD xres) {
  for (const WORD step : kResolutionSteps)
    if (step >= xres) return step;
  return kResolutionSteps[std::size(kResolutionSteps) - 1];
}

}  // namespace

void ScanPlan::StartRequest(const ScanParam& request) {
  m_State.scanVar.bADFScan = IsFeederMethod(request.ScanMethod) ? 1 : 0;
  ReleaseScanBuffers();
}

void ScanPlan::ReleaseScanBuffers() {
  m_State.historyFront.reset();
  m_State.historyRear.reset();
  m_State.halftoneState.reset();
}

void ScanPlan::ClearRequests() {
  m_State.AP.ScanParam = {};
  m_State.FW.ScanParam = {};
}

void ScanPlan::SetModeBounds(const BYTE (&bounds)[kScanModeCount]) {
  for (std::size_t mode = 0; mode < kScanModeCount; ++mode) {
    if (mode == kUnusedScanMode) continue;
    m_State.modeBound[mode].byFWPixelBound = bounds[mode];
    m_State.modeBound[mode].byAPPixelBound = bounds[mode];
  }
}

void ScanPlan::DeriveDeviceParameters() {
  SetModeBoundary();
  const BYTE mode = m_State.AP.ScanParam.ScanMode;
  if (mode <= SCANMODE_COLOR) ScaleForModel();
  // Application mode 6 is colour too: below the device's lowest resolution it is scanned
  // at that one and resized, not asked of the device at a resolution it cannot scan.
  if (mode == SCANMODE_YCBCR) ScaleToLowestResolution();
  WidenToPixelBoundary();
  RoundLineBoundary();
  LimitHardLength();
  AllocateScanBuffers();
}

// The required sizes of a request and a scan mode the engine knows.
void ScanPlan::CheckScanSizes(const ScanParam& request) {
  Require(request.Xres != 0 && request.YRes != 0 && request.Width != 0 && request.PixelNum != 0 &&
              LengthOf(request) != 0 && LinesOf(request) != 0 && request.BitsPerPixel != 0,
          STATUS_INVALID_PARAMETER);
  Require(IsKnownMode(request.ScanMode), STATUS_INVALID_PARAMETER);
}

bool ScanPlan::AsksContinuousFeeding(const ScanParam& request) {
  return IsFeederMethod(request.ScanMethod) && (request.ExtScanParam & kExtValid) != 0 &&
         (request.ExtScanParam & kExtContinuous) != 0;
}

// The request's own checks: the sizes that must be there, a mode the engine knows, the
// pixel count of line art and halftone on the bound the application was given, and a gray
// line that ends on a whole byte.
void ScanPlan::CheckScanFields(const ScanParam& request) const {
  CheckScanSizes(request);
  // The bound the extended ability record names: the application's bound where the library
  // reduced it, else the device's.
  auto applicationBound = [this](std::size_t mode, BYTE inquiryBound) {
    const ModePixelBound& bound = m_State.modeBound[mode];
    return bound.byAPPixelBound != bound.byFWPixelBound ? bound.byAPPixelBound : inquiryBound;
  };
  BYTE bound = 0;
  if (request.ScanMode == SCANMODE_LINEART) bound = applicationBound(SCANMODE_LINEART, m_Inquiry.LineartPixelBound);
  if (request.ScanMode == SCANMODE_HALFTONE) bound = applicationBound(SCANMODE_HALFTONE, m_Inquiry.HalftonePixelBound);
  Require(bound == 0 || request.PixelNum % bound == 0, STATUS_BAD_ARGUMENT);
  CheckGrayDepth(request, m_Inquiry.Gray4BitsPixelBound != 0);
}

// Gray comes from the device at 8 bits a pixel, or at 4 (two pixels a byte) where it has a
// 4-bit pixel bound and its window a depth: any other depth would be refused by the device
// at the first read. A 4-bit line that would end inside a byte would lose its last pixel.
void ScanPlan::CheckGrayDepth(const ScanParam& request, bool scansFourBits) {
  if (request.ScanMode != SCANMODE_GRAY) return;
  const BYTE bits = request.BitsPerPixel;
  if (bits != 8 && (bits != 4 || !scansFourBits)) {
    DebugPrint(pDebugLog, 1, "Set_Scan_Parameter. gray of %d bits a pixel is not scanned: refused", bits);
    FailWith(STATUS_BAD_ARGUMENT);
  }
  if (ULONGLONG{bits} * request.PixelNum % 8 != 0) {
    DebugPrint(pDebugLog, 1, "Set_Scan_Parameter. %d pixels of %d bits do not end on a byte: refused",
               WORD{request.PixelNum}, bits);
    FailWith(STATUS_BAD_ARGUMENT);
  }
}

// The resize stage works on samples of a byte: a 4-bit gray page cannot go through it (a
// resize, a dropped colour or a line made up to the window), only straight from the device.
bool ScanPlan::ResizesPackedGray() const {
  const ScanParam& ap = m_State.AP.ScanParam;
  return ap.ScanMode == SCANMODE_GRAY && ap.BitsPerPixel < 8 && m_State.scanVar.bResize != 0;
}

// Keeps the request twice and resets everything derived from the previous one.
void ScanPlan::TakeScanRequest(const ScanParam& request) {
  m_State.scanVar.bDriverLineart = 0;
  m_State.scanVar.bDriverHalftone = 0;
  m_State.scanVar.bColorDropout = 0;
  m_State.scanVar.bResize = 0;
  m_State.scanVar.bInterpolation = 0;
  m_State.scanVar.bRGB2YCC = 0;
  m_State.scanVar.bScanCmdFlag = 0;
  m_State.scanVar.bContinuousScan = 0;
  m_State.scanVar.bJPEGMode = 0;
  m_State.scaleVar = ScaleVar{};

  const ScanParam& previous = m_State.AP.ScanParam;
  if (request.BitsPerPixel != previous.BitsPerPixel || request.ColorFilter != previous.ColorFilter ||
      request.Invert != previous.Invert || request.Left != previous.Left || request.PixelNum != previous.PixelNum ||
      request.ScanMethod != previous.ScanMethod || request.ScanMode != previous.ScanMode ||
      request.Width != previous.Width || request.Xres != previous.Xres || request.YRes != previous.YRes ||
      request.Contrast != previous.Contrast || request.Brightness != previous.Brightness ||
      request.Highlight != previous.Highlight || request.Shadow != previous.Shadow)
    m_State.scanVar.bParamChanged = 1;
  m_State.AP.ScanParam = request;
  m_State.FW.ScanParam = request;

  if (request.Xres < gMinResolution.load()) m_State.scanVar.bYCC = 0;
  m_State.scanVar.dwFWLineNum = LinesOf(request);
  if ((request.ExtScanParam & kExtValid) != 0) {
    m_State.scanVar.bScanCmdFlag = (request.ExtScanParam & kExtScanCommand) != 0 ? 1 : 0;
    m_State.scanVar.bContinuousScan =
        m_State.scanVar.bADFScan != 0 && (request.ExtScanParam & kExtContinuous) != 0 ? 1 : 0;
  }
  m_State.scanVar.bMultiFeedContinueReadImage = (request.ExtScanParam & kExtMultiFeedContinue) != 0 ? 1 : 0;
}

// The device's mode and the pixel bound its line must keep, by the requested mode.
void ScanPlan::SetModeBoundary() {
  ScanParam& ap = m_State.AP.ScanParam;
  ScanParam& fw = m_State.FW.ScanParam;
  const ::InquiryData& d = m_Inquiry;
  WORD boundary = m_State.scanVar.wPixelBoundary;
  switch (fw.ScanMode) {
    case SCANMODE_LINEART:
      m_State.scanVar.bYCC = 0;
      boundary = d.LineartPixelBound;
      break;
    case SCANMODE_HALFTONE:
      m_State.scanVar.bYCC = 0;
      boundary =
          fw.HTPatternNo == 0 || fw.HTPatternNo > d.HalftoneNum ? d.ErrorDiffusionPixelBound : d.HalftonePixelBound;
      break;
    case SCANMODE_GRAY:
      m_State.scanVar.bYCC = 0;
      boundary = fw.BitsPerPixel == 4 ? d.Gray4BitsPixelBound : d.GrayPixelBound;
      break;
    case SCANMODE_YCBCR:
      m_State.scanVar.bRGB2YCC = 1;
      // A line of an odd pixel count is widened by an odd count, which would cut through the
      // device's groups: the library groups such a line itself, from RGB.
      m_State.scanVar.bYCC = (d.AbilityEx7 & kAbilityEx7YCbCr) != 0 && ap.PixelNum % 2 == 0 ? 1 : 0;
      [[fallthrough]];
    case SCANMODE_COLOR_3:
    case SCANMODE_COLOR:
      boundary = d.ColorPixelBound;
      fw.ColorFilter = 0;
      break;
    case SCANMODE_GRAY_JPEG:
      m_State.scanVar.bJPEGMode = 1;
      boundary = d.GrayPixelBound;
      break;
    default:  // the colour JPEG modes
      m_State.scanVar.bJPEGMode = 1;
      boundary = d.ColorPixelBound;
      fw.ColorFilter = 0;
      break;
  }
  if (m_State.scanVar.bYCC != 0) {
    boundary = d.ColorPixelBound;
    fw.ScanMode = SCANMODE_YCBCR;
    fw.BitsPerPixel = 24;
  }
  if (m_State.scanVar.bRGB2YCC != 0) {
    ap.BitsPerPixel = 12;
    if (m_State.scanVar.bYCC == 0) {
      fw.ScanMode = SCANMODE_COLOR;
      fw.BitsPerPixel = 24;
    }
  }
  if (m_State.scanVar.bYCC != 0 || m_State.scanVar.bRGB2YCC != 0) {
    // YCbCr travels in groups of 2 x 2 pixels.
    if ((boundary & 1) != 0) boundary = static_cast<WORD>(boundary * 2);
    SetLines(fw, RoundUp(LinesOf(fw), 2));
  }
  if (boundary == 0) boundary = kDefaultPixelBoundary;
  m_State.scanVar.wPixelBoundary = boundary;
  if (ap.ScanMode < kScanModeCount) m_State.modeBound[ap.ScanMode].bDiscard = 0;
}

// The models' own ways of scanning what they cannot deliver directly, then the lowest
// resolution of the device and the library's own gamma. Only for modes up to colour.
void ScanPlan::ScaleForModel() {
  const ScanParam& ap = m_State.AP.ScanParam;
  ScanParam& fw = m_State.FW.ScanParam;
  const BYTE mode = ap.ScanMode;
  const bool binary = IsBinary(mode);
  const bool colour = mode == SCANMODE_COLOR_3 || mode == SCANMODE_COLOR;
  switch (ScaleRuleOf(pSelectedDevice)) {
    case ScaleRule::FilteredBinary:
      if (binary && (ap.ColorFilter != 0 || ap.HTPatternNo > m_Inquiry.HalftoneNum))
        ScaleAPparamToFWparam(ap.Xres, ap.YRes);
      break;
    case ScaleRule::NoDeviceFilter:
      fw.ColorFilter = 0;
      if ((mode == SCANMODE_GRAY && ap.ColorFilter != 0) || binary) ScaleAPparamToFWparam(fw.Xres, fw.YRes);
      break;
    case ScaleRule::BinaryByDriver:
      if (binary) ScaleAPparamToFWparam(ap.Xres, ap.YRes);
      break;
    case ScaleRule::Colour150:
      if (colour && fw.Xres > 150 && fw.Xres <= 200) ScaleAPparamToFWparam(150, 150);
      break;
    case ScaleRule::ResolutionSteps: {
      if (mode <= SCANMODE_GRAY) {
        // The engine needs a moment before its filter changes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fw.ColorFilter = 3;
      }
      WORD resolution = 0;
      if (m_State.scanVar.bADFScan != 0) {
        resolution = mode <= SCANMODE_GRAY ? 300 : 150;
      } else {
        resolution = NextResolutionStep(fw.Xres);
      }
      if (resolution != fw.Xres || binary) ScaleAPparamToFWparam(resolution, resolution);
      break;
    }
    case ScaleRule::HalftoneSteps:
      if (mode == SCANMODE_HALFTONE && fw.Xres <= 600) {
        const WORD resolution = NextResolutionStep(fw.Xres);
        ScaleAPparamToFWparam(resolution, resolution);
      }
      if (m_State.scanVar.bContinuousScan != 0) {
        if (fw.Xres < 200) {
          ScaleAPparamToFWparam(200, 200);
        } else if (fw.Xres != 200 && fw.Xres != 300) {
          ScaleAPparamToFWparam(300, 300);
        }
      }
      break;
    case ScaleRule::None:
      if (m_Inquiry.ASICShadingTableType == 8 && binary && fw.Xres <= 100) ScaleAPparamToFWparam(ap.Xres, ap.YRes);
      break;
  }
  ScaleToLowestResolution();
  if (m_Flags.bDriverDoGamma != 0 && binary) ScaleAPparamToFWparam(fw.Xres, fw.YRes);
}

void ScanPlan::ScaleToLowestResolution() {
  const WORD minimum = gMinResolution.load();
  if (m_State.FW.ScanParam.Xres < minimum) ScaleAPparamToFWparam(minimum, minimum);
}

// A device line off the pixel bound is widened to it; the library discards the extra pixels
// on delivery. A widened line wider than the device scans is cut to the device's width and
// scaled instead.
void ScanPlan::WidenToPixelBoundary() {
  const ScanParam& ap = m_State.AP.ScanParam;
  ScanParam& fw = m_State.FW.ScanParam;
  const WORD boundary = m_State.scanVar.wPixelBoundary;
  if (m_State.scanVar.bJPEGMode != 0) return;
  if (fw.PixelNum % boundary == 0) {
    HoldFrontLineInWindow();
    return;
  }
  ModePixelBound& apMode = m_State.modeBound[ap.ScanMode];
  apMode.bDiscard = 1;
  apMode.dwAPPixelNum = ap.PixelNum;
  // The next multiple of the bound in force above the application's pixel count.
  const DWORD pixels = (DWORD{ap.PixelNum} / boundary + 1) * boundary;
  const DWORD width = pixels * kBaseResolution / ap.Xres;
  const DWORD limit = DeviceWidthLimit();
  if (width <= limit && pixels <= 0xFFFF) {
    fw.PixelNum = static_cast<WORD>(pixels);
    fw.Width = static_cast<WORD>(width);
    // The window is as wide as the widened line, unless the job's fronts (its first side
    // is one) lose the added pixels on the left and that window would not show them the
    // application's pixels.
    const bool frontsCutOnTheLeft = CutsOnTheLeft(m_Flags.bUShapeADF != 0, ap.ScanMethod, 0);
    if (frontsCutOnTheLeft && !FrontShowsWindow(width)) fw.Width = FrontWindowWidth(limit);
    return;
  }
  fw.Width = static_cast<WORD>(limit);
  fw.PixelNum = static_cast<WORD>(std::min<DWORD>(DWORD{fw.Xres} * limit / kBaseResolution, 0xFFFF));
  ScaleAPparamToFWparam(ap.Xres, ap.YRes);
}

// A line scanned as asked whose window's own width holds fewer pixels than the line (an
// application's Width narrower than its PixelNum): a U-shaped feeder's front would have the
// rest left of the window, where nothing cuts it, so the window is widened to hold the line.
void ScanPlan::HoldFrontLineInWindow() {
  ScanParam& fw = m_State.FW.ScanParam;
  if (m_State.scanVar.bResize != 0 || !CutsOnTheLeft(m_Flags.bUShapeADF != 0, m_State.AP.ScanParam.ScanMethod, 0))
    return;
  if (!FrontShowsWindow(fw.Width)) fw.Width = FrontWindowWidth(DeviceWidthLimit());
}

// The device's pixels at its resolution that cover the application's window: as far as the
// window's Width reaches, or as far as its pixels do where the Width holds fewer of them (the
// line is cut to the device's width as the scaling finishes, ReachWindowEdge).
WORD ScanPlan::DevicePixelsOfWindow() const {
  const ScanParam& ap = m_State.AP.ScanParam;
  const ScanParam& fw = m_State.FW.ScanParam;
  const ULONGLONG byWidth = (ULONGLONG{fw.Width} * fw.Xres + kBaseResolution - 1) / kBaseResolution;
  const ULONGLONG byPixels = ap.Xres == 0 ? 0 : (ULONGLONG{ap.PixelNum} * fw.Xres + ap.Xres - 1) / ap.Xres;
  return static_cast<WORD>(std::min<ULONGLONG>(std::max(byWidth, byPixels), 0xFFFF));
}

// The widest window (1/300 inch) the job's source takes: the device's feeder or flatbed
// width, or no bound where the inquiry gives none.
DWORD ScanPlan::DeviceWidthLimit() const {
  const WORD deviceWidth = m_State.scanVar.bADFScan != 0 ? m_Inquiry.ADFMaxWidth : m_Inquiry.FlatbedMaxWidth;
  return deviceWidth != 0 ? deviceWidth : 0xFFFF;
}

// The pixels of a window of width (1/300 inch) at the device copy's resolution.
DWORD ScanPlan::WindowPixels(DWORD width) const {
  return static_cast<DWORD>(ULONGLONG{width} * m_State.FW.ScanParam.Xres / kBaseResolution);
}

// Whether a front of a U-shaped feeder, whose sensor it passes the other way round, shows the
// application's pixels through a window of width: the device places the line's pixels beyond
// the window's own (WindowPixels) left of the window, and the library cuts them there. That
// holds when the window's own pixels reach the application's last one, and when what lies
// left of the window fills whole bytes where the device's line has less than a byte a pixel,
// or whole pairs where it travels in YCbCr pairs: the library cuts those lines by bytes or
// pairs.
bool ScanPlan::FrontShowsWindow(DWORD width) const {
  const ScanParam& fw = m_State.FW.ScanParam;
  const DWORD unit = fw.ScanMode == SCANMODE_YCBCR                 ? 2
                     : fw.BitsPerPixel != 0 && fw.BitsPerPixel < 8 ? 8 / fw.BitsPerPixel
                                                                   : 1;
  const DWORD line = fw.PixelNum;
  const DWORD own = WindowPixels(width);
  return own >= m_State.AP.ScanParam.PixelNum && (line - std::min(line, own)) % unit == 0;
}

// The width of a widened window of a U-shaped feeder's fronts where the line's own width does
// not show them the application's pixels: the narrowest that holds them, widened further a
// unit at a time until FrontShowsWindow holds or limit is reached.
WORD ScanPlan::FrontWindowWidth(DWORD limit) const {
  const ScanParam& ap = m_State.AP.ScanParam;
  const ScanParam& fw = m_State.FW.ScanParam;
  DWORD width = (DWORD{ap.PixelNum} * kBaseResolution + fw.Xres - 1) / fw.Xres;
  while (!FrontShowsWindow(width) && width < limit) ++width;
  return static_cast<WORD>(width);
}

// Devices that deliver lines in groups want whole groups.
void ScanPlan::RoundLineBoundary() {
  const ::InquiryData& d = m_Inquiry;
  if (d.InterlaceLineNumber == 0) return;
  const ScanParam& ap = m_State.AP.ScanParam;
  ScanParam& fw = m_State.FW.ScanParam;
  const bool interleavedDuplex = ap.ScanMethod == SCANMETHOD_DUPLEX &&
                                 (d.AbilityEx7 & kAbilityEx7ThreePassDuplex) == 0 && d.AbilityEx5 != 0 &&
                                 m_State.scanVar.bJPEGMode == 0;
  if (interleavedDuplex) {
    const DWORD lines = LinesOf(fw);
    SetLines(fw, lines == 0 ? d.InterlaceLineNumber : RoundUp(lines, d.InterlaceLineNumber));
    DebugPrint(pDebugLog, 1, "Line Num for FW = %d", LinesOf(fw));
  } else if (d.ASICShadingTableType == 8) {
    SetLines(fw, RoundUp(LinesOf(fw), 4));
  }
  if (m_State.scanVar.bResize != 0) m_State.scaleVar.dwSrcLine = LinesOf(fw);
}

// Some engines feed no more than their hard length at high resolutions.
void ScanPlan::LimitHardLength() {
  const ::InquiryData& d = m_Inquiry;
  ScanParam& fw = m_State.FW.ScanParam;
  if ((d.ASICShadingTableType != 0x80 && d.ASICShadingTableType != 0x81) ||
      m_State.AP.ScanParam.ScanMethod == SCANMETHOD_FLATBED || fw.YRes < 600)
    return;
  DWORD limit = (DWORD{d.ADFHardMaxLengthHighByte} << 16) + d.ADFHardMaxLength;
  if (d.ADFHardMaxLengthHighByte == 0 && d.ADFHardMaxLength == 0) limit = d.ADFMaxLength;
  if (LengthOf(fw) <= limit) return;
  SetLength(fw, limit);
  const DWORD lines = limit / kBaseResolution * fw.YRes;
  SetLines(fw, lines);
  m_State.scanVar.dwFWLineNum = lines;
}

// The work buffers of the resize stage: the interpolation history of each side and the
// halftone state.
void ScanPlan::AllocateScanBuffers() {
  if (m_State.scanVar.bResize == 0) return;
  const double history = std::ceil(m_State.scaleVar.dYRate) * 2 * m_State.scaleVar.dwSrcBytesPerLine;
  Require(history <= kMaxHistoryBytes, STATUS_OUT_OF_MEMORY);
  const std::size_t historyBytes = static_cast<std::size_t>(history);
  auto allocate = [](std::size_t size) {
    BYTE* buffer = new (std::nothrow) BYTE[size == 0 ? 1 : size]();
    Require(buffer != nullptr, STATUS_OUT_OF_MEMORY);
    return std::unique_ptr<BYTE[]>(buffer);
  };
  m_State.historyFront = allocate(historyBytes);
  if (m_State.AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX) m_State.historyRear = allocate(historyBytes);
  if (m_State.scanVar.bDriverHalftone != 0)
    m_State.halftoneState = allocate(std::size_t{8} * m_State.AP.ScanParam.PixelNum);
}

// What the reading thread keeps of the device copy, the three-pass duplex, and the device
// copy's pages, batch reading, length and filter.
void ScanPlan::FinishDeviceParameters(DWORD level) {
  const ScanParam& fw = m_State.FW.ScanParam;
  m_State.scanVar.dwFWLineNum = LinesOf(fw);
  m_State.scanVar.wFWLineNumLow = fw.LineNum;
  m_State.scanVar.wFWLengthLow = fw.Length;
  m_State.scanVar.b3passDuplex =
      m_State.AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX && (m_Inquiry.AbilityEx7 & kAbilityEx7ThreePassDuplex) != 0;
  DebugPrint(pDebugLog, level, "Set_Scan_Parameter.b3passDuplex = %d", m_State.scanVar.b3passDuplex);
  SetDevicePaging();
}

// The device copy's pages, batch reading, length and filter.
void ScanPlan::SetDevicePaging() {
  const ScanParam& ap = m_State.AP.ScanParam;
  ScanParam& fw = m_State.FW.ScanParam;
  if (m_State.scanVar.bADFScan != 0 && fw.byTotalPages == 0 &&
      (m_Flags.bAlwaysPageScan != 0 || (m_Flags.bMerrowind == 0 && ap.EnableBatchScan == 0))) {
    fw.byTotalPages = 1;
    fw.EnableBatchScan = 0;
  }
  // A duplex job counts sides: an odd count gets the last page's rear side as well (255
  // sides stay 255; 256 would read as "until the feeder is empty").
  if (ap.ScanMethod == SCANMETHOD_DUPLEX && (fw.byTotalPages & 1) != 0 && fw.byTotalPages != 0xFF)
    fw.byTotalPages = static_cast<BYTE>(fw.byTotalPages + 1);
  if (ap.ScanMethod != SCANMETHOD_DUPLEX) fw.ExtScanParam = static_cast<WORD>(fw.ExtScanParam & ~kExtTransferBoth);

  if (ap.ScanMethod == SCANMETHOD_FLATBED) {
    fw.byTotalPages = 0;
    fw.BGline = 0;
    m_State.scanVar.bContinuousScan = 0;
    const WORD flatbed = m_Inquiry.FlatbedMaxLength;
    if (LengthOf(fw) > flatbed) {
      fw.Length = flatbed;
      fw.HiWordLength = 0;
      fw.LineNum = static_cast<WORD>(std::min<DWORD>(DWORD{fw.YRes} * flatbed / kBaseResolution, 0xFFFF));
      fw.HiWordLineNum = 0;
      DebugPrint(pDebugLog, 1, "**Set_Scan_Parameter.Flatbed line oversize,new linenum=%d, len = %d", WORD{fw.LineNum},
                 WORD{fw.Length});
    }
  }
  if ((m_Inquiry.AbilityEx3 & kAbilityEx3TrueGray) == 0 && fw.ScanMode <= SCANMODE_GRAY && fw.ColorFilter == 0) {
    fw.ColorFilter = 2;
    DebugPrint(pDebugLog, 1, "Set_Scan_Parameter.change pFWparam->ColorFilter = 2");
  }
  // Pages are never read ahead of the application.
  if (m_Flags.bForceNoBatchScan != 0) fw.EnableBatchScan = 0;
}

void ScanPlan::ScaleAPparamToFWparam(WORD wXRes, WORD wYRes) {
  const ScanParam& ap = m_State.AP.ScanParam;
  ScanParam& fw = m_State.FW.ScanParam;
  m_State.scanVar.bResize = 1;
  fw.Xres = wXRes;
  fw.YRes = wYRes;
  // The device's window keeps the request's size at the resolutions it scans: its pixels
  // follow a new resolution across (to the window's right edge, or its last pixel's), its
  // lines a new resolution down (to the window's bottom edge).
  if (fw.Xres != ap.Xres) fw.PixelNum = DevicePixelsOfWindow();
  if (fw.Xres != ap.Xres || fw.YRes != ap.YRes) {
    const DWORD lines = static_cast<DWORD>(std::min<ULONGLONG>(
        (ULONGLONG{LengthOf(fw)} * fw.YRes + kBaseResolution - 1) / kBaseResolution, 0xFFFFFFFFull));
    SetLines(fw, lines);
    m_State.scanVar.dwFWLineNum = lines;
  }
  FinishScaling();
  DebugPrint(pDebugLog, 1, "ScaleAPparamToFWparam.dXRate = %f, lXRate = %d", m_State.scaleVar.dXRate,
             m_State.scaleVar.lXRate);
  LogScaleSizes();
}

// The device's mode for a request the library binarises or drops a channel of, and the
// rates and sizes of the resize stage from the two copies' pixel and line counts.
void ScanPlan::FinishScaling() {
  const ScanParam& ap = m_State.AP.ScanParam;
  ScanParam& fw = m_State.FW.ScanParam;
  const ::InquiryData& d = m_Inquiry;
  if (IsBinary(ap.ScanMode)) {
    fw.ScanMode = SCANMODE_GRAY;
    fw.BitsPerPixel = 8;
    m_State.scanVar.wPixelBoundary = d.GrayPixelBound;
    if (ap.ScanMode == SCANMODE_LINEART) {
      m_State.scanVar.bDriverLineart = 1;
    } else {
      m_State.scanVar.bDriverHalftone = 1;
    }
  }
  // The device scans colour and the library keeps the one channel asked for; not on the
  // models that set the device's filter themselves.
  if (ScaleRuleOf(pSelectedDevice) != ScaleRule::ResolutionSteps && ap.ScanMode <= SCANMODE_GRAY &&
      fw.ColorFilter != ap.ColorFilter) {
    m_State.scanVar.bColorDropout = 1;
    fw.ScanMode = SCANMODE_COLOR;
    fw.BitsPerPixel = 24;
    fw.ColorFilter = 0;
    m_State.scanVar.wPixelBoundary = d.ColorPixelBound;
  }
  // The library resizes RGB lines only: a YCbCr page it resizes comes from the device in RGB
  // and is converted after the resize.
  if (m_State.scanVar.bRGB2YCC != 0 && m_State.scanVar.bYCC != 0) {
    m_State.scanVar.bYCC = 0;
    fw.ScanMode = SCANMODE_COLOR;
    fw.BitsPerPixel = 24;
  }
  if (m_State.scanVar.wPixelBoundary == 0) m_State.scanVar.wPixelBoundary = kDefaultPixelBoundary;
  ReachWindowEdge();

  m_State.scaleVar = ScaleVar{};
  const DWORD fwLines = LinesOf(fw);
  const DWORD apLines = LinesOf(ap);
  m_State.scanVar.bInterpolation = fw.PixelNum != ap.PixelNum || fw.LineNum != ap.LineNum ? 1 : 0;
  if (m_State.scanVar.bInterpolation != 0 && ap.ScanMode < kScanModeCount) m_State.modeBound[ap.ScanMode].bDiscard = 0;

  // Each direction scales by the ratio of its resolutions, so that the picture keeps its size
  // and place: the pixels and lines that the device's pixel bound cut off, or that a line
  // widened past the device's width lacks, are made up at the edge (the resize repeats the
  // last pixel and line), and what the device scanned beyond the request is left out.
  m_State.scaleVar.dXRate = static_cast<double>(fw.Xres) / ap.Xres;
  m_State.scaleVar.dYRate = static_cast<double>(fw.YRes) / ap.YRes;
  // The rates in 1/1024ths, held at what a LONG can carry: a window far larger than the
  // picture would otherwise overflow the conversion.
  const auto fixedRate = [](double rate) {
    if (std::isnan(rate)) return LONG{0};
    return static_cast<LONG>(std::clamp(rate * 1024, 0.0, static_cast<double>(std::numeric_limits<LONG>::max())));
  };
  m_State.scaleVar.lXRate = fixedRate(m_State.scaleVar.dXRate);
  m_State.scaleVar.lYRate = fixedRate(m_State.scaleVar.dYRate);

  m_State.scaleVar.dwChannels = fw.ScanMode <= SCANMODE_GRAY ? 1 : 3;
  m_State.scaleVar.dwSrcPix = fw.PixelNum;
  m_State.scaleVar.dwSrcLine = fwLines;
  m_State.scaleVar.dwDesPix = ap.PixelNum;
  // A continuous side holds no more lines than its window, as a page scanned on its own.
  m_State.scaleVar.dwDesLine = apLines;
  m_State.scaleVar.dwSrcBytesPerLine = DWORD{fw.BitsPerPixel} * fw.PixelNum / 8;
  m_State.scaleVar.dwDesBytesPerLine = ApplicationLineBytesOf(ap);
}

// The device's line on its pixel bound reaches the window's right edge, so that the resize
// reads the paper under every pixel of the window: rounded up to the bound, the window as
// wide as the line (no pixel of it beyond the window's own width), within the device's width,
// where the line ends at the last bound the width holds.
void ScanPlan::ReachWindowEdge() {
  ScanParam& fw = m_State.FW.ScanParam;
  const WORD boundary = m_State.scanVar.wPixelBoundary;
  const DWORD pixels = RoundUp(fw.PixelNum, boundary);
  const DWORD width = (pixels * kBaseResolution + fw.Xres - 1) / fw.Xres;
  const DWORD limit = DeviceWidthLimit();
  if (pixels <= 0xFFFF && width <= limit) {
    fw.PixelNum = static_cast<WORD>(pixels);
    fw.Width = static_cast<WORD>(std::max<DWORD>(fw.Width, width));
    return;
  }
  const DWORD held = std::min<DWORD>(DWORD{fw.Xres} * limit / kBaseResolution, 0xFFFF);
  fw.Width = static_cast<WORD>(limit);
  fw.PixelNum = static_cast<WORD>(held - held % boundary);
}

void ScanPlan::ResetYCbCr() {
  for (std::size_t i = 0; i < std::size(kYCbCrCoefficients); ++i) {
    m_State.ycbcr[i] = kYCbCrCoefficients[i];
    m_State.ycbcrFixed[i] = static_cast<LONG>(std::trunc(kYCbCrCoefficients[i] * 1024.0));
  }
}

void ScanPlan::LogScaleSizes() const {
  DebugPrint(pDebugLog, 1, "scaleVar.dwDesPix = %d", m_State.scaleVar.dwDesPix);
  DebugPrint(pDebugLog, 1, "scaleVar.dwDesLine = %d", m_State.scaleVar.dwDesLine);
  DebugPrint(pDebugLog, 1, "scaleVar.dwSrcPix = %d", m_State.scaleVar.dwSrcPix);
  DebugPrint(pDebugLog, 1, "scaleVar.dwSrcLine = %d", m_State.scaleVar.dwSrcLine);
}

bool ScanPlan::TransferBoth() const {
  return (m_State.AP.ScanParam.ExtScanParam & (kExtValid | kExtTransferBoth)) == (kExtValid | kExtTransferBoth) &&
         m_State.scanVar.b3passDuplex == 0;
}

bool ScanPlan::HasRearRing() const {
  return m_State.AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX && m_State.scanVar.b3passDuplex == 0;
}

// ---- a family's own planning ---------------------------------------------------------------

void ScanPlan::ScanGrayForBinary() {
  m_State.FW.ScanParam.ScanMode = SCANMODE_GRAY;
  m_State.scanVar.bResize = 1;
}

void ScanPlan::ScanAtDeviceResolution(WORD xres, WORD yres) {
  m_State.FW.ScanParam.Xres = xres;
  m_State.FW.ScanParam.YRes = yres;
  m_State.scanVar.bResize = 1;
}

void ScanPlan::MatchYResToXRes() {
  ScanParam& fw = m_State.FW.ScanParam;
  fw.YRes = fw.Xres;
  if (fw.YRes != m_State.AP.ScanParam.YRes) m_State.scanVar.bResize = 1;
}

void ScanPlan::SizeDeviceWindow(WORD pixels, DWORD lines) {
  ScanParam& fw = m_State.FW.ScanParam;
  fw.PixelNum = pixels;
  SetLines(fw, lines);
  m_State.scanVar.dwFWLineNum = LinesOf(fw);
}

void ScanPlan::WidenDeviceLine(WORD lineBoundary) {
  // Only the modes of the pixel-bound table have a discard entry to widen with.
  const BYTE apMode = m_State.AP.ScanParam.ScanMode;
  if (apMode < kScanModeCount) {
    m_State.modeBound[apMode].bDiscard = 0;
    WidenToPixelBoundary();
  }
  ScanParam& fw = m_State.FW.ScanParam;
  SetLines(fw, RoundUp(LinesOf(fw), lineBoundary));
}

// ---- the scan job's steps ------------------------------------------------------------------

void ScanPlan::StartJob() {
  m_State.scanVar.bBackground = 0;
  m_State.scanVar.bContinuousScan = 0;
}

void ScanPlan::LoadJpegTables(const BYTE (&luminance)[8][8], const BYTE (&chrominance)[8][8]) {
  for (int c = 0; c < 8; ++c)
    for (int r = 0; r < 8; ++r) {
      m_State.jpegTables[c * 8 + r] = luminance[r][c];
      m_State.jpegTables[64 + c * 8 + r] = chrominance[r][c];
    }
}

void ScanPlan::KeepJpegTable(bool chrominance, const BYTE* table) {
  constexpr std::size_t kTableSize = kJpegTablesSize / 2;
  std::memcpy(m_State.jpegTables + (chrominance ? kTableSize : 0), table, kTableSize);
}

// Half of overscanLines comes off the device's length (down to 0 at most); its line count
// follows at its resolution.
void ScanPlan::PrepareFeederPage(DWORD overscanLines) {
  m_State.scanVar.bBackground = 0;
  if (overscanLines == 0) return;
  ScanParam& fw = m_State.FW.ScanParam;
  const DWORD length = LengthOf(fw);
  const DWORD shortened = length - std::min(length, overscanLines / 2);
  fw.Length = static_cast<WORD>(shortened);
  fw.HiWordLength = static_cast<WORD>(shortened >> 16);
  const DWORD lineCount = static_cast<DWORD>(ULONGLONG{fw.YRes} * shortened / kBaseResolution);
  fw.LineNum = static_cast<WORD>(lineCount);
  fw.HiWordLineNum = static_cast<WORD>(lineCount >> 16);
  DebugPrint(pDebugLog, 1, "Start_Scan. shorten overscan, FWlineNum = %d", lineCount);
}

void ScanPlan::ChooseBackground(bool readsBackground) {
  m_State.scanVar.bBackground = m_State.scanVar.bParamChanged != 0 && readsBackground ? 1 : 0;
  // The device copy asks for at least one background line.
  if (m_State.scanVar.bBackground != 0 && m_State.FW.ScanParam.BGline == 0) m_State.FW.ScanParam.BGline = 1;
}

void ScanPlan::DropTransferBoth() {
  ScanParam& fw = m_State.FW.ScanParam;
  fw.ExtScanParam = static_cast<WORD>(fw.ExtScanParam & ~kExtTransferBoth);
}

void ScanPlan::RestoreDeviceLength() {
  m_State.FW.ScanParam.LineNum = m_State.scanVar.wFWLineNumLow;
  m_State.FW.ScanParam.Length = m_State.scanVar.wFWLengthLow;
}
