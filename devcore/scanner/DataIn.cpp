// The reading stage: the one worker that talks to the device during a job. It holds the
// device for the whole job, sends each page's command sequence, reads the page's image in
// blocks, stores them in its page ring or the spill files and accounts them in the page's
// ring entry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "devcore/os/DebugLog.h"
#include "devcore/os/Platform.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/ReadingLoop.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"

namespace {

// Data types of the page's command sequence.
using cdb::kDataTypeImage;

constexpr WORD kFWExtUltraSonic = 0x0010;
constexpr BYTE kJPEGTablesSent = 128;
constexpr DWORD kSendsUnaligned = 0;  // the stage's sends name no alignment

// Block limits of one image READ.
constexpr DWORD kBlockLimitBinary = 65535;
constexpr DWORD kBlockLimit = 262144;
// With the large-buffer flag: the longest READ(10) length, just below 16 MiB (a block of
// exactly 2^24 bytes would go out as length 0).
constexpr DWORD kBlockLimitLarge = cdb::kDataBlock10MaxLength;

// A colour-matrix coefficient in the device's form: big-endian, bit 12 the sign, bits
// 10-11 the integer part, bits 0-9 the fraction in 1/1024.
WORD MatrixWord(double x) {
  const double magnitude = std::fabs(x);
  const auto whole = static_cast<unsigned>(magnitude) & 0x3u;
  const auto fraction = static_cast<unsigned>((magnitude - std::floor(magnitude)) * 1024) & 0x3FFu;
  const unsigned value = (x < 0 ? 0x1000u : 0u) | (whole << 10) | fraction;
  return SwapWord(static_cast<WORD>(value));
}

// A failed step of the page's sequence, named as the log names it.
struct StepFailure {
  const char* step;
};
void PageStep(bool ok, const char* step) {
  if (!ok) throw StepFailure{step};
}

}  // namespace

// ---- the feeder's preparation ------------------------------------------------------------

void CScanner::PrepareFeederScan() {
  if (Plan().scanVar.bADFScan == 0) return;
  const ScanParam& fw = Plan().FW.ScanParam;
  const TuneScanLengthRecord& tune = Settings().tune[1];
  const DWORD lines = (DWORD{tune.byLines[0]} << 8) | tune.byLines[1];
  m_Plan.PrepareFeederPage(tune.wDirection == 0 ? lines : 0);
  const bool firstPage = m_Reader.Page().load() <= 0;
  const bool binaryByDriver = Plan().scanVar.bDriverLineart != 0 || Plan().scanVar.bDriverHalftone != 0;
  if (firstPage && fw.ScanMode > SCANMODE_HALFTONE && !binaryByDriver && !IsJPEG(fw.ScanMode)) {
    m_Plan.ChooseBackground((InquiryData.AbilityEx6 & kAbilityEx6Background) != 0 ||
                            (InquiryData.ScannerType & kScannerTypeBackground) != 0);
    if (Plan().scanVar.bBackground == 0 && Plan().AP.ScanParam.BGline != 0) {
      // No background will be read: whoever waits for it goes on at once.
      DWORD status = 0;
      GetPlatformObject()->MySignalCond(m_hObjectEvent, status);
    }
  }
  DebugPrint(pDebugLog, 1, "DoDriverJob.scanVar.bBackground = %d", Plan().scanVar.bBackground);
}

// ---- the thread body -----------------------------------------------------------------------

