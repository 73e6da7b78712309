// The application's reads of a page side (AppReader.h).
#include "devcore/job/AppReader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/records/StatusCodes.h"
#include "devcore/transport/ScanModel.h"

namespace {

// The page's error when its source stage ended without finishing the page, or left its
// ring in a state the reader cannot follow.
constexpr DWORD kPipelineStopped = STATUS_WAIT_FAILED;
// The page's error when its spill file could not be read.
constexpr DWORD kSpillReadFailed = STATUS_SYSTEM_OBJECT_FAILED;

constexpr DWORD kIoStatus2Size = sizeof(IO_Status2);
constexpr BYTE kSideEnded = IOSTATUS_PAGE_DELIVERED | IOSTATUS_PAGE_END;

// Each wait for the source stage's data lasts at most this long; then the reader looks again
// at the page, the cancel flag and whether the stage still runs.
constexpr DWORD kDataWaitMs = 100;
// The largest raw chunk the spill reader takes for one block.
constexpr ULONGLONG kMaxRawChunk = 64ull * 1024 * 1024;

bool PageReadOk(DWORD error) { return error == 0 || error == STATUS_END_OF_PAGE; }
bool IsMultiFeed(DWORD error) { return error == STATUS_MULTIFEED || error == STATUS_MULTIFEED_END_OF_PAGE; }
// An error that ends the page as failed.
bool IsHardError(DWORD error) { return !PageReadOk(error) && !IsMultiFeed(error); }

std::size_t RingIndex(LONG index) { return index < 0 ? 0 : static_cast<std::size_t>(index) % kImageHeaderCount; }

// The application reads a rear side: in a rear-only scan, and on a duplex page's odd side.
// It then gets the rear's pad colour and gamma tables.
bool ReadsRearSide(const ScanParam& ap, LONG page) {
  return ap.ScanMethod == SCANMETHOD_REAR || (ap.ScanMethod == SCANMETHOD_DUPLEX && (page & 1) != 0);
}

// The lines the application's source stage delivers: at the device's width when the line was
// widened for the device's pixel bound (the read then cuts each line to the application's
// width), else at the application's.
struct DeliveredLines {
  DWORD source = 0;     // bytes of a line as the stage delivers it
  DWORD dest = 0;       // bytes of a line as the application gets it
  DWORD frontLeft = 0;  // bytes a front that loses its added pixels on the left loses there
  bool discard = false;
  // Line art and halftone off the byte bound are cut by bits: the application's pixels, and
  // the device's pixels before them on a side cut on the left (none: cut by bytes).
  DWORD bitPixels = 0;
  DWORD leftPixels = 0;
};

DeliveredLines LinesOf(const ReadPlan& plan) {
  const ScanParam& ap = plan.ap;
  DeliveredLines lines;
  lines.source = lines.dest = ApplicationLineBytesOf(ap);
  // Groups the library makes are of the application's pixels already.
  if (!plan.discard || plan.rgbToYcc) return lines;
  const DWORD pixels = plan.apPixels != 0 ? plan.apPixels : ap.PixelNum;
  // YCbCr comes in groups of two lines.
  const DWORD linesAGroup = ap.ScanMode == SCANMODE_YCBCR ? 2 : 1;
  const auto bytesOf = [&](DWORD n) { return DWORD{ap.BitsPerPixel} * n / 8 * linesAGroup; };
  const DWORD source = bytesOf(plan.fw.PixelNum);
  DWORD dest = bytesOf(pixels);
  // A line of one bit a pixel keeps its last pixels in a last byte of its own.
  const bool byBits = IsBinaryMode(ap.ScanMode) && ap.BitsPerPixel == 1 && pixels % 8 != 0;
  if (byBits) dest = BinaryLineBytes(pixels);
  // A device line no wider than the application's leaves nothing to cut.
  if (dest == 0 || plan.fw.PixelNum <= pixels || source < dest || (source == dest && !byBits)) return lines;
  lines.source = source;
  lines.dest = dest;
  const DWORD frontLeftPixels = std::min<DWORD>(plan.frontLeftPixels, plan.fw.PixelNum - pixels);
  lines.frontLeft = source - bytesOf(plan.fw.PixelNum - frontLeftPixels);
  lines.discard = true;
  if (byBits) {
    lines.bitPixels = pixels;
    lines.leftPixels = frontLeftPixels;
  }
  return lines;
}

// Each device line cut to the application's: a front that loses its added pixels on the left
// loses them there, every other side on the right; off the byte bound by bits, the bits past
// the application's pixels white.
void CutDeliveredLines(const BYTE* src, BYTE* des, DWORD srcSize, const DeliveredLines& lines, bool left) {
  if (lines.bitPixels == 0) {
    AppReader::CutLines(src, des, srcSize, lines.source, lines.dest, left ? lines.frontLeft : 0);
    return;
  }
  DebugPrint(pDebugLog, 4, "  =>%s by bits, dwSrcBufSize = %d, pixels = %d", left ? "DiscardLeft" : "DiscardRight",
             srcSize, lines.bitPixels);
  CutBitLines(src, des, srcSize, lines.source, lines.dest, left ? lines.leftPixels : 0, lines.bitPixels);
}

// Waits a while for the source stage's data-ready event (or sleeps when the stage has none).
void WaitForData(plat::Event& ready) {
  if (ready) {
    DWORD status = 0;
    GetPlatformObject()->MyWaitCond(ready, status, kDataWaitMs);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(kDataWaitMs));
  }
}

DWORD ByteLeft(BufferPage& page) { return page.dwByteLeft.load(); }
void TakeByteLeft(BufferPage& page, DWORD n) { page.dwByteLeft.fetch_sub(n); }

// A record refused: logged, with the parameter error.
BOOL Refuse() {
  gErrorCode = STATUS_INVALID_PARAMETER;
  return 0;
}

// A read record without a buffer for a nonzero request.
BOOL RefuseMissingBuffer(const char* reader) {
  DebugPrint(pDebugLog, 1, "%s. pBuffer = NULL: refused", reader);
  return Refuse();
}

// What the reader finds in a side's ring entry.
enum class SideState {
  Data,            // bytes to take
  Wait,            // the stage works on the page and has nothing new
  End,             // everything taken of a page that ended normally
  MultiFeedFirst,  // a multi-feed not yet reported
  MultiFeedEnd,    // a reported multi-feed after which reading does not go on
  Failed,          // the page failed
  Stopped,         // the stage ended without finishing the page
};

struct SideView {
  SideState state = SideState::Wait;
  DWORD avail = 0;  // bytes to take, in multiples of the grain
  bool finished = false;
};

// The state of a side that has finished its page.
SideState FinishedState(const ImageHeader& entry, DWORD error, bool continueAfterMultiFeed, DWORD avail) {
  if (IsMultiFeed(error) && entry.bMultifeedReported.load() == 0) return SideState::MultiFeedFirst;
  if (IsMultiFeed(error) && !continueAfterMultiFeed) return SideState::MultiFeedEnd;
  return avail != 0 ? SideState::Data : SideState::End;
}

// The side's state for a reader taking bytes in multiples of grain (whole lines for the
// flipped reader; a finished page's shorter rest counts as taken).
SideView LookAt(const ImageHeader& entry, WORD src, const std::atomic<DWORD>& stageState, bool continueAfterMultiFeed,
                DWORD grain) {
  for (int look = 0;; ++look) {
    SideView view;
    view.finished = entry.bPageFinish[src].load() != 0;
    const DWORD produced = entry.dwEffective[src].load();
    const DWORD taken = entry.dwTotalOut[src].load();
    view.avail = produced > taken ? produced - taken : 0;
    view.avail -= view.avail % grain;
    const DWORD error = entry.dwError.load();
    if (IsHardError(error)) {
      view.state = SideState::Failed;
      return view;
    }
    if (view.finished) {
      view.state = FinishedState(entry, error, continueAfterMultiFeed, view.avail);
      return view;
    }
    if (view.avail != 0) {
      view.state = SideState::Data;
      return view;
    }
    if (stageState.load() != THREADSTATE_EXIT) return view;
    // The stage has ended: what it produced and marked before ending still counts, so the
    // entry is looked at once more before the page is given up.
    if (look > 0) {
      view.state = SideState::Stopped;
      return view;
    }
  }
}

