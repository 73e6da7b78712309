// The stages' bodies: the thread entry of every stage, the pack, resize and colour-space
// stages between the reading stage and the application's reads, and the reading stage's
// store of the device's blocks into its ring or the spill files.
#include <algorithm>
#include <cstring>

#include "devcore/job/ScanPipeline.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/os/StageProbe.h"

unsigned ScanPipeline::StageThread(void* param) {
  auto* stage = static_cast<ThreadParam*>(param);
  const WORD id = stage->wID;
  stageprobe::ThreadScope probe(id);
  DebugPrint(pDebugLog, 1, "**[ThreadID = %d]** MajorThreadFunction in", id);
  stage->pPipeline->RunStage(id);
  // Whatever the stage left behind (its signal, its state), a waiter on the stages looks again.
  NoteStageProgress();
  DebugPrint(pDebugLog, 1, "**[ThreadID = %d]** THREADSTATE_EXIT -- MajorThreadFunction out", id);
  return 0;
}

void ScanPipeline::RunStage(WORD id) {
  switch (id) {
    case THREADID_DATAIN:
      host_.RunReadingStage();
      break;
    case THREADID_YCC:
      YccStage();
      break;
    case THREADID_PACK:
      PackStage();
      break;
    case THREADID_RESIZE:
      ResizeStage();
      break;
    case THREADID_RGB_2_YCC:
      RgbToYccStage();
      break;
    default:
      break;
  }
}

// ---- the processing stages ------------------------------------------------------------------

// Whole units of the source's bytes converted into the stage's ring. A part unit at the
// page's end is converted as far as it makes whole output (a last RGB line is paired with
// itself) and the rest dropped, so the page still ends.
void ScanPipeline::RunColourSpaceStage(WORD id, const char* name, DWORD inUnit, DWORD outUnit,
                                       const ColourSpaceStep& convert) {
  const WORD src = state_.params[id].wSrcID;
  RunProcessingStage(id, src, name, [&](StageChunk& c, bool*) -> DWORD {
    const DWORD n = c.readable;
    const DWORD units = inUnit == 0 || outUnit == 0 ? 0 : std::min<DWORD>(n / inUnit, c.room / outUnit);
    DWORD taken = units * inUnit;
    if (units == 0) {
      if (!c.Last(n) && c.room >= outUnit) return 0;
      if (c.room < outUnit)
        DebugPrint(pDebugLog, 1, "%s %s. page larger than its buffer, %d bytes dropped", name, name, n);
      taken = n;
    }
    const DWORD produced = c.room >= outUnit ? convert(c.from, c.to, taken, c.page) : 0;
    DebugPrint(pDebugLog, 5, "%s %s.dwTransfer = %d, produced = %d", name, name, taken, produced);
    TakeFromRing(c.readPage, taken);
    if (produced != 0) IncrementWritePointer(c.to, produced, id, c.rear);
    AccountProduced(c.entry, id, src, produced);
    return taken;
  });
}

// The device's YCbCr line pairs into the RGB lines the application asked for.
void ScanPipeline::YccStage() {
  const char* name = "YCCProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::YCCProc in", name);
  const DWORD pixels = plan_.ColourSpacePixels();
  const LONG(&luma)[3] = plan_.luma;
  RunColourSpaceStage(THREADID_YCC, name, 6 * (pixels / 2), 6 * pixels, [&](const BYTE* from, BYTE* to, DWORD n, LONG) {
    return YCbCrLinesToRgb(from, to, n, pixels, luma);
  });
  DebugPrint(pDebugLog, 1, "%s CScanner::YCCProc out", name);
}

