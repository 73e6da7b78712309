// The reading stage's page loop (see ReadingLoop.h).
#include "devcore/scanner/ReadingLoop.h"

#include <algorithm>
#include <new>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/transport/ScanModel.h"

// Reads one page from the device into its page-ring entries. Run fixes the ring position, takes a
// plan from the hooks and drives one or two streams; Step reads a block through ReadOne, stores it
// and updates the stream's counters. The hooks are called around the page, its streams and its
// blocks, and share the loop's buffer, plan and entries. Once reading_ is false no further block
// is read, yet the page is still finished, so its waiters are woken and the exit decision is made.
bool ReadingHooks::ReadBlock(ReadingLoop& loop, BYTE* buffer, DWORD length) {
  CIoObject* io = loop.Io();
  return io->SetReadCmd(cdb::kDataTypeImage, buffer, length, 0, cdb::kRecordQualifier, 0, 0, loop.Plan().lineBytes);
}

bool ReadingHooks::StoreBlock(ReadingLoop& loop, ReadingStream& stream, DWORD kept) {
  return loop.Keep(*stream.side, loop.Buffer(), kept, stream.rear, stream.dump);
}

bool ReadingHooks::EndsScanCommand(ReadingLoop& loop) { return loop.ThreePassPairEnds(true); }

ReadingLoop::ReadingLoop(ReadingHost& host, ReadingHooks& hooks) : host_(host), hooks_(hooks) {}

ReadingLoop::~ReadingLoop() = default;

CIoObject* ReadingLoop::Io() { return host_.Transport(); }

bool ReadingLoop::IsMultifeed(DWORD status) {
  return status == STATUS_MULTIFEED || status == STATUS_MULTIFEED_END_OF_PAGE;
}

bool ReadingLoop::IsEndOfPage(DWORD status) {
  return status == STATUS_END_OF_PAGE || status == STATUS_MULTIFEED_END_OF_PAGE;
}

void ReadingLoop::SetBothErrors(DWORD status) {
  Both([status](ImageHeader& e) { e.dwError = status; });
}

// Only stops further reading; the status itself has to be in the entries or gErrorCode by other
// means.
void ReadingLoop::Fail(const char* step) {
  failedStep_ = step;
  reading_ = false;
}

bool ReadingLoop::Keep(ImageHeader& entry, const BYTE* data, DWORD kept, bool rear, const char* dump) {
  return host_.JobPipeline().KeepBlock(entry, data, kept, rear, dump);
}

// The steps run in this order and the first failure ends them, so the result tells the caller how
// far the device got: ScanFailed means the unit had already been reserved.
ReadingLoop::Start ReadingLoop::StartScan() {
  if (!host_.SendPageCommands()) return Start::DriverJobFailed;
  if (!Io()->ReserveCmd(0)) return Start::ReserveFailed;
  if (!Io()->ScanCmd(host_.ScanState().scanVar.bScanCmdFlag != 0)) return Start::ScanFailed;
  return Start::Started;
}

bool ReadingLoop::CheckMedia(BYTE (&paper)[2], int attempts) {
  const BYTE length = host_.Behaviour().bMediaCheckRead2Bytes != 0 ? 2 : 1;
  DebugPrint(pDebugLog, 3, "%s %s.MediaCheck", kDataInTag, plan_.name);
  bool checked = false;
  for (int attempt = 0; attempt < attempts && !checked; ++attempt) checked = Io()->MediaCheckCmd(paper, 0, length);
  if (checked) DebugPrint(pDebugLog, 1, "%s %s.haspaper = %d", kDataInTag, plan_.name, paper[0]);
  return checked;
}

bool ReadingLoop::Release(bool stop) {
  DebugPrint(pDebugLog, 1, "%s %s.ReleaseUnit(%d)", kDataInTag, plan_.name, stop ? 1 : 0);
  if (Io()->ReleaseCmd(stop ? 1 : 0)) return true;
  const DWORD status = gErrorCode.load();
  DebugPrint(pDebugLog, 1, "%s %s.Release error = %d", kDataInTag, plan_.name, status);
  SetBothErrors(status);
  return false;
}

