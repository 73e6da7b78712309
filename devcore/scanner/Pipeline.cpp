// The scan job's worker threads: their sizes and memory budget, their events and page
// rings, the spill files of disk mode, the common thread entry, and the pack and resize
// stages between the reading stage and the application's reads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "devcore/records/AbilityRecords.h"
#include "devcore/os/DebugLog.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/scanner/Scanner.h"

namespace {

const char* const kStageName[kThreadCount] = {"THREADID_DATAIN", "THREADID_YCC", "THREADID_PACK", "THREADID_RESIZE",
                                              "THREADID_RGB_2_YCC"};

// The x 1024 coefficients Kr, Kg, Kb, as the job's set-up derives them: taken from the
// doubles, which nothing changes while a job runs (the reading thread rewrites the x 1024
// copies at each page).
struct LumaCoefficients {
  LONG k[3];
  explicit LumaCoefficients(const double* d)
      : k{static_cast<LONG>(d[0] * 1024), static_cast<LONG>(d[1] * 1024), static_cast<LONG>(d[2] * 1024)} {}
};

// The stages that run and their links, for the log.
void LogThreadParams(const ThreadParam (&params)[kThreadParamCount]) {
  for (WORD id = 0; id < kThreadParamCount; ++id) {
    const ThreadParam& param = params[id];
    if (param.enable == 0) continue;
    const char* name = id < kThreadCount ? kStageName[id] : "THREADID_APREAD";
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].wID     = %d", name, param.wID);
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].wSrcID  = %d", name, param.wSrcID);
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].pOutBuf = 0x%p", name, static_cast<const void*>(param.pOutBuf));
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].pInBuf  = 0x%p", name, static_cast<const void*>(param.pInBuf));
  }
}

}  // namespace

// ---- sizes, memory and objects --------------------------------------------------------

