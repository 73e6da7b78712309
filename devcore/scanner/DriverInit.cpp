// The scanner object's initialisation for the selected device (transport, device lock,
// configuration, parameter records), its termination and its end.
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
  m_Plan.ClearRequests();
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

// The object's end terminates the driver. Its mutex and event, made by the constructor
// (Scanner.cpp), live as long as the object: a terminated object may be initialised again and scan.
CScanner::~CScanner() {
  Terminate_Driver();
  CPlatform* platform = GetPlatformObject();
  platform->MyDestroyCond(m_hObjectEvent);
  platform->MyDestroyMutex(m_hObjectMutex);
}