BOOL CScanner::MultiThreadProc() {
  DebugPrint(pDebugLog, 1, "%s CScanner::MultiThreadProc in", kDataInTag);
  const bool locked =
      pAccCtrl && AccessCtrlAfterOthers(pAccCtrl.get(), "MultiThreadProc", CTRL_JOB, &m_bWaitedForDevice);
  if (!locked) {
    if (!pAccCtrl) gErrorCode = STATUS_TRANSFER_FAILED;
    m_Pipeline.FailPage(0, gErrorCode.load());
    m_Pipeline.CancelJob();
  }
  bInDriverJobState = 1;
  DebugPrint(pDebugLog, 1, "DoDriverJob.bInDriverJobState = %d", bInDriverJobState.load());
  const bool jobReserve = locked && (InquiryData.AbilityEx7 & kAbilityEx7JobReserve) != 0 &&
                          Stages().cancel.load() == 0 && pScannerIO->ReserveCmd(2);
  const bool continuousStarted =
      locked && Plan().scanVar.bContinuousScan != 0 && Stages().cancel.load() == 0 && StartContinuousScan();
  if (locked && Plan().scanVar.bContinuousScan != 0 && !continuousStarted) m_Pipeline.CancelJob();
  for (;;) {
    const DWORD state = Stages().threadState[THREADID_DATAIN].load();
    if (state == THREADSTATE_WAIT) {
      DebugPrint(pDebugLog, 3, "%s MultiThreadProc.WaitCond ThreadStateCondVar [THREADID_DATAIN]", kDataInTag);
      m_Pipeline.AwaitWake(THREADID_DATAIN, 100);
      continue;
    }
    if (state == THREADSTATE_EXIT || !locked) {
      DebugPrint(pDebugLog, 3, "%s MultiThreadProc.ThreadState [THREADID_DATAIN] = THREADSTATE_EXIT", kDataInTag);
      break;
    }
    DebugPrint(pDebugLog, 3, "%s MultiThreadProc.wThreadState [THREADID_DATAIN] = THREADSTATE_AVAIL", kDataInTag);
    const BOOL read = Plan().scanVar.bContinuousScan != 0 ? ReadContFromScanner() : ReadFromScanner();
    if (!read) break;
  }
  if (continuousStarted && !pScannerIO->ReleaseCmd(Stages().cancel.load() != 0 ? 1 : 0))
    m_Pipeline.FailPage(Stages().ioPageIndex.load(), gErrorCode.load());
  if (jobReserve) pScannerIO->ReleaseCmd(2);
  const LONG current = Stages().ioPageIndex.load();
  m_Pipeline.DropCarryOver(current);
  bInDriverJobState = 0;
  // A reader that leaves early leaves every later page finished, so nobody waits for it.
  m_Pipeline.ReaderLeaves(current, HasRearRing());
  if (locked) AccessCtrl(pAccCtrl.get(), "MultiThreadProc", CTRL_IDLE, true);
  DebugPrint(pDebugLog, 1, "%s CScanner::MultiThreadProc out, bInDriverJobState = FALSE", kDataInTag);
  return 1;
}

// One scan command for a continuous job. A class without a continuous reader never starts
// one: the job's first page fails with 123, so that no read takes its empty side for a page.
bool CScanner::StartContinuousScan() {
  if (!ReadsContinuously()) {
    DebugPrint(pDebugLog, 1, "%s MultiThreadProc: this scanner class cannot read continuously", kDataInTag);
    gErrorCode = STATUS_NOT_SUPPORTED;
    m_Pipeline.FailPage(0, STATUS_NOT_SUPPORTED);
    return false;
  }
  if (!DoDriverJob()) return false;
  bool started = pScannerIO->ReserveCmd(0);
  if (started && !pScannerIO->ScanCmd(Plan().scanVar.bScanCmdFlag != 0)) {
    TellBusyWhenSheetsTaken();
    pScannerIO->ReleaseCmd(0);
    started = false;
  }
  if (!started) m_Pipeline.FailPage(0, gErrorCode.load());
  return started;
}

// A job that waited for the scanner while another client's job held it, and whose first
// scan then finds the feeder empty, lost its sheets to that job: it is told that the scanner
// was busy (150), not that it is not ready (101). A cover open, or sheets still in the
// feeder, keep the scan's own status.
void CScanner::TellBusyWhenSheetsTaken() {
  if (!m_bWaitedForDevice || Stages().ioPage.load() != 0 || Plan().scanVar.bADFScan == 0 ||
      gErrorCode.load() != STATUS_NOT_READY)
    return;
  BYTE paper[2] = {};
  if (!pScannerIO->MediaCheckCmd(paper, 0, m_Flags.bMediaCheckRead2Bytes ? 2 : 1) || paper[0] != 0) {
    gErrorCode = STATUS_NOT_READY;
    return;
  }
  DebugPrint(pDebugLog, 1, "%s the feeder was emptied while the job waited for the scanner: busy", kDataInTag);
  gErrorCode = STATUS_WAIT_FAILED;
}

// ---- the page's command sequence ------------------------------------------------------------

// The device gamma table for the device-side drop-out colour, sent in the page's commands.
BOOL CScanner::SendGammaTable() {
  return RunOperation([&] {
    Require(pScannerIO != nullptr, STATUS_TRANSFER_FAILED);
    if (!m_Gamma.State().table) {
      DebugPrint(pDebugLog, 1, "*** UNKNOWN gamma size ***");
      return true;
    }
    // The device-side drop-out colour: 0 sends the three front tables, 1 to 3 that colour's.
    const BYTE dropout = Plan().FW.ScanParam.ColorFilter;
    Require(dropout <= kGammaFrontChannels, STATUS_INVALID_PARAMETER);
    RequireDone(m_Gamma.Send(*pScannerIO, dropout));
    return true;
  });
}

