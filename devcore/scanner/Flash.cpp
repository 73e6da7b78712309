// The flash-memory, edge-data and background operations of the scanner object: the flash
// information and areas read in pieces, the calibration edges stored in NVRAM, the
// background lines the device scans ahead of a feeder page, and the background raster the
// application receives in its own geometry.
#include "devcore/scanner/Flash.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

#include "devcore/os/Platform.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Format.h"

namespace {

using cdb::kNoAlignment;

constexpr BYTE kBlackFill = 0x00;
constexpr BYTE kWhiteFill = 0xFF;

// The four fields of the raw-data format (laid out like the calibration format) this file
// needs; the device sends them big-endian.
struct RawDataFormat {
  // The zero defaults matter: when either READ of Read_FlashRAM_Info fails, an untouched format is
  // used, and the raw calibration line is then reported with 0 bytes a unit and size 0.
  WORD pixelPerLine = 0;
  BYTE bytesPerChannel = 0;
  BYTE LineCount = 0;
  BYTE ability1 = 0;

  // Needs at least six readable bytes and passes over byte 4. The pixel count is put together from
  // its two bytes whatever the host's order: 0x14 0x00 gives 5120.
  static RawDataFormat From(const BYTE* bytes) {
    RawDataFormat f;
    f.pixelPerLine = static_cast<WORD>(cdb::GetBigEndian(bytes, 2));
    f.bytesPerChannel = bytes[2];
    f.LineCount = bytes[3];
    f.ability1 = bytes[5];
    return f;
  }
  void Log() const {
    DebugPrint(pDebugLog, 1, "caliFormat.pixelPerLine          =%d", pixelPerLine);
    DebugPrint(pDebugLog, 1, "caliFormat.bytesPerChannel       =%d", bytesPerChannel);
    DebugPrint(pDebugLog, 1, "caliFormat.LineCount             =%d", LineCount);
    DebugPrint(pDebugLog, 1, "caliFormat.ability1              =%d", ability1);
  }
};

// The counts of the records' arrays (their packed members are not bound to references).
constexpr std::size_t kFlashSizeCount = std::extent_v<decltype(FlashRAMInfo::FlashRamSize)>;
constexpr std::size_t kShadingTargetCount = std::extent_v<decltype(EdgeData::wShadingTarget)>;

// The record is packed and its sizes begin at offset 2, so entry 2 lies at offset 10, which is not
// aligned for a DWORD; hence the byte copy. The index is not checked and must stay below
// kFlashSizeCount.
DWORD FlashSize(const FlashRAMInfo& info, std::size_t index) {
  DWORD value;
  std::memcpy(&value, reinterpret_cast<const BYTE*>(&info) + offsetof(FlashRAMInfo, FlashRamSize) + index * 4,
              sizeof value);
  return value;
}
// Stores the value in host order as it stands; turning the device's big-endian number round is the
// caller's part.
void SetFlashSize(FlashRAMInfo& info, std::size_t index, DWORD value) {
  std::memcpy(reinterpret_cast<BYTE*>(&info) + offsetof(FlashRAMInfo, FlashRamSize) + index * 4, &value, sizeof value);
}

// Expects sizes already in host order. The prefix tells the two uses apart: the device's own
// answer, and the record as the application receives it.
void LogFlashInfo(const char* prefix, const FlashRAMInfo& info) {
  DebugPrint(pDebugLog, 1, "%sBytesPerUnit = %u", prefix, info.BytesPerUnit);
  DebugPrint(pDebugLog, 1, "%sAbility1 = 0x%02x", prefix, info.Ability1);
  for (std::size_t i = 0; i < kFlashSizeCount; ++i)
    DebugPrint(pDebugLog, 1, "%sFlashRamSize[%d] = %u", prefix, static_cast<int>(i), FlashSize(info, i));
}

// A line of channel-after-channel colour (all red, all green, all blue) turned into
// pixel-interleaved order, and back.
// A line of pixels back to line-sequential colour, in place.
void UnpackLine(BYTE* line, DWORD pixels, std::string& work) {
  // The source must be a copy, because the result overwrites the line it is made from. For two
  // pixels, RGBRGB becomes RRGGBB. The caller passes the same work string for each line, so its
  // storage can be used again.
  work.assign(reinterpret_cast<const char*>(line), std::size_t{pixels} * 3);
  UnpackToLineSequential(reinterpret_cast<const BYTE*>(work.data()), line, pixels * 3, pixels * 3);
}

void DumpFile(DWORD level, const std::string& name, const BYTE* data, DWORD size) {
  DebugSaveFile(pDebugLog, level, name.c_str());
  DebugSaveFileBin(pDebugLog, level, name.c_str(), data, size);
}

}  // namespace

