// The scan job and its pages as the application drives them: the job is opened, each page
// (or page side) started, read and stopped, and the job ended. The application's thread
// meets the worker stages only through their states, their wake events, the ring entries
// and the page counters.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "devcore/os/DebugLog.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/ScanModel.h"

namespace {

// The example quantisation tables of the JPEG standard, luminance then chrominance, each
// stored column by column.
constexpr BYTE kLuminance[8][8] = {{16, 11, 10, 16, 24, 40, 51, 61},     {12, 12, 14, 19, 26, 58, 60, 55},
                                   {14, 13, 16, 24, 40, 57, 69, 56},     {14, 17, 22, 29, 51, 87, 80, 62},
                                   {18, 22, 37, 56, 68, 109, 103, 77},   {24, 35, 55, 64, 81, 104, 113, 92},
                                   {49, 64, 78, 87, 103, 121, 120, 101}, {72, 92, 95, 98, 112, 100, 103, 99}};
constexpr BYTE kChrominance[8][8] = {{17, 18, 24, 47, 99, 99, 99, 99}, {18, 21, 26, 66, 99, 99, 99, 99},
                                     {24, 26, 56, 99, 99, 99, 99, 99}, {47, 66, 99, 99, 99, 99, 99, 99},
                                     {99, 99, 99, 99, 99, 99, 99, 99}, {99, 99, 99, 99, 99, 99, 99, 99},
                                     {99, 99, 99, 99, 99, 99, 99, 99}, {99, 99, 99, 99, 99, 99, 99, 99}};

bool PageOk(DWORD error) { return error == 0 || error == STATUS_END_OF_PAGE || error == STATUS_MULTIFEED; }

}  // namespace

BOOL CScanner::Start_Scan_Job() {
  DebugPrint(pDebugLog, 1, "CScanner::Start_Scan_Job, bInAPJobState = %d", bInAPJobState.load());
  if (bInAPJobState.load() != 0) return 1;
  bInAPJobState = 1;
  m_Reader.ResetSideEnd();
  m_Pipeline.BeginJob();
  LowerTransferCancel();
  m_Plan.StartJob();
  m_Plan.LoadJpegTables(kLuminance, kChrominance);
  CountJobOpened();
  DebugPrint(pDebugLog, 1, "Start_Scan_Job ResizeThreadSingal = %d ", Stages().resizeSignal.load());
  m_Pipeline.MarkResizeWaitTaken();
  DebugPrint(pDebugLog, 1, "CScanner::Start_Scan_Job=TRUE");
  return 1;
}

