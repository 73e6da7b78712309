// The scan pipeline: the stages' objects and pages, their end, the spill files' removal, the
// job's and the page's steps its scanner takes, and the page loop of the processing stages.
#include "devcore/job/ScanPipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/os/WinPlatform.h"

namespace {

// The slice of the stages' waits: each wait is taken again while its reason lasts, so a
// stage notices a cancel or a source that ended without signalling.
constexpr DWORD kStageWaitSlice = 100;
// How long a stage's thread is given to end once told: a slice, or the reader's transfer
// with its bound.
constexpr DWORD kStageEndBoundMs = CWinPlatform::kTransferBoundMs + CWinPlatform::kTransferSliceMs;

// The budget: a fifth of the physical memory, at most 128 MiB.
constexpr ULONGLONG kBudgetPercent = 20;
constexpr ULONGLONG kBudgetCap = 134217728;
// A spill-file block holds whole application lines within 256 KiB.
constexpr DWORD kSpillBlockLimit = 262144;

// Every page of a ring back to empty with its pointers at its start.
void RewindRing(BufferPage* list, DWORD count) {
  // The pages stay linked and keep their memory; an empty list is left alone.
  BufferPage* page = list;
  for (DWORD i = 0; i < count && page != nullptr; ++i, page = page->pNext) {
    page->dwByteLeft = 0;
    page->pCurRead = page->pOffset;
    page->pCurWrite = page->pOffset;
  }
}

}  // namespace

// Where a processing stage is in its loop: its page and entry, and whether it has taken the
// page's start.
struct ScanPipeline::StageLoop {
  // The stage itself and the stage it takes its bytes from; both index the per-stage counters of
  // an entry.
  WORD id;
  WORD src;
  bool hasRear;
  // The page counts sides and keeps growing, while the index is its place in the ring of entries.
  // With a rear ring the front sides are pages 0, 2, 4 and each rear is the one after.
  LONG page = 0;
  LONG index = 0;
  bool pageStarted = false;
  ImageHeader* front = nullptr;
  ImageHeader* rear = nullptr;

  // What the source has produced less what this stage has taken. The difference is unsigned, so a
  // stage must not count more as taken than was produced.
  DWORD Unread(const ImageHeader& e) const { return e.dwEffective[src].load() - e.dwTotalOut[src].load(); }
  // The finish flag is read before the counters: bytes accounted before the flag was raised are
  // then sure to be seen. The other way round, a last chunk could slip in between the two reads
  // and be missed.
  bool Drained(const ImageHeader& e) const { return e.bPageFinish[src] != 0 && Unread(e) == 0; }
};

// The threads end first, because they work on the pages and entries freed after them.
ScanPipeline::~ScanPipeline() {
  EndStages();
  FreePages();
  FreeEntries();
  RemoveSpillFiles();
}

// Steps round the 64 entries: 63 and 1 give 0, 62 and 2 give 0. The index must not be negative, as
// the remainder would keep its sign.
LONG ScanPipeline::RingStep(LONG index, LONG step) { return (index + step) % static_cast<LONG>(kImageHeaderCount); }

// ---- objects, pages and their end -------------------------------------------------------

bool ScanPipeline::MakeEntries() {
  FreeEntries();
  state_.entries.reset(new (std::nothrow) ImageHeader[kImageHeaderCount]);
  if (!state_.entries) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return false;
  }
  // The array comes from new without initial values, so Reset gives the plain fields their first
  // ones. FreeEntries depends on it, since it deletes each entry's pCarryOver.
  for (std::size_t i = 0; i < kImageHeaderCount; ++i) state_.entries[i].Reset();
  return true;
}

void ScanPipeline::FreeEntries() {
  if (!state_.entries) return;
  // An entry owns its carried-over block, and neither Reset nor the array's own release frees it.
  for (std::size_t i = 0; i < kImageHeaderCount; ++i) delete[] state_.entries[i].pCarryOver;
  state_.entries.reset();
}

bool ScanPipeline::CreateStageObjects(WORD id) {
  CPlatform* platform = GetPlatformObject();
  DWORD status = 0;
  plat::Mutex unusedMutex;
  plat::Event unusedEvent;
  // The chain stops at the first object that cannot be made, so status is still from that call
  // when it becomes the error code. The objects made before it stay in the state, where EndStages
  // destroys them.
  if (platform->MyCreateMutex(state_.stateMutex[id], unusedMutex, status, false, nullptr) &&
      platform->MyCreateCond(state_.stateCond[id], unusedEvent, status, false, nullptr) &&
      platform->MyCreateMutex(state_.dataReadyMutex[id], unusedMutex, status, false, nullptr) &&
      platform->MyCreateCond(state_.dataReady[id], unusedEvent, status, false, nullptr) &&
      platform->MyCreateMutex(state_.spareMutex[id], unusedMutex, status, false, nullptr) &&
      platform->MyCreateCond(state_.spareEvent[id], unusedEvent, status, false, nullptr))
    return true;
  gErrorCode = status;
  return false;
}

