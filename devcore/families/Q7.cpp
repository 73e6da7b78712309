// The CQ7 engine family's scanner class.
#include "devcore/families/Q7.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "devcore/image/LineOps.h"
#include "devcore/os/DebugLog.h"
#include "devcore/os/Platform.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/ReadingLoop.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Format.h"

namespace {

using cdb::kDataTypeImage;
constexpr DWORD kShadingRequestSize = 16;
constexpr DWORD kRawFormatSize = 32;
constexpr DWORD kLimitSmall = 65535;
constexpr DWORD kLimit = 262144;
// With the large-buffer flag: the longest READ(10) length, just below 16 MiB (a block of
// exactly 2^24 bytes would go out as length 0).
constexpr DWORD kLimitLarge = cdb::kDataBlock10MaxLength;
constexpr DWORD kFlashMarker = 0xAABBCC;

}  // namespace

CQ7::CQ7() {
  gMinResolution = 75;
  gLampWarmUpTime = 8;
}

CQ7::~CQ7() = default;

DWORD CQ7::Get_Read_Size(DWORD dwLineBytes) {
  if (dwLineBytes == 0) return 0;
  const BYTE mode = Plan().FW.ScanParam.ScanMode;
  DWORD limit = mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE || pSelectedDevice.Info.LinkType == LINK_SCSI
                    ? kLimitSmall
                    : kLimit;
  if (m_Flags.b15MDriverBuffer != 0) limit = kLimitLarge;
  if (IsJPEG(mode)) return limit;
  const ULONGLONG pair = 2ull * dwLineBytes;
  const ULONGLONG size = pair * (limit / pair);
  // A line wider than half the limit still goes one line at a time.
  return size != 0 ? static_cast<DWORD>(size) : dwLineBytes;
}

BOOL CQ7::Send_2D_Convolution_Filter(BYTE byEnable, const BYTE* pFilter) {
  m_Page.SetConvolution(byEnable, pFilter);
  return 1;
}

BOOL CQ7::Send_Raw_Data_Control(const RawDataControl* pControl) {
  if (pControl == nullptr) return 1;
  const auto* record = reinterpret_cast<const BYTE*>(pControl);
  m_Page.KeepRawDataControl(*pControl);
  DebugPrint(pDebugLog, 2, "lpRawDataControl->resolution    = %d", record[0] | (record[1] << 8));
  DebugPrint(pDebugLog, 2, "lpRawDataControl->RawDataMode   = %d", record[16]);
  DebugPrint(pDebugLog, 2, "lpRawDataControl->ScanMethod    = %d", record[17]);
  return 1;
}

BOOL CQ7::Shading_Calibration(BYTE byStatus) {
  DebugPrint(pDebugLog, 2, "CScanner::Shading_Calibration in, status=%d", byStatus);
  const BYTE* c = Settings().rawDataControl;
  BYTE request[kShadingRequestSize] = {};
  // The resolution goes big-endian as the first word; Send_Control_Raw_Data turns it.
  request[0] = c[0];
  request[1] = c[1];
  std::memcpy(request + 2, c + 2, 6);  // exposures and gains
  request[8] = c[16];                  // RawDataMode
  request[9] = byStatus;
  request[10] = 1;
  request[11] = c[17];  // ScanMethod
  const BOOL result = Send_Control_Raw_Data(request, m_byRawDataFormat);
  DebugPrint(pDebugLog, 2, "CScanner::Shading_Calibration out = %d", result);
  return result;
}