BOOL CScanner::Start_Scan() {
  m_bStartFailed = 0;
  m_Reader.ResetSideEnd();
  // A side's spill-file block, and a line held for its pair, never carry into the next side.
  m_Pipeline.DropSpillBlock();
  m_Reader.ForgetHeldLines();
  const bool duplex = Plan().AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX;
  const bool both = TransferBoth();

  if (m_Reader.Page().load() < 0) {
    m_Reader.TakeFirstPage();
  } else {
    const int steps = duplex && both ? 2 : 1;
    for (int i = 0; i < steps; ++i) {
      m_Pipeline.ClearEntry(m_Reader.PageIndex().load());
      m_Reader.TakeNextPage();
    }
  }
  DebugPrint(pDebugLog, 1, "Start_Scan() in, dwAPPage = %d, dwAPPageIndex = %d", m_Reader.Page().load(),
             m_Reader.PageIndex().load());
  DebugSaveFile(pDebugLog, 9, m_Reader.NameDump());
  if (both) {
    m_Pipeline.NameRearDump(static_cast<long>(m_Reader.Page().load() + 1));
    DebugSaveFile(pDebugLog, 9, Stages().dumpRear);
  }

  // The rear side of a duplex page was read with its front.
  if (duplex && (m_Reader.Page().load() & 1) != 0 && !both && Plan().scanVar.b3passDuplex == 0) {
    DebugPrint(pDebugLog, 1, "---- duplex rear, return TRUE");
    return 1;
  }
  if (bInAPJobState.load() == 0 && !Start_Scan_Job()) {
    m_bStartFailed = 1;
    return 0;
  }

  BOOL result = 1;
  // The stages work on the job's first page from their start (made here, or by a background
  // request before it): only later pages wake them.
  const bool firstPage = m_Reader.Page().load() == 0 || !Stages().thread[THREADID_DATAIN];
  if (!Stages().thread[THREADID_DATAIN] && !CreateThreadAndEvent()) {
    // A mode no stage can serve keeps its own status; any other failure is the system's.
    if (gErrorCode.load() != STATUS_NOT_SUPPORTED) gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
    if (Stages().entries) m_Pipeline.FailPage(m_Reader.PageIndex().load(), gErrorCode.load());
    result = 0;
  }
  const ScanPipeline::StageWait wait = std::bind_front(&CScanner::WaitForStages, this);
  m_Pipeline.ReleaseStagesForPage(firstPage, wait);

  if (result != 0 && duplex && Plan().scanVar.b3passDuplex != 0 && (m_Reader.Page().load() & 1) != 0 &&
      Stages().entries) {
    // The three-pass feeder's rear side: wait until every stage has finished it.
    const ImageHeader& entry = Stages().entries[m_Reader.PageIndex().load()];
    m_Pipeline.WaitForRearSide(entry, m_Reader.Page().load(), wait);
    if (Stages().useDisk == 0) {
      result = PageOk(entry.dwError.load()) ? 1 : 0;
      if (result != 0) m_Reader.PlaceFlipReadPointer();
    }
  }
  if (result == 0) m_bStartFailed = 1;
  DebugPrint(pDebugLog, 1, "CScanner::Start_Scan() out = %d", result);
  return result;
}

// ---- the page's stop ------------------------------------------------------------------------

bool CScanner::WaitForReaderAtPageEnd(const ImageHeader& entry) {
  if (Stages().cancel.load() != 0) {
    return WaitForStages(
        [&] {
          const DWORD state = Stages().threadState[THREADID_DATAIN].load();
          if (state == THREADSTATE_WAIT || state == THREADSTATE_EXIT) return true;
          DebugPrint(pDebugLog, 3, "ThreadState [THREADID_DATAIN]=%d", state);
          DebugPrint(pDebugLog, 3, "Stop_Scan.Wait hThreadEvent [THREADID_DATAIN]");
          return false;
        },
        50);
  }
  return WaitForStages(
      [&] {
        if (entry.bPageFinish[THREADID_DATAIN] != 0 || m_Reader.Page().load() < Stages().ioPage.load() ||
            Stages().threadState[THREADID_DATAIN].load() == THREADSTATE_EXIT)
          return true;
        if (Plan().scanVar.bADFScan == 0 && entry.dwTotalOut[Stages().params[THREADID_APREAD].wSrcID] != 0) {
          DebugPrint(pDebugLog, 1, "Stop_Scan.Flatbed call DoCancel");
          Do_Cancel();
        } else if (Plan().scanVar.bContinuousScan != 0) {
          DebugPrint(pDebugLog, 1, "Stop_Scan.continue scan call DoCancel");
          Do_Cancel();
        }
        return false;
      },
      50);
}

bool CScanner::WaitForStagesAtPageEnd(const ImageHeader& entry) {
  // Every wait gives up, cancelling the job, when the stages stop moving.
  bool waited = WaitForReaderAtPageEnd(entry) &&
                m_Pipeline.WaitForProcessingAtPageEnd(entry, std::bind_front(&CScanner::WaitForStages, this));
  // Each stage is at rest before the job's next step is decided (in continuous scan too:
  // the reader's decision whether another page comes must be in).
  for (WORD id = 0; waited && id < kThreadCount; ++id) {
    if (Stages().params[id].enable == 0 || !Stages().thread[id]) continue;
    waited = WaitForStages(
        [&] {
          const DWORD state = Stages().threadState[id].load();
          return state == THREADSTATE_EXIT || (state == THREADSTATE_WAIT && bInDriverJobState.load() != 0);
        },
        10);
  }
  return waited;
}

