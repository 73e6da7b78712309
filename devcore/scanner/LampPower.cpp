// The small device operations of the scanner object used between and around scans: lamp
// status and switch, power-saving and power-off times, accessories and feeder status,
// strip colour, scan-length tuning, the panel's LED number, the intelligent multifeed and
// ultrasonic sensor data, and the buttons.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceCommand.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Time.h"

// ---- the lamp warm-up's clock ----------------------------------------------------------

namespace {

// Small exchanges with the device that are not part of reading a page. A typical operation runs
// inside RunOperation, checks the caller's buffer and the ability bit in InquiryData, obtains the
// transport, holds the device lock for one command and logs its result. Switch_Strip and
// Tune_Scan_Length send nothing and leave their values in m_Page. The status calls answer on their
// own while a job holds the device, judged from the job flags and the page counters, and the lamp
// status also keeps the warm-up start between calls.
constexpr ULONGLONG kMsPerSecond = 1000;
ULONGLONG MachineSeconds() { return plat::tickCount64() / kMsPerSecond; }
std::atomic<SecondsClock> gLampClock{nullptr};

}  // namespace

// The pointer is loaded once into a local, so the null test and the call see the same clock even
// if SetLampClockForTesting swaps it in between. The result is in whole seconds, because the
// machine's millisecond count is divided by 1000 and the rest dropped: 2999 ms gives 2.
ULONGLONG LampClockSeconds() {
  const SecondsClock clock = gLampClock.load();
  return clock != nullptr ? clock() : MachineSeconds();
}

// A null clock brings the machine clock back, since LampClockSeconds falls back to it.
void SetLampClockForTesting(SecondsClock clock) { gLampClock = clock; }

// ---- commands ----------------------------------------------------------------------------

namespace {

using cdb::kNoQualifier;
constexpr DWORD kWhole = 1;  // alignment: the data moves in one piece

// The one status that starts the warm-up wait in Get_Light_Status; another status read from the
// device ends it.
constexpr BYTE kLampWarmingUp = 2;
constexpr DWORD kLedReplySize = 16;
constexpr std::size_t kLedReplyNumber = 6;
constexpr DWORD kLedRecordSize = 8;
constexpr DWORD kMultiFeedResetSize = 8;
// The length field of READ(10) and SEND(10) holds 24 bits.
constexpr DWORD kLargestTransfer = 0xFFFFFF;
// Read_Push_Button clears this many bytes of the caller's buffer but asks the device for only
// kButtonStateSize of them, so a caller has to supply 16 bytes, not 8.
constexpr std::size_t kButtonBufferSize = 16;
constexpr DWORD kButtonStateSize = 8;
constexpr DWORD kButtonFlags = 3;
constexpr BYTE kMediaCheckType = 0;

constexpr WORD kTransferBothSides = 0x8800;  // ExtScanParam bits 15 and 11

// Status of a feeder that is not attached.

std::vector<BYTE> BigEndian(WORD value) {
  // The device takes the high byte first whatever the host's order: 300, which is 0x012C, goes out
  // as 01 2C.
  std::vector<BYTE> data(2);
  cdb::PutBigEndian(data.data(), value, data.size());
  return data;
}

// A setting sent to the device inside its lock: one SEND of its data, with the operation's
// entry and exit lines.
BOOL SendSetting(CIoObject* io, AccessCtrlObject* lock, const char* name, DWORD value, BYTE dataType,
                 const std::vector<BYTE>& data) {
  // The value serves the log line alone; what the device receives is the data vector, which the
  // caller has already put in the device's byte order.
  DebugPrint(pDebugLog, 1, "CScanner::%s(%d)", name, value);
  const BOOL result = RunOperation([&] {
    // The transport is checked before the lock is taken, so a missing one never occupies the
    // device. The lock lives until the lambda returns and is therefore released before the exit
    // line is logged.
    CIoObject& device = RequireTransport(io);
    DeviceLockScope held(lock, name);
    return device.SetSendCmd(dataType, data.data(), static_cast<DWORD>(data.size()), 0, kNoQualifier, 0, 0, kWhole);
  });
  DebugPrint(pDebugLog, 1, "CScanner::%s out=%d", name, result);
  return result;
}

}  // namespace

