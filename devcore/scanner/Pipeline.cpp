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

// The budget: a fifth of the physical memory, at most 128 MiB.
constexpr ULONGLONG kBudgetPercent = 20;
constexpr ULONGLONG kBudgetCap = 134217728;
// A spill-file block holds whole application lines within 256 KiB.
constexpr DWORD kSpillBlockLimit = 262144;
// The slice of the stages' waits: each wait is taken again while its reason lasts, so a
// stage notices a cancel or a source that ended without signalling.
constexpr DWORD kWaitSlice = 100;

const char* const kStageName[kThreadCount] = {"THREADID_DATAIN", "THREADID_YCC", "THREADID_PACK", "THREADID_RESIZE",
                                              "THREADID_RGB_2_YCC"};

// count pages of size bytes each, linked into a ring; none when memory could not be had.
BufferPage* MakeRing(DWORD count, DWORD size) {
  BufferPage* first = nullptr;
  BufferPage* last = nullptr;
  for (DWORD i = 0; i < count; ++i) {
    auto* page = new (std::nothrow) BufferPage;
    BYTE* memory = size == 0 ? nullptr : new (std::nothrow) BYTE[size];
    if (page == nullptr || (size != 0 && memory == nullptr)) {
      delete page;
      delete[] memory;
      if (last != nullptr) last->pNext = nullptr;
      FreePageRing(first, i, false);
      return nullptr;
    }
    page->size = size;
    page->pOffset = page->pCurRead = page->pCurWrite = memory;
    page->pEnd = memory == nullptr ? nullptr : memory + size;
    if (first == nullptr) first = page;
    if (last != nullptr) last->pNext = page;
    last = page;
  }
  if (last != nullptr) last->pNext = first;
  return first;
}

// The x 1024 coefficients Kr, Kg, Kb, as the job's set-up derives them: taken from the
// doubles, which nothing changes while a job runs (the reading thread rewrites the x 1024
// copies at each page).
struct LumaCoefficients {
  LONG k[3];
  explicit LumaCoefficients(const double* d)
      : k{static_cast<LONG>(d[0] * 1024), static_cast<LONG>(d[1] * 1024), static_cast<LONG>(d[2] * 1024)} {}
};

// The pack stage's pages work in place: each takes the memory and pointers of its source's.
void BorrowRing(BufferPage* own, BufferPage* source, DWORD count) {
  for (DWORD i = 0; i < count && own != nullptr && source != nullptr; ++i) {
    delete[] own->pOffset;
    own->size = source->size;
    own->pOffset = source->pOffset;
    own->pEnd = source->pEnd;
    own->pCurRead = source->pCurRead;
    own->pCurWrite = source->pCurWrite;
    own->dwByteLeft = source->dwByteLeft.load();
    own = own->pNext;
    source = source->pNext;
  }
}

}  // namespace

// ---- sizes, memory and objects --------------------------------------------------------

