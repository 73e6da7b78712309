// The reading stage's page loop, one for every engine family: it starts the page on the
// device, reads the page's streams block by block into the page ring, ends the page on the
// device, marks it finished and tells whether the stage reads on. What a family does its
// own way sits behind ReadingHooks: the page's shape, how a page starts and ends (a
// continuous feed's page has no start of its own), how a block is read and stored, and what
// a multi-feed marks.
#pragma once

#include <memory>

#include "devcore/job/ScanPipeline.h"
#include "devcore/scanner/MachineFlags.h"
#include "devcore/scanner/ScanPlan.h"
#include "devcore/transport/IoObject.h"

class ReadingLoop;

// What the loop asks of the job that reads: the bound transport, the scan plan and flags it
// reads, the pipeline whose ring takes the page, and the page's command sequence.
class ReadingHost {
 public:
  virtual ~ReadingHost() = default;
  virtual CIoObject* Transport() = 0;
  virtual const ScanPlanState& ScanState() const = 0;
  virtual const MachineFlags& Behaviour() const = 0;
  virtual ScanPipeline& JobPipeline() = 0;
  // The page's command sequence before its RESERVE and SCAN; false when a step failed.
  virtual bool SendPageCommands() = 0;
  // The reading stage no longer works for the job (and whether it still does, for the log).
  virtual void LeaveDriverJob() = 0;
  virtual bool InDriverJob() const = 0;
};

// A stream of READs up to its end: one side of the page, or both sides interleaved.
struct ReadingStream {
  ImageHeader* side = nullptr;  // the entry its bytes go to (the front's for an interleaved stream)
  bool rear = false;            // the rear side's stream
  ULONGLONG budget = 0;         // bytes to read at most (kUntilEndOfPage: until the device ends it)
  ULONGLONG limit = ~0ull;      // bytes after which a stream still without an end fails the page
  bool errorOnBoth = true;      // a device error goes to both entries of the page, else to this side's
  const char* dump = nullptr;   // the debug dump of the bytes it keeps
  // Progress.
  ULONGLONG read = 0;
  ULONGLONG remaining = 0;
  bool ended = false;
  bool deviceEnded = false;  // ended by the device (end of page, or a multi-feed that stops reading)
};

// What one READ of a stream brought.
struct ReadingBlock {
  DWORD requested = 0;
  DWORD kept = 0;          // the valid bytes in the buffer
  DWORD status = 0;        // the device's status of a READ that failed
  bool endOfPage = false;  // the device ended the stream with it
  bool multifeed = false;  // the device reported a multi-feed with it
  bool stops = false;      // a multi-feed that stops the reading
  bool failed = false;     // the READ failed: nothing of it is kept
};

// How a page's streams are read.
enum class StreamOrder {
  OneAfterOther,      // each stream up to its end, the front's first
  InTurn,             // a block of each in turn, each up to its own end
  InTurnEndTogether,  // a block of each in turn, the same length; both end when either does
};

constexpr ULONGLONG kUntilEndOfPage = ~0ull;

// The page's shape as the family reads it.
struct ReadingPlan {
  const char* name = "ReadFromScanner";  // for the log
  DWORD lineBytes = 0;                   // bytes of a line as the device sends it
  DWORD block = 0;                       // bytes of one READ at most
  bool twoEntries = false;               // the page takes two ring entries, front and rear
  ReadingStream streams[2];
  int streamCount = 1;
  StreamOrder order = StreamOrder::OneAfterOther;
  // A read that stops short of an end of page (a failed READ, a block that cannot be
  // stored, a multi-feed that stops the reading) fails the page with its step; otherwise
  // the page just ends there, its entries keeping the device's status.
  bool failOnStop = false;
};