// Sets the side's end bits: delivered and ended, with paper when the feeder has more, and the
// compressed length in JPEG modes.
void ReportNormalEnd(const ImageHeader& entry, bool jpeg, BYTE& status, DWORD* jpegLength) {
  status |= kSideEnded;
  if (entry.bHasPaper.load() != 0) status |= IOSTATUS_HAS_PAPER;
  if (jpeg && jpegLength != nullptr) *jpegLength = entry.dwJPEGLength;
}

// The reader's part of a side state that ends the call: the status bits, the side's end, the
// page's error; the call's result.
BOOL Conclude(SideState state, ImageHeader& entry, bool continueAfterMultiFeed, bool jpeg, BYTE& status,
              DWORD* jpegLength, std::atomic<DWORD>& pageEnd, const char* reader) {
  if (state == SideState::Stopped) {
    DebugPrint(pDebugLog, 1, "%s - the source stage ended without finishing the page", reader);
    DWORD error = entry.dwError.load();
    if (PageReadOk(error)) entry.dwError.compare_exchange_strong(error, kPipelineStopped);
    state = SideState::Failed;
  }
  switch (state) {
    case SideState::End:
      DebugPrint(pDebugLog, 2, entry.dwError.load() == STATUS_END_OF_PAGE ? "%s - EOP ." : "%s - Page End normaly.",
                 reader);
      ReportNormalEnd(entry, jpeg, status, jpegLength);
      pageEnd = 1;
      return 1;
    case SideState::MultiFeedFirst:
      DebugPrint(pDebugLog, 2, "%s - Multi-feed .", reader);
      entry.bMultifeedReported = 1;
      if (!continueAfterMultiFeed) {
        status |= IOSTATUS_PAGE_END;
        pageEnd = 1;
      }
      gErrorCode = entry.dwError.load();
      return 0;
    case SideState::MultiFeedEnd:
      status |= IOSTATUS_PAGE_END;
      pageEnd = 1;
      return 1;
    case SideState::Failed:
      DebugPrint(pDebugLog, 1, "%s - page error = %d", reader, entry.dwError.load());
      status = static_cast<BYTE>(status & ~IOSTATUS_HAS_PAPER);
      pageEnd = 1;
      gErrorCode = entry.dwError.load();
      return 0;
    case SideState::Data:
    case SideState::Wait:
    case SideState::Stopped:
      break;
  }
  return 1;
}

// A job cancelled with a failure in the side's entry (its reading stage could not take the
// scanner, say) fails the read with that failure; a cancel without one stops the read where
// it stands.
BOOL ConcludeCancel(ImageHeader& entry, BYTE& status, std::atomic<DWORD>& pageEnd, const char* reader) {
  if (!IsHardError(entry.dwError.load())) return 1;
  return Conclude(SideState::Failed, entry, false, false, status, nullptr, pageEnd, reader);
}

// The status of a side whose end has already been delivered: the same end bits again (or
// none for a failed page, whose error the call reports again).
BOOL RepeatEnd(const ImageHeader& entry, bool continueAfterMultiFeed, bool jpeg, IO_Status2& io) {
  const DWORD error = entry.dwError.load();
  if (IsHardError(error)) {
    io.bStatus = static_cast<BYTE>(io.bStatus & ~IOSTATUS_HAS_PAPER);
    gErrorCode = error;
    return 0;
  }
  if (IsMultiFeed(error) && !continueAfterMultiFeed) {
    io.bStatus |= IOSTATUS_PAGE_END;
    return 1;
  }
  ReportNormalEnd(entry, jpeg, io.bStatus, &io.dwJPEGResultLength);
  return 1;
}

// A multi-feed page whose bytes before the multi-feed have all been taken: reported once.
bool ReachedMultiFeed(ImageHeader& entry, WORD src) {
  if (entry.bMultifeed.load() == 0 || entry.bMultifeedReported.load() != 0) return false;
  if (entry.dwTotalOut[src].load() < entry.dwB4Multifeed[src].load()) return false;
  entry.bMultifeedReported = 1;
  gErrorCode = IsMultiFeed(entry.dwError.load()) ? entry.dwError.load() : STATUS_MULTIFEED;
  return true;
}

// One side's read position in its stage ring and its part of the caller's buffer.
struct RingReader {
  ImageHeader* entry = nullptr;
  BufferPage** readPage = nullptr;  // the page set's front or rear read page
  BYTE* out = nullptr;
  DWORD delivered = 0;
};

bool ReadPointerValid(const BufferPage* page) {
  return page != nullptr && page->pOffset != nullptr && page->pCurRead != nullptr && page->pCurRead >= page->pOffset &&
         page->pCurRead < page->pEnd;
}

// The bytes that can be copied at the read position: at most limit, the page's unread bytes
// and the bytes to the page's end.
DWORD Chunk(const RingReader& reader, DWORD limit) {
  BufferPage* page = *reader.readPage;
  if (!ReadPointerValid(page)) return 0;
  const DWORD toEnd = static_cast<DWORD>(page->pEnd - page->pCurRead);
  return std::min({limit, toEnd, ByteLeft(*page)});
}

// Copies n bytes (a Chunk) into the reader's buffer and accounts them; at a page's end the
// read position moves to the start of the ring's next page.
void Take(RingReader& reader, WORD src, DWORD n) {
  BufferPage* page = *reader.readPage;
  std::memcpy(reader.out + reader.delivered, page->pCurRead, n);
  TakeFromRing(*reader.readPage, n);
  reader.entry->dwTotalOut[src].fetch_add(n);
  reader.delivered += n;
}

// The page before page in its ring.
BufferPage* PreviousPage(BufferPage* page, DWORD pageCount) {
  BufferPage* previous = page;
  for (DWORD i = 0; i <= pageCount && previous->pNext != nullptr; ++i) {
    if (previous->pNext == page) return previous;
    previous = previous->pNext;
  }
  return page;
}

// Copies n bytes of whole lines from the read line of page back into out, each step one
// line towards the side's start (onto the previous page's last line at a page's start).
void TakeLinesBackward(PageSet& pages, BufferPage& page, BYTE* out, DWORD n, DWORD line) {
  for (DWORD copied = 0; copied < n; copied += line) {
    std::memcpy(out + copied, page.pCurRead, line);
    TakeByteLeft(page, line);
    if (static_cast<DWORD>(page.pCurRead - page.pOffset) >= line) {
      page.pCurRead -= line;
    } else {
      BufferPage* previous = PreviousPage(&page, pages.dwPageCount);
      pages.pCurReadPage = previous;
      if (previous->size >= line) previous->pCurRead = previous->pEnd - line;
    }
  }
}

// Reverses the order of the whole lines of a block.
void ReverseLines(BYTE* data, DWORD length, DWORD line) {
  if (line == 0 || length < 2 * line) return;
  std::vector<BYTE> swap(line);
  for (DWORD low = 0, high = (length / line - 1) * line; low < high; low += line, high -= line) {
    std::memcpy(swap.data(), data + low, line);
    std::memcpy(data + low, data + high, line);
    std::memcpy(data + high, swap.data(), line);
  }
}

// Swaps the two lines of each whole pair of lines of a block.
void SwapLinePairs(BYTE* data, DWORD length, DWORD line) {
  for (DWORD at = 0; line != 0 && at + 2 * line <= length; at += 2 * line)
    std::swap_ranges(data + at, data + at + line, data + at + line);
}

// Whether a side state ends the call before any bytes move: a failure or multi-feed.
bool Terminal(const SideView& v) {
  return v.state != SideState::Data && v.state != SideState::Wait && v.state != SideState::End;
}

}  // namespace

// ---- the read call ----------------------------------------------------------------------