// For a duplex scan in three-pass mode the page counter decides: at 1 the pair goes on, at 2 it
// ends. With oneSidedPairs set, a scan that is not duplex never ends here in that mode. Outside
// three-pass mode the answer is always true.
bool ReadingLoop::ThreePassPairEnds(bool oneSidedPairs) const {
  const bool pairGoesOn = host_.ScanState().scanVar.b3passDuplex != 0 &&
                          ((oneSidedPairs && host_.ScanState().FW.ScanParam.ScanMethod != SCANMETHOD_DUPLEX) ||
                           (host_.JobPipeline().State().ioPage.load() & 1) != 0);
  return !pairGoesOn;
}

// The first real error of a page stays. An end of page gives way to a later status, but does not
// itself replace a multi-feed already noted.
void ReadingLoop::KeepReadError(ImageHeader& entry, DWORD status) {
  const DWORD error = entry.dwError.load();
  if (error == 0 || error == STATUS_END_OF_PAGE) entry.dwError = status;
}

// When the device reports no valid byte count, one line is assumed. With a transfer of 65536 and
// lines of 2550 bytes, a count of 0 gives 2550 and a count of 70000 is cut to 65536.
DWORD ReadingLoop::EndOfPageBytes(DWORD transfer, DWORD lineBytes) {
  const DWORD valid = gdwTransfer.load();
  return valid == 0 ? std::min(lineBytes, transfer) : std::min(valid, transfer);
}

// ---- one block ------------------------------------------------------------------------------

// One READ of a stream and what its status means: an end of page keeps the device's valid
// bytes, a multi-feed keeps the block and reads on when the application asked so.
ReadingBlock ReadingLoop::ReadOne(ReadingStream& stream, DWORD transfer) {
  ReadingBlock block;
  block.requested = transfer;
  block.kept = transfer;
  if (hooks_.ReadBlock(*this, buffer_.get(), transfer)) return block;
  // Taken at once, as this global holds only the latest status.
  block.status = gErrorCode.load();
  DebugPrint(pDebugLog, 1, "%s %s.%s Error = %d", kDataInTag, plan_.name, stream.rear ? "rear" : "front", block.status);
  const auto keepError = [&](ImageHeader& e) { KeepReadError(e, block.status); };
  if (stream.errorOnBoth) {
    Both(keepError);
  } else {
    keepError(*stream.side);
  }
  // STATUS_MULTIFEED_END_OF_PAGE counts as both a multi-feed and an end of page, so it takes the
  // first branch below and never fails the block. A plain multi-feed fails it only when the
  // application did not ask to continue and the plan has failOnStop set.
  block.multifeed = IsMultifeed(block.status);
  if (IsEndOfPage(block.status)) {
    block.kept = EndOfPageBytes(transfer, plan_.lineBytes);
    block.endOfPage = true;
    DebugPrint(pDebugLog, 1, "%s %s.EOP = %d, kept %d", kDataInTag, plan_.name, block.status, block.kept);
  } else if (!block.multifeed || (!continueMultifeed_ && plan_.failOnStop)) {
    block.failed = true;
  }
  // A stopping block is still stored, unlike a failed one; it only ends the reading after it.
  block.stops = block.multifeed && !continueMultifeed_ && !block.failed;
  return block;
}

