// The application's reads of a page side. Each read call runs on the application's thread:
// it takes the bytes the last pipeline stage produced from that stage's page ring (or, in
// disk mode, reads the device's bytes from the spill file and processes them itself), waits
// while the pipeline has not produced them yet, cuts the pixels added for the device's pixel
// bound, applies the driver gamma where the model needs it, fills the rest of the caller's
// buffer with the pad colour once the side has ended, and reports the side's end, the paper
// state and a multi-feed in the status byte.
//
// The reader works on the pipeline's state (the ring's entries, the stages' pages and
// events, the spill files); what it needs of the job (the scan parameters, the job's
// processing, the pad colour) it asks of its ReadHost as a ReadPlan at each call, so that it
// runs without a scanner object.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "devcore/DevCoreInterface.h"
#include "devcore/image/LineOps.h"
#include "devcore/job/PageRing.h"
#include "devcore/job/ScanPipeline.h"
#include "devcore/records/ScanParam.h"
#include "platform/os/base/Types.h"

// What the reads need of the job at a call.
struct ReadPlan {
  ScanParam ap{};  // as the application asked
  ScanParam fw{};  // as the device is told
  // The mode's pixel bound: a device line widened past the application's is cut back to
  // apPixels (none: the application's PixelNum).
  bool discard = false;
  DWORD apPixels = 0;
  // Of those it has beyond apPixels, the ones a front that loses them on the left loses there
  // (the rest on the right).
  DWORD frontLeftPixels = 0;
  // The stage the application reads and its pages (none: no source ring).
  WORD source = 0;
  PageSet* pages = nullptr;

  bool transferBoth = false;            // both sides may travel in one call
  bool rearRing = false;                // the job keeps a rear ring
  bool threePass = false;               // a three-pass feeder: the rear side comes flipped
  bool continueAfterMultiFeed = false;  // the job reads on past a multi-feed
  bool jpeg = false;
  bool continuousScan = false;
  bool uShapeFeeder = false;  // feeder fronts are cut on the left
  // The driver's gamma and its tables (front R, G, B then rear), none without tables.
  bool driverGamma = false;
  const BYTE* gammaFront = nullptr;
  const BYTE* gammaRear = nullptr;
  // Pad values: front red, green, blue, rear red, green, blue; the Y, Cb, Cr weights of a
  // pixel's red, green and blue (x 1024) for the YCbCr pad.
  const std::atomic<BYTE>* pad = nullptr;
  LONG ycc[3] = {};
  const char* dumpRear = "";  // the dump file of a rear side read with its front

  // Disk mode: the device's lines are packed, processed and converted by the reader.
  bool resize = false;  // the driver processes the lines
  bool packs = false;   // line-sequential colour to pack
  // The colour space converted as the job's colour-space stage would: the device's YCbCr
  // line pairs into RGB lines before the processing, or the processed RGB lines into the
  // YCbCr groups of application mode 6 after it; over lines of colourPixels pixels, with the
  // weights of ycc.
  bool yccToRgb = false;
  bool rgbToYcc = false;
  DWORD colourPixels = 0;
  DWORD groupPixels = 0;  // of a line of colourPixels, those mode 6 groups (a widened line cut)
  ImageChainConfig chain{};
  DWORD srcLine = 0;  // a device line as the processing takes it
  double yRate = 0;   // the vertical scale
  ResizeSide* resizeFront = nullptr;
  ResizeSide* resizeRear = nullptr;
  BYTE* historyFront = nullptr;  // the sides' interpolation histories
  BYTE* historyRear = nullptr;
  std::vector<BYTE>* chainWork = nullptr;
};

// What the reads ask of the job that owns them.
class ReadHost {
 public:
  virtual ~ReadHost() = default;
  // The job's parameters and processing as they are now.
  virtual ReadPlan Plan() = 0;
  // Starts the application's next page (or its first); Stops the current one.
  virtual BOOL StartPage() = 0;
  virtual BOOL StopPage() = 0;
  // The application's job is open.
  virtual bool InApplicationJob() const = 0;
};

// The reads' own state.
struct AppReadState {
  std::atomic<LONG> page{-2};       // the application's page; below 0 before the job's first
  std::atomic<LONG> pageIndex{-2};  // its entry in the ring
  std::atomic<DWORD> pageEnd{0};    // the side's end has been delivered
  char dumpName[256] = {};          // the dump file of the side the application reads
  // Disk mode, application mode 6: the front's and the rear's last RGB line of a block,
  // which waits for the next block's first to make a pair; none at a side's start.
  std::vector<BYTE> heldLine[2];
};

class AppReader {
 public:
  AppReader(ReadHost& host, PipelineState& pipeline) : host_(host), pipe_(pipeline) {}
  AppReader(const AppReader&) = delete;
  AppReader& operator=(const AppReader&) = delete;