BOOL CScanner::InitThread() {
  for (ThreadParam& param : m_ThreadParam) param.wID = 0xFF;
  if (!m_Pipeline.MakeEntries()) return 0;

  const ScanParam& fw = FW.ScanParam;
  const ScanParam& ap = AP.ScanParam;
  const ULONGLONG fwLines = ULONGLONG{LinesOf(fw)} + 5ull * fw.YRes;
  const ULONGLONG fwLineBytes = LineBytesOf(fw);
  ULONGLONG size[kThreadCount] = {};
  size[THREADID_DATAIN] = fwLineBytes * fwLines / (scanVar.bYCC != 0 ? 2 : 1);
  m_ThreadParam[THREADID_APREAD].enable = 1;
  m_ThreadParam[THREADID_APREAD].wID = THREADID_APREAD;
  m_ThreadParam[THREADID_DATAIN].enable = 1;
  DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_DATAIN] = %lu", size[THREADID_DATAIN]);
  // No page side is kept beyond what the reading stage's page holds.
  m_qwSidePageLimit = size[THREADID_DATAIN];

  if (m_bUseDisk == 0) SizeProcessingStages(size);
  DebugPrint(pDebugLog, 1, "InitThread.scanVar.dwMaxPage = %d", scanVar.dwMaxPage);

  // The stages' objects and pages, from the reading stage up.
  WORD highest = THREADID_DATAIN;
  for (WORD id = 0; id < kThreadCount && m_bUseDisk == 0; ++id) {
    ThreadParam& param = m_ThreadParam[id];
    if (param.enable == 0) continue;
    if (!m_Pipeline.CreateStageObjects(id)) return 0;
    const bool fits = size[id] <= 0xFFFFFFFFull;
    if (!fits || !AllocateMemory(static_cast<DWORD>(size[id]), id)) {
      // Memory that cannot be had sends the device data to disk instead.
      m_bUseDisk = 1;
      for (std::atomic<DWORD>& state : ThreadState) state = THREADSTATE_EXIT;
      break;
    }
    param.wID = id;
    param.pScanner = this;
    param.pOutBuf = &m_PageSet[id];
    param.wSrcID = highest;
    param.pInBuf = &m_PageSet[highest];
    if (id == THREADID_PACK) {
      BorrowRing(m_PageSet[id].pPageList, m_PageSet[highest].pPageList, m_PageSet[id].dwPageCount);
      BorrowRing(m_PageSet[id].pRearPageList, m_PageSet[highest].pRearPageList, m_PageSet[id].dwPageCount);
    }
    highest = id;
  }
  ThreadParam& apRead = m_ThreadParam[THREADID_APREAD];
  apRead.enable = 1;
  apRead.wID = THREADID_APREAD;
  apRead.pScanner = this;

  // In disk mode the read calls do the processing, and they convert no colour space: a job
  // that needs a conversion is refused rather than handed the device's bytes unconverted.
  const bool colourSpaceStage = (scanVar.bYCC != 0 && ap.ScanMode != SCANMODE_YCBCR) ||
                                (scanVar.bRGB2YCC != 0 && scanVar.bYCC == 0);
  if (m_bUseDisk != 0 && colourSpaceStage) {
    DebugPrint(pDebugLog, 1, "InitThread. no YCbCr conversion when the device data go to disk");
    gErrorCode = STATUS_NOT_SUPPORTED;
    return 0;
  }
  if (m_bUseDisk != 0) {
    DebugPrint(pDebugLog, 1, "******* USE DISK ***********");
    ThreadState[THREADID_DATAIN] = THREADSTATE_AVAIL;
    DebugPrint(pDebugLog, 1, "ThreadState [THREADID_DATAIN] = TRUE");
    // The reading stage needs its events even when its pages could not be had.
    ThreadParam& reader = m_ThreadParam[THREADID_DATAIN];
    if (!ThreadStateCondVar[THREADID_DATAIN] && !m_Pipeline.CreateStageObjects(THREADID_DATAIN)) return 0;
    const bool spillRear = HasRearRing();
    if (!m_Pipeline.CreateSpillFiles(spillRear, spillRear && TransferBoth(), LineBytesOf(ap))) return 0;
    for (WORD id = 1; id < kThreadCount; ++id) m_ThreadParam[id].enable = 0;
    reader.enable = 1;
    reader.wID = THREADID_DATAIN;
    reader.pScanner = this;
    reader.pOutBuf = &m_PageSet[THREADID_DATAIN];
    highest = THREADID_DATAIN;
  }
  apRead.wSrcID = highest;
  apRead.pInBuf = &m_PageSet[highest];

  // The driver's processing starts each side at its page's start.
  const DWORD historyBytes =
      static_cast<DWORD>(std::ceil(scaleVar.dYRate) * 2 * scaleVar.dwSrcBytesPerLine);
  m_ResizeFront = ResizeSide{};
  m_ResizeFront.history = m_pHistoryFront.get();
  m_ResizeFront.dwHistoryCapacity = m_pHistoryFront ? historyBytes : 0;
  m_ResizeRear = ResizeSide{};
  m_ResizeRear.history = m_pHistoryRear.get();
  m_ResizeRear.dwHistoryCapacity = m_pHistoryRear ? historyBytes : 0;
  m_ErrorDiffusion.Reset(ap.PixelNum);

  LogThreadParams(m_ThreadParam);
  return 1;
}