namespace {

// The record's checks: present, of its size, with a buffer for a nonzero request; the
// outputs cleared.
bool AcceptRecord(IO_Status2* record) {
  if (record == nullptr) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2.IO_Status2 = NULL");
    return Refuse();
  }
  IO_Status2& io = *record;
  if (io.dwSize != kIoStatus2Size) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2.IO_Status2->dwSize = %d, not %d: refused", io.dwSize, kIoStatus2Size);
    return Refuse();
  }
  DebugPrint(
      pDebugLog, 2, "Read_Scan_Ex2.IO_Status2->dwBufferSize = %d, pBuffer = 0x%p, pBufferRear = 0x%p, dwFlags = 0x%08x",
      io.dwBufferSize, static_cast<const void*>(io.pBuffer), static_cast<const void*>(io.pBufferRear), io.dwFlags);
  DebugPrint(pDebugLog, 2, "Read_Scan_Ex2.IO_Status2->status_func  = 0x%p", static_cast<const void*>(io.status_func));
  io.dwReserved1 = 0;
  io.dwEffective = 0;
  io.bStatus = 0;
  io.dwReturnedSize = io.dwBufferSize;
  if (io.dwBufferSize != 0 && io.pBuffer == nullptr) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2.pBuffer = NULL with dwBufferSize = %d: refused", io.dwBufferSize);
    return Refuse();
  }
  return true;
}

}  // namespace

BOOL AppReader::Read(IO_Status2* record) {
  if (!AcceptRecord(record)) return 0;
  IO_Status2& io = *record;
  if (state_.page.load() < 0) {
    DebugPrint(pDebugLog, 1, "Invalid AP page count! Try to Start_Scan...");
    if (!host_.StartPage()) return 0;
  }
  if (!pipe_.entries || state_.page.load() < 0) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2. no page has been started");
    return Refuse();
  }
  const ReadPlan plan = host_.Plan();
  const DeliveredLines lines = LinesOf(plan);
  const ImageHeader& entry = pipe_.entries[RingIndex(state_.pageIndex.load())];
  BOOL result = 0;
  try {
    result = (lines.discard ? ReadAndCut(io, plan) : ReadSide(io, plan, lines.source) != 0) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
  } catch (...) {
    gErrorCode = STATUS_NOT_SUPPORTED;
  }
  ApplyGammaAndDump(io, plan);
  EndContinuousPage(io, plan, result, entry);
  DebugPrint(pDebugLog, 2, "CScanner::Read_Scan_Ex2.dwEffective = %d, bStatus = 0x%02x out = %d", io.dwEffective,
             io.bStatus, result);
  return result;
}

// The side as the job keeps it: from the spill file, flipped from the ring (a three-pass
// rear side, by lines of sourceLine bytes), or from the ring.
BOOL AppReader::ReadSide(IO_Status2& io, const ReadPlan& plan, DWORD sourceLine) {
  if (pipe_.useDisk != 0) {
    DebugPrint(pDebugLog, 2, "Read_Scan_Ex2: Call ReadFromDsik!");
    return ReadDisk(io, plan);
  }
  if (plan.threePass && (state_.page.load() & 1) != 0) return ReadFlipped(io, plan, sourceLine);
  return ReadMemory(io, plan);
}

// With a widened device line the side is read at the device's width into a record of the
// same number of lines, then each line is cut to the application's width.
bool AppReader::ReadAndCut(IO_Status2& io, const ReadPlan& plan) {
  const DeliveredLines lines = LinesOf(plan);
  const bool transferBoth = plan.transferBoth && io.pBufferRear != nullptr;
  const LONG page = state_.page.load();
  const DWORD wholeLines = std::min<DWORD>(io.dwBufferSize / lines.dest, 0xFFFFFFFFu / lines.source);
  const DWORD tempSize = wholeLines * lines.source;  // within 32 bits by the bound above
  std::unique_ptr<BYTE[]> temp(new (std::nothrow) BYTE[std::max<DWORD>(tempSize, 1)]);
  std::unique_ptr<BYTE[]> tempRear;
  if (transferBoth) tempRear.reset(new (std::nothrow) BYTE[std::max<DWORD>(tempSize, 1)]);
  if (temp == nullptr || (transferBoth && tempRear == nullptr)) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return false;
  }
  IO_Status2 record = io;
  record.pBuffer = temp.get();
  record.pBufferRear = tempRear.get();
  record.dwBufferSize = record.dwReturnedSize = tempSize;
  const BOOL read = ReadSide(record, plan, lines.source);
  const ScanParam& ap = plan.ap;
  CutDeliveredLines(temp.get(), io.pBuffer, tempSize, lines, CutsOnTheLeft(plan.uShapeFeeder, ap.ScanMethod, page));
  const DWORD cut = wholeLines * lines.dest;
  PadWith(plan, io.pBuffer + cut, io.dwBufferSize - cut, ReadsRearSide(ap, page));
  if (transferBoth) {
    CutDeliveredLines(tempRear.get(), io.pBufferRear, tempSize, lines, false);
    PadWith(plan, io.pBufferRear + cut, io.dwBufferSize - cut, true);
  }
  io.bStatus = record.bStatus;
  std::memcpy(io.byReserved2, record.byReserved2, sizeof io.byReserved2);
  io.dwReserved1 = record.dwReserved1;
  io.dwFlags = record.dwFlags;
  io.dwJPEGResultLength = record.dwJPEGResultLength;
  io.dwEffective = lines.dest * (record.dwEffective / lines.source);
  return read != 0;
}

// The driver gamma of the models that leave it to the library (compressed data keep their
// bytes), then the delivered bytes into the dump files.
void AppReader::ApplyGammaAndDump(IO_Status2& io, const ReadPlan& plan) {
  const ScanParam& ap = plan.ap;
  const bool transferBoth = plan.transferBoth && io.pBufferRear != nullptr;
  if (plan.driverGamma && plan.gammaFront != nullptr && ap.ScanMode > SCANMODE_HALFTONE && !plan.jpeg &&
      io.dwEffective != 0) {
    const bool rearSide = ReadsRearSide(ap, state_.page.load());
    ApplyDriverGamma(io.pBuffer, io.dwEffective, ap.ScanMode, ap.ColorFilter,
                     rearSide ? plan.gammaRear : plan.gammaFront);
    if (transferBoth) ApplyDriverGamma(io.pBufferRear, io.dwEffective, ap.ScanMode, ap.ColorFilter, plan.gammaRear);
  }
  if (io.dwEffective == 0) return;
  if (state_.dumpName[0] != '\0') DebugSaveFileBin(pDebugLog, 9, state_.dumpName, io.pBuffer, io.dwEffective);
  if (transferBoth && plan.dumpRear != nullptr && plan.dumpRear[0] != '\0')
    DebugSaveFileBin(pDebugLog, 9, plan.dumpRear, io.pBufferRear, io.dwEffective);
}

// A continuous scan ends each page as soon as its end (or its failure) is delivered and
// starts the next one.
void AppReader::EndContinuousPage(IO_Status2& io, const ReadPlan& plan, BOOL result, const ImageHeader& entry) {
  if (!plan.continuousScan) return;
  const bool continueAfterMultiFeed = (plan.ap.ExtScanParam & kExtMultiFeedContinue) != 0;
  const bool endPage = result != 0 ? (io.bStatus & IOSTATUS_PAGE_END) != 0
                                   : entry.dwError.load() != STATUS_MULTIFEED || !continueAfterMultiFeed;
  if (!endPage) return;
  if (host_.StopPage() && host_.InApplicationJob()) {
    host_.StartPage();
  } else {
    io.bStatus = static_cast<BYTE>(io.bStatus & ~IOSTATUS_HAS_PAPER);
  }
}

// ---- memory -----------------------------------------------------------------------------

// One memory read: the side (and with transfer-both the rear side) and where each stands.
struct AppReader::MemoryRead {
  IO_Status2& io;
  const ReadPlan& plan;
  bool transferBoth;
  bool rearSide;  // the side comes from the rear ring
  WORD src;
  DWORD size;
  ImageHeader& entry;
  ImageHeader& rearEntry;
  RingReader front;
  RingReader rear;
  BOOL result = 1;
  SideView view;  // what the last look found of each side
  SideView rearView;
};

