// The scan job's pipeline: the worker stages' threads and events, the page ring with each
// stage's buffer pages, the spill files of disk mode, the job's start (which stages run and
// their memory), the processing stages' bodies and page loop, and the reading stage's store.
// The scanner object owns one and runs its job through it; what the pipeline needs of the
// job it takes from a StagePlan made at the job's start or asks through PipelineHost, so that
// it runs without a scanner object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "devcore/image/LineOps.h"
#include "devcore/job/PageRing.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"

// What the pipeline asks of the job that runs it.
class PipelineHost {
 public:
  virtual ~PipelineHost() = default;
  // The job keeps a rear ring: each page is a front entry and a rear entry.
  virtual bool HasRearRing() const = 0;
  // A multi-feed lets the stages read on.
  virtual bool ContinuesAfterMultifeed() const = 0;
  // The reading stage's body, on the reading stage's thread: the device's pages into the
  // ring, until the job ends.
  virtual void RunReadingStage() = 0;
};

class ScanPipeline;

// What a stage's thread is given: the stage, its source and their pages.
struct ThreadParam {
  DWORD enable = 0;
  DWORD dwThreadId = 0;  // the platform's id of the thread
  WORD wID = 0xFF;
  WORD wSrcID = 0;
  PageSet* pInBuf = nullptr;
  PageSet* pOutBuf = nullptr;
  ScanPipeline* pPipeline = nullptr;
};

// What the stages are made for, taken from the scan when the job starts: which stages run,
// the sizes their pages are made for and what their bodies work with.
struct StagePlan {
  // The device's window: its pixels, bits per pixel, lines (with the overscan allowance)
  // and line bytes.
  DWORD fwPixels = 0;
  DWORD fwBitsPerPixel = 0;
  ULONGLONG fwLines = 0;
  ULONGLONG fwLineBytes = 0;
  // The application's page: its pixels, lines and line bytes.
  DWORD apPixels = 0;
  ULONGLONG apLines = 0;
  ULONGLONG apLineBytes = 0;
  bool yccTransfer = false;   // the device sends YCbCr line pairs, half the RGB bytes
  bool apYCbCr = false;       // the application asked for YCbCr line pairs
  bool lineColour = false;    // the device sends colour line-sequential, without YCbCr
  bool resize = false;        // the driver resizes (and binarises) the device's lines
  bool rgbToYcc = false;      // the driver makes YCbCr of the device's RGB lines
  bool discard = false;       // the application's mode drops pixels the device sends, ...
  DWORD frontLeftPixels = 0;  // ... of which a front that loses them on the left loses these there
  bool transferBoth = false;  // both sides go to the application in one read
  BYTE scanMethod = 0;        // the application's scan method and ...
  bool uShapeFeeder = false;  // ... the feeder's shape: the side a widened line is cut on
  DWORD maxPage = 0;          // the ring's pages; 1 once the stages fit the memory budget
  // The stage bodies: the luma coefficients x 1024, the resized line's pixels, the image
  // chain, the reader's block size over the device's lines and each side's history buffer.
  LONG luma[3] = {};
  DWORD resizePixels = 0;
  ImageChainConfig chain{};
  DWORD readBlockBytes = 0;
  BYTE* historyFront = nullptr;
  BYTE* historyRear = nullptr;
  DWORD historyBytes = 0;

  // The colour-space conversion the job needs: the device's YCbCr line pairs into the RGB
  // lines the application asked for, or RGB lines (resized where the job resizes) into the
  // YCbCr groups of application mode 6; and the pixels of the lines converted.
  // The device's colour lines arrive as planes and are packed into pixels.
  bool Packs() const { return lineColour && !yccTransfer; }
  bool YccToRgb() const { return yccTransfer && !apYCbCr; }
  bool RgbToYcc() const { return rgbToYcc && !yccTransfer; }
  DWORD ColourSpacePixels() const { return RgbToYcc() && resize ? resizePixels : fwPixels; }
  // Mode 6 groups the application's pixels of each converted line: those of a line the
  // device widened to its pixel bound, without the added ones; and the first of them on the
  // side of page.
  DWORD GroupPixels() const {
    const DWORD line = ColourSpacePixels();
    return apPixels != 0 && apPixels < line ? apPixels : line;
  }
  DWORD FirstGroupPixel(LONG page) const { return CutsOnTheLeft(uShapeFeeder, scanMethod, page) ? frontLeftPixels : 0; }
};

