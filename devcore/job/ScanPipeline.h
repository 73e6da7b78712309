// The scan job's pipeline: the worker stages' threads and events, the page ring with each
// stage's buffer pages, the spill files of disk mode, and the page loop the processing
// stages share. The scanner object owns one and runs its job through it; what the pipeline
// needs of the job it asks through PipelineHost, so that it runs without a scanner object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "devcore/job/PageRing.h"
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
};

// The pipeline's state: the stages' objects, the ring and the spill files.
struct PipelineState {
  std::atomic<DWORD> cancel{0};         // the job is cancelled: every stage leaves
  std::atomic<DWORD> resizeSignal{1};   // the resize stage has taken its wait
  std::atomic<LONG> ioPage{0};          // the page the reading stage is at
  std::atomic<LONG> ioPageIndex{0};     // its entry in the ring
  DWORD useDisk = 0;                    // the device data go to the spill files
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
  // The last bytes of the page when n of them are taken.
  bool Last(DWORD n) const { return sourceFinished && n == available; }
};

// A processing stage's work on one side's new bytes: the source bytes taken (0 to wait for
// more); *failed set, with gErrorCode, when the stage cannot go on.
using ChunkStep = std::function<DWORD(StageChunk& chunk, bool* failed)>;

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

  // The page loop of processing stage id over source stage src: the stage follows its
  // source through the page (and the rear page of a duplex job), running chunk on each
  // side's new bytes until the source has finished the page and everything it made has been
  // taken; then the next page, until the source ends, the job is cancelled or a page fails.
  void RunProcessingStage(WORD id, WORD src, const char* name, const ChunkStep& chunk);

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

  PipelineHost& host_;
  PipelineState state_;
};
