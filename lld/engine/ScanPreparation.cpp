// Scan preparation: brings a locked scanner from no job to an engine that scans a
// page (unit ready, feeder, lamp, source, background, window, tables, reserve, scan),
// and the one-line two-sided background scan of the feeder's backing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/FuncTrace.h"
#include "lld/engine/ChunkMetadata.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/engine/PLXBrontelLLD.h"
#include "lld/engine/ScannerLLD.h"

const BYTE kStandardLuminanceTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35, 55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const BYTE kStandardChrominanceTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

namespace {

constexpr BYTE kSideBits = 0x98;  // continuous feeding, both sides, back first

// The descriptor length the model's window record carries.
WORD WindowLength(bool window71, bool window66) { return window71 ? 71 : window66 ? 66 : 62; }

// Bytes of one background line of the feeder's width at the window's resolution.
DWORD BackgroundBytesPerSide(const BrontelInq& inquiry, const WindowDescription& desc) {
  const DWORD pixels = (static_cast<DWORD>(inquiry.ADFMaxWidth) * desc.XRes / 300) & ~7u;
  if (desc.ImageComp == 5) return pixels * 3;
  if (desc.ImageComp == 0) return (pixels + 7) / 8;
  return pixels;
}

}  // namespace

void CPLXBrontelLLD::GetEngineGammaTables(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize) {
  m_Settings.GetGammaTable(ppbyRed, ppbyGreen, ppbyBlue, pwSize);
}

bool CPLXBrontelLLD::ReadBackgroundRaster(BYTE* buffer, DWORD size) {
  return m_BrontelScanner.ReadBackgroundRaster(buffer, size);
}

DWORD CPLXBrontelLLD::PrepareScan() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PrepareScan"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  const BrontelInq inquiry = CachedInquiry();
  try {
    if (m_ulScanState == READ_BOUNDARY_JOB_END) m_Settings.m_bUseSecondSource = false;
    WindowData record{};
    record.Length = WindowLength(m_bWindow71, m_bWindow66);
    record.Desc = *m_Settings.GetWindowDescription();
    record.Desc.Reserved2[0] = 0;
    WindowDescription& desc = record.Desc;

    m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
    if (const DWORD ready = m_BrontelScanner.WaitForUnitReady(); ready != 0)
      FailScan(u"PrepareScan failed because WaitForUnitReady() failed", ready);
    const BYTE mediaStatus = (desc.ADF & 0x80) ? CheckFeeder() : 0;
    if (m_ulScanState == READ_BOUNDARY_JOB_END) CheckLamp(inquiry);
    // A sheet already in the feeder path makes a one-page job of the other side.
    if (m_ulScanState == READ_BOUNDARY_JOB_END && m_bMediaFlag && !m_Settings.m_bAdfAndFlatbed) {
      if (!(desc.SetCapEx1 & 0x18)) {
        desc.SetCapEx1 |= 0x08;
      } else {
        desc.SetCapEx1 &= static_cast<BYTE>(~0x08);
      }
      desc.SetCapEx1 &= static_cast<BYTE>(~0x80);
      desc.PagesPerJob = 1;
    }
    if ((m_ulScanState == READ_BOUNDARY_JOB_END && m_Settings.m_bHasSecondSource && !m_bMediaFlag) ||
        (m_ulScanState == READ_BOUNDARY_PAGE_END && m_Settings.m_bHasSecondSource && m_ulJobPages != 0 &&
         !m_Settings.m_bAdfAndFlatbed)) {
      m_Settings.m_bUseSecondSource = true;
      record.Desc = *m_Settings.GetWindowDescription();
      record.Desc.Reserved2[0] = 0;
    }

    const auto sideBits = static_cast<BYTE>(desc.SetCapEx1 & kSideBits);
    const bool windowChanged =
        desc.XRes != m_wLastXRes || desc.ImageComp != m_byLastImageComp || sideBits != m_byLastCapFlags;
    // A changed window for the sheet in the feeder path starts the job anew.
    if (m_ulScanState == READ_BOUNDARY_PAGE_END && (mediaStatus & 0x30) == 0x20 && m_ulJobPages == 1 &&
        windowChanged)
      RestartJob();
    // The background of the feeder for a new kind of window.
    if (m_ulScanState == READ_BOUNDARY_JOB_END && !(inquiry.AbilityEx6 & 0x02) && windowChanged)
      ReadFeederBackground(inquiry, desc);
    m_wLastXRes = desc.XRes;
    m_byLastImageComp = desc.ImageComp;
    m_byLastCapFlags = sideBits;

    if (m_ulScanState == READ_BOUNDARY_JOB_END || !(inquiry.AbilityEx1 & 0x02)) SendWindow(inquiry, record);
    // The calibration format is asked for; its answer is not used.
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    CalibrationFormat format{};
    if (!m_BrontelScanner.ReadCalibrationFormat(&format))
      FailScan(u"PrepareScan failed because ReadCalibrationFormat() failed", m_BrontelScanner.GetLastError());
    WORD matrix[9] = {};
    m_Settings.GetMartix(matrix);
    if (inquiry.AbilityEx3 & 0x10) SendColourMatrix(matrix);
    if (m_ulScanState == READ_BOUNDARY_JOB_END) SendJobTables(inquiry, matrix);
    if ((inquiry.AbilityEx6 & 0x02) && m_ulScanState == READ_BOUNDARY_JOB_END) ReadEngineBackground(desc);
    StartEngineScan();
  } catch (const LLDError& e) {
    result = e.code;
  }
  return result;
}