// The processing stages the job needs and the page size of each; when they do not fit the
// memory budget together, the device data go to disk and no processing stage runs.
void CScanner::SizeProcessingStages(ULONGLONG (&size)[kThreadCount]) {
  const ScanParam& fw = FW.ScanParam;
  const ScanParam& ap = AP.ScanParam;
  const ULONGLONG fwLines = ULONGLONG{LinesOf(fw)} + 5ull * fw.YRes;
  const ULONGLONG fwLineBytes = LineBytesOf(fw);
  const bool apYCbCr = ap.ScanMode == SCANMODE_YCBCR;
  m_ThreadParam[THREADID_YCC].enable = scanVar.bYCC != 0 && !apYCbCr ? 1 : 0;
  m_ThreadParam[THREADID_PACK].enable = (InquiryData.AbilityEx5 & kAbilityEx5LineColor) != 0 &&
                                                (fw.ScanMode == SCANMODE_COLOR_3 || fw.ScanMode == SCANMODE_COLOR) &&
                                                scanVar.bYCC == 0
                                            ? 1
                                            : 0;
  m_ThreadParam[THREADID_RESIZE].enable = scanVar.bResize != 0 ? 1 : 0;
  m_ThreadParam[THREADID_RGB_2_YCC].enable = scanVar.bRGB2YCC != 0 && scanVar.bYCC == 0 ? 1 : 0;
  const ULONGLONG apLines = ULONGLONG{LinesOf(ap)} + 5ull * ap.YRes;
  const ULONGLONG apLineBytes = LineBytesOf(ap);
  if (m_ThreadParam[THREADID_YCC].enable != 0) {
    size[THREADID_YCC] = fwLineBytes * fwLines;
    DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_YCC] = %lu", size[THREADID_YCC]);
  }
  if (m_ThreadParam[THREADID_RESIZE].enable != 0) {
    size[THREADID_RESIZE] = apLineBytes * apLines;
    DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_RESIZE] = %lu", size[THREADID_RESIZE]);
  }
  if (m_ThreadParam[THREADID_RGB_2_YCC].enable != 0) {
    const bool discard = ap.ScanMode < kScanModeCount && m_ModeBound[ap.ScanMode].bDiscard != 0;
    size[THREADID_RGB_2_YCC] =
        discard ? ULONGLONG{fw.BitsPerPixel} * fw.PixelNum / 16 * fwLines : apLineBytes * apLines;
    DebugPrint(pDebugLog, 1, "qSizePerThread [THREADID_RGB_2_YCC] = %lu", size[THREADID_RGB_2_YCC]);
  }
  ULONGLONG total = 0;
  for (const ULONGLONG s : size) total += s;
  DebugPrint(pDebugLog, 1, "TotalOfMemory we need for all threads = %lu", total);
  const ULONGLONG budget = ScanPipeline::MemoryBudget();
  if (total > budget) {
    DebugPrint(pDebugLog, 1, "Use disk, qTotalSizeOfAllThread > qPhyCanUse");
    m_bUseDisk = 1;
    for (WORD id = 1; id < kThreadCount; ++id) m_ThreadParam[id].enable = 0;
  } else {
    scanVar.dwMaxPage = 1;
  }
}

BOOL CScanner::AllocateMemory(DWORD dwPageSize, WORD wID) {
  if (m_bUseDisk != 0) return 1;
  DebugPrint(pDebugLog, 1, "CScanner::AllocateMemory [%d], blUseBatchScan=%d", wID, 0);
  DebugPrint(pDebugLog, 1, "...scanVar.dwMaxPage=%d, OnePageSize=%d", scanVar.dwMaxPage, dwPageSize);
  const DWORD count = std::max<DWORD>(scanVar.dwMaxPage, 1);
  return m_Pipeline.AllocatePages(wID, dwPageSize, count, HasRearRing()) ? 1 : 0;
}

BOOL CScanner::CreateThreadAndEvent() {
  DebugPrint(pDebugLog, 1, "CScanner::CreateThreadAndEvent");
  CPlatform* platform = GetPlatformObject();
  PrepareFeederScan();
  bool ok = InitThread() != 0;
  // The job is the reading thread's from its start, not only once that thread has the device
  // lock: until then a setting must not change what the stages were made for.
  if (ok) bInDriverJobState = 1;
  for (WORD id = 0; ok && id < kThreadCount; ++id) {
    if (m_ThreadParam[id].enable == 0) continue;
    ThreadState[id] = THREADSTATE_AVAIL;
    DWORD threadId = 0;
    ok = platform->CreateNewThread(hThread[id], &CScanner::MajorThreadFunction, &m_ThreadParam[id], threadId);
    if (ok) {
      m_ThreadParam[id].dwThreadId = threadId;
    } else {
      gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
    }
  }
  if (ok && m_bUseDisk != 0) {
    DWORD status = 0;
    plat::Mutex unused;
    ok = platform->MyCreateMutex(m_SpillFront.hMutex, unused, status, false, nullptr) &&
         platform->MyCreateMutex(m_SpillRear.hMutex, unused, status, false, nullptr);
    if (!ok) gErrorCode = status;
  }
  if (!ok) {
    // Stages already started leave at once.
    bCancel = 1;
    for (WORD id = 0; id < kThreadCount; ++id) {
      ThreadState[id] = THREADSTATE_EXIT;
      DWORD status = 0;
      if (ThreadStateCondVar[id]) platform->MySignalCond(ThreadStateCondVar[id], status);
    }
    // A reader that was started ends the job's state itself; without one nothing works for it.
    if (!hThread[THREADID_DATAIN]) bInDriverJobState = 0;
    DebugPrint(pDebugLog, 1, "**** CScanner::CreateThreadAndEvent has Error ****");
    return 0;
  }
  return 1;
}