// A family's part of the reading loop.
class ReadingHooks {
 public:
  virtual ~ReadingHooks() = default;
  // The page's shape.
  virtual ReadingPlan Plan(ReadingLoop& loop) = 0;
  // Starts the page on the device (page by page: the per-page set-up, RESERVE and SCAN; a
  // page of a continuous feed has nothing to start). False: nothing of the page is read.
  virtual bool StartPage(ReadingLoop& loop) = 0;
  // Reads one block of image data; false with gErrorCode when the device reports a status.
  virtual bool ReadBlock(ReadingLoop& loop, BYTE* buffer, DWORD length);
  // A stream is about to be read (called even when the page reads nothing more).
  virtual void StartStream(ReadingLoop&, ReadingStream&) {}
  // The device reported a multi-feed with a block, before the block is stored.
  virtual void Multifeed(ReadingLoop&, ReadingStream&) {}
  // Stores a block's kept bytes (in the loop's buffer); false when they cannot be stored.
  virtual bool StoreBlock(ReadingLoop& loop, ReadingStream& stream, DWORD kept);
  // After a block was stored.
  virtual void AfterBlock(ReadingLoop&, ReadingStream&, const ReadingBlock&) {}
  // A stream was read whole to its end.
  virtual void EndOfStream(ReadingLoop&, ReadingStream&) {}
  // Ends the page on the device (release, media check) and settles a failed step; whether
  // the stage stops reading after this page.
  virtual bool EndOfPage(ReadingLoop& loop) = 0;
  // With the scan-command flag: whether the page just read is the SCAN's last. By default
  // the three-pass feeder's pairs of a one-sided job (or of the odd pages) go on.
  virtual bool EndsScanCommand(ReadingLoop& loop);
};

// The loop over one page. The hooks reach the page and the device through it.
class ReadingLoop {
 public:
  ReadingLoop(ReadingHost& host, ReadingHooks& hooks);
  ReadingLoop(const ReadingLoop&) = delete;
  ReadingLoop& operator=(const ReadingLoop&) = delete;
  ~ReadingLoop();

  // Reads one page; 1 (the stage's state says whether it reads on).
  BOOL Run();

  // ---- what the hooks use ----
  enum class Start { Started, DriverJobFailed, ReserveFailed, ScanFailed };
  // The page's command sequence, RESERVE and SCAN, up to the first that fails.
  Start StartScan();
  const ReadingPlan& Plan() const { return plan_; }
  LONG Index() const { return index_; }
  ImageHeader& Front() { return *front_; }
  ImageHeader& Rear() { return *rear_; }
  // Applies f to the page's entries: the front's, and the rear's of a two-entry page.
  template <class F>
  void Both(F&& f) {
    f(*front_);
    if (plan_.twoEntries) f(*rear_);
  }
  void SetBothErrors(DWORD status);
  bool HasBuffer() const { return buffer_ != nullptr; }
  BYTE* Buffer() { return buffer_.get(); }
  bool Reading() const { return reading_; }
  bool ContinueMultifeed() const { return continueMultifeed_; }
  // The failed step of the page (none: nullptr).
  const char* FailedStep() const { return failedStep_; }
  void Fail(const char* step);
  // Keeps a side's bytes in its entry (the scanner's store, bounded by what a side holds).
  bool Keep(ImageHeader& entry, const BYTE* data, DWORD kept, bool rear, const char* dump);
  // The device's media check, tried up to attempts times until it answers; paper[0] tells
  // whether paper remains.
  bool CheckMedia(BYTE (&paper)[2], int attempts);
  // The RELEASE that ends the page's SCAN: on failure the entries take the device's status.
  bool Release(bool stop);
  // With the scan-command flag: whether the page just read ends the three-pass feeder's
  // pairing; oneSidedPairs: the pages of a one-sided job pair on too.
  bool ThreePassPairEnds(bool oneSidedPairs) const;
  CIoObject* Io();
  static bool IsMultifeed(DWORD status);
  static bool IsEndOfPage(DWORD status);
  // A failed image READ: an entry whose error is still 0 or an end of page takes the status.
  static void KeepReadError(ImageHeader& entry, DWORD status);
  // The bytes kept of the block that ended a page: the device's valid count, at most the
  // block; one line when the device gives none.
  static DWORD EndOfPageBytes(DWORD transfer, DWORD lineBytes);

 private:
  ReadingBlock ReadOne(ReadingStream& stream, DWORD transfer);
  ReadingBlock Step(ReadingStream& stream);
  void ReadStream(ReadingStream& stream);
  void ReadInTurn();
  void ReadStreams();
  void FinishPage();
  bool ExitAfter(bool stop);

  ReadingHost& host_;
  ReadingHooks& hooks_;
  ReadingPlan plan_;
  LONG index_ = 0;
  ImageHeader* front_ = nullptr;
  ImageHeader* rear_ = nullptr;
  std::unique_ptr<BYTE[]> buffer_;
  bool continueMultifeed_ = false;
  bool reading_ = false;
  const char* failedStep_ = nullptr;
};