// Gives the stage both rings or neither: a rear ring that fails takes the front one with it. The
// stage must have no pages yet, because its list pointers are overwritten, not freed.
bool ScanPipeline::AllocatePages(WORD id, DWORD pageSize, DWORD count, bool rear) {
  PageSet& set = state_.pages[id];
  BufferPage* front = MakeRing(count, pageSize);
  BufferPage* rearRing = nullptr;
  if (front != nullptr && rear) {
    rearRing = MakeRing(count, pageSize);
    if (rearRing == nullptr) {
      FreePageRing(front, count, false);
      front = nullptr;
    }
  }
  if (front == nullptr) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return false;
  }
  // One count serves both rings, and FreePages frees each of them by it.
  set.dwPageCount = count;
  // Reading and writing start on the same page; the consumer follows the producer round the ring
  // from there.
  set.pPageList = set.pCurReadPage = set.pCurWritePage = front;
  set.pRearPageList = set.pRearCurReadPage = set.pRearCurWritePage = rearRing;
  BufferPage* page = front;
  for (DWORD i = 0; i < count; ++i, page = page->pNext) {
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d]        =0x%p", i, static_cast<void*>(page));
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d].pOffset=0x%p", i, static_cast<void*>(page->pOffset));
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d].pEnd   =0x%p", i, static_cast<void*>(page->pEnd));
    DebugPrint(pDebugLog, 3, "...bs->pPageList[%d].pNext  =0x%p", i, static_cast<void*>(page->pNext));
  }
  return true;
}

void ScanPipeline::FreePages() {
  for (std::size_t id = 0; id < kThreadCount; ++id) {
    PageSet& set = state_.pages[id];
    // The pack stage packs in place: its pages hold its source stage's memory.
    const bool borrowed = id == THREADID_PACK;
    FreePageRing(set.pPageList, set.dwPageCount, borrowed);
    FreePageRing(set.pRearPageList, set.dwPageCount, borrowed);
    // The emptied set makes a second call harmless, as when the destructor runs after EndJob.
    set = PageSet{};
  }
}

void ScanPipeline::EndStages() {
  CPlatform* platform = GetPlatformObject();
  for (std::size_t id = 0; id < kThreadCount; ++id) {
    // The state is set before the signal, so that a stage woken by it finds that it has to leave.
    state_.threadState[id] = THREADSTATE_EXIT;
    if (state_.stateCond[id]) {
      DWORD status = 0;
      platform->MySignalCond(state_.stateCond[id], status);
    }
    if (state_.thread[id]) {
      // A stage ends within a slice of being told; the reader may first have to finish the
      // transfer it is in, which the transfer bound limits. One that is still not done has
      // its job cancelled, so that a transfer the device leaves waiting ends at once.
      if (!plat::wait(state_.thread[id], kStageEndBoundMs).acquired()) {
        DebugPrint(pDebugLog, 1, "CScanner::ClearThreadAndEvent. thread [%d] has not ended after %d ms: cancelled", id,
                   kStageEndBoundMs);
        state_.cancel = 1;
        RaiseTransferCancel();
      }
      platform->DestroyThread(state_.thread[id]);
    }
    // The stage's objects go only after its own thread has been waited for and destroyed.
    platform->MyDestroyCond(state_.stateCond[id]);
    platform->MyDestroyMutex(state_.stateMutex[id]);
    platform->MyDestroyCond(state_.dataReady[id]);
    platform->MyDestroyMutex(state_.dataReadyMutex[id]);
    platform->MyDestroyCond(state_.spareEvent[id]);
    platform->MyDestroyMutex(state_.spareMutex[id]);
  }
}

ULONGLONG ScanPipeline::MemoryBudget() {
  const ULONGLONG physical = GetPlatformObject()->GetTotalMemory();
  // Dividing before multiplying keeps the product small. The cap takes over from about 640 MiB of
  // memory: with 8 GiB a fifth would be some 1.6 GiB, and the budget is 128 MiB.
  const ULONGLONG budget = std::min(physical / 100 * kBudgetPercent, kBudgetCap);
  DebugPrint(pDebugLog, 1, "...pPlatform->GetTotalMemory = %lu", physical);
  DebugPrint(pDebugLog, 1, "...qPhyCanUse = %lu", budget);
  DebugPrint(pDebugLog, 1, "...No batchScan !!...");
  return budget;
}

