// The application's reads of a page side. Each read call runs on the application's thread:
// it takes the bytes the last pipeline stage produced from that stage's page ring (or, in
// disk mode, reads the device's bytes from the spill file and processes them itself), waits
// while the pipeline has not produced them yet, cuts the pixels added for the device's pixel
// bound, applies the driver gamma where the model needs it, fills the rest of the caller's
// buffer with the pad colour once the side has ended, and reports the side's end, the paper
// state and a multi-feed in the status byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "devcore/os/Platform.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/scanner/Scanner.h"

namespace {

// The page's error when its source stage ended without finishing the page, or left its
// ring in a state the reader cannot follow.
constexpr DWORD kPipelineStopped = STATUS_WAIT_FAILED;
// The page's error when its spill file could not be read.
constexpr DWORD kSpillReadFailed = STATUS_SYSTEM_OBJECT_FAILED;

constexpr DWORD kIoStatus2Size = sizeof(IO_Status2);
constexpr DWORD kReadScanExFlags = 0x40000000;  // the record was built by Read_Scan_Ex
constexpr BYTE kSideEnded = IOSTATUS_PAGE_DELIVERED | IOSTATUS_PAGE_END;
// The rear side's three gamma tables follow the front's.
constexpr std::size_t kRearGammaOffset = 256 * (kGammaChannelCount / 2);
constexpr std::size_t kRearPadOffset = kPadValueCount / 2;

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
// widened for the device's pixel bound (the read path then cuts each line to the
// application's width), else at the application's.
struct DeliveredLines {
  DWORD source = 0;  // bytes of a line as the stage delivers it
  DWORD dest = 0;    // bytes of a line as the application gets it
  bool discard = false;
};

DeliveredLines LinesOf(const ScanParam& ap, const ScanParam& fw, const ModePixelBound* bounds) {
  DeliveredLines lines;
  lines.source = lines.dest = LineBytesOf(ap);
  if (ap.ScanMode >= kScanModeCount || bounds[ap.ScanMode].bDiscard == 0) return lines;
  const ModePixelBound& bound = bounds[ap.ScanMode];
  const DWORD pixels = bound.dwAPPixelNum != 0 ? bound.dwAPPixelNum : ap.PixelNum;
  DWORD source = DWORD{ap.BitsPerPixel} * fw.PixelNum / 8;
  DWORD dest = DWORD{ap.BitsPerPixel} * pixels / 8;
  // YCbCr comes in groups of two lines.
  if (ap.ScanMode == SCANMODE_YCBCR) {
    source *= 2;
    dest *= 2;
  }
  // A device line no wider than the application's leaves nothing to cut.
  if (dest == 0 || source <= dest) return lines;
  lines.source = source;
  lines.dest = dest;
  lines.discard = true;
  return lines;
}

// The page set the application reads: that of THREADID_APREAD's source stage.
PageSet* SourcePages(const ThreadParam& reader, PageSet* sets) {
  if (reader.pInBuf != nullptr) return reader.pInBuf;
  return reader.wSrcID < kThreadCount ? &sets[reader.wSrcID] : nullptr;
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

// A read record without a buffer for a nonzero request.
BOOL RefuseMissingBuffer(const char* reader) {
  DebugPrint(pDebugLog, 1, "%s. pBuffer = NULL: refused", reader);
  gErrorCode = STATUS_INVALID_PARAMETER;
  return 0;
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
      if (IsMultiFeed(error) && entry.bMultifeedReported.load() == 0) {
        view.state = SideState::MultiFeedFirst;
      } else if (IsMultiFeed(error) && !continueAfterMultiFeed) {
        view.state = SideState::MultiFeedEnd;
      } else {
        view.state = view.avail != 0 ? SideState::Data : SideState::End;
      }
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
      DebugPrint(pDebugLog, 2, entry.dwError.load() == STATUS_END_OF_PAGE ? "%s - EOP ." : "%s - Page End normaly.", reader);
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

// Cuts each source line to its destination width, keeping the line's last bytes (left) or
// its first (right); what remains of a partial last line is copied from its start.
void CutLines(const BYTE* src, BYTE* des, DWORD srcSize, DWORD srcLine, DWORD desLine, bool left) {
  const char* name = left ? "DiscardLeft" : "DiscardRight";
  DebugPrint(pDebugLog, 4, "  =>%s, dwSrcBufSize = %d, dwSrcBytesPerLine=%d, dwDesBytesPerLine=%d", name, srcSize,
             srcLine, desLine);
  if (src == nullptr || des == nullptr || srcLine == 0) return;
  const DWORD keep = std::min(desLine, srcLine);
  const DWORD skip = left ? srcLine - keep : 0;
  DWORD in = 0;
  for (; srcSize - in >= srcLine; in += srcLine, des += keep) std::memcpy(des, src + in + skip, keep);
  if (in < srcSize) {
    DebugPrint(pDebugLog, 1, "  %s. BUFFER NOT ALIGNED!!", name);
    std::memcpy(des, src + in, std::min(srcSize - in, keep));
  }
}

}  // namespace

// ---- the read calls ----------------------------------------------------------------------

BOOL CScanner::Read_Scan_Ex(IO_Status* pIoStatus) {
  if (pIoStatus == nullptr) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex.IO_Status = NULL");
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  IO_Status2 io{};
  io.dwSize = kIoStatus2Size;
  io.dwFlags = kReadScanExFlags;
  io.pBuffer = pIoStatus->pBuffer;
  io.dwBufferSize = pIoStatus->dwRequestSize;
  FW.ScanParam.ExtScanParam = static_cast<WORD>(FW.ScanParam.ExtScanParam & ~kExtTransferBoth);
  const BOOL result = Read_Scan_Ex2(&io);
  const DWORD line = LineBytesOf(AP.ScanParam);
  pIoStatus->dwEffectiveSize = io.dwEffective;
  pIoStatus->dwLineCount = line != 0 ? io.dwEffective / line : 0;
  return result;
}

BOOL CScanner::Read_Scan_Ex2(IO_Status2* pIoStatus2) {
  if (pIoStatus2 == nullptr) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2.IO_Status2 = NULL");
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  IO_Status2& io = *pIoStatus2;
  if (io.dwSize != kIoStatus2Size) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2.IO_Status2->dwSize = %d, not %d: refused", io.dwSize, kIoStatus2Size);
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  DebugPrint(pDebugLog, 2, "Read_Scan_Ex2.IO_Status2->dwBufferSize = %d, pBuffer = 0x%p, pBufferRear = 0x%p, dwFlags = 0x%08x",
             io.dwBufferSize, static_cast<const void*>(io.pBuffer), static_cast<const void*>(io.pBufferRear),
             io.dwFlags);
  DebugPrint(pDebugLog, 2, "Read_Scan_Ex2.IO_Status2->status_func  = 0x%p", static_cast<const void*>(io.status_func));
  io.dwReserved1 = 0;
  io.dwEffective = 0;
  io.bStatus = 0;
  io.dwReturnedSize = io.dwBufferSize;
  if (io.dwBufferSize != 0 && io.pBuffer == nullptr) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2.pBuffer = NULL with dwBufferSize = %d: refused", io.dwBufferSize);
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }

  if (dwAPPage.load() < 0) {
    DebugPrint(pDebugLog, 1, "Invalid AP page count! Try to Start_Scan...");
    if (!Start_Scan()) return 0;
  }
  if (!pImageHeader || dwAPPage.load() < 0) {
    DebugPrint(pDebugLog, 1, "Read_Scan_Ex2. no page has been started");
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }

  const ScanParam& ap = AP.ScanParam;
  const bool transferBoth = TransferBoth() && io.pBufferRear != nullptr;
  const bool oddPage = (dwAPPage.load() & 1) != 0;
  const bool rearSide = ReadsRearSide(ap, dwAPPage.load());
  const DeliveredLines lines = LinesOf(ap, FW.ScanParam, m_ModeBound);

  auto readSide = [&](IO_Status2* record) -> BOOL {
    if (m_bUseDisk != 0) {
      DebugPrint(pDebugLog, 2, "Read_Scan_Ex2: Call ReadFromDsik!");
      return APReadFromDisk(record);
    }
    if (scanVar.b3passDuplex != 0 && oddPage) return APFlipReadFromMemory(record, lines.source);
    return APReadFromMemory(record);
  };

  // With a widened device line the side is read at the device's width into a record of the
  // same number of lines, then each line is cut to the application's width.
  auto readAndCut = [&]() -> bool {
    const DWORD wholeLines = std::min<DWORD>(io.dwBufferSize / lines.dest, 0xFFFFFFFFu / lines.source);
    const DWORD tempSize = wholeLines * lines.source;  // within 32 bits by the bound above
    std::unique_ptr<BYTE[]> temp(new (std::nothrow) BYTE[std::max<DWORD>(tempSize, 1)]);
    std::unique_ptr<BYTE[]> tempRear;
    if (transferBoth) tempRear.reset(new (std::nothrow) BYTE[std::max<DWORD>(tempSize, 1)]);
    Require(temp != nullptr && (!transferBoth || tempRear != nullptr), STATUS_OUT_OF_MEMORY);
    IO_Status2 record = io;
    record.pBuffer = temp.get();
    record.pBufferRear = tempRear.get();
    record.dwBufferSize = record.dwReturnedSize = tempSize;
    const BOOL read = readSide(&record);
    const bool feederFront = ap.ScanMethod == SCANMETHOD_ADF || (ap.ScanMethod == SCANMETHOD_DUPLEX && !oddPage);
    if (m_Flags.bUShapeADF != 0 && feederFront) {
      DiscardLeft(temp.get(), io.pBuffer, tempSize, lines.source, lines.dest);
    } else {
      DiscardRight(temp.get(), io.pBuffer, tempSize, lines.source, lines.dest);
    }
    const DWORD cut = wholeLines * lines.dest;
    DoPadding(io.pBuffer + cut, io.dwBufferSize - cut, rearSide);
    if (transferBoth) {
      DiscardRight(tempRear.get(), io.pBufferRear, tempSize, lines.source, lines.dest);
      DoPadding(io.pBufferRear + cut, io.dwBufferSize - cut, true);
    }
    io.bStatus = record.bStatus;
    std::memcpy(io.byReserved2, record.byReserved2, sizeof io.byReserved2);
    io.dwReserved1 = record.dwReserved1;
    io.dwFlags = record.dwFlags;
    io.dwJPEGResultLength = record.dwJPEGResultLength;
    io.dwEffective = lines.dest * (record.dwEffective / lines.source);
    return read != 0;
  };

  const ImageHeader& entry = pImageHeader[RingIndex(dwAPPageIndex.load())];
  const BOOL result = RunOperation([&]() -> bool { return lines.discard ? readAndCut() : readSide(&io) != 0; });

  // The driver gamma of the models that leave it to the library; compressed data keep their
  // bytes.
  if (m_Flags.bDriverDoGamma != 0 && ap.ScanMode > SCANMODE_HALFTONE && scanVar.bJPEGMode == 0 && m_pGammaWork &&
      io.dwEffective != 0) {
    ApplyDriverGamma(io.pBuffer, io.dwEffective, ap.ScanMode, ap.ColorFilter,
                     m_pGammaWork.get() + (rearSide ? kRearGammaOffset : 0));
    if (transferBoth)
      ApplyDriverGamma(io.pBufferRear, io.dwEffective, ap.ScanMode, ap.ColorFilter,
                       m_pGammaWork.get() + kRearGammaOffset);
  }

  if (io.dwEffective != 0) {
    if (m_szDumpAP[0] != '\0') DebugSaveFileBin(pDebugLog, 9, m_szDumpAP, io.pBuffer, io.dwEffective);
    if (transferBoth && m_szDumpRear[0] != '\0')
      DebugSaveFileBin(pDebugLog, 9, m_szDumpRear, io.pBufferRear, io.dwEffective);
  }

  // A continuous scan ends each page as soon as its end (or its failure) is delivered and
  // starts the next one.
  if (scanVar.bContinuousScan != 0) {
    const bool continueAfterMultiFeed = (ap.ExtScanParam & kExtMultiFeedContinue) != 0;
    const bool endPage = result != 0 ? (io.bStatus & IOSTATUS_PAGE_END) != 0
                                     : entry.dwError.load() != STATUS_MULTIFEED || !continueAfterMultiFeed;
    if (endPage) {
      if (Stop_Scan() && bInAPJobState.load() != 0) {
        Start_Scan();
      } else {
        io.bStatus = static_cast<BYTE>(io.bStatus & ~IOSTATUS_HAS_PAPER);
      }
    }
  }

  DebugPrint(pDebugLog, 2, "CScanner::Read_Scan_Ex2.dwEffective = %d, bStatus = 0x%02x out = %d", io.dwEffective,
             io.bStatus, result);
  return result;
}

// ---- memory -----------------------------------------------------------------------------

BOOL CScanner::APReadFromMemory(IO_Status2* pIoStatus2) {
  IO_Status2& io = *pIoStatus2;
  const bool transferBoth = TransferBoth() && io.pBufferRear != nullptr;
  const bool rearSide = !transferBoth && HasRearRing() && (dwAPPage.load() & 1) != 0;
  const std::size_t index = RingIndex(dwAPPageIndex.load());
  const std::size_t rearIndex = (index + 1) % kImageHeaderCount;
  const DWORD size = io.dwBufferSize;
  DebugPrint(pDebugLog, 2, "APReadFromMemory. bRear = %d, bTransferBoth=%d, dwNextPage = %d", rearSide, transferBoth,
             static_cast<DWORD>(rearIndex));
  DebugPrint(pDebugLog, 2, "APReadFromMemory.dwTotal request size = %d", size);
  if (size == 0) return 1;
  if (io.pBuffer == nullptr) return RefuseMissingBuffer("APReadFromMemory");

  const WORD src = m_ThreadParam[THREADID_APREAD].wSrcID;
  PageSet* pages = SourcePages(m_ThreadParam[THREADID_APREAD], m_PageSet);
  const bool continueAfterMultiFeed = scanVar.bMultiFeedContinueReadImage != 0;
  const bool jpeg = scanVar.bJPEGMode != 0;
  BYTE* const frontPad = io.pBuffer;
  BYTE* const rearPad = io.pBufferRear;
  const bool padRear = ReadsRearSide(AP.ScanParam, dwAPPage.load());

  if (!pImageHeader || pages == nullptr || src >= kThreadCount) {
    DebugPrint(pDebugLog, 1, "APReadFromMemory. no source ring");
    gErrorCode = STATUS_INVALID_PARAMETER;
    DoPadding(frontPad, size, padRear);
    if (transferBoth) DoPadding(rearPad, size, true);
    return 0;
  }
  ImageHeader& entry = pImageHeader[index];
  ImageHeader& rearEntry = pImageHeader[rearIndex];
  RingReader front{&entry, rearSide ? &pages->pRearCurReadPage : &pages->pCurReadPage, io.pBuffer};
  RingReader rear{&rearEntry, &pages->pRearCurReadPage, io.pBufferRear};
  BOOL result = 1;

  if (m_bPageEnd.load() != 0) {
    result = RepeatEnd(entry, continueAfterMultiFeed, jpeg, io);
    if (transferBoth && !RepeatEnd(rearEntry, continueAfterMultiFeed, false, io)) result = 0;
  }

  // The side's state is looked at before each step and once more after the request is met,
  // so that the call that takes a finished page's last bytes also reports its end.
  while (m_bPageEnd.load() == 0) {
    if (bCancel.load() != 0) {
      DebugPrint(pDebugLog, 2, "APReadFromMemory - cancel");
      break;
    }
    DebugPrint(pDebugLog, 4, rearSide ? "APReadFromMemory.***REAR***" : "APReadFromMemory.***FRONT***");
    const SideView view = LookAt(entry, src, ThreadState[src], continueAfterMultiFeed, 1);
    DebugPrint(pDebugLog, 4, rearSide ? "APReadFromMemory.rear dwAvail = %d" : "APReadFromMemory.front dwAvail = %d",
               view.avail);
    SideView rearView;
    rearView.state = SideState::End;
    if (transferBoth) {
      DebugPrint(pDebugLog, 4, "APReadFromMemory.***REAR***");
      rearView = LookAt(rearEntry, src, ThreadState[src], continueAfterMultiFeed, 1);
      DebugPrint(pDebugLog, 4, "APReadFromMemory.rear dwAvail = %d", rearView.avail);
    }
    auto terminal = [](const SideView& v) {
      return v.state != SideState::Data && v.state != SideState::Wait && v.state != SideState::End;
    };
    if (terminal(view) || terminal(rearView)) {
      // A failure or multi-feed of either side ends the call.
      if (terminal(view) && !Conclude(view.state, entry, continueAfterMultiFeed, jpeg, io.bStatus,
                                      &io.dwJPEGResultLength, m_bPageEnd, "APReadFromMemory"))
        result = 0;
      if (terminal(rearView) && !Conclude(rearView.state, rearEntry, continueAfterMultiFeed, false, io.bStatus,
                                          nullptr, m_bPageEnd, "APReadFromMemory"))
        result = 0;
      break;
    }
    if (view.state == SideState::End && rearView.state == SideState::End) {
      Conclude(SideState::End, entry, continueAfterMultiFeed, jpeg, io.bStatus, &io.dwJPEGResultLength, m_bPageEnd,
               "APReadFromMemory");
      break;
    }
    if (std::max(front.delivered, rear.delivered) >= size) break;
    if (view.state == SideState::Wait || rearView.state == SideState::Wait) {
      // The front does not run ahead of the rear: both wait for the side that has nothing.
      DebugPrint(pDebugLog, 4, "APReadFromMemory - wait avail data");
      WaitForData(hThreadEvent[src]);
      DebugPrint(pDebugLog, 4, "APReadFromMemory - free");
      continue;
    }
    DebugPrint(pDebugLog, 4, "Source, bPageFinish=%d, dwError=%d, dwEffective=%d, dwTotalOut=%d",
               entry.bPageFinish[src].load(), entry.dwError.load(), entry.dwEffective[src].load(),
               entry.dwTotalOut[src].load());
    // Each side copies at most the rest of the request; with both sides in the call, a step
    // takes as many bytes from each (a side that has ended takes none).
    const bool frontTakes = view.state == SideState::Data;
    const bool rearTakes = transferBoth && rearView.state == SideState::Data;
    DWORD n = 0xFFFFFFFFu;
    if (frontTakes) n = Chunk(front, std::min(view.avail, size - front.delivered));
    if (rearTakes) n = std::min(n, Chunk(rear, std::min(rearView.avail, size - rear.delivered)));
    if (n == 0) {
      // The ring holds fewer bytes than the entry counts: wait while the stage works on,
      // fail the page once it has finished.
      if ((!frontTakes || view.finished) && (!rearTakes || rearView.finished)) {
        result = Conclude(SideState::Stopped, entry, continueAfterMultiFeed, jpeg, io.bStatus, nullptr, m_bPageEnd,
                          "APReadFromMemory");
        break;
      }
      WaitForData(hThreadEvent[src]);
      continue;
    }
    bool multiFeed = false;
    if (frontTakes) {
      DebugPrint(pDebugLog, 4, "APReadFromMemory.dwTransfer = %d, pCurRead = 0x%08X", n,
                 static_cast<const void*>((*front.readPage)->pCurRead));
      Take(front, src, n);
      DebugPrint(pDebugLog, 4, "APReadFromMemory.ps->dwByteLeft = %d, imhs->dwTotalOut[%d]=%d",
                 ByteLeft(**front.readPage), src, entry.dwTotalOut[src].load());
      multiFeed = ReachedMultiFeed(entry, src);
    }
    if (rearTakes) {
      Take(rear, src, n);
      DebugPrint(pDebugLog, 4, "APReadFromMemory.psRear->dwByteLeft = %d, imhsRear->dwTotalOut[%d]=%d",
                 ByteLeft(**rear.readPage), src, rearEntry.dwTotalOut[src].load());
      multiFeed = ReachedMultiFeed(rearEntry, src) || multiFeed;
    }
    io.dwEffective = std::max(front.delivered, rear.delivered);
    if (multiFeed) {
      DebugPrint(pDebugLog, 2, "APReadFromMemory - Multi-feed .");
      result = 0;
      break;
    }
  }

  if (front.delivered < size) DoPadding(frontPad + front.delivered, size - front.delivered, padRear);
  if (transferBoth && rear.delivered < size) DoPadding(rearPad + rear.delivered, size - rear.delivered, true);
  return result;
}

BOOL CScanner::APFlipReadFromMemory(IO_Status2* pIoStatus2, DWORD dwBytesPerLine) {
  IO_Status2& io = *pIoStatus2;
  const DWORD size = io.dwBufferSize;
  const std::size_t index = RingIndex(dwAPPageIndex.load());
  DebugPrint(pDebugLog, 2, "APFlipReadFromMemory. bRear = %d, bTransferBoth=%d, dwNextPage = %d", 1, 0,
             static_cast<DWORD>(index));
  if (size == 0) return 1;
  if (io.pBuffer == nullptr) return RefuseMissingBuffer("APFlipReadFromMemory");

  const WORD src = m_ThreadParam[THREADID_APREAD].wSrcID;
  PageSet* pages = SourcePages(m_ThreadParam[THREADID_APREAD], m_PageSet);
  const DWORD line = dwBytesPerLine;
  const bool continueAfterMultiFeed = scanVar.bMultiFeedContinueReadImage != 0;
  const bool jpeg = scanVar.bJPEGMode != 0;
  if (!pImageHeader || pages == nullptr || src >= kThreadCount || line == 0) {
    DebugPrint(pDebugLog, 1, "APFlipReadFromMemory. no source ring");
    gErrorCode = STATUS_INVALID_PARAMETER;
    DoPadding(io.pBuffer, size, true);
    return 0;
  }
  ImageHeader& entry = pImageHeader[index];
  BOOL result = 1;
  DWORD delivered = 0;
  if (m_bPageEnd.load() != 0) result = RepeatEnd(entry, continueAfterMultiFeed, jpeg, io);

  while (m_bPageEnd.load() == 0) {
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.dwTotal = %d", delivered);
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.ps = 0x%08X", static_cast<const void*>(pages));
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.***FRONT***");
    if (bCancel.load() != 0) {
      DebugPrint(pDebugLog, 2, "APFlipReadFromMemory - cancel");
      break;
    }
    const SideView view = LookAt(entry, src, ThreadState[src], continueAfterMultiFeed, line);
    if (view.state != SideState::Data && view.state != SideState::Wait) {
      if (!Conclude(view.state, entry, continueAfterMultiFeed, jpeg, io.bStatus, &io.dwJPEGResultLength, m_bPageEnd,
                    "APFlipReadFromMemory"))
        result = 0;
      break;
    }
    if (delivered >= size) break;
    if (view.state == SideState::Wait) {
      DebugPrint(pDebugLog, 4, "Source, bPageFinish=%d, dwError=%d, dwEffective=%d, dwTotalOut=%d",
                 entry.bPageFinish[src].load(), entry.dwError.load(), entry.dwEffective[src].load(),
                 entry.dwTotalOut[src].load());
      WaitForData(hThreadEvent[src]);
      continue;
    }
    BufferPage* page = pages->pCurReadPage;
    if (!ReadPointerValid(page) || page->pCurRead + line > page->pEnd) {
      result = Conclude(SideState::Stopped, entry, continueAfterMultiFeed, jpeg, io.bStatus, nullptr, m_bPageEnd,
                        "APFlipReadFromMemory");
      break;
    }
    // Whole lines within the request, the page's unread bytes and the lines from the page's
    // start up to the read line.
    const DWORD linesOnPage = static_cast<DWORD>(page->pCurRead - page->pOffset) + line;
    DWORD n = std::min({view.avail, size - delivered, ByteLeft(*page), linesOnPage});
    n -= n % line;
    if (n == 0) {
      // The rest of the request holds no whole line.
      if (size - delivered < line) break;
      if (view.finished) {
        result = Conclude(SideState::Stopped, entry, continueAfterMultiFeed, jpeg, io.bStatus, nullptr, m_bPageEnd,
                          "APFlipReadFromMemory");
        break;
      }
      WaitForData(hThreadEvent[src]);
      continue;
    }
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.dwTransfer = %d, pCurRead = 0x%08X", n,
               static_cast<const void*>(page->pCurRead));
    for (DWORD copied = 0; copied < n; copied += line) {
      std::memcpy(io.pBuffer + delivered + copied, page->pCurRead, line);
      TakeByteLeft(*page, line);
      if (static_cast<DWORD>(page->pCurRead - page->pOffset) >= line) {
        page->pCurRead -= line;
      } else {
        // Onto the previous page's last line.
        BufferPage* previous = PreviousPage(page, pages->dwPageCount);
        pages->pCurReadPage = previous;
        if (previous->size >= line) previous->pCurRead = previous->pEnd - line;
      }
    }
    entry.dwTotalOut[src].fetch_add(n);
    delivered += n;
    io.dwEffective = delivered;
    DebugPrint(pDebugLog, 4, "APFlipReadFromMemory.ps->dwByteLeft = %d", ByteLeft(*page));
    if (ReachedMultiFeed(entry, src)) {
      DebugPrint(pDebugLog, 2, "APFlipReadFromMemory - Multi-feed .");
      result = 0;
      break;
    }
  }
  if (delivered < size) DoPadding(io.pBuffer + delivered, size - delivered, true);
  return result;
}