// The device's RGB lines into the YCbCr line pairs of application mode 6: whole groups of
// the application's pixels, a line widened to the device's pixel bound cut to them first.
void ScanPipeline::RgbToYccStage() {
  const char* name = "RGB2YCCProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::RGB2YCCProc in", name);
  const DWORD pixels = plan_.ColourSpacePixels();
  const DWORD grouped = plan_.GroupPixels();
  const LONG(&luma)[3] = plan_.luma;
  RunColourSpaceStage(THREADID_RGB_2_YCC, name, 6 * pixels, 6 * ((grouped + 1) / 2),
                      [&](const BYTE* from, BYTE* to, DWORD n, LONG page) {
                        return RgbLinesToYCbCr(from, to, n, pixels, plan_.FirstGroupPixel(page), grouped, luma);
                      });
  DebugPrint(pDebugLog, 1, "%s CScanner::RGB2YCCProc out", name);
}

// The device's line-sequential colour lines packed into pixel order, in place.
void ScanPipeline::PackStage() {
  const char* name = "PackProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::PackProc in", name);
  const WORD id = THREADID_PACK;
  const WORD src = state_.params[id].wSrcID;
  const DWORD pixels = plan_.fwPixels;
  const DWORD lineBytes = 3 * pixels;
  RunProcessingStage(id, src, name, [&](StageChunk& c, bool* failed) -> DWORD {
    BYTE* const from = c.from;
    BYTE* const to = c.to;
    const DWORD n = std::min<DWORD>(c.readable, c.room);
    // Whole lines are packed; a part line at the page's end goes on as it came.
    const bool last = c.Last(n);
    const DWORD whole = lineBytes == 0 ? n : n / lineBytes * lineBytes;
    if (whole == 0 && !last) return 0;
    DebugPrint(pDebugLog, 5, "%s PackProc.dwTransfer = %d, src = 0x%p, des = 0x%p", name, n,
               static_cast<const void*>(from), static_cast<const void*>(to));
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
}

// The device's lines through the driver's image chain: resized, and binarised or reduced
// to the application's channel where the job asks.
void ScanPipeline::ResizeStage() {
  const char* name = "ResizeProc";
  DebugPrint(pDebugLog, 1, "%s CScanner::ResizeProc in", name);
  const WORD id = THREADID_RESIZE;
  const WORD src = state_.params[id].wSrcID;
  const ImageChainConfig& config = plan_.chain;
  const DWORD srcLine = std::max<DWORD>(static_cast<DWORD>(plan_.fwLineBytes), 1);
  const DWORD blockLines = std::max<DWORD>(plan_.readBlockBytes / srcLine, 1);
  std::vector<BYTE> work;
  const ChunkStep resizeChunk = [&](StageChunk& c, bool* failed) -> DWORD {
    ResizeSide& side = c.rear ? state_.resizeRear : state_.resizeFront;
    const DWORD n = c.readable;
    const DWORD room = c.room;
    // Chunks of the reader's block size, whatever the timing.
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
    const DWORD produced = RunImageChain(config, side, c.from, taken, c.to, room, c.rear, work, failed);
    if (*failed) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      return 0;
    }
    side.dwCurSrcLine += lines;
    TakeFromRing(c.readPage, taken);
    IncrementWritePointer(c.to, produced, id, c.rear);
    AccountProduced(c.entry, id, src, produced);
    DebugPrint(pDebugLog, 5,
               "%s ResizeProc. psOut->dwByteLeft = %d, dwEffective=%d, dwB4Multifeed=%d, source->dwTotalOut = %d", name,
               c.writePage->dwByteLeft.load(), c.entry.dwEffective[id].load(), c.entry.dwB4Multifeed[id].load(),
               c.entry.dwTotalOut[src].load() + taken);
    return taken;
  };
  // The lines that waited for a line below them (the resize's, the error diffusion's) are
  // the side's last. The stage's page holds the whole side and more; a side whose room
  // cannot take them all fails as a condition the job does not handle (123), not as memory
  // that could not be had.
  const SideEndStep finishSide = [&](bool rear, BYTE* to, DWORD room, bool* failed) {
    bool owed = false;
    const DWORD made =
        FinishImageChain(config, rear ? state_.resizeRear : state_.resizeFront, to, room, failed, rear, &owed);
    if (*failed) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
    } else if (owed) {
      DebugPrint(pDebugLog, 1, "%s ResizeProc. the side's last resized lines have no room", name);
      gErrorCode = STATUS_NOT_SUPPORTED;
      *failed = true;
    }
    return made;
  };
  RunProcessingStage(id, src, name, resizeChunk, finishSide);
  state_.resizeSignal = 1;
  NoteStageProgress();
  DebugPrint(pDebugLog, 1, "%s CScanner::ResizeProc out", name);
}