BOOL CScanner::InitThread() {
  CPlatform* platform = GetPlatformObject();
  for (ThreadParam& param : m_ThreadParam) param.wID = 0xFF;
  if (pImageHeader) {
    for (std::size_t i = 0; i < kImageHeaderCount; ++i) delete[] pImageHeader[i].pCarryOver;
    pImageHeader.reset();
  }
  pImageHeader.reset(new (std::nothrow) ImageHeader[kImageHeaderCount]);
  if (!pImageHeader) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return 0;
  }
  for (std::size_t i = 0; i < kImageHeaderCount; ++i) pImageHeader[i].Reset();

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

  if (m_bUseDisk == 0) {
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
    const ULONGLONG physical = platform->GetTotalMemory();
    const ULONGLONG budget = std::min(physical / 100 * kBudgetPercent, kBudgetCap);
    DebugPrint(pDebugLog, 1, "...pPlatform->GetTotalMemory = %lu", physical);
    DebugPrint(pDebugLog, 1, "...qPhyCanUse = %lu", budget);
    DebugPrint(pDebugLog, 1, "...No batchScan !!...");
    if (total > budget) {
      DebugPrint(pDebugLog, 1, "Use disk, qTotalSizeOfAllThread > qPhyCanUse");
      m_bUseDisk = 1;
      for (WORD id = 1; id < kThreadCount; ++id) m_ThreadParam[id].enable = 0;
    } else {
      scanVar.dwMaxPage = 1;
    }
  }
  DebugPrint(pDebugLog, 1, "InitThread.scanVar.dwMaxPage = %d", scanVar.dwMaxPage);

  // The stages' objects and pages, from the reading stage up.
  WORD highest = THREADID_DATAIN;
  for (WORD id = 0; id < kThreadCount && m_bUseDisk == 0; ++id) {
    ThreadParam& param = m_ThreadParam[id];
    if (param.enable == 0) continue;
    if (!CreateStageObjects(id)) return 0;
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
    if (!ThreadStateCondVar[THREADID_DATAIN] && !CreateStageObjects(THREADID_DATAIN)) return 0;
    const bool spillRear = HasRearRing();
    for (SpillFile* file : {&m_SpillFront, &m_SpillRear}) {
      const bool rear = file == &m_SpillRear;
      if (rear && !spillRear) continue;
      platform->GetTempFilePath(file->szPath, sizeof file->szPath, rear ? "FL5180Rear.raw" : "FL5180Front.raw");
      if (file->szPath[0] == '\0' || !platform->CreateNewFile(file->szPath)) {
        DebugPrint(pDebugLog, 1, "********** InitThread. create Raw file error ******");
        file->szPath[0] = '\0';
        gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
        return 0;
      }
    }
    const DWORD apLineBytes = std::max<DWORD>(LineBytesOf(ap), 1);
    m_dwSpillBlockSize = std::max<DWORD>(kSpillBlockLimit / apLineBytes, 1) * apLineBytes;
    m_SpillFront.pBlockBuffer.reset(new (std::nothrow) BYTE[m_dwSpillBlockSize]);
    if (spillRear && TransferBoth()) m_SpillRear.pBlockBuffer.reset(new (std::nothrow) BYTE[m_dwSpillBlockSize]);
    if (!m_SpillFront.pBlockBuffer || (spillRear && TransferBoth() && !m_SpillRear.pBlockBuffer)) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      return 0;
    }
    m_dwSpillBytesLeft = 0;
    m_dwSpillOffset = 0;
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

  for (WORD id = 0; id < kThreadParamCount; ++id) {
    const ThreadParam& param = m_ThreadParam[id];
    if (param.enable == 0) continue;
    const char* name = id < kThreadCount ? kStageName[id] : "THREADID_APREAD";
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].wID     = %d", name, param.wID);
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].wSrcID  = %d", name, param.wSrcID);
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].pOutBuf = 0x%p", name, static_cast<const void*>(param.pOutBuf));
    DebugPrint(pDebugLog, 1, "ThreadParam[%s].pInBuf  = 0x%p", name, static_cast<const void*>(param.pInBuf));
  }
  return 1;
}

// A stage's mutex, wake event, data-ready event and their companions (none named); false
// with gErrorCode set when the platform cannot make one.
bool CScanner::CreateStageObjects(WORD id) {
  CPlatform* platform = GetPlatformObject();
  DWORD status = 0;
  plat::Mutex unusedMutex;
  plat::Event unusedEvent;
  if (platform->MyCreateMutex(ThreadStateMutex[id], unusedMutex, status, false, nullptr) &&
      platform->MyCreateCond(ThreadStateCondVar[id], unusedEvent, status, false, nullptr) &&
      platform->MyCreateMutex(hThreadEventMutex[id], unusedMutex, status, false, nullptr) &&
      platform->MyCreateCond(hThreadEvent[id], unusedEvent, status, false, nullptr) &&
      platform->MyCreateMutex(hSpareMutex[id], unusedMutex, status, false, nullptr) &&
      platform->MyCreateCond(hSpareEvent[id], unusedEvent, status, false, nullptr))
    return true;
  gErrorCode = status;
  return false;
}

BOOL CScanner::AllocateMemory(DWORD dwPageSize, WORD wID) {
  if (m_bUseDisk != 0) return 1;
  DebugPrint(pDebugLog, 1, "CScanner::AllocateMemory [%d], blUseBatchScan=%d", wID, 0);
  DebugPrint(pDebugLog, 1, "...scanVar.dwMaxPage=%d, OnePageSize=%d", scanVar.dwMaxPage, dwPageSize);
  const DWORD count = std::max<DWORD>(scanVar.dwMaxPage, 1);
  PageSet& set = m_PageSet[wID];
  BufferPage* front = MakeRing(count, dwPageSize);
  BufferPage* rear = nullptr;
  if (front != nullptr && HasRearRing()) {
    rear = MakeRing(count, dwPageSize);
    if (rear == nullptr) {
      FreePageRing(front, count, false);
      front = nullptr;
    }
  }
  if (front == nullptr) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return 0;
  }
  set.dwPageCount = count;
  set.pPageList = set.pCurReadPage = set.pCurWritePage = front;
  set.pRearPageList = set.pRearCurReadPage = set.pRearCurWritePage = rear;
  BufferPage* page = front;
  for (DWORD i = 0; i < count; ++i, page = page->pNext) {
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d]        =0x%p", i, static_cast<void*>(page));
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d].pOffset=0x%p", i, static_cast<void*>(page->pOffset));
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d].pEnd   =0x%p", i, static_cast<void*>(page->pEnd));
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d].pNext  =0x%p", i, static_cast<void*>(page->pNext));
  }
  return 1;
}