unsigned CScanner::MajorThreadFunction(void* pParam) {
  auto* param = static_cast<ThreadParam*>(pParam);
  CScanner* scanner = param->pScanner;
  const WORD id = param->wID;
  stageprobe::ThreadScope probe(id);
  DebugPrint(pDebugLog, 1, "**[ThreadID = %d]** MajorThreadFunction in", id);
  switch (id) {
    case THREADID_DATAIN: scanner->MultiThreadProc(); break;
    case THREADID_YCC: scanner->YCCProc(); break;
    case THREADID_PACK: scanner->PackProc(); break;
    case THREADID_RESIZE: scanner->ResizeProc(); break;
    case THREADID_RGB_2_YCC: scanner->RGB2YCCProc(); break;
    default: break;
  }
  DebugPrint(pDebugLog, 1, "**[ThreadID = %d]** THREADSTATE_EXIT -- MajorThreadFunction out", id);
  return 0;
}

// The two colour-space stages: whole units of their source's bytes converted into their own
// ring. A part unit at the page's end is converted as far as it makes whole output (a last
// RGB line is paired with itself) and the rest dropped, so the page still ends.
BOOL CScanner::RunColourSpaceStage(WORD id, const char* name, DWORD inUnit, DWORD outUnit,
                                   const ColourSpaceStep& convert) {
  const WORD src = m_ThreadParam[id].wSrcID;
  m_Pipeline.RunProcessingStage(id, src, name, [&](StageChunk& c, bool*) -> DWORD {
    const DWORD n = c.readable;
    const DWORD units = inUnit == 0 || outUnit == 0 ? 0 : std::min<DWORD>(n / inUnit, c.room / outUnit);
    DWORD taken = units * inUnit;
    if (units == 0) {
      if (!c.Last(n) && c.room >= outUnit) return 0;
      if (c.room < outUnit)
        DebugPrint(pDebugLog, 1, "%s %s. page larger than its buffer, %d bytes dropped", name, name, n);
      taken = n;
    }
    const DWORD produced = c.room >= outUnit ? convert(c.from, c.to, taken) : 0;
    DebugPrint(pDebugLog, 5, "%s %s.dwTransfer = %d, produced = %d", name, name, taken, produced);
    TakeFromRing(c.readPage, taken);
    if (produced != 0) m_Pipeline.IncrementWritePointer(c.to, produced, id, c.rear);
    ScanPipeline::AccountProduced(c.entry, id, src, produced);
    return taken;
  });
  return 1;
}

// The device's YCbCr line pairs into the RGB lines the application asked for.
BOOL CScanner::YCCProc() {
  const char* name = "YCCProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::YCCProc in", name);
  const DWORD pixels = FW.ScanParam.PixelNum;
  const LumaCoefficients luma(m_dYCbCr);
  RunColourSpaceStage(THREADID_YCC, name, 6 * (pixels / 2), 6 * pixels, [&](const BYTE* from, BYTE* to, DWORD n) {
    return YCbCrLinesToRgb(from, to, n, pixels, luma.k);
  });
  DebugPrint(pDebugLog, 1, "%s CScanner::YCCProc out", name);
  return 1;
}

// The device's RGB lines into the YCbCr line pairs of application mode 6.
BOOL CScanner::RGB2YCCProc() {
  const char* name = "RGB2YCCProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::RGB2YCCProc in", name);
  const DWORD pixels = m_ThreadParam[THREADID_RESIZE].enable != 0 ? scaleVar.dwDesPix : FW.ScanParam.PixelNum;
  const LumaCoefficients luma(m_dYCbCr);
  RunColourSpaceStage(THREADID_RGB_2_YCC, name, 6 * pixels, 6 * (pixels / 2),
                      [&](const BYTE* from, BYTE* to, DWORD n) { return RgbLinesToYCbCr(from, to, n, pixels, luma.k); });
  DebugPrint(pDebugLog, 1, "%s CScanner::RGB2YCCProc out", name);
  return 1;
}

