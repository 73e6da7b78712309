// The scanner object's initialisation for the selected device (transport, device lock,
// configuration, parameter records) and the release of a job's and of the object's
// resources.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "devcore/transport/DeviceSelection.h"
#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/records/CommandBlocks.h"

namespace {

// How long ending a job waits for a worker thread before it cancels the job's transfers:
// the transfer the reader is in, and a slice more.
constexpr DWORD kThreadEndBoundMs = CWinPlatform::kTransferBoundMs + CWinPlatform::kTransferSliceMs;

// A coefficient in units of 1/1024, truncated towards zero.
LONG FixedPoint1024(double value) { return static_cast<LONG>(std::trunc(value * 1024.0)); }

}  // namespace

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
  AP.ScanParam = {};
  FW.ScanParam = {};
  for (std::size_t i = 0; i < std::size(kYCbCrCoefficients); ++i) {
    m_dYCbCr[i] = kYCbCrCoefficients[i];
    m_lYCbCr[i] = FixedPoint1024(kYCbCrCoefficients[i]);
  }
}

BOOL CScanner::Terminate_Driver() {
  DebugPrint(pDebugLog, 1, "CScanner::Terminate_Driver in, bInDriverJobState = %d", bInDriverJobState.load());
  if (bInDriverJobState.load() != 0) {
    bCancel = 1;
    RaiseTransferCancel();
    Stop_Scan();
  }
  ClearResources(1);
  DebugPrint(pDebugLog, 1, "CScanner::Terminate_Driver out");
  return 1;
}

void CScanner::ClearResources(DWORD bEndUpAll) {
  DebugPrint(pDebugLog, 1, "=>CScanner::ClearResources, bEndUpAll = %d", bEndUpAll);
  ClearThreadAndEvent();
  FreeJobPages();
  if (pImageHeader) {
    for (std::size_t i = 0; i < kImageHeaderCount; ++i) delete[] pImageHeader[i].pCarryOver;
    pImageHeader.reset();
  }
  scanVar.Reset();
  ResetPageCounters();
  m_Page.EndJob();
  RemoveSpillFiles();
  // The job's threads have ended: a cancel of theirs holds no later transfer back.
  LowerTransferCancel();
  if (bEndUpAll != 0) {
    if (pScannerIO != nullptr) pScannerIO->UninitializeDevice();
    pScannerIO = nullptr;
    m_pAbility.reset();
    m_pAbilityEx.reset();
    AP.ScanParam = {};
    FW.ScanParam = {};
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
  dwAPPage = -2;
  dwAPPageIndex = -2;
  dwIOPage = 0;
  dwIOPageIndex = 0;
}

// Tells every worker thread to leave, waits for it and closes the job's events and mutexes.
void CScanner::ClearThreadAndEvent() {
  CPlatform* platform = GetPlatformObject();
  for (std::size_t id = 0; id < kThreadCount; ++id) {
    ThreadState[id] = THREADSTATE_EXIT;
    if (ThreadStateCondVar[id]) {
      DWORD status = 0;
      platform->MySignalCond(ThreadStateCondVar[id], status);
    }
    if (hThread[id]) {
      // A stage ends within a slice of being told; the reader may first have to finish the
      // transfer it is in, which the transfer bound limits. One that is still not done has
      // its job cancelled, so that a transfer the device leaves waiting ends at once.
      if (!plat::wait(hThread[id], kThreadEndBoundMs).acquired()) {
        DebugPrint(pDebugLog, 1, "CScanner::ClearThreadAndEvent. thread [%d] has not ended after %d ms: cancelled", id,
                   kThreadEndBoundMs);
        bCancel = 1;
        RaiseTransferCancel();
      }
      platform->DestroyThread(hThread[id]);
    }
    platform->MyDestroyCond(ThreadStateCondVar[id]);
    platform->MyDestroyMutex(ThreadStateMutex[id]);
    platform->MyDestroyCond(hThreadEvent[id]);
    platform->MyDestroyMutex(hThreadEventMutex[id]);
    platform->MyDestroyCond(hSpareEvent[id]);
    platform->MyDestroyMutex(hSpareMutex[id]);
  }
  for (ThreadParam& param : m_ThreadParam) param = ThreadParam{};
}

void FreePageRing(BufferPage* list, DWORD count, bool borrowed) {
  BufferPage* page = list;
  for (DWORD i = 0; i < count && page != nullptr; ++i) {
    BufferPage* next = page->pNext;
    if (!borrowed) delete[] page->pOffset;
    delete page;
    page = next;
  }
}

void TakeFromRing(BufferPage*& readPage, DWORD n) {
  while (n > 0 && readPage != nullptr) {
    BufferPage* page = readPage;
    const DWORD step = std::min(n, static_cast<DWORD>(page->pEnd - page->pCurRead));
    page->pCurRead += step;
    page->dwByteLeft -= std::min<DWORD>(step, page->dwByteLeft.load());
    n -= step;
    if (page->pCurRead < page->pEnd || page->pNext == nullptr) break;
    readPage = page->pNext;
    readPage->pCurRead = readPage->pOffset;
  }
}

void CScanner::FreeJobPages() {
  for (std::size_t id = 0; id < kThreadCount; ++id) {
    PageSet& set = m_PageSet[id];
    // The pack stage packs in place: its pages hold its source stage's memory.
    const bool borrowed = id == THREADID_PACK;
    FreePageRing(set.pPageList, set.dwPageCount, borrowed);
    FreePageRing(set.pRearPageList, set.dwPageCount, borrowed);
    set = PageSet{};
  }
}

void CScanner::RemoveSpillFiles() {
  for (SpillFile* file : {&m_SpillFront, &m_SpillRear}) {
    if (file->szPath[0] != '\0') GetPlatformObject()->RemoveFile(file->szPath);
    std::memset(file->szPath, 0, sizeof file->szPath);
    file->pBlockBuffer.reset();
  }
  m_dwSpillBlockSize = 0;
  m_dwSpillBytesLeft = 0;
  m_dwSpillOffset = 0;
}
