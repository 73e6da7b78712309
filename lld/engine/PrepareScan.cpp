// The scanner object's scan preparation and the one-line two-sided background scan of
// the feeder's backing, with the engine hooks they use; the steps are its CScanPreparation's.
#include <cstring>

#include "common/FuncTrace.h"
#include "lld/engine/PLXBrontelLLD.h"
#include "lld/engine/ScannerLLD.h"
#include "lld/protocol/CommandBlocks.h"
#include "lld/settings/DeviceDataCache.h"

// Connects the scanner object to its scan preparation and runs a separate scan of one line per
// side for the background. PrepareScan leaves the work to m_preparation, which calls back through
// the hooks here for tables and background data. ReadBackground sends its own window and runs
// reserve, scan, read and release itself, borrowing the preparation's gamma step. The
// CPLXBrontelLLD hooks go to the settings and the engine; the CScannerLLD ones clear the raster
// and bend the tables for line art.
void CPLXBrontelLLD::GetEngineGammaTables(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize) {
  m_Settings.GetGammaTable(ppbyRed, ppbyGreen, ppbyBlue, pwSize);
}

bool CPLXBrontelLLD::ReadBackgroundRaster(BYTE* buffer, DWORD size) {
  return m_BrontelScanner.ReadBackgroundRaster(buffer, size);
}

DWORD CPLXBrontelLLD::PrepareScan() {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"PrepareScan"));
  // The trace is given the address of result, so result is declared before the holder and outlives
  // it; returns assign to result first to keep the two in step.
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  result = m_preparation.Prepare();
  return result;
}

// The front line goes to the start of buffer and the back line to buffer + perSide; size is only
// read.
DWORD CPLXBrontelLLD::ReadBackground(BYTE* buffer, const DWORD* size) {
  DWORD result = 0;
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"ReadBackground"));
  CFuncTrace::SetReturnDWORD(trace.get(), &result, nullptr);
  if (!buffer || !size) {
    ErrorLine(u"ReadBackground failed because of invalid parameter.");
    return result = 15;
  }
  const BrontelInq inquiry = CachedInquiry();
  WindowData record{};
  record.Length = WindowLength(m_bWindow71, m_bWindow66);
  record.Desc = *m_Settings.GetWindowDescription();
  record.Desc.Reserved2[0] = 0;
  WindowDescription& desc = record.Desc;
  // BackgroundBytesPerSide scales ADFMaxWidth by XRes / 300, so it counts 300ths; times 4 makes
  // 1200ths, as 2550 becomes 10200.
  desc.Width = static_cast<DWORD>(inquiry.ADFMaxWidth) * 4;
  const DWORD perSide = BackgroundBytesPerSide(inquiry, desc);
  // Both sides share the buffer, so one side may take at most half. A width of 2550 at XRes 200
  // gives 1700, cut to 1696 pixels, or 5088 bytes with ImageComp 5.
  if (perSide > *size / 2) {
    ErrorLine(u"ReadBackground failed because buffer size is not enough");
    return result = 15;
  }
  desc.PixelNum = static_cast<WORD>(perSide & 0xFFFF);
  desc.HiBytePixelNum = static_cast<BYTE>((perSide >> 16) & 0xFF);
  desc.LineNum = 1;
  desc.HiByteLineNum = 0;
  desc.BackgroundLines = 0;
  desc.PagesPerJob = 1;
  desc.MFDenable = 0x40;
  // The mask 0x67 clears the bits of kSideBits (0x98), then 0x10 asks for both sides, front first:
  // 0x8A becomes 0x12.
  desc.SetCapEx1 = static_cast<BYTE>((desc.SetCapEx1 & 0x67) | 0x10);
  desc.XStart = 0;
  desc.YStart = 0;
  // The backing lies in the feeder: a flatbed window scans it through the feeder too.
  desc.ADF |= 0x80;

  auto fail = [&](const char16_t* message) {
    ErrorLine(message);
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
    if (inquiry.AbilityEx3 & brontel_cdb::ability::ColourMatrix) {
      m_BrontelScanner.SetCommandTimeout(m_dwShortTimeout);
      if (!m_BrontelScanner.SendMatrix(matrix)) fail(u"ReadBackground failed because SendMatrix() failed");
    }
    // This step reports failure by its return value, so the error raised here is the LLDError that
    // the catch below expects.
    if (!m_preparation.SendEngineGammaTables()) fail(u"ReadBackground failed because SendGammaTables() failed");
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
  // Success and failure both come through here, so the unit is released whichever step failed. A
  // failing release replaces the earlier result.
  m_BrontelScanner.SetCommandTimeout(m_dwReleaseTimeout);
  if (!m_BrontelScanner.ReleaseUnit(0)) {
    ErrorLine(u"ReadBackground failed because ReleaseUnit() failed");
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
  // The settings' pointers are saved first, because the out parameters are redirected to
  // m_ThresholdGamma at the end.
  BYTE* tables[3] = {*ppbyRed, *ppbyGreen, *ppbyBlue};
  for (int t = 0; t < 3; ++t) {
    BYTE* out = m_ThresholdGamma + t * 512;
    for (int i = 0; i < 512; ++i) {
      if (wide && i % 2 == 0) {
        out[i] = tables[t] ? tables[t][i] : 0;
        continue;
      }
      const double e = (tables[t] ? tables[t][i] : 0) / 255.0;
      // A negative d scales values down and a positive one lifts them towards 255. Threshold 191
      // gives d = -0.5 and turns 201 into 100; threshold 63 gives 0.5 and turns 100 into 177.
      const double mapped = d < 0 ? e * (1 + d) : e + (1 - e) * d;
      out[i] = static_cast<BYTE>(255.0 * mapped);
    }
  }
  *ppbyRed = m_ThresholdGamma;
  *ppbyGreen = m_ThresholdGamma + 512;
  *ppbyBlue = m_ThresholdGamma + 1024;
}