bool ScanPipeline::CreateSpillFiles(bool rear, bool rearBuffer, DWORD lineBytes) {
  CPlatform* platform = GetPlatformObject();
  for (SpillFile* file : {&state_.spillFront, &state_.spillRear}) {
    const bool isRear = file == &state_.spillRear;
    if (isRear && !rear) continue;
    // The job's own files: several jobs spill at once, in this process or in others.
    if (!platform->CreateTempFile(file->szPath, sizeof file->szPath, isRear ? "FL5180Rear-" : "FL5180Front-")) {
      DebugPrint(pDebugLog, 1, "********** InitThread. create Raw file error ******");
      // An empty path means no file, and both RemoveSpillFiles and RewindForNextPage go by it.
      file->szPath[0] = '\0';
      gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
      return false;
    }
  }
  // A line length of 0 would divide by zero below.
  lineBytes = std::max<DWORD>(lineBytes, 1);
  // For lines of 7650 bytes, 34 fit into 262144, so the block is 260100 bytes. A line longer than
  // the limit gets a block of just that line.
  state_.spillBlockSize = std::max<DWORD>(kSpillBlockLimit / lineBytes, 1) * lineBytes;
  state_.spillFront.pBlockBuffer.reset(new (std::nothrow) BYTE[state_.spillBlockSize]);
  // The rear buffer is asked for separately from the rear file, so a job can have the file without
  // a buffer.
  if (rearBuffer) state_.spillRear.pBlockBuffer.reset(new (std::nothrow) BYTE[state_.spillBlockSize]);
  if (!state_.spillFront.pBlockBuffer || (rearBuffer && !state_.spillRear.pBlockBuffer)) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return false;
  }
  state_.spillBytesLeft = 0;
  state_.spillOffset = 0;
  return true;
}

void ScanPipeline::RemoveSpillFiles() {
  for (SpillFile* file : {&state_.spillFront, &state_.spillRear}) {
    // The path is cleared right after, so a later call does not remove the file again.
    if (file->szPath[0] != '\0') GetPlatformObject()->RemoveFile(file->szPath);
    std::memset(file->szPath, 0, sizeof file->szPath);
    file->pBlockBuffer.reset();
  }
  state_.spillBlockSize = 0;
  state_.spillBytesLeft = 0;
  state_.spillOffset = 0;
}

// Called once dwLength bytes have been written at pWrite, which must not run past the page's end.
// Raising dwByteLeft is what offers the bytes to the consumer, so they must be in place before.
// Returns where to write next: with 96 bytes of room, writing 96 returns the start of the next
// page.
BYTE* ScanPipeline::IncrementWritePointer(BYTE* pWrite, DWORD dwLength, WORD id, bool rear) {
  PageSet& set = state_.pages[id];
  BufferPage*& current = rear ? set.pRearCurWritePage : set.pCurWritePage;
  BufferPage* page = current;
  page->dwByteLeft += dwLength;
  pWrite += dwLength;
  page->pCurWrite = pWrite;
  if (pWrite < page->pEnd) return pWrite;
  current = page->pNext;
  current->pCurWrite = current->pOffset;
  return current->pCurWrite;
}

// Output counts as made before the multi-feed while the stage has taken no more than its source
// had produced before it. If that was 1000 bytes, output accounted at 1000 taken still counts and
// at 1001 no longer does.
void ScanPipeline::AccountProduced(ImageHeader& entry, WORD id, WORD src, DWORD produced) {
  entry.dwEffective[id] += produced;
  if (entry.dwTotalOut[src].load() <= entry.dwB4Multifeed[src].load()) entry.dwB4Multifeed[id] += produced;
}

// ---- the job's steps as its scanner takes them ------------------------------------------------

void ScanPipeline::BeginJob() {
  ClearCancel();
  state_.spillBlockSize = 0;
  DropSpillBlock();
}

void ScanPipeline::ClearCancel() { state_.cancel = 0; }

void ScanPipeline::CancelJob() { state_.cancel = 1; }

// Lets the wait in ReleaseStagesForPage pass without the resize stage having reported itself held.
void ScanPipeline::MarkResizeWaitTaken() { state_.resizeSignal = 1; }

