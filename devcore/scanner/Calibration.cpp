// The calibration and raw-data operations of the scanner object. Before a page the device
// hands out its dark and white reference lines; their column averages become the dark
// shading table (offsets) and the white shading table (gains in units of 1/16384), which
// go back to the device. For the factory adjustment of the optical unit the raw sensor line
// is measured, and exposure and gain settings are kept and sent with a carriage movement.
#include "devcore/scanner/Calibration.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Format.h"

namespace {

// The device's records of these operations.
using cdb::kNoAlignment;
using cdb::kNoQualifier;
constexpr DWORD kRawStatusSize = 8;
constexpr DWORD kRawSetupSize = 16;
constexpr DWORD kOpticalUnitSize = 8;
// The length field of READ(10) and SEND(10) holds 24 bits: a format asking for more data in
// one read is refused before anything is allocated.
constexpr DWORD kMaxTransfer = 0xFFFFFF;

// Shading-table qualifiers.
constexpr WORD kDarkChannelQualifiers[3] = {3, 4, 5};
constexpr WORD kWhiteChannelQualifiers[3] = {0, 1, 2};
constexpr WORD kDarkWholeQualifier = 5;
constexpr WORD kWhiteColorQualifier = 18;
constexpr WORD kWhiteGraySeparateQualifier = 2;
constexpr WORD kWhiteGrayQualifier = 17;

// Gains: 16384 is 1.0; a table entry is never below it nor above 65535.
constexpr DWORD kUnitGain = 16384;
constexpr DWORD kMaxGain = 65535;
// A gray scan subtracts at most this much dark offset.
constexpr WORD kMaxGrayDarkOffset = 5;
// A gray white target chosen by default above this is taken as kDefaultGrayTarget.
constexpr WORD kMaxGrayTarget = 255;
constexpr WORD kDefaultGrayTarget = 240;
constexpr std::size_t kChannels = 3;

// The raw-data set-up of the PRNU measurement.
constexpr WORD kRawResolution = 600;
constexpr BYTE kRawExposure = 100;
constexpr BYTE kRawDataModeMeasure = 4;
constexpr BYTE kRawSetupMeasure = 1;
// The pixel the statistics start at when the device names none inside the line.
constexpr WORD kDefaultStartPixel = 200;

constexpr DWORD kDumpLevel = 8;
constexpr std::size_t kDumpHeaderSize = 44;

void LogFormat(const CaliFormat& f) {
  const auto line = [](const char* name, DWORD value) { DebugPrint(pDebugLog, 1, "caliFormat.%-22s=%d", name, value); };
  line("pixelPerLine", f.pixelPerLine);
  line("bytesPerChannel", f.bytesPerChannel);
  line("LineCount", f.LineCount);
  line("flag", f.flag);
  line("ability1", f.ability1);
  line("rGain", f.rGain);
  line("gGain", f.gGain);
  line("bGain", f.bGain);
  line("RShading", f.RShading);
  line("GShading", f.GShading);
  line("BShading", f.BShading);
  line("RDarkShading", f.RDarkShading);
  line("GDarkShading", f.GDarkShading);
  line("BDarkShading", f.BDarkShading);
  line("TrueGray_Gain", f.TrueGray_Gain);
  line("TrueGray_ShadingTarget", f.TrueGray_ShadingTarget);
  line("TrueGray_DarkShading", f.TrueGray_DarkShading);
}

// What a dump file's header says of the data after it.
struct DumpShape {
  DWORD bitsPerSample;
  DWORD lines;
  DWORD pixelsPerLine;
  DWORD bytesPerSample;
  DWORD ability1;
  DWORD copies;  // gray data is written three times, as the three channels
};

// Writes a dump file at the dump level: the 44-byte "CALI" header, then the data.
void DumpCalibration(const std::string& name, const DumpShape& shape, const BYTE* data, DWORD size) {
  CDebugLog* log = pDebugLog.load();
  if (log == nullptr || log->Level() < kDumpLevel) return;
  const DWORD samplesPerLine = shape.pixelsPerLine * static_cast<DWORD>(kChannels);
  const DWORD total = size * shape.copies;
  BYTE header[kDumpHeaderSize] = {'C', 'A', 'L', 'I'};
  cdb::PutLittleEndian(header + 4, static_cast<DWORD>(kChannels), 2);
  cdb::PutLittleEndian(header + 6, shape.bitsPerSample, 2);
  cdb::PutLittleEndian(header + 8, shape.lines, 2);
  cdb::PutLittleEndian(header + 10, shape.pixelsPerLine, 2);
  cdb::PutLittleEndian(header + 12, samplesPerLine, 2);
  cdb::PutLittleEndian(header + 14, shape.pixelsPerLine * shape.bytesPerSample, 2);
  cdb::PutLittleEndian(header + 16, total, 4);
  cdb::PutLittleEndian(header + 20, shape.ability1, 4);
  cdb::PutLittleEndian(header + 33, samplesPerLine >> 16, 2);
  DebugSaveFile(log, kDumpLevel, name.c_str());
  DebugSaveFileBin(log, kDumpLevel, name.c_str(), header, sizeof header);
  for (DWORD i = 0; i < shape.copies; ++i) DebugSaveFileBin(log, kDumpLevel, name.c_str(), data, size);
}

// Ends the operation with 123 for a format the library cannot work with.
void RefuseFormat(const char* operation, const char* reason) {
  DebugPrint(pDebugLog, 1, "%s. calibration format refused: %s", operation, reason);
  FailWith(STATUS_NOT_SUPPORTED);
}

// The sample width of reference data: one byte, or two bytes big-endian.
bool ValidSampleWidth(BYTE bytesPerChannel) { return bytesPerChannel == 1 || bytesPerChannel == 2; }

// The geometry of the reference data of Do_Calibration.
struct ReferenceShape {
  bool colour = false;
  DWORD pixels = 0;   // P
  DWORD samples = 0;  // S: samples per line, 3P in colour
  DWORD lines = 0;    // L: lines per sample position
  DWORD width = 0;    // bytes per sample
  DWORD readSize = 0;
};

// The geometry of a format, or the end of the operation with 123 when the format names no
// pixels, an unknown sample width, fewer lines than channels, or more data than one read
// carries.
ReferenceShape ShapeOf(const CaliFormat& f, bool colour) {
  ReferenceShape s;
  s.colour = colour;
  s.pixels = f.pixelPerLine;
  s.samples = colour ? s.pixels * static_cast<DWORD>(kChannels) : s.pixels;
  s.lines = colour ? f.LineCount / static_cast<DWORD>(kChannels) : f.LineCount;
  s.width = f.bytesPerChannel;
  if (s.pixels == 0) RefuseFormat("Do_Calibration", "no pixels");
  if (!ValidSampleWidth(f.bytesPerChannel)) RefuseFormat("Do_Calibration", "sample width");
  if (s.lines == 0) RefuseFormat("Do_Calibration", "fewer lines than channels");
  const ULONGLONG size = ULONGLONG{s.width} * f.LineCount * s.pixels;
  if (size > kMaxTransfer) RefuseFormat("Do_Calibration", "reference data too large");
  s.readSize = static_cast<DWORD>(size);
  return s;
}

// The trimmed mean of every sample position of L lines of S samples. A 2-byte sample
// counts with its high byte, so that the values keep the scale of the format's 8-bit
// targets and offsets.
std::vector<WORD> ColumnMeans(const std::vector<BYTE>& data, const ReferenceShape& s) {
  std::vector<WORD> means(s.samples);
  std::vector<BYTE> column(s.lines);
  for (DWORD x = 0; x < s.samples; ++x) {
    for (DWORD l = 0; l < s.lines; ++l) column[l] = data[(std::size_t{l} * s.samples + x) * s.width];
    means[x] = TrimmedMean(column.data(), column.size());
  }
  return means;
}

// The channel (0 red, 1 green, 2 blue) of a colour sample position: the data holds channel
// blocks of P samples, or pixel triplets.
std::size_t ChannelOf(DWORD position, const ReferenceShape& s, bool blocks) {
  return blocks ? position / s.pixels : position % kChannels;
}

// A colour table in the order the device takes: channel blocks become pixel-interleaved when
// the device takes interleaved tables, pixel triplets become channel blocks when it does not.
std::vector<WORD> DeviceOrder(const std::vector<WORD>& table, const ReferenceShape& s, bool blocks, bool interleaved) {
  if (!s.colour || blocks == !interleaved) return table;
  std::vector<WORD> out(table.size());
  for (DWORD p = 0; p < s.pixels; ++p) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const std::size_t block = c * s.pixels + p;
      const std::size_t triplet = p * kChannels + c;
      if (blocks)
        out[triplet] = table[block];
      else
        out[block] = table[triplet];
    }
  }
  return out;
}