const char* AppReader::NameDump() {
  std::snprintf(state_.dumpName, sizeof state_.dumpName, "ImageToAP%ld.raw", static_cast<long>(state_.page.load()));
  return state_.dumpName;
}

BOOL AppReader::ReadFromMemory(IO_Status2* io) { return ReadMemory(*io, host_.Plan()); }

BOOL AppReader::ReadMemory(IO_Status2& io, const ReadPlan& plan) {
  const bool transferBoth = plan.transferBoth && io.pBufferRear != nullptr;
  const bool rearSide = !transferBoth && plan.rearRing && (state_.page.load() & 1) != 0;
  const std::size_t index = RingIndex(state_.pageIndex.load());
  const std::size_t rearIndex = (index + 1) % kImageHeaderCount;
  const DWORD size = io.dwBufferSize;
  DebugPrint(pDebugLog, 2, "APReadFromMemory. bRear = %d, bTransferBoth=%d, dwNextPage = %d", rearSide, transferBoth,
             static_cast<DWORD>(rearIndex));
  DebugPrint(pDebugLog, 2, "APReadFromMemory.dwTotal request size = %d", size);
  if (size == 0) return 1;
  if (io.pBuffer == nullptr) return RefuseMissingBuffer("APReadFromMemory");
  const bool padRear = ReadsRearSide(plan.ap, state_.page.load());
  PageSet* pages = plan.pages;
  if (!pipe_.entries || pages == nullptr || plan.source >= kThreadCount) {
    DebugPrint(pDebugLog, 1, "APReadFromMemory. no source ring");
    gErrorCode = STATUS_INVALID_PARAMETER;
    PadWith(plan, io.pBuffer, size, padRear);
    if (transferBoth) PadWith(plan, io.pBufferRear, size, true);
    return 0;
  }
  ImageHeader& entry = pipe_.entries[index];
  ImageHeader& rearEntry = pipe_.entries[rearIndex];
  MemoryRead r{io,
               plan,
               transferBoth,
               rearSide,
               plan.source,
               size,
               entry,
               rearEntry,
               {&entry, rearSide ? &pages->pRearCurReadPage : &pages->pCurReadPage, io.pBuffer},
               {&rearEntry, &pages->pRearCurReadPage, io.pBufferRear},
               1,
               {},
               {}};
  if (state_.pageEnd.load() != 0) {
    r.result = RepeatEnd(entry, plan.continueAfterMultiFeed, plan.jpeg, io);
    if (transferBoth && !RepeatEnd(rearEntry, plan.continueAfterMultiFeed, false, io)) r.result = 0;
  }
  // The side's state is looked at before each step and once more after the request is met,
  // so that the call that takes a finished page's last bytes also reports its end.
  while (state_.pageEnd.load() == 0) {
    if (pipe_.cancel.load() != 0) {
      DebugPrint(pDebugLog, 2, "APReadFromMemory - cancel");
      r.result = ConcludeCancel(entry, io.bStatus, state_.pageEnd, "APReadFromMemory");
      if (transferBoth && !ConcludeCancel(rearEntry, io.bStatus, state_.pageEnd, "APReadFromMemory")) r.result = 0;
      break;
    }
    DebugPrint(pDebugLog, 4, rearSide ? "APReadFromMemory.***REAR***" : "APReadFromMemory.***FRONT***");
    if (MemoryStep(r) != 0) break;
  }
  if (r.front.delivered < size) PadWith(plan, io.pBuffer + r.front.delivered, size - r.front.delivered, padRear);
  if (transferBoth && r.rear.delivered < size)
    PadWith(plan, io.pBufferRear + r.rear.delivered, size - r.rear.delivered, true);
  return r.result;
}

// One step of a memory read: the sides looked at, then an end concluded, a wait, or a chunk
// taken from each side; nonzero when the call ends.
int AppReader::MemoryStep(MemoryRead& r) {
  const ReadPlan& plan = r.plan;
  const WORD src = r.src;
  SideView& view = r.view;
  view = LookAt(r.entry, src, pipe_.threadState[src], plan.continueAfterMultiFeed, 1);
  DebugPrint(pDebugLog, 4, r.rearSide ? "APReadFromMemory.rear dwAvail = %d" : "APReadFromMemory.front dwAvail = %d",
             view.avail);
  SideView& rearView = r.rearView;
  rearView = SideView{};
  rearView.state = SideState::End;
  if (r.transferBoth) {
    DebugPrint(pDebugLog, 4, "APReadFromMemory.***REAR***");
    rearView = LookAt(r.rearEntry, src, pipe_.threadState[src], plan.continueAfterMultiFeed, 1);
    DebugPrint(pDebugLog, 4, "APReadFromMemory.rear dwAvail = %d", rearView.avail);
  }
  if (Terminal(view) || Terminal(rearView)) {
    // A failure or multi-feed of either side ends the call.
    if (Terminal(view) && !Conclude(view.state, r.entry, plan.continueAfterMultiFeed, plan.jpeg, r.io.bStatus,
                                    &r.io.dwJPEGResultLength, state_.pageEnd, "APReadFromMemory"))
      r.result = 0;
    if (Terminal(rearView) && !Conclude(rearView.state, r.rearEntry, plan.continueAfterMultiFeed, false, r.io.bStatus,
                                        nullptr, state_.pageEnd, "APReadFromMemory"))
      r.result = 0;
    return 1;
  }
  if (view.state == SideState::End && rearView.state == SideState::End) {
    Conclude(SideState::End, r.entry, plan.continueAfterMultiFeed, plan.jpeg, r.io.bStatus, &r.io.dwJPEGResultLength,
             state_.pageEnd, "APReadFromMemory");
    return 1;
  }
  if (std::max(r.front.delivered, r.rear.delivered) >= r.size) return 1;
  if (view.state == SideState::Wait || rearView.state == SideState::Wait) {
    // The front does not run ahead of the rear: both wait for the side that has nothing.
    DebugPrint(pDebugLog, 4, "APReadFromMemory - wait avail data");
    WaitForData(pipe_.dataReady[src]);
    DebugPrint(pDebugLog, 4, "APReadFromMemory - free");
    return 0;
  }
  return TakeMemoryChunk(r);
}

// Each side copies at most the rest of the request; with both sides in the call, a step takes
// as many bytes from each (a side that has ended takes none). Nonzero when the call ends.
int AppReader::TakeMemoryChunk(MemoryRead& r) {
  const WORD src = r.src;
  const SideView& view = r.view;
  const SideView& rearView = r.rearView;
  DebugPrint(pDebugLog, 4, "Source, bPageFinish=%d, dwError=%d, dwEffective=%d, dwTotalOut=%d",
             r.entry.bPageFinish[src].load(), r.entry.dwError.load(), r.entry.dwEffective[src].load(),
             r.entry.dwTotalOut[src].load());
  const bool frontTakes = view.state == SideState::Data;
  const bool rearTakes = r.transferBoth && rearView.state == SideState::Data;
  DWORD n = 0xFFFFFFFFu;
  if (frontTakes) n = Chunk(r.front, std::min(view.avail, r.size - r.front.delivered));
  if (rearTakes) n = std::min(n, Chunk(r.rear, std::min(rearView.avail, r.size - r.rear.delivered)));
  if (n == 0) {
    // The ring holds fewer bytes than the entry counts: wait while the stage works on,
    // fail the page once it has finished.
    if ((!frontTakes || view.finished) && (!rearTakes || rearView.finished)) {
      r.result = Conclude(SideState::Stopped, r.entry, r.plan.continueAfterMultiFeed, r.plan.jpeg, r.io.bStatus,
                          nullptr, state_.pageEnd, "APReadFromMemory");
      return 1;
    }
    WaitForData(pipe_.dataReady[src]);
    return 0;
  }
  bool multiFeed = false;
  if (frontTakes) {
    DebugPrint(pDebugLog, 4, "APReadFromMemory.dwTransfer = %d, pCurRead = 0x%08X", n,
               static_cast<const void*>((*r.front.readPage)->pCurRead));
    Take(r.front, src, n);
    DebugPrint(pDebugLog, 4, "APReadFromMemory.ps->dwByteLeft = %d, imhs->dwTotalOut[%d]=%d",
               ByteLeft(**r.front.readPage), src, r.entry.dwTotalOut[src].load());
    multiFeed = ReachedMultiFeed(r.entry, src);
  }
  if (rearTakes) {
    Take(r.rear, src, n);
    DebugPrint(pDebugLog, 4, "APReadFromMemory.psRear->dwByteLeft = %d, imhsRear->dwTotalOut[%d]=%d",
               ByteLeft(**r.rear.readPage), src, r.rearEntry.dwTotalOut[src].load());
    multiFeed = ReachedMultiFeed(r.rearEntry, src) || multiFeed;
  }
  r.io.dwEffective = std::max(r.front.delivered, r.rear.delivered);
  if (!multiFeed) return 0;
  DebugPrint(pDebugLog, 2, "APReadFromMemory - Multi-feed .");
  r.result = 0;
  return 1;
}

