// Scan preparation: brings a locked scanner from no job to an engine that scans a
// page (unit ready, feeder, lamp, source, background, window, tables, reserve, scan).
#include "lld/engine/ScanPreparation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lld/LLDInterface.h"
#include "lld/engine/ChunkMetadata.h"
#include "lld/protocol/CommandBlocks.h"
#include "lld/settings/DeviceDataCache.h"
#include "lld/settings/ScannerSettings_BR.h"

// Runs the steps before a page as one sequence, driven by the scan state: lamp, gamma tables and
// background belong to the start of a job, while the ready check and the scan start happen for
// each page. Prepare works on its own copy of the window descriptor, which the steps adjust and
// send. A failing step throws ScanStepError, and Prepare turns it into a result code. State shared
// with the scanner object is changed through the references in m_state, so a step such as
// RestartJob alters which later steps run.
const BYTE kStandardLuminanceTable[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// SendWindow scales both base tables by the JPEG quality; at quality 50 the scale is 100 and the
// values go out unchanged.
const BYTE kStandardChrominanceTable[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                            24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

namespace {

constexpr BYTE kSideBits = 0x98;  // continuous feeding, both sides, back first

}  // namespace

// The state struct is copied, but its members are references, so writes through m_state land in
// the scanner object. What they refer to must outlive this object.
CScanPreparation::CScanPreparation(CLogClient& log, IScanPreparationHost& host, CBrontelInterface& engine,
                                   CScannerSettings_BR& settings, const ScanPreparationState& state)
    : m_log(log), m_host(host), m_engine(engine), m_settings(settings), m_state(state) {}

DWORD CScanPreparation::Prepare() {
  DWORD result = 0;
  const BrontelInq inquiry = CachedInquiry();
  try {
    // Cleared before the descriptor is fetched, so a new job begins with the main source.
    if (m_state.scanState == READ_BOUNDARY_JOB_END) m_settings.m_bUseSecondSource = false;
    WindowData record{};
    record.Length = WindowLength(m_state.window71, m_state.window66);
    // A copy, so that the changes below stay out of the settings.
    record.Desc = *m_settings.GetWindowDescription();
    record.Desc.Reserved2[0] = 0;
    WindowDescription& desc = record.Desc;

    m_engine.SetCommandTimeout(m_state.shortTimeout);
    if (const DWORD ready = m_engine.WaitForUnitReady(); ready != 0)
      FailScan(u"PrepareScan failed because WaitForUnitReady() failed", ready);
    // A flatbed window skips the feeder check: status 0 cannot match the restart test below, and
    // mediaFlag keeps its earlier value.
    const BYTE mediaStatus = (desc.ADF & 0x80) ? CheckFeeder() : 0;
    if (m_state.scanState == READ_BOUNDARY_JOB_END) CheckLamp(inquiry);
    // A sheet already in the feeder path makes a one-page job of the other side.
    if (m_state.scanState == READ_BOUNDARY_JOB_END && m_state.mediaFlag && !m_settings.m_bAdfAndFlatbed) {
      // With neither side bit set, 0x08 is added; otherwise it is removed. Together with the next
      // step, 0x80 becomes 0x08 and 0x98 becomes 0x10.
      if (!(desc.SetCapEx1 & 0x18)) {
        desc.SetCapEx1 |= 0x08;
      } else {
        desc.SetCapEx1 &= static_cast<BYTE>(~0x08);
      }
      desc.SetCapEx1 &= static_cast<BYTE>(~0x80);
      desc.PagesPerJob = 1;
    }
    if ((m_state.scanState == READ_BOUNDARY_JOB_END && m_settings.m_bHasSecondSource && !m_state.mediaFlag) ||
        (m_state.scanState == READ_BOUNDARY_PAGE_END && m_settings.m_bHasSecondSource && m_state.jobPages != 0 &&
         !m_settings.m_bAdfAndFlatbed)) {
      m_settings.m_bUseSecondSource = true;
      // The whole descriptor is replaced, dropping earlier changes to it. desc refers to
      // record.Desc, so the steps below see the second source's window.
      record.Desc = *m_settings.GetWindowDescription();
      record.Desc.Reserved2[0] = 0;
    }

    const auto sideBits = static_cast<BYTE>(desc.SetCapEx1 & kSideBits);
    // After ForgetWindow this is true for any window: capFlags is then 0xFF, which a value masked
    // with 0x98 cannot equal.
    const bool windowChanged =
        desc.XRes != m_lastWindow.xRes || desc.ImageComp != m_lastWindow.imageComp || sideBits != m_lastWindow.capFlags;
    // A changed window for the sheet in the feeder path starts the job anew.
    if (m_state.scanState == READ_BOUNDARY_PAGE_END && (mediaStatus & 0x30) == 0x20 && m_state.jobPages == 1 &&
        windowChanged)
      RestartJob();
    // The background of the feeder for a new kind of window.
    if (m_state.scanState == READ_BOUNDARY_JOB_END && !(inquiry.AbilityEx6 & brontel_cdb::ability::BackgroundRead) &&
        windowChanged)
      ReadFeederBackground(inquiry, desc);
    // Reached only if the background read did not throw, so after a failed read the old kind stays
    // remembered and the next job reads again.
    m_lastWindow.xRes = desc.XRes;
    m_lastWindow.imageComp = desc.ImageComp;
    m_lastWindow.capFlags = sideBits;

    if (m_state.scanState == READ_BOUNDARY_JOB_END || !(inquiry.AbilityEx1 & brontel_cdb::ability::KeepsWindow))
      SendWindow(inquiry, record);
    // The calibration format is asked for; its answer is not used.
    m_engine.SetCommandTimeout(m_state.timeout);
    CalibrationFormat format{};
    if (!m_engine.ReadCalibrationFormat(&format))
      FailScan(u"PrepareScan failed because ReadCalibrationFormat() failed", m_engine.GetLastError());
    WORD matrix[9] = {};
    m_settings.GetMartix(matrix);
    if (inquiry.AbilityEx3 & brontel_cdb::ability::ColourMatrix) SendColourMatrix(matrix);
    if (m_state.scanState == READ_BOUNDARY_JOB_END) SendJobTables(inquiry, matrix);
    // Follows SendWindow because the engine reads its background for the window it holds. The
    // BackgroundRead ability picks this way or the feeder scan above, not both.
    if ((inquiry.AbilityEx6 & brontel_cdb::ability::BackgroundRead) && m_state.scanState == READ_BOUNDARY_JOB_END)
      ReadEngineBackground(desc);
    StartEngineScan();
  } catch (const ScanStepError& e) {
    result = e.code;
  }
  return result;
}

void CScanPreparation::FailScan(const char16_t* message, DWORD code) {
  m_log.ErrorLine(message);
  throw ScanStepError{code};
}

// Whether the feeder holds paper; the feeder's media status.
BYTE CScanPreparation::CheckFeeder() {
  BYTE mediaStatus = 0;
  m_engine.SetCommandTimeout(m_state.timeout);
  DWORD check = m_host.MediaCheck(&mediaStatus, 0);
  if (check == 75) {  // no cable to the feeder: taken as an empty feeder
    mediaStatus = 0;
    check = 0;
  }
  if (check != 0) FailScan(u"PrepareScan failed because MediaCheck() failed", check);
  // An empty feeder is accepted at the start of a job that has a flatbed to fall back on:
  // mediaFlag then becomes false and Prepare switches to the second source.
  if (!(mediaStatus & 0x01) &&
      !(m_state.scanState == READ_BOUNDARY_JOB_END && m_settings.m_bAdfAndFlatbed && m_settings.m_bHasSecondSource)) {
    m_state.jobPages = 0;
    FailScan(u"PrepareScan failed because ADF is empty", 7);
  }
  // With both sources in use, the paper bit decides. Otherwise the 0x30 bits must read 0x20 before
  // the job's first page: 0x21 passes, 0x31 does not.
  m_state.mediaFlag =
      m_settings.m_bAdfAndFlatbed ? (mediaStatus & 0x01) != 0 : ((mediaStatus & 0x30) == 0x20 && m_state.jobPages == 0);
  return mediaStatus;
}

// The lamp is switched on and must be ready.
void CScanPreparation::CheckLamp(const BrontelInq& inquiry) {
  if (inquiry.AbilityEx1 & brontel_cdb::ability::LampOnEachJob) {
    m_engine.SetCommandTimeout(m_state.timeout);
    if (!m_engine.LampControl(true))
      FailScan(u"PrepareScan failed because LampControl() failed", m_engine.GetLastError());
  }
  m_engine.SetCommandTimeout(m_state.shortTimeout);
  BYTE lamp = 0;
  if (!m_engine.ReadLampStatus(&lamp))
    FailScan(u"PrepareScan failed because ReadLampStatus() failed", m_engine.GetLastError());
  // Status 1 is ready, 0 and 2 mean still warming up, and any other value ends with code 42 and
  // its number in the log.
  if (lamp == 0 || lamp == 2) FailScan(u"PrepareScan failed because lamp is warming up", LLD_ERR_LAMP_WARMING_UP);
  if (lamp != 1) {
    m_log.ErrorLine(u"PrepareScan failed because ReadLampStatus returned byStatus = %d", static_cast<int>(lamp));
    throw ScanStepError{42};
  }
}

void CScanPreparation::RestartJob() {
  m_engine.SetCommandTimeout(m_state.timeout);
  if (!m_engine.ResetUnit()) FailScan(u"PrepareScan failed because ResetUnit() failed", m_engine.GetLastError());
  m_engine.SetCommandTimeout(m_state.releaseTimeout);
  if (!m_engine.ReleaseUnit(0)) FailScan(u"PrepareScan failed because ReleaseUnit() failed", m_engine.GetLastError());
  // Set only after reset and release both succeed. Prepare then carries on as at a job's start, so
  // background, window and tables are sent again in the same call.
  m_state.scanState = READ_BOUNDARY_JOB_END;
}

// A background buffer of size bytes in place of the old one.
void CScanPreparation::AllocateBackground(DWORD size) {
  std::free(m_state.background);
  // A size of 0 still allocates one byte, so a null pointer means only that memory ran out;
  // pointer and size are then both left at zero.
  m_state.background = static_cast<BYTE*>(std::malloc(size == 0 ? 1 : size));
  if (!m_state.background) {
    m_log.ErrorLine(u"ReadBackground failed because malloc(%d) failed", static_cast<int>(size));
    m_state.backgroundSize = 0;
    throw ScanStepError{LLD_ERR_OUT_OF_MEMORY};
  }
  m_state.backgroundSize = size;
}

void CScanPreparation::ReadFeederBackground(const BrontelInq& inquiry, const WindowDescription& desc) {
  // The host's ReadBackground sends a window and scans with it, so this has to come before
  // SendWindow sets the job's own window.
  AllocateBackground(2 * BackgroundBytesPerSide(inquiry, desc));
  if (const DWORD background = m_host.ReadBackground(m_state.background, &m_state.backgroundSize); background != 0)
    FailScan(u"PrepareScan failed because ReadBackground() failed", background);
}

// The window, and the quantisation tables of a JPEG window.
void CScanPreparation::SendWindow(const BrontelInq& inquiry, WindowData& record) {
  WindowDescription& desc = record.Desc;
  m_engine.SetCommandTimeout(m_state.timeout);
  desc.BackgroundLines = ((inquiry.AbilityEx6 & brontel_cdb::ability::BackgroundRead) && (desc.ADF & 0x80)) ? 1 : 0;
  int scale = 100;
  if (desc.CompressType != 0) {
    // Quality 0 is raised to 1, which avoids a division by zero. Quality 25 gives scale 200, 75
    // gives 50 and 100 gives 0.
    const int quality = std::max<int>(desc.JPEGQuality, 1);
    scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    // The wanted quality reaches the engine through the scaled tables; the window carries this
    // fixed value instead.
    desc.JPEGQuality = 128;
  }
  // The copy matters because ReadEngineBackground later reads sizes from the same record in host
  // order.
  WindowData wire = record;  // the engine object turns what it sends into wire order
  if (!m_engine.SetWindow(reinterpret_cast<BYTE*>(&wire)))
    FailScan(u"PrepareScan failed because SetWindow() failed", m_engine.GetLastError());
  if (desc.CompressType != 0) {
    BYTE tables[128];
    for (int i = 0; i < 64; ++i) {
      // Adding 50 rounds to the nearest: 16 at scale 50 gives 850 / 100 = 8. The clamp keeps
      // entries in 1..255, so scale 0 gives 1 and 16 at scale 5000 gives 255.
      tables[i] = static_cast<BYTE>(std::clamp((kStandardLuminanceTable[i] * scale + 50) / 100, 1, 255));
      tables[64 + i] = static_cast<BYTE>(std::clamp((kStandardChrominanceTable[i] * scale + 50) / 100, 1, 255));
    }
    if (!m_engine.SendJPEGQuantizationTables(tables))
      FailScan(u"PrepareScan failed because ChrominanceQuantizationTable() failed", m_engine.GetLastError());
    // Kept only once the engine has accepted them, so the accessors return the tables last sent.
    std::memcpy(m_luminanceTable, tables, 64);
    std::memcpy(m_chrominanceTable, tables + 64, 64);
  }
}

// The engine object turns what it sends into wire order: it gets a copy.
void CScanPreparation::SendColourMatrix(const WORD (&matrix)[9]) {
  WORD copy[9];
  // At a job's start the same matrix is sent twice, so the caller's array must stay as it is.
  std::memcpy(copy, matrix, sizeof copy);
  m_engine.SetCommandTimeout(m_state.shortTimeout);
  if (!m_engine.SendMatrix(copy)) FailScan(u"PrepareScan failed because SendMatrix() failed", m_engine.GetLastError());
}

// The engine's gamma tables of the current settings, sent with the short time-out.
bool CScanPreparation::SendEngineGammaTables() {
  BYTE* red = nullptr;
  BYTE* green = nullptr;
  BYTE* blue = nullptr;
  WORD length = 0;
  // The host returns pointers to tables it owns; nothing is freed here.
  m_host.GetEngineGammaTables(&red, &green, &blue, &length);
  m_engine.SetCommandTimeout(m_state.shortTimeout);
  return m_engine.SendGammaTables(red, green, blue, length);
}

// Gamma tables and truncation lengths, and the colour matrix once more.
void CScanPreparation::SendJobTables(const BrontelInq& inquiry, const WORD (&matrix)[9]) {
  if (!SendEngineGammaTables())
    FailScan(u"PrepareScan failed because SendGammaTables() failed", m_engine.GetLastError());
  if (inquiry.AbilityEx5 & brontel_cdb::ability::TruncationLengths) {
    const bool second = m_settings.m_bUseSecondSource;
    // The overscan values follow the source chosen earlier in Prepare and are cut to 16 bits.
    const DWORD bottom = (second ? m_settings.m_nSecondOverScanBottom : m_settings.m_nMainOverScanBottom) & 0xFFFF;
    const DWORD top = (second ? m_settings.m_nSecondOverScanTop : m_settings.m_nMainOverScanTop) & 0xFFFF;
    m_engine.SetCommandTimeout(m_state.shortTimeout);
    if (!m_engine.SendTruncLen(false, bottom))
      FailScan(u"PrepareScan failed because SendTruncLen(false) failed", m_engine.GetLastError());
    m_engine.SetCommandTimeout(m_state.shortTimeout);
    if (!m_engine.SendTruncLen(true, top))
      FailScan(u"PrepareScan failed because SendTruncLen(true) failed", m_engine.GetLastError());
  }
  if (inquiry.AbilityEx3 & brontel_cdb::ability::ColourMatrix) SendColourMatrix(matrix);
}

// The engine's own background raster.
void CScanPreparation::ReadEngineBackground(const WindowDescription& desc) {
  // The pixel count is split over two fields: 1 and 4464 make 70000. A line of 1700 pixels takes
  // 5100 bytes with ImageComp 5 and 213 with ImageComp 0, doubled for both sides.
  DWORD size = static_cast<DWORD>(desc.HiBytePixelNum) * 65536 + desc.PixelNum;
  if (desc.ImageComp == 5) size *= 3;
  if (desc.ImageComp == 0) size = (size + 7) / 8;
  if (desc.SetCapEx1 & 0x10) size *= 2;
  AllocateBackground(size);
  m_engine.SetCommandTimeout(m_state.timeout);
  if (!m_host.ReadBackgroundRaster(m_state.background, size))
    FailScan(u"ReadBackground failed because ReadImageData() failed", m_engine.GetLastError());
}

// Reserves the unit and starts the scan.
void CScanPreparation::StartEngineScan() {
  m_engine.SetCommandTimeout(m_state.shortTimeout);
  if (!m_engine.ReserveUnit()) FailScan(u"PrepareScan failed because ReserveUnit() failed", m_engine.GetLastError());
  m_engine.SetCommandTimeout(m_state.timeout);
  if (!m_engine.Scan()) {
    // The error code is saved before the release, since that is another engine command and could
    // replace it. On success the unit stays reserved for reading the page.
    const DWORD kept = m_engine.GetLastError();
    m_engine.ReleaseUnit(0);
    FailScan(u"PrepareScan failed because Scan() failed", kept);
  }
}