BOOL CScanner::Stop_Scan() {
  DebugPrint(pDebugLog, 1, "CScanner::Stop_Scan() in");
  if (bInAPJobState.load() == 0) return 1;
  if (!Stages().entries || m_Reader.PageIndex().load() < 0) {
    DebugPrint(pDebugLog, 1, "Stop_Scan. pImageHeader =NULL. Nothing started.");
    return End_Scan_Job();
  }
  const ImageHeader& entry = Stages().entries[m_Reader.PageIndex().load()];
  WaitForStagesAtPageEnd(entry);

  // Duplex without a three-pass feeder: the job keeps a rear ring.
  const bool duplex = HasRearRing();
  const bool rear = duplex && (m_Reader.Page().load() & 1) != 0;
  const bool both = duplex && TransferBoth();
  DebugPrint(pDebugLog, 1, "StopScan.bDuplex = %d, bRear = %d, bTransferBoth = %d", duplex ? 1 : 0, rear ? 1 : 0,
             both ? 1 : 0);
  const DWORD error = entry.dwError.load();
  BOOL result = 0;
  if (error == 0 || error == STATUS_END_OF_PAGE) {
    result = 1;
  } else if (error == STATUS_MULTIFEED || error == STATUS_MULTIFEED_END_OF_PAGE) {
    result = entry.bMultifeedReported != 0 ? 1 : 0;
  }

  m_Reader.ResetSideEnd();
  m_Plan.EndPage();
  m_Pipeline.ResetPageProcessing(Plan().AP.ScanParam.PixelNum);

  const LONG next = m_Reader.Page().load() + (both ? 2 : 1);
  const bool pendingRear = duplex && !both && (next & 1) != 0;
  const bool pageWent = result != 0 || error == STATUS_END_OF_PAGE || error == STATUS_MULTIFEED;
  const bool morePages = (Plan().FW.ScanParam.byTotalPages == 0 || next < Plan().AP.ScanParam.byTotalPages) &&
                         (Stages().ioPage.load() > next || bInDriverJobState.load() != 0);
  const bool endAll =
      !(Plan().scanVar.bADFScan != 0 && Stages().cancel.load() == 0 && pageWent && (pendingRear || morePages));
  DebugPrint(pDebugLog, 1, "Stop_Scan.ret = %d, bEndAll=%d", result, endAll ? 1 : 0);

  if (endAll) {
    End_Scan_Job();
  } else if (pendingRear) {
    DebugPrint(pDebugLog, 1, "Stop_Scan ---- duplex rear, return");
    return result;
  } else {
    m_Pipeline.RewindForNextPage();
  }
  DebugPrint(pDebugLog, 1, "CScanner::Stop_Scan() = %d", result);
  return result;
}

BOOL CScanner::End_Scan_Job() {
  DebugPrint(pDebugLog, 1, "CScanner::End_Scan_Job, bInAPJobState = %d, bInDriverJobState = %d", bInAPJobState.load(),
             bInDriverJobState.load());
  if (bInAPJobState.load() == 0) return 1;
  if (bInDriverJobState.load() != 0 || Stages().threadState[THREADID_DATAIN].load() == THREADSTATE_WAIT) {
    // Cancel before the reader is woken, so it starts no further sheet; a transfer the
    // device leaves waiting ends at once.
    m_Pipeline.CancelJob();
    RaiseTransferCancel();
    const LONG index = m_Reader.PageIndex().load();
    const bool finished = Stages().entries && index >= 0 && Stages().entries[index].bPageFinish[THREADID_DATAIN] != 0;
    const bool pendingFront = HasRearRing() && !TransferBoth() && (m_Reader.Page().load() & 1) == 0;
    if (finished && !pendingFront && m_bStartFailed == 0) {
      DebugPrint(pDebugLog, 1, "CScanner::End_Scan_Job.call StartScan to cancel");
      Start_Scan();
    }
    // The reader is given a moment to take the cancel: until it leaves its page, 10 ms at most.
    m_Pipeline.GiveReaderAMoment(10);
    m_Pipeline.TellStagesToLeave();
  }
  bInAPJobState = 0;
  const LONG index = m_Reader.PageIndex().load();
  const bool pageFailed = Stages().entries && index >= 0 && !PageOk(Stages().entries[index].dwError.load());
  // The reader reads the job's parameters (its window takes the device's line count and
  // length) until it ends, which ClearResources waits for.
  ClearResources(0);
  m_Plan.RestoreDeviceLength();
  if (pageFailed) m_Plan.ForgetApplicationRequest();
  DebugPrint(pDebugLog, 1, "CScanner::End_Scan_Job out");
  return 1;
}