// ---- the flipped side -------------------------------------------------------------------

BOOL AppReader::ReadFlipped(IO_Status2& io, const ReadPlan& plan, DWORD line) {
  const DWORD size = io.dwBufferSize;
  const std::size_t index = RingIndex(state_.pageIndex.load());
  DebugPrint(pDebugLog, 2, "APFlipReadFromMemory. bRear = %d, bTransferBoth=%d, dwNextPage = %d", 1, 0,
             static_cast<DWORD>(index));
  if (size == 0) return 1;
  if (io.pBuffer == nullptr) return RefuseMissingBuffer("APFlipReadFromMemory");
  if (!pipe_.entries || plan.pages == nullptr || plan.source >= kThreadCount || line == 0) {
    DebugPrint(pDebugLog, 1, "APFlipReadFromMemory. no source ring");
    gErrorCode = STATUS_INVALID_PARAMETER;
    PadWith(plan, io.pBuffer, size, true);
    return 0;
  }
  ImageHeader& entry = pipe_.entries[index];
  BOOL result = 1;
  DWORD delivered = 0;
  if (state_.pageEnd.load() != 0) result = RepeatEnd(entry, plan.continueAfterMultiFeed, plan.jpeg, io);
  while (state_.pageEnd.load() == 0) {
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.dwTotal = %d", delivered);
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.ps = 0x%08X", static_cast<const void*>(plan.pages));
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.***FRONT***");
    if (pipe_.cancel.load() != 0) {
      DebugPrint(pDebugLog, 2, "APFlipReadFromMemory - cancel");
      result = ConcludeCancel(entry, io.bStatus, state_.pageEnd, "APFlipReadFromMemory");
      break;
    }
    if (FlipStep(io, plan, entry, line, delivered, result) != 0) break;
  }
  if (delivered < size) PadWith(plan, io.pBuffer + delivered, size - delivered, true);
  return result;
}

// One step of a flipped read: the side looked at, then an end concluded, a wait, or whole
// lines copied from the read line back; nonzero when the call ends.
int AppReader::FlipStep(IO_Status2& io, const ReadPlan& plan, ImageHeader& entry, DWORD line, DWORD& delivered,
                        BOOL& result) {
  const WORD src = plan.source;
  PageSet* pages = plan.pages;
  const DWORD size = io.dwBufferSize;
  const SideView view = LookAt(entry, src, pipe_.threadState[src], plan.continueAfterMultiFeed, line);
  auto stop = [&](SideState state, DWORD* jpegLength) {
    if (!Conclude(state, entry, plan.continueAfterMultiFeed, plan.jpeg, io.bStatus, jpegLength, state_.pageEnd,
                  "APFlipReadFromMemory"))
      result = 0;
    return 1;
  };
  if (view.state != SideState::Data && view.state != SideState::Wait) return stop(view.state, &io.dwJPEGResultLength);
  if (delivered >= size) return 1;
  if (view.state == SideState::Wait) {
    DebugPrint(pDebugLog, 4, "Source, bPageFinish=%d, dwError=%d, dwEffective=%d, dwTotalOut=%d",
               entry.bPageFinish[src].load(), entry.dwError.load(), entry.dwEffective[src].load(),
               entry.dwTotalOut[src].load());
    WaitForData(pipe_.dataReady[src]);
    return 0;
  }
  BufferPage* page = pages->pCurReadPage;
  if (!ReadPointerValid(page) || page->pCurRead + line > page->pEnd) {
    return stop(SideState::Stopped, nullptr);
  }
  // Whole lines within the request, the page's unread bytes and the lines from the page's
  // start up to the read line.
  const DWORD linesOnPage = static_cast<DWORD>(page->pCurRead - page->pOffset) + line;
  DWORD n = std::min({view.avail, size - delivered, ByteLeft(*page), linesOnPage});
  n -= n % line;
  if (n == 0) {
    // The rest of the request holds no whole line.
    if (size - delivered < line) return 1;
    if (view.finished) {
      result = 1;
      return stop(SideState::Stopped, nullptr);
    }
    WaitForData(pipe_.dataReady[src]);
    return 0;
  }
  DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.dwTransfer = %d, pCurRead = 0x%08X", n,
             static_cast<const void*>(page->pCurRead));
  TakeLinesBackward(*pages, *page, io.pBuffer + delivered, n, line);
  entry.dwTotalOut[src].fetch_add(n);
  delivered += n;
  io.dwEffective = delivered;
  DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.ps->dwByteLeft = %d", ByteLeft(*page));
  if (!ReachedMultiFeed(entry, src)) return 0;
  DebugPrint(pDebugLog, 2, "APFlipReadFromMemory - Multi-feed .");
  result = 0;
  return 1;
}

void AppReader::PlaceFlipReadPointer() {
  if (!pipe_.entries) return;
  const ReadPlan plan = host_.Plan();
  const WORD src = plan.source;
  PageSet* pages = plan.pages;
  if (pages == nullptr || src >= kThreadCount || pages->pCurReadPage == nullptr) return;
  const DWORD line = LinesOf(plan).source;
  const ImageHeader& entry = pipe_.entries[RingIndex(state_.pageIndex.load())];
  const DWORD produced = entry.dwEffective[src].load();
  DebugPrint(pDebugLog, 2, "PlaceFlipReadPointer, dwEffective = %d, dwBytesPerLine = %d", produced, line);
  if (line == 0 || produced < line) return;
  // The start of the side's last whole line.
  DWORD skip = (produced / line - 1) * line;
  BufferPage* page = pages->pCurReadPage;
  if (page->pCurRead == nullptr) page->pCurRead = page->pOffset;
  // Each step moves to the next page; a ring is never walked more than twice.
  for (DWORD step = 0; skip != 0 && step <= 2 * pages->dwPageCount + 1; ++step) {
    const DWORD toEnd = static_cast<DWORD>(page->pEnd - page->pCurRead);
    if (skip < toEnd) {
      page->pCurRead += skip;
      skip = 0;
      break;
    }
    skip -= toEnd;
    if (page->pNext == nullptr) break;
    page = page->pNext;
    page->pCurRead = page->pOffset;
  }
  pages->pCurReadPage = page;
}

// ---- disk -------------------------------------------------------------------------------

// One disk read: the side's file and entry, the block buffers and where the call stands.
struct AppReader::DiskRead {
  IO_Status2& io;
  const ReadPlan& plan;
  DWORD size;
  bool transferBoth;
  bool fileRear;   // the side's file: the rear one for the rear side of a page read in one pass
  bool gammaRear;  // the side takes the rear's pad colour
  DWORD index;
  DWORD rearIndex;
  DWORD blockSize;
  BYTE* block;
  BYTE* blockRear;
  bool direct;  // the side goes straight into the caller's buffer
  std::vector<BYTE> raw;
  std::vector<BYTE> rgb;  // RGB lines between a colour-space conversion and the processing
  BOOL result = 1;
  DWORD delivered = 0;
};

BOOL AppReader::ReadFromDisk(IO_Status2* io) { return ReadDisk(*io, host_.Plan()); }

