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

#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/os/DebugLog.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/scanner/Scanner.h"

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
  if (scanVar.bADFScan == 0) return;
  scanVar.bBackground = 0;
  ScanParam& fw = FW.ScanParam;
  const TuneScanLengthRecord& tune = m_TuneRecord[1];
  const DWORD lines = (DWORD{tune.byLines[0]} << 8) | tune.byLines[1];
  if (lines != 0 && tune.wDirection == 0) {
    const DWORD length = LengthOf(fw);
    const DWORD shortened = length - std::min(length, lines / 2);
    fw.Length = static_cast<WORD>(shortened);
    fw.HiWordLength = static_cast<WORD>(shortened >> 16);
    const DWORD lineCount = static_cast<DWORD>(ULONGLONG{fw.YRes} * shortened / 300);
    fw.LineNum = static_cast<WORD>(lineCount);
    fw.HiWordLineNum = static_cast<WORD>(lineCount >> 16);
    DebugPrint(pDebugLog, 1, "Start_Scan. shorten overscan, FWlineNum = %d", lineCount);
  }
  const bool firstPage = dwAPPage.load() <= 0;
  const bool binaryByDriver = scanVar.bDriverLineart != 0 || scanVar.bDriverHalftone != 0;
  if (firstPage && fw.ScanMode > SCANMODE_HALFTONE && !binaryByDriver && !IsJPEG(fw.ScanMode)) {
    scanVar.bBackground = scanVar.bParamChanged != 0 && ((InquiryData.AbilityEx6 & kAbilityEx6Background) != 0 ||
                                                         (InquiryData.ScannerType & kScannerTypeBackground) != 0)
                              ? 1
                              : 0;
    if (scanVar.bBackground != 0) {
      if (fw.BGline == 0) fw.BGline = 1;
    } else if (AP.ScanParam.BGline != 0) {
      // No background will be read: whoever waits for it goes on at once.
      DWORD status = 0;
      GetPlatformObject()->MySignalCond(m_hObjectEvent, status);
    }
  }
  DebugPrint(pDebugLog, 1, "DoDriverJob.scanVar.bBackground = %d", scanVar.bBackground);
}

// ---- the thread body -----------------------------------------------------------------------

BOOL CScanner::MultiThreadProc() {
  DebugPrint(pDebugLog, 1, "%s CScanner::MultiThreadProc in", kDataInTag);
  CPlatform* platform = GetPlatformObject();
  const bool locked = pAccCtrl && AccessCtrl(pAccCtrl.get(), "MultiThreadProc", CTRL_JOB, false);
  if (!locked) {
    if (!pAccCtrl) gErrorCode = STATUS_TRANSFER_FAILED;
    pImageHeader[0].dwError = gErrorCode.load();
    bCancel = 1;
  }
  bInDriverJobState = 1;
  DebugPrint(pDebugLog, 1, "DoDriverJob.bInDriverJobState = %d", bInDriverJobState.load());
  const bool jobReserve = locked && (InquiryData.AbilityEx7 & kAbilityEx7JobReserve) != 0 && bCancel.load() == 0 &&
                          pScannerIO->ReserveCmd(2);
  bool continuousStarted = false;
  if (locked && scanVar.bContinuousScan != 0 && bCancel.load() == 0) {
    if (DoDriverJob()) {
      continuousStarted = pScannerIO->ReserveCmd(0);
      if (continuousStarted && !pScannerIO->ScanCmd(scanVar.bScanCmdFlag != 0)) {
        pScannerIO->ReleaseCmd(0);
        continuousStarted = false;
      }
      if (!continuousStarted) pImageHeader[0].dwError = gErrorCode.load();
    }
    if (!continuousStarted) bCancel = 1;
  }
  for (;;) {
    const DWORD state = ThreadState[THREADID_DATAIN].load();
    if (state == THREADSTATE_WAIT) {
      DebugPrint(pDebugLog, 3, "%s MultiThreadProc.WaitCond ThreadStateCondVar [THREADID_DATAIN]", kDataInTag);
      DWORD status = 0;
      platform->MyWaitCond(ThreadStateCondVar[THREADID_DATAIN], status, 100);
      continue;
    }
    if (state == THREADSTATE_EXIT || !locked) {
      DebugPrint(pDebugLog, 3, "%s MultiThreadProc.ThreadState [THREADID_DATAIN] = THREADSTATE_EXIT", kDataInTag);
      break;
    }
    DebugPrint(pDebugLog, 3, "%s MultiThreadProc.wThreadState [THREADID_DATAIN] = THREADSTATE_AVAIL", kDataInTag);
    const BOOL read = scanVar.bContinuousScan != 0 ? ReadContFromScanner() : ReadFromScanner();
    if (!read) break;
  }
  if (continuousStarted && !pScannerIO->ReleaseCmd(bCancel.load() != 0 ? 1 : 0))
    pImageHeader[dwIOPageIndex.load()].dwError = gErrorCode.load();
  if (jobReserve) pScannerIO->ReleaseCmd(2);
  ImageHeader& current = pImageHeader[dwIOPageIndex.load()];
  delete[] current.pCarryOver;
  current.pCarryOver = nullptr;
  current.dwCarryOverCount = 0;
  bInDriverJobState = 0;
  // A reader that leaves early leaves every later page finished, so nobody waits for it.
  ThreadState[THREADID_DATAIN] = THREADSTATE_EXIT;
  current.bPageFinish[THREADID_DATAIN] = 1;
  if (HasRearRing()) pImageHeader[RingStep(dwIOPageIndex.load())].bPageFinish[THREADID_DATAIN] = 1;
  DWORD status = 0;
  platform->MySignalCond(hThreadEvent[THREADID_DATAIN], status);
  if (locked) AccessCtrl(pAccCtrl.get(), "MultiThreadProc", CTRL_IDLE, true);
  DebugPrint(pDebugLog, 1, "%s CScanner::MultiThreadProc out, bInDriverJobState = FALSE", kDataInTag);
  return 1;
}