BOOL CScanner::Do_Cancel() {
  m_Pipeline.CancelJob();
  // A transfer of the job that the device leaves waiting need not run out its bound.
  if (bInAPJobState.load() != 0 || bInDriverJobState.load() != 0) RaiseTransferCancel();
  DebugPrint(pDebugLog, 1, "Do_Cancel, bCancel = TRUE");
  return 1;
}

std::vector<ULONGLONG> CScanner::StageProgress() const {
  std::vector<ULONGLONG> progress{static_cast<ULONGLONG>(Stages().ioPage.load()),
                                  static_cast<ULONGLONG>(m_Reader.Page().load())};
  for (WORD id = 0; id < kThreadCount; ++id) progress.push_back(Stages().threadState[id].load());
  if (Stages().entries) {
    // The reader's page and the entry after it: a two-sided page sent side after side fills
    // its rear entry while the page index still names the front.
    const LONG io = Stages().ioPageIndex.load();
    for (const LONG index : {m_Reader.PageIndex().load(), io, io < 0 ? io : RingStep(io)}) {
      if (index < 0) continue;
      const ImageHeader& entry = Stages().entries[index];
      for (WORD id = 0; id < kThreadCount; ++id) {
        progress.push_back(entry.dwEffective[id].load());
        progress.push_back(entry.dwTotalOut[id].load());
        progress.push_back(entry.bPageFinish[id]);
      }
    }
  }
  return progress;
}

bool CScanner::WaitForStages(const std::function<bool()>& done, DWORD sliceMs) {
  sliceMs = StageWaitSlice(sliceMs);
  std::vector<ULONGLONG> last = StageProgress();
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    // The mark before the look: progress that comes after the look ends the wait at once.
    const ULONGLONG mark = StageProgressMark();
    if (done()) break;
    WaitStageProgress(mark, sliceMs);
    std::vector<ULONGLONG> now = StageProgress();
    if (now != last) {
      last = std::move(now);
      since = std::chrono::steady_clock::now();
      continue;
    }
    const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    const CWinPlatform* platform = CWinPlatform::Instance();
    const DWORD bound = platform != nullptr ? platform->StageStallBoundMs() : CWinPlatform::kStageStallBoundMs;
    if (still.count() < bound) continue;
    // Nothing moved: the job is cancelled, and its page ends with a failed transfer. A page
    // whose end has been delivered fails too: the job ends with it, and what the stages still
    // had to do for it is lost (the rear side of a page sent side after side, say), so its
    // stop must not report the page whole.
    DebugPrint(pDebugLog, 1, "CScanner::WaitForStages. the stages have not moved for %d ms: the job is cancelled",
               static_cast<DWORD>(still.count()));
    m_Pipeline.CancelJob();
    RaiseTransferCancel();
    const LONG index = m_Reader.PageIndex().load();
    if (Stages().entries && index >= 0) {
      const DWORD error = Stages().entries[index].dwError.load();
      if (error == 0 || error == STATUS_END_OF_PAGE) m_Pipeline.FailPage(index, STATUS_TRANSFER_FAILED);
    }
    gErrorCode = STATUS_TRANSFER_FAILED;
    return false;
  }
  return true;
}
