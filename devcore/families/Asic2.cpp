// Family 2's raw-data statistics: the averaged raw line's brightest and darkest pixel of
// each channel within the pixels the firmware reports as the effective ones.
#include "devcore/families/Asic2.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "devcore/os/DebugLog.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Calibration.h"
#include "devcore/scanner/DeviceAccess.h"

namespace {

// Compared with byte 5 of the raw-data format record. A match selects the by-channel offsets in
// the search loop, and any other value selects interleaved triples.
constexpr BYTE kPlanar = 0x50;
// Taken off both ends of the effective range, in pixels, so the search stays clear of the edges.
constexpr DWORD kMargin = 600;
constexpr DWORD kFallbackStart = 200;

}  // namespace

// Both values are globals shared with the other families, so the object made last decides them.
// NewFamilyObject writes them again from kFamilyConstants after construction, so a change here
// must be made in that table too.
CAsic2::CAsic2() {
  gMinResolution = 50;
  gLampWarmUpTime = 1;
}

CAsic2::~CAsic2() = default;

// Reads the format record, the firmware status and then the raw lines, since the first record
// gives the size of the last transfer. Results gather in a local copy that reaches pInfo only at
// the end, so a failed read leaves the caller's record as it was. pInfo must point to a full
// record, because its PRNUMethod is read and fields not set here go back unchanged.
BOOL CAsic2::Get_Raw_Data_Info(RawDataInfo* pInfo) {
  return RunOperation([&] {
    RequireTransport(pScannerIO);
    RawDataInfo info;
    std::memcpy(&info, pInfo, sizeof info);
    DebugPrint(pDebugLog, 2, "CScanner::Get_Raw_Data_Info in, PRNU method=%d", info.PRNUMethod);
    info.Ability1 = 3;
    for (int c = 0; c < 3; ++c) {
      // Starting at the opposite extremes lets the first pixels replace them. If the search range
      // turns out empty, these go back as they are: max 0 and min 65535.
      info.max[c] = 0;
      info.min[c] = 0xFFFF;
    }
    // This family gives no averages: those six bytes go back as zeros.
    std::memset(info.ave, 0, sizeof info.ave);
    BYTE format[32] = {};
    BYTE status[8] = {};
    if (!pScannerIO->SetReadCmd(cdb::kDataTypeRawDataFormat, format, sizeof format, 0, cdb::kRecordQualifier, 0, 0, 1))
      return false;
    if (!pScannerIO->SetReadCmd(cdb::kDataTypeFirmware, status, sizeof status, 0, cdb::kRecordQualifier, 0, 0, 1))
      return false;
    const DWORD pixels = cdb::GetBigEndianWord(format);
    const DWORD bytesPerChannel = format[2];
    const DWORD lines = format[3] / 3u;
    const BYTE ability = format[5];
    const WORD firstPixel = cdb::GetBigEndianWord(status + 1);
    const WORD endPixel = cdb::GetBigEndianWord(status + 3);
    DebugPrint(pDebugLog, 2, "Get_Raw_Data_Info.FWstatus.FB1stPixel       = %d", firstPixel);
    DebugPrint(pDebugLog, 2, "Get_Raw_Data_Info.FWstatus.ADFFront1stPixel = %d", endPixel);
    DebugPrint(pDebugLog, 2, "Get_Raw_Data_Info.FWstatus.edgeIndex        = %d", cdb::GetBigEndianWord(status + 5));
    // The width sizes both buffers and sets the stride, so it must be checked before either is
    // used.
    if (bytesPerChannel != 1 && bytesPerChannel != 2) {
      DebugPrint(pDebugLog, 1, "******Get_Raw_Data_Info==>caliFormat.bytesPerChannel=%d IS INVALID!!", bytesPerChannel);
      FailWith(STATUS_NOT_SUPPORTED);
    }
    // Three channel values per pixel: 5100 pixels of 2 bytes over 4 lines make 15300 values and a
    // transfer of 122400 bytes.
    const std::size_t values = 3u * pixels;
    std::vector<BYTE> raw(bytesPerChannel * values * lines);
    if (!raw.empty() && !pScannerIO->SetReadCmd(cdb::kDataTypeRawData, raw.data(), static_cast<DWORD>(raw.size()), 0,
                                                cdb::kRecordQualifier, 0, 0, 1))
      return false;
    // Each value position averaged over the lines, kept in the device's width.
    std::vector<BYTE> average(bytesPerChannel * values);
    // The test on lines prevents a division by zero. With no lines, the average stays all zeros.
    for (std::size_t v = 0; v < values && lines != 0; ++v) {
      unsigned long long sum = 0;
      for (DWORD l = 0; l < lines; ++l) {
        const BYTE* at = raw.data() + (std::size_t{l} * values + v) * bytesPerChannel;
        // Two-byte samples arrive low byte first, unlike the big-endian words of the records
        // above: 0x34, 0x12 is 0x1234.
        sum += bytesPerChannel == 2 ? (at[0] | (at[1] << 8)) : at[0];
      }
      const auto mean = static_cast<unsigned>(sum / lines);
      average[v * bytesPerChannel] = static_cast<BYTE>(mean);
      if (bytesPerChannel == 2) average[v * bytesPerChannel + 1] = static_cast<BYTE>(mean >> 8);
    }
    DWORD start = DWORD{firstPixel} * 3;
    // The fallback is set before the margin is added, so a rejected start leads to a search from
    // pixel 800.
    if (start >= pixels) {
      DebugPrint(pDebugLog, 1, "***FW returns StartPixel = %d", start);
      start = kFallbackStart;
    }
    DWORD end = endPixel;
    if (end == 0 || end > pixels) {
      DebugPrint(pDebugLog, 1, "***FW returns wEndPixel = %d", end);
      end = pixels;
    }
    // The margins are taken off without wrapping around, and no index reads past the
    // averaged line.
    start += kMargin;
    end = end > kMargin ? end - kMargin : 0;
    DebugPrint(pDebugLog, 2, "Get_Raw_Data_Info.StartPixel = %d, EndPixel = %d", start, end);
    const std::size_t b = bytesPerChannel;
    // With 5100 pixels, a firstPixel of 100 and an endPixel of 5000, the search covers pixels 900
    // to 4399.
    for (DWORD i = start; i < end; ++i) {
      const std::size_t offsets[3] = {
          ability == kPlanar ? b * i : 3 * b * i,
          ability == kPlanar ? b * i + pixels : 3 * b * i + b,
          ability == kPlanar ? b * i + 2 * pixels : b * (3 * i + 2),
      };
      for (int c = 0; c < 3; ++c) {
        if (offsets[c] >= average.size()) continue;
        const WORD value = average[offsets[c]];
        // Strict comparisons keep the first pixel when several share the extreme value.
        if (value > info.max[c]) {
          info.max[c] = value;
          info.maxIndex[c] = static_cast<WORD>(i);
        }
        if (value < info.min[c]) {
          info.min[c] = value;
          info.minIndex[c] = static_cast<WORD>(i);
        }
      }
    }
    std::memcpy(pInfo, &info, sizeof info);
    DebugPrint(pDebugLog, 2, "CScanner::Get_Raw_Data_Info out");
    return true;
  });
}
