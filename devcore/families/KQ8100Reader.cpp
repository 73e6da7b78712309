// The KQ8100 family's hooks in the reading loop: image blocks of whole line pairs, the end
// of the page in the status block with the size of its last block, a two-sided page that
// comes line by line, front and back in turn, and the release and media check after it.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "devcore/families/KQ8100.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/ReadingLoop.h"
#include "devcore/transport/ScanModel.h"

// The family's hooks in the reading loop.
class CKQ8100::PageReader final : public ReadingHooks {
 public:
  explicit PageReader(CKQ8100& scanner) : s_(scanner) {}

  ReadingPlan Plan(ReadingLoop& loop) override {
    const ScanParam& fw = s_.Plan().FW.ScanParam;
    duplex_ = fw.ScanMethod == SCANMETHOD_DUPLEX;
    ReadingPlan plan;
    plan.name = "CKQ8100::ReadFromScanner";
    plan.lineBytes = LineBytesOf(fw);
    plan.block = s_.Get_Read_Size(plan.lineBytes);
    plan.twoEntries = duplex_;
    const ULONGLONG total = ULONGLONG{plan.lineBytes} * LinesOf(fw) * (duplex_ ? 2 : 1);
    plan.streams[0] = ReadingStream{.side = &loop.Front(), .budget = total, .dump = dump_};
    if (duplex_) DebugPrint(pDebugLog, 4, "%s.Duplex, bBlockInterlace = %d, bLineInterlace=%d", plan.name, 0, 1);
    NameDump();
    return plan;
  }

  bool StartPage(ReadingLoop& loop) override {
    if (!loop.HasBuffer()) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      loop.Fail("Allocate pBuffer fail");
      return false;
    }
    switch (loop.StartScan()) {
      case ReadingLoop::Start::Started:
        started_ = true;
        return true;
      case ReadingLoop::Start::DriverJobFailed:
        loop.Fail("DoDriverJob");
        return false;
      case ReadingLoop::Start::ReserveFailed:
        s_.pScannerIO->ReleaseCmd(1);
        loop.Fail("ReserveCommand");
        return false;
      case ReadingLoop::Start::ScanFailed:
        s_.pScannerIO->ReleaseCmd(1);
        loop.Fail("Scan Command");
        return false;
    }
    return false;
  }

  bool ReadBlock(ReadingLoop& loop, BYTE* buffer, DWORD length) override {
    return s_.pScannerIO->SetReadCmd(cdb::kDataTypeImage, buffer, length, 0, 0, 0, 0, loop.Plan().lineBytes);
  }

  // A multi-feed marks both sides before the block is kept.
  void Multifeed(ReadingLoop& loop, ReadingStream&) override {
    loop.Both([](ImageHeader& e) { e.bMultifeed = 1; });
  }

  // A two-sided page comes line by line, front and back in turn, the front first.
  bool StoreBlock(ReadingLoop& loop, ReadingStream& stream, DWORD kept) override {
    if (!duplex_) return loop.Keep(loop.Front(), loop.Buffer(), kept, false, stream.dump);
    const DWORD lineBytes = loop.Plan().lineBytes;
    const BYTE* buffer = loop.Buffer();
    for (auto& side : sides_) side.clear();
    for (DWORD at = 0, line = 0; lineBytes != 0 && at + lineBytes <= kept; at += lineBytes, ++line)
      sides_[line & 1].insert(sides_[line & 1].end(), buffer + at, buffer + at + lineBytes);
    return loop.Keep(loop.Front(), sides_[0].data(), static_cast<DWORD>(sides_[0].size()), false, stream.dump) &&
           loop.Keep(loop.Rear(), sides_[1].data(), static_cast<DWORD>(sides_[1].size()), true, nullptr);
  }

  // The release and the media check after the page. The page is marked finished only
  // after them (by the reading loop), so that the application's end of the page carries
  // whether paper is left.
  bool EndOfPage(ReadingLoop& loop) override {
    ImageHeader& front = loop.Front();
    const bool adf = s_.Plan().scanVar.bADFScan != 0;
    bool stopped = false;  // released with control byte 1
    if (started_) {
      const DWORD pageError = front.dwError.load();
      stopped = adf && (s_.Stages().cancel.load() != 0 || pageError == STATUS_ILLEGAL_REQUEST ||
                        pageError == STATUS_END_OF_MEDIUM);
      loop.Release(stopped);
      if (adf) CheckMedia(loop);
    }
    if (loop.FailedStep() != nullptr) {
      const DWORD status = gErrorCode.load();
      DebugPrint(pDebugLog, 1, "%s CScanner::CKQ8100::ReadFromScanner.%s error = %d", kDataInTag, loop.FailedStep(),
                 status);
      loop.SetBothErrors(status);
    }
    const DWORD pageError = front.dwError.load();
    const bool pageOk = pageError == 0 || pageError == STATUS_END_OF_PAGE ||
                        (ReadingLoop::IsMultifeed(pageError) && loop.ContinueMultifeed());
    return loop.FailedStep() != nullptr || front.bHasPaper == 0 || stopped ||
           !(pageOk || s_.Stages().cancel.load() != 0);
  }

 private:
  // The media check is asked again while it answers, up to three times with the
  // scan-command flag; the sides take its answer even when it failed.
  void CheckMedia(ReadingLoop& loop) {
    BYTE media[2] = {};
    const BYTE length = s_.m_Flags.bMediaCheckRead2Bytes != 0 ? 2 : 1;
    bool checked = true;
    for (int i = 0; i < (s_.Plan().scanVar.bScanCmdFlag != 0 ? 3 : 1) && checked; ++i)
      checked = s_.pScannerIO->MediaCheckCmd(media, 0, length);
    if (!checked) loop.Fail("Media Check");
    DebugPrint(pDebugLog, 4, "%s.haspaper = %d", loop.Plan().name, media[0] != 0 ? 1 : 0);
    loop.Both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
  }

  void NameDump() {
    const ScanParam& fw = s_.Plan().FW.ScanParam;
    const long page = s_.Stages().ioPage.load();
    const auto lines = static_cast<unsigned long>(LinesOf(fw));
    if (fw.byTotalPages != 0)
      std::snprintf(dump_, sizeof dump_, "RawImage%ld_%ux%lu_%ld.raw", CurrentJobNumber(), unsigned{fw.PixelNum}, lines,
                    page);
    else
      std::snprintf(dump_, sizeof dump_, "RawImage_%ux%lu_%ld.raw", unsigned{fw.PixelNum}, lines, page);
    DebugSaveFile(pDebugLog, 8, dump_);
  }

  CKQ8100& s_;
  bool duplex_ = false;
  bool started_ = false;
  char dump_[96] = {};
  std::vector<BYTE> sides_[2];
};

BOOL CKQ8100::ReadFromScanner() {
  PageReader hooks(*this);
  return ReadingLoop(m_ReadingLink, hooks).Run();
}