// ---- the reading stage's store ----------------------------------------------------------------

bool ScanPipeline::StoreBlock(const BYTE* source, DWORD length, bool rear) {
  if (length == 0) return true;
  stageprobe::Timer probe(stageprobe::Spent::Store);
  CPlatform* platform = GetPlatformObject();
  if (state_.useDisk != 0) {
    SpillFile& file = rear ? state_.spillRear : state_.spillFront;
    DWORD status = 0;
    platform->MyLockMutex(file.hMutex, status, true);
    const bool written = platform->WriteToFile(file.szPath, length, source);
    platform->MyUnlockMutex(file.hMutex, status);
    return written;
  }
  PageSet& set = state_.pages[THREADID_DATAIN];
  BufferPage* page = rear ? set.pRearCurWritePage : set.pCurWritePage;
  if (page == nullptr || page->pOffset == nullptr) return false;
  BYTE* write = page->pCurWrite;
  const DWORD room = static_cast<DWORD>(page->pEnd - write);
  if (length > room) {
    std::memcpy(write, source, room);
    write = IncrementWritePointer(write, room, THREADID_DATAIN, rear);
    DebugPrint(pDebugLog, 4, "%s ps1->pCurWrite=0x%p, ps1->dwByteLeft=%lu", kDataInTag, static_cast<const void*>(write),
               page->dwByteLeft.load());
    BufferPage* next = rear ? set.pRearCurWritePage : set.pCurWritePage;
    std::memcpy(write, source + room, length - room);
    IncrementWritePointer(write, length - room, THREADID_DATAIN, rear);
    DebugPrint(pDebugLog, 4, "%s ps2->pCurWrite=0x%p, ps2->dwByteLeft=%lu", kDataInTag,
               static_cast<const void*>(next->pCurWrite), next->dwByteLeft.load());
  } else {
    std::memcpy(write, source, length);
    IncrementWritePointer(write, length, THREADID_DATAIN, rear);
    DebugPrint(pDebugLog, 3, "%s ps->pCurWrite=0x%p, ps->dwByteLeft=%lu", kDataInTag,
               static_cast<const void*>(page->pCurWrite), page->dwByteLeft.load());
  }
  return true;
}

// A device that sends more than the page cannot overrun the ring or fill the disk.
bool ScanPipeline::KeepBlock(ImageHeader& entry, const BYTE* data, DWORD kept, bool rear, const char* dumpName) {
  const ULONGLONG limit = state_.sidePageLimit;
  const ULONGLONG already = entry.dwEffective[THREADID_DATAIN].load();
  const DWORD room = already >= limit ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(limit - already, kept));
  if (room < kept)
    DebugPrint(pDebugLog, 1, "%s ReadFromScanner. page side beyond its %lu bytes, %d bytes dropped", kDataInTag, limit,
               kept - room);
  if (room == 0) return true;
  if (!StoreBlock(data, room, rear)) {
    entry.dwError = STATUS_SYSTEM_OBJECT_FAILED;
    gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
    return false;
  }
  if (dumpName != nullptr) DebugSaveFileBin(pDebugLog, 8, dumpName, data, room);
  entry.dwEffective[THREADID_DATAIN] += room;
  if (entry.bMultifeed == 0) entry.dwB4Multifeed[THREADID_DATAIN] += room;
  return true;
}