  const AppReadState& State() const { return state_; }
  const std::atomic<LONG>& Page() const { return state_.page; }
  const std::atomic<LONG>& PageIndex() const { return state_.pageIndex; }
  const std::atomic<DWORD>& PageEnd() const { return state_.pageEnd; }
  // The job's pages back to "no page yet": the next start takes the first.
  void ForgetPages() {
    state_.page = -2;
    state_.pageIndex = -2;
  }
  // The application's first page, at the ring's first entry.
  void TakeFirstPage() {
    state_.page = 0;
    state_.pageIndex = 0;
  }
  // The application's next page, at the ring's next entry.
  void TakeNextPage() {
    ++state_.page;
    state_.pageIndex = ScanPipeline::RingStep(state_.pageIndex.load(), 1);
  }
  // A side starts, or ends early: its end is not delivered yet.
  void ResetSideEnd() { state_.pageEnd = 0; }
  // The dump file's name of the side the application reads, by its page.
  const char* NameDump();
  // A side starts: no line of the last one waits for its pair.
  void ForgetHeldLines() {
    for (std::vector<BYTE>& line : state_.heldLine) line.clear();
  }

  // A read of the application's record: the side (or both sides) from the ring or the spill
  // file, cut, gamma-mapped and padded; a continuous scan's page ended and the next started
  // once its end is delivered.
  BOOL Read(IO_Status2* io);
  // The side's bytes from the source stage's ring, the rear ring for a rear side.
  BOOL ReadFromMemory(IO_Status2* io);
  // The side from its spill file, packed and processed as the job asks.
  BOOL ReadFromDisk(IO_Status2* io);
  // Places the application's read pointer of a flipped side on its last line.
  void PlaceFlipReadPointer();
  // Fills size bytes with the side's pad colour as the scan mode lays it out.
  void Pad(BYTE* buffer, DWORD size, bool rear);
  // Cuts each source line of srcLine bytes to desLine bytes: its first leftBytes (at most
  // what it has beyond desLine) dropped, and what follows the desLine bytes after them; what
  // remains of a partial last line is copied from its start.
  static void CutLines(const BYTE* src, BYTE* des, DWORD srcSize, DWORD srcLine, DWORD desLine, DWORD leftBytes);

 private:
  // Tests set a reader's state up by hand through AppReaderSetUp (devcore/tests/AppReaderSetUp.h).
  friend struct AppReaderSetUp;

  struct MemoryRead;
  struct DiskRead;

  BOOL ReadSide(IO_Status2& io, const ReadPlan& plan, DWORD sourceLine);
  bool ReadAndCut(IO_Status2& io, const ReadPlan& plan);
  void ApplyGammaAndDump(IO_Status2& io, const ReadPlan& plan);
  void EndContinuousPage(IO_Status2& io, const ReadPlan& plan, BOOL result, const ImageHeader& entry);

  BOOL ReadMemory(IO_Status2& io, const ReadPlan& plan);
  int MemoryStep(MemoryRead& r);
  int TakeMemoryChunk(MemoryRead& r);
  BOOL ReadFlipped(IO_Status2& io, const ReadPlan& plan, DWORD line);
  int FlipStep(IO_Status2& io, const ReadPlan& plan, ImageHeader& entry, DWORD line, DWORD& delivered, BOOL& result);

  BOOL ReadDisk(IO_Status2& io, const ReadPlan& plan);
  BOOL FailWithoutBlock(IO_Status2& io, const ReadPlan& plan, DWORD index, bool gammaRear);
  void KeepHistories(const ReadPlan& plan);
  bool DeliverFromBlock(DiskRead& d);
  bool ReadDirect(DiskRead& d);
  bool RefillBlocks(DiskRead& d);
  BOOL RefillBlock(DiskRead& d, bool rearFile, DWORD entryIndex, BYTE* target, ResizeSide* side, bool rearTables,
                   DWORD& produced, BYTE& status);
  DWORD PairHeldLines(const ReadPlan& plan, std::vector<BYTE>& held, const BYTE* lines, DWORD length, BYTE* target,
                      DWORD first);
  bool CancelDisk(DiskRead& d);
  void ConcludeDisk(DiskRead& d, bool cancelled);
  bool ReadsFromEnd(const ReadPlan& plan, bool rearFile) const;
  BOOL GetImageFromDisk(const ReadPlan& plan, BYTE* dest, DWORD length, DWORD* read, BYTE* status, DWORD* jpegLength,
                        DWORD index, bool rear);
  DWORD ReadSpillChunk(ImageHeader& entry, bool rear, bool reversed, DWORD line, DWORD avail, DWORD room, BYTE* dest);
  static void PadWith(const ReadPlan& plan, BYTE* buffer, DWORD size, bool rear);

  ReadHost& host_;
  PipelineState& pipe_;
  AppReadState state_;
};