BOOL CQ7::Send_Control_Raw_Data(const BYTE* pRequest, BYTE* pFormat) {
  return RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "Send_Control_Raw_Data");
    BYTE request[kShadingRequestSize];
    std::memcpy(request, pRequest, sizeof request);
    const WORD resolution = static_cast<WORD>(request[0] | (request[1] << 8));
    request[0] = static_cast<BYTE>(resolution >> 8);
    request[1] = static_cast<BYTE>(resolution);
    if (!pScannerIO->SetSendCmd(cdb::kDataTypeShadingSetup, request, sizeof request, 0, cdb::kRecordQualifier, 0, 0,
                                1)) {
      DebugPrint(pDebugLog, 1, "Send_Control_Raw_Data %s gErrorCode=%d", "Send 0x93 error", gErrorCode.load());
      return false;
    }
    BYTE format[kRawFormatSize] = {};
    if (!pScannerIO->SetReadCmd(cdb::kDataTypeRawFormat, format, sizeof format, 0, cdb::kRecordQualifier, 0, 0, 1)) {
      DebugPrint(pDebugLog, 1, "Send_Control_Raw_Data %s gErrorCode=%d", "Read 0x99 error", gErrorCode.load());
      return false;
    }
    // The first five words travel big-endian; the caller gets them in host order.
    for (std::size_t at = 0; at < 10; at += 2) {
      const WORD value = cdb::GetBigEndianWord(format + at);
      std::memcpy(format + at, &value, sizeof value);
    }
    std::memcpy(pFormat, format, sizeof format);
    DebugPrint(pDebugLog, 2, "Read 0x99 result:");
    return true;
  });
}

BOOL CQ7::Read_FlashRAM_Info(FlashRAMInfo* pInfo) {
  if (pInfo == nullptr) return 1;
  BYTE record[kFlashInfoSize] = {};
  record[0] = 1;  // BytesPerUnit
  record[1] = 4;  // Ability1
  WORD pixels = 0;
  std::memcpy(&pixels, m_byRawDataFormat, sizeof pixels);
  DWORD line = pixels;
  const BYTE mode = Settings().rawDataControl[16];
  if (mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE) line = pixels / 8u;
  if (mode == SCANMODE_COLOR_3 || mode == SCANMODE_COLOR) line = pixels * 3u;
  const DWORD sizes[8] = {0, kFlashMarker, line, 0, 0, 0, 0, 0};
  std::memcpy(record + 2, sizes, sizeof sizes);
  std::memcpy(pInfo, record, sizeof record);
  DebugPrint(pDebugLog, 2, "  AP.pFlashRAMInfo->Ability1 = 0x%02x", record[1]);
  DebugPrint(pDebugLog, 2, "  AP.pFlashRAMInfo->BytesPerUnit = %u", record[0]);
  return 1;
}

BOOL CQ7::Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE) { return Read_Raw_Data(pData, dwSize); }

BOOL CQ7::Read_Raw_Data(BYTE* pBuffer, DWORD dwLength) {
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "Read_Raw_Data");
    return pScannerIO->SetReadCmd(cdb::kDataTypeCompressedRaw, pBuffer, dwLength, 0, cdb::kRecordQualifier, 0, 0, 1);
  });
  DebugPrint(pDebugLog, 2, "CQ7::Read_Raw_Data = %d", result);
  return result;
}

