// The scan parameters of the scanner object: the job's guard, the lamp and the device's own
// checks of a request (paper in the feeder, the accessory) around the scan plan, which works
// out the device's parameters; the speed mode and the ultrasonic concern areas.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <thread>

#include "devcore/records/AbilityRecords.h"
#include "devcore/records/ScanParam.h"
#include "devcore/scanner/DeviceCommand.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"

namespace {

// The JPEG bit of the inquiry's YCbCrCapability.
constexpr BYTE kYCbCrCapabilityJPEG = 0x08;

// The ExtendedAbility bit of the inquiry: its four maximum resolutions are valid.
constexpr BYTE kExtendedAbilityExactResolutions = 0x20;

// The accessory record of Detect_Other_Accessories: byte 1 is 1 when the accessory is there.
constexpr WORD kAccessoryRecordSize = 8;

}  // namespace

// ---------------------------------------------------------------------------------------

BOOL CScanner::Set_Scan_Parameter(const ScanParam* pScanParam) {
  if (KeepsJobParameters("Set_Scan_Parameter", 1)) return 1;
  return RunOperation([&] {
    Require(pScanParam != nullptr, STATUS_INVALID_PARAMETER);
    const ScanParam request = *pScanParam;
    PrepareScanRequest(request);
    CheckScanAbilities(request);
    if (bInAPJobState.load() == 0 && !Start_Scan_Job()) return false;
    CheckScanDevice(request);
    m_Plan.CheckScanFields(request);

    TakeScanRequest(request);
    m_Plan.DeriveDeviceParameters();
    CheckDeviceResolution();
    CheckPackedGrayUnresized();
    m_Plan.FinishDeviceParameters(1);
    DebugPrint(pDebugLog, 1, "CScanner::Set_Scan_Parameter = TRUE");
    return true;
  });
}

bool CScanner::KeepsJobParameters(const char* label, DWORD level) const {
  // Within a job the parameters in force stay for the pages the reading thread works on.
  const LONG apPage = m_Reader.Page().load();
  if (bInDriverJobState.load() != 0 || (bInAPJobState.load() != 0 && apPage >= 0 && apPage < Stages().ioPage.load())) {
    DebugPrint(pDebugLog, level, "%s -- InJobState, just return, bInDriverJobState=%d, bInAPJobState=%d, return TRUE",
               label, bInDriverJobState.load(), bInAPJobState.load());
    return true;
  }
  // The rear side of a duplex page was scanned with its front.
  const ScanParam& current = Plan().AP.ScanParam;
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
  m_Plan.StartRequest(request);
  // Without a bound device nothing can be asked.
  Require(pScannerIO != nullptr && pAccCtrl != nullptr, STATUS_TRANSFER_FAILED);
  BYTE lamp = 0;
  RequireDone(Get_Light_Status(&lamp));
  if (lamp != 1) {
    if (lamp == 0) Lamp_On(1);
    FailWith(STATUS_LAMP_NOT_READY);
  }
}

// Refused before a job opens: a JPEG mode on a device without JPEG, and continuous feeding
// on a class whose reading stage has no continuous reader (its pages would end empty).
void CScanner::CheckScanAbilities(const ScanParam& request) const {
  Require(!IsJPEG(request.ScanMode) || (InquiryData.YCbCrCapability & kYCbCrCapabilityJPEG) != 0,
          STATUS_INVALID_PARAMETER);
  if (ScanPlan::AsksContinuousFeeding(request) && !ReadsContinuously()) {
    DebugPrint(pDebugLog, 1, "Set_Scan_Parameter -- this scanner class cannot feed continuously");
    FailWith(STATUS_NOT_SUPPORTED);
  }
}