// Whether a scan job holds the device: the reading thread works for it, or the
// application's page lies within the pages already read.
bool CScanner::InJob() const {
  // The page is copied once so that both comparisons use the same number while the reading thread
  // moves on. With an application job open and 3 pages read, pages 0 to 2 count as held, while
  // page 3 and a negative page do not.
  const LONG page = m_Reader.Page().load();
  return bInDriverJobState.load() != 0 || (bInAPJobState.load() != 0 && page >= 0 && page < Stages().ioPage.load());
}

// Whether the application is at the rear side of a duplex page that the reading thread
// delivers with its front.
bool CScanner::AtDuplexBackSide() const {
  // Pages count from 0, so in duplex an odd number is a rear side. Page 3 with ExtScanParam 0x8000
  // gives true, because only one of the two bits is set; with 0x8800 both are set and the rear
  // side gets no special treatment.
  return Plan().AP.ScanParam.ScanMethod == SCANMETHOD_DUPLEX && (m_Reader.Page().load() & 1) != 0 &&
         (Plan().AP.ScanParam.ExtScanParam & kTransferBothSides) != kTransferBothSides;
}

// Either sign is enough: a device that reports the ability bit with a button number of 0 is still
// asked for its buttons.
bool CScanner::HasButtons() const {
  return (InquiryData.AbilityEx1 & kAbilityEx1Buttons) || InquiryData.ButtonNumber > 0;
}

// ---- lamp --------------------------------------------------------------------------------

BOOL CScanner::Get_Light_Status(BYTE* pbyStatus) {
  DebugPrint(pDebugLog, 1, "CScanner::Get_Light_Status");
  return RunOperation([&] {
    RequireBuffer(pbyStatus);
    // During a job the answer is 1 without a command, so an application that polls the lamp does
    // not reach the device between the job's own commands.
    if (InJob()) {
      DebugPrint(pDebugLog, 1, "Get_Light_Status --- bInDriverJobState=%d, bInAPJobState=%d, return TRUE",
                 bInDriverJobState.load(), bInAPJobState.load());
      *pbyStatus = 1;
      return true;
    }
    if (AtDuplexBackSide()) {
      DebugPrint(pDebugLog, 1, "Get_Light_Status --- duplex, return TRUE");
      *pbyStatus = 1;
      return true;
    }
    *pbyStatus = 0;
    // Taken before the device is asked, so the warm-up counts from the question and not from the
    // reply. With a warm-up time of 30 and a start of 100, a call at 129 answers kLampWarmingUp on
    // its own and one at 130 asks again. A start of 0 means no warm-up is running, and a clock
    // that has gone back also leads to asking, which keeps the unsigned difference from wrapping.
    const ULONGLONG now = LampClockSeconds();
    DebugPrint(pDebugLog, 1, "GetLightTime=%ld, Current=%ld", static_cast<long>(m_qwWarmUpStart),
               static_cast<long>(now));
    // While the lamp warms up the device is not asked again before the warm-up time is over.
    if (m_qwWarmUpStart != 0 && now >= m_qwWarmUpStart && now - m_qwWarmUpStart < gLampWarmUpTime.load()) {
      *pbyStatus = kLampWarmingUp;
      return true;
    }
    CIoObject& io = RequireTransport(pScannerIO);
    bool read = false;
    {
      DeviceLockScope held(pAccCtrl.get(), "Get_Light_Status");
      read = io.SetReadCmd(cdb::kDataTypeLamp, pbyStatus, 1, 0, cdb::kRecordQualifier, 0, 0, kWhole);
    }
    // A lamp that still warms up starts the wait afresh from now, and another status clears it. A
    // failed read leaves the start as it was, so the next call is judged by the old one.
    if (read) m_qwWarmUpStart = *pbyStatus == kLampWarmingUp ? now : 0;
    DebugPrint(pDebugLog, 1, "CScanner::Get_Light_Status out, status=%d", *pbyStatus);
    return read;
  });
}