// The background of both sides in one READ, the lines in the order the device sends them.
BOOL CQ7::GetBackgroundImage() {
  DebugPrint(pDebugLog, 1, " =>CQ7::GetBackgroundImage");
  m_Background.Clear();
  const BOOL result = RunOperation([&] {
    const ScanParam& fw = Plan().FW.ScanParam;
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    const DWORD pixels = BackgroundPixels();
    const bool duplex = fw.ScanMethod == SCANMETHOD_DUPLEX;
    const DWORD sideLines = fw.BGline;
    const DWORD lines = duplex ? sideLines * 2 : sideLines;
    const DWORD bytesPerLine = fw.BitsPerPixel * pixels / 8;
    const ULONGLONG size = ULONGLONG{lines} * bytesPerLine;
    // One READ carries at most 24 bits of length.
    Require(size <= kMaxReadLength, STATUS_INVALID_PARAMETER);
    const auto total = static_cast<DWORD>(size);
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[total == 0 ? 1 : total]());
    Require(buffer != nullptr, STATUS_OUT_OF_MEMORY);
    if (total != 0)
      RequireDone(pScannerIO->SetReadCmd(cdb::kDataTypeBackground, buffer.get(), total, 0, cdb::kRecordQualifier, 0, 0,
                                         std::max<DWORD>(bytesPerLine, 1)));
    const std::string dump =
        plat::format("BGround_%lux%ld.raw", static_cast<unsigned long>(pixels), static_cast<long>(lines));
    DebugSaveFile(pDebugLog, 8, dump.c_str());
    DebugSaveFileBin(pDebugLog, 8, dump.c_str(), buffer.get(), total);
    if (m_Flags.bDriverDoGamma != 0 && Gamma().work)
      ApplyDriverGamma(buffer.get(), total, fw.ScanMode, fw.ColorFilter, Gamma().work.get());
    if (sideLines != 0) {
      const BYTE* rear = duplex ? buffer.get() + total / 2 : nullptr;
      m_Background.SetPadValues(buffer.get(), rear, pixels, bytesPerLine, IsColorMode(fw.ScanMode));
    }
    // The lines of one side, as the raster's reader divides the buffer by sides.
    m_Background.Keep(std::move(buffer), total, sideLines);
    return true;
  });
  DebugPrint(pDebugLog, 1, " <=CQ7::GetBackgroundImage = %d", result);
  return result;
}

// The hooks of the page reader. Page by page each page starts with the job's per-page
// set-up, RESERVE and SCAN and ends with RELEASE; continuously one SCAN of the job covers
// every page. A raw two-sided page comes interleaved (groups of InterlaceLineNumber lines of
// the front and rear side in turn, split here) or, without the interleave ability and for
// compressed pages, as the whole front side and then the whole rear side.
class CQ7::PageReader final : public ReadingHooks {
 public:
  PageReader(CQ7& scanner, bool continuous) : s_(scanner), continuous_(continuous) {}

  ReadingPlan Plan(ReadingLoop& loop) override {
    const ScanParam& fw = s_.Plan().FW.ScanParam;
    compressed_ = IsJPEG(fw.ScanMode);
    const bool duplex = fw.ScanMethod == SCANMETHOD_DUPLEX && s_.Plan().scanVar.b3passDuplex == 0;
    interleaved_ = duplex && !compressed_ && s_.InquiryData.AbilityEx5 != 0;
    ReadingPlan plan;
    plan.name = continuous_ ? "CQ7::ReadContFromScanner" : "CQ7::ReadFromScanner";
    plan.lineBytes = std::max<DWORD>(LineBytesOf(fw), 1);
    chunk_ = std::max<DWORD>(s_.InquiryData.InterlaceLineNumber, 1) * plan.lineBytes;
    plan.block = compressed_ ? s_.Get_Read_Size(plan.lineBytes) : chunk_ * 2;
    plan.twoEntries = duplex;
    plan.failOnStop = true;
    // A side ends with the device's end of page; without one it ends after the page's bytes
    // (page by page) or, continuously, fails after twice what a side may hold.
    const ULONGLONG pageBytes = ULONGLONG{plan.lineBytes} * LinesOf(fw) * (interleaved_ ? 2 : 1);
    const ULONGLONG limit =
        continuous_ ? 2 * std::max<ULONGLONG>(s_.Stages().sidePageLimit, plan.block) * (interleaved_ ? 2 : 1)
                    : pageBytes;
    const ULONGLONG budget = continuous_ ? kUntilEndOfPage : pageBytes;
    // Page by page no side keeps more than the job's lines; what the device sends beyond them
    // is dropped. A continuous page has no such bound: it ends at the device's end of page.
    maxSaveSize_ = ULONGLONG{plan.lineBytes} * s_.Plan().scanVar.dwFWLineNum;
    plan.streams[0] = ReadingStream{.side = &loop.Front(), .budget = budget, .limit = limit};
    plan.streams[1] =
        ReadingStream{.side = &loop.Rear(), .rear = true, .budget = budget, .limit = limit, .errorOnBoth = false};
    plan.streamCount = duplex && !interleaved_ ? 2 : 1;
    return plan;
  }

