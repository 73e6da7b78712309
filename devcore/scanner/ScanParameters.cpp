// The scan parameters of the scanner object: the application's request is checked and kept
// as given (AP.ScanParam), and the parameters the device is told (FW.ScanParam) are derived
// from it where the device cannot deliver the request directly: another resolution, a
// wider line, a gray scan that the library binarises, a colour scan of which it keeps one
// channel. The scaling state of the library's pipeline follows from the two copies.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <thread>

#include "devcore/records/AbilityRecords.h"
#include "devcore/scanner/DeviceCommand.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/records/ScanParam.h"
#include "devcore/scanner/Scanner.h"

namespace {

// The JPEG bit of the inquiry's YCbCrCapability.
constexpr BYTE kYCbCrCapabilityJPEG = 0x08;

// The accessory record of Detect_Other_Accessories: byte 1 is 1 when the accessory is there.
constexpr WORD kAccessoryRecordSize = 8;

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

// ---------------------------------------------------------------------------------------

BOOL CScanner::Set_Scan_Parameter(const ScanParam* pScanParam) {
  if (KeepsJobParameters("Set_Scan_Parameter", 1)) return 1;
  return RunOperation([&] {
    Require(pScanParam != nullptr, STATUS_INVALID_PARAMETER);
    const ScanParam request = *pScanParam;
    PrepareScanRequest(request);
    Require(!IsJPEG(request.ScanMode) || (InquiryData.YCbCrCapability & kYCbCrCapabilityJPEG) != 0,
            STATUS_INVALID_PARAMETER);
    if (bInAPJobState.load() == 0 && !Start_Scan_Job()) return false;
    CheckScanDevice(request);
    CheckScanFields(request);

    TakeScanRequest(request);
    SetModeBoundary();
    if (AP.ScanParam.ScanMode <= SCANMODE_COLOR) ScaleForModel();
    WidenToPixelBoundary();
    RoundLineBoundary();
    LimitHardLength();
    AllocateScanBuffers();

    FinishDeviceParameters(1);
    DebugPrint(pDebugLog, 1, "CScanner::Set_Scan_Parameter = TRUE");
    return true;
  });
}

bool CScanner::KeepsJobParameters(const char* label, DWORD level) const {
  // Within a job the parameters in force stay for the pages the reading thread works on.
  const LONG apPage = dwAPPage.load();
  if (bInDriverJobState.load() != 0 || (bInAPJobState.load() != 0 && apPage >= 0 && apPage < dwIOPage.load())) {
    DebugPrint(pDebugLog, level, "%s -- InJobState, just return, bInDriverJobState=%d, bInAPJobState=%d, return TRUE",
               label, bInDriverJobState.load(), bInAPJobState.load());
    return true;
  }
  // The rear side of a duplex page was scanned with its front.
  const ScanParam& current = AP.ScanParam;
  if (current.ScanMethod == SCANMETHOD_DUPLEX && (apPage & 1) != 0 &&
      (current.ExtScanParam & (kExtValid | kExtTransferBoth)) != (kExtValid | kExtTransferBoth)) {
    DebugPrint(pDebugLog, level, "Set_Scan_Parameter --- duplex, return TRUE");
    return true;
  }
  return false;
}

// The feeder flag of the new request, the work buffers of the previous one gone, and the
// lamp on.
void CScanner::PrepareScanRequest(const ScanParam& request) {
  scanVar.bADFScan = IsFeederMethod(request.ScanMethod) ? 1 : 0;
  m_pHistoryFront.reset();
  m_pHistoryRear.reset();
  m_pHalftoneState.reset();
  // Without a bound device nothing can be asked.
  Require(pScannerIO != nullptr && pAccCtrl != nullptr, STATUS_TRANSFER_FAILED);
  BYTE lamp = 0;
  RequireDone(Get_Light_Status(&lamp));
  if (lamp != 1) {
    if (lamp == 0) Lamp_On(1);
    FailWith(STATUS_LAMP_NOT_READY);
  }
}

// The required sizes of a request and a scan mode the engine knows.
void CScanner::CheckScanSizes(const ScanParam& request) const {
  Require(request.Xres != 0 && request.YRes != 0 && request.Width != 0 && request.PixelNum != 0 &&
              LengthOf(request) != 0 && LinesOf(request) != 0 && request.BitsPerPixel != 0,
          STATUS_INVALID_PARAMETER);
  Require(IsKnownMode(request.ScanMode), STATUS_INVALID_PARAMETER);
}

// What the reading thread keeps of the device copy, the three-pass duplex, and the device
// copy's pages, batch reading, length and filter.
void CScanner::FinishDeviceParameters(DWORD level) {
  const ScanParam& fw = FW.ScanParam;
  scanVar.dwFWLineNum = LinesOf(fw);
  scanVar.wFWLineNumLow = fw.LineNum;
  scanVar.wFWLengthLow = fw.Length;
  scanVar.b3passDuplex =
      AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX && (InquiryData.AbilityEx7 & kAbilityEx7ThreePassDuplex) != 0;
  DebugPrint(pDebugLog, level, "Set_Scan_Parameter.b3passDuplex = %d", scanVar.b3passDuplex);
  SetDevicePaging();
}

// The device's side of the checks: paper in the feeder, the accessory of scan method 2.
void CScanner::CheckScanDevice(const ScanParam& request) {
  if (scanVar.bADFScan != 0) {
    DeviceLockScope held(pAccCtrl.get(), "Set_Scan_Parameter");
    if ((InquiryData.AbilityEx4 & kAbilityEx4ReadAccessories) != 0) {
      BYTE accessories = 0;
      // Byte 0 of the accessory status: bit 0 set when paper is there.
      RequireDone(ReadAccessoriesStatus(*pScannerIO, &accessories, 1));
      Require((accessories & kAccessoryPresent) != 0, STATUS_NO_FEEDER_PAPER);
    }
    BYTE media[2] = {};
    const BYTE length = m_Flags.bMediaCheckRead2Bytes != 0 ? 2 : 1;
    RequireDone(pScannerIO->MediaCheckCmd(media, 0, length));
    Require(media[0] == 1, STATUS_NO_PAPER);
  } else if (request.ScanMethod == SCANMETHOD_ACCESSORY) {
    BYTE accessory[kAccessoryRecordSize] = {};
    RequireDone(Detect_Other_Accessories(accessory, kAccessoryRecordSize));
    Require(accessory[1] == 1, STATUS_NO_ACCESSORY);
  }
}

// The request's own checks: the sizes that must be there, a mode the engine knows, and the
// pixel count of line art and halftone on the bound the application was given.
void CScanner::CheckScanFields(const ScanParam& request) const {
  CheckScanSizes(request);
  // The bound the extended ability record names: the application's bound where the library
  // reduced it, else the device's.
  auto applicationBound = [this](std::size_t mode, BYTE inquiryBound) {
    const ModePixelBound& bound = m_ModeBound[mode];
    return bound.byAPPixelBound != bound.byFWPixelBound ? bound.byAPPixelBound : inquiryBound;
  };
  BYTE bound = 0;
  if (request.ScanMode == SCANMODE_LINEART) bound = applicationBound(SCANMODE_LINEART, InquiryData.LineartPixelBound);
  if (request.ScanMode == SCANMODE_HALFTONE)
    bound = applicationBound(SCANMODE_HALFTONE, InquiryData.HalftonePixelBound);
  Require(bound == 0 || request.PixelNum % bound == 0, STATUS_BAD_ARGUMENT);
}

// Keeps the request twice and resets everything derived from the previous one.
void CScanner::TakeScanRequest(const ScanParam& request) {
  scanVar.bDriverLineart = 0;
  scanVar.bDriverHalftone = 0;
  scanVar.bColorDropout = 0;
  scanVar.bResize = 0;
  scanVar.bInterpolation = 0;
  scanVar.bRGB2YCC = 0;
  scanVar.bScanCmdFlag = 0;
  scanVar.bContinuousScan = 0;
  scanVar.bJPEGMode = 0;
  scaleVar = ScaleVar{};
  bCancel = 0;

  const ScanParam& previous = AP.ScanParam;
  if (request.BitsPerPixel != previous.BitsPerPixel || request.ColorFilter != previous.ColorFilter ||
      request.Invert != previous.Invert || request.Left != previous.Left || request.PixelNum != previous.PixelNum ||
      request.ScanMethod != previous.ScanMethod || request.ScanMode != previous.ScanMode ||
      request.Width != previous.Width || request.Xres != previous.Xres || request.YRes != previous.YRes ||
      request.Contrast != previous.Contrast || request.Brightness != previous.Brightness ||
      request.Highlight != previous.Highlight || request.Shadow != previous.Shadow)
    scanVar.bParamChanged = 1;
  AP.ScanParam = request;
  FW.ScanParam = request;

  if (request.Xres < gMinResolution.load()) scanVar.bYCC = 0;
  scanVar.dwFWLineNum = LinesOf(request);
  if ((request.ExtScanParam & kExtValid) != 0) {
    scanVar.bScanCmdFlag = (request.ExtScanParam & kExtScanCommand) != 0 ? 1 : 0;
    scanVar.bContinuousScan = scanVar.bADFScan != 0 && (request.ExtScanParam & kExtContinuous) != 0 ? 1 : 0;
  }
  scanVar.bMultiFeedContinueReadImage = (request.ExtScanParam & kExtMultiFeedContinue) != 0 ? 1 : 0;
}

// The device's mode and the pixel bound its line must keep, by the requested mode.
void CScanner::SetModeBoundary() {
  ScanParam& ap = AP.ScanParam;
  ScanParam& fw = FW.ScanParam;
  const ::InquiryData& d = InquiryData;
  WORD boundary = scanVar.wPixelBoundary;
  switch (fw.ScanMode) {
    case SCANMODE_LINEART:
      scanVar.bYCC = 0;
      boundary = d.LineartPixelBound;
      break;
    case SCANMODE_HALFTONE:
      scanVar.bYCC = 0;
      boundary = fw.HTPatternNo == 0 || fw.HTPatternNo > d.HalftoneNum ? d.ErrorDiffusionPixelBound
                                                                       : d.HalftonePixelBound;
      break;
    case SCANMODE_GRAY:
      scanVar.bYCC = 0;
      boundary = fw.BitsPerPixel == 4 ? d.Gray4BitsPixelBound : d.GrayPixelBound;
      break;
    case SCANMODE_YCBCR:
      scanVar.bRGB2YCC = 1;
      scanVar.bYCC = (d.AbilityEx7 & kAbilityEx7YCbCr) != 0 ? 1 : 0;
      [[fallthrough]];
    case SCANMODE_COLOR_3:
    case SCANMODE_COLOR:
      boundary = d.ColorPixelBound;
      fw.ColorFilter = 0;
      break;
    case SCANMODE_GRAY_JPEG:
      scanVar.bJPEGMode = 1;
      boundary = d.GrayPixelBound;
      break;
    default:  // the colour JPEG modes
      scanVar.bJPEGMode = 1;
      boundary = d.ColorPixelBound;
      fw.ColorFilter = 0;
      break;
  }
  if (scanVar.bYCC != 0) {
    boundary = d.ColorPixelBound;
    fw.ScanMode = SCANMODE_YCBCR;
    fw.BitsPerPixel = 24;
  }
  if (scanVar.bRGB2YCC != 0) {
    ap.BitsPerPixel = 12;
    if (scanVar.bYCC == 0) {
      fw.ScanMode = SCANMODE_COLOR;
      fw.BitsPerPixel = 24;
    }
  }
  if (scanVar.bYCC != 0 || scanVar.bRGB2YCC != 0) {
    // YCbCr travels in groups of 2 x 2 pixels.
    if ((boundary & 1) != 0) boundary = static_cast<WORD>(boundary * 2);
    SetLines(fw, RoundUp(LinesOf(fw), 2));
  }
  if (boundary == 0) boundary = kDefaultPixelBoundary;
  scanVar.wPixelBoundary = boundary;
  if (ap.ScanMode < kScanModeCount) m_ModeBound[ap.ScanMode].bDiscard = 0;
}

// The models' own ways of scanning what they cannot deliver directly, then the lowest
// resolution of the device and the library's own gamma. Only for modes up to colour.
void CScanner::ScaleForModel() {
  const ScanParam& ap = AP.ScanParam;
  ScanParam& fw = FW.ScanParam;
  const BYTE mode = ap.ScanMode;
  const bool binary = IsBinary(mode);
  const bool colour = mode == SCANMODE_COLOR_3 || mode == SCANMODE_COLOR;
  switch (ScaleRuleOf(pSelectedDevice)) {
    case ScaleRule::FilteredBinary:
      if (binary && (ap.ColorFilter != 0 || ap.HTPatternNo > InquiryData.HalftoneNum))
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
      if (scanVar.bADFScan != 0) {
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
      if (scanVar.bContinuousScan != 0) {
        if (fw.Xres < 200) {
          ScaleAPparamToFWparam(200, 200);
        } else if (fw.Xres != 200 && fw.Xres != 300) {
          ScaleAPparamToFWparam(300, 300);
        }
      }
      break;
    case ScaleRule::None:
      if (InquiryData.ASICShadingTableType == 8 && binary && fw.Xres <= 100) ScaleAPparamToFWparam(ap.Xres, ap.YRes);
      break;
  }
  const WORD minimum = gMinResolution.load();
  if (fw.Xres < minimum) ScaleAPparamToFWparam(minimum, minimum);
  if (m_Flags.bDriverDoGamma != 0 && binary) ScaleAPparamToFWparam(fw.Xres, fw.YRes);
}

// A device line off the pixel bound is widened to it; the library discards the extra pixels
// on delivery. A widened line wider than the device scans is cut to the device's width and
// scaled instead.
void CScanner::WidenToPixelBoundary() {
  const ScanParam& ap = AP.ScanParam;
  ScanParam& fw = FW.ScanParam;
  const WORD boundary = scanVar.wPixelBoundary;
  if (scanVar.bJPEGMode != 0 || fw.PixelNum % boundary == 0) return;
  ModePixelBound& apMode = m_ModeBound[ap.ScanMode];
  apMode.bDiscard = 1;
  apMode.dwAPPixelNum = ap.PixelNum;
  // The next multiple of the bound in force above the application's pixel count.
  const DWORD pixels = (DWORD{ap.PixelNum} / boundary + 1) * boundary;
  const DWORD width = pixels * kBaseResolution / ap.Xres;
  const WORD deviceWidth = scanVar.bADFScan != 0 ? InquiryData.ADFMaxWidth : InquiryData.FlatbedMaxWidth;
  const DWORD limit = deviceWidth != 0 ? deviceWidth : 0xFFFF;
  if (width <= limit && pixels <= 0xFFFF) {
    fw.PixelNum = static_cast<WORD>(pixels);
    fw.Width = static_cast<WORD>(width);
    return;
  }
  fw.Width = static_cast<WORD>(limit);
  fw.PixelNum = static_cast<WORD>(std::min<DWORD>(DWORD{fw.Xres} * limit / kBaseResolution, 0xFFFF));
  ScaleAPparamToFWparam(ap.Xres, ap.YRes);
}

// Devices that deliver lines in groups want whole groups.
void CScanner::RoundLineBoundary() {
  const ::InquiryData& d = InquiryData;
  if (d.InterlaceLineNumber == 0) return;
  const ScanParam& ap = AP.ScanParam;
  ScanParam& fw = FW.ScanParam;
  const bool interleavedDuplex = ap.ScanMethod == SCANMETHOD_DUPLEX &&
                                 (d.AbilityEx7 & kAbilityEx7ThreePassDuplex) == 0 && d.AbilityEx5 != 0 &&
                                 scanVar.bJPEGMode == 0;
  if (interleavedDuplex) {
    const DWORD lines = LinesOf(fw);
    SetLines(fw, lines == 0 ? d.InterlaceLineNumber : RoundUp(lines, d.InterlaceLineNumber));
    DebugPrint(pDebugLog, 1, "Line Num for FW = %d", LinesOf(fw));
  } else if (d.ASICShadingTableType == 8) {
    SetLines(fw, RoundUp(LinesOf(fw), 4));
  }
  if (scanVar.bResize != 0) scaleVar.dwSrcLine = LinesOf(fw);
}

// Some engines feed no more than their hard length at high resolutions.
void CScanner::LimitHardLength() {
  const ::InquiryData& d = InquiryData;
  ScanParam& fw = FW.ScanParam;
  if ((d.ASICShadingTableType != 0x80 && d.ASICShadingTableType != 0x81) ||
      AP.ScanParam.ScanMethod == SCANMETHOD_FLATBED || fw.YRes < 600)
    return;
  DWORD limit = (DWORD{d.ADFHardMaxLengthHighByte} << 16) + d.ADFHardMaxLength;
  if (d.ADFHardMaxLengthHighByte == 0 && d.ADFHardMaxLength == 0) limit = d.ADFMaxLength;
  if (LengthOf(fw) <= limit) return;
  SetLength(fw, limit);
  const DWORD lines = limit / kBaseResolution * fw.YRes;
  SetLines(fw, lines);
  scanVar.dwFWLineNum = lines;
}

// The work buffers of the resize stage: the interpolation history of each side and the
// halftone state.
void CScanner::AllocateScanBuffers() {
  if (scanVar.bResize == 0) return;
  const double history = std::ceil(scaleVar.dYRate) * 2 * scaleVar.dwSrcBytesPerLine;
  Require(history <= kMaxHistoryBytes, STATUS_OUT_OF_MEMORY);
  const std::size_t historyBytes = static_cast<std::size_t>(history);
  auto allocate = [](std::size_t size) {
    BYTE* buffer = new (std::nothrow) BYTE[size == 0 ? 1 : size]();
    Require(buffer != nullptr, STATUS_OUT_OF_MEMORY);
    return std::unique_ptr<BYTE[]>(buffer);
  };
  m_pHistoryFront = allocate(historyBytes);
  if (AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX) m_pHistoryRear = allocate(historyBytes);
  if (scanVar.bDriverHalftone != 0) m_pHalftoneState = allocate(std::size_t{8} * AP.ScanParam.PixelNum);
}

// The device copy's pages, batch reading, length and filter.
void CScanner::SetDevicePaging() {
  const ScanParam& ap = AP.ScanParam;
  ScanParam& fw = FW.ScanParam;
  if (scanVar.bADFScan != 0 && fw.byTotalPages == 0 &&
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
    scanVar.bContinuousScan = 0;
    const WORD flatbed = InquiryData.FlatbedMaxLength;
    if (LengthOf(fw) > flatbed) {
      fw.Length = flatbed;
      fw.HiWordLength = 0;
      fw.LineNum = static_cast<WORD>(std::min<DWORD>(DWORD{fw.YRes} * flatbed / kBaseResolution, 0xFFFF));
      fw.HiWordLineNum = 0;
      DebugPrint(pDebugLog, 1, "**Set_Scan_Parameter.Flatbed line oversize,new linenum=%d, len = %d",
                 WORD{fw.LineNum}, WORD{fw.Length});
    }
  }
  if ((InquiryData.AbilityEx3 & kAbilityEx3TrueGray) == 0 && fw.ScanMode <= SCANMODE_GRAY &&
      fw.ColorFilter == 0) {
    fw.ColorFilter = 2;
    DebugPrint(pDebugLog, 1, "Set_Scan_Parameter.change pFWparam->ColorFilter = 2");
  }
  // Pages are never read ahead of the application.
  if (m_Flags.bForceNoBatchScan != 0) fw.EnableBatchScan = 0;
}

// ---------------------------------------------------------------------------------------

void CScanner::ScaleAPparamToFWparam(WORD wXRes, WORD wYRes) {
  const ScanParam& ap = AP.ScanParam;
  ScanParam& fw = FW.ScanParam;
  scanVar.bResize = 1;
  fw.Xres = wXRes;
  fw.YRes = wYRes;
  if (fw.Xres != ap.Xres) {
    fw.PixelNum = static_cast<WORD>(std::min<DWORD>(DWORD{fw.Width} * fw.Xres / kBaseResolution, 0xFFFF));
    const DWORD lines = static_cast<DWORD>(
        std::min<ULONGLONG>(ULONGLONG{LengthOf(fw)} * fw.YRes / kBaseResolution, 0xFFFFFFFFull));
    SetLines(fw, lines);
    scanVar.dwFWLineNum = lines;
  }
  FinishScaling();
  DebugPrint(pDebugLog, 1, "ScaleAPparamToFWparam.dXRate = %f, lXRate = %d", scaleVar.dXRate, scaleVar.lXRate);
  LogScaleSizes();
}

// The device's mode for a request the library binarises or drops a channel of, and the
// rates and sizes of the resize stage from the two copies' pixel and line counts.
void CScanner::FinishScaling() {
  const ScanParam& ap = AP.ScanParam;
  ScanParam& fw = FW.ScanParam;
  const ::InquiryData& d = InquiryData;
  if (IsBinary(ap.ScanMode)) {
    fw.ScanMode = SCANMODE_GRAY;
    fw.BitsPerPixel = 8;
    scanVar.wPixelBoundary = d.GrayPixelBound;
    if (ap.ScanMode == SCANMODE_LINEART) {
      scanVar.bDriverLineart = 1;
    } else {
      scanVar.bDriverHalftone = 1;
    }
  }
  // The device scans colour and the library keeps the one channel asked for; not on the
  // models that set the device's filter themselves.
  if (ScaleRuleOf(pSelectedDevice) != ScaleRule::ResolutionSteps && ap.ScanMode <= SCANMODE_GRAY &&
      fw.ColorFilter != ap.ColorFilter) {
    scanVar.bColorDropout = 1;
    fw.ScanMode = SCANMODE_COLOR;
    fw.BitsPerPixel = 24;
    fw.ColorFilter = 0;
    scanVar.wPixelBoundary = d.ColorPixelBound;
  }
  if (scanVar.wPixelBoundary == 0) scanVar.wPixelBoundary = kDefaultPixelBoundary;
  fw.PixelNum = static_cast<WORD>(fw.PixelNum - fw.PixelNum % scanVar.wPixelBoundary);

  scaleVar = ScaleVar{};
  const DWORD fwLines = LinesOf(fw);
  const DWORD apLines = LinesOf(ap);
  scanVar.bInterpolation = fw.PixelNum != ap.PixelNum || fw.LineNum != ap.LineNum ? 1 : 0;
  if (scanVar.bInterpolation != 0 && ap.ScanMode < kScanModeCount) m_ModeBound[ap.ScanMode].bDiscard = 0;

  scaleVar.dXRate = static_cast<double>(fw.PixelNum) / ap.PixelNum;
  scaleVar.dYRate = static_cast<double>(fwLines) / apLines;
  if (!KeepsUnequalRates(pSelectedDevice)) {
    const double rate = std::min(scaleVar.dXRate, scaleVar.dYRate);
    scaleVar.dXRate = rate;
    scaleVar.dYRate = rate;
  }
  // The rates in 1/1024ths, held at what a LONG can carry: a window far larger than the
  // picture would otherwise overflow the conversion.
  const auto fixedRate = [](double rate) {
    if (std::isnan(rate)) return LONG{0};
    return static_cast<LONG>(std::clamp(rate * 1024, 0.0, static_cast<double>(std::numeric_limits<LONG>::max())));
  };
  scaleVar.lXRate = fixedRate(scaleVar.dXRate);
  scaleVar.lYRate = fixedRate(scaleVar.dYRate);

  scaleVar.dwChannels = fw.ScanMode <= SCANMODE_GRAY ? 1 : 3;
  scaleVar.dwSrcPix = fw.PixelNum;
  scaleVar.dwSrcLine = fwLines;
  scaleVar.dwDesPix = ap.PixelNum;
  scaleVar.dwDesLine = scanVar.bContinuousScan != 0 ? 0xFFFFFFFF : apLines;
  scaleVar.dwSrcBytesPerLine = DWORD{fw.BitsPerPixel} * fw.PixelNum / 8;
  scaleVar.dwDesBytesPerLine = DWORD{ap.BitsPerPixel} * ap.PixelNum / 8;
}

void CScanner::LogScaleSizes() const {
  DebugPrint(pDebugLog, 1, "scaleVar.dwDesPix = %d", scaleVar.dwDesPix);
  DebugPrint(pDebugLog, 1, "scaleVar.dwDesLine = %d", scaleVar.dwDesLine);
  DebugPrint(pDebugLog, 1, "scaleVar.dwSrcPix = %d", scaleVar.dwSrcPix);
  DebugPrint(pDebugLog, 1, "scaleVar.dwSrcLine = %d", scaleVar.dwSrcLine);
}

// ---------------------------------------------------------------------------------------

BOOL CScanner::Set_Speed_Mode(BYTE byMode) {
  scanVar.bYCC = byMode == 0 && (InquiryData.AbilityEx7 & kAbilityEx7YCbCr) != 0 ? 1 : 0;
  DebugPrint(pDebugLog, 1, "CScanner::Set_Speed_Mode, bYCC = %d", scanVar.bYCC);
  return 1;
}

BOOL CScanner::Send_UltraSonic_Concern_Area(const WORD* pArea) {
  return RunOperation([&] {
    Require(pArea != nullptr, STATUS_INVALID_PARAMETER);
    UltraSonicAreaHeader header;
    std::memcpy(&header, pArea, sizeof header);
    const DWORD sensors = std::min<DWORD>(InquiryData.UltrasonicSensorCount, m_dwConcernAreaCount);
    if (header.wSensorIndex >= sensors || !m_pConcernArea) {
      DebugPrint(pDebugLog, 1, "**** INVALID ultrasonic sensor index (%d) !!! *****, just return",
                 WORD{header.wSensorIndex});
      FailWith(STATUS_INVALID_PARAMETER);
    }
    // The record's first 8 bytes, as far as the record reaches: its header and the start of
    // its first area.
    BYTE* area = m_pConcernArea.get() + std::size_t{header.wSensorIndex} * kConcernAreaSize;
    const std::size_t recordSize = sizeof header + std::size_t{header.wItemCount} * 2 * sizeof(DWORD);
    std::memset(area, 0, kConcernAreaSize);
    std::memcpy(area, pArea, std::min(recordSize, kConcernAreaSize));
    return true;
  });
}