// The pipeline's state: the stages' objects and parameters, the ring, the spill files and
// the driver's processing state of each side.
struct PipelineState {
  std::atomic<DWORD> cancel{0};            // the job is cancelled: every stage leaves
  std::atomic<DWORD> resizeSignal{1};      // the resize stage has taken its wait
  std::atomic<LONG> ioPage{0};             // the page the reading stage is at
  std::atomic<LONG> ioPageIndex{0};        // its entry in the ring
  DWORD useDisk = 0;                       // the device data go to the spill files
  std::unique_ptr<ImageHeader[]> entries;  // kImageHeaderCount entries while a job has its ring

  std::atomic<DWORD> threadState[kThreadCount]{};
  plat::Event stateCond[kThreadCount];  // wakes a waiting stage
  plat::Mutex stateMutex[kThreadCount];
  plat::Thread thread[kThreadCount];
  plat::Event dataReady[kThreadCount];
  plat::Mutex dataReadyMutex[kThreadCount];
  plat::Event spareEvent[kThreadCount];
  plat::Mutex spareMutex[kThreadCount];
  PageSet pages[kThreadCount];

  SpillFile spillFront;
  SpillFile spillRear;
  DWORD spillBlockSize = 0;
  DWORD spillBytesLeft = 0;
  DWORD spillOffset = 0;

  ThreadParam params[kThreadParamCount];  // each stage's, and the application's reads'
  ULONGLONG sidePageLimit = 0;            // the most bytes of one page side the reading stage keeps
  // The driver's processing: each side's resize progress and error rows, and the chain's
  // work buffer.
  ResizeSide resizeFront;
  ResizeSide resizeRear;
  std::vector<BYTE> chainWork;
  char dumpFront[256] = {};  // the dump files of the sides handed to the application
  char dumpRear[256] = {};
};

// What a processing stage has of one side at a wake: the side's entry, its source's unread
// bytes, the read and write pages with their pointers, the bytes readable at once (the
// unread bytes as far as the read page holds them) and the room to the end of the write page.
struct StageChunk {
  ImageHeader& entry;
  bool rear;
  DWORD available;
  BufferPage*& readPage;
  BufferPage* writePage;
  BYTE* from;
  BYTE* to;
  DWORD readable;
  DWORD room;
  bool sourceFinished;  // the source has finished the page
  LONG page;            // the side's page
  // The last bytes of the page when n of them are taken.
  bool Last(DWORD n) const { return sourceFinished && n == available; }
};

// A processing stage's work on one side's new bytes: the source bytes taken (0 to wait for
// more); *failed set, with gErrorCode, when the stage cannot go on.
using ChunkStep = std::function<DWORD(StageChunk& chunk, bool* failed)>;
// A processing stage's work at the end of a side (rear or front) whose bytes it has all
// taken: what it still holds of the side, written at to (room bytes there); the bytes written,
// or *failed set with gErrorCode when the side cannot end whole.
using SideEndStep = std::function<DWORD(bool rear, BYTE* to, DWORD room, bool* failed)>;

class ScanPipeline {
 public:
  explicit ScanPipeline(PipelineHost& host) : host_(host) {}
  ScanPipeline(const ScanPipeline&) = delete;
  ScanPipeline& operator=(const ScanPipeline&) = delete;
  ~ScanPipeline();

  PipelineState& State() { return state_; }
  const PipelineState& State() const { return state_; }

  // The ring index step entries after index.
  static LONG RingStep(LONG index, LONG step = 1);

  // The ring's entries made afresh (a carried-over block of the old ones freed); false with
  // gErrorCode set when memory cannot be had.
  bool MakeEntries();
  // The ring's entries freed with their carried-over blocks.
  void FreeEntries();
  // A stage's mutex, wake event, data-ready event and their companions (none named); false
  // with gErrorCode set when the platform cannot make one.
  bool CreateStageObjects(WORD id);
  // count pages of pageSize bytes for stage id, and as many for the rear side with rear;
  // false with gErrorCode set when memory cannot be had.
  bool AllocatePages(WORD id, DWORD pageSize, DWORD count, bool rear);
  // Every stage's pages freed.
  void FreePages();
  // Every stage told to leave, its thread ended (a bounded wait, then the job cancelled)
  // and its objects destroyed.
  void EndStages();
  // What the job's stages may have of memory together: a fifth of the physical memory, at
  // most 128 MiB.
  static ULONGLONG MemoryBudget();
  // The spill file of the front side, and with rear of the rear side, made and held, and
  // the block buffer of the front (with rearBuffer also of the rear) for whole lines of
  // lineBytes within 256 KiB; false with gErrorCode set when one cannot be had.
  bool CreateSpillFiles(bool rear, bool rearBuffer, DWORD lineBytes);
  // The spill files removed and their buffers freed.
  void RemoveSpillFiles();