BOOL CScanner::DoDriverJob() {
  DebugPrint(pDebugLog, 1, "CScanner::DoDriverJob");
  bInDriverJobState = 1;
  const ScanParam& fw = Plan().FW.ScanParam;
  const bool firstPage = Stages().ioPage.load() == 0;
  BOOL result = 1;
  try {
    if (Plan().scanVar.bADFScan != 0) {
      if ((InquiryData.AbilityEx5 & kAbilityEx5StripColor) != 0) {
        DebugPrint(pDebugLog, 1, "DoDriverJob.SwitchStrip");
        const BYTE zero = 0;
        PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeStrip, &zero, 1, 0, Settings().stripColor, 0, 0, kSendsUnaligned),
                 "SwitchStrip");
      }
      if ((InquiryData.AbilityEx5 & kAbilityEx5ScanLengthTuning) != 0) {
        for (const TuneScanLengthRecord& tune : Settings().tune) {
          DebugPrint(pDebugLog, 1, "DoDriverJob.TuneScanLength, dataType=%d, DTQ=%d, Lines=%d, HLines=%d",
                     tune.byDataType, tune.wDirection, (tune.byLines[0] << 8) | tune.byLines[1],
                     (tune.byHeadLines[0] << 8) | tune.byHeadLines[1]);
          PageStep(pScannerIO->SetSendCmd(tune.byDataType, tune.byLines, 4, 0, tune.wDirection, 0, 0, kSendsUnaligned),
                   "TuneScanLength");
        }
      }
    }
    if (firstPage || (InquiryData.AbilityEx1 & kAbilityEx1WindowOnce) == 0) {
      DebugPrint(pDebugLog, 1, "DoDriverJob.SetWin");
      if (firstPage) {
        DebugPrint(pDebugLog, 2, "===========FW.ScanParameter===========");
        LogScanParamFields(fw, "FW.ScanParam ", 2);
      }
      PageStep(pScannerIO->SetWindowCmd(fw, false), "SetWin");
    }
    if ((InquiryData.AbilityEx1 & kAbilityEx1Calibrate) != 0) {
      DebugPrint(pDebugLog, 1, "DoDriverJob.DoCalibration");
      PageStep(Do_Calibration() != 0, "DoCalibration");
    }
    if (Plan().scanVar.bYCC != 0) {
      // The x 1024 copies were made with the coefficients; the application's reads use them
      // while this thread runs, so the page only reads them.
      WORD matrix[9];
      for (std::size_t i = 0; i < 9; ++i) matrix[i] = MatrixWord(Plan().ycbcr[i]);
      PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeMatrix, matrix, sizeof matrix, 0, cdb::kRecordQualifier, 0, 0,
                                      kSendsUnaligned),
               "Send 3x3 matrix");
    }
    if (Settings().convolutionEnable != 0)
      PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeConvolution2D, Settings().convolution,
                                      sizeof Settings().convolution, 0, 0, 0, 0, kSendsUnaligned),
               "Send 2D Convolution");
    if (IsJPEG(fw.ScanMode) && firstPage) {
      const bool ok =
          fw.CompressionArg == kJPEGTablesSent
              ? pScannerIO->SetSendCmd(cdb::kDataTypeJPEGTables, Plan().jpegTables, sizeof Plan().jpegTables, 0,
                                       cdb::kRecordQualifier, 0, 0, kSendsUnaligned)
              : m_Plan.ReadJpegTables([this](BYTE* tables, DWORD size) {
                  return pScannerIO->SetReadCmd(cdb::kDataTypeJPEGTables, tables, size, 0, cdb::kRecordQualifier, 0, 0,
                                                kSendsUnaligned);
                });
      PageStep(ok, "JPEG Table");
    }
    if ((InquiryData.AbilityEx1 & kAbilityEx1SendGamma) != 0 &&
        (firstPage || (InquiryData.AbilityEx1 & kAbilityEx1GammaOnce) == 0)) {
      DebugPrint(pDebugLog, 1, "DoDriverJob.SetGamma");
      PageStep(SendGammaTable() != 0, "SendGamma");
    }
    if ((InquiryData.AbilityEx8 & kAbilityEx8ConcernArea) != 0 && (fw.ExtScanParam & kFWExtUltraSonic) != 0 &&
        Settings().concernArea) {
      const DWORD sensors = std::min<DWORD>(InquiryData.UltrasonicSensorCount, Settings().concernAreaCount);
      for (DWORD i = 0; i < sensors; ++i)
        PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeConcernArea,
                                        Settings().concernArea.get() + std::size_t{i} * kConcernAreaSize,
                                        kConcernAreaSize, 0, 0, 0, 0, kSendsUnaligned),
                 "Send Ultrasonic Area");
    }
    if (Plan().scanVar.bBackground != 0 && firstPage) {
      DebugPrint(pDebugLog, 1, "DoDriverJob.ReadBG");
      PageStep(GetBackgroundImage() != 0, "ReadBackground");
    }
  } catch (const StepFailure& failure) {
    const LONG index = std::max<LONG>(m_Reader.PageIndex().load(), 0);
    m_Pipeline.FailPage(index, gErrorCode.load());
    DebugPrint(pDebugLog, 1, "DoDriverJob.%s pImageHeader[%d].dwError = %d", failure.step, index, gErrorCode.load());
    result = 0;
  }
  DWORD status = 0;
  GetPlatformObject()->MySignalCond(m_hObjectEvent, status);
  DebugPrint(pDebugLog, 1, "CScanner::DoDriverJob, ret = %d", result);
  return result;
}

