// The engine family CZ3: its construction, and its continuous-feed reader, where one
// RESERVE and one SCAN cover the whole job, and each call reads one page of the stream the
// device sends page after page.
#include "devcore/families/Z3.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "devcore/os/DebugLog.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/ReadingLoop.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/ScanModel.h"

namespace {

using cdb::kDataTypeImage;
// A page that runs this many times past what a side may hold has no end the device will
// report: it is ended with an error instead of being read for ever.
constexpr ULONGLONG kEndlessPageFactor = 2;

bool IsCompressed(BYTE mode) { return mode >= SCANMODE_FIRST_JPEG && mode <= SCANMODE_GRAY_JPEG; }

}  // namespace

// The hooks of the continuous-feed reader. A compressed two-sided page comes as two
// streams, the front side's and then the rear side's, each with its own end; any other page
// is one stream, an interleaved one holding groups of lines of the front and of the rear
// side in turn.
class CZ3::StreamReader final : public ReadingHooks {
 public:
  explicit StreamReader(CZ3& scanner) : s_(scanner) {}

  ReadingPlan Plan(ReadingLoop& loop) override {
    const ScanParam& fw = s_.Plan().FW.ScanParam;
    compressed_ = IsCompressed(fw.ScanMode);
    duplex_ = fw.ScanMethod == SCANMETHOD_DUPLEX && s_.Plan().scanVar.b3passDuplex == 0;
    interleaved_ = duplex_ && s_.InquiryData.AbilityEx5 != 0 && !compressed_;
    ReadingPlan plan;
    plan.name = "ReadContFromScanner";
    plan.lineBytes = std::max<DWORD>(LineBytesOf(fw), 1);
    group_ = std::max<DWORD>(s_.InquiryData.InterlaceLineNumber, 1) * plan.lineBytes;
    plan.block = s_.Get_Read_Size(plan.lineBytes);
    // A READ takes whole lines, or for an interleaved page whole pairs of groups, as many as
    // the block holds: a READ of a single pair (two lines where the device alternates line
    // by line) would cost a device command for every two lines of the page.
    if (!compressed_) {
      const DWORD unit = interleaved_ ? 2 * group_ : plan.lineBytes;
      plan.block = std::max<DWORD>(plan.block / unit, 1) * unit;
    }
    plan.twoEntries = duplex_;
    plan.failOnStop = true;
    const ULONGLONG limit =
        kEndlessPageFactor * std::max<ULONGLONG>(s_.Stages().sidePageLimit, plan.block) * (duplex_ ? 2 : 1);
    plan.streams[0] = ReadingStream{.side = &loop.Front(), .budget = kUntilEndOfPage, .limit = limit, .dump = dump_};
    plan.streams[1] =
        ReadingStream{.side = &loop.Rear(), .rear = true, .budget = kUntilEndOfPage, .limit = limit, .dump = rearDump_};
    plan.streamCount = duplex_ && compressed_ ? 2 : 1;
    NameDumps();
    return plan;
  }

  bool StartPage(ReadingLoop& loop) override {
    if (loop.HasBuffer()) return true;
    gErrorCode = STATUS_OUT_OF_MEMORY;
    s_.m_Pipeline.CancelJob();
    loop.Fail("Allocate");
    return false;
  }

  // A block carried over from the previous read belongs to the start of this side.
  void StartStream(ReadingLoop& loop, ReadingStream& stream) override {
    ImageHeader& side = *stream.side;
    if (side.dwCarryOverCount != 0 && side.pCarryOver != nullptr) {
      // An interleaved page's carried bytes are whole pairs of groups, as its blocks are.
      if (interleaved_) {
        StoreGroups(loop, side.pCarryOver, side.dwCarryOverCount);
      } else {
        loop.Keep(side, side.pCarryOver, side.dwCarryOverCount, stream.rear, nullptr);
      }
    }
    delete[] side.pCarryOver;
    side.pCarryOver = nullptr;
    side.dwCarryOverCount = 0;
  }

  bool StoreBlock(ReadingLoop& loop, ReadingStream& stream, DWORD n) override {
    if (!interleaved_) return loop.Keep(*stream.side, loop.Buffer(), n, stream.rear, nullptr);
    return StoreGroups(loop, loop.Buffer(), n);
  }

  // A side whose status tells of a multi-feed is marked; with the machine's flag, the tail
  // of a block that ends a stream is carried over to the stream that follows.
  void AfterBlock(ReadingLoop& loop, ReadingStream& stream, const ReadingBlock& block) override {
    ImageHeader& side = *stream.side;
    if (side.bMultifeed == 0 && ReadingLoop::IsMultifeed(side.dwError.load())) {
      side.bMultifeed = 1;
      if (interleaved_) loop.Rear().bMultifeed = 1;
    }
    if (s_.m_Flags.bContScanEOPToNextPage != 0 && ReadingLoop::IsEndOfPage(side.dwError.load()) &&
        block.requested > block.kept)
      CarryOver(loop, stream, block);
    DebugSaveFileBin(pDebugLog, 8, stream.dump, loop.Buffer(), block.requested);
  }