// The device's side of the checks: paper in the feeder, the accessory of scan method 2.
void CScanner::CheckScanDevice(const ScanParam& request) {
  if (Plan().scanVar.bADFScan != 0) {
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

// ---------------------------------------------------------------------------------------

// A new request clears a cancel of the previous job's; the plan keeps the request.
void CScanner::TakeScanRequest(const ScanParam& request) {
  m_Pipeline.ClearCancel();
  m_Plan.TakeScanRequest(request);
}

// A window at a resolution the device cannot scan would be refused by the device at the
// first read, with paper already fed: it is refused here, before anything moves, and the
// request is not kept (the next one is compared with nothing).
void CScanner::CheckDeviceResolution() {
  const ScanParam& fw = Plan().FW.ScanParam;
  const bool colour = fw.ScanMode >= SCANMODE_COLOR_3 && fw.ScanMode != SCANMODE_GRAY_JPEG;
  const bool exact = (InquiryData.ExtendedAbility & kExtendedAbilityExactResolutions) != 0;
  const WORD inHundreds = static_cast<WORD>(InquiryData.MaxRes * 100);
  const WORD maxX = exact ? (colour ? InquiryData.MaxColorXRes : InquiryData.MaxGrayXRes) : inHundreds;
  const WORD maxY = exact ? (colour ? InquiryData.MaxColorYRes : InquiryData.MaxGrayYRes) : inHundreds;
  // A device that reports no maximum is taken at its word for any resolution.
  const bool tooFineX = maxX != 0 && fw.Xres > maxX;
  const bool tooFineY = maxY != 0 && fw.YRes > maxY;
  if (!tooFineX && !tooFineY) return;
  DebugPrint(pDebugLog, 1, "Set_Scan_Parameter -- %u x %u dpi, the device scans at most %u x %u", WORD{fw.Xres},
             WORD{fw.YRes}, maxX, maxY);
  RefuseDerivedRequest(STATUS_INVALID_PARAMETER);
}

// 4-bit gray that the device cannot scan as asked (another resolution, a dropped colour, a
// line made up to the window) would need the resize stage, which works on 8-bit samples: it
// is refused here, before anything moves.
void CScanner::CheckPackedGrayUnresized() {
  if (!m_Plan.ResizesPackedGray()) return;
  DebugPrint(pDebugLog, 1, "Set_Scan_Parameter -- gray of %d bits a pixel cannot be resized: refused",
             BYTE{Plan().AP.ScanParam.BitsPerPixel});
  RefuseDerivedRequest(STATUS_BAD_ARGUMENT);
}

// A request refused once the plan has taken it is not kept: the next one is compared with
// nothing.
void CScanner::RefuseDerivedRequest(DWORD status) {
  m_Plan.ReleaseScanBuffers();
  m_Plan.ClearRequests();
  FailWith(status);
}

// ---------------------------------------------------------------------------------------

BOOL CScanner::Set_Speed_Mode(BYTE byMode) {
  // The speed mode decides the device's transfer, which the job's parameters and stages are
  // made for: inside a job (its parameters set, or its pages running) it is kept out.
  if (bInAPJobState.load() != 0 || bInDriverJobState.load() != 0) {
    DebugPrint(pDebugLog, 1,
               "Set_Speed_Mode -- InJobState, just return, bInDriverJobState=%d, bInAPJobState=%d, return TRUE",
               bInDriverJobState.load(), bInAPJobState.load());
    return 1;
  }
  m_Plan.SetYCbCrTransfer(byMode == 0 && (InquiryData.AbilityEx7 & kAbilityEx7YCbCr) != 0);
  DebugPrint(pDebugLog, 1, "CScanner::Set_Speed_Mode, bYCC = %d", Plan().scanVar.bYCC);
  return 1;
}

BOOL CScanner::Send_UltraSonic_Concern_Area(const WORD* pArea) {
  return RunOperation([&] {
    Require(pArea != nullptr, STATUS_INVALID_PARAMETER);
    Require(m_Page.StoreConcernArea(pArea, InquiryData.UltrasonicSensorCount), STATUS_INVALID_PARAMETER);
    return true;
  });
}
