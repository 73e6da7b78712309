// Byte-order conversions of the engine's wire records.
#include "lld/protocol/EngineRecords.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <initializer_list>

namespace {

// Reverses width bytes at offset, on a little-endian host only: on a big-endian
// host wire order is host order.
void reverseAt(void* record, std::size_t offset, std::size_t width) {
  if constexpr (std::endian::native == std::endian::little) {
    // The record is addressed as bytes, so a packed field at an odd offset, such as InfoBytes at
    // 3, is reversed without an unaligned WORD or DWORD access.
    BYTE* p = static_cast<BYTE*>(record) + offset;
    std::reverse(p, p + width);
  }
}

// An offset may appear only once per conversion: a second reversal of the same field would put it
// back into its former order.
void swap16At(void* record, std::initializer_list<std::size_t> offsets) {
  for (std::size_t o : offsets) reverseAt(record, o, 2);
}

void swap32At(void* record, std::initializer_list<std::size_t> offsets) {
  for (std::size_t o : offsets) reverseAt(record, o, 4);
}

// Layout checks: the offsets the conversions below rely on.
static_assert(offsetof(SenseData, InfoBytes) == 3 && offsetof(SenseData, ASC) == 12 &&
              offsetof(SenseData, EopWidthHigh) == 22 && offsetof(SenseData, EopLengthLow) == 26 &&
              offsetof(SenseData, EopPageValue) == 28);
static_assert(offsetof(BrontelInq, ProductIdent) == 16 && offsetof(BrontelInq, MaxGrayXRes) == 40 &&
              offsetof(BrontelInq, HalftoneIndex) == 65 && offsetof(BrontelInq, MaxShadingTarget) == 75 &&
              offsetof(BrontelInq, ByModelFields) == 96 && offsetof(BrontelInq, ADFHardMaxLength) == 131 &&
              offsetof(BrontelInq, MaximumBottomAttachLength) == 134 && offsetof(BrontelInq, AbilityEx9) == 149 &&
              offsetof(BrontelInq, MaximumTopAttachLength1stPage) == 151);
static_assert(offsetof(WindowData, Desc) == 8 && offsetof(WindowData, Desc.XStart) == 14 &&
              offsetof(WindowData, Desc.HalftoneNum) == 35 && offsetof(WindowData, Desc.BitOrder) == 38 &&
              offsetof(WindowData, Desc.wPaperLength) == 42 && offsetof(WindowData, Desc.PixelNum) == 53 &&
              offsetof(WindowData, Desc.RExposure) == 59 && offsetof(WindowData, Desc.MFDlevel) == 72 &&
              offsetof(WindowData, Desc.JPEGQuality) == 73 && offsetof(WindowData, Desc.Reserved4) == 76);
static_assert(offsetof(BrontelNVMData, SN) == 46 && offsetof(BrontelNVMData, PowerSavingTime) == 70 &&
              offsetof(BrontelNVMData, RollerCount) == 73 && offsetof(BrontelNVMData, JamCount) == 81 &&
              offsetof(BrontelNVMData, IdentifyInfo) == 86 && offsetof(BrontelNVMData, FormalName) == 102 &&
              offsetof(BrontelNVMData, PowerOffTime) == 122);
static_assert(offsetof(CalibrationFormat, RShading) == 9 && offsetof(CalibrationFormat, TrueGrayGain) == 21 &&
              offsetof(CalibrationFormat, TrueGrayDarkShading) == 24);

}  // namespace

void SwapSenseData(SenseData& sense) {
  // InfoBytes and EopPageValue are the record's only 32-bit fields.
  swap32At(&sense, {3, 28});
  // The 24-bit width and length are each a high byte followed by a low word. Only the words at 23
  // and 26 are reversed; the high bytes at 22 and 25 already stand alone.
  swap16At(&sense, {23, 26});
}

void SwapInquiry(BrontelInq& inquiry) {
  // The word at 131 follows its separate high byte at 130, which stays where it is. The words from
  // 75 to 89 and from 134 to 144 are unbroken runs.
  swap16At(&inquiry, {40, 42, 44, 46, 48, 75, 77, 79, 81, 83, 85, 87, 89, 131, 134, 136, 138, 140, 142, 144, 151});
}

void SwapWindowData(WindowData& window) {
  // Offsets count from the start of WindowData, so a descriptor field lies 8 further on: XRes, at
  // 2 in the descriptor, is swapped at 10.
  swap16At(&window, {6, 10, 12, 35, 38, 42, 53, 55, 59, 61, 63, 76});
  swap32At(&window, {14, 18, 22, 26});
}

void SwapNVMData(BrontelNVMData& record) {
  // The three later counters start at the odd offset 73 because the single byte AutoFeed precedes
  // them.
  swap32At(&record, {0, 4, 8, 12, 73, 77, 81});
  swap16At(&record, {16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 70, 122});
}

void SwapCalibrationFormat(CalibrationFormat& format) { swap16At(&format, {0, 9, 11, 13, 15, 17, 19, 22, 24}); }

// Expects a sense record already through SwapSenseData. Wire bytes 01 02 03 at offset 22 become
// high byte 0x01 and low word 0x0203, which join to 0x010203, or 66051.
DWORD SenseEopWidth(const SenseData& sense) { return (DWORD{sense.EopWidthHigh} << 16) | sense.EopWidthLow; }

DWORD SenseEopLength(const SenseData& sense) { return (DWORD{sense.EopLengthHigh} << 16) | sense.EopLengthLow; }