// A gray scan's value: that of the device-side colour filter's channel, else the true-gray
// value on a device that calibrates true gray, else the green one.
WORD GrayChoice(BYTE colorFilter, const WORD (&byChannel)[3], WORD trueGray, bool hasTrueGray, bool* chosenByDefault) {
  if (colorFilter >= 1 && colorFilter <= 3) {
    *chosenByDefault = false;
    return byChannel[colorFilter - 1];
  }
  *chosenByDefault = true;
  return hasTrueGray ? trueGray : byChannel[1];
}

std::vector<BYTE> BigEndianTable(const std::vector<WORD>& table) {
  std::vector<BYTE> bytes(table.size() * 2);
  for (std::size_t i = 0; i < table.size(); ++i) cdb::PutBigEndian(bytes.data() + 2 * i, table[i], 2);
  return bytes;
}

// A shading table to the device: whole with one qualifier, or in three consecutive parts
// of P values each with the channel qualifiers.
void SendTable(CIoObject& io, const std::vector<BYTE>& bytes, const WORD* qualifiers, std::size_t parts) {
  const DWORD partSize = static_cast<DWORD>(bytes.size() / parts);
  for (std::size_t i = 0; i < parts; ++i)
    RequireDone(io.SetSendCmd(cdb::kDataTypeShading, bytes.data() + i * partSize, partSize, 0, qualifiers[i], 0, 0,
                              kNoAlignment));
}