// ---- the page's command sequence ------------------------------------------------------------

BOOL CScanner::DoDriverJob() {
  DebugPrint(pDebugLog, 1, "CScanner::DoDriverJob");
  bInDriverJobState = 1;
  const ScanParam& fw = FW.ScanParam;
  const bool firstPage = dwIOPage.load() == 0;
  BOOL result = 1;
  try {
    if (scanVar.bADFScan != 0) {
      if ((InquiryData.AbilityEx5 & kAbilityEx5StripColor) != 0) {
        DebugPrint(pDebugLog, 1, "DoDriverJob.SwitchStrip");
        const BYTE zero = 0;
        PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeStrip, &zero, 1, 0, wStripColor, 0, 0, kSendsUnaligned), "SwitchStrip");
      }
      if ((InquiryData.AbilityEx5 & kAbilityEx5ScanLengthTuning) != 0) {
        for (const TuneScanLengthRecord& tune : m_TuneRecord) {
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
    if (scanVar.bYCC != 0) {
      WORD matrix[9];
      for (std::size_t i = 0; i < 9; ++i) {
        matrix[i] = MatrixWord(m_dYCbCr[i]);
        m_lYCbCr[i] = static_cast<LONG>(m_dYCbCr[i] * 1024);
      }
      PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeMatrix, matrix, sizeof matrix, 0, cdb::kRecordQualifier, 0, 0, kSendsUnaligned),
           "Send 3x3 matrix");
    }
    if (m_bConvolutionEnable != 0)
      PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeConvolution2D, m_byConvolution, sizeof m_byConvolution, 0, 0, 0, 0,
                                  kSendsUnaligned),
           "Send 2D Convolution");
    if (IsJPEG(fw.ScanMode) && firstPage) {
      const bool ok = fw.CompressionArg == kJPEGTablesSent
                          ? pScannerIO->SetSendCmd(cdb::kDataTypeJPEGTables, m_byJPEGTable, sizeof m_byJPEGTable, 0,
                                                   cdb::kRecordQualifier, 0, 0, kSendsUnaligned)
                          : pScannerIO->SetReadCmd(cdb::kDataTypeJPEGTables, m_byJPEGTable, sizeof m_byJPEGTable, 0,
                                                   cdb::kRecordQualifier, 0, 0, kSendsUnaligned);
      PageStep(ok, "JPEG Table");
    }
    if ((InquiryData.AbilityEx1 & kAbilityEx1SendGamma) != 0 &&
        (firstPage || (InquiryData.AbilityEx1 & kAbilityEx1GammaOnce) == 0)) {
      DebugPrint(pDebugLog, 1, "DoDriverJob.SetGamma");
      PageStep(SendGammaTable() != 0, "SendGamma");
    }
    if ((InquiryData.AbilityEx8 & kAbilityEx8ConcernArea) != 0 && (fw.ExtScanParam & kFWExtUltraSonic) != 0 &&
        m_pConcernArea) {
      const DWORD sensors = std::min<DWORD>(InquiryData.UltrasonicSensorCount, m_dwConcernAreaCount);
      for (DWORD i = 0; i < sensors; ++i)
        PageStep(pScannerIO->SetSendCmd(cdb::kDataTypeConcernArea, m_pConcernArea.get() + std::size_t{i} * kConcernAreaSize,
                                    kConcernAreaSize, 0, 0, 0, 0, kSendsUnaligned),
             "Send Ultrasonic Area");
    }
    if (scanVar.bBackground != 0 && firstPage) {
      DebugPrint(pDebugLog, 1, "DoDriverJob.ReadBG");
      PageStep(GetBackgroundImage() != 0, "ReadBackground");
    }
  } catch (const StepFailure& failure) {
    const LONG index = std::max<LONG>(dwAPPageIndex.load(), 0);
    pImageHeader[index].dwError = gErrorCode.load();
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
  const BYTE mode = FW.ScanParam.ScanMode;
  const bool scsi = pSelectedDevice.Info.LinkType == LINK_SCSI;
  DWORD limit = mode == SCANMODE_LINEART || mode == SCANMODE_HALFTONE || scsi ? kBlockLimitBinary : kBlockLimit;
  if (m_Flags.b15MDriverBuffer != 0) limit = kBlockLimitLarge;
  const ULONGLONG pair = 2ull * dwLineBytes;
  const ULONGLONG size = pair * (limit / pair);
  // A line wider than half the limit still goes one line at a time.
  return size != 0 ? static_cast<DWORD>(size) : dwLineBytes;
}