// The stages end before what they work on is freed. The spill files are left in place;
// RemoveSpillFiles takes them away.
void ScanPipeline::EndJob() {
  EndStages();
  for (ThreadParam& param : state_.params) param = ThreadParam{};
  FreePages();
  FreeEntries();
}

void ScanPipeline::ResetReadingPage() {
  state_.ioPage = 0;
  state_.ioPageIndex = 0;
}

// Processing stages notice the error in PageFailed, which looks at the front side's entry. Unlike
// ClearEntry, this needs the entries to exist.
void ScanPipeline::FailPage(LONG index, DWORD error) { state_.entries[index].dwError = error; }

void ScanPipeline::ClearEntry(LONG index) {
  if (state_.entries) state_.entries[index].Reset();
}

void ScanPipeline::NameRearDump(long page) {
  std::snprintf(state_.dumpRear, sizeof state_.dumpRear, "ImageToAP%ld.raw", page);
}

// Only forgets what the block buffer holds; the buffer and its size stay.
void ScanPipeline::DropSpillBlock() {
  state_.spillBytesLeft = 0;
  state_.spillOffset = 0;
}

// Waits until the resize stage reports itself held, then lets every enabled stage with a thread go
// on to the next page. Without that wait a release could come before the resize stage's own change
// from AVAIL to WAIT in FinishPage, which would undo it. On the first page it only waits and takes
// the signal back.
void ScanPipeline::ReleaseStagesForPage(bool firstPage, const StageWait& wait) {
  CPlatform* platform = GetPlatformObject();
  for (WORD id = 0; id < kThreadCount; ++id) {
    DebugPrint(pDebugLog, 1, "StartScan While-- ResizeThreadSingal = %d ", state_.resizeSignal.load());
    wait(
        [&] {
          // There is nothing to wait for when the resize stage is disabled, has no thread or has
          // left.
          const bool waiting = state_.params[THREADID_RESIZE].enable != 0 && state_.resizeSignal.load() == 0 &&
                               state_.thread[THREADID_RESIZE] &&
                               state_.threadState[THREADID_RESIZE].load() != THREADSTATE_EXIT;
          if (waiting) DebugPrint(pDebugLog, 1, " ****** ResizeThreadSingal = 0  sleep 50 ms");
          return !waiting;
        },
        300);
    if (state_.params[id].enable == 0 || !state_.thread[id] || firstPage) continue;
    // The state changes before the signal, or a woken stage would find itself still held.
    state_.threadState[id] = THREADSTATE_AVAIL;
    DebugPrint(pDebugLog, 1, "StartScan.SignalCond ThreadStateCondVar [%d]", id);
    DWORD status = 0;
    platform->MySignalCond(state_.stateCond[id], status);
  }
  DebugPrint(pDebugLog, 1, " ****** ResizeThreadSingal = 0");
  // Taken back for the next page, since WaitWhileHeld reports again only when it finds 0 here.
  state_.resizeSignal = 0;
  DebugPrint(pDebugLog, 1, "Start_Scan End ResizeThreadSingal = %d ", state_.resizeSignal.load());
}

void ScanPipeline::WaitForRearSide(const ImageHeader& entry, LONG page, const StageWait& wait) const {
  bool waited = wait(
      [&] {
        // A finish flag on a side without bytes is not enough here. Such a side ends the wait only
        // once the reader has moved past the page or left, or the job is cancelled.
        return (entry.bPageFinish[THREADID_DATAIN] != 0 && entry.dwEffective[THREADID_DATAIN] != 0) ||
               state_.ioPage.load() > page || state_.threadState[THREADID_DATAIN].load() == THREADSTATE_EXIT ||
               state_.cancel.load() != 0;
      },
      100);
  // Follows the stages in order and stops at the first wait that does not succeed. Disabled stages
  // pass at once, and after a cancel all of them do.
  for (WORD id = 1; waited && id < kThreadCount; ++id)
    waited = wait(
        [&] {
          return state_.params[id].enable == 0 || entry.bPageFinish[id] != 0 ||
                 state_.threadState[id].load() == THREADSTATE_EXIT || state_.cancel.load() != 0;
        },
        50);
}

// Unlike WaitForRearSide this does not look at the cancel flag. A stage that leaves on a cancel
// sets its state to EXIT and raises its finish flag, which ends the wait as well.
bool ScanPipeline::WaitForProcessingAtPageEnd(const ImageHeader& entry, const StageWait& wait) const {
  bool waited = true;
  for (WORD id = 1; waited && id < kThreadCount; ++id)
    waited = wait(
        [&] {
          return state_.params[id].enable == 0 || !state_.thread[id] || entry.bPageFinish[id] != 0 ||
                 state_.threadState[id].load() == THREADSTATE_EXIT;
        },
        50);
  return waited;
}