BYTE* CScanner::IncrementWritePointer(BYTE* pWrite, DWORD dwLength, WORD wID, bool bRear) {
  PageSet& set = m_PageSet[wID];
  BufferPage*& current = bRear ? set.pRearCurWritePage : set.pCurWritePage;
  BufferPage* page = current;
  page->dwByteLeft += dwLength;
  pWrite += dwLength;
  page->pCurWrite = pWrite;
  if (pWrite < page->pEnd) return pWrite;
  current = page->pNext;
  current->pCurWrite = current->pOffset;
  return current->pCurWrite;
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
  RunProcessingStage(id, name, [&](StageChunk& c, bool*) -> DWORD {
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
    if (produced != 0) IncrementWritePointer(c.to, produced, id, c.rear);
    AccountProduced(c.entry, id, src, produced);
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

// ---- the processing stages ---------------------------------------------------------------

// The page loop both processing stages share: the stage follows its source through the
// page (and the rear page of a duplex job), running chunk on each side's new bytes until
// the source has finished the page and everything it made has been taken.
BOOL CScanner::RunProcessingStage(WORD id, const char* name, const ChunkStep& chunk) {
  CPlatform* platform = GetPlatformObject();
  const WORD src = m_ThreadParam[id].wSrcID;
  const bool hasRear = HasRearRing();
  const LONG step = hasRear ? 2 : 1;
  LONG page = 0;
  LONG index = 0;
  bool pageStarted = false;
  for (;;) {
    if (bCancel.load() != 0) break;
    const DWORD state = ThreadState[id].load();
    if (state == THREADSTATE_EXIT) break;
    if (state == THREADSTATE_WAIT) {
      if (id == THREADID_RESIZE && ResizeThreadSingal.load() == 0) {
        DebugPrint(pDebugLog, 3, "In ResizeProc ResizeThreadSingal = %d ", ResizeThreadSingal.load());
        DebugPrint(pDebugLog, 3, " ****** ResizeThreadSingal = 1");
        ResizeThreadSingal = 1;
      }
      DebugPrint(pDebugLog, 3, "%s %s.WaitCond ThreadStateCondVar [%s]", name, name, kStageName[id]);
      DWORD status = 0;
      platform->MyWaitCond(ThreadStateCondVar[id], status, id == THREADID_RESIZE ? 50 : kWaitSlice);
      continue;
    }
    if (!pageStarted) {
      // The page's entries are those the application cleared when it moved past them.
      while (bCancel.load() == 0 && ThreadState[id].load() == THREADSTATE_AVAIL &&
             (dwIOPage.load() < page || pImageHeader[index].dwEffective[id] != 0))
        SleepMs(50);
      pImageHeader[index].bPageFinish[id] = 0;
      if (hasRear) pImageHeader[RingStep(index)].bPageFinish[id] = 0;
      pageStarted = true;
    }
    ImageHeader& front = pImageHeader[index];
    ImageHeader* rear = hasRear ? &pImageHeader[RingStep(index)] : nullptr;
    const auto unread = [&](const ImageHeader& e) { return e.dwEffective[src].load() - e.dwTotalOut[src].load(); };
    const auto drained = [&](const ImageHeader& e) { return e.bPageFinish[src] != 0 && unread(e) == 0; };

    const DWORD error = front.dwError.load();
    const bool continueMultifeed = scanVar.bMultiFeedContinueReadImage != 0;
    if ((error == STATUS_MULTIFEED && !continueMultifeed) ||
        !(error == 0 || error == STATUS_END_OF_PAGE || error == STATUS_MULTIFEED ||
          error == STATUS_MULTIFEED_END_OF_PAGE)) {
      if (id == THREADID_PACK || front.bPageFinish[src] != 0) {
        if (error == STATUS_MULTIFEED)
          DebugPrint(pDebugLog, 3, "%s %s. Multifeed end ", name, name);
        else
          DebugPrint(pDebugLog, 3, "%s %s. Has error = %d", name, name, error);
        break;
      }
    }
    if (drained(front) && (rear == nullptr || drained(*rear))) {
      // Follow the source: its next page, or its end.
      DWORD sourceState = ThreadState[src].load();
      while (sourceState == THREADSTATE_AVAIL && bCancel.load() == 0) {
        SleepMs(10);
        sourceState = ThreadState[src].load();
      }
      front.bPageFinish[id] = 1;
      if (rear != nullptr) rear->bPageFinish[id] = 1;
      DebugPrint(pDebugLog, 3, "%s %s - end page and signal", name, name);
      DWORD status = 0;
      platform->MySignalCond(hThreadEvent[id], status);
      if (sourceState != THREADSTATE_WAIT) {
        DebugPrint(pDebugLog, 3, "%s %s. exit", name, name);
        break;
      }
      DebugPrint(pDebugLog, 3, "%s %s. next page", name, name);
      page += step;
      index = RingStep(index, step);
      pageStarted = false;
      DebugPrint(pDebugLog, 3, "%s %s.dwCurPage = %d, dwCurPageIndex = %d", name, name, page, index);
      DWORD expected = THREADSTATE_AVAIL;
      ThreadState[id].compare_exchange_strong(expected, THREADSTATE_WAIT);
      continue;
    }
    // Each side's new bytes.
    bool failed = false;
    DWORD total = 0;
    for (ImageHeader* e : {&front, rear}) {
      if (e == nullptr) continue;
      const DWORD available = unread(*e);
      if (available == 0) continue;
      // The side's pages and how much of them the step may use, once for every stage.
      const bool isRear = e == rear;
      PageSet& in = m_PageSet[src];
      PageSet& out = m_PageSet[id];
      BufferPage*& readPage = isRear ? in.pRearCurReadPage : in.pCurReadPage;
      BufferPage* writePage = isRear ? out.pRearCurWritePage : out.pCurWritePage;
      BYTE* from = readPage->pCurRead;
      BYTE* to = writePage->pCurWrite;
      DWORD readable = std::min<DWORD>(available, readPage->dwByteLeft.load());
      readable = std::min<DWORD>(readable, static_cast<DWORD>(readPage->pEnd - from));
      StageChunk step{*e,       isRear, available, readPage, writePage, from, to, readable,
                      static_cast<DWORD>(writePage->pEnd - to), e->bPageFinish[src] != 0};
      const DWORD taken = chunk(step, &failed);
      if (failed) {
        e->dwError = gErrorCode.load();
        break;
      }
      e->dwTotalOut[src] += taken;
      total += taken;
    }
    if (failed) break;
    if (total == 0) {
      const bool finished = front.bPageFinish[src] != 0 && (rear == nullptr || rear->bPageFinish[src] != 0);
      if (ThreadState[src].load() == THREADSTATE_EXIT && !finished) {
        // The source ended without finishing the page: nothing more comes.
        DebugPrint(pDebugLog, 3, "%s %s. Last Page exit", name, name);
        break;
      }
      DebugPrint(pDebugLog, 5, "%s %s - wait for avail data", name, name);
      DWORD status = 0;
      platform->MyWaitCond(hThreadEvent[src], status, kWaitSlice);
      DebugPrint(pDebugLog, 5, "%s %s - free", name, name);
      continue;
    }
    if (failed) break;
    DebugPrint(pDebugLog, 5, "%s %s - data ready signal", name, name);
    DWORD status = 0;
    platform->MySignalCond(hThreadEvent[id], status);
  }
  ThreadState[id] = THREADSTATE_EXIT;
  pImageHeader[index].bPageFinish[id] = 1;
  if (hasRear) pImageHeader[RingStep(index)].bPageFinish[id] = 1;
  DWORD status = 0;
  platform->MySignalCond(hThreadEvent[id], status);
  return 1;
}


// Accounts bytes a stage produced for an entry: its count, and its count before a
// multi-feed while its source's bytes taken have not passed the source's.
void CScanner::AccountProduced(ImageHeader& entry, WORD id, WORD src, DWORD produced) {
  entry.dwEffective[id] += produced;
  if (entry.dwTotalOut[src].load() <= entry.dwB4Multifeed[src].load()) entry.dwB4Multifeed[id] += produced;
}

BOOL CScanner::PackProc() {
  const char* name = "PackProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::PackProc in", name);
  const WORD id = THREADID_PACK;
  const WORD src = m_ThreadParam[id].wSrcID;
  const DWORD pixels = FW.ScanParam.PixelNum;
  const DWORD lineBytes = 3 * pixels;
  RunProcessingStage(id, name, [&](StageChunk& c, bool* failed) -> DWORD {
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
    IncrementWritePointer(to, count, id, c.rear);
    AccountProduced(c.entry, id, src, count);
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
  RunProcessingStage(id, name, [&](StageChunk& c, bool* failed) -> DWORD {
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
    IncrementWritePointer(c.to, produced, id, c.rear);
    AccountProduced(c.entry, id, src, produced);
    DebugPrint(pDebugLog, 5, "%s ResizeProc. psOut->dwByteLeft = %d, dwEffective=%d, dwB4Multifeed=%d, source->dwTotalOut = %d",
               name, c.writePage->dwByteLeft.load(), c.entry.dwEffective[id].load(), c.entry.dwB4Multifeed[id].load(),
               c.entry.dwTotalOut[src].load() + taken);
    return taken;
  });
  ResizeThreadSingal = 1;
  DebugPrint(pDebugLog, 1, "%s CScanner::ResizeProc out", name);
  return 1;
}