// ---- one page -----------------------------------------------------------------------------

DWORD CScanner::Get_Read_Size(DWORD dwLineBytes) {
  if (dwLineBytes == 0) return 0;
  const BYTE mode = Plan().FW.ScanParam.ScanMode;
  const bool scsi = pSelectedDevice.Info.LinkType == LINK_SCSI;
  DWORD limit = mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE || scsi ? kBlockLimitBinary : kBlockLimit;
  if (m_Flags.b15MDriverBuffer != 0) limit = kBlockLimitLarge;
  const ULONGLONG pair = 2ull * dwLineBytes;
  const ULONGLONG size = pair * (limit / pair);
  // A line wider than half the limit still goes one line at a time.
  return size != 0 ? static_cast<DWORD>(size) : dwLineBytes;
}

// The page-by-page reader of the base class. A two-sided page of a device with the
// interleave ability comes as a block of the front and one of the rear in turn: raw sides
// end together, each side of a compressed page is a stream of its own length that ends with
// its own end-of-page report (the engine serves the sides in turn while both run, then the
// one left alone).
class CScanner::PageReader final : public ReadingHooks {
 public:
  explicit PageReader(CScanner& scanner) : s_(scanner) {}

  ReadingPlan Plan(ReadingLoop& loop) override {
    const ScanParam& fw = s_.Plan().FW.ScanParam;
    ReadingPlan plan;
    plan.name = "ReadFromScanner";
    // A YCbCr transfer sends half the bytes of the window's RGB lines.
    plan.lineBytes = LineBytesOf(fw) / (s_.Plan().scanVar.bYCC != 0 ? 2 : 1);
    plan.block = s_.Get_Read_Size(plan.lineBytes);
    plan.twoEntries = s_.HasRearRing();
    interleaved_ = plan.twoEntries && s_.InquiryData.AbilityEx5 != 0;
    NameDumps();
    const ULONGLONG total = ULONGLONG{plan.lineBytes} * LinesOf(fw);
    plan.streams[0] = ReadingStream{.side = &loop.Front(), .budget = total, .dump = frontDump_};
    plan.streams[1] = ReadingStream{.side = &loop.Rear(), .rear = true, .budget = total, .dump = rearDump_};
    plan.streamCount = interleaved_ ? 2 : 1;
    plan.order = IsJPEG(fw.ScanMode) ? StreamOrder::InTurn : StreamOrder::InTurnEndTogether;
    return plan;
  }

  // A cancelled job starts no further sheet.
  bool StartPage(ReadingLoop& loop) override {
    if (!loop.HasBuffer()) {
      gErrorCode = STATUS_OUT_OF_MEMORY;
      loop.SetBothErrors(STATUS_OUT_OF_MEMORY);
      exitJob_ = true;
      return false;
    }
    if (s_.Stages().cancel.load() != 0) {
      exitJob_ = true;
      return false;
    }
    switch (loop.StartScan()) {
      case ReadingLoop::Start::Started:
        started_ = true;
        return true;
      case ReadingLoop::Start::DriverJobFailed:
        loop.Fail("DoDriverJob");
        exitJob_ = true;
        return false;
      case ReadingLoop::Start::ReserveFailed:
        loop.Fail("ReserveCommand");
        loop.SetBothErrors(gErrorCode.load());
        return false;
      case ReadingLoop::Start::ScanFailed:
        s_.TellBusyWhenSheetsTaken();
        break;
    }
    loop.SetBothErrors(gErrorCode.load());
    if (gErrorCode.load() == STATUS_MULTIFEED && loop.ContinueMultifeed()) {
      started_ = true;
      return true;
    }
    DebugPrint(pDebugLog, 1, "%s ReadFromScanner.ReleaseCmd(0) by error", kDataInTag);
    s_.pScannerIO->ReleaseCmd(0);
    loop.Fail("Scan Command");
    loop.SetBothErrors(gErrorCode.load());
    return false;
  }