void ScanPipeline::ResetPageProcessing(DWORD pixels) {
  // Both sides are reset, whether or not the job scans the rear.
  for (ResizeSide* side : {&state_.resizeFront, &state_.resizeRear}) {
    side->ResetPage();
    side->diffusion.Reset(pixels);
  }
}

// Starts the storage over for a page: in disk mode the spill files, otherwise the rings, never
// both.
void ScanPipeline::RewindForNextPage() {
  if (state_.useDisk != 0) {
    CPlatform* platform = GetPlatformObject();
    for (SpillFile* file : {&state_.spillFront, &state_.spillRear}) {
      if (file->szPath[0] == '\0') continue;
      DWORD status = 0;
      // The file is reset under its mutex, so it does not change under another holder of that
      // mutex.
      platform->MyLockMutex(file->hMutex, status, true);
      platform->ResetFile(file->szPath);
      platform->MyUnlockMutex(file->hMutex, status);
    }
    DropSpillBlock();
    return;
  }
  for (PageSet& set : state_.pages) {
    // Reading and writing go back to the first page together; left on different pages, a consumer
    // would look where nothing is written. The pointers are plain fields, so no stage may be
    // working on the rings meanwhile.
    set.pCurReadPage = set.pCurWritePage = set.pPageList;
    set.pRearCurReadPage = set.pRearCurWritePage = set.pRearPageList;
    RewindRing(set.pPageList, set.dwPageCount);
    RewindRing(set.pRearPageList, set.dwPageCount);
  }
}

void ScanPipeline::GiveReaderAMoment(DWORD ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // The mark is taken before the state is read, so progress made between that check and the wait
    // is not missed.
    const ULONGLONG mark = StageProgressMark();
    const auto now = std::chrono::steady_clock::now();
    if (state_.threadState[THREADID_DATAIN].load() != THREADSTATE_AVAIL || now >= until) break;
    // The cast drops fractions: with 0.4 ms left it gives 0, and the added 1 keeps the loop from
    // spinning on empty waits.
    WaitStageProgress(
        mark, static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
  }
}

// Only tells the stages and returns at once; EndStages waits for the threads.
void ScanPipeline::TellStagesToLeave() {
  CPlatform* platform = GetPlatformObject();
  for (WORD id = 0; id < kThreadCount; ++id) {
    if (state_.params[id].enable == 0 || !state_.thread[id]) continue;
    state_.threadState[id] = THREADSTATE_EXIT;
    DebugPrint(pDebugLog, 1, "End_Scan_Job.SignalCond ThreadStateCondVar [%d]", id);
    DWORD status = 0;
    platform->MySignalCond(state_.stateCond[id], status);
  }
}

// ---- the reading stage's steps ------------------------------------------------------------

void ScanPipeline::AwaitWake(WORD id, DWORD ms) {
  // Returns on a signal or when the time is up without saying which, so the caller has to look at
  // the state again.
  DWORD status = 0;
  GetPlatformObject()->MyWaitCond(state_.stateCond[id], status, ms);
}

void ScanPipeline::WakeDataWaiters(WORD id) {
  DWORD status = 0;
  GetPlatformObject()->MySignalCond(state_.dataReady[id], status);
}

void ScanPipeline::AdvanceReading(LONG index, LONG advance) {
  // The page number keeps growing while the index wraps. Processing stages compare the number with
  // their own page to see whether the reader has reached it.
  state_.ioPage += advance;
  state_.ioPageIndex = RingStep(index, advance);
}

void ScanPipeline::ReaderAfterPage(bool leaves) {
  if (leaves) {
    state_.threadState[THREADID_DATAIN] = THREADSTATE_EXIT;
    return;
  }
  // Only AVAIL becomes WAIT: an EXIT set meanwhile by another thread must stand, or the reader
  // would be held instead of leaving.
  DWORD expected = THREADSTATE_AVAIL;
  state_.threadState[THREADID_DATAIN].compare_exchange_strong(expected, THREADSTATE_WAIT);
}

void ScanPipeline::DropCarryOver(LONG index) {
  ImageHeader& entry = state_.entries[index];
  delete[] entry.pCarryOver;
  entry.pCarryOver = nullptr;
  // The count goes with the pointer, so that it does not describe a block that is gone.
  entry.dwCarryOverCount = 0;
}

