// The job's start in the pipeline: which stages run and the size of their pages within the
// memory budget, their objects and pages (or the spill files of disk mode), the processing
// state of each side, and a thread for each stage.
#include <algorithm>
#include <cstring>

#include "devcore/job/ScanPipeline.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"

namespace {

// The stages that run and their links, for the log.
void LogThreadParams(const ThreadParam (&params)[kThreadParamCount]) {
  for (WORD id = 0; id < kThreadParamCount; ++id) {
    const ThreadParam& param = params[id];
    if (param.enable == 0) continue;
    const char* name = id < kThreadCount ? kStageNames[id] : "THREADID_APREAD";
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].wID     = %d", name, param.wID);
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].wSrcID  = %d", name, param.wSrcID);
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].pOutBuf = 0x%p", name, static_cast<const void*>(param.pOutBuf));
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].pInBuf  = 0x%p", name, static_cast<const void*>(param.pInBuf));
  }
}

}  // namespace

bool ScanPipeline::Prepare(const StagePlan& plan) {
  plan_ = plan;
  ThreadParam(&params)[kThreadParamCount] = state_.params;
  for (ThreadParam& param : params) param.wID = 0xFF;
  if (!MakeEntries()) return false;

  ULONGLONG size[kThreadCount] = {};
  size[THREADID_DATAIN] = plan_.fwLineBytes * plan_.fwLines / (plan_.yccTransfer ? 2 : 1);
  params[THREADID_APREAD].enable = 1;
  params[THREADID_APREAD].wID = THREADID_APREAD;
  params[THREADID_DATAIN].enable = 1;
  DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_DATAIN] = %lu", size[THREADID_DATAIN]);
  // No page side is kept beyond what the reading stage's page holds.
  state_.sidePageLimit = size[THREADID_DATAIN];

  if (state_.useDisk == 0) SizeProcessingStages(size);
  DebugPrint(pDebugLog, 1, "InitThread.scanVar.dwMaxPage = %d", plan_.maxPage);

  // The stages' objects and pages, from the reading stage up.
  WORD highest = THREADID_DATAIN;
  for (WORD id = 0; id < kThreadCount && state_.useDisk == 0; ++id) {
    ThreadParam& param = params[id];
    if (param.enable == 0) continue;
    if (!CreateStageObjects(id)) return false;
    const bool fits = size[id] <= 0xFFFFFFFFull;
    if (!fits || !AllocateMemory(static_cast<DWORD>(size[id]), id)) {
      // Memory that cannot be had sends the device data to disk instead.
      state_.useDisk = 1;
      for (std::atomic<DWORD>& stage : state_.threadState) stage = THREADSTATE_EXIT;
      break;
    }
    param.wID = id;
    param.pPipeline = this;
    param.pOutBuf = &state_.pages[id];
    param.wSrcID = highest;
    param.pInBuf = &state_.pages[highest];
    if (id == THREADID_PACK) {
      PageSet* pages = state_.pages;
      BorrowRing(pages[id].pPageList, pages[highest].pPageList, pages[id].dwPageCount);
      BorrowRing(pages[id].pRearPageList, pages[highest].pRearPageList, pages[id].dwPageCount);
    }
    highest = id;
  }
  ThreadParam& apRead = params[THREADID_APREAD];
  apRead.enable = 1;
  apRead.wID = THREADID_APREAD;
  apRead.pPipeline = this;
  if (state_.useDisk != 0) {
    if (!PrepareDiskMode()) return false;
    highest = THREADID_DATAIN;
  }
  apRead.wSrcID = highest;
  apRead.pInBuf = &state_.pages[highest];
  ResetProcessing();
  LogThreadParams(params);
  return true;
}

bool ScanPipeline::PrepareDiskMode() {
  DebugPrint(pDebugLog, 1, "******* USE DISK ***********");
  state_.threadState[THREADID_DATAIN] = THREADSTATE_AVAIL;
  DebugPrint(pDebugLog, 1, "ThreadState [THREADID_DATAIN] = TRUE");
  // The reading stage needs its events even when its pages could not be had.
  ThreadParam& reader = state_.params[THREADID_DATAIN];
  if (!state_.stateCond[THREADID_DATAIN] && !CreateStageObjects(THREADID_DATAIN)) return false;
  const bool spillRear = host_.HasRearRing();
  // The read calls do the processing, a colour-space conversion included: a block holds
  // whole application lines, or whole units of the conversion (two RGB lines, or a row of
  // YCbCr groups).
  DWORD blockLine = static_cast<DWORD>(plan_.apLineBytes);
  // Packed without further processing, the block holds the device's own lines, wider than
  // the application's where the window was widened: each is packed whole.
  if (plan_.Packs() && !plan_.resize) blockLine = static_cast<DWORD>(plan_.fwLineBytes);
  if (plan_.YccToRgb()) blockLine = 6 * plan_.ColourSpacePixels();
  if (plan_.RgbToYcc()) blockLine = 6 * ((plan_.GroupPixels() + 1) / 2);
  if (!CreateSpillFiles(spillRear, spillRear && plan_.transferBoth, blockLine)) return false;
  for (WORD id = 1; id < kThreadCount; ++id) state_.params[id].enable = 0;
  reader.enable = 1;
  reader.wID = THREADID_DATAIN;
  reader.pPipeline = this;
  reader.pOutBuf = &state_.pages[THREADID_DATAIN];
  return true;
}

