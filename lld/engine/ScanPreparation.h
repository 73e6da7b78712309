// CScanPreparation: the steps that bring a locked scanner object from no job, or from a
// page's end, to an engine that scans the next page (unit ready, feeder, lamp, source,
// background, window and JPEG tables, colour matrix, gamma tables and truncation,
// reserve and scan), and what they remember between pages.
#pragma once

#include "common/LogClient.h"
#include "lld/protocol/BrontelInterface.h"
#include "lld/protocol/EngineRecords.h"
#include "platform/os/base/Types.h"

class CScannerSettings_BR;

// What a failing step of the scan operations raises: its result code. The operation
// catches it at its end and returns the code.
struct ScanStepError {
  DWORD code;
};

// The descriptor length the model's window record carries.
inline WORD WindowLength(bool window71, bool window66) { return window71 ? 71 : window66 ? 66 : 62; }
// Bytes of one background line of the feeder's width at the window's resolution.
inline DWORD BackgroundBytesPerSide(const BrontelInq& inquiry, const WindowDescription& desc) {
  const DWORD pixels = (static_cast<DWORD>(inquiry.ADFMaxWidth) * desc.XRes / 300) & ~7u;
  if (desc.ImageComp == 5) return pixels * 3;
  if (desc.ImageComp == 0) return (pixels + 7) / 8;
  return pixels;
}

// The hooks of the scanner object that an engine class may override.
class IScanPreparationHost {
 public:
  virtual DWORD MediaCheck(BYTE* status, BYTE checkType) = 0;
  virtual DWORD ReadBackground(BYTE* buffer, const DWORD* size) = 0;
  virtual bool ReadBackgroundRaster(BYTE* buffer, DWORD size) = 0;
  virtual void GetEngineGammaTables(BYTE** ppbyRed, BYTE** ppbyGreen, BYTE** ppbyBlue, WORD* pwSize) = 0;

 protected:
  ~IScanPreparationHost() = default;
};

// The scanner object's state that the preparation reads and changes.
struct ScanPreparationState {
  LONG& scanState;    // READ_BOUNDARY_JOB_END between jobs, READ_BOUNDARY_PAGE_END between pages
  ULONG& jobPages;    // the job's pages so far
  bool& mediaFlag;    // the sheet lies in the feeder path
  BYTE*& background;  // the background buffer (malloc'd, freed by the object) and its size
  DWORD& backgroundSize;
  const bool& window71;  // which window record the model takes
  const bool& window66;
  const DWORD& timeout;  // the engine command time-outs
  const DWORD& shortTimeout;
  const DWORD& releaseTimeout;
};

class CScanPreparation {
 public:
  // log: the scanner object whose feature the failure lines go under.
  CScanPreparation(CLogClient& log, IScanPreparationHost& host, CBrontelInterface& engine,
                   CScannerSettings_BR& settings, const ScanPreparationState& state);
  CScanPreparation(const CScanPreparation&) = delete;
  CScanPreparation& operator=(const CScanPreparation&) = delete;

  // Prepares the engine for the next page: 0, or the failing step's result code after
  // logging "PrepareScan failed because ...".
  DWORD Prepare();
  // The engine's gamma tables of the current settings, sent with the short time-out.
  bool SendEngineGammaTables();
  // Forgets the window the feeder's background was read for (a new lock reads it anew).
  void ForgetWindow() { m_lastWindow = PreparedWindow{}; }
  // The JPEG quantisation tables last sent with a window.
  const BYTE* LuminanceTable() const { return m_luminanceTable; }
  const BYTE* ChrominanceTable() const { return m_chrominanceTable; }

 private:
  // The kind of window the feeder's background was last read for.
  struct PreparedWindow {
    WORD xRes = 0;
    BYTE imageComp = 0xFF;
    BYTE capFlags = 0xFF;
  };

  // The steps of Prepare; a failing one raises ScanStepError.
  [[noreturn]] void FailScan(const char16_t* message, DWORD code);
  BYTE CheckFeeder();
  void CheckLamp(const BrontelInq& inquiry);
  void RestartJob();
  void AllocateBackground(DWORD size);
  void ReadFeederBackground(const BrontelInq& inquiry, const WindowDescription& desc);
  void SendWindow(const BrontelInq& inquiry, WindowData& record);
  void SendColourMatrix(const WORD (&matrix)[9]);
  void SendJobTables(const BrontelInq& inquiry, const WORD (&matrix)[9]);
  void ReadEngineBackground(const WindowDescription& desc);
  void StartEngineScan();

  CLogClient& m_log;
  IScanPreparationHost& m_host;
  CBrontelInterface& m_engine;
  CScannerSettings_BR& m_settings;
  ScanPreparationState m_state;
  PreparedWindow m_lastWindow;
  BYTE m_luminanceTable[64] = {};
  BYTE m_chrominanceTable[64] = {};
};