// Copies the tail into a block the entry owns, replacing any it had. The tail must not lie in that
// old block, which is deleted before the copy. Without memory the entry is left with a null
// pointer and a count of 0.
void ScanPipeline::CarryOver(LONG index, const BYTE* tail, DWORD count) {
  ImageHeader& entry = state_.entries[index];
  delete[] entry.pCarryOver;
  entry.pCarryOver = new (std::nothrow) BYTE[count];
  entry.dwCarryOverCount = 0;
  if (entry.pCarryOver == nullptr) return;
  std::copy(tail, tail + count, entry.pCarryOver);
  entry.dwCarryOverCount = count;
}

// Raises the finish flags of the current page, the rear's too where there is a rear ring, before
// it wakes the waiters, so that they find the page ended.
void ScanPipeline::ReaderLeaves(LONG index, bool rearRing) {
  state_.threadState[THREADID_DATAIN] = THREADSTATE_EXIT;
  state_.entries[index].bPageFinish[THREADID_DATAIN] = 1;
  if (rearRing) state_.entries[RingStep(index)].bPageFinish[THREADID_DATAIN] = 1;
  WakeDataWaiters(THREADID_DATAIN);
}

ScanPipeline::ReadersShare ScanPipeline::ShareWithReads() {
  const ThreadParam& reader = state_.params[THREADID_APREAD];
  ReadersShare share;
  // Pages named directly come first, then those of the source stage. A source id of 5 or more is
  // no worker stage and gives null.
  share.pages = reader.pInBuf != nullptr       ? reader.pInBuf
                : reader.wSrcID < kThreadCount ? &state_.pages[reader.wSrcID]
                                               : nullptr;
  share.resizeFront = &state_.resizeFront;
  share.resizeRear = &state_.resizeRear;
  share.chainWork = &state_.chainWork;
  return share;
}

// ---- the processing stages' page loop ------------------------------------------------------

bool ScanPipeline::WaitWhileHeld(WORD id, const char* name) {
  // Returns true after one bounded wait, and the page loop then starts over, so a cancel or an
  // exit is checked between waits.
  const DWORD state = state_.threadState[id].load();
  if (state != THREADSTATE_WAIT) return false;
  if (id == THREADID_RESIZE && state_.resizeSignal.load() == 0) {
    DebugPrint(pDebugLog, 3, "In ResizeProc ResizeThreadSingal = %d ", state_.resizeSignal.load());
    DebugPrint(pDebugLog, 3, " ****** ResizeThreadSingal = 1");
    // Reports the resize stage as held, which ReleaseStagesForPage waits for. It is set once per
    // hold, until that method takes it back.
    state_.resizeSignal = 1;
    NoteStageProgress();
  }
  DebugPrint(pDebugLog, 3, "%s %s.WaitCond ThreadStateCondVar [%s]", name, name, kStageNames[id]);
  DWORD status = 0;
  GetPlatformObject()->MyWaitCond(state_.stateCond[id], status, id == THREADID_RESIZE ? 50 : kStageWaitSlice);
  return true;
}

bool ScanPipeline::PageFailed(const ImageHeader& front, WORD id, WORD src, const char* name) const {
  const DWORD error = front.dwError.load();
  const bool continueMultifeed = host_.ContinuesAfterMultifeed();
  // A plain multi-feed fails the page unless the job continues after one. An end of page, with or
  // without a multi-feed, is no failure, and any other status but 0 is.
  const bool fails = (error == STATUS_MULTIFEED && !continueMultifeed) ||
                     !(error == 0 || error == STATUS_END_OF_PAGE || error == STATUS_MULTIFEED ||
                       error == STATUS_MULTIFEED_END_OF_PAGE);
  // The pack stage leaves on the error at once; the other stages go on until their source has
  // finished the page.
  if (!fails || !(id == THREADID_PACK || front.bPageFinish[src] != 0)) return false;
  if (error == STATUS_MULTIFEED)
    DebugPrint(pDebugLog, 3, "%s %s. Multifeed end ", name, name);
  else
    DebugPrint(pDebugLog, 3, "%s %s. Has error = %d", name, name, error);
  return true;
}

