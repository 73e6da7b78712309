// The page settings the scanner object owns: what the small device operations keep for the
// scan job to send before each page (the scan-length tuning records, the ultrasonic concern
// areas, the two-dimensional convolution filter, the strip colour), and the raw-data control
// record the calibration and raw-data operations read.
#pragma once

#include <cstddef>
#include <memory>

#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Calibration.h"
#include "platform/os/base/Types.h"

// A scan-length tuning record as the job sends it.
#pragma pack(push, 1)
struct TuneScanLengthRecord {
  BYTE byDataType;  // 0x96 or 0x95
  BYTE byZero;
  WORD wDirection;  // host order, sent as the data-type qualifier
  BYTE byLines[2];  // big-endian
  BYTE byHeadLines[2];
};
#pragma pack(pop)
static_assert(sizeof(TuneScanLengthRecord) == 8);

// The size of one ultrasonic concern area.
inline constexpr std::size_t kConcernAreaSize = 8;
// The bytes of the convolution filter: twelve nibble pairs.
inline constexpr std::size_t kConvolutionSize = 12;

struct PageSettingsState {
  TuneScanLengthRecord tune[2]{};       // A (0x96) and B (0x95)
  std::unique_ptr<BYTE[]> concernArea;  // kConcernAreaSize bytes a sensor
  DWORD concernAreaCount = 0;
  BYTE convolution[kConvolutionSize]{};
  DWORD convolutionEnable = 0;
  WORD stripColor = 0;
  BYTE rawDataControl[kRawDataControlSize]{};  // as last sent
};

class PageSettings {
 public:
  PageSettings() { ResetTuneRecords(); }

  // The settings of a configured object: no tuning, an empty concern area for each of the
  // device's ultrasonic sensors.
  void Configure(DWORD sensorCount);
  // The end of a job: no tuning and no convolution filter.
  void EndJob();
  // The concern areas gone.
  void Release();
  // Both tuning records back to their data types and no lines.
  void ResetTuneRecords();
  // Sets the lines (or the head lines) of tuning record record, with its direction.
  void Tune(std::size_t record, WORD direction, WORD lines, bool headLines);
  // Either tuning record holds lines or head lines still to be sent.
  bool TuningPending() const;
  // The convolution filter on when enable is 1, else off. A filter given while on takes the
  // place of the kept one: 24 signed coefficients, each a nibble of sign (bit 3) and
  // magnitude (bits 0-2), two to a byte, the first in the high nibble.
  void SetConvolution(BYTE enable, const BYTE* filter);
  // The strip colour the next page's SwitchStrip sends.
  void SetStripColor(WORD color) { m_State.stripColor = color; }
  // The raw-data control record, as last kept.
  void KeepRawDataControl(const RawDataControl& control);
  RawDataControl RawControl() const;
  // Keeps the first kConcernAreaSize bytes of an ultrasonic concern-area record (its header
  // and the start of its first area, as far as the record reaches) for its sensor. False
  // when its sensor is not one of the first sensorCount kept.
  bool StoreConcernArea(const WORD* pArea, DWORD sensorCount);

  PageSettingsState& State() { return m_State; }
  const PageSettingsState& State() const { return m_State; }

 private:
  PageSettingsState m_State;
};