// Reads, stores and accounts one block of a stream.
ReadingBlock ReadingLoop::Step(ReadingStream& stream) {
  // The last block is shorter: 100000 remaining bytes with a block of 65536 are read as 65536 and
  // then 34464.
  const auto transfer = static_cast<DWORD>(std::min<ULONGLONG>(stream.remaining, plan_.block));
  ReadingBlock block = ReadOne(stream, transfer);
  if (block.failed) {
    if (plan_.failOnStop) Fail("Read Image");
    reading_ = false;
    return block;
  }
  if (block.multifeed) hooks_.Multifeed(*this, stream);
  if (!hooks_.StoreBlock(*this, stream, block.kept)) {
    if (plan_.failOnStop) Fail("Store Image");
    reading_ = false;
    return block;
  }
  hooks_.AfterBlock(*this, stream, block);
  // Progress counts the bytes requested, not those kept, because the budget is spent by the
  // request.
  stream.read += transfer;
  stream.remaining = block.endOfPage ? 0 : stream.remaining - transfer;
  // deviceEnded leaves out a stream that merely used up its budget; ReadInTurn needs the
  // difference, since only an end reported by the device ends the other side too.
  stream.deviceEnded = block.endOfPage || block.stops;
  stream.ended = stream.remaining == 0 || stream.deviceEnded;
  host_.JobPipeline().WakeDataWaiters(THREADID_DATAIN);
  // Bounds a device that never reports an end of page: the reading fails once a stream still open
  // has gone past its limit.
  if (!stream.ended && stream.read > stream.limit) {
    DebugPrint(pDebugLog, 1, "%s %s. no end of page after %lu bytes", kDataInTag, plan_.name, stream.read);
    gErrorCode = STATUS_TRANSFER_FAILED;
    Fail("Read Image");
  }
  return block;
}

// ---- the page's streams ---------------------------------------------------------------------

void ReadingLoop::ReadStream(ReadingStream& stream) {
  while (!stream.ended && reading_ && host_.JobPipeline().State().cancel.load() == 0) Step(stream);
}

// A block of the front's stream and one of the rear's in turn. Streams of their own ends
// run each to its end; a multi-feed that stops the reading stops both. Streams that end
// together stop when either ends, the front taking the end of page the rear reported.
void ReadingLoop::ReadInTurn() {
  ReadingStream& front = plan_.streams[0];
  ReadingStream& rear = plan_.streams[1];
  const bool together = plan_.order == StreamOrder::InTurnEndTogether;
  // A cancel is looked at between rounds only, so a round under way still reads both sides.
  while (reading_ && !(front.ended && rear.ended) && host_.JobPipeline().State().cancel.load() == 0) {
    for (ReadingStream* stream : {&front, &rear}) {
      if (stream->ended || !reading_) continue;
      const ReadingBlock block = Step(*stream);
      if (!together && block.stops) {
        front.ended = rear.ended = true;
        break;
      }
    }
    // Streams that end together are judged after the whole round. If the front ends in its twelfth
    // block, the rear's twelfth is still read before both are closed.
    if (!together || !reading_) continue;
    if (rear.deviceEnded && !front.deviceEnded) {
      DebugPrint(pDebugLog, 1, "%s %s. the front has no end of page, the rear's = %d", kDataInTag, plan_.name,
                 rear_->dwError.load());
      front_->dwError = STATUS_END_OF_PAGE;
    }
    if (front.deviceEnded || rear.deviceEnded) front.ended = rear.ended = true;
  }
}

void ReadingLoop::ReadStreams() {
  // A plan naming no stream still gets one.
  const int count = std::clamp(plan_.streamCount, 1, 2);
  for (int i = 0; i < count; ++i) {
    ReadingStream& stream = plan_.streams[i];
    stream.remaining = stream.budget;
    // A stream with no budget starts out ended, so no block is requested for it, though its start
    // and end hooks may still run.
    stream.ended = stream.budget == 0;
  }
  // Reading in turn takes two streams; a single one goes through the loop below whatever the order
  // says.
  if (plan_.order != StreamOrder::OneAfterOther && count == 2) {
    for (int i = 0; i < count; ++i) hooks_.StartStream(*this, plan_.streams[i]);
    ReadInTurn();
    for (int i = 0; i < count && reading_; ++i) hooks_.EndOfStream(*this, plan_.streams[i]);
    return;
  }
  for (int i = 0; i < count; ++i) {
    ReadingStream& stream = plan_.streams[i];
    hooks_.StartStream(*this, stream);
    if (!reading_) continue;
    ReadStream(stream);
    // A cancelled stream also gets here, since cancelling leaves reading_ set; only a failure
    // skips the end hook.
    if (reading_) hooks_.EndOfStream(*this, stream);
  }
}

