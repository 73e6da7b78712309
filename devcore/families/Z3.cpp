// The engine family CZ3: its construction, and its continuous-feed reader, where one
// RESERVE and one SCAN cover the whole job, and each call reads one page of the stream the
// device sends page after page.
#include "devcore/families/Z3.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "devcore/records/CommandBlocks.h"
#include "devcore/os/DebugLog.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/scanner/Scanner.h"

namespace {

using cdb::kDataTypeImage;
// A page that runs this many times past what a side may hold has no end the device will
// report: it is ended with an error instead of being read for ever.
constexpr ULONGLONG kEndlessPageFactor = 2;

bool IsCompressed(BYTE mode) { return mode >= SCANMODE_FIRST_JPEG && mode <= SCANMODE_GRAY_JPEG; }

}  // namespace

BOOL CZ3::ReadContFromScanner() {
  // Only the reading stage of a running job reads on.
  if (!pImageHeader || pScannerIO == nullptr) return 0;
  CPlatform* platform = GetPlatformObject();
  const ScanParam& fw = FW.ScanParam;
  const bool compressed = IsCompressed(fw.ScanMode);
  const bool duplex = fw.ScanMethod == SCANMETHOD_DUPLEX && scanVar.b3passDuplex == 0;
  const bool interleaved = duplex && InquiryData.AbilityEx5 != 0 && !compressed;
  const bool continueMultifeed = (AP.ScanParam.ExtScanParam & kExtMultiFeedContinue) != 0;

  const DWORD lineBytes = std::max<DWORD>(LineBytesOf(fw), 1);
  const DWORD group = std::max<DWORD>(InquiryData.InterlaceLineNumber, 1) * lineBytes;
  DWORD block = Get_Read_Size(lineBytes);
  if (!compressed) block = interleaved ? group * 2 : std::max<DWORD>(block / lineBytes, 1) * lineBytes;

  const LONG page = dwIOPage.load();
  const LONG index = dwIOPageIndex.load();
  const LONG advance = duplex ? 2 : 1;
  ImageHeader& entry = pImageHeader[index];
  ImageHeader& next = pImageHeader[RingStep(index)];
  // A duplex page's two entries; a one-sided page has only its own (the next entry is the
  // next page's, which this page must not touch).
  const auto both = [&](auto&& apply) {
    apply(entry);
    if (duplex) apply(next);
  };

  char dump[96];
  std::snprintf(dump, sizeof dump, "RawImage%ld_%ux%u.raw", static_cast<long>(page), unsigned{fw.PixelNum},
                static_cast<unsigned>(interleaved ? 2 * LinesOf(fw) : LinesOf(fw)));
  DebugSaveFile(pDebugLog, 8, dump);
  char rearDump[96];
  std::snprintf(rearDump, sizeof rearDump, "RawImage%ld_%ux%u.raw", static_cast<long>(page + 1),
                unsigned{fw.PixelNum}, static_cast<unsigned>(LinesOf(fw)));
  if (duplex && !interleaved) DebugSaveFile(pDebugLog, 8, rearDump);

  // A block carried over from the previous read belongs to the start of this side.
  const auto takeCarryOver = [&](ImageHeader& side, bool rear) {
    if (side.dwCarryOverCount != 0 && side.pCarryOver != nullptr)
      KeepBlock(side, side.pCarryOver, side.dwCarryOverCount, rear, nullptr);
    delete[] side.pCarryOver;
    side.pCarryOver = nullptr;
    side.dwCarryOverCount = 0;
  };
  takeCarryOver(entry, false);

  std::unique_ptr<BYTE[]> allocation(new (std::nothrow) BYTE[(std::size_t{block} + 128) / 64 * 64]);
  BYTE* buffer = allocation.get();
  BOOL result = 1;
  const char* failedStep = nullptr;
  if (buffer == nullptr) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    bCancel = 1;
  }

  // Stores a block's valid bytes: an interleaved block holds groups of lines of the front
  // and of the rear side in turn, each side going to its own entry.
  const auto store = [&](ImageHeader& side, bool rear, DWORD n) -> bool {
    if (!interleaved) return KeepBlock(side, buffer, n, rear, nullptr);
    // A block of two whole groups; the page's last one holds as many lines of each side.
    const DWORD half = n >= 2 * group ? group : n / 2;
    return KeepBlock(entry, buffer, half, false, nullptr) && KeepBlock(next, buffer + half, half, true, nullptr);
  };

  // Reads one stream up to the end of page the engine reports with it. A compressed
  // two-sided page comes as two streams, the front side's and then the rear side's, each
  // with its own end; any other page is one stream.
  const bool twoStreams = duplex && compressed;
  bool lastOk = buffer != nullptr;
  const auto readStream = [&](ImageHeader& side, bool rear) {
    // The tail of a block that ends the front side's stream starts the rear side's.
    ImageHeader& following = pImageHeader[twoStreams && !rear ? RingStep(index) : RingStep(index, advance)];
    DWORD remaining = 0xFFFFFFFFu;
    ULONGLONG pageBytes = 0;
    while (remaining != 0 && lastOk && bCancel.load() == 0) {
      const DWORD transfer = std::min(remaining, block);
      DWORD n = transfer;
      if (!pScannerIO->SetReadCmd(kDataTypeImage, buffer, transfer, 0, cdb::kRecordQualifier, 0, 0, lineBytes)) {
        const DWORD status = gErrorCode.load();
        both([&](ImageHeader& e) { KeepReadError(e, status); });
        if (status == STATUS_END_OF_PAGE || status == STATUS_MULTIFEED_END_OF_PAGE) {
          n = EndOfPageBytes(transfer, lineBytes);
          remaining = transfer;
        } else if (status == STATUS_MULTIFEED && continueMultifeed) {
          // Read on past the multi-feed.
        } else {
          failedStep = "Read Image";
          lastOk = false;
          break;
        }
      }
      if (!store(side, rear, n)) {
        failedStep = "Store Image";
        lastOk = false;
        break;
      }
      if (side.bMultifeed == 0) {
        const DWORD error = side.dwError.load();
        if (error == STATUS_MULTIFEED || error == STATUS_MULTIFEED_END_OF_PAGE) {
          side.bMultifeed = 1;
          if (interleaved) next.bMultifeed = 1;
        }
      }
      const DWORD error = side.dwError.load();
      if (m_Flags.bContScanEOPToNextPage != 0 &&
          (error == STATUS_END_OF_PAGE || error == STATUS_MULTIFEED_END_OF_PAGE) && transfer > n) {
        delete[] following.pCarryOver;
        following.pCarryOver = new (std::nothrow) BYTE[transfer - n];
        following.dwCarryOverCount = 0;
        if (following.pCarryOver != nullptr) {
          std::copy(buffer + n, buffer + transfer, following.pCarryOver);
          following.dwCarryOverCount = transfer - n;
        }
      }
      DebugSaveFileBin(pDebugLog, 8, rear ? rearDump : dump, buffer, transfer);
      remaining -= transfer;
      pageBytes += transfer;
      DWORD status = 0;
      platform->MySignalCond(hThreadEvent[THREADID_DATAIN], status);
      if (remaining != 0 &&
          pageBytes > kEndlessPageFactor * std::max<ULONGLONG>(m_qwSidePageLimit, block) * (duplex ? 2 : 1)) {
        DebugPrint(pDebugLog, 1, "%s ReadContFromScanner. no end of page after %lu bytes", kDataInTag, pageBytes);
        gErrorCode = STATUS_TRANSFER_FAILED;
        failedStep = "Read Image";
        lastOk = false;
      }
    }
  };
  // A compressed side keeps the first two numbers of its end-of-page report. Its compressed
  // length is what was stored for it: the report's third number is the image's length in
  // lines, not its byte count.
  const auto endSide = [&](ImageHeader& side) {
    if (!compressed || failedStep != nullptr || buffer == nullptr) return;
    DWORD first = 0;
    DWORD second = 0;
    DWORD lengthInLines = 0;
    CIoObject::GetMultifeedInfo(first, second, lengthInLines);
    side.dwEndOfPageInfo[0] = first;
    side.dwEndOfPageInfo[1] = second;
    side.dwJPEGLength = side.dwEffective[THREADID_DATAIN].load();
  };
  readStream(entry, false);
  endSide(entry);
  if (twoStreams) {
    takeCarryOver(next, true);
    readStream(next, true);
    endSide(next);
  }

  if (failedStep == nullptr && buffer != nullptr) {
    // Finished only once the media check has told whether paper remains.
    BYTE media[2] = {};
    if (!pScannerIO->MediaCheckCmd(media, 0, m_Flags.bMediaCheckRead2Bytes != 0 ? 2 : 1)) {
      failedStep = "MediaCheck";
    } else {
      DebugPrint(pDebugLog, 1, "%s ReadContFromScanner.haspaper = %d", kDataInTag, media[0]);
      both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
    }
  }
  if (failedStep != nullptr || buffer == nullptr) {
    const DWORD status = gErrorCode.load();
    DebugPrint(pDebugLog, 1, "%s ReadContFromScanner.%s error = %d", kDataInTag, failedStep != nullptr ? failedStep : "Allocate",
               status);
    both([&](ImageHeader& e) { e.dwError = status; });
    result = 0;
    if (status == STATUS_END_OF_MEDIUM || status == STATUS_ILLEGAL_REQUEST) bCancel = 1;
    if (status == STATUS_MULTIFEED || status == STATUS_MULTIFEED_END_OF_PAGE) result = continueMultifeed ? 1 : 0;
  }

  both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
  DWORD status = 0;
  platform->MySignalCond(hThreadEvent[THREADID_DATAIN], status);
  dwIOPage += advance;
  dwIOPageIndex = RingStep(index, advance);

  EndReadingPage(result == 0 || entry.bHasPaper == 0 || bCancel.load() != 0, "ReadContFromScanner");
  return 1;
}

CZ3::CZ3() {
  gMinResolution = kDefaultMinResolution;
  gLampWarmUpTime = kDefaultLampWarmUpTime;
}

CZ3::~CZ3() = default;