BOOL AppReader::ReadDisk(IO_Status2& io, const ReadPlan& plan) {
  const DWORD size = io.dwBufferSize;
  if (size == 0) return 1;
  if (io.pBuffer == nullptr) return RefuseMissingBuffer("APReadFromDisk");
  const LONG page = state_.page.load();
  const bool transferBoth = plan.transferBoth && io.pBufferRear != nullptr;
  const DWORD index = static_cast<DWORD>(RingIndex(state_.pageIndex.load()));
  DiskRead d{io,
             plan,
             size,
             transferBoth,
             !transferBoth && plan.rearRing && (page & 1) != 0,
             ReadsRearSide(plan.ap, page),
             index,
             static_cast<DWORD>((index + 1) % kImageHeaderCount),
             pipe_.spillBlockSize,
             pipe_.spillFront.pBlockBuffer.get(),
             pipe_.spillRear.pBlockBuffer.get(),
             !plan.resize && !plan.packs && !plan.yccToRgb && !plan.rgbToYcc && !transferBoth,
             {},
             {}};
  if (!pipe_.entries || d.block == nullptr || d.blockSize == 0 || (transferBoth && d.blockRear == nullptr))
    return FailWithoutBlock(io, plan, index, d.gammaRear);
  // A block state that does not fit the block counts as empty.
  if (pipe_.spillOffset > d.blockSize || pipe_.spillBytesLeft > d.blockSize - pipe_.spillOffset) {
    pipe_.spillOffset = 0;
    pipe_.spillBytesLeft = 0;
  }
  if (plan.resize) KeepHistories(plan);
  bool cancelled = false;
  while (d.delivered < size) {
    if (CancelDisk(d)) {
      cancelled = true;
      break;
    }
    if (DeliverFromBlock(d)) continue;
    if (state_.pageEnd.load() != 0 || !d.result) break;
    if (!(d.direct ? ReadDirect(d) : RefillBlocks(d))) break;
  }
  if (!cancelled) cancelled = CancelDisk(d);
  ConcludeDisk(d, cancelled);
  return d.result;
}

// A cancel ends the side where it stands, as it does in memory: what the block still holds
// (the side's last lines and its end, perhaps) is not handed out, and the side's end is not
// reported. A side whose end has been delivered already keeps it, and a call that has
// failed (a multi-feed told) keeps its failure. True when the call ends by the cancel.
bool AppReader::CancelDisk(DiskRead& d) {
  if (pipe_.cancel.load() == 0 || !d.result) return false;
  if (state_.pageEnd.load() != 0 && pipe_.spillBytesLeft == 0) return false;
  DebugPrint(pDebugLog, 2, "APReadFromDisk - cancel");
  pipe_.spillOffset = 0;
  pipe_.spillBytesLeft = 0;
  state_.pageEnd = 0;
  d.result = ConcludeCancel(pipe_.entries[d.index], d.io.bStatus, state_.pageEnd, "APReadFromDisk");
  if (d.transferBoth && !ConcludeCancel(pipe_.entries[d.rearIndex], d.io.bStatus, state_.pageEnd, "APReadFromDisk"))
    d.result = 0;
  return true;
}

// The read without the spill blocks: the page fails for memory, the caller's buffers are
// padded.
BOOL AppReader::FailWithoutBlock(IO_Status2& io, const ReadPlan& plan, DWORD index, bool gammaRear) {
  DebugPrint(pDebugLog, 1, "APReadFromDisk. no block buffer");
  if (pipe_.entries) {
    DWORD error = pipe_.entries[index].dwError.load();
    if (PageReadOk(error)) pipe_.entries[index].dwError.compare_exchange_strong(error, STATUS_OUT_OF_MEMORY);
  }
  gErrorCode = STATUS_OUT_OF_MEMORY;
  PadWith(plan, io.pBuffer, io.dwBufferSize, gammaRear);
  if (plan.transferBoth && io.pBufferRear != nullptr) PadWith(plan, io.pBufferRear, io.dwBufferSize, true);
  return 0;
}

// The sides' interpolation histories, as the resize stage keeps them.
void AppReader::KeepHistories(const ReadPlan& plan) {
  const DWORD history = static_cast<DWORD>(std::min<double>(std::ceil(plan.yRate) * 2 * plan.srcLine, 0xFFFFFFFFu));
  if (plan.resizeFront != nullptr && plan.resizeFront->history == nullptr && plan.historyFront != nullptr) {
    plan.resizeFront->history = plan.historyFront;
    plan.resizeFront->dwHistoryCapacity = history;
  }
  if (plan.resizeRear != nullptr && plan.resizeRear->history == nullptr && plan.historyRear != nullptr) {
    plan.resizeRear->history = plan.historyRear;
    plan.resizeRear->dwHistoryCapacity = history;
  }
}

// The rest of the current block into the caller's buffers; false when the block is empty.
bool AppReader::DeliverFromBlock(DiskRead& d) {
  if (pipe_.spillBytesLeft == 0) return false;
  const DWORD n = std::min(d.size - d.delivered, pipe_.spillBytesLeft);
  std::memcpy(d.io.pBuffer + d.delivered, d.block + pipe_.spillOffset, n);
  if (d.transferBoth) std::memcpy(d.io.pBufferRear + d.delivered, d.blockRear + pipe_.spillOffset, n);
  pipe_.spillOffset += n;
  pipe_.spillBytesLeft -= n;
  d.delivered += n;
  d.io.dwEffective = d.delivered;
  return true;
}

// A side the application takes as its file holds it goes straight into the caller's buffer,
// in reads as large as the request; false when the call ends.
bool AppReader::ReadDirect(DiskRead& d) {
  DWORD got = 0;
  BYTE status = 0;
  DWORD jpegLength = 0;
  if (!GetImageFromDisk(d.plan, d.io.pBuffer + d.delivered, d.size - d.delivered, &got, &status, &jpegLength, d.index,
                        d.fileRear))
    d.result = 0;
  d.delivered += got;
  d.io.dwEffective = d.delivered;
  // A read that brought nothing without ending the side (a cancel) ends the call.
  return got != 0 || state_.pageEnd.load() != 0;
}

// The next block of the side (and of the rear side with transfer-both); false when the call
// ends.
bool AppReader::RefillBlocks(DiskRead& d) {
  const ReadPlan& plan = d.plan;
  pipe_.spillOffset = 0;
  DWORD produced = 0;
  BYTE frontStatus = 0;
  ResizeSide* side = d.fileRear ? plan.resizeRear : plan.resizeFront;
  if (!RefillBlock(d, d.fileRear, d.index, d.block, side, d.gammaRear, produced, frontStatus)) d.result = 0;
  if (d.transferBoth) {
    // The rear block follows the front's; the page ends when both sides have ended, or
    // when either ended other than normally.
    const bool frontEnded = state_.pageEnd.load() != 0;
    state_.pageEnd = 0;
    DWORD producedRear = 0;
    BYTE rearStatus = 0;
    if (!RefillBlock(d, true, d.rearIndex, d.blockRear, plan.resizeRear, true, producedRear, rearStatus)) d.result = 0;
    const bool rearEnded = state_.pageEnd.load() != 0;
    const bool frontAbnormal = frontEnded && (frontStatus & IOSTATUS_PAGE_DELIVERED) == 0;
    const bool rearAbnormal = rearEnded && (rearStatus & IOSTATUS_PAGE_DELIVERED) == 0;
    state_.pageEnd = (frontEnded && rearEnded) || frontAbnormal || rearAbnormal ? 1 : 0;
    const DWORD length = std::max(produced, producedRear);
    PadWith(plan, d.block + produced, length - produced, false);
    PadWith(plan, d.blockRear + producedRear, length - producedRear, true);
    produced = length;
  }
  pipe_.spillBytesLeft = produced;
  // A block that brought nothing without ending the side (a cancel) ends the call.
  return produced != 0 || state_.pageEnd.load() != 0;
}

