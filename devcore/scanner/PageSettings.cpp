// The page settings: the tuning records, the concern areas and the convolution filter as
// the device operations keep them for the next page.
#include "devcore/scanner/PageSettings.h"

#include <algorithm>
#include <cstring>

#include "devcore/os/DebugLog.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/records/ScannerRecords.h"

// Keeps per-page device settings in one state struct that setters fill; nothing here sends them.
// Configure has to run before a concern area can be stored, because it allocates the zeroed array
// and sets the count StoreConcernArea checks against; after Release every store is refused again.
// EndJob clears the tuning and the filter but leaves the concern areas and the strip colour as
// they are.
void PageSettings::Configure(DWORD sensorCount) {
  ResetTuneRecords();
  m_State.concernAreaCount = sensorCount;
  m_State.concernArea.reset();
  if (sensorCount != 0) m_State.concernArea = std::make_unique<BYTE[]>(sensorCount * kConcernAreaSize);
}

void PageSettings::EndJob() {
  ResetTuneRecords();
  std::memset(m_State.convolution, 0, sizeof m_State.convolution);
  m_State.convolutionEnable = 0;
}

void PageSettings::Release() {
  m_State.concernArea.reset();
  m_State.concernAreaCount = 0;
}

void PageSettings::ResetTuneRecords() {
  m_State.tune[0] = TuneScanLengthRecord{};
  m_State.tune[1] = TuneScanLengthRecord{};
  m_State.tune[0].byDataType = cdb::kDataTypeTuneA;
  m_State.tune[1].byDataType = cdb::kDataTypeTuneB;
}

// The record index is 0 or 1 and is not checked. The count goes in high byte first, so 300 lines
// (0x012C) become 01 2C. Lines and head lines share one direction, so the later call decides it.
void PageSettings::Tune(std::size_t record, WORD direction, WORD lines, bool headLines) {
  TuneScanLengthRecord& tune = m_State.tune[record];
  tune.wDirection = direction;
  cdb::PutBigEndian(headLines ? tune.byHeadLines : tune.byLines, lines, 2);
}

bool PageSettings::TuningPending() const {
  // A record's data-type code is always there; its line counts are what is pending.
  for (const TuneScanLengthRecord& record : m_State.tune)
    if ((record.byLines[0] | record.byLines[1] | record.byHeadLines[0] | record.byHeadLines[1]) != 0) return true;
  return false;
}

// Switching off keeps the stored coefficients, and so does switching on with a null filter.
void PageSettings::SetConvolution(BYTE enable, const BYTE* filter) {
  m_State.convolutionEnable = enable == 1 ? 1 : 0;
  if (m_State.convolutionEnable == 0 || filter == nullptr) return;
  std::memset(m_State.convolution, 0, sizeof m_State.convolution);
  for (std::size_t i = 0; i < 2 * kConvolutionSize; ++i) {
    const int v = static_cast<signed char>(filter[i]);
    // With 5 and -3 as the first two coefficients, the nibbles are 5 and 3 | 8 = 0xB, giving a
    // first byte of 0x5B. The |= below relies on the array having been cleared.
    const BYTE nibble = static_cast<BYTE>(v >= 0 ? (v & 7) : ((-v & 7) | 8));
    m_State.convolution[i / 2] |= static_cast<BYTE>((i % 2) == 0 ? nibble << 4 : nibble);
  }
}

void PageSettings::KeepRawDataControl(const RawDataControl& control) {
  static_assert(sizeof m_State.rawDataControl == sizeof control);
  std::memcpy(m_State.rawDataControl, &control, sizeof control);
}

RawDataControl PageSettings::RawControl() const {
  RawDataControl control;
  std::memcpy(&control, m_State.rawDataControl, sizeof control);
  return control;
}

bool PageSettings::StoreConcernArea(const WORD* pArea, DWORD sensorCount) {
  UltraSonicAreaHeader header;
  std::memcpy(&header, pArea, sizeof header);
  // The caller's count may exceed what Configure allocated, so the smaller one bounds the index.
  const DWORD sensors = std::min<DWORD>(sensorCount, m_State.concernAreaCount);
  if (header.wSensorIndex >= sensors || !m_State.concernArea) {
    DebugPrint(pDebugLog, 1, "**** INVALID ultrasonic sensor index (%d) !!! *****, just return",
               WORD{header.wSensorIndex});
    return false;
  }
  BYTE* area = m_State.concernArea.get() + std::size_t{header.wSensorIndex} * kConcernAreaSize;
  const std::size_t recordSize = sizeof header + std::size_t{header.wItemCount} * 2 * sizeof(DWORD);
  std::memset(area, 0, kConcernAreaSize);
  std::memcpy(area, pArea, std::min(recordSize, kConcernAreaSize));
  return true;
}