  // A multi-feed marks the page before its block is kept.
  void Multifeed(ReadingLoop& loop, ReadingStream&) override {
    loop.Front().bMultifeed = 1;
    if (interleaved_) loop.Rear().bMultifeed = 1;
  }

  // The page is marked finished only once the media check has told whether paper remains,
  // so the application's end of page carries the feeder's state.
  bool EndOfPage(ReadingLoop& loop) override {
    const bool adf = s_.Plan().scanVar.bADFScan != 0;
    if (started_) {
      const DWORD pageError = loop.Front().dwError.load();
      const bool cancelled = s_.Stages().cancel.load() != 0;
      stopFlag_ = pSelectedDevice.ASICtype == 4
                      ? cancelled
                      : adf && (cancelled || pageError == STATUS_END_OF_MEDIUM || pageError == STATUS_ILLEGAL_REQUEST);
      if (!loop.Release(stopFlag_) && !(gErrorCode.load() == STATUS_MULTIFEED && loop.ContinueMultifeed()))
        exitJob_ = true;
      BYTE media[2] = {};
      if (adf && !exitJob_) {
        if (!loop.CheckMedia(media, s_.Plan().scanVar.bScanCmdFlag != 0 ? 3 : 1)) {
          loop.Fail("Media Check");
          loop.SetBothErrors(gErrorCode.load());
        } else {
          loop.Both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
        }
      }
    }
    if (loop.FailedStep() != nullptr) {
      const DWORD status = loop.Front().dwError.load() != 0 ? loop.Front().dwError.load() : gErrorCode.load();
      DebugPrint(pDebugLog, 1, "%s CScanner::ReadFromScanner.%s error = %d", kDataInTag, loop.FailedStep(), status);
      loop.SetBothErrors(status);
      if (!(status == STATUS_MULTIFEED && loop.ContinueMultifeed())) exitJob_ = true;
    }
    const DWORD pageError = loop.Front().dwError.load();
    const bool pageFailed = !(pageError == 0 || pageError == STATUS_END_OF_PAGE ||
                              (ReadingLoop::IsMultifeed(pageError) && loop.ContinueMultifeed()));
    return exitJob_ || pageFailed || !adf || loop.Front().bHasPaper == 0 || stopFlag_;
  }

  // The three-pass feeder's odd pages go on under one SCAN.
  bool EndsScanCommand(ReadingLoop& loop) override { return loop.ThreePassPairEnds(false); }

 private:
  void NameDumps() {
    const ScanParam& fw = s_.Plan().FW.ScanParam;
    const long page = s_.Stages().ioPage.load();
    const auto lines = static_cast<unsigned long>(LinesOf(fw));
    const unsigned pixels = fw.PixelNum;
    if (fw.byTotalPages != 0) {
      const long job = CurrentJobNumber();
      std::snprintf(frontDump_, sizeof frontDump_, "RawImage%ld_%ux%lu_%ld.raw", job, pixels, lines, page);
      std::snprintf(rearDump_, sizeof rearDump_, "RawImage%ld_%ux%lu_%ld.raw", job, pixels, lines, page + 1);
    } else {
      std::snprintf(frontDump_, sizeof frontDump_, "RawImage_%ux%lu_%ld.raw", pixels, lines, page);
      std::snprintf(rearDump_, sizeof rearDump_, "RawImage_%ux%lu_%ld.raw", pixels, lines, page + 1);
    }
    DebugSaveFile(pDebugLog, 8, frontDump_);
    if (interleaved_) DebugSaveFile(pDebugLog, 8, rearDump_);
  }

  CScanner& s_;
  bool interleaved_ = false;
  bool started_ = false;
  bool exitJob_ = false;
  bool stopFlag_ = false;
  char frontDump_[96] = {};
  char rearDump_[96] = {};
};

BOOL CScanner::ReadFromScanner() {
  PageReader hooks(*this);
  return ReadingLoop(m_ReadingLink, hooks).Run();
}
