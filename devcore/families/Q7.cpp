// The CQ7 engine family's scanner class.
#include "devcore/families/Q7.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "devcore/records/CommandBlocks.h"
#include "devcore/os/DebugLog.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/scanner/Flash.h"
#include "devcore/image/LineOps.h"
#include "devcore/os/Platform.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Format.h"

namespace {

using cdb::kDataTypeImage;
constexpr DWORD kRawControlSize = 32;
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
  const BYTE mode = FW.ScanParam.ScanMode;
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
  m_bConvolutionEnable = byEnable == 1 ? 1 : 0;
  if (m_bConvolutionEnable == 0 || pFilter == nullptr) return 1;
  std::memset(m_byConvolution, 0, sizeof m_byConvolution);
  for (std::size_t i = 0; i < 24; ++i) {
    const int v = static_cast<signed char>(pFilter[i]);
    const BYTE nibble = static_cast<BYTE>(v >= 0 ? (v & 7) : ((-v & 7) | 8));
    m_byConvolution[i / 2] |= static_cast<BYTE>((i % 2) == 0 ? nibble << 4 : nibble);
  }
  return 1;
}

BOOL CQ7::Send_Raw_Data_Control(const RawDataControl* pControl) {
  if (pControl == nullptr) return 1;
  const auto* record = reinterpret_cast<const BYTE*>(pControl);
  std::memcpy(m_byRawDataControl, record, kRawControlSize);
  DebugPrint(pDebugLog, 2, "lpRawDataControl->resolution    = %d", record[0] | (record[1] << 8));
  DebugPrint(pDebugLog, 2, "lpRawDataControl->RawDataMode   = %d", record[16]);
  DebugPrint(pDebugLog, 2, "lpRawDataControl->ScanMethod    = %d", record[17]);
  return 1;
}

BOOL CQ7::Shading_Calibration(BYTE byStatus) {
  DebugPrint(pDebugLog, 2, "CScanner::Shading_Calibration in, status=%d", byStatus);
  const BYTE* c = m_byRawDataControl;
  BYTE request[kShadingRequestSize] = {};
  // The resolution goes big-endian as the first word; Send_Control_Raw_Data turns it.
  request[0] = c[0];
  request[1] = c[1];
  std::memcpy(request + 2, c + 2, 6);  // exposures and gains
  request[8] = c[16];                  // RawDataMode
  request[9] = byStatus;
  request[10] = 1;
  request[11] = c[17];                 // ScanMethod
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
    if (!pScannerIO->SetSendCmd(cdb::kDataTypeShadingSetup, request, sizeof request, 0, cdb::kRecordQualifier, 0, 0, 1)) {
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
  const BYTE mode = m_byRawDataControl[16];
  if (mode == 0 || mode == 1) line = pixels / 8u;
  if (mode == 3 || mode == 4) line = pixels * 3u;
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
    const ScanParam& fw = FW.ScanParam;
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
    const std::string dump = plat::format("BGround_%lux%ld.raw", static_cast<unsigned long>(pixels), static_cast<long>(lines));
    DebugSaveFile(pDebugLog, 8, dump.c_str());
    DebugSaveFileBin(pDebugLog, 8, dump.c_str(), buffer.get(), total);
    if (m_Flags.bDriverDoGamma != 0 && m_pGammaWork)
      ApplyDriverGamma(buffer.get(), total, fw.ScanMode, fw.ColorFilter, m_pGammaWork.get());
    if (sideLines != 0) {
      const BYTE* rear = duplex ? buffer.get() + total / 2 : nullptr;
      SetBackgroundPadValues(buffer.get(), rear, pixels, bytesPerLine);
    }
    // The lines of one side, as the raster's reader divides the buffer by sides.
    m_Background.Keep(std::move(buffer), total, sideLines);
    return true;
  });
  DebugPrint(pDebugLog, 1, " <=CQ7::GetBackgroundImage = %d", result);
  return result;
}

BOOL CQ7::ReadFromScanner() { return ReadPage(false); }
BOOL CQ7::ReadContFromScanner() { return ReadPage(true); }