// The raw-data set-up: resolution (big-endian), exposures, gains, mode, status, then two
// bytes of the measurement and zeros.
struct RawSetup {
  BYTE bytes[kRawSetupSize] = {};
  RawSetup(WORD resolution, const BYTE (&exposure)[3], const BYTE (&gain)[3], BYTE mode, BYTE status) {
    cdb::PutBigEndian(bytes, resolution, 2);
    std::copy(std::begin(exposure), std::end(exposure), bytes + 2);
    std::copy(std::begin(gain), std::end(gain), bytes + 5);
    bytes[8] = mode;
    bytes[9] = status;
  }
};

// The raw-data set-up's code of a PRNU method.
BYTE MethodCode(BYTE method) {
  switch (method) {
    case 1:
      return 1;
    case 2:
      return 5;
    default:
      return 0;
  }
}

void LogRawInfo(const RawDataInfo& info) {
  static const char* const kColour[3] = {"R", "G", "B"};
  DebugPrint(pDebugLog, 1, "pRawInfo->Ability1 = %d", info.Ability1);
  for (std::size_t c = 0; c < kChannels; ++c)
    DebugPrint(pDebugLog, 1, "pRawInfo->max[%s] = %d", kColour[c], info.max[c]);
  for (std::size_t c = 0; c < kChannels; ++c)
    DebugPrint(pDebugLog, 1, "pRawInfo->min[%s] = %d", kColour[c], info.min[c]);
  for (std::size_t c = 0; c < kChannels; ++c)
    DebugPrint(pDebugLog, 1, "pRawInfo->maxIndex[%s] = %d", kColour[c], info.maxIndex[c]);
  for (std::size_t c = 0; c < kChannels; ++c)
    DebugPrint(pDebugLog, 1, "pRawInfo->minIndex[%s] = %d", kColour[c], info.minIndex[c]);
}

}  // namespace

// ---- records and arithmetic ------------------------------------------------------------

CaliFormat CaliFormatFromWire(const BYTE* wire) {
  CaliFormat f;
  std::memcpy(&f, wire, sizeof f);
  const auto word = [wire](std::size_t offset) { return static_cast<WORD>(cdb::GetBigEndian(wire + offset, 2)); };
  f.pixelPerLine = word(offsetof(CaliFormat, pixelPerLine));
  f.RShading = word(offsetof(CaliFormat, RShading));
  f.GShading = word(offsetof(CaliFormat, GShading));
  f.BShading = word(offsetof(CaliFormat, BShading));
  f.RDarkShading = word(offsetof(CaliFormat, RDarkShading));
  f.GDarkShading = word(offsetof(CaliFormat, GDarkShading));
  f.BDarkShading = word(offsetof(CaliFormat, BDarkShading));
  f.TrueGray_ShadingTarget = word(offsetof(CaliFormat, TrueGray_ShadingTarget));
  f.TrueGray_DarkShading = word(offsetof(CaliFormat, TrueGray_DarkShading));
  return f;
}