BOOL CScanner::Lamp_On(BYTE byOn) {
  return SendSetting(pScannerIO, pAccCtrl.get(), "Lamp_On", byOn, cdb::kDataTypeLamp, {byOn});
}

// ---- power -------------------------------------------------------------------------------

BOOL CScanner::Set_Power_Save_Time(WORD wTime) {
  return SendSetting(pScannerIO, pAccCtrl.get(), "Set_Power_Save_Time", wTime, cdb::kDataTypePowerSave,
                     BigEndian(wTime));
}

BOOL CScanner::Send_Power_Off_Time(WORD wTime) {
  return SendSetting(pScannerIO, pAccCtrl.get(), "Send_Power_Off_Time", wTime, cdb::kDataTypePowerOff,
                     BigEndian(wTime));
}

// ---- accessories and feeder --------------------------------------------------------------

BOOL CScanner::Detect_Other_Accessories(BYTE* pData, WORD wLength) {
  DebugPrint(pDebugLog, 1, "CScanner::Detect_Other_Accessories(0x%p, %d)", static_cast<const void*>(pData), wLength);
  const BOOL result = RunOperation([&] {
    // A length of 0 succeeds before the buffer is checked, so a null pointer is accepted together
    // with it.
    if (wLength == 0) return true;
    RequireBuffer(pData);
    // Cleared before the ability is tested: a device that cannot report accessories yields zeros
    // and TRUE, the same answer as one with nothing attached. Bytes from the third on stay zero in
    // either case.
    std::memset(pData, 0, wLength);
    if (!(InquiryData.AbilityEx4 & kAbilityEx4ReadAccessories)) return true;
    CIoObject& io = RequireTransport(pScannerIO);
    BYTE status[kAccessoriesSize] = {};
    DeviceLockScope held(pAccCtrl.get(), "Detect_Other_Accessories");
    if (!ReadAccessoriesStatus(io, status, wLength)) return false;
    // Only bit 0 of the first two bytes, as far as the caller's buffer reaches.
    for (std::size_t i = 0; i < std::min<std::size_t>(wLength, 2); ++i) pData[i] = status[i] & kAccessoryPresent;
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Detect_Other_Accessories out=%d", result);
  return result;
}

BOOL CScanner::Get_ADF_Status(BYTE* pbyStatus) {
  DebugPrint(pDebugLog, 1, "CScanner::Get_ADF_Status");
  return RunOperation([&] {
    RequireBuffer(pbyStatus);
    if (InJob()) {
      DebugPrint(pDebugLog, 1, "Get_ADF_Status --- bInDriverJobState=%d, bInAPJobState=%d, return TRUE",
                 bInDriverJobState.load(), bInAPJobState.load());
      *pbyStatus = 1;
      return true;
    }
    // The duplex answer here also requires an open application job, which the lamp status does not
    // ask for.
    if (bInAPJobState.load() != 0 && AtDuplexBackSide()) {
      DebugPrint(pDebugLog, 1, "Get_ADF_Status --- duplex, return TRUE");
      *pbyStatus = 1;
      return true;
    }
    *pbyStatus = 0;
    // A device without a feeder succeeds with status 0 and is sent nothing.
    if (!(InquiryData.ScannerType & kScanMethodFeederBits)) return true;
    CIoObject& io = RequireTransport(pScannerIO);
    bool result = true;
    // Starts as true so that a device which cannot report its accessories goes straight to the
    // media check. Only a failed accessory read or a cleared presence bit prevents the check.
    bool attached = true;
    {
      DeviceLockScope held(pAccCtrl.get(), "Get_ADF_Status");
      if (InquiryData.AbilityEx4 & kAbilityEx4ReadAccessories) {
        BYTE status[kAccessoriesSize] = {};
        if (!ReadAccessoriesStatus(io, status, kAccessoriesSize)) {
          DebugPrint(pDebugLog, 1, "Get_ADF_Status.Read accessories error = %d", gErrorCode.load());
          result = false;
          attached = false;
        } else if (!(status[0] & kAccessoryPresent)) {
          attached = false;
          // A missing feeder is an error only where the model group does not call it optional.
          // With bADFIsOptional set the call returns TRUE and the status stays 0.
          if (!m_Flags.bADFIsOptional) {
            gErrorCode = STATUS_NO_FEEDER_PAPER;
            result = false;
          }
        }
      }
      if (attached) {
        // The check may answer two bytes; the caller's status takes the first.
        BYTE answer[2] = {};
        const BYTE length = m_Flags.bMediaCheckRead2Bytes ? 2 : 1;
        // Reached only with result still true, so overwriting it hides no earlier error. The
        // caller's status is written on success alone and otherwise keeps its 0.
        result = io.MediaCheckCmd(answer, kMediaCheckType, length);
        if (result) *pbyStatus = answer[0];
      }
    }
    DebugPrint(pDebugLog, 1, "CScanner::Get_ADF_Status, pStatus=%d, out=%d", *pbyStatus, result ? 1 : 0);
    return result;
  });
}

// ---- intelligent multifeed and ultrasonic sensors ----------------------------------------

BOOL CScanner::Manage_Intelligent_MultiFeed_Data(BYTE byMode, DWORD dwSize, DWORD* pData) {
  DebugPrint(pDebugLog, 1, "CScanner::Manage_Intelligent_MultiFeed_Data(%d, %d)", byMode, dwSize);
  const BOOL result = RunOperation([&] {
    // Without the ability the call succeeds and leaves pData untouched, so TRUE does not prove
    // that data was exchanged.
    if (!(InquiryData.AbilityEx9 & kAbilityEx9MultiFeed)) return true;
    if (dwSize != 0) RequireBuffer(pData);
    // A larger size would not fit the 24-bit length field of the command. The size is in bytes
    // although pData points to DWORDs: four of them need a dwSize of 16.
    Require(dwSize <= kLargestTransfer, STATUS_INVALID_PARAMETER);
    CIoObject& io = RequireTransport(pScannerIO);
    DeviceLockScope held(pAccCtrl.get(), "Manage_Intelligent_MultiFeed_Data");
    // One buffer serves both directions: a mode other than 0 sends it to the device, and 0 fills
    // it from there.
    if (byMode != 0)
      return io.SetSendCmd(cdb::kDataTypeMultiFeed, pData, dwSize, 0, cdb::kRecordQualifier, 0, 0, kWhole);
    return io.SetReadCmd(cdb::kDataTypeMultiFeed, pData, dwSize, 0, cdb::kRecordQualifier, 0, 0, kWhole);
  });
  DebugPrint(pDebugLog, 1, "CScanner::Manage_Intelligent_MultiFeed_Data out=%d", result);
  return result;
}

BOOL CScanner::Reset_Intelligent_MultiFeed_Data() {
  DebugPrint(pDebugLog, 1, "CScanner::Reset_Intelligent_MultiFeed_Data");
  const BOOL result = RunOperation([&] {
    if (!(InquiryData.AbilityEx9 & kAbilityEx9MultiFeed)) return true;
    CIoObject& io = RequireTransport(pScannerIO);
    const BYTE zeros[kMultiFeedResetSize] = {};
    DeviceLockScope held(pAccCtrl.get(), "Manage_Intelligent_MultiFeed_Data");
    return io.SetSendCmd(cdb::kDataTypeMultiFeedReset, zeros, sizeof zeros, 0, cdb::kRecordQualifier, 0, 0, kWhole);
  });
  DebugPrint(pDebugLog, 1, "CScanner::Reset_Intelligent_MultiFeed_Data out=%d", result);
  return result;
}

BOOL CScanner::Read_UltraSonic_Raw_Data(BYTE* pBuffer, DWORD dwSize) {
  DebugPrint(pDebugLog, 1, "CScanner::Read_UltraSonic_Raw_Data(0x%p, %d)", static_cast<const void*>(pBuffer), dwSize);
  const BOOL result = RunOperation([&] {
    // An unsupported device gives TRUE with the buffer neither filled nor cleared; a caller that
    // must tell the difference has to prepare the buffer first.
    if (!(InquiryData.AbilityEx7 & kAbilityEx7Ultrasonic)) return true;
    if (dwSize != 0) RequireBuffer(pBuffer);
    Require(dwSize <= kLargestTransfer, STATUS_INVALID_PARAMETER);
    CIoObject& io = RequireTransport(pScannerIO);
    DeviceLockScope held(pAccCtrl.get(), "Read_UltraSonic_Raw_Data");
    return io.SetReadCmd(cdb::kDataTypeUltrasonic, pBuffer, dwSize, 0, cdb::kRecordQualifier, 0, 0, kWhole);
  });
  DebugPrint(pDebugLog, 1, "CScanner::Read_UltraSonic_Raw_Data = %d", result);
  return result;
}

// ---- settings kept for the next feeder page ----------------------------------------------

BOOL CScanner::Switch_Strip(WORD wColor) {
  DebugPrint(pDebugLog, 1, "CScanner::Switch_Strip(%d)", wColor);
  // A call during a job or at a rear side is dropped, not kept for later, and still returns 1. So
  // does a call for a device without the strip-colour bit, which AdjustInquiry clears for the
  // bDisableSwitchStrip and bMerrowind models.
  if (InJob()) {
    DebugPrint(pDebugLog, 1, "SwitchStrip --- InDriverJobState=%d, bInAPJobState=%d, return TRUE",
               bInDriverJobState.load(), bInAPJobState.load());
  } else if (AtDuplexBackSide()) {
    DebugPrint(pDebugLog, 1, "Switch_Strip --- duplex, return TRUE");
  } else if (InquiryData.AbilityEx5 & kAbilityEx5StripColor) {
    m_Page.SetStripColor(wColor);
  }
  DebugPrint(pDebugLog, 1, "CScanner::Switch_Strip out=%d", 1);
  return 1;
}

namespace {

// Where a portion of Tune_Scan_Length goes: the inquiry bit that offers it, the record
// (0: A, 0x96; 1: B, 0x95) and whether it sets the head lines rather than the lines.
struct TunePortion {
  // A pointer to member, because the portions are offered by bits in two different ability bytes.
  BYTE InquiryData::*field;
  BYTE mask;
  std::size_t record;
  bool headLines;
};
constexpr std::size_t kTuneRecordA = 0;
constexpr std::size_t kTuneRecordB = 1;
// Indexed by byPortion, so the order of the rows is part of the interface: 0 sets the lines of
// record B, 1 those of A, 2 the head lines of A and 3 those of B. The two pairs name their records
// in opposite order.
constexpr TunePortion kTunePortions[] = {
    {&InquiryData::AbilityEx5, kAbilityEx5ScanLengthTuning, kTuneRecordB, false},
    {&InquiryData::AbilityEx5, kAbilityEx5ScanLengthTuning, kTuneRecordA, false},
    {&InquiryData::AbilityEx7, kAbilityEx7SideOverscan, kTuneRecordA, true},
    {&InquiryData::AbilityEx7, kAbilityEx7SideOverscan, kTuneRecordB, true},
};

}  // namespace

BOOL CScanner::Tune_Scan_Length(WORD wDirection, WORD wLines, BYTE byPortion) {
  DebugPrint(pDebugLog, 1, "CScanner::Tune_Scan_Length(%d, %d, %d)", wDirection, wLines, byPortion);
  if (wLines == 0) return 1;
  if (InJob()) {
    DebugPrint(pDebugLog, 1, "TuneScanLen --- bInDriverJobState=%d, bInAPJobState=%d, return TRUE",
               bInDriverJobState.load(), bInAPJobState.load());
    return 1;
  }
  if (AtDuplexBackSide()) {
    DebugPrint(pDebugLog, 1, "TuneScanLen --- duplex, return TRUE");
    return 1;
  }
  const BYTE method = Plan().AP.ScanParam.ScanMethod;
  // The range test has to come before the table is indexed: a portion of 4 or more is ignored with
  // 1, as are flatbed and accessory scans.
  if (method == SCANMETHOD_FLATBED || method == SCANMETHOD_ACCESSORY || byPortion >= std::size(kTunePortions)) return 1;
  const TunePortion& portion = kTunePortions[byPortion];
  if (!(InquiryData.*portion.field & portion.mask)) return 1;
  m_Page.Tune(portion.record, wDirection, wLines, portion.headLines);
  return 1;
}

// ---- panel -------------------------------------------------------------------------------

BOOL CScanner::Get_LED_Number(BYTE* pbyNumber) {
  DebugPrint(pDebugLog, 1, "CScanner::Get_LED_Number");
  const BOOL result = RunOperation([&] {
    RequireBuffer(pbyNumber);
    CIoObject& io = RequireTransport(pScannerIO);
    // The reply goes to a local buffer, so the caller's number changes only after a successful
    // read.
    BYTE reply[kLedReplySize] = {};
    DeviceLockScope held(pAccCtrl.get(), "Get_LED_Number");
    if (!io.SetReadCmd(cdb::kDataTypeLedRead, reply, sizeof reply, 0, kNoQualifier, 0, 0, kWhole)) return false;
    *pbyNumber = reply[kLedReplyNumber];
    return true;
  });
  // Runs after failures too, including the one for a null pointer, hence the test before the
  // number is read for the log.
  DebugPrint(pDebugLog, 1, "CScanner::Get_LED_Number out=%d, *pbyLEDnumber=%d", result,
             pbyNumber != nullptr ? *pbyNumber : 0);
  return result;
}

BOOL CScanner::Set_LED_Number(BYTE byNumber) {
  // The number is byte 0 of the record sent, whereas Get_LED_Number finds it at byte 6 of the
  // reply; the two layouts are not interchangeable.
  std::vector<BYTE> record(kLedRecordSize, 0);
  record[0] = byNumber;
  return SendSetting(pScannerIO, pAccCtrl.get(), "Set_LED_Number", byNumber, cdb::kDataTypeLedSend, record);
}

// ---- buttons -----------------------------------------------------------------------------

BOOL CScanner::Read_Push_Button(BYTE* pButtonState) {
  DebugPrint(pDebugLog, 1, "CScanner::Read_Push_Button");
  const BOOL result = RunOperation([&] {
    RequireBuffer(pButtonState);
    std::memset(pButtonState, 0, kButtonBufferSize);
    // Only the driver's own job keeps the buttons from being read; an application job alone does
    // not, unlike in the status calls that use InJob.
    if (!HasButtons() || bInDriverJobState.load() != 0) return true;
    // The button state comes from the interrupt pipe, without the device lock.
    CIoObject& io = RequireTransport(pScannerIO);
    if (!io.GetButtonState(pButtonState, kButtonStateSize)) return false;
    if (pButtonState[0] != 0) DebugPrint(pDebugLog, 1, "CScanner::Read_Push_Button has pushed button");
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Read_Push_Button out=%d", result);
  return result;
}

BOOL CScanner::Initial_Button(ButtonInfo* pButton) {
  DebugPrint(pDebugLog, 1, "CScanner::Initial_Button");
  const BOOL result = RunOperation([&] {
    RequireBuffer(pButton);
    *pButton = ButtonInfo{};
    if (!HasButtons()) return true;
    // Flags and count are filled in before the device is set up, so they stand even when
    // InitButton fails.
    pButton->dwFlags = kButtonFlags;
    pButton->wButtonCount = InquiryData.ButtonNumber;
    return RequireTransport(pScannerIO).InitButton();
  });
  DebugPrint(pDebugLog, 1, "CScanner::Initial_Button out = %d", result);
  return result;
}
