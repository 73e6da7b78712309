// The release of a scan job's resources (its stages, pages, spill files and page counters)
// and, at the driver's termination, of the object's own (transport, records, device lock).
#include <cstdint>

#include "devcore/os/Platform.h"
#include "devcore/scanner/Scanner.h"

void CScanner::ClearResources(DWORD bEndUpAll) {
  DebugPrint(pDebugLog, 1, "=>CScanner::ClearResources, bEndUpAll = %d", bEndUpAll);
  m_Pipeline.EndJob();
  if (bEndUpAll != 0) {
    m_Plan.ClearScanFlags();
  } else {
    m_Plan.EndJob();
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
    m_Plan.ClearRequests();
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
  m_Reader.ForgetPages();
  m_Pipeline.ResetReadingPage();
}