BOOL CScanner::StoreRawData(const BYTE* pSource, DWORD dwLength, bool bRear) {
  if (dwLength == 0) return 1;
  stageprobe::Timer probe(stageprobe::Spent::Store);
  CPlatform* platform = GetPlatformObject();
  if (m_bUseDisk != 0) {
    SpillFile& file = bRear ? m_SpillRear : m_SpillFront;
    DWORD status = 0;
    platform->MyLockMutex(file.hMutex, status, true);
    const bool written = platform->WriteToFile(file.szPath, dwLength, pSource);
    platform->MyUnlockMutex(file.hMutex, status);
    return written ? 1 : 0;
  }
  PageSet& set = m_PageSet[THREADID_DATAIN];
  BufferPage* page = bRear ? set.pRearCurWritePage : set.pCurWritePage;
  if (page == nullptr || page->pOffset == nullptr) return 0;
  BYTE* write = page->pCurWrite;
  const DWORD room = static_cast<DWORD>(page->pEnd - write);
  if (dwLength > room) {
    std::memcpy(write, pSource, room);
    write = IncrementWritePointer(write, room, THREADID_DATAIN, bRear);
    DebugPrint(pDebugLog, 4, "%s ps1->pCurWrite=0x%08x, ps1->dwByteLeft=%lu", kDataInTag, PointerForLog(write),
               page->dwByteLeft.load());
    BufferPage* next = bRear ? set.pRearCurWritePage : set.pCurWritePage;
    std::memcpy(write, pSource + room, dwLength - room);
    IncrementWritePointer(write, dwLength - room, THREADID_DATAIN, bRear);
    DebugPrint(pDebugLog, 4, "%s ps2->pCurWrite=0x%08x, ps2->dwByteLeft=%lu", kDataInTag, PointerForLog(next->pCurWrite),
               next->dwByteLeft.load());
  } else {
    std::memcpy(write, pSource, dwLength);
    IncrementWritePointer(write, dwLength, THREADID_DATAIN, bRear);
    DebugPrint(pDebugLog, 3, "%s ps->pCurWrite=0x%08x, ps->dwByteLeft=%lu", kDataInTag, PointerForLog(page->pCurWrite),
               page->dwByteLeft.load());
  }
  return 1;
}