void CPLXBrontelLLD::FailScan(const char16_t* message, DWORD code) {
  LogScanFailure(*this, message);
  throw LLDError{code};
}

// Whether the feeder holds paper; the feeder's media status.
BYTE CPLXBrontelLLD::CheckFeeder() {
  BYTE mediaStatus = 0;
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  DWORD check = MediaCheck(&mediaStatus, 0);
  if (check == 75) {  // no cable to the feeder: taken as an empty feeder
    mediaStatus = 0;
    check = 0;
  }
  if (check != 0) FailScan(u"PrepareScan failed because MediaCheck() failed", check);
  if (!(mediaStatus & 0x01) &&
      !(m_ulScanState == READ_BOUNDARY_JOB_END && m_Settings.m_bAdfAndFlatbed && m_Settings.m_bHasSecondSource)) {
    m_ulJobPages = 0;
    FailScan(u"PrepareScan failed because ADF is empty", 7);
  }
  m_bMediaFlag = m_Settings.m_bAdfAndFlatbed ? (mediaStatus & 0x01) != 0
                                             : ((mediaStatus & 0x30) == 0x20 && m_ulJobPages == 0);
  return mediaStatus;
}

// The lamp is switched on and must be ready.
void CPLXBrontelLLD::CheckLamp(const BrontelInq& inquiry) {
  if (inquiry.AbilityEx1 & 0x80) {
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    if (!m_BrontelScanner.LampControl(true))
      FailScan(u"PrepareScan failed because LampControl() failed", m_BrontelScanner.GetLastError());
  }
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  BYTE lamp = 0;
  if (!m_BrontelScanner.ReadLampStatus(&lamp))
    FailScan(u"PrepareScan failed because ReadLampStatus() failed", m_BrontelScanner.GetLastError());
  if (lamp == 0 || lamp == 2) FailScan(u"PrepareScan failed because lamp is warming up", LLD_ERR_LAMP_WARMING_UP);
  if (lamp != 1) {
    LogScanFailure(*this, u"PrepareScan failed because ReadLampStatus returned byStatus = %d", static_cast<int>(lamp));
    throw LLDError{42};
  }
}