// ---- the page -------------------------------------------------------------------------------

// Every entry of the page finished, the application woken, the ring's page counters on.
void ReadingLoop::FinishPage() {
  // The flag is set before the wake-up, as a waiter that looked too early would find the page
  // unfinished and could sleep again.
  Both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
  host_.JobPipeline().WakeDataWaiters(THREADID_DATAIN);
  DebugPrint(pDebugLog, 3, "%s %s - end page, pImageHeader[%d].dwError = %d", kDataInTag, plan_.name, index_,
             front_->dwError.load());
  const LONG advance = plan_.twoEntries ? 2 : 1;
  host_.JobPipeline().AdvanceReading(index_, advance);
}

// The reading stage's decision after a page: it stops when the page says so, when the
// job's page count is read or, with the scan-command flag, at the SCAN's last page.
bool ReadingLoop::ExitAfter(bool stop) {
  const ScanParam& fw = host_.ScanState().FW.ScanParam;
  bool exitIO = stop;
  // A total of 0 sets no limit. The comparison is >= because a page with two entries advances by 2
  // and could step over an odd total.
  if (!exitIO && fw.byTotalPages != 0 && host_.JobPipeline().State().ioPage.load() >= fw.byTotalPages) exitIO = true;
  if (!exitIO && host_.ScanState().scanVar.bScanCmdFlag != 0) exitIO = hooks_.EndsScanCommand(*this);
  DebugPrint(pDebugLog, 1, "%s %s.bExitIO = %d", kDataInTag, plan_.name, exitIO ? 1 : 0);
  if (exitIO) host_.LeaveDriverJob();
  host_.JobPipeline().ReaderAfterPage(exitIO);
  // The page counters and the state are in: whoever waits for them may look.
  NoteStageProgress();
  return exitIO;
}

BOOL ReadingLoop::Run() {
  // The position is read once and both entry pointers stay fixed for the page, as FinishPage moves
  // the ring on. They are set before the hooks make the plan, which may look at them through the
  // loop.
  index_ = host_.JobPipeline().State().ioPageIndex.load();
  front_ = &host_.JobPipeline().State().entries[index_];
  rear_ = &host_.JobPipeline().State().entries[ScanPipeline::RingStep(index_)];
  continueMultifeed_ = (host_.ScanState().AP.ScanParam.ExtScanParam & kExtMultiFeedContinue) != 0;
  plan_ = hooks_.Plan(*this);
  DebugPrint(pDebugLog, 1, "%s %s in, page = %d, bMultiFeedContinueReadImage = %d", kDataInTag, plan_.name,
             host_.JobPipeline().State().ioPage.load(), continueMultifeed_ ? 1 : 0);
  // Adding 128 and rounding down to a multiple of 64 leaves at least 65 spare bytes: a block of
  // 65536 gets 65664, one of 100 gets 192.
  buffer_.reset(new (std::nothrow) BYTE[(std::size_t{plan_.block} + 128) / 64 * 64]);
  if (!buffer_) DebugPrint(pDebugLog, 1, "%s %s. Allocate pBuffer fail", kDataInTag, plan_.name);
  // A false result skips the reading but none of the steps after it.
  reading_ = hooks_.StartPage(*this);
  ReadStreams();
  // Runs before FinishPage, so the hook can still change the entries before the application sees
  // them as finished.
  const bool stop = hooks_.EndOfPage(*this);
  FinishPage();
  ExitAfter(stop);
  DebugPrint(pDebugLog, 1, "%s %s out, ThreadState [THREADID_DATAIN] = %d, bInDriverJobState = %d", kDataInTag,
             plan_.name, host_.JobPipeline().State().threadState[THREADID_DATAIN].load(), host_.InDriverJob() ? 1 : 0);
  // The result is always 1; the decision to leave travels through ReaderAfterPage instead.
  return 1;
}
