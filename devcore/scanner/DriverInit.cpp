// The scanner object's initialisation for the selected device (transport, device lock,
// configuration, parameter records) and the release of a job's and of the object's
// resources.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"

BOOL CScanner::Initialize_Driver() {
  DebugPrint(pDebugLog, 1, "CScanner::Initialize_Driver()");
  const BOOL result = RunOperation([this] {
    if (pSelectedDevice.Info.LinkType == 0) {
      // Nothing was chosen: a status set by the choice or before it is kept.
      if (gErrorCode.load() == 0) gErrorCode = STATUS_TRANSFER_FAILED;
      return false;
    }
    pScannerIO = CIoObject::GetIoObject(pSelectedDevice);
    Require(pScannerIO != nullptr, STATUS_TRANSFER_FAILED);
    CopyFixedText(gSelectedDevice, kSelectionSize,
                  FixedText(pSelectedDevice.Info.szDeviceName, sizeof pSelectedDevice.Info.szDeviceName));
    BindAccessCtrl();
    if (!SetMachineConfiguration()) return false;
    AllocateDriverRecords();
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Initialize_Driver() = %d", result);
  return result;
}

// A new device lock under the bound device's lock name, in place of the previous one.
void CScanner::BindAccessCtrl() {
  if (pAccCtrl) ReleaseAccessCtrl(pAccCtrl.get());
  pAccCtrl = std::make_unique<AccessCtrlObject>();
  if (!InitialAccessCtrl(pAccCtrl.get(), CurrentObjectName().c_str())) {
    DebugPrint(pDebugLog, 1, "CScanner::Initialize_Driver().InitializeAccessCtrl fail");
    FailWith(STATUS_SYSTEM_OBJECT_FAILED);
  }
}

// The records of a configured object, each made anew.
void CScanner::AllocateDriverRecords() {
  m_Gamma.AllocateWork();
  m_Page.Configure(InquiryData.UltrasonicSensorCount);
  Plan().AP.ScanParam = {};
  Plan().FW.ScanParam = {};
  m_Plan.ResetYCbCr();
}

BOOL CScanner::Terminate_Driver() {
  DebugPrint(pDebugLog, 1, "CScanner::Terminate_Driver in, bInDriverJobState = %d", bInDriverJobState.load());
  if (bInDriverJobState.load() != 0) {
    m_Pipeline.CancelJob();
    RaiseTransferCancel();
    Stop_Scan();
  }
  ClearResources(1);
  DebugPrint(pDebugLog, 1, "CScanner::Terminate_Driver out");
  return 1;
}

void CScanner::ClearResources(DWORD bEndUpAll) {
  DebugPrint(pDebugLog, 1, "=>CScanner::ClearResources, bEndUpAll = %d", bEndUpAll);
  m_Pipeline.EndJob();
  if (bEndUpAll != 0) {
    Plan().scanVar.Reset();
  } else {
    Plan().scanVar.EndJob();
  }
  ResetPageCounters();
  m_Page.EndJob();
  m_Pipeline.RemoveSpillFiles();
  // The job's threads have ended: a cancel of theirs holds no later transfer back.
  LowerTransferCancel();
  if (bEndUpAll != 0) {
    if (pScannerIO != nullptr) pScannerIO->UninitializeDevice();
    pScannerIO = nullptr;
    m_pAbility.reset();
    m_pAbilityEx.reset();
    Plan().AP.ScanParam = {};
    Plan().FW.ScanParam = {};
    m_Page.Release();
    m_Gamma.Release();
    m_Background.Clear();
    m_Plan.ReleaseScanBuffers();
    DebugPrint(pDebugLog, 1, "pAccCtrl=0x%08x", static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pAccCtrl.get())));
    if (pAccCtrl) ReleaseAccessCtrl(pAccCtrl.get());
    pAccCtrl.reset();
  }
  DebugPrint(pDebugLog, 1, "<=CScanner::ClearResources");
}

// The application's page pair back to "no page yet", the reading side's to its start.
void CScanner::ResetPageCounters() {
  m_Reader.Page() = -2;
  m_Reader.PageIndex() = -2;
  m_Pipeline.ResetReadingPage();
}