  // A compressed side keeps the first two numbers of its end-of-page report. Its compressed
  // length is what was stored for it: the report's third number is the image's length in
  // lines, not its byte count.
  void EndOfStream(ReadingLoop&, ReadingStream& stream) override {
    if (!compressed_) return;
    DWORD first = 0;
    DWORD second = 0;
    DWORD lengthInLines = 0;
    CIoObject::GetMultifeedInfo(first, second, lengthInLines);
    stream.side->dwEndOfPageInfo[0] = first;
    stream.side->dwEndOfPageInfo[1] = second;
    stream.side->dwJPEGLength = stream.side->dwEffective[THREADID_DATAIN].load();
  }

  // Finished only once the media check has told whether paper remains.
  bool EndOfPage(ReadingLoop& loop) override {
    BYTE media[2] = {};
    if (loop.FailedStep() == nullptr) {
      if (!loop.CheckMedia(media, 1)) {
        loop.Fail("MediaCheck");
      } else {
        loop.Both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
      }
    }
    bool pageOk = true;
    if (loop.FailedStep() != nullptr) {
      const DWORD status = gErrorCode.load();
      DebugPrint(pDebugLog, 1, "%s ReadContFromScanner.%s error = %d", kDataInTag, loop.FailedStep(), status);
      loop.SetBothErrors(status);
      pageOk = ReadingLoop::IsMultifeed(status) && loop.ContinueMultifeed();
      if (status == STATUS_END_OF_MEDIUM || status == STATUS_ILLEGAL_REQUEST) s_.m_Pipeline.CancelJob();
    }
    return !pageOk || loop.Front().bHasPaper == 0 || s_.Stages().cancel.load() != 0;
  }

 private:
  void NameDumps() {
    const ScanParam& fw = s_.Plan().FW.ScanParam;
    const long page = s_.Stages().ioPage.load();
    std::snprintf(dump_, sizeof dump_, "RawImage%ld_%ux%u.raw", page, unsigned{fw.PixelNum},
                  static_cast<unsigned>(interleaved_ ? 2 * LinesOf(fw) : LinesOf(fw)));
    DebugSaveFile(pDebugLog, 8, dump_);
    std::snprintf(rearDump_, sizeof rearDump_, "RawImage%ld_%ux%u.raw", page + 1, unsigned{fw.PixelNum},
                  static_cast<unsigned>(LinesOf(fw)));
    if (duplex_ && !interleaved_) DebugSaveFile(pDebugLog, 8, rearDump_);
  }

  // Interleaved bytes hold a group of lines of each side in turn, front first; what is left
  // after the last whole pair (the page's end) holds as many lines of each.
  bool StoreGroups(ReadingLoop& loop, const BYTE* data, DWORD n) {
    DWORD at = 0;
    for (; n - at >= 2 * group_; at += 2 * group_)
      if (!StoreHalves(loop, data + at, group_)) return false;
    const DWORD half = (n - at) / 2;
    return half == 0 || StoreHalves(loop, data + at, half);
  }
  bool StoreHalves(ReadingLoop& loop, const BYTE* data, DWORD half) {
    return loop.Keep(loop.Front(), data, half, false, nullptr) &&
           loop.Keep(loop.Rear(), data + half, half, true, nullptr);
  }

  // The tail of a block that ends the front side's stream starts the rear side's; the tail
  // of the page's last stream starts the next page.
  void CarryOver(ReadingLoop& loop, const ReadingStream& stream, const ReadingBlock& block) {
    const bool twoStreams = loop.Plan().streamCount == 2;
    const LONG step = twoStreams && !stream.rear ? 1 : (duplex_ ? 2 : 1);
    s_.m_Pipeline.CarryOver(RingStep(loop.Index(), step), loop.Buffer() + block.kept, block.requested - block.kept);
  }

  CZ3& s_;
  bool compressed_ = false;
  bool duplex_ = false;
  bool interleaved_ = false;
  DWORD group_ = 0;
  char dump_[96] = {};
  char rearDump_[96] = {};
};

// Only the reading stage of a running job reads on.
BOOL CZ3::ReadContFromScanner() {
  if (!Stages().entries || pScannerIO == nullptr) return 0;
  StreamReader hooks(*this);
  return ReadingLoop(m_ReadingLink, hooks).Run();
}

CZ3::CZ3() {
  gMinResolution = kDefaultMinResolution;
  gLampWarmUpTime = kDefaultLampWarmUpTime;
}

CZ3::~CZ3() = default;