// Stores a side's kept bytes of a block and accounts them in its entry. Bytes beyond what a
// page side may hold are dropped: a device that sends more than the page cannot overrun
// the ring or fill the disk.
bool CScanner::KeepBlock(ImageHeader& entry, const BYTE* data, DWORD kept, bool rear, const char* dumpName) {
  const ULONGLONG already = entry.dwEffective[THREADID_DATAIN].load();
  const DWORD room = already >= m_qwSidePageLimit ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(m_qwSidePageLimit - already, kept));
  if (room < kept)
    DebugPrint(pDebugLog, 1, "%s ReadFromScanner. page side beyond its %lu bytes, %d bytes dropped", kDataInTag,
               m_qwSidePageLimit, kept - room);
  if (room == 0) return true;
  if (!StoreRawData(data, room, rear)) {
    entry.dwError = STATUS_SYSTEM_OBJECT_FAILED;
    gErrorCode = STATUS_SYSTEM_OBJECT_FAILED;
    return false;
  }
  if (dumpName != nullptr) DebugSaveFileBin(pDebugLog, 8, dumpName, data, room);
  entry.dwEffective[THREADID_DATAIN] += room;
  if (entry.bMultifeed == 0) entry.dwB4Multifeed[THREADID_DATAIN] += room;
  return true;
}