// Fills target with one block of the side: the raw bytes from its spill file, packed,
// converted and processed into the application's lines as the job asks, in the order of the
// stages that would run in memory.
BOOL AppReader::RefillBlock(DiskRead& d, bool rearFile, DWORD entryIndex, BYTE* target, ResizeSide* side,
                            bool rearTables, DWORD& produced, BYTE& status) {
  const ReadPlan& plan = d.plan;
  produced = 0;
  ImageHeader& entry = pipe_.entries[entryIndex];
  auto failPage = [&](DWORD error) {
    entry.dwError = error;
    state_.pageEnd = 1;
    gErrorCode = error;
    return 0;
  };
  const bool converts = plan.yccToRgb || plan.rgbToYcc;
  const DWORD rgbLine = 3 * plan.colourPixels;
  // A YCbCr line pair: the device's, or the groups of mode 6's pixels.
  const DWORD groupRow = plan.rgbToYcc ? 6 * ((plan.groupPixels + 1) / 2) : 6 * (plan.colourPixels / 2);
  if (converts && (groupRow == 0 || d.blockSize < (plan.yccToRgb ? 2 * rgbLine : groupRow)))
    return failPage(STATUS_INVALID_PARAMETER);
  std::vector<BYTE>& held = state_.heldLine[rearFile ? 1 : 0];
  // Where the processing's lines go, and how many bytes of them: the block, or for mode 6
  // the RGB lines of as many line pairs as the block takes in groups, less the line held.
  BYTE* lines = target;
  DWORD room = d.blockSize;
  if (plan.rgbToYcc) {
    const DWORD pairs = d.blockSize / groupRow;
    room = pairs * 2 * rgbLine - static_cast<DWORD>(held.size());  // less than a pair is held
    d.rgb.resize(room);
    lines = d.rgb.data();
  }
  DWORD wanted = room;
  BYTE* into = lines;
  if (plan.resize) {
    // Processing needs its line and the job's processing state.
    if (plan.srcLine == 0 || side == nullptr || plan.chainWork == nullptr) return failPage(STATUS_INVALID_PARAMETER);
    ULONGLONG rawLines = ChainSourceLineLimit(plan.chain, *side, room);
    if (rawLines == 0) rawLines = std::max<ULONGLONG>(1, static_cast<ULONGLONG>(std::ceil(plan.yRate)));
    rawLines = std::clamp<ULONGLONG>(rawLines, 1, std::max<ULONGLONG>(1, kMaxRawChunk / plan.srcLine));
    // YCbCr comes in line pairs.
    if (plan.yccToRgb) rawLines = std::max<ULONGLONG>(2, rawLines - rawLines % 2);
    wanted = static_cast<DWORD>(plan.yccToRgb ? rawLines / 2 * groupRow : rawLines * plan.srcLine);
    // Lines the side's source lines already make come first: a block they fill takes no
    // new source lines, so that its history still holds the lines they are made from. A
    // block that cannot take one line of the side cannot carry the side.
    if (plan.chain.bInterpolation) {
      const ULONGLONG fitting = ChainLinesFitting(plan.chain, room);
      if (fitting == 0) {
        DebugPrint(pDebugLog, 1, "APReadFromDisk. a block of %d bytes has no room for a resized line", room);
        return failPage(STATUS_NOT_SUPPORTED);
      }
      if (ChainLinesReady(plan.chain, *side) >= fitting) wanted = 0;
    }
  } else if (plan.yccToRgb) {
    wanted = room / (2 * rgbLine) * groupRow;
  }
  if (plan.resize || plan.yccToRgb) {
    try {
      d.raw.resize(wanted);
    } catch (const std::bad_alloc&) {
      return failPage(STATUS_OUT_OF_MEMORY);
    }
    into = d.raw.data();
  }
  DWORD got = 0;
  DWORD jpegLength = 0;
  const BOOL ok = GetImageFromDisk(plan, into, wanted, &got, &status, &jpegLength, entryIndex, rearFile);
  if (plan.packs && got != 0) {
    const DWORD deviceLine = LineBytesOf(plan.fw);
    if (deviceLine != 0 && !PackLineSequential(into, into, got - got % deviceLine, plan.fw.PixelNum))
      return failPage(STATUS_OUT_OF_MEMORY);
  }
  const BYTE* source = into;
  DWORD length = got;
  if (plan.yccToRgb) {
    BYTE* rgb = target;
    if (plan.resize) {
      d.rgb.resize(std::size_t{got / groupRow} * 2 * rgbLine);
      rgb = d.rgb.data();
    }
    length = YCbCrLinesToRgb(into, rgb, got, plan.colourPixels, plan.ycc);
    // A side read from its end came in line pairs, last pair first: each pair's lines too.
    if (ReadsFromEnd(plan, rearFile)) SwapLinePairs(rgb, length, rgbLine);
    source = rgb;
  }
  if (plan.resize) {
    const DWORD whole = length - length % plan.srcLine;
    bool failed = false;
    length = std::min(
        RunImageChain(plan.chain, *side, source, whole, lines, room, rearTables, *plan.chainWork, &failed), room);
    if (failed) return failPage(STATUS_OUT_OF_MEMORY);
    side->dwCurSrcLine += whole / plan.srcLine;
    // At the side's end the lines that waited for a line below them (the resize's, the
    // error diffusion's) are its last. Those the block cannot take go in the next block,
    // and the side ends there (a side that has failed ends here all the same).
    if (state_.pageEnd.load() != 0) {
      bool cut = false;
      bool owed = false;
      length += FinishImageChain(plan.chain, *side, lines + length, room - length, &cut, rearTables, &owed);
      if (cut) return failPage(STATUS_OUT_OF_MEMORY);
      if (owed && !IsHardError(entry.dwError.load())) {
        if (length == 0) {
          DebugPrint(pDebugLog, 1, "APReadFromDisk. the side's last resized lines have no room in a block of %d bytes",
                     room);
          return failPage(STATUS_NOT_SUPPORTED);
        }
        state_.pageEnd = 0;
      }
    }
  }
  if (plan.rgbToYcc) {
    // A line widened to the device's pixel bound is cut to the application's pixels on the
    // side's own side.
    const bool left = !rearFile && CutsOnTheLeft(plan.uShapeFeeder, plan.ap.ScanMethod, state_.page.load());
    produced = PairHeldLines(plan, held, lines, length, target, left ? plan.frontLeftPixels : 0);
  } else {
    produced = length;
  }
  return ok;
}

// Mode 6: the held line and a block's RGB lines into YCbCr groups of the application's
// pixels from pixel first, as many whole line pairs as there are. A line left over waits for
// the next block's first; once the side has ended it is its own partner and a part line is
// dropped, as the colour-space stage does.
DWORD AppReader::PairHeldLines(const ReadPlan& plan, std::vector<BYTE>& held, const BYTE* lines, DWORD length,
                               BYTE* target, DWORD first) {
  if (!held.empty()) {
    held.insert(held.end(), lines, lines + length);
    lines = held.data();
    length = static_cast<DWORD>(held.size());
  }
  const DWORD pair = 6 * plan.colourPixels;
  const DWORD paired = state_.pageEnd.load() != 0 ? length : length - length % pair;
  const DWORD produced = RgbLinesToYCbCr(lines, target, paired, plan.colourPixels, first, plan.groupPixels, plan.ycc);
  std::vector<BYTE> rest(lines + paired, lines + length);
  if (state_.pageEnd.load() != 0) rest.clear();
  held.swap(rest);
  return produced;
}

// The side's end is reported once the block it ended in has been delivered; the rest of the
// caller's buffers takes the pad colour.
void AppReader::ConcludeDisk(DiskRead& d, bool cancelled) {
  if (!cancelled && state_.pageEnd.load() != 0 && pipe_.spillBytesLeft == 0) {
    const ImageHeader& entry = pipe_.entries[d.index];
    if (!RepeatEnd(entry, d.plan.continueAfterMultiFeed, d.plan.jpeg, d.io)) d.result = 0;
    if (d.transferBoth && IsHardError(pipe_.entries[d.rearIndex].dwError.load())) {
      d.io.bStatus = static_cast<BYTE>(d.io.bStatus & ~IOSTATUS_HAS_PAPER);
      d.result = 0;
    }
  }
  if (d.delivered < d.size) {
    PadWith(d.plan, d.io.pBuffer + d.delivered, d.size - d.delivered, d.gammaRear);
    if (d.transferBoth) PadWith(d.plan, d.io.pBufferRear + d.delivered, d.size - d.delivered, true);
  }
}