void CScanner::PlaceFlipReadPointer() {
  if (!pImageHeader) return;
  const WORD src = m_ThreadParam[THREADID_APREAD].wSrcID;
  PageSet* pages = SourcePages(m_ThreadParam[THREADID_APREAD], m_PageSet);
  if (pages == nullptr || src >= kThreadCount || pages->pCurReadPage == nullptr) return;
  const DWORD line = LinesOf(AP.ScanParam, FW.ScanParam, m_ModeBound).source;
  const ImageHeader& entry = pImageHeader[RingIndex(dwAPPageIndex.load())];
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

BOOL CScanner::APReadFromDisk(IO_Status2* pIoStatus2) {
  IO_Status2& io = *pIoStatus2;
  const DWORD size = io.dwBufferSize;
  if (size == 0) return 1;
  if (io.pBuffer == nullptr) return RefuseMissingBuffer("APReadFromDisk");
  const ScanParam& ap = AP.ScanParam;
  const bool transferBoth = TransferBoth() && io.pBufferRear != nullptr;
  const bool oddPage = (dwAPPage.load() & 1) != 0;
  // The side's file: the rear one for the rear side of a page read in one pass.
  const bool fileRear = !transferBoth && HasRearRing() && oddPage;
  const bool gammaRear = ReadsRearSide(ap, dwAPPage.load());
  const DWORD index = static_cast<DWORD>(RingIndex(dwAPPageIndex.load()));
  const DWORD rearIndex = (index + 1) % kImageHeaderCount;
  const bool continueAfterMultiFeed = scanVar.bMultiFeedContinueReadImage != 0;
  const bool jpeg = scanVar.bJPEGMode != 0;
  const DWORD blockSize = m_dwSpillBlockSize;
  BYTE* const block = m_SpillFront.pBlockBuffer.get();
  BYTE* const blockRear = m_SpillRear.pBlockBuffer.get();

  if (!pImageHeader || block == nullptr || blockSize == 0 || (transferBoth && blockRear == nullptr)) {
    DebugPrint(pDebugLog, 1, "APReadFromDisk. no block buffer");
    if (pImageHeader) {
      DWORD error = pImageHeader[index].dwError.load();
      if (PageReadOk(error)) pImageHeader[index].dwError.compare_exchange_strong(error, STATUS_OUT_OF_MEMORY);
    }
    gErrorCode = STATUS_OUT_OF_MEMORY;
    DoPadding(io.pBuffer, size, gammaRear);
    if (transferBoth) DoPadding(io.pBufferRear, size, true);
    return 0;
  }
  // A block state that does not fit the block counts as empty.
  if (m_dwSpillOffset > blockSize || m_dwSpillBytesLeft > blockSize - m_dwSpillOffset) {
    m_dwSpillOffset = 0;
    m_dwSpillBytesLeft = 0;
  }

  const bool processing = scanVar.bResize != 0;
  const bool packs = (InquiryData.AbilityEx5 & kAbilityEx5LineColor) != 0 && ap.ScanMode > SCANMODE_GRAY &&
                     scanVar.bYCC == 0;
  const ImageChainConfig config = ChainConfig();
  const DWORD srcLine = scaleVar.dwSrcBytesPerLine;
  if (processing) {
    // The sides' interpolation histories, as the resize stage keeps them.
    const DWORD history = static_cast<DWORD>(std::min<double>(std::ceil(scaleVar.dYRate) * 2 * srcLine, 0xFFFFFFFFu));
    if (m_ResizeFront.history == nullptr && m_pHistoryFront) {
      m_ResizeFront.history = m_pHistoryFront.get();
      m_ResizeFront.dwHistoryCapacity = history;
    }
    if (m_ResizeRear.history == nullptr && m_pHistoryRear) {
      m_ResizeRear.history = m_pHistoryRear.get();
      m_ResizeRear.dwHistoryCapacity = history;
    }
  }
  std::vector<BYTE> raw;
  // A side the application takes as its file holds it goes straight into the caller's
  // buffer, in reads as large as the request.
  const bool direct = !processing && !packs && !transferBoth;

  // Fills target with one block of the side: the raw bytes from its spill file, packed and
  // processed into the application's lines as the job asks.
  auto refill = [&](bool rearFile, DWORD entryIndex, BYTE* target, ResizeSide& side, bool rearTables,
                    DWORD& produced, BYTE& status) -> BOOL {
    produced = 0;
    ImageHeader& entry = pImageHeader[entryIndex];
    auto failPage = [&](DWORD error) {
      entry.dwError = error;
      m_bPageEnd = 1;
      gErrorCode = error;
      return 0;
    };
    DWORD wanted = blockSize;
    BYTE* into = target;
    if (processing) {
      if (srcLine == 0) return failPage(STATUS_INVALID_PARAMETER);
      ULONGLONG rawLines = ChainSourceLineLimit(config, side, blockSize);
      if (rawLines == 0) rawLines = std::max<ULONGLONG>(1, static_cast<ULONGLONG>(std::ceil(scaleVar.dYRate)));
      rawLines = std::clamp<ULONGLONG>(rawLines, 1, std::max<ULONGLONG>(1, kMaxRawChunk / srcLine));
      wanted = static_cast<DWORD>(rawLines * srcLine);
      try {
        raw.resize(wanted);
      } catch (const std::bad_alloc&) {
        return failPage(STATUS_OUT_OF_MEMORY);
      }
      into = raw.data();
    }
    DWORD got = 0;
    DWORD jpegLength = 0;
    const BOOL ok = GetImageFromDisk(into, wanted, &got, &status, &jpegLength, entryIndex, rearFile);
    if (packs && got != 0) {
      const DWORD deviceLine = LineBytesOf(FW.ScanParam);
      if (deviceLine != 0 && !PackLineSequential(into, into, got - got % deviceLine, FW.ScanParam.PixelNum))
        return failPage(STATUS_OUT_OF_MEMORY);
    }
    if (!processing) {
      produced = got;
      return ok;
    }
    const DWORD whole = got - got % srcLine;
    bool failed = false;
    produced = std::min(RunImageChain(config, side, m_ErrorDiffusion, into, whole, target, blockSize, rearTables,
                                      m_ChainWork, &failed),
                        blockSize);
    if (failed) return failPage(STATUS_OUT_OF_MEMORY);
    side.dwCurSrcLine += whole / srcLine;
    return ok;
  };

  BOOL result = 1;
  DWORD delivered = 0;
  while (delivered < size) {
    if (m_dwSpillBytesLeft != 0) {
      const DWORD n = std::min(size - delivered, m_dwSpillBytesLeft);
      std::memcpy(io.pBuffer + delivered, block + m_dwSpillOffset, n);
      if (transferBoth) std::memcpy(io.pBufferRear + delivered, blockRear + m_dwSpillOffset, n);
      m_dwSpillOffset += n;
      m_dwSpillBytesLeft -= n;
      delivered += n;
      io.dwEffective = delivered;
      continue;
    }
    if (m_bPageEnd.load() != 0 || !result || bCancel.load() != 0) break;
    if (direct) {
      DWORD got = 0;
      BYTE status = 0;
      DWORD jpegLength = 0;
      if (!GetImageFromDisk(io.pBuffer + delivered, size - delivered, &got, &status, &jpegLength, index, fileRear))
        result = 0;
      delivered += got;
      io.dwEffective = delivered;
      // A read that brought nothing without ending the side (a cancel) ends the call.
      if (got == 0 && m_bPageEnd.load() == 0) break;
      continue;
    }
    m_dwSpillOffset = 0;
    DWORD produced = 0;
    BYTE frontStatus = 0;
    if (!refill(fileRear, index, block, fileRear ? m_ResizeRear : m_ResizeFront, gammaRear, produced, frontStatus))
      result = 0;
    if (transferBoth) {
      // The rear block follows the front's; the page ends when both sides have ended, or
      // when either ended other than normally.
      const bool frontEnded = m_bPageEnd.load() != 0;
      m_bPageEnd = 0;
      DWORD producedRear = 0;
      BYTE rearStatus = 0;
      if (!refill(true, rearIndex, blockRear, m_ResizeRear, true, producedRear, rearStatus)) result = 0;
      const bool rearEnded = m_bPageEnd.load() != 0;
      const bool frontAbnormal = frontEnded && (frontStatus & IOSTATUS_PAGE_DELIVERED) == 0;
      const bool rearAbnormal = rearEnded && (rearStatus & IOSTATUS_PAGE_DELIVERED) == 0;
      m_bPageEnd = (frontEnded && rearEnded) || frontAbnormal || rearAbnormal ? 1 : 0;
      const DWORD length = std::max(produced, producedRear);
      DoPadding(block + produced, length - produced, false);
      DoPadding(blockRear + producedRear, length - producedRear, true);
      produced = length;
    }
    m_dwSpillBytesLeft = produced;
    // A block that brought nothing without ending the side (a cancel) ends the call.
    if (produced == 0 && m_bPageEnd.load() == 0) break;
  }

  // The side's end is reported once the block it ended in has been delivered.
  if (m_bPageEnd.load() != 0 && m_dwSpillBytesLeft == 0) {
    const ImageHeader& entry = pImageHeader[index];
    if (!RepeatEnd(entry, continueAfterMultiFeed, jpeg, io)) result = 0;
    if (transferBoth && IsHardError(pImageHeader[rearIndex].dwError.load())) {
      io.bStatus = static_cast<BYTE>(io.bStatus & ~IOSTATUS_HAS_PAPER);
      result = 0;
    }
  }
  if (delivered < size) {
    DoPadding(io.pBuffer + delivered, size - delivered, gammaRear);
    if (transferBoth) DoPadding(io.pBufferRear + delivered, size - delivered, true);
  }
  return result;
}

BOOL CScanner::GetImageFromDisk(BYTE* pDest, DWORD dwLength, DWORD* pdwRead, BYTE* pbyStatus, DWORD* pdwJPEGLength,
                                DWORD dwIndex, bool bRear) {
  DWORD got = 0;
  BYTE status = 0;
  BOOL result = 1;
  if (!pImageHeader || (pDest == nullptr && dwLength != 0)) {
    if (pdwRead != nullptr) *pdwRead = 0;
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  ImageHeader& entry = pImageHeader[dwIndex % kImageHeaderCount];
  SpillFile& file = bRear ? m_SpillRear : m_SpillFront;
  const WORD src = THREADID_DATAIN;  // the reading stage stores the spill files
  // The rear side of a three-pass feeder is read from its end, line by line.
  const bool reversed = !bRear && scanVar.b3passDuplex != 0 && (dwAPPage.load() & 1) != 0;
  const DWORD line = LineBytesOf(FW.ScanParam);
  const bool continueAfterMultiFeed = scanVar.bMultiFeedContinueReadImage != 0;
  const bool jpeg = scanVar.bJPEGMode != 0;
  CPlatform* platform = GetPlatformObject();

  // The side's state is looked at once more after the request is met, so that the block
  // with a finished page's last bytes also ends the side.
  while (m_bPageEnd.load() == 0) {
    if (bCancel.load() != 0) {
      DebugPrint(pDebugLog, 2, "GetImageFromDisk - cancel");
      break;
    }
    const SideView view = LookAt(entry, src, ThreadState[src], continueAfterMultiFeed, 1);
    DebugPrint(pDebugLog, 4, "APReadFromDisk.dwAvail = %d", view.avail);
    if (view.state != SideState::Data && view.state != SideState::Wait) {
      result = Conclude(view.state, entry, continueAfterMultiFeed, jpeg, status, pdwJPEGLength, m_bPageEnd,
                        "GetImageFromDisk");
      break;
    }
    if (got >= dwLength) break;
    if (view.state == SideState::Wait) {
      DebugPrint(pDebugLog, 4, "GetImageFromDisk - wait avail data");
      WaitForData(hThreadEvent[src]);
      DebugPrint(pDebugLog, 4, "GetImageFromDisk - free");
      DebugPrint(pDebugLog, 4, "GetImageFromDisk.imhs=0x%08X, dwAvail = %d", static_cast<const void*>(&entry),
                 entry.dwEffective[src].load() - entry.dwTotalOut[src].load());
      continue;
    }
    DWORD n = std::min(view.avail, dwLength - got);
    const DWORD taken = entry.dwTotalOut[src].load();
    ULONGLONG offset = taken;
    if (reversed) {
      if (line != 0 && n >= line) n -= n % line;
      offset = ULONGLONG{entry.dwEffective[src].load()} - taken - n;
      DebugPrint(pDebugLog, 4, "dwReadOffset = %u", static_cast<DWORD>(offset));
    }
    DWORD lockStatus = 0;
    const bool locked = platform->MyLockMutex(file.hMutex, lockStatus, true);
    const bool read = locked && platform->ReadFromFile(file.szPath, offset, n, pDest + got);
    if (locked) platform->MyUnlockMutex(file.hMutex, lockStatus);
    if (!read) {
      DebugPrint(pDebugLog, 1, "GetImageFromDisk. read of %d bytes at %I64u failed", n, offset);
      entry.dwError = kSpillReadFailed;
      result = Conclude(SideState::Failed, entry, continueAfterMultiFeed, jpeg, status, nullptr, m_bPageEnd,
                        "GetImageFromDisk");
      break;
    }
    if (reversed) ReverseLines(pDest + got, n, line);
    entry.dwTotalOut[src].fetch_add(n);
    got += n;
    DebugPrint(pDebugLog, 4, "APReadFromDisk.imhs->dwTotalOut[%d]=%d", src, entry.dwTotalOut[src].load());
    if (ReachedMultiFeed(entry, src)) {
      DebugPrint(pDebugLog, 2, "GetImageFromDisk - Multi-feed .");
      result = 0;
      break;
    }
  }
  if (pdwRead != nullptr) *pdwRead = got;
  if (pbyStatus != nullptr) {
    *pbyStatus |= status;
    if (IsHardError(entry.dwError.load())) *pbyStatus = static_cast<BYTE>(*pbyStatus & ~IOSTATUS_HAS_PAPER);
  }
  DebugPrint(pDebugLog, 4, "APReadFromDisk.IO_Status2 Out");
  return result;
}

// ---- cutting and padding ----------------------------------------------------------------

void CScanner::DiscardLeft(const BYTE* pSrc, BYTE* pDes, DWORD dwSrcSize, DWORD dwSrcBytesPerLine,
                           DWORD dwDesBytesPerLine) {
  CutLines(pSrc, pDes, dwSrcSize, dwSrcBytesPerLine, dwDesBytesPerLine, true);
}

void CScanner::DiscardRight(const BYTE* pSrc, BYTE* pDes, DWORD dwSrcSize, DWORD dwSrcBytesPerLine,
                            DWORD dwDesBytesPerLine) {
  CutLines(pSrc, pDes, dwSrcSize, dwSrcBytesPerLine, dwDesBytesPerLine, false);
}

void CScanner::DoPadding(BYTE* pBuffer, DWORD dwSize, bool bRear) {
  DebugPrint(pDebugLog, 4, "CScanner::DoPadding, dwSize = %d, bRear = %d", dwSize, bRear);
  if (pBuffer == nullptr || dwSize == 0) return;
  BYTE pad[3];
  for (std::size_t i = 0; i < 3; ++i) pad[i] = PadValue[(bRear ? kRearPadOffset : 0) + i];
  switch (AP.ScanParam.ScanMode) {
    case SCANMODE_COLOR_3:
    case SCANMODE_COLOR:
      // Whole pixels only; a remainder of one or two bytes keeps its content.
      for (DWORD i = 0; dwSize - i >= 3; i += 3) std::memcpy(pBuffer + i, pad, 3);
      break;
    case SCANMODE_YCBCR: {
      // One 2 x 2 group of the pad colour, repeated; a shorter rest takes the group's first
      // bytes.
      BYTE rgb[4][3];
      for (auto& pixel : rgb) std::memcpy(pixel, pad, 3);
      const LONG k[3] = {m_lYCbCr[0], m_lYCbCr[1], m_lYCbCr[2]};
      BYTE group[6];
      RgbToYCbCrGroup(rgb, k, group);
      for (DWORD i = 0; i < dwSize; i += sizeof group)
        std::memcpy(pBuffer + i, group, std::min<DWORD>(sizeof group, dwSize - i));
      break;
    }
    default:
      std::memset(pBuffer, pad[0], dwSize);
      break;
  }
}