void ScanPipeline::ResetProcessing() {
  // The driver's processing starts each side at its page's start.
  state_.resizeFront = ResizeSide{};
  state_.resizeFront.history = plan_.historyFront;
  state_.resizeFront.dwHistoryCapacity = plan_.historyFront != nullptr ? plan_.historyBytes : 0;
  state_.resizeRear = ResizeSide{};
  state_.resizeRear.history = plan_.historyRear;
  state_.resizeRear.dwHistoryCapacity = plan_.historyRear != nullptr ? plan_.historyBytes : 0;
  state_.resizeFront.diffusion.Reset(plan_.apPixels);
  state_.resizeRear.diffusion.Reset(plan_.apPixels);
}

void ScanPipeline::SizeProcessingStages(ULONGLONG (&size)[kThreadCount]) {
  ThreadParam(&params)[kThreadParamCount] = state_.params;
  params[THREADID_YCC].enable = plan_.YccToRgb() ? 1 : 0;
  params[THREADID_PACK].enable = plan_.Packs() ? 1 : 0;
  params[THREADID_RESIZE].enable = plan_.resize ? 1 : 0;
  params[THREADID_RGB_2_YCC].enable = plan_.RgbToYcc() ? 1 : 0;
  const ULONGLONG fwBytes = plan_.fwLineBytes * plan_.fwLines;
  const ULONGLONG apBytes = plan_.apLineBytes * plan_.apLines;
  if (params[THREADID_YCC].enable != 0) {
    size[THREADID_YCC] = fwBytes;
    DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_YCC] = %lu", size[THREADID_YCC]);
  }
  if (params[THREADID_RESIZE].enable != 0) {
    // In mode 6 the resize stage hands RGB lines of the application's pixels to the
    // conversion into groups.
    size[THREADID_RESIZE] = plan_.RgbToYcc() ? 3ull * plan_.resizePixels * plan_.apLines : apBytes;
    DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_RESIZE] = %lu", size[THREADID_RESIZE]);
  }
  if (params[THREADID_RGB_2_YCC].enable != 0) {
    size[THREADID_RGB_2_YCC] =
        plan_.discard ? ULONGLONG{plan_.fwBitsPerPixel} * plan_.fwPixels / 16 * plan_.fwLines : apBytes;
    DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_RGB_2_YCC] = %lu", size[THREADID_RGB_2_YCC]);
  }
  ULONGLONG total = 0;
  for (const ULONGLONG s : size) total += s;
  DebugPrint(pDebugLog, 1, "TotalOfMemory we need for all threads = %lu", total);
  if (total > MemoryBudget()) {
    DebugPrint(pDebugLog, 1, "Use disk, qTotalSizeOfAllThread > qPhyCanUse");
    state_.useDisk = 1;
    for (WORD id = 1; id < kThreadCount; ++id) params[id].enable = 0;
  } else {
    plan_.maxPage = 1;
  }
}

bool ScanPipeline::AllocateMemory(DWORD pageSize, WORD id) {
  if (state_.useDisk != 0) return true;
  DebugPrint(pDebugLog, 1, "CScanner::AllocateMemory [%d], blUseBatchScan=%d", id, 0);
  DebugPrint(pDebugLog, 1, "...scanVar.dwMaxPage=%d, OnePageSize=%d", plan_.maxPage, pageSize);
  const DWORD count = std::max<DWORD>(plan_.maxPage, 1);
  return AllocatePages(id, pageSize, count, host_.HasRearRing());
}

bool ScanPipeline::StartStages() {
  CPlatform* platform = GetPlatformObject();
  bool ok = true;
  // The spill files' locks exist before any stage runs: the reading stage takes them with
  // its first block.
  if (state_.useDisk != 0) {
    DWORD status = 0;
    plat::Mutex unused;
    ok = platform->MyCreateMutex(state_.spillFront.hMutex, unused, status, false, nullptr) &&
         platform->MyCreateMutex(state_.spillRear.hMutex, unused, status, false, nullptr);
    if (!ok) gErrorCode = status;
  }
  for (WORD id = 0; ok && id < kThreadCount; ++id) {
    ThreadParam& param = state_.params[id];
    if (param.enable == 0) continue;
    state_.threadState[id] = THREADSTATE_AVAIL;
    DWORD threadId = 0;
    ok = platform->CreateNewThread(state_.thread[id], &ScanPipeline::StageThread, &param, threadId);
    if (ok) {
      param.dwThreadId = threadId;
    } else {
      gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
    }
  }
  if (ok) return true;
  LeaveAtOnce();
  return false;
}

void ScanPipeline::LeaveAtOnce() {
  CPlatform* platform = GetPlatformObject();
  state_.cancel = 1;
  for (WORD id = 0; id < kThreadCount; ++id) {
    state_.threadState[id] = THREADSTATE_EXIT;
    DWORD status = 0;
    if (state_.stateCond[id]) platform->MySignalCond(state_.stateCond[id], status);
  }
}