BOOL CScanner::ReadFromScanner() {
  const LONG ioPage = dwIOPage.load();
  DebugPrint(pDebugLog, 1, "%s ReadFromScanner in, page = %d", kDataInTag, ioPage);
  CPlatform* platform = GetPlatformObject();
  const ScanParam& fw = FW.ScanParam;
  // A YCbCr transfer sends half the bytes of the window's RGB lines.
  const DWORD lineBytes = LineBytesOf(fw) / (scanVar.bYCC != 0 ? 2 : 1);
  const ULONGLONG total = ULONGLONG{lineBytes} * LinesOf(fw);
  const bool twoEntries = HasRearRing();
  const bool interleaved = twoEntries && InquiryData.AbilityEx5 != 0;
  const LONG frontIndex = dwIOPageIndex.load();
  ImageHeader& front = pImageHeader[frontIndex];
  ImageHeader& rear = pImageHeader[RingStep(frontIndex)];
  const auto both = [&](auto&& apply) {
    apply(front);
    if (twoEntries) apply(rear);
  };

  char frontDump[96];
  char rearDump[96];
  const long job = CurrentJobNumber();
  if (fw.byTotalPages != 0) {
    std::snprintf(frontDump, sizeof frontDump, "RawImage%ld_%dx%ld_%ld.raw", job, fw.PixelNum,
                  static_cast<long>(LinesOf(fw)), static_cast<long>(ioPage));
    std::snprintf(rearDump, sizeof rearDump, "RawImage%ld_%ux%lu_%ld.raw", job, unsigned{fw.PixelNum},
                  static_cast<unsigned long>(LinesOf(fw)), static_cast<long>(ioPage + 1));
  } else {
    std::snprintf(frontDump, sizeof frontDump, "RawImage_%dx%ld_%ld.raw", fw.PixelNum, static_cast<long>(LinesOf(fw)),
                  static_cast<long>(ioPage));
    std::snprintf(rearDump, sizeof rearDump, "RawImage_%ux%lu_%ld.raw", unsigned{fw.PixelNum},
                  static_cast<unsigned long>(LinesOf(fw)), static_cast<long>(ioPage + 1));
  }
  DebugSaveFile(pDebugLog, 8, frontDump);
  if (interleaved) DebugSaveFile(pDebugLog, 8, rearDump);

  const bool continueMultifeed = (AP.ScanParam.ExtScanParam & kExtMultiFeedContinue) != 0;
  DebugPrint(pDebugLog, 1, "%s ReadFromScanner.bMultiFeedContinueReadImage = %d", kDataInTag, continueMultifeed ? 1 : 0);

  const DWORD block = Get_Read_Size(lineBytes);
  std::unique_ptr<BYTE[]> allocation(new (std::nothrow) BYTE[(std::size_t{block} + 128) / 64 * 64]);
  BYTE* buffer = allocation.get();
  bool exitJob = false;
  bool stopFlag = false;
  const char* failedStep = nullptr;
  bool scanStarted = false;

  // A cancelled job starts no further sheet.
  if (buffer == nullptr) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    DebugPrint(pDebugLog, 1, "%s Allocate pBuffer fail", kDataInTag);
    both([](ImageHeader& e) { e.dwError = STATUS_OUT_OF_MEMORY; });
    exitJob = true;
  } else if (bCancel.load() != 0) {
    exitJob = true;
  } else if (!DoDriverJob()) {
    failedStep = "DoDriverJob";
    exitJob = true;
  } else if (!pScannerIO->ReserveCmd(0)) {
    failedStep = "ReserveCommand";
  } else if (!pScannerIO->ScanCmd(scanVar.bScanCmdFlag != 0)) {
    const DWORD status = gErrorCode.load();
    both([&](ImageHeader& e) { e.dwError = status; });
    if (status == STATUS_MULTIFEED && continueMultifeed) {
      scanStarted = true;
    } else {
      DebugPrint(pDebugLog, 1, "%s ReadFromScanner.ReleaseCmd(0) by error", kDataInTag);
      pScannerIO->ReleaseCmd(0);
      failedStep = "Scan Command";
    }
  } else {
    scanStarted = true;
  }
  if (failedStep != nullptr && std::strcmp(failedStep, "DoDriverJob") != 0) {
    const DWORD status = gErrorCode.load();
    both([&](ImageHeader& e) { e.dwError = status; });
  }

  if (scanStarted) {
    ULONGLONG read = 0;
    bool lastOk = true;
    bool last = false;
    // Reads one block of a side; the bytes kept, or none when reading must stop.
    const auto readBlock = [&](DWORD transfer, bool isRear, bool& ended) -> DWORD {
      if (pScannerIO->SetReadCmd(kDataTypeImage, buffer, transfer, 0, cdb::kRecordQualifier, 0, 0, lineBytes))
        return transfer;
      const DWORD status = gErrorCode.load();
      DebugPrint(pDebugLog, 1, isRear ? "%s ReadFromScanner.rear Error = %d" : "%s ReadFromScanner.Error = %d", kDataInTag,
                 status);
      both([&](ImageHeader& e) { KeepReadError(e, status); });
      DWORD kept = 0;
      if (status == STATUS_END_OF_PAGE || status == STATUS_MULTIFEED_END_OF_PAGE) {
        DebugPrint(pDebugLog, 1, "%s ReadFromScanner.EOP = %d", kDataInTag, status);
        kept = EndOfPageBytes(transfer, lineBytes);
        ended = true;
      }
      if (status == STATUS_MULTIFEED || status == STATUS_MULTIFEED_END_OF_PAGE) {
        front.bMultifeed = 1;
        if (interleaved) rear.bMultifeed = 1;
        if (status == STATUS_MULTIFEED) kept = transfer;
        if (!continueMultifeed) ended = true;
      } else if (status != STATUS_END_OF_PAGE) {
        lastOk = false;
        return 0;
      }
      return kept;
    };
    // Each side of a compressed page is a stream of its own length that ends with its own
    // end-of-page report: the engine serves the sides in turn while both run, then the one
    // left alone. Each side is read until its own end.
    const bool separateEnds = interleaved && IsJPEG(fw.ScanMode);
    bool frontEnded = false;
    bool rearEnded = false;
    ULONGLONG rearRead = 0;
    while (separateEnds && lastOk && !(frontEnded && rearEnded) && bCancel.load() == 0) {
      for (const bool isRear : {false, true}) {
        bool& ended = isRear ? rearEnded : frontEnded;
        ULONGLONG& done = isRear ? rearRead : read;
        if (ended || !lastOk) continue;
        const DWORD transfer = static_cast<DWORD>(std::min<ULONGLONG>(total - done, block));
        DebugPrint(pDebugLog, 3,
                   isRear ? "%s ReadFromScanner.rear dwTransfer = %d" : "%s ReadFromScanner.dwTransfer = %d", kDataInTag,
                   transfer);
        const DWORD kept = readBlock(transfer, isRear, ended);
        if (!lastOk) break;
        if (!KeepBlock(isRear ? rear : front, buffer, kept, isRear, isRear ? rearDump : frontDump)) {
          frontEnded = rearEnded = true;
          break;
        }
        done += transfer;
        if (done >= total) ended = true;
        // A multi-feed that stops the reading stops both sides.
        if (front.bMultifeed != 0 && !continueMultifeed) frontEnded = rearEnded = true;
        DWORD status = 0;
        platform->MySignalCond(hThreadEvent[THREADID_DATAIN], status);
      }
    }
    while (!separateEnds && read < total && lastOk && !last && bCancel.load() == 0) {
      DebugPrint(pDebugLog, 3, "%s ReadFromScanner.dwTotalRead = %d", kDataInTag, static_cast<DWORD>(read));
      const DWORD transfer = static_cast<DWORD>(std::min<ULONGLONG>(total - read, block));
      DebugPrint(pDebugLog, 3, "%s ReadFromScanner.dwTransfer = %d", kDataInTag, transfer);
      bool ended = false;
      const DWORD kept = readBlock(transfer, false, ended);
      if (!lastOk) break;
      if (!KeepBlock(front, buffer, kept, false, frontDump)) break;
      DebugPrint(pDebugLog, 3, "%s ReadFromScanner.pImageHeader [%d].dwEffective[THREADID_DATAIN] = %d, dwB4Multifeed[0]=%d",
                 kDataInTag, frontIndex, front.dwEffective[THREADID_DATAIN].load(), front.dwB4Multifeed[THREADID_DATAIN].load());
      if (interleaved) {
        DebugPrint(pDebugLog, 3, "%s ReadFromScanner.rear dwTransfer = %d", kDataInTag, transfer);
        bool rearEnded = false;
        const DWORD rearKept = readBlock(transfer, true, rearEnded);
        if (!lastOk) break;
        if (rearEnded && !ended) {
          DebugPrint(pDebugLog, 1, "%s ReadFromScanner. *** FRONT DOESNT HAVE EOP !!! ***, rear EOP = %d", kDataInTag,
                     rear.dwError.load());
          front.dwError = STATUS_END_OF_PAGE;
          ended = true;
        }
        if (!KeepBlock(rear, buffer, rearKept, true, rearDump)) break;
      }
      read += transfer;
      if (ended) last = true;
      DebugPrint(pDebugLog, 5, "%s ReadFromScanner - data ready signal", kDataInTag);
      DWORD status = 0;
      platform->MySignalCond(hThreadEvent[THREADID_DATAIN], status);
    }
    // The page is marked finished only once the media check has told whether paper
    // remains, so the application's end of page carries the feeder's state.
    const DWORD pageError = front.dwError.load();
    const bool typeFour = pSelectedDevice.ASICtype == 4;
    stopFlag = typeFour ? bCancel.load() != 0
                        : scanVar.bADFScan != 0 &&
                              (bCancel.load() != 0 || pageError == STATUS_END_OF_MEDIUM || pageError == STATUS_ILLEGAL_REQUEST);
    DebugPrint(pDebugLog, 1, "%s ReadFromScanner.ReleaseUnit(%d)", kDataInTag, stopFlag ? 1 : 0);
    if (!pScannerIO->ReleaseCmd(stopFlag ? 1 : 0)) {
      const DWORD status = gErrorCode.load();
      DebugPrint(pDebugLog, 1, "%s ReadFromScanner.Release error = %d", kDataInTag, status);
      both([&](ImageHeader& e) { e.dwError = status; });
      if (!(status == STATUS_MULTIFEED && continueMultifeed)) exitJob = true;
    }
    if (scanVar.bADFScan != 0 && !exitJob) {
      DebugPrint(pDebugLog, 3, "%s ReadFromScanner.MediaCheck", kDataInTag);
      BYTE media[2] = {};
      const BYTE length = m_Flags.bMediaCheckRead2Bytes != 0 ? 2 : 1;
      bool checked = false;
      for (int attempt = 0; attempt < (scanVar.bScanCmdFlag != 0 ? 3 : 1) && !checked; ++attempt)
        checked = pScannerIO->MediaCheckCmd(media, 0, length);
      if (!checked) {
        failedStep = "Media Check";
        const DWORD status = gErrorCode.load();
        both([&](ImageHeader& e) { e.dwError = status; });
      } else {
        DebugPrint(pDebugLog, 1, "%s ReadFromScanner.haspaper = %d", kDataInTag, media[0]);
        both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
      }
    }
  }
  if (failedStep != nullptr) {
    const DWORD status = front.dwError.load() != 0 ? front.dwError.load() : gErrorCode.load();
    DebugPrint(pDebugLog, 1, "%s CScanner::ReadFromScanner.%s error = %d", kDataInTag, failedStep, status);
    both([&](ImageHeader& e) { e.dwError = status; });
    if (!(status == STATUS_MULTIFEED && continueMultifeed)) exitJob = true;
  }

  DebugPrint(pDebugLog, 3, "%s ReadFromScanner - end page and signal", kDataInTag);
  both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
  DWORD status = 0;
  platform->MySignalCond(hThreadEvent[THREADID_DATAIN], status);
  DebugPrint(pDebugLog, 3, "%s pImageHeader[%d].dwError = %d", kDataInTag, frontIndex, front.dwError.load());
  if (twoEntries) DebugPrint(pDebugLog, 3, "%s pImageHeader[%d].dwError = %d", kDataInTag, RingStep(frontIndex), rear.dwError.load());
  const LONG advance = twoEntries ? 2 : 1;
  dwIOPage += advance;
  dwIOPageIndex = RingStep(frontIndex, advance);

  const DWORD pageError = front.dwError.load();
  const bool pageFailed = !(pageError == 0 || pageError == STATUS_END_OF_PAGE ||
                            ((pageError == STATUS_MULTIFEED || pageError == STATUS_MULTIFEED_END_OF_PAGE) &&
                             continueMultifeed));
  const bool hasPaper = front.bHasPaper != 0;
  bool exitIO = exitJob || pageFailed || scanVar.bADFScan == 0 || !hasPaper || stopFlag;
  if (!interleaved && hasPaper && bCancel.load() != 0 && !stopFlag && !exitJob && !pageFailed && scanVar.bADFScan != 0)
    exitIO = false;
  DebugPrint(pDebugLog, 1, "%s ret=%d, haspaper =%d, bNeedCancel=%d, bExitIO1 = %d", kDataInTag, pageFailed ? 0 : 1,
             hasPaper ? 1 : 0, bCancel.load(), exitIO ? 1 : 0);
  if (!exitIO) {
    DebugPrint(pDebugLog, 1, "%s pFWparam->byTotalpages=%d, IOPage=%d", kDataInTag, fw.byTotalPages, dwIOPage.load());
    if (fw.byTotalPages != 0 && dwIOPage.load() >= fw.byTotalPages) exitIO = true;
    if (scanVar.bScanCmdFlag != 0 && !(scanVar.b3passDuplex != 0 && (dwIOPage.load() & 1) != 0)) exitIO = true;
  }
  DebugPrint(pDebugLog, 1, "%s ReadFromScanner.bExitIO = %d", kDataInTag, exitIO ? 1 : 0);
  if (exitIO) {
    bInDriverJobState = 0;
    ThreadState[THREADID_DATAIN] = THREADSTATE_EXIT;
  } else {
    DWORD expected = THREADSTATE_AVAIL;
    ThreadState[THREADID_DATAIN].compare_exchange_strong(expected, THREADSTATE_WAIT);
  }
  DebugPrint(pDebugLog, 1, "%s ReadFromScanner out, ThreadState [THREADID_DATAIN] = %d, bInDriverJobState = %d", kDataInTag,
             ThreadState[THREADID_DATAIN].load(), bInDriverJobState.load());
  return 1;
}