// The rear side of a three-pass feeder is read from its spill file's end, line by line.
bool AppReader::ReadsFromEnd(const ReadPlan& plan, bool rearFile) const {
  return !rearFile && plan.threePass && (state_.page.load() & 1) != 0;
}

BOOL AppReader::GetImageFromDisk(const ReadPlan& plan, BYTE* dest, DWORD length, DWORD* read, BYTE* statusOut,
                                 DWORD* jpegLength, DWORD index, bool rear) {
  DWORD got = 0;
  BYTE status = 0;
  BOOL result = 1;
  if (!pipe_.entries || (dest == nullptr && length != 0)) {
    if (read != nullptr) *read = 0;
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  ImageHeader& entry = pipe_.entries[index % kImageHeaderCount];
  const WORD src = THREADID_DATAIN;  // the reading stage stores the spill files
  const bool reversed = ReadsFromEnd(plan, rear);
  // YCbCr from the device comes in line pairs, which a side read from its end takes whole.
  const DWORD line = plan.yccToRgb ? 6 * (plan.colourPixels / 2) : LineBytesOf(plan.fw);
  const bool continueAfterMultiFeed = plan.continueAfterMultiFeed;
  // The side's state is looked at once more after the request is met, so that the block
  // with a finished page's last bytes also ends the side.
  while (state_.pageEnd.load() == 0) {
    if (pipe_.cancel.load() != 0) {
      DebugPrint(pDebugLog, 2, "GetImageFromDisk - cancel");
      result = ConcludeCancel(entry, status, state_.pageEnd, "GetImageFromDisk");
      break;
    }
    const SideView view = LookAt(entry, src, pipe_.threadState[src], continueAfterMultiFeed, 1);
    DebugPrint(pDebugLog, 4, "APReadFromDisk.dwAvail = %d", view.avail);
    if (view.state != SideState::Data && view.state != SideState::Wait) {
      result = Conclude(view.state, entry, continueAfterMultiFeed, plan.jpeg, status, jpegLength, state_.pageEnd,
                        "GetImageFromDisk");
      break;
    }
    if (got >= length) break;
    if (view.state == SideState::Wait) {
      DebugPrint(pDebugLog, 4, "GetImageFromDisk - wait avail data");
      WaitForData(pipe_.dataReady[src]);
      DebugPrint(pDebugLog, 4, "GetImageFromDisk - free");
      DebugPrint(pDebugLog, 4, "GetImageFromDisk.imhs=0x%08X, dwAvail = %d", static_cast<const void*>(&entry),
                 entry.dwEffective[src].load() - entry.dwTotalOut[src].load());
      continue;
    }
    const DWORD n = ReadSpillChunk(entry, rear, reversed, line, view.avail, length - got, dest + got);
    if (n == 0) {
      entry.dwError = kSpillReadFailed;
      result = Conclude(SideState::Failed, entry, continueAfterMultiFeed, plan.jpeg, status, nullptr, state_.pageEnd,
                        "GetImageFromDisk");
      break;
    }
    got += n;
    if (ReachedMultiFeed(entry, src)) {
      DebugPrint(pDebugLog, 2, "GetImageFromDisk - Multi-feed .");
      result = 0;
      break;
    }
  }
  if (read != nullptr) *read = got;
  if (statusOut != nullptr) {
    *statusOut |= status;
    if (IsHardError(entry.dwError.load())) *statusOut = static_cast<BYTE>(*statusOut & ~IOSTATUS_HAS_PAPER);
  }
  DebugPrint(pDebugLog, 4, "APReadFromDisk.IO_Status2 Out");
  return result;
}

// Reads the side's next bytes from its spill file into dest: at most avail and room, whole
// lines from the end of what is unread for a side read from its end; the bytes read and
// accounted, 0 when the file could not be read.
DWORD AppReader::ReadSpillChunk(ImageHeader& entry, bool rear, bool reversed, DWORD line, DWORD avail, DWORD room,
                                BYTE* dest) {
  const WORD src = THREADID_DATAIN;
  SpillFile& file = rear ? pipe_.spillRear : pipe_.spillFront;
  DWORD n = std::min(avail, room);
  const DWORD taken = entry.dwTotalOut[src].load();
  ULONGLONG offset = taken;
  if (reversed) {
    if (line != 0 && n >= line) n -= n % line;
    offset = ULONGLONG{entry.dwEffective[src].load()} - taken - n;
    DebugPrint(pDebugLog, 4, "dwReadOffset = %u", static_cast<DWORD>(offset));
  }
  CPlatform* platform = GetPlatformObject();
  DWORD lockStatus = 0;
  const bool locked = platform->MyLockMutex(file.hMutex, lockStatus, true);
  const bool ok = locked && platform->ReadFromFile(file.szPath, offset, n, dest);
  if (locked) platform->MyUnlockMutex(file.hMutex, lockStatus);
  if (!ok) {
    DebugPrint(pDebugLog, 1, "GetImageFromDisk. read of %d bytes at %I64u failed", n, offset);
    return 0;
  }
  if (reversed) ReverseLines(dest, n, line);
  entry.dwTotalOut[src].fetch_add(n);
  DebugPrint(pDebugLog, 4, "APReadFromDisk.imhs->dwTotalOut[%d]=%d", src, entry.dwTotalOut[src].load());
  return n;
}

// ---- cutting and padding ----------------------------------------------------------------

void AppReader::CutLines(const BYTE* src, BYTE* des, DWORD srcSize, DWORD srcLine, DWORD desLine, DWORD leftBytes) {
  const char* name = leftBytes != 0 ? "DiscardLeft" : "DiscardRight";
  DebugPrint(pDebugLog, 4, "  =>%s, dwSrcBufSize = %d, dwSrcBytesPerLine=%d, dwDesBytesPerLine=%d", name, srcSize,
             srcLine, desLine);
  if (src == nullptr || des == nullptr || srcLine == 0) return;
  const DWORD keep = std::min(desLine, srcLine);
  const DWORD skip = std::min(leftBytes, srcLine - keep);
  DWORD in = 0;
  for (; srcSize - in >= srcLine; in += srcLine, des += keep) std::memcpy(des, src + in + skip, keep);
  if (in < srcSize) {
    DebugPrint(pDebugLog, 1, "  %s. BUFFER NOT ALIGNED!!", name);
    std::memcpy(des, src + in, std::min(srcSize - in, keep));
  }
}

void AppReader::Pad(BYTE* buffer, DWORD size, bool rear) { PadWith(host_.Plan(), buffer, size, rear); }

void AppReader::PadWith(const ReadPlan& plan, BYTE* buffer, DWORD size, bool rear) {
  DebugPrint(pDebugLog, 4, "CScanner::DoPadding, dwSize = %d, bRear = %d", size, rear);
  if (buffer == nullptr || size == 0) return;
  BYTE pad[3] = {};
  for (std::size_t i = 0; i < 3 && plan.pad != nullptr; ++i) pad[i] = plan.pad[(rear ? 3 : 0) + i];
  switch (plan.ap.ScanMode) {
    case SCANMODE_COLOR_3:
    case SCANMODE_COLOR:
      // Whole pixels only; a remainder of one or two bytes keeps its content.
      for (DWORD i = 0; size - i >= 3; i += 3) std::memcpy(buffer + i, pad, 3);
      break;
    case SCANMODE_YCBCR: {
      // One 2 x 2 group of the pad colour, repeated; a shorter rest takes the group's first
      // bytes.
      BYTE rgb[4][3];
      for (auto& pixel : rgb) std::memcpy(pixel, pad, 3);
      const LONG k[3] = {plan.ycc[0], plan.ycc[1], plan.ycc[2]};
      BYTE group[6];
      RgbToYCbCrGroup(rgb, k, group);
      for (DWORD i = 0; i < size; i += sizeof group)
        std::memcpy(buffer + i, group, std::min<DWORD>(sizeof group, size - i));
      break;
    }
    default:
      std::memset(buffer, pad[0], size);
      break;
  }
}