WORD TrimmedMean(BYTE* values, std::size_t count) {
  if (count == 0) return 0;
  std::sort(values, values + count);
  const std::size_t dropped = count / 8;
  const std::size_t kept = count - 2 * dropped;
  DWORD sum = 0;
  for (std::size_t i = dropped; i < dropped + kept; ++i) sum += values[i];
  return static_cast<WORD>(sum / kept);
}

// ---- calibration before a page -----------------------------------------------------------

// Runs on the job's reading thread, which holds the device for the job: no lock of its own.
BOOL CScanner::Do_Calibration() {
  DebugPrint(pDebugLog, 1, "CScanner::Do_Calibration");
  const BOOL result = RunOperation([&] {
    CIoObject& io = RequireTransport(pScannerIO);
    BYTE wire[kCaliFormatSize] = {};
    if (!io.SetReadCmd(cdb::kDataTypeCaliFormat, wire, sizeof wire, 0, cdb::kRecordQualifier, 0, 0, kNoAlignment)) {
      DebugPrint(pDebugLog, 1, "Do_Calibration. Read calibration format error = %d", gErrorCode.load());
      FailWith(gErrorCode.load());
    }
    const CaliFormat f = CaliFormatFromWire(wire);
    LogFormat(f);
    if (f.flag == kCaliFlagNone || (Plan().scanVar.bScanCmdFlag != 0 && f.flag != kCaliFlagAlways)) return true;

    const ScanParam& fw = Plan().FW.ScanParam;
    const bool colour = fw.ScanMode >= SCANMODE_COLOR_3 || (f.ability1 & kCaliAbilityColor) != 0;
    const ReferenceShape s = ShapeOf(f, colour);
    const bool blocks = colour && (f.ability1 & kCaliAbilityChannelData) != 0;
    const bool interleaved = (f.ability1 & kCaliAbilityInterleaved) != 0;
    const bool dark = (f.ability1 & kCaliAbilityDark) != 0;
    const bool hasTrueGray = (InquiryData.AbilityEx3 & kAbilityEx3TrueGray) != 0;
    const DumpShape rawShape{s.width == 2 ? 16u : 8u,
                             s.lines,
                             s.pixels,
                             s.width,
                             colour ? f.ability1 : 0u,
                             colour ? 1u : static_cast<DWORD>(kChannels)};
    const DumpShape tableShape{16, 1, s.pixels, 2, rawShape.ability1, rawShape.copies};
    std::vector<BYTE> data(s.readSize);

    // Dark pass: each position's offset-corrected dark value, kept in the data's order for
    // the white pass.
    std::vector<WORD> darkValues;
    if (dark) {
      RequireDone(
          io.SetReadCmd(cdb::kDataTypeDark, data.data(), s.readSize, 0, cdb::kRecordQualifier, 0, 0, kNoAlignment));
      DumpCalibration(plat::format("DarkCalibRaw_%dx%d.raw", s.pixels, f.LineCount), rawShape, data.data(), s.readSize);
      darkValues = ColumnMeans(data, s);
      const WORD offsets[3] = {f.RDarkShading, f.GDarkShading, f.BDarkShading};
      bool byDefault = false;
      const WORD grayOffset = std::min(
          GrayChoice(fw.ColorFilter, offsets, f.TrueGray_DarkShading, hasTrueGray, &byDefault), kMaxGrayDarkOffset);
      for (DWORD x = 0; x < s.samples; ++x) {
        const WORD offset = colour ? offsets[ChannelOf(x, s, blocks)] : grayOffset;
        darkValues[x] = darkValues[x] > offset ? static_cast<WORD>(darkValues[x] - offset) : 0;
      }
    }

    // White pass: the gain that brings each position's white to its channel's target.
    RequireDone(io.SetReadCmd(colour ? cdb::kDataTypeWhiteColor : cdb::kDataTypeWhiteGray, data.data(), s.readSize, 0,
                              cdb::kRecordQualifier, 0, 0, kNoAlignment));
    DumpCalibration(plat::format("CalibRaw_%dx%d.raw", s.pixels, f.LineCount), rawShape, data.data(), s.readSize);
    std::vector<WORD> gains = ColumnMeans(data, s);
    const WORD targets[3] = {f.RShading, f.GShading, f.BShading};
    bool byDefault = false;
    WORD grayTarget = GrayChoice(fw.ColorFilter, targets, f.TrueGray_ShadingTarget, hasTrueGray, &byDefault);
    if (byDefault && grayTarget > kMaxGrayTarget) grayTarget = kDefaultGrayTarget;
    for (DWORD x = 0; x < s.samples; ++x) {
      DWORD white = DWORD{gains[x]} + 1;
      // A white not above its dark value gets the greatest gain rather than a wrapped one.
      if (dark) white = white > darkValues[x] ? white - darkValues[x] : 1;
      const DWORD target = colour ? targets[ChannelOf(x, s, blocks)] : grayTarget;
      const ULONGLONG gain = ULONGLONG{target} * kUnitGain / white;
      gains[x] = static_cast<WORD>(std::clamp<ULONGLONG>(gain, kUnitGain, kMaxGain));
    }

    // The tables in the device's order, dark first.
    const bool separate = (f.ability1 & kCaliAbilitySeparateSends) != 0 || !interleaved;
    const std::vector<BYTE> whiteTable = BigEndianTable(DeviceOrder(gains, s, blocks, interleaved));
    std::vector<BYTE> darkTable;
    if (dark) {
      darkTable = BigEndianTable(DeviceOrder(darkValues, s, blocks, interleaved));
      DumpCalibration(colour ? "DarkShading.raw" : "DarkGrayShading.raw", tableShape, darkTable.data(),
                      static_cast<DWORD>(darkTable.size()));
    }
    DumpCalibration(colour ? "WhiteShading.raw" : "GrayShading.raw", tableShape, whiteTable.data(),
                    static_cast<DWORD>(whiteTable.size()));
    if (colour && separate) {
      if (dark) SendTable(io, darkTable, kDarkChannelQualifiers, kChannels);
      SendTable(io, whiteTable, kWhiteChannelQualifiers, kChannels);
    } else {
      if (dark) SendTable(io, darkTable, &kDarkWholeQualifier, 1);
      const WORD white = colour ? kWhiteColorQualifier : separate ? kWhiteGraySeparateQualifier : kWhiteGrayQualifier;
      SendTable(io, whiteTable, &white, 1);
    }
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Do_Calibration=%d", result);
  return result;
}

// ---- the factory adjustment of the optical unit ---------------------------------------------

namespace {

// What the measurement of the raw lines brings back from the device.
struct RawMeasurement {
  CaliFormat format{};
  WORD status[3] = {};  // first flatbed pixel, first feeder-front pixel, edge index
  std::vector<BYTE> data;
  DWORD lines = 0;  // lines of each channel
};

// Sets up the measurement, reads its format, the device's status and the raw lines, holding
// the device. A width, line count or size the library cannot take ends the measurement
// before anything is allocated.
RawMeasurement MeasureRawLines(CIoObject& io, AccessCtrlObject* lock, BYTE method) {
  DeviceLockScope held(lock, "Get_Raw_Data_Info");
  RawMeasurement m;
  const BYTE exposure[3] = {kRawExposure, kRawExposure, kRawExposure};
  const BYTE gain[3] = {};
  RawSetup setup(kRawResolution, exposure, gain, kRawDataModeMeasure, 0);
  setup.bytes[10] = kRawSetupMeasure;
  setup.bytes[11] = MethodCode(method);
  RequireDone(
      io.SetSendCmd(cdb::kDataTypeShadingSetup, setup.bytes, kRawSetupSize, 0, kNoQualifier, 0, 0, kNoAlignment));
  BYTE wire[kCaliFormatSize] = {};
  RequireDone(
      io.SetReadCmd(cdb::kDataTypeRawDataFormat, wire, sizeof wire, 0, cdb::kRecordQualifier, 0, 0, kNoAlignment));
  m.format = CaliFormatFromWire(wire);
  BYTE fwStatus[kRawStatusSize] = {};
  RequireDone(
      io.SetReadCmd(cdb::kDataTypeFirmware, fwStatus, sizeof fwStatus, 0, cdb::kRecordQualifier, 0, 0, kNoAlignment));
  for (std::size_t i = 0; i < 3; ++i) m.status[i] = static_cast<WORD>(cdb::GetBigEndian(fwStatus + 1 + 2 * i, 2));
  DebugPrint(pDebugLog, 1, "Get_Raw_Data_Info.FWstatus.FB1stPixel       = %d", m.status[0]);
  DebugPrint(pDebugLog, 1, "Get_Raw_Data_Info.FWstatus.ADFFront1stPixel = %d", m.status[1]);
  DebugPrint(pDebugLog, 1, "Get_Raw_Data_Info.FWstatus.edgeIndex        = %d", m.status[2]);

  const CaliFormat& f = m.format;
  if (!ValidSampleWidth(f.bytesPerChannel)) {
    DebugPrint(pDebugLog, 1, "******Get_Raw_Data_Info==>caliFormat.bytesPerChannel=%d IS INVALID!!", f.bytesPerChannel);
    FailWith(STATUS_NOT_SUPPORTED);
  }
  m.lines = f.LineCount / static_cast<DWORD>(kChannels);
  if (f.pixelPerLine == 0) RefuseFormat("Get_Raw_Data_Info", "no pixels");
  if (m.lines == 0) RefuseFormat("Get_Raw_Data_Info", "fewer lines than channels");
  const ULONGLONG size = ULONGLONG{f.bytesPerChannel} * kChannels * f.pixelPerLine * m.lines;
  if (size > kMaxTransfer) RefuseFormat("Get_Raw_Data_Info", "raw data too large");
  m.data.resize(static_cast<std::size_t>(size));
  RequireDone(io.SetReadCmd(cdb::kDataTypeRawData, m.data.data(), static_cast<DWORD>(size), 0, cdb::kRecordQualifier, 0,
                            0, kNoAlignment));
  return m;
}

// The mean of every sample position over the lines; 2-byte samples are big-endian.
std::vector<WORD> RawSampleMeans(const RawMeasurement& m) {
  const DWORD width = m.format.bytesPerChannel;
  const std::size_t positions = std::size_t{m.format.pixelPerLine} * kChannels;
  std::vector<WORD> means(positions);
  for (std::size_t x = 0; x < positions; ++x) {
    ULONGLONG sum = 0;
    for (DWORD l = 0; l < m.lines; ++l) sum += cdb::GetBigEndian(m.data.data() + (l * positions + x) * width, width);
    means[x] = static_cast<WORD>(sum / m.lines);
  }
  return means;
}

// The smallest and largest mean of each channel between the device's first pixel and its
// end pixel (the whole line where the device names none it can have), with their places.
void FindRawExtremes(RawDataInfo& info, const RawMeasurement& m, const std::vector<WORD>& means) {
  const DWORD pixels = m.format.pixelPerLine;
  DWORD start = m.status[0];
  if (start >= pixels) {
    DebugPrint(pDebugLog, 1, "***FW returns StartPixel = %d", start);
    start = kDefaultStartPixel;
  }
  DWORD end = m.status[1];
  if (end == 0 || end > pixels) {
    DebugPrint(pDebugLog, 1, "***FW returns wEndPixel = %d", end);
    end = pixels;
  }
  const bool blocks = m.format.ability1 == kRawFormatChannelBlocks;
  for (DWORD i = start; i < end; ++i) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      const WORD value = means[blocks ? c * pixels + i : i * kChannels + c];
      // The first pixel of the range sets both, so each index names a value's first
      // occurrence.
      if (i == start || value > info.max[c]) {
        info.max[c] = value;
        info.maxIndex[c] = static_cast<WORD>(i);
      }
      if (i == start || value < info.min[c]) {
        info.min[c] = value;
        info.minIndex[c] = static_cast<WORD>(i);
      }
    }
  }
  DebugPrint(pDebugLog, 1, "Get_Raw_Data_Info.StartPixel = %d, EndPixel = %d", start, end);
}

}  // namespace