  // Moves stage id's write position past dwLength bytes written at pWrite, to the next page
  // at a page's end; the new write position.
  BYTE* IncrementWritePointer(BYTE* pWrite, DWORD dwLength, WORD id, bool rear);
  // Accounts bytes a stage produced for an entry: its count, and its count before a
  // multi-feed while its source's bytes taken have not passed the source's.
  static void AccountProduced(ImageHeader& entry, WORD id, WORD src, DWORD produced);

  // ---- the job's steps as its scanner takes them ----
  // The scanner's wait on the stages: done() looked at as they move, at the latest every
  // sliceMs; false when they stopped moving (the job is then cancelled).
  using StageWait = std::function<bool(const std::function<bool()>& done, DWORD sliceMs)>;
  // The job's start: a cancel of the previous job's cleared, the spill counters at zero.
  void BeginJob();
  // A new request clears a cancel of the previous job's.
  void ClearCancel();
  // The job cancelled: every stage leaves.
  void CancelJob();
  // The job's first page owes no wait of the resize stage.
  void MarkResizeWaitTaken();
  // The job's stages ended, their parameters cleared, their pages and the ring's entries freed.
  void EndJob();
  // The reading stage's page counters back to the ring's start.
  void ResetReadingPage();
  // The page at index fails with error.
  void FailPage(LONG index, DWORD error);

  // ---- the application's page: its start and its stop ----
  // The entry at index, which the application has moved past, cleared for the ring's next
  // round (nothing without a ring).
  void ClearEntry(LONG index);
  // The dump file's name of the rear side handed to the application with its front.
  void NameRearDump(long page);
  // A side's spill-file block dropped, so that none carries into the next side.
  void DropSpillBlock();
  // The page's start: each running stage, unless it works on the job's first page from its
  // start, woken for the page once the resize stage has taken its wait; then the resize
  // stage owes a wait again.
  void ReleaseStagesForPage(bool firstPage, const StageWait& wait);
  // The three-pass feeder's rear side at entry (the application's page): every stage done
  // with it.
  void WaitForRearSide(const ImageHeader& entry, LONG page, const StageWait& wait) const;
  // Every processing stage done with the page at entry; false when the stages stalled.
  bool WaitForProcessingAtPageEnd(const ImageHeader& entry, const StageWait& wait) const;
  // Each side's processing state back to a page's start, its error rows for pixels.
  void ResetPageProcessing(DWORD pixels);
  // The spill files emptied, or the ring's pages rewound, for the job's next page.
  void RewindForNextPage();
  // The job's end: the reader given up to ms to take the cancel, until it leaves its page.
  void GiveReaderAMoment(DWORD ms) const;
  // The job's end: each running stage told to leave, and woken.
  void TellStagesToLeave();

  // ---- the reading stage's steps ----
  // Stage id waits up to ms for its wake.
  void AwaitWake(WORD id, DWORD ms);
  // Wakes whoever waits for stage id's bytes.
  void WakeDataWaiters(WORD id);
  // The reading stage on past its page at index: advance entries on.
  void AdvanceReading(LONG index, LONG advance);
  // The reading stage after a page: it leaves, or it rests until woken (unless it was told
  // otherwise meanwhile).
  void ReaderAfterPage(bool leaves);
  // The block carried over in the entry at index dropped.
  void DropCarryOver(LONG index);
  // count bytes at tail carried over into the entry at index, to start its side (none when
  // memory cannot be had).
  void CarryOver(LONG index, const BYTE* tail, DWORD count);
  // The reading stage leaves: its page at index (with rearRing the page's rear entry too)
  // finished, so nobody waits for it, and whoever waits for its bytes woken.
  void ReaderLeaves(LONG index, bool rearRing);