// The page reader. Page by page each call starts its page with the job's per-page set-up,
// RESERVE and SCAN and ends it with RELEASE; continuously one SCAN of the job covers every
// page. A raw two-sided page comes interleaved (groups of InterlaceLineNumber lines of the
// front and rear side in turn, split here) or, without the interleave ability and for
// compressed pages, as the whole front side and then the whole rear side.
BOOL CQ7::ReadPage(bool continuous) {
  if (!pImageHeader || pScannerIO == nullptr) return 0;
  const char* name = continuous ? "CQ7::ReadContFromScanner" : "CQ7::ReadFromScanner";
  CPlatform* platform = GetPlatformObject();
  const ScanParam& fw = FW.ScanParam;
  const bool compressed = IsJPEG(fw.ScanMode);
  const bool duplex = fw.ScanMethod == SCANMETHOD_DUPLEX && scanVar.b3passDuplex == 0;
  const bool interleaved = duplex && !compressed && InquiryData.AbilityEx5 != 0;
  const bool sequential = duplex && !interleaved;
  const bool continueMultifeed = (AP.ScanParam.ExtScanParam & kExtMultiFeedContinue) != 0;
  const DWORD lineBytes = std::max<DWORD>(LineBytesOf(fw), 1);
  const DWORD chunk = std::max<DWORD>(InquiryData.InterlaceLineNumber, 1) * lineBytes;
  const DWORD block = compressed ? Get_Read_Size(lineBytes) : chunk * 2;
  // A side ends with the device's end of page; without one it ends after the page's bytes
  // (page by page) or, continuously, after twice what a side may hold.
  const ULONGLONG pageBytes = ULONGLONG{lineBytes} * LinesOf(fw) * (interleaved ? 2 : 1);
  const ULONGLONG sideLimit = continuous ? 2 * std::max<ULONGLONG>(m_qwSidePageLimit, block) * (interleaved ? 2 : 1)
                                         : pageBytes;
  // Page by page no side keeps more than the job's lines; what the device sends beyond them
  // is dropped. A continuous page has no such bound: it ends at the device's end of page.
  const ULONGLONG maxSaveSize = ULONGLONG{lineBytes} * scanVar.dwFWLineNum;

  const LONG index = dwIOPageIndex.load();
  ImageHeader& front = pImageHeader[index];
  ImageHeader& rear = pImageHeader[RingStep(index)];
  const auto both = [&](auto&& apply) {
    apply(front);
    if (duplex) apply(rear);
  };

  std::unique_ptr<BYTE[]> allocation(new (std::nothrow) BYTE[(std::size_t{block} + 128) / 64 * 64]);
  BYTE* buffer = allocation.get();
  const char* failedStep = nullptr;
  bool scanStarted = continuous;
  if (buffer == nullptr) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    bCancel = 1;
    failedStep = "Allocate";
  } else if (!continuous) {
    if (!DoDriverJob()) {
      failedStep = "DoDriverJob";
    } else if (!pScannerIO->ReserveCmd(0) || !pScannerIO->ScanCmd(scanVar.bScanCmdFlag != 0)) {
      const DWORD status = gErrorCode.load();
      both([&](ImageHeader& e) { e.dwError = status; });
      if (status == STATUS_MULTIFEED && continueMultifeed) {
        scanStarted = true;
      } else {
        DebugPrint(pDebugLog, 1, "%s %s.ReleaseCmd(0) by error", kDataInTag, name);
        pScannerIO->ReleaseCmd(0);
        failedStep = "Scan Command";
      }
    } else {
      scanStarted = true;
    }
  }

  // The bytes of n that a side may still keep.
  const auto room = [&](const ImageHeader& side, DWORD n) -> DWORD {
    if (continuous) return n;
    const ULONGLONG kept = side.dwEffective[THREADID_DATAIN].load();
    return kept >= maxSaveSize ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(maxSaveSize - kept, n));
  };
  // Stores one half of an interleaved block on each side, both cut alike to what the sides
  // may still keep.
  const auto storeHalves = [&](const BYTE* frontBytes, const BYTE* rearBytes, DWORD half) -> bool {
    const DWORD keep = room(front, half);
    if (keep < half) {
      const DWORD effective = front.dwEffective[THREADID_DATAIN].load();
      DebugPrint(pDebugLog, 1, "%d. imhs->dwEffective (%d) + dwBufSize(%d) = %d  .... dwMaxSaveSize(%d)", index,
                 effective, half, effective + half, static_cast<DWORD>(maxSaveSize));
    }
    return KeepBlock(front, frontBytes, keep, false, nullptr) && KeepBlock(rear, rearBytes, keep, true, nullptr);
  };
  // Stores n valid bytes of a block: an interleaved block is split into the sides' groups.
  const auto store = [&](ImageHeader& side, bool isRear, DWORD n) -> bool {
    if (!interleaved) {
      const DWORD keep = room(side, n);
      if (keep < n)
        DebugPrint(pDebugLog, 1, "%s %s. side beyond dwMaxSaveSize(%d), %d bytes dropped", kDataInTag, name,
                   static_cast<DWORD>(maxSaveSize), n - keep);
      return KeepBlock(side, buffer, keep, isRear, nullptr);
    }
    DWORD at = 0;
    while (n - at >= 2 * chunk) {
      if (!storeHalves(buffer + at, buffer + at + chunk, chunk)) return false;
      at += 2 * chunk;
    }
    // Less than two groups left: half of it for each side, the rear's half where the next
    // group starts.
    const DWORD half = (n - at) / 2;
    if (half == 0) return true;
    return storeHalves(buffer + at, buffer + at + half, half);
  };

  bool lastOk = scanStarted && failedStep == nullptr;
  // Reads one side (or the interleaved stream) up to its end.
  const auto readSide = [&](ImageHeader& side, bool isRear) {
    ULONGLONG read = 0;
    ULONGLONG remaining = continuous ? ~0ull : pageBytes;
    const auto errorOf = [&](auto&& apply) {
      if (isRear) {
        apply(rear);
      } else {
        both(apply);
      }
    };
    while (remaining != 0 && lastOk && bCancel.load() == 0) {
      const DWORD transfer = static_cast<DWORD>(std::min<ULONGLONG>(remaining, block));
      DWORD n = transfer;
      if (!pScannerIO->SetReadCmd(kDataTypeImage, buffer, transfer, 0, cdb::kRecordQualifier, 0, 0, lineBytes)) {
        const DWORD status = gErrorCode.load();
        DebugPrint(pDebugLog, 1, sequential && isRear ? "%s CQ7::ReadFromScanner.nonInterlace Error = %d"
                                                      : "%s CQ7::ReadFromScanner.Error = %d",
                   kDataInTag, status);
        errorOf([&](ImageHeader& e) { KeepReadError(e, status); });
        if (status == STATUS_END_OF_PAGE || status == STATUS_MULTIFEED_END_OF_PAGE) {
          n = EndOfPageBytes(transfer, lineBytes);
          remaining = transfer;
        } else if (status == STATUS_MULTIFEED && continueMultifeed) {
          // Read on past the multi-feed.
        } else {
          lastOk = false;
          break;
        }
      }
      if (!store(side, isRear, n)) {
        failedStep = "Store Image";
        lastOk = false;
        break;
      }
      const DWORD error = side.dwError.load();
      if (side.bMultifeed == 0 && (error == STATUS_MULTIFEED || error == STATUS_MULTIFEED_END_OF_PAGE)) {
        side.bMultifeed = 1;
        if (interleaved) rear.bMultifeed = 1;
      }
      remaining -= transfer;
      read += transfer;
      DWORD signal = 0;
      platform->MySignalCond(hThreadEvent[THREADID_DATAIN], signal);
      if (remaining != 0 && read > sideLimit) {
        DebugPrint(pDebugLog, 1, "%s %s. no end of page after %lu bytes", kDataInTag, name, read);
        gErrorCode = STATUS_TRANSFER_FAILED;
        failedStep = "Read Image";
        lastOk = false;
      }
    }
  };
  // A compressed side keeps its end-of-page numbers; its compressed length is what was
  // stored for it.
  const auto endSide = [&](ImageHeader& side) {
    if (!compressed || !lastOk) return;
    DWORD first = 0;
    DWORD second = 0;
    DWORD third = 0;
    CIoObject::GetMultifeedInfo(first, second, third);
    side.dwEndOfPageInfo[0] = first;
    side.dwEndOfPageInfo[1] = second;
    side.dwJPEGLength = side.dwEffective[THREADID_DATAIN].load();
  };

  if (lastOk) {
    readSide(front, false);
    endSide(front);
    if (sequential && lastOk) {
      front.bPageFinish[THREADID_DATAIN] = 1;
      DebugPrint(pDebugLog, 3, "%s CQ7::ReadFromScanner.nonInterlace TestTest...............", kDataInTag);
      readSide(rear, true);
      endSide(rear);
    }
  }
  // A page that stopped on a device error ends as the error says; the rest of the steps
  // still release the unit and ask for paper.
  if (!lastOk && failedStep == nullptr && scanStarted) failedStep = "Read Image";

  both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
  bool stopFlag = false;
  if (!continuous && scanStarted) {
    const DWORD pageError = front.dwError.load();
    stopFlag = scanVar.bADFScan != 0 &&
               (bCancel.load() != 0 || pageError == STATUS_END_OF_MEDIUM || pageError == STATUS_ILLEGAL_REQUEST);
    DebugPrint(pDebugLog, 1, "%s CQ7::ReadFromScanner.ReleaseUnit(%d)", kDataInTag, stopFlag ? 1 : 0);
    if (!pScannerIO->ReleaseCmd(stopFlag ? 1 : 0)) {
      const DWORD status = gErrorCode.load();
      DebugPrint(pDebugLog, 1, "%s CQ7::ReadFromScanner.ReleaseUnit error = %d", kDataInTag, status);
      both([&](ImageHeader& e) { e.dwError = status; });
      if (failedStep == nullptr && !((status == STATUS_MULTIFEED || status == STATUS_MULTIFEED_END_OF_PAGE) && continueMultifeed))
        failedStep = "ReleaseUnit";
    }
  }
  if (failedStep == nullptr && scanVar.bADFScan != 0) {
    BYTE media[2] = {};
    const BYTE length = m_Flags.bMediaCheckRead2Bytes != 0 ? 2 : 1;
    bool checked = false;
    for (int attempt = 0; attempt < (scanVar.bScanCmdFlag != 0 ? 3 : 1) && !checked; ++attempt)
      checked = pScannerIO->MediaCheckCmd(media, 0, length);
    if (!checked) {
      failedStep = "MediaCheck";
    } else {
      DebugPrint(pDebugLog, 1, "%s %s.haspaper = %d", kDataInTag, name, media[0]);
      both([&](ImageHeader& e) { e.bHasPaper = media[0] != 0 ? 1 : 0; });
    }
  }
  BOOL result = 1;
  if (failedStep != nullptr) {
    const DWORD status = front.dwError.load() != 0 && front.dwError.load() != STATUS_END_OF_PAGE ? front.dwError.load()
                                                                                                 : gErrorCode.load();
    DebugPrint(pDebugLog, 1, "%s %s.%s error = %d", kDataInTag, name, failedStep, status);
    both([&](ImageHeader& e) { e.dwError = status; });
    result = (status == STATUS_MULTIFEED || status == STATUS_MULTIFEED_END_OF_PAGE) && continueMultifeed ? 1 : 0;
    if (status == STATUS_END_OF_MEDIUM || status == STATUS_ILLEGAL_REQUEST) bCancel = 1;
  }

  both([](ImageHeader& e) { e.bPageFinish[THREADID_DATAIN] = 1; });
  DWORD signal = 0;
  platform->MySignalCond(hThreadEvent[THREADID_DATAIN], signal);
  const LONG advance = duplex ? 2 : 1;
  dwIOPage += advance;
  dwIOPageIndex = RingStep(index, advance);

  EndReadingPage(result == 0 || front.bHasPaper == 0 || stopFlag || (continuous && bCancel.load() != 0), name);
  return 1;
}