  bool StartPage(ReadingLoop& loop) override {
    if (!loop.HasBuffer()) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      s_.m_Pipeline.CancelJob();
      loop.Fail("Allocate");
      return false;
    }
    if (continuous_) return true;
    const ReadingLoop::Start start = loop.StartScan();
    if (start == ReadingLoop::Start::Started) {
      started_ = true;
      return true;
    }
    if (start == ReadingLoop::Start::DriverJobFailed) {
      loop.Fail("DoDriverJob");
      return false;
    }
    const DWORD status = gErrorCode.load();
    loop.SetBothErrors(status);
    if (status == STATUS_MULTIFEED && loop.ContinueMultifeed()) {
      started_ = true;
      return true;
    }
    DebugPrint(pDebugLog, 1, "%s %s.ReleaseCmd(0) by error", kDataInTag, loop.Plan().name);
    s_.pScannerIO->ReleaseCmd(0);
    loop.Fail("Scan Command");
    return false;
  }

  // The rear side of a page sent side after side: the front is finished before it.
  void StartStream(ReadingLoop& loop, ReadingStream& stream) override {
    if (!stream.rear || !loop.Reading()) return;
    loop.Front().bPageFinish[THREADID_DATAIN] = 1;
    DebugPrint(pDebugLog, 3, "%s %s.nonInterlace rear side", kDataInTag, loop.Plan().name);
  }

  // Stores n valid bytes of a block: an interleaved block is split into the sides' groups.
  bool StoreBlock(ReadingLoop& loop, ReadingStream& stream, DWORD n) override {
    if (!interleaved_) {
      const DWORD keep = Room(*stream.side, n);
      if (keep < n)
        DebugPrint(pDebugLog, 1, "%s %s. side beyond dwMaxSaveSize(%d), %d bytes dropped", kDataInTag, loop.Plan().name,
                   static_cast<DWORD>(maxSaveSize_), n - keep);
      return loop.Keep(*stream.side, loop.Buffer(), keep, stream.rear, nullptr);
    }
    const BYTE* buffer = loop.Buffer();
    DWORD at = 0;
    while (n - at >= 2 * chunk_) {
      if (!StoreHalves(loop, buffer + at, buffer + at + chunk_, chunk_)) return false;
      at += 2 * chunk_;
    }
    // Less than two groups left: half of it for each side, the rear's half where the next
    // group starts.
    const DWORD half = (n - at) / 2;
    if (half == 0) return true;
    return StoreHalves(loop, buffer + at, buffer + at + half, half);
  }

  // A side whose device status tells of a multi-feed is marked after its block is kept.
  void AfterBlock(ReadingLoop& loop, ReadingStream& stream, const ReadingBlock&) override {
    ImageHeader& side = *stream.side;
    if (side.bMultifeed != 0 || !ReadingLoop::IsMultifeed(side.dwError.load())) return;
    side.bMultifeed = 1;
    if (interleaved_) loop.Rear().bMultifeed = 1;
  }

  // A compressed side keeps its end-of-page numbers; its compressed length is what was
  // stored for it.
  void EndOfStream(ReadingLoop&, ReadingStream& stream) override {
    if (!compressed_) return;
    DWORD first = 0;
    DWORD second = 0;
    DWORD third = 0;
    CIoObject::GetMultifeedInfo(first, second, third);
    stream.side->dwEndOfPageInfo[0] = first;
    stream.side->dwEndOfPageInfo[1] = second;
    stream.side->dwJPEGLength = stream.side->dwEffective[THREADID_DATAIN].load();
  }

  // A page that stopped on a device error ends as the error says; the rest of the steps
  // still release the unit and ask for paper.
  bool EndOfPage(ReadingLoop& loop) override {
    ImageHeader& front = loop.Front();
    loop.Both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
    const bool adf = s_.Plan().scanVar.bADFScan != 0;
    bool stopFlag = false;
    if (!continuous_ && started_) {
      const DWORD pageError = front.dwError.load();
      stopFlag = adf && (s_.Stages().cancel.load() != 0 || pageError == STATUS_END_OF_MEDIUM ||
                         pageError == STATUS_ILLEGAL_REQUEST);
      if (!loop.Release(stopFlag) && loop.FailedStep() == nullptr &&
          !(ReadingLoop::IsMultifeed(gErrorCode.load()) && loop.ContinueMultifeed()))
        loop.Fail("ReleaseUnit");
    }
    BYTE media[2] = {};
    if (loop.FailedStep() == nullptr && adf) {
      if (!loop.CheckMedia(media, s_.Plan().scanVar.bScanCmdFlag != 0 ? 3 : 1)) {
        loop.Fail("MediaCheck");
      } else {
        loop.Both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
      }
    }
    bool pageOk = true;
    if (loop.FailedStep() != nullptr) {
      const DWORD error = front.dwError.load();
      const DWORD status = error != 0 && error != STATUS_END_OF_PAGE ? error : gErrorCode.load();
      DebugPrint(pDebugLog, 1, "%s %s.%s error = %d", kDataInTag, loop.Plan().name, loop.FailedStep(), status);
      loop.SetBothErrors(status);
      pageOk = ReadingLoop::IsMultifeed(status) && loop.ContinueMultifeed();
      if (status == STATUS_END_OF_MEDIUM || status == STATUS_ILLEGAL_REQUEST) s_.m_Pipeline.CancelJob();
    }
    return !pageOk || front.bHasPaper == 0 || stopFlag || (continuous_ && s_.Stages().cancel.load() != 0);
  }

 private:
  // The bytes of n that a side may still keep.
  DWORD Room(const ImageHeader& side, DWORD n) const {
    if (continuous_) return n;
    const ULONGLONG kept = side.dwEffective[THREADID_DATAIN].load();
    return kept >= maxSaveSize_ ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(maxSaveSize_ - kept, n));
  }

  // Stores one half of an interleaved block on each side, both cut alike to what the sides
  // may still keep.
  bool StoreHalves(ReadingLoop& loop, const BYTE* frontBytes, const BYTE* rearBytes, DWORD half) {
    ImageHeader& front = loop.Front();
    const DWORD keep = Room(front, half);
    if (keep < half) {
      const DWORD effective = front.dwEffective[THREADID_DATAIN].load();
      DebugPrint(pDebugLog, 1, "%d. imhs->dwEffective (%d) + dwBufSize(%d) = %d  .... dwMaxSaveSize(%d)", loop.Index(),
                 effective, half, effective + half, static_cast<DWORD>(maxSaveSize_));
    }
    return loop.Keep(front, frontBytes, keep, false, nullptr) && loop.Keep(loop.Rear(), rearBytes, keep, true, nullptr);
  }

  CQ7& s_;
  const bool continuous_;
  bool compressed_ = false;
  bool interleaved_ = false;
  bool started_ = false;
  DWORD chunk_ = 0;
  ULONGLONG maxSaveSize_ = 0;
};

BOOL CQ7::ReadFromScanner() {
  if (!Stages().entries || pScannerIO == nullptr) return 0;
  PageReader hooks(*this, false);
  return ReadingLoop(m_ReadingLink, hooks).Run();
}

BOOL CQ7::ReadContFromScanner() {
  if (!Stages().entries || pScannerIO == nullptr) return 0;
  PageReader hooks(*this, true);
  return ReadingLoop(m_ReadingLink, hooks).Run();
}