BOOL CScanner::PackProc() {
  const char* name = "PackProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::PackProc in", name);
  const WORD id = THREADID_PACK;
  const WORD src = m_ThreadParam[id].wSrcID;
  const DWORD pixels = FW.ScanParam.PixelNum;
  const DWORD lineBytes = 3 * pixels;
  m_Pipeline.RunProcessingStage(id, src, name, [&](StageChunk& c, bool* failed) -> DWORD {
    BYTE* const from = c.from;
    BYTE* const to = c.to;
    const DWORD n = std::min<DWORD>(c.readable, c.room);
    // Whole lines are packed; a part line at the page's end goes on as it came.
    const bool last = c.Last(n);
    const DWORD whole = lineBytes == 0 ? n : n / lineBytes * lineBytes;
    if (whole == 0 && !last) return 0;
    DebugPrint(pDebugLog, 5, "%s PackProc.dwTransfer = %d, src = 0x%08X, des = 0x%08X", name, n, PointerForLog(from),
               PointerForLog(to));
    const DWORD count = last ? n : whole;
    if (whole != 0 && !PackLineSequential(from, to, whole, pixels)) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      *failed = true;
      return 0;
    }
    if (count > whole) std::memmove(to + whole, from + whole, count - whole);
    TakeFromRing(c.readPage, count);
    m_Pipeline.IncrementWritePointer(to, count, id, c.rear);
    ScanPipeline::AccountProduced(c.entry, id, src, count);
    return count;
  });
  DebugPrint(pDebugLog, 1, "%s CScanner::PackProc out", name);
  return 1;
}

BOOL CScanner::ResizeProc() {
  const char* name = "ResizeProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::ResizeProc in", name);
  const WORD id = THREADID_RESIZE;
  const WORD src = m_ThreadParam[id].wSrcID;
  const ImageChainConfig config = ChainConfig();
  const DWORD srcLine = std::max<DWORD>(LineBytesOf(FW.ScanParam), 1);
  const DWORD blockLines = std::max<DWORD>(Get_Read_Size(srcLine) / srcLine, 1);
  std::vector<BYTE> work;
  m_Pipeline.RunProcessingStage(id, src, name, [&](StageChunk& c, bool* failed) -> DWORD {
    ResizeSide& side = c.rear ? m_ResizeRear : m_ResizeFront;
    const DWORD n = c.readable;
    const DWORD room = c.room;
    // Chunks of the reader's block size, whatever the timing: the binarising of a chunk's
    // last line depends on where the chunk ends, so the image must not depend on when the
    // stage woke.
    const bool finished = c.Last(n);
    DWORD lines = std::min<DWORD>(n / srcLine, blockLines);
    if (lines < blockLines && !finished) lines = 0;
    lines = std::min<DWORD>(lines, ChainSourceLineLimit(config, side, room));
    DebugPrint(pDebugLog, 5, "%s ResizeProc. WriteBuf can afford dwTemp = %d line, src avail = %d line", name,
               ChainSourceLineLimit(config, side, room), n / srcLine);
    if (lines == 0) {
      // A part line at the page's end, or a page beyond the stage's memory: dropped, so
      // the page still ends.
      if (!finished && room != 0) return 0;
      if (room == 0) DebugPrint(pDebugLog, 1, "%s ResizeProc. page larger than its buffer, %d bytes dropped", name, n);
      TakeFromRing(c.readPage, n);
      return n;
    }
    const DWORD taken = lines * srcLine;
    const DWORD produced = RunImageChain(config, side, m_ErrorDiffusion, c.from, taken, c.to, room, c.rear, work, failed);
    if (*failed) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      return 0;
    }
    side.dwCurSrcLine += lines;
    TakeFromRing(c.readPage, taken);
    m_Pipeline.IncrementWritePointer(c.to, produced, id, c.rear);
    ScanPipeline::AccountProduced(c.entry, id, src, produced);
    DebugPrint(pDebugLog, 5, "%s ResizeProc. psOut->dwByteLeft = %d, dwEffective=%d, dwB4Multifeed=%d, source->dwTotalOut = %d",
               name, c.writePage->dwByteLeft.load(), c.entry.dwEffective[id].load(), c.entry.dwB4Multifeed[id].load(),
               c.entry.dwTotalOut[src].load() + taken);
    return taken;
  });
  ResizeThreadSingal = 1;
  DebugPrint(pDebugLog, 1, "%s CScanner::ResizeProc out", name);
  return 1;
}

// ---- what the pipeline asks of the job -------------------------------------------------

bool CScanner::PipelineLink::HasRearRing() const { return scanner_.HasRearRing(); }

bool CScanner::PipelineLink::ContinuesAfterMultifeed() const {
  return scanner_.scanVar.bMultiFeedContinueReadImage != 0;
}