void CPLXBrontelLLD::RestartJob() {
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  if (!m_BrontelScanner.ResetUnit())
    FailScan(u"PrepareScan failed because ResetUnit() failed", m_BrontelScanner.GetLastError());
  m_BrontelScanner.SetCommandTimeout(m_dwReleaseTimeout);
  if (!m_BrontelScanner.ReleaseUnit(0))
    FailScan(u"PrepareScan failed because ReleaseUnit() failed", m_BrontelScanner.GetLastError());
  m_ulScanState = READ_BOUNDARY_JOB_END;
}

// A background buffer of size bytes in place of the old one.
void CPLXBrontelLLD::AllocateBackground(DWORD size) {
  std::free(m_pbyBackground);
  m_pbyBackground = static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
  if (!m_pbyBackground) {
    LogScanFailure(*this, u"ReadBackground failed because malloc(%d) failed", static_cast<int>(size));
    m_dwBackgroundSize = 0;
    throw LLDError{LLD_ERR_OUT_OF_MEMORY};
  }
  m_dwBackgroundSize = size;
}

void CPLXBrontelLLD::ReadFeederBackground(const BrontelInq& inquiry, const WindowDescription& desc) {
  AllocateBackground(2 * BackgroundBytesPerSide(inquiry, desc));
  if (const DWORD background = ReadBackground(m_pbyBackground, &m_dwBackgroundSize); background != 0)
    FailScan(u"PrepareScan failed because ReadBackground() failed", background);
}

// The window, and the quantisation tables of a JPEG window.
void CPLXBrontelLLD::SendWindow(const BrontelInq& inquiry, WindowData& record) {
  WindowDescription& desc = record.Desc;
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  desc.BackgroundLines = ((inquiry.AbilityEx6 & 0x02) && (desc.ADF & 0x80)) ? 1 : 0;
  int scale = 100;
  if (desc.CompressType != 0) {
    const int quality = std::max<int>(desc.JPEGQuality, 1);
    scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    desc.JPEGQuality = 128;
  }
  WindowData wire = record;  // the engine object turns what it sends into wire order
  if (!m_BrontelScanner.SetWindow(reinterpret_cast<BYTE*>(&wire)))
    FailScan(u"PrepareScan failed because SetWindow() failed", m_BrontelScanner.GetLastError());
  if (desc.CompressType != 0) {
    BYTE tables[128];
    for (int i = 0; i < 64; ++i) {
      tables[i] = static_cast<BYTE>(std::clamp((kStandardLuminanceTable[i] * scale + 50) / 100, 1, 255));
      tables[64 + i] = static_cast<BYTE>(std::clamp((kStandardChrominanceTable[i] * scale + 50) / 100, 1, 255));
    }
    if (!m_BrontelScanner.SendJPEGQuantizationTables(tables))
      FailScan(u"PrepareScan failed because ChrominanceQuantizationTable() failed", m_BrontelScanner.GetLastError());
    std::memcpy(m_LastLuminanceTable, tables, 64);
    std::memcpy(m_LastChrominanceTable, tables + 64, 64);
  }
}

// The engine object turns what it sends into wire order: it gets a copy.
void CPLXBrontelLLD::SendColourMatrix(const WORD (&matrix)[9]) {
  WORD copy[9];
  std::memcpy(copy, matrix, sizeof copy);
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  if (!m_BrontelScanner.SendMatrix(copy))
    FailScan(u"PrepareScan failed because SendMatrix() failed", m_BrontelScanner.GetLastError());
}

// The engine's gamma tables of the current settings, sent with the short time-out.
bool CPLXBrontelLLD::SendEngineGammaTables() {
  BYTE* red = nullptr;
  BYTE* green = nullptr;
  BYTE* blue = nullptr;
  WORD length = 0;
  GetEngineGammaTables(&red, &green, &blue, &length);
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  return m_BrontelScanner.SendGammaTables(red, green, blue, length);
}