BOOL CScanner::Get_Raw_Data_Info(RawDataInfo* pInfo) {
  const BOOL result = RunOperation([&] {
    Require(pInfo != nullptr, STATUS_INVALID_PARAMETER);
    RawDataInfo& info = *pInfo;
    const BYTE method = info.PRNUMethod;
    DebugPrint(pDebugLog, 1, "CScanner::Get_Raw_Data_Info in, PRNU method=%d", method);
    info = RawDataInfo{};
    info.Ability1 = 3;
    for (std::size_t c = 0; c < kChannels; ++c) info.min[c] = 0xFFFF;
    info.PRNUMethod = method;
    RequireBoundDevice(pScannerIO, pAccCtrl.get());

    const RawMeasurement m = MeasureRawLines(*pScannerIO, pAccCtrl.get(), method);
    const DWORD pixels = m.format.pixelPerLine;
    const DWORD width = m.format.bytesPerChannel;
    DumpCalibration(plat::format("PRNURaw_%dx%ld.dat", pixels, m.lines),
                    DumpShape{width == 2 ? 16u : 8u, m.lines, pixels, width, m.format.ability1, 1}, m.data.data(),
                    static_cast<DWORD>(m.data.size()));
    FindRawExtremes(info, m, RawSampleMeans(m));
    LogRawInfo(info);
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Get_Raw_Data_Info out = %d", result);
  return result;
}

BOOL CScanner::Send_Raw_Data_Control(const RawDataControl* pControl) {
  DebugPrint(pDebugLog, 1, "CScanner::Send_Raw_Data_Control");
  return RunOperation([&] {
    Require(pControl != nullptr, STATUS_INVALID_PARAMETER);
    const RawDataControl c = *pControl;
    const auto line = [](const char* name, LONG value) {
      DebugPrint(pDebugLog, 1, "lpRawDataControl->%-14s= %d", name, value);
    };
    line("resolution", c.resolution);
    line("rExposure", c.rExposure);
    line("gExposure", c.gExposure);
    line("bExposure", c.bExposure);
    line("rGain", c.rGain);
    line("gGain", c.gGain);
    line("bGain", c.bGain);
    line("carriageSteps", c.carriageSteps);
    line("lenseSteps", static_cast<LONG>(c.lenseSteps));
    line("RawDataMode", c.RawDataMode);
    m_Page.KeepRawDataControl(c);
    return true;
  });
}

BOOL CScanner::Shading_Calibration(BYTE byStatus) {
  DebugPrint(pDebugLog, 1, "CScanner::Shading_Calibration in, status = %d", byStatus);
  const BOOL result = RunOperation([&] {
    const RawDataControl c = m_Page.RawControl();
    // The optical-unit block carries a sign and 23 bits of distance; a longer move is not
    // sent cut short.
    const LONGLONG steps = c.carriageSteps;
    const ULONGLONG magnitude = static_cast<ULONGLONG>(steps < 0 ? -steps : steps);
    if (magnitude > 0x7FFFFF) {
      DebugPrint(pDebugLog, 1, "Shading_Calibration. carriageSteps = %d out of range", c.carriageSteps);
      FailWith(STATUS_INVALID_PARAMETER);
    }
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "Shading_Calibration");
    const RawSetup setup(c.resolution, {c.rExposure, c.gExposure, c.bExposure}, {c.rGain, c.gGain, c.bGain},
                         c.RawDataMode, byStatus);
    RequireDone(pScannerIO->SetSendCmd(cdb::kDataTypeShadingSetup, setup.bytes, kRawSetupSize, 0, cdb::kRecordQualifier,
                                       0, 0, kNoAlignment));
    BYTE unit[kOpticalUnitSize] = {};
    unit[2] = static_cast<BYTE>((steps < 0 ? 0x80 : 0x00) | ((magnitude >> 16) & 0x7F));
    unit[3] = static_cast<BYTE>(magnitude >> 8);
    unit[4] = static_cast<BYTE>(magnitude);
    DebugPrint(pDebugLog, 1, "OpticalUnit.carriageSteps1 = %d", unit[2]);
    DebugPrint(pDebugLog, 1, "OpticalUnit.carriageSteps2 = %d", unit[3]);
    DebugPrint(pDebugLog, 1, "OpticalUnit.carriageSteps3 = %d", unit[4]);
    return pScannerIO->SetSendCmd(cdb::kDataTypeOpticalUnit, unit, sizeof unit, 0, kNoQualifier, 0, 0, kNoAlignment);
  });
  DebugPrint(pDebugLog, 1, "CScanner::Shading_Calibration out = %d", result);
  return result;
}