// ---- the device's modes --------------------------------------------------------------------

bool IsColorMode(BYTE mode) {
  // Both ends of the JPEG range count as colour; a mode above SCANMODE_LAST_COLOR_JPEG does not,
  // unless it is one of the two plain colour modes.
  return mode == SCANMODE_COLOR_3 || mode == SCANMODE_COLOR ||
         (mode >= SCANMODE_FIRST_JPEG && mode <= SCANMODE_LAST_COLOR_JPEG);
}

// ---- flash memory ---------------------------------------------------------------------------

BOOL CScanner::Read_FlashRAM_Info(FlashRAMInfo* pInfo) {
  DebugPrint(pDebugLog, 1, "CScanner::Read_FlashRAM_Info");
  const BOOL result = RunOperation([&] {
    // The pointer is checked before the record is cleared, and the record is cleared before the
    // device is looked for. With no device bound, the caller therefore gets status 129 and a
    // record of zeros instead of old contents.
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    *pInfo = FlashRAMInfo{};
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "Read_FlashRAM_Info");
    RawDataFormat format;
    bool read = pScannerIO->SetReadCmd(cdb::kDataTypeFlashInfo, pInfo, kFlashInfoSize, 0, cdb::kRecordQualifier, 0, 0,
                                       kNoAlignment);
    if (read) {
      // Each size is turned from big-endian to host order in place, so this may run only once per
      // READ. The bytes 00 02 00 00 become 131072; read directly on a little-endian machine they
      // would give 512.
      for (std::size_t i = 0; i < kFlashSizeCount; ++i) {
        const DWORD size = FlashSize(*pInfo, i);
        SetFlashSize(*pInfo, i, cdb::GetBigEndian(reinterpret_cast<const BYTE*>(&size), sizeof size));
      }
      LogFlashInfo("  FW.pFlashRAMInfo->", *pInfo);
      BYTE raw[kRawDataFormatSize] = {};
      // The format comes from a second READ under the same lock. It takes all 32 bytes of the
      // record, though only the first six are looked at.
      read = pScannerIO->SetReadCmd(cdb::kDataTypeRawDataFormat, raw, sizeof raw, 0, cdb::kRecordQualifier, 0, 0,
                                    kNoAlignment);
      if (read) format = RawDataFormat::From(raw);
      format.Log();
    }
    // The raw calibration line is offered as area 2 whatever the device said.
    pInfo->Ability1 |= kFlashAbilityRawLine;
    // Replaces the unit the device reported, which by now appears only in the log.
    pInfo->BytesPerUnit = format.bytesPerChannel;
    // One raw line in three colours: 2 bytes a channel and 5120 pixels give 2 * 5120 * 3 = 30720
    // bytes. This overwrites whatever size the device gave for area 2.
    SetFlashSize(*pInfo, kFlashRawLineArea, DWORD{format.bytesPerChannel} * format.pixelPerLine * 3);
    LogFlashInfo("  AP.pFlashRAMInfo->", *pInfo);
    // A failed READ makes the result false, yet the record has been filled in as above; the caller
    // has to go by the result and not by the ability bit.
    return read;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Read_FlashRAM_Info = %d", result);
  return result;
}

BOOL CScanner::Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE byType) {
  DebugPrint(pDebugLog, 1, "CScanner::Read_FlashRAM_Data, dwSize = %d, bFRType = %d", dwSize, byType);
  const BOOL result = RunOperation([&] {
    // A null buffer is accepted with length 0 only. The loop then sends no READ, but a bound
    // device and its lock are still required.
    Require(pData != nullptr || dwSize == 0, STATUS_INVALID_PARAMETER);
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "Read_FlashRAM_Data");
    // Consecutive pieces into consecutive parts of the caller's buffer, never more than it
    // asked for.
    for (DWORD done = 0; done < dwSize;) {
      // A request for 80000 bytes goes out as 32768, 32768 and 14464.
      const DWORD piece = std::min(dwSize - done, kFlashReadPiece);
      // The pieces differ only in destination and length; no position is sent, so their order
      // alone tells them apart. That is why one lock spans the whole loop. The first failed piece
      // ends the operation, and the pieces before it stay in the caller's buffer.
      RequireDone(pScannerIO->SetReadCmd(cdb::kDataTypeFlashData, pData + done, piece, byType, cdb::kRecordQualifier, 0,
                                         0, kNoAlignment));
      done += piece;
    }
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Read_FlashRAM_Data = %d", result);
  return result;
}

// The parameters are unnamed because none is looked at: a null pointer or a zero length gets the
// same answer as a valid request.
BOOL CScanner::Write_FlashRAM_Data(const BYTE*, DWORD, BYTE) {
  // This engine takes no flash over the command pipe: nothing is written, and the caller is
  // told so.
  DebugPrint(pDebugLog, 1, "CScanner::Write_FlashRAM_Data *** DO NOTHING***");
  return NotSupported();
}

// ---- edge data ------------------------------------------------------------------------------

BOOL CScanner::Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) {
  DebugPrint(pDebugLog, 1, "CScanner::Send_Edge_Data in");
  const BOOL result = RunOperation([&] {
    Require(pEdge != nullptr, STATUS_INVALID_PARAMETER);
    // Working from a copy keeps the values logged here and the values stored below the same.
    const EdgeData edge = *pEdge;
    DebugPrint(pDebugLog, 1, "pEdgeData->FBLeading          = %d", edge.FBLeading);
    DebugPrint(pDebugLog, 1, "pEdgeData->FBLeftSide         = %d", edge.FBLeftSide);
    DebugPrint(pDebugLog, 1, "pEdgeData->ADF_Leading        = %d", edge.ADF_Leading);
    DebugPrint(pDebugLog, 1, "pEdgeData->ADF_ReverseLeading = %d", edge.ADF_ReverseLeading);
    DebugPrint(pDebugLog, 1, "pEdgeData->ADF_Side           = %d", edge.ADF_Side);
    DebugPrint(pDebugLog, 1, "pEdgeData->ADF_ReverseSide    = %d", edge.ADF_ReverseSide);
    DebugPrint(pDebugLog, 1, "pEdgeData->bySensorIndex      = %d", edge.bySensorIndex);
    for (std::size_t i = 0; i < kShadingTargetCount; ++i) {
      WORD target;
      // The targets start at the odd offset 13 of the packed record, so each is copied out
      // bytewise instead of being read through a WORD pointer.
      std::memcpy(&target, reinterpret_cast<const BYTE*>(&edge) + offsetof(EdgeData, wShadingTarget) + i * 2,
                  sizeof target);
      DebugPrint(pDebugLog, 1, "pEdgeData->wShadingTarget[%d]  = %d", static_cast<int>(i), target);
    }
    // The steps below count on control not returning from here: after an unknown method or a
    // failed read, the code would otherwise run on to the write.
    const auto fail = [](const char* step, DWORD status) {
      DebugPrint(pDebugLog, 1, "CScanner::Send_Edge_Data. %s error=%d", step, status);
      FailWith(status);
    };
    // The record read and written back in one step: no other program's write comes between.
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "Send_Edge_Data");
    NVMData record{};
    // The status left by the failing call is passed on, so the caller learns the cause from the
    // NVRAM access itself.
    if (!Read_NVM_Data(&record)) fail("Read_NVM_Data", gErrorCode.load());
    // Only the two edges of the given method are replaced; the rest of the record goes back as it
    // was read. The feeder's front and rear edges therefore take two calls.
    switch (byScanMethod) {
      case SCANMETHOD_FLATBED:
        record.LeadingEdgeFlatbed = edge.FBLeading;
        record.SideEdgeFlatbed = edge.FBLeftSide;
        break;
      case SCANMETHOD_ADF:
        record.LeadingEdgeADFFrontPage = edge.ADF_Leading;
        record.SideEdgeADFFrontPage = edge.ADF_Side;
        break;
      case SCANMETHOD_REAR:
        record.LeadingEdgeADFRearPage = edge.ADF_ReverseLeading;
        record.SideEdgeADFRearPage = edge.ADF_ReverseSide;
        break;
      default:
        // Fails before the write, so an unknown method leaves the NVRAM as it was.
        fail("unknown ScanMethod", STATUS_BAD_ARGUMENT);
    }
    if (!Write_NVM_Data(&record, NVM_WRITE_20)) fail("Write NVRAM", gErrorCode.load());
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Send_Edge_Data =%d", result);
  return result;
}

// ---- the background -------------------------------------------------------------------------

DWORD CScanner::BackgroundPixels() const {
  // The width follows the plan as the device is told it, since it sizes the READs. For the full
  // feeder width the multiplication comes before the division, so rounding down happens only once.
  const ScanParam& fw = Plan().FW.ScanParam;
  DWORD pixels =
      m_Flags.bReadBackgroundMaxSize ? DWORD{fw.Xres} * InquiryData.ADFMaxWidth / kBaseResolution : fw.PixelNum;
  // The mode is checked before it serves as an index, and a bound of 0 means no rounding, which
  // also keeps the modulo from dividing by zero. With a bound of 16, 2550 pixels become 2544.
  if (fw.ScanMode < kScanModeCount && Plan().modeBound[fw.ScanMode].byFWPixelBound != 0)
    pixels -= pixels % Plan().modeBound[fw.ScanMode].byFWPixelBound;
  return pixels;
}

BOOL CScanner::GetBackgroundImage() {
  DebugPrint(pDebugLog, 1, " =>CBrScanner::GetBackgroundImage");
  const BOOL result = RunOperation([&] {
    const ScanParam& fw = Plan().FW.ScanParam;
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    const DWORD pixels = BackgroundPixels();
    const DWORD lines = fw.BGline;
    // For 2544 pixels this is 7632 bytes at 24 bits a pixel and 318 at 1 bit.
    const DWORD bytesPerLine = fw.BitsPerPixel * pixels / 8;
    const bool duplex = fw.ScanMethod == SCANMETHOD_DUPLEX;
    // Computed in 64 bits so that a large product cannot wrap round and slip under the limit. Once
    // below it, the size fits a DWORD even when doubled for duplex.
    const ULONGLONG side = ULONGLONG{lines} * bytesPerLine;
    // One READ carries at most 24 bits of length.
    Require(side <= kMaxReadLength, STATUS_INVALID_PARAMETER);
    const auto sideSize = static_cast<DWORD>(side);
    const DWORD total = duplex ? sideSize * 2 : sideSize;

    // m_Background owns this memory; the front side fills the first sideSize bytes and the rear
    // side follows directly.
    BYTE* buffer = m_Background.Allocate(total);
    DebugPrint(pDebugLog, 1, "GetBackgroundImage.Pix = %d, Line=%d, dwTotal = %d", pixels, lines, total);

    const auto readSide = [&](BYTE* at) {
      // With no lines or no pixels, no READ is sent.
      if (sideSize == 0) return;
      if (m_Flags.bReadBackgroundLinePerLine) {
        for (DWORD line = 0; line < lines; ++line)
          RequireDone(pScannerIO->SetReadCmd(cdb::kDataTypeBackground, at + std::size_t{line} * bytesPerLine,
                                             bytesPerLine, 0, cdb::kRecordQualifier, 0, 0, kNoAlignment));
      } else {
        RequireDone(pScannerIO->SetReadCmd(cdb::kDataTypeBackground, at, sideSize, 0, cdb::kRecordQualifier, 0, 0,
                                           kNoAlignment));
      }
    };
    // The two sides are asked for with identical commands, so only the order, front before rear,
    // says which is which.
    readSide(buffer);
    if (duplex) readSide(buffer + sideSize);

    // Saved before any conversion, so the dump shows the bytes as the device sent them.
    DumpFile(8, plat::format("RawBGround_%ldx%d.raw", pixels, duplex ? lines * 2 : lines), buffer, total);
    // The width test makes sure that a row really holds three bytes a pixel, so the packing below
    // stays inside its own row.
    if ((InquiryData.AbilityEx5 & kAbilityEx5LineColor) != 0 && fw.ScanMode >= SCANMODE_COLOR_3 &&
        bytesPerLine >= pixels * 3) {
      // The rear side starts exactly where the front rows end, so one loop can run over both
      // sides.
      for (DWORD line = 0; line < (duplex ? lines * 2 : lines); ++line) {
        BYTE* at = buffer + std::size_t{line} * bytesPerLine;
        Require(PackLineSequential(at, at, pixels * 3, pixels), STATUS_OUT_OF_MEMORY);
      }
    }
    // The work tables hold 256 bytes a channel, three front channels and then three rear ones, so
    // the rear tables begin at 768. This step follows the packing and precedes SetPadValues, which
    // is handed the corrected pixels.
    if (m_Flags.bDriverDoGamma && Gamma().work) {
      ApplyDriverGamma(buffer, sideSize, fw.ScanMode, fw.ColorFilter, Gamma().work.get());
      if (duplex)
        ApplyDriverGamma(buffer + sideSize, sideSize, fw.ScanMode, fw.ColorFilter, Gamma().work.get() + 3 * 256);
    }
    if (lines != 0)
      m_Background.SetPadValues(buffer, duplex ? buffer + sideSize : nullptr, pixels, bytesPerLine,
                                IsColorMode(fw.ScanMode));
    // The total covers both sides, while the line count is that of one side.
    m_Background.Keep(total, lines);
    return true;
  });
  // Covers every way the operation can fail, including a READ that breaks off midway: a
  // half-filled buffer must not remain as the kept background.
  if (!result) m_Background.Forget();
  DebugPrint(pDebugLog, 1, " <=CBrScanner::GetBackgroundImage=%d", result);
  return result;
}

BOOL CScanner::GetBackgroundImageByScan() {
  DebugPrint(pDebugLog, 1, " =>CBrScanner::GetBackgroundImageByScan");
  DebugPrint(pDebugLog, 1, "********  GetBackgroundImageByScan not yet implemented, return FALSE **********");
  const BOOL result = NotSupported();
  DebugPrint(pDebugLog, 1, " <=CBrScanner::GetBackgroundImageByScan=%d", result);
  return result;
}

BOOL CScanner::Get_Background_Raster(BYTE* pBuffer, DWORD dwLength) {
  DebugPrint(pDebugLog, 1, "CScanner::Get_Background_Raster, dwLength = %d, pBuffer=0x%p", dwLength,
             static_cast<const void*>(pBuffer));
  // Nothing to fill counts as success, and no scan job is started for it.
  if (dwLength == 0 || pBuffer == nullptr) return 1;
  return RunOperation([&] {
    const ScanParam& ap = Plan().AP.ScanParam;
    const ScanParam& fw = Plan().FW.ScanParam;
    const bool duplex = fw.ScanMethod == SCANMETHOD_DUPLEX;
    const BYTE noBackground = m_Flags.bBlackBackground ? kBlackFill : kWhiteFill;

    // The library's own background: a strip colour makes it black, else it is white; a
    // device with a black backing gives black.
    const bool readable = (InquiryData.AbilityEx6 & kAbilityEx6Background) != 0 ||
                          (InquiryData.ScannerType & kScannerTypeBackground) != 0;
    // These cases are answered at once, without starting a job or waiting for the reader.
    if (ap.ScanMode <= SCANMODE_HALFTONE || fw.ScanMethod == SCANMETHOD_FLATBED || !readable) {
      DebugPrint(pDebugLog, 1, "driver's background, return TRUE");
      const BYTE fill = m_Flags.bBlackBackground || Settings().stripColor != 0 ? kBlackFill : kWhiteFill;
      std::memset(pBuffer, fill, dwLength);
      DebugPrint(pDebugLog, 1, "Lineart GetBackgroundRaster, padVal=%d", fill);
      return true;
    }

    // The background arrives with the job's first page: before any page or reading job the
    // job is started, and the reader tells when the background is in (or that none comes).
    if (bInDriverJobState.load() == 0 && m_Reader.Page().load() < 0) {
      // A job the application has already started is used as it is; otherwise one is started here,
      // and its failure ends the call.
      if (bInAPJobState.load() == 0 && !Start_Scan_Job()) return false;
      CPlatform* platform = GetPlatformObject();
      DWORD status = 0;
      // A wait of zero uses up a signal left from before, which would end the wait below too
      // early. It has to come before the reader thread is created, or it could swallow that
      // thread's own signal.
      if (m_hObjectEvent) platform->MyWaitCond(m_hObjectEvent, status, 0);  // no earlier page's word
      if (!Stages().thread[THREADID_DATAIN]) Require(CreateThreadAndEvent() != 0, STATUS_SYSTEM_OBJECT_FAILED);
      DebugPrint(pDebugLog, 1, "CScanner::Get_Background_Raster. Wait BGCond");
      // Waiting in short slices lets the loop notice a reader that has exited or a cancelled job.
      // Leaving that way is no error: CanDeliver decides below whether there is anything to hand
      // over.
      while (!platform->MyWaitCond(m_hObjectEvent, status, 100)) {
        // A reader that ended without a word brings no background.
        if (Stages().threadState[THREADID_DATAIN].load() == THREADSTATE_EXIT || Stages().cancel.load() != 0) break;
      }
      DebugPrint(pDebugLog, 1, "CScanner::Get_Background_Raster. Wait BGCond return");
    }

    const DWORD sides = duplex ? 2 : 1;
    const DWORD channels = ap.ScanMode > SCANMODE_GRAY ? 3 : 1;
    RasterShape shape;
    shape.sides = sides;
    shape.channels = channels;
    shape.outLines = ap.BGline;
    // Each side gets an equal part of the caller's buffer: of 200000 bytes in duplex, the rear
    // side starts at 100000.
    shape.sideBytes = dwLength / sides;
    shape.resize = Plan().scanVar.bResize != 0;
    // Feeder front sides of a U-shaped feeder lose on the left what the device scanned
    // left of the window.
    const bool feeder = ap.ScanMethod == SCANMETHOD_ADF || ap.ScanMethod == SCANMETHOD_DUPLEX;
    const bool discardLeft =
        feeder && m_Flags.bUShapeADF && ap.ScanMode < kScanModeCount && Plan().modeBound[ap.ScanMode].bDiscard != 0;
    if (discardLeft) shape.discardLeft = FrontPixelsLeftOfWindow(fw, ap.PixelNum);
    // The whole buffer is filled first, so the caller gets a plain raster and success when no
    // background can be delivered, and bytes that Deliver leaves alone hold the fill.
    std::memset(pBuffer, noBackground, dwLength);
    if (!m_Background.CanDeliver(shape)) return true;
    m_Background.Deliver(pBuffer, shape);

    const DWORD outLines = shape.outLines;
    const DWORD sideOut = shape.sideBytes;
    const DWORD outPixels = shape.OutPixels();
    const DWORD outBytes = outPixels * channels;
    // Done per row and per side, after delivery, because each row is regrouped by colour within
    // its own outBytes. With sides of 100000 bytes and rows of 7632, row 2 of the rear side starts
    // at 115264.
    if (fw.ScanMode == SCANMODE_COLOR && channels == 3) {
      std::string work;
      for (DWORD s = 0; s < sides; ++s)
        for (DWORD line = 0; line < outLines; ++line)
          UnpackLine(pBuffer + std::size_t{s} * sideOut + std::size_t{line} * outBytes, outPixels, work);
    }
    DumpFile(9, plat::format("BackgroundAP_%ldx%d.raw", outPixels, outLines * sides), pBuffer, dwLength);
    DebugPrint(pDebugLog, 1, "CScanner::Get_Background_Raster out");
    return true;
  });
}