// Gamma tables and truncation lengths, and the colour matrix once more.
void CPLXBrontelLLD::SendJobTables(const BrontelInq& inquiry, const WORD (&matrix)[9]) {
  if (!SendEngineGammaTables())
    FailScan(u"PrepareScan failed because SendGammaTables() failed", m_BrontelScanner.GetLastError());
  if (inquiry.AbilityEx5 & 0x04) {
    const bool second = m_Settings.m_bUseSecondSource;
    const DWORD bottom = (second ? m_Settings.m_nSecondOverScanBottom : m_Settings.m_nMainOverScanBottom) & 0xFFFF;
    const DWORD top = (second ? m_Settings.m_nSecondOverScanTop : m_Settings.m_nMainOverScanTop) & 0xFFFF;
    m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
    if (!m_BrontelScanner.SendTruncLen(false, bottom))
      FailScan(u"PrepareScan failed because SendTruncLen(false) failed", m_BrontelScanner.GetLastError());
    m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
    if (!m_BrontelScanner.SendTruncLen(true, top))
      FailScan(u"PrepareScan failed because SendTruncLen(true) failed", m_BrontelScanner.GetLastError());
  }
  if (inquiry.AbilityEx3 & 0x10) SendColourMatrix(matrix);
}

// The engine's own background raster.
void CPLXBrontelLLD::ReadEngineBackground(const WindowDescription& desc) {
  DWORD size = static_cast<DWORD>(desc.HiBytePixelNum) * 65536 + desc.PixelNum;
  if (desc.ImageComp == 5) size *= 3;
  if (desc.ImageComp == 0) size = (size + 7) / 8;
  if (desc.SetCapEx1 & 0x10) size *= 2;
  AllocateBackground(size);
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  if (!ReadBackgroundRaster(m_pbyBackground, size))
    FailScan(u"ReadBackground failed because ReadImageData() failed", m_BrontelScanner.GetLastError());
}

// Reserves the unit and starts the scan.
void CPLXBrontelLLD::StartEngineScan() {
  m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
  if (!m_BrontelScanner.ReserveUnit())
    FailScan(u"PrepareScan failed because ReserveUnit() failed", m_BrontelScanner.GetLastError());
  m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
  if (!m_BrontelScanner.Scan()) {
    const DWORD kept = m_BrontelScanner.GetLastError();
    m_BrontelScanner.ReleaseUnit(0);
    FailScan(u"PrepareScan failed because Scan() failed", kept);
  }
}