bool ScanPipeline::FinishPage(StageLoop& loop, const char* name) {
  // Follow the source: its next page, or its end.
  DWORD sourceState = THREADSTATE_AVAIL;
  for (;;) {
    const ULONGLONG mark = StageProgressMark();
    sourceState = state_.threadState[loop.src].load();
    // A cancel leaves the loop with the source still AVAIL. That is not WAIT, so the stage ends
    // below instead of going on to a next page.
    if (sourceState != THREADSTATE_AVAIL || state_.cancel.load() != 0) break;
    WaitStageProgress(mark, StageWaitSlice(10));
  }
  // The flags are raised before the signal, so a consumer woken by it sees that no more bytes will
  // come for this page.
  loop.front->bPageFinish[loop.id] = 1;
  if (loop.rear != nullptr) loop.rear->bPageFinish[loop.id] = 1;
  DebugPrint(pDebugLog, 3, "%s %s - end page and signal", name, name);
  DWORD status = 0;
  GetPlatformObject()->MySignalCond(state_.dataReady[loop.id], status);
  // WAIT means the source expects another page; anything else means that this was the last.
  if (sourceState != THREADSTATE_WAIT) {
    DebugPrint(pDebugLog, 3, "%s %s. exit", name, name);
    return false;
  }
  DebugPrint(pDebugLog, 3, "%s %s. next page", name, name);
  // With a rear ring a sheet takes two entries: page 0 is followed by page 2, and index 62 by
  // index 0.
  const LONG step = loop.hasRear ? 2 : 1;
  loop.page += step;
  loop.index = RingStep(loop.index, step);
  loop.pageStarted = false;
  DebugPrint(pDebugLog, 3, "%s %s.dwCurPage = %d, dwCurPageIndex = %d", name, name, loop.page, loop.index);
  // As in ReaderAfterPage, an EXIT set by another thread must not be overwritten. The change to
  // WAIT also tells the next stage, which watches this one as its source, that a page may follow.
  DWORD expected = THREADSTATE_AVAIL;
  state_.threadState[loop.id].compare_exchange_strong(expected, THREADSTATE_WAIT);
  NoteStageProgress();
  return true;
}

// Lets a stage put out what it still holds once a side's input is over, before the finish flag is
// raised. Bytes added after the flag could be missed by a consumer that already took the side as
// drained.
void ScanPipeline::EndSides(StageLoop& loop, const SideEndStep& end) {
  if (!end) return;
  for (ImageHeader* e : {loop.front, loop.rear}) {
    if (e == nullptr) continue;
    const bool isRear = e == loop.rear;
    PageSet& out = state_.pages[loop.id];
    BufferPage* writePage = isRear ? out.pRearCurWritePage : out.pCurWritePage;
    // A side without a ring or without page memory has nowhere to write to.
    if (writePage == nullptr || writePage->pCurWrite == nullptr) continue;
    BYTE* to = writePage->pCurWrite;
    bool failed = false;
    // The room offered ends with the current page; the step's output is not split over two pages.
    const DWORD produced = end(isRear, to, static_cast<DWORD>(writePage->pEnd - to), &failed);
    if (failed) {
      // A side that cannot end whole fails, unless it has failed already.
      DWORD error = e->dwError.load();
      // Swaps the error in only if the status is still the one just read, so a failure noted
      // meanwhile by another thread is kept.
      if (error == 0 || error == STATUS_END_OF_PAGE) e->dwError.compare_exchange_strong(error, gErrorCode.load());
      continue;
    }
    if (produced == 0) continue;
    // The bytes are offered in the ring first and counted in the entry after, so the count does
    // not run ahead of the page.
    IncrementWritePointer(to, produced, loop.id, isRear);
    AccountProduced(*e, loop.id, loop.src, produced);
  }
}

// Offers each side's unread bytes to the stage's step once. Returns the bytes taken from both
// sides, 0 when there was nothing to take, or -1 when a step failed; the signed wide type holds
// both the sum and the -1.
long long ScanPipeline::TakeNewBytes(StageLoop& loop, const ChunkStep& chunk) {
  long long total = 0;
  for (ImageHeader* e : {loop.front, loop.rear}) {
    if (e == nullptr) continue;
    const DWORD available = loop.Unread(*e);
    if (available == 0) continue;
    // The side's pages and how much of them the step may use, once for every stage.
    const bool isRear = e == loop.rear;
    PageSet& in = state_.pages[loop.src];
    PageSet& out = state_.pages[loop.id];
    BufferPage*& readPage = isRear ? in.pRearCurReadPage : in.pCurReadPage;
    BufferPage* writePage = isRear ? out.pRearCurWritePage : out.pCurWritePage;
    BYTE* from = readPage->pCurRead;
    BYTE* to = writePage->pCurWrite;
    // The smallest of three limits: unread by the counters, left in the page, and up to the page's
    // end. With 10000 unread, 6000 left in the page and 8000 to its end, 6000 are offered; the
    // rest waits for a later turn.
    DWORD readable = std::min<DWORD>(available, readPage->dwByteLeft.load());
    readable = std::min<DWORD>(readable, static_cast<DWORD>(readPage->pEnd - from));
    StageChunk step{*e,
                    isRear,
                    available,
                    readPage,
                    writePage,
                    from,
                    to,
                    readable,
                    static_cast<DWORD>(writePage->pEnd - to),
                    e->bPageFinish[loop.src] != 0,
                    isRear ? loop.page + 1 : loop.page};
    bool failed = false;
    const DWORD taken = chunk(step, &failed);
    if (failed) {
      // The error goes into the entry of the side that failed, and a rear side after a failed
      // front is not tried.
      e->dwError = gErrorCode.load();
      return -1;
    }
    // Only what the step took is counted, so bytes it left are offered again on the next turn.
    e->dwTotalOut[loop.src] += taken;
    total += taken;
  }
  return total;
}

