// The KQ8100 family's reading body for one page: image blocks of whole line pairs, the end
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
#include "devcore/transport/ScanModel.h"
#include "devcore/records/CommandBlocks.h"

BOOL CKQ8100::ReadFromScanner() {
  const std::string pad(12, ' ');
  const LONG ioPage = dwIOPage.load();
  DebugPrint(pDebugLog, 3, "%s CKQ8100::ReadFromScanner in, page = %d", pad, ioPage);
  CPlatform* platform = GetPlatformObject();
  const ScanParam& fw = FW.ScanParam;
  const DWORD lineBytes = LineBytesOf(fw);
  const bool duplex = fw.ScanMethod == SCANMETHOD_DUPLEX;
  const ULONGLONG total = ULONGLONG{lineBytes} * LinesOf(fw) * (duplex ? 2 : 1);
  const LONG frontIndex = dwIOPageIndex.load();
  ImageHeader& front = pImageHeader[frontIndex];
  ImageHeader& rear = duplex ? pImageHeader[RingStep(frontIndex)] : front;
  const auto both = [&](auto&& apply) {
    apply(front);
    if (duplex) apply(rear);
  };
  if (duplex) DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.Duplex, bBlockInterlace = %d, bLineInterlace=%d", pad, 0, 1);
  char dump[96];
  if (fw.byTotalPages != 0)
    std::snprintf(dump, sizeof dump, "RawImage%ld_%dx%lu_%ld.raw", CurrentJobNumber(), fw.PixelNum,
                  static_cast<unsigned long>(LinesOf(fw)), static_cast<long>(ioPage));
  else
    std::snprintf(dump, sizeof dump, "RawImage_%ux%lu_%ld.raw", unsigned{fw.PixelNum},
                  static_cast<unsigned long>(LinesOf(fw)), static_cast<long>(ioPage));
  DebugSaveFile(pDebugLog, 8, dump);
  const bool continueMultifeed = (AP.ScanParam.ExtScanParam & kExtMultiFeedContinue) != 0;
  DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.bMultiFeedContinueReadImage = %d", pad, continueMultifeed ? 1 : 0);

  const DWORD block = Get_Read_Size(lineBytes);
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[std::max<DWORD>(block, 1)]);
  const char* failedStep = nullptr;
  bool stopped = false;  // released with control byte 1
  bool readFailed = false;
  const auto startFailed = [&](const char* step) {
    pScannerIO->ReleaseCmd(1);
    return step;
  };
  if (!buffer) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    failedStep = "Allocate pBuffer fail";
  } else if (!DoDriverJob()) {
    failedStep = "DoDriverJob";
  } else if (!pScannerIO->ReserveCmd(0)) {
    failedStep = startFailed("ReserveCommand");
  } else if (!pScannerIO->ScanCmd(scanVar.bScanCmdFlag != 0)) {
    failedStep = startFailed("Scan Command");
  } else {
    ULONGLONG remaining = total;
    std::vector<BYTE> sides[2];
    while (remaining > 0 && !readFailed && bCancel.load() == 0) {
      DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.dwTransfer = %d", pad, static_cast<DWORD>(remaining));
      const auto request = static_cast<DWORD>(std::min<ULONGLONG>(remaining, block));
      DWORD kept = request;
      bool last = false;
      if (!pScannerIO->SetReadCmd(cdb::kDataTypeImage, buffer.get(), request, 0, 0, 0, 0, lineBytes)) {
        const DWORD status = gErrorCode.load();
        DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.Error = %d", pad, status);
        both([&](ImageHeader& e) { KeepReadError(e, status); });
        const bool endOfPage = status == STATUS_END_OF_PAGE || status == STATUS_MULTIFEED_END_OF_PAGE;
        const bool multifeed = status == STATUS_MULTIFEED || status == STATUS_MULTIFEED_END_OF_PAGE;
        if (endOfPage) {
          const DWORD transfer = gdwTransfer.load();
          DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.EOP = %d", pad, transfer);
          kept = transfer == 0 ? std::min(lineBytes, request) : std::min(transfer, request);
          last = true;
        }
        if (multifeed) {
          both([](ImageHeader& e) { e.bMultifeed = 1; });
          if (!continueMultifeed) last = readFailed = true;
        } else if (!endOfPage) {
          kept = 0;
          readFailed = true;
        }
      }
      if (duplex) {
        // Lines alternate front and back, the front first.
        for (auto& side : sides) side.clear();
        for (DWORD at = 0, line = 0; lineBytes != 0 && at + lineBytes <= kept; at += lineBytes, ++line)
          sides[line & 1].insert(sides[line & 1].end(), buffer.get() + at, buffer.get() + at + lineBytes);
        if (!KeepBlock(front, sides[0].data(), static_cast<DWORD>(sides[0].size()), false, dump) ||
            !KeepBlock(rear, sides[1].data(), static_cast<DWORD>(sides[1].size()), true, nullptr))
          readFailed = true;
      } else if (!KeepBlock(front, buffer.get(), kept, false, dump)) {
        readFailed = true;
      }
      DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.pImageHeader [%d].dwEffective[THREADID_DATAIN] = %d, dwB4Multifeed[0]=%d",
                 pad, frontIndex, front.dwEffective[THREADID_DATAIN].load(), front.dwB4Multifeed[THREADID_DATAIN].load());
      remaining = last ? 0 : remaining - request;
      DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner - data ready signal", pad);
      DWORD signal = 0;
      platform->MySignalCond(hThreadEvent[THREADID_DATAIN], signal);
    }
    both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
    const DWORD pageError = front.dwError.load();
    stopped = scanVar.bADFScan != 0 &&
              (bCancel.load() != 0 || pageError == STATUS_ILLEGAL_REQUEST || pageError == STATUS_END_OF_MEDIUM);
    DebugPrint(pDebugLog, 3, "%s CKQ8100::ReadFromScanner.ReleaseUnit(%d)", pad, stopped ? 1 : 0);
    if (!pScannerIO->ReleaseCmd(stopped ? 1 : 0)) {
      const DWORD status = gErrorCode.load();
      DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.Release error = %d", pad, status);
      both([&](ImageHeader& e) { e.dwError = status; });
    }
    if (scanVar.bADFScan != 0) {
      DebugPrint(pDebugLog, 3, "%s CKQ8100::ReadFromScanner.MediaCheck", pad);
      BYTE media[2] = {};
      const BYTE length = m_Flags.bMediaCheckRead2Bytes != 0 ? 2 : 1;
      bool checked = true;
      for (int i = 0; i < (scanVar.bScanCmdFlag != 0 ? 3 : 1) && checked; ++i) checked = pScannerIO->MediaCheckCmd(media, 0, length);
      if (!checked) failedStep = "Media Check";
      DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.haspaper = %d", pad, media[0] != 0 ? 1 : 0);
      both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
    }
  }
  if (failedStep != nullptr) {
    const DWORD status = gErrorCode.load();
    DebugPrint(pDebugLog, 1, "%s CScanner::CKQ8100::ReadFromScanner.%s error = %d", pad, failedStep, status);
    both([&](ImageHeader& e) { e.dwError = status; });
  }
  const DWORD pageError = front.dwError.load();
  const bool pageOk = pageError == 0 || pageError == STATUS_END_OF_PAGE ||
                      ((pageError == STATUS_MULTIFEED || pageError == STATUS_MULTIFEED_END_OF_PAGE) && continueMultifeed);

  both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
  DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner - end page and signal", pad);
  DWORD signal = 0;
  platform->MySignalCond(hThreadEvent[THREADID_DATAIN], signal);
  DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.pImageHeader[%d].dwError=%d", pad, frontIndex, pageError);
  const LONG advance = duplex ? 2 : 1;
  dwIOPage += advance;
  dwIOPageIndex = RingStep(frontIndex, advance);
  DebugPrint(pDebugLog, 4, "%s CKQ8100::ReadFromScanner.dwIOPage=%d, dwIOPageIndex=%d", pad, dwIOPage.load(),
             dwIOPageIndex.load());
  const bool hasPaper = front.bHasPaper != 0;
  EndReadingPage(failedStep != nullptr || !hasPaper || stopped || !(pageOk || bCancel.load() != 0), "CKQ8100::ReadFromScanner");
  DebugPrint(pDebugLog, 3, "%s CKQ8100::ReadFromScanner out, ThreadState [THREADID_DATAIN] = %d, bInDriverJobState = %d",
             pad, ThreadState[THREADID_DATAIN].load(), bInDriverJobState.load());
  return 1;
}