DWORD CPLXBrontelLLD::ReadBackground(BYTE* buffer, const DWORD* size) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ReadBackground"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (!buffer || !size) {
    LogScanFailure(*this, u"ReadBackground failed because of invalid parameter.");
    return result = 15;
  }
  const BrontelInq inquiry = CachedInquiry();
  WindowData record{};
  record.Length = WindowLength(m_bWindow71, m_bWindow66);
  record.Desc = *m_Settings.GetWindowDescription();
  record.Desc.Reserved2[0] = 0;
  WindowDescription& desc = record.Desc;
  desc.Width = static_cast<DWORD>(inquiry.ADFMaxWidth) * 4;
  const DWORD perSide = BackgroundBytesPerSide(inquiry, desc);
  if (perSide > *size / 2) {
    LogScanFailure(*this, u"ReadBackground failed because buffer size is not enough");
    return result = 15;
  }
  desc.PixelNum = static_cast<WORD>(perSide & 0xFFFF);
  desc.HiBytePixelNum = static_cast<BYTE>((perSide >> 16) & 0xFF);
  desc.LineNum = 1;
  desc.HiByteLineNum = 0;
  desc.BackgroundLines = 0;
  desc.PagesPerJob = 1;
  desc.MFDenable = 0x40;
  desc.SetCapEx1 = static_cast<BYTE>((desc.SetCapEx1 & 0x67) | 0x10);
  desc.XStart = 0;
  desc.YStart = 0;
  // The backing lies in the feeder: a flatbed window scans it through the feeder too.
  desc.ADF |= 0x80;

  auto fail = [&](const char16_t* message) {
    LogScanFailure(*this, message);
    throw LLDError{m_BrontelScanner.GetLastError()};
  };
  try {
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    if (!m_BrontelScanner.SetWindow(reinterpret_cast<BYTE*>(&record)))
      fail(u"ReadBackground failed because SetWindow() failed");
    m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
    CalibrationFormat format{};
    if (!m_BrontelScanner.ReadCalibrationFormat(&format))
      fail(u"ReadBackground failed because ReadCalibrationFormat() failed");
    WORD matrix[9] = {};
    m_Settings.GetMartix(matrix);
    if (inquiry.AbilityEx3 & 0x10) {
      m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
      if (!m_BrontelScanner.SendMatrix(matrix)) fail(u"ReadBackground failed because SendMatrix() failed");
    }
    if (!SendEngineGammaTables())
      fail(u"ReadBackground failed because SendGammaTables() failed");
    m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
    if (!m_BrontelScanner.ReserveUnit()) fail(u"ReadBackground failed because ReserveUnit() failed");
    m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
    if (!m_BrontelScanner.Scan()) fail(u"ReadBackground failed because Scan() failed");
    // One line of each side; the engine ends each with its end-of-page report.
    for (int side = 0; side < 2; ++side) {
      m_BrontelScanner.SetCommandTimeout(m_dwTimeout);
      DWORD delivered = 0;
      bool end = m_bEndFlagPreset;
      if (!ReadImageData(buffer + side * perSide, perSide, &delivered, &end, nullptr, nullptr, nullptr))
        fail(side == 0 ? u"ReadBackground failed because ReadImageData() failed"
                       : u"ReadBackground failed because back side ReadImageData() failed");
    }
  } catch (const LLDError& e) {
    result = e.code;
  }
  m_BrontelScanner.SetCommandTimeout(m_dwReleaseTimeout);
  if (!m_BrontelScanner.ReleaseUnit(0)) {
    LogScanFailure(*this, u"ReadBackground failed because ReleaseUnit() failed");
    result = m_BrontelScanner.GetLastError();
  }
  return result;
}

bool CScannerLLD::ReadBackgroundRaster(BYTE* buffer, DWORD size) {
  if (buffer && size) std::memset(buffer, 0, size);
  return true;
}

void CScannerLLD::GetEngineGammaTables(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize) {
  m_Settings.GetGammaTable(ppbyRed, ppbyGreen, ppbyBlue, pwSize);
  const WindowDescription& desc = *m_Settings.GetWindowDescription();
  if (desc.BitsPerChannel != 1) return;
  // Line art: the threshold becomes a brightness curve (contrast 128, gamma 1.0).
  const double d = ((255.0 - desc.Threshold) - 128.0) / 128.0;
  // 16-bit tables hold each entry as a zero high byte and the value: only the values
  // are remapped, so that every entry stays within 0..255.
  const bool wide = pwSize && *pwSize == 512;
  BYTE* tables[3] = {*ppbyRed, *ppbyGreen, *ppbyBlue};
  for (int t = 0; t < 3; ++t) {
    BYTE* out = m_ThresholdGamma + t * 512;
    for (int i = 0; i < 512; ++i) {
      if (wide && i % 2 == 0) {
        out[i] = tables[t] ? tables[t][i] : 0;
        continue;
      }
      const double e = (tables[t] ? tables[t][i] : 0) / 255.0;
      const double mapped = d < 0 ? e * (1 + d) : e + (1 - e) * d;
      out[i] = static_cast<BYTE>(255.0 * mapped);
    }
  }
  *ppbyRed = m_ThresholdGamma;
  *ppbyGreen = m_ThresholdGamma + 512;
  *ppbyBlue = m_ThresholdGamma + 1024;
}