  // What the application's reads work on of the pipeline: the pages of the stage they read
  // (none without one) and, in disk mode, each side's processing state.
  struct ReadersShare {
    PageSet* pages = nullptr;
    ResizeSide* resizeFront = nullptr;
    ResizeSide* resizeRear = nullptr;
    std::vector<BYTE>* chainWork = nullptr;
  };
  ReadersShare ShareWithReads();

  // ---- the job's start (StageStart.cpp) ----
  // The ring's entries, the stages the plan needs with their objects and pages (the device
  // data to the spill files when memory does not allow them), each side's processing state;
  // false with gErrorCode set when the job cannot have them. The plan is kept, its maxPage
  // as the sizing left it.
  bool Prepare(const StagePlan& plan);
  const StagePlan& Plan() const { return plan_; }
  // A thread for each stage that runs (and the spill files' mutexes in disk mode); false
  // with gErrorCode set when one cannot be had, with the stages already started told to
  // leave.
  bool StartStages();
  // The job cancelled and every stage told to leave at once.
  void LeaveAtOnce();
  // Stage id's pages of pageSize bytes, as many as the plan's ring has pages.
  bool AllocateMemory(DWORD pageSize, WORD id);

  // ---- the stages' bodies (Stages.cpp) ----
  // The thread entry of every stage: param is the stage's ThreadParam.
  static unsigned StageThread(void* param);
  // Stage id's body on the calling thread.
  void RunStage(WORD id);
  // The processing stages.
  void PackStage();
  void ResizeStage();
  void YccStage();
  void RgbToYccStage();
  // Stores a block of the device's bytes for one side: appended to the side's spill file in
  // disk mode, else copied into the reading stage's ring, across a page's end. false when it
  // cannot be stored.
  bool StoreBlock(const BYTE* source, DWORD length, bool rear);
  // Stores a side's kept bytes of a block and accounts them in its entry. Bytes beyond what
  // a page side may hold are dropped; false with the entry's error set when storing fails.
  bool KeepBlock(ImageHeader& entry, const BYTE* data, DWORD kept, bool rear, const char* dumpName);

  // The page loop of processing stage id over source stage src: the stage follows its
  // source through the page (and the rear page of a duplex job), running chunk on each
  // side's new bytes until the source has finished the page and everything it made has been
  // taken, and sideEnd (if any) on each side once the page is drained or has failed; then the
  // next page, until the source ends, the job is cancelled or a page fails.
  void RunProcessingStage(WORD id, WORD src, const char* name, const ChunkStep& chunk, const SideEndStep& sideEnd = {});

 private:
  struct StageLoop;
  // The stage's state when it is told to wait: true to wait again, false to work.
  bool WaitWhileHeld(WORD id, const char* name);
  // The page at page/index has failed in a way that ends the stage.
  bool PageFailed(const ImageHeader& front, WORD id, WORD src, const char* name) const;
  // The page drained: marks it finished; true when the source goes on to a next page.
  bool FinishPage(StageLoop& loop, const char* name);
  // Each side's new bytes through chunk; the bytes taken, or -1 when a step failed.
  long long TakeNewBytes(StageLoop& loop, const ChunkStep& chunk);
  // Each side of the page through end, at the page's end.
  void EndSides(StageLoop& loop, const SideEndStep& end);
  // The processing stages the plan needs and the page size of each; when they do not fit
  // the memory budget together, the device data go to disk and no processing stage runs.
  void SizeProcessingStages(ULONGLONG (&size)[kThreadCount]);
  // Disk mode: the reading stage's objects and the spill files, whose blocks hold whole
  // units of a colour-space conversion the read calls do; false when one cannot be had.
  bool PrepareDiskMode();
  // Each side's processing state made afresh for the job's first page.
  void ResetProcessing();
  // A colour-space stage: whole units of inUnit source bytes of a side's page converted into
  // outUnit bytes.
  using ColourSpaceStep = std::function<DWORD(const BYTE* from, BYTE* to, DWORD length, LONG page)>;
  void RunColourSpaceStage(WORD id, const char* name, DWORD inUnit, DWORD outUnit, const ColourSpaceStep& convert);

  PipelineHost& host_;
  PipelineState state_;
  StagePlan plan_;
};