void CScanner::EndReadingPage(bool stop, const char* name) {
  const ScanParam& fw = FW.ScanParam;
  bool exitIO = stop;
  if (!exitIO) {
    if (fw.byTotalPages != 0 && dwIOPage.load() >= fw.byTotalPages) {
      exitIO = true;
    } else if (scanVar.bScanCmdFlag != 0) {
      exitIO = !(scanVar.b3passDuplex != 0 && (fw.ScanMethod != SCANMETHOD_DUPLEX || (dwIOPage.load() & 1) != 0));
    }
  }
  DebugPrint(pDebugLog, 1, "%s %s.bExitIO = %d", kDataInTag, name, exitIO ? 1 : 0);
  if (exitIO) {
    bInDriverJobState = 0;
    ThreadState[THREADID_DATAIN] = THREADSTATE_EXIT;
  } else {
    DWORD expected = THREADSTATE_AVAIL;
    ThreadState[THREADID_DATAIN].compare_exchange_strong(expected, THREADSTATE_WAIT);
  }
}

void CScanner::KeepReadError(ImageHeader& entry, DWORD status) {
  const DWORD error = entry.dwError.load();
  if (error == 0 || error == STATUS_END_OF_PAGE) entry.dwError = status;
}

DWORD CScanner::EndOfPageBytes(DWORD transfer, DWORD lineBytes) {
  const DWORD valid = gdwTransfer.load();
  return valid == 0 ? std::min(lineBytes, transfer) : std::min(valid, transfer);
}