// Each turn checks for leaving, being held, a failed page and a drained page, in that order, and
// only then moves bytes. Output is signalled to the next stage after a turn that took something; a
// turn that took nothing waits for the source.
void ScanPipeline::RunProcessingStage(WORD id, WORD src, const char* name, const ChunkStep& chunk,
                                      const SideEndStep& sideEnd) {
  CPlatform* platform = GetPlatformObject();
  StageLoop loop{id, src, host_.HasRearRing()};
  for (;;) {
    if (state_.cancel.load() != 0 || state_.threadState[id].load() == THREADSTATE_EXIT) break;
    if (WaitWhileHeld(id, name)) continue;
    if (!loop.pageStarted) {
      // The page's entries are those the application cleared when it moved past them.
      for (;;) {
        const ULONGLONG mark = StageProgressMark();
        // Waits until the reader has reached this page and the entry no longer shows output of
        // this stage. Entries are reused every 64 sides, and an old count would be taken for bytes
        // of the new page.
        if (!(state_.cancel.load() == 0 && state_.threadState[id].load() == THREADSTATE_AVAIL &&
              (state_.ioPage.load() < loop.page || state_.entries[loop.index].dwEffective[id] != 0)))
          break;
        WaitStageProgress(mark, StageWaitSlice(50));
      }
      // Lowered before the page's first byte is taken; a flag left raised would show the page as
      // ended to the next stage.
      state_.entries[loop.index].bPageFinish[id] = 0;
      if (loop.hasRear) state_.entries[RingStep(loop.index)].bPageFinish[id] = 0;
      loop.pageStarted = true;
    }
    loop.front = &state_.entries[loop.index];
    loop.rear = loop.hasRear ? &state_.entries[RingStep(loop.index)] : nullptr;
    if (PageFailed(*loop.front, id, src, name)) {
      EndSides(loop, sideEnd);
      break;
    }
    // Both sides have to be drained, because the loop moves on by the whole sheet.
    if (loop.Drained(*loop.front) && (loop.rear == nullptr || loop.Drained(*loop.rear))) {
      EndSides(loop, sideEnd);
      if (!FinishPage(loop, name)) break;
      continue;
    }
    const long long total = TakeNewBytes(loop, chunk);
    // The failed side already carries its error; the steps after the loop mark the page finished.
    if (total < 0) break;
    DWORD status = 0;
    if (total == 0) {
      const bool finished =
          loop.front->bPageFinish[src] != 0 && (loop.rear == nullptr || loop.rear->bPageFinish[src] != 0);
      if (state_.threadState[src].load() == THREADSTATE_EXIT && !finished) {
        // The source ended without finishing the page: nothing more comes.
        DebugPrint(pDebugLog, 3, "%s %s. Last Page exit", name, name);
        break;
      }
      DebugPrint(pDebugLog, 5, "%s %s - wait for avail data", name, name);
      // The wait is bounded, so a signal given just before it started costs at most one slice.
      platform->MyWaitCond(state_.dataReady[src], status, kStageWaitSlice);
      DebugPrint(pDebugLog, 5, "%s %s - free", name, name);
      continue;
    }
    DebugPrint(pDebugLog, 5, "%s %s - data ready signal", name, name);
    platform->MySignalCond(state_.dataReady[id], status);
  }
  // Every way out of the loop comes here. The state and the finish flags are set before the
  // signal, so that whoever waits for this stage's output or its end stops waiting, even when the
  // page was cut short.
  state_.threadState[id] = THREADSTATE_EXIT;
  state_.entries[loop.index].bPageFinish[id] = 1;
  if (loop.hasRear) state_.entries[RingStep(loop.index)].bPageFinish[id] = 1;
  DWORD status = 0;
  platform->MySignalCond(state_.dataReady[id], status);
}
