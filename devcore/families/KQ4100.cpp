// The KQ4100 family's scanner class: construction, the set-up and scanning adjustments,
// the NVRAM operations through the device's address pointer, raw-line control, shading,
// ASIC registers, colour matrix, convolution and the finish command.
#include "devcore/families/KQ4100.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "devcore/records/AbilityRecords.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/Calibration.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Text.h"

using kq4100::FailStep;
using kq4100::RunSteps;
using kq4100::Step;

namespace {

// WriteNvramAt passes this as the qualifier of every NVRAM data write, while ReadNvramAt uses
// cdb::kRecordQualifier.
constexpr WORD kKQ4100NvramWriteQualifier = 2;
constexpr WORD kWriteEnableAddress = 751;

// The NVRAM's layout.
constexpr DWORD kNvramImageSize = 2048;
// The image goes out in pieces of this size, 2048 / 128 = 16 writes. The image size must stay a
// multiple of it, or the last piece would read past the end of the buffer.
constexpr DWORD kNvramPiece = 128;
// The date takes 6 bytes, 28 to 33, right behind the last edge pair, which ends at 27.
constexpr WORD kBirthDateAddress = 28;
constexpr WORD kSerialAddress = 46;
// The 8-byte reset record covers 72 to 79, so its last two bytes are the count word at 78. Writing
// one replaces that word of the other, and the two layouts must stay in step.
constexpr WORD kMemberResetAddress = 72;
constexpr WORD kMemberCountAddress = 78;
constexpr WORD kMemberCurveAll = 128;
// Each curve has 16 bytes, room for eight 16-bit values: 80 to 95, 96 to 111 and 112 to 127, with
// the common curve next at 128 and the second one at 144. Set_Member_Of_Structure indexes this
// with the channel number less one.
constexpr WORD kMemberCurveChannel[] = {80, 96, 112};
constexpr WORD kMemberSecondCurve = 144;
// The most curve values a member-structure record may carry: each curve ends where the
// next record of the NVRAM begins.
constexpr DWORD kMemberMaxValues = 8;

constexpr DWORD kReadSizeLines = 50;
constexpr DWORD kLinearMaxWidth = 2550;

// The edge pair of a scan method: its NVRAM address.
bool EdgeAddress(BYTE method, WORD& address) {
  // A pair is two 16-bit words, so the addresses lie 4 bytes apart. An unknown method returns
  // false and leaves address as it was; both callers turn that into STATUS_NOT_SUPPORTED before
  // they touch the NVRAM.
  switch (method) {
    case SCANMETHOD_FLATBED:
      address = 16;
      return true;
    case SCANMETHOD_ADF:
      address = 20;
      return true;
    case SCANMETHOD_REAR:
      address = 24;
      return true;
    default:
      return false;
  }
}

// Two bytes, high byte first: 300 (0x012C) is stored as 01 2C.
void PutWord(BYTE* to, DWORD value) { cdb::PutBigEndian(to, value, 2); }

}  // namespace

CKQ4100::CKQ4100() {
  // Set in the body, so after CScanner's constructor has run, and a value it may have given them
  // is replaced.
  gMinResolution = 50;
  gLampWarmUpTime = 1;
}

CKQ4100::~CKQ4100() = default;

// ---- the transport's blocks ---------------------------------------------------------------

bool CKQ4100::SendBlock(BYTE dataType, const void* data, DWORD size, WORD qualifier, BYTE reserved) {
  // SetSendCmd takes the reserved byte before the qualifier, the reverse of this method's own
  // parameter order. A failure is only returned here; callers wrap the call in Step or hand its
  // result back to RunOperation.
  return RequireTransport(pScannerIO).SetSendCmd(dataType, data, size, reserved, qualifier, 0, 0, 1);
}

bool CKQ4100::ReadBlock(BYTE dataType, void* data, DWORD size, WORD qualifier, BYTE reserved) {
  // The arguments change places as in SendBlock. Nothing is converted on the way in, so a caller
  // that needs multi-byte fields in host order swaps them itself.
  return RequireTransport(pScannerIO).SetReadCmd(dataType, data, size, reserved, qualifier, 0, 0, 1);
}

// Sets where the next NVRAM transfer takes place. The pointer is state inside the device, so the
// caller must hold the device lock from here until the data has followed.
bool CKQ4100::SendNvramAddress(WORD address) {
  BYTE at[2];
  PutWord(at, address);
  return SendBlock(cdb::kDataTypeNvramAddress, at, sizeof at);
}

// Failure never shows in the result: a failed address or data step throws StepFailed with its
// name, so this must run inside RunSteps, which catches and logs it. The throw after a failed
// address also keeps the data from being written wherever the pointer last stood.
bool CKQ4100::WriteNvramAt(WORD address, const BYTE* data, DWORD size, const char* addressStep, const char* dataStep) {
  Step(SendNvramAddress(address), addressStep);
  Step(SendBlock(cdb::kDataTypeNvramWrite, data, size, kKQ4100NvramWriteQualifier), dataStep);
  return true;
}

// Throws like WriteNvramAt, so the bytes in data may be used only when the call returns.
bool CKQ4100::ReadNvramAt(WORD address, BYTE* data, DWORD size, const char* addressStep, const char* dataStep) {
  Step(SendNvramAddress(address), addressStep);
  Step(ReadBlock(cdb::kDataTypeNvram, data, size, cdb::kRecordQualifier), dataStep);
  return true;
}

bool CKQ4100::HasWriteEnableByte() const {
  const DevInfo& d = pSelectedDevice.Info;
  // Both ids must match the same table entry; a known vendor with an unlisted product counts as
  // having no such byte.
  return std::any_of(std::begin(kKQ4100WriteEnableIds), std::end(kKQ4100WriteEnableIds), [&](const UsbIds& ids) {
    return ids.VID == d.LinkIds.USB.wVendorId && ids.PID == d.LinkIds.USB.wProductId;
  });
}

void CKQ4100::SetWriteEnable(BYTE value) {
  // Devices outside the table get no transfer at all. On the others this is a full NVRAM write and
  // moves the address pointer, so the data write that follows must send its own address again, as
  // WriteNvramAt does.
  if (HasWriteEnableByte()) WriteNvramAt(kWriteEnableAddress, &value, 1, "Send 0xD0", "Send 0x85");
}

// ---- set-up and scanning ------------------------------------------------------------------

BOOL CKQ4100::Initialize_Driver() {
  // The base class runs first, so the two ability flags below are changed on top of the inquiry
  // data as it leaves it, and are not touched when it fails.
  if (!CScanner::Initialize_Driver()) return 0;
  InquiryData.AbilityEx3 |= kAbilityEx3Nvram;
  InquiryData.AbilityEx4 &= static_cast<BYTE>(~kAbilityEx4ReadAccessories);
  return 1;
}

BOOL CKQ4100::Get_Scanner_Ability(ScannerAbility* pAbility, BYTE) {
  // The caller's index is ignored and 0 is passed on. The corrections below are made only to a
  // record the base class has filled successfully.
  if (!CScanner::Get_Scanner_Ability(pAbility, 0)) return 0;
  pAbility->FlatbedMaxWidth = kLinearMaxWidth;
  pAbility->ADFMaxWidth = kLinearMaxWidth;
  // A zero here ends the model text after at most 7 characters, and the next line ends the version
  // after at most 3.
  pAbility->Model[7] = 0;
  pAbility->FWversion[3] = 0;
  return 1;
}

BOOL CKQ4100::Get_Scanner_AbilityEx(ScannerAbilityEx* pAbilityEx, BYTE) {
  if (!CScanner::Get_Scanner_AbilityEx(pAbilityEx, 0)) return 0;
  pAbilityEx->ModelName[19] = 0;
  // Clears bit 15 and sets bit 26; the other bits keep what the base class reported.
  pAbilityEx->DriverFunctionSupport = (pAbilityEx->DriverFunctionSupport & ~(1u << 15)) | (1u << 26);
  pAbilityEx->ScannerCapability2 &= ~((1u << 3) | (1u << 4));
  // The mask clears bits 10 and 15 before bits 3, 4, 5 and 7 (together 0xB8) are set.
  pAbilityEx->DriverFunctionSupport2 =
      (pAbilityEx->DriverFunctionSupport2 & ~((1u << 10) | (1u << 15))) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 7);
  return 1;
}

BOOL CKQ4100::Set_Scan_Parameter(const ScanParam* pScanParam) {
  // A null pointer goes to the base class unchanged, because the copy below would dereference it.
  if (pScanParam == nullptr) return CScanner::Set_Scan_Parameter(pScanParam);
  // The changes are made to a copy, so the caller's const record stays as it was.
  ScanParam copy = *pScanParam;
  // The flag is 1 after Set_Member_Of_Structure was called with a count of 0, and then the scan is
  // set up without a colour filter.
  if (m_bMemberStructure != 0) copy.ColorFilter = 0;
  // Forgets any matrix sent for the previous scan, so that Get_ControlPanel_Parm sends the unit
  // matrix again unless Set_Color_Matrix is called first.
  m_bColorMatrix = 0;
  return CScanner::Set_Scan_Parameter(&copy);
}

BOOL CKQ4100::Set_Gamma_Table(const BYTE* pTable, BYTE byType, WORD wSize) {
  BOOL result = CScanner::Set_Gamma_Table(pTable, byType, wSize);
  // A table for another type is set a second time as type 3; one that is type 3 already goes out
  // once.
  if (byType != 3) result = CScanner::Set_Gamma_Table(pTable, 3, wSize);
  return result;
}

// A read covers 50 lines: with 1000 bytes to a line, 50000 bytes.
DWORD CKQ4100::Get_Read_Size(DWORD dwLineBytes) { return kReadSizeLines * dwLineBytes; }

// ---- NVRAM --------------------------------------------------------------------------------

BOOL CKQ4100::Initialize_NVM(const NVMInitData* pRequest) {
  // Builds the whole image in memory, writes it piece by piece, then writes the date and the
  // serial number over it. The order matters: the image holds zeros at 28 to 33 and 46 to 69, so
  // sending it last would wipe both.
  return RunSteps("CKQ4100::InitializeNVM.%s gErrorCode=%d", [&] {
    Require(pRequest != nullptr, STATUS_INVALID_PARAMETER);
    // The address pointer and the writes after it are one step: no other program moves the
    // pointer or writes between them.
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Initialize_NVM");
    // The trailing parentheses zero the buffer, so each byte not set below is written to the NVRAM
    // as 0.
    std::unique_ptr<BYTE[]> image(new (std::nothrow) BYTE[kNvramImageSize]());
    Require(image != nullptr, STATUS_OUT_OF_MEMORY);
    BYTE* nv = image.get();
    nv[71] = 15;
    nv[575] = 1;
    // The last 256 bytes are 252 of 0xFF (1792 to 2043) and the four-byte mark at 2044 to 2047.
    // The end of std::fill is exclusive, so the two do not overlap.
    std::fill(nv + 1792, nv + 2044, BYTE{0xFF});
    const BYTE endMark[] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::copy(std::begin(endMark), std::end(endMark), nv + 2044);
    // The view is given its length because the field is a fixed-size array; nothing here relies on
    // a terminator in it.
    const std::string_view model(InquiryData.ProductIdent, sizeof InquiryData.ProductIdent);
    // Only the first six characters count, in either case, so models that differ further on get
    // the same 16 bytes at 1036 to 1051.
    if (plat::iequals(model.substr(0, 6), std::string_view(kKQ4100FirstImageModel).substr(0, 6))) {
      const BYTE special[] = {10, 1, 0, 0, 0, 0, 0, 0, 10, 1, 0x14, 0xCA, 0xFF, 0xFF, 0xFF, 0};
      std::copy(std::begin(special), std::end(special), nv + 1036);
    }
    const DevInfo& d = pSelectedDevice.Info;
    if (d.LinkIds.USB.wVendorId == kKQ4100SecondImageIds.VID && d.LinkIds.USB.wProductId == kKQ4100SecondImageIds.PID) {
      // The fill covers 1193 to 1257 and must come before the copy, which puts six bytes back at
      // 1195 to 1200 in the middle of it.
      std::fill(nv + 1193, nv + 1258, BYTE{0xFF});
      const BYTE special[] = {0, 0, 0xA0, 0, 0, 0};
      std::copy(std::begin(special), std::end(special), nv + 1195);
    }
    for (DWORD at = 0; at < kNvramImageSize; at += kNvramPiece)
      WriteNvramAt(static_cast<WORD>(at), nv + at, kNvramPiece, "send address 1", "write 0x85");
    const plat::SystemTime today = NvmLocalDate();
    // Three big-endian words in the order month, day, year; the year 2000 is sent as 07 D0.
    BYTE date[6];
    PutWord(date, today.month);
    PutWord(date + 2, today.day);
    PutWord(date + 4, today.year);
    WriteNvramAt(kBirthDateAddress, date, sizeof date, "send time address error", "send local time");
    BYTE serial[24];
    // Exactly 24 bytes are taken, whatever they hold, and fill 46 to 69. SN must have that many;
    // no terminator is looked for or added.
    std::memcpy(serial, pRequest->SN, sizeof serial);
    WriteNvramAt(kSerialAddress, serial, sizeof serial, "send SN address error", "send SN");
    return true;
  });
}

BOOL CKQ4100::Test_NVM() {
  struct Check {
    WORD address;
    WORD value;
    // Names for the log, in call order: address and data of the save, the test write, the
    // read-back and the restore, then the comparison. The loop picks them by index, so a new entry
    // must keep this order.
    const char* steps[9];
  };
  static constexpr Check kChecks[] = {
      {16,
       10,
       {"send Address 1a", "read NVRAM 1a", "send Address 1b", "send NVRAM 1b", "send Address 1c", "read NVRAM 1c",
        "send Address 1d", "send NVRAM 1d", "check 1 fail"}},
      {28,
       20,
       {"send Address 2a", "read NVRAM 2a", "send Address 2b", "send NVRAM 2b", "send Address 2c", "read NVRAM 2c",
        "send Address 2d", "send NVRAM 2d", "check 2 fail"}},
      {36,
       30,
       {"send Address 3a", "read NVRAM 3a", "send Address 3b", "send NVRAM 3b", "send Address 3c", "read NVRAM 3c",
        "send Address 3d", "send NVRAM 3d", "check 3 fail"}},
  };
  return RunSteps("CKQ4100::TestNVM.%s gErrorCode=%d", [&] {
    // Each check's save, test and restore are one step with the others: no other program sees
    // a test value or writes between them.
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Test_NVM");
    for (const Check& c : kChecks) {
      // The test value travels in host order, as do the saved and the read-back words.
      BYTE saved[2] = {}, test[2] = {}, back[2] = {};
      // Host order is enough because the word is only compared byte for byte with what comes back,
      // never interpreted.
      std::memcpy(test, &c.value, sizeof test);
      ReadNvramAt(c.address, saved, sizeof saved, c.steps[0], c.steps[1]);
      WriteNvramAt(c.address, test, sizeof test, c.steps[2], c.steps[3]);
      ReadNvramAt(c.address, back, sizeof back, c.steps[4], c.steps[5]);
      // The saved word is put back before the comparison, so a mismatch, which ends the operation,
      // does not leave the test value in the NVRAM.
      WriteNvramAt(c.address, saved, sizeof saved, c.steps[6], c.steps[7]);
      if (std::memcmp(back, test, sizeof test) != 0) FailStep(c.steps[8]);
    }
    return true;
  });
}

BOOL CKQ4100::Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) {
  return RunSteps("CKQ4100::Send_Edge_Data. ** %s fail **, gErrorCode = %d", [&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    Require(pEdge != nullptr, STATUS_INVALID_PARAMETER);
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Send_Edge_Data");
    WORD address = 0;
    // An unknown method is refused here, before the write-enable byte is touched.
    if (!EdgeAddress(byScanMethod, address)) FailStep("Unknown scanmethod", STATUS_NOT_SUPPORTED);
    const WORD pairs[][2] = {{pEdge->FBLeading, pEdge->FBLeftSide},
                             {pEdge->ADF_Leading, pEdge->ADF_Side},
                             {pEdge->ADF_ReverseLeading, pEdge->ADF_ReverseSide}};
    // EdgeAddress has accepted the method by now, so the last case can only be SCANMETHOD_REAR.
    const WORD* pair = pairs[byScanMethod == SCANMETHOD_FLATBED ? 0 : byScanMethod == SCANMETHOD_ADF ? 1 : 2];
    // Leading edge first, then the side: 300 and 16 become 01 2C 00 10.
    BYTE data[4];
    PutWord(data, pair[0]);
    PutWord(data + 2, pair[1]);
    // The enable byte is 1 only around the write of the pair. All three writes move the address
    // pointer and belong under the one lock.
    SetWriteEnable(1);
    WriteNvramAt(address, data, sizeof data, "Send 0xD0", "Send 0x85");
    SetWriteEnable(0);
    return true;
  });
}

BOOL CKQ4100::Read_Edge_Data(BYTE* pData, BYTE byScanMethod) {
  return RunSteps("CKQ4100::Read_Edge_Data. ** %s fail **, gErrorCode = %d", [&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Read_Edge_Data");
    WORD address = 0;
    if (!EdgeAddress(byScanMethod, address)) FailStep("unknown ScanMethod", STATUS_NOT_SUPPORTED);
    BYTE data[4] = {};
    ReadNvramAt(address, data, sizeof data, "Send 0xD0", "Read 0x69");
    EdgeData edge;
    // pData must hold a complete EdgeData. It is copied in first so that only the pair of the
    // chosen method changes and the other two go back as they came; memcpy also spares the caller
    // any alignment.
    std::memcpy(&edge, pData, sizeof edge);
    const auto first = static_cast<WORD>(cdb::GetBigEndian(data, 2));
    const auto second = static_cast<WORD>(cdb::GetBigEndian(data + 2, 2));
    if (byScanMethod == SCANMETHOD_FLATBED) {
      edge.FBLeading = first;
      edge.FBLeftSide = second;
      DebugPrint(pDebugLog, 1, "pEdgeData->FBLeading = %d", first);
      DebugPrint(pDebugLog, 1, "pEdgeData->FBLeftSide = %d", second);
    } else if (byScanMethod == SCANMETHOD_ADF) {
      edge.ADF_Leading = first;
      edge.ADF_Side = second;
      DebugPrint(pDebugLog, 1, "pEdgeData->ADF_Leading = %d", first);
      DebugPrint(pDebugLog, 1, "pEdgeData->ADF_Side = %d", second);
    } else {
      edge.ADF_ReverseLeading = first;
      edge.ADF_ReverseSide = second;
      DebugPrint(pDebugLog, 1, "pEdgeData->ADF_ReverseLeading = %d", first);
      DebugPrint(pDebugLog, 1, "pEdgeData->ADF_ReverseSide = %d", second);
    }
    std::memcpy(pData, &edge, sizeof edge);
    return true;
  });
}

BOOL CKQ4100::Set_Member_Of_Structure(DWORD, DWORD, void* pData, DWORD, DWORD*) {
  return RunSteps("CKQ4100::Set_Member_Of_Structure. ** %s fail **, gErrorCode = %d", [&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Set_Member_Of_Structure");
    DWORD control = 0;
    // The record is a 4-byte control word followed by two curves of n 16-bit values, so it must
    // hold 4 + 4n bytes: 36 for the largest n of 8.
    std::memcpy(&control, pData, sizeof control);
    // Bits 8 to 11 hold n. The control word 0x0428 gives n = 4; its bit 5 selects a single channel
    // and bits 3 and 4 name channel 1, so the first curve goes to address 80.
    const DWORD n = (control >> 8) & 0x0F;
    // Curves longer than their NVRAM record would run into the next record.
    Require(n <= kMemberMaxValues, STATUS_INVALID_PARAMETER);
    m_bMemberStructure = 1;
    SetWriteEnable(1);
    if (n == 0) {
      // The record is 00 00 00 FF 00 01 00 01. Its last word lands on the count at 78 and equals n
      // * 256 + 1 for n = 0, the form used below.
      BYTE reset[8];
      cdb::PutBigEndian(reset, 0xFF, 4);
      cdb::PutBigEndian(reset + 4, 0x10001, 4);
      WriteNvramAt(kMemberResetAddress, reset, sizeof reset, "Send 0xD0", "Send 0x85");
      SetWriteEnable(0);
      return true;
    }
    m_bMemberStructure = 0;
    WORD target = kMemberCurveAll;
    // Without bit 5 the first curve goes to the common place at 128 and the channel bits are not
    // looked at.
    if (control & 0x20) {
      const DWORD channel = (control >> 3) & 0x03;
      if (channel == 0) FailStep("unknown SelectedChannel");
      target = kMemberCurveChannel[channel - 1];
    }
    // The caller's values become big-endian in its own record, as the device takes them.
    BYTE* values = static_cast<BYTE*>(pData) + sizeof control;
    // There are 2n words because both curves are converted in one pass. The caller's buffer is
    // changed, so it must be filled again before it can be sent again.
    for (DWORD i = 0; i < 2 * n; ++i) {
      WORD v;
      std::memcpy(&v, values + 2 * i, sizeof v);
      PutWord(values + 2 * i, v);
    }
    WriteNvramAt(target, values, 2 * n, "Send 0xD0", "Send 0x85");
    // The second curve starts 2n bytes after the first and goes to 144 whichever channel was
    // chosen.
    WriteNvramAt(kMemberSecondCurve, values + 2 * n, 2 * n, "Send 0xD0", "Send 0x85");
    BYTE count[2];
    // High byte n, low byte 1: four values give 04 01. It is written after both curves.
    PutWord(count, n * 256 + 1);
    WriteNvramAt(kMemberCountAddress, count, sizeof count, "Send 0xD0", "Send 0x85");
    SetWriteEnable(0);
    return true;
  });
}

// ---- raw line, shading, registers, matrix, convolution, finish ------------------------------

BOOL CKQ4100::Send_Raw_Data_Control(const RawDataControl* pControl) {
  return RunSteps("CKQ4100::Send_Raw_Data_Control. ** %s fail **, gErrorCode = %d", [&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Send_Raw_Data_Control");
    Step(CScanner::Send_Raw_Data_Control(pControl), "CScanner::Send_Raw_Data_Control");
    // The device is sent a move relative to the last requested position, not the position itself.
    // The 64-bit difference cannot overflow, even between the two ends of the LONG range.
    const LONGLONG distance = LONGLONG{pControl->carriageSteps} - m_lCarriagePosition;
    const ULONGLONG magnitude = static_cast<ULONGLONG>(distance < 0 ? -distance : distance);
    // The block carries 23 bits of distance; a longer move is not sent cut short.
    Require(magnitude <= 0x7FFFFF, STATUS_INVALID_PARAMETER);
    // The next call measures its distance from here, so this must follow the range check: a
    // refused move leaves the old position standing.
    m_lCarriagePosition = pControl->carriageSteps;
    BYTE block[8] = {};
    // Sign and magnitude: the top bit marks a move backwards and 23 bits of distance follow, high
    // byte first. A move of -300 gives 80 01 2C.
    block[2] = static_cast<BYTE>((distance < 0 ? 0x80 : 0x00) | ((magnitude >> 16) & 0x7F));
    block[3] = static_cast<BYTE>(magnitude >> 8);
    block[4] = static_cast<BYTE>(magnitude);
    DebugPrint(pDebugLog, 1, "opticalUnit.carriageSteps1 = %d", block[2]);
    DebugPrint(pDebugLog, 1, "opticalUnit.carriageSteps2 = %d", block[3]);
    DebugPrint(pDebugLog, 1, "opticalUnit.carriageSteps3 = %d", block[4]);
    DebugPrint(pDebugLog, 1, "opticalUnit.steps = %d", 0);
    Step(SendBlock(cdb::kDataTypeOpticalUnit, block, sizeof block), "Send 0x88");
    return true;
  });
}

BOOL CKQ4100::Shading_Calibration(BYTE byStatus) {
  DebugPrint(pDebugLog, 5, "CKQ4100::Shading_Calibration in");
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Shading_Calibration");
    // The exposures, gains, resolution and mode come from the page's current raw control; the
    // caller supplies only byStatus.
    const RawDataControl c = m_Page.RawControl();
    BYTE block[16] = {};
    PutWord(block, c.resolution);
    const BYTE settings[] = {c.rExposure, c.gExposure, c.bExposure, c.rGain, c.gGain, c.bGain, c.RawDataMode, byStatus};
    // The resolution fills bytes 0 and 1 and these eight settings bytes 2 to 9; the remaining six
    // stay zero.
    std::copy(std::begin(settings), std::end(settings), block + 2);
    return SendBlock(cdb::kDataTypeShadingSetup, block, sizeof block);
  });
  DebugPrint(pDebugLog, 5, "CKQ4100::Shading_Calibration out = %d", result);
  return result;
}

BOOL CKQ4100::Send_Asic_Register(WORD wAddress, BYTE byValue) {
  DebugPrint(pDebugLog, 5, "CKQ4100::Send_Asic_Register in");
  BOOL result = 0;
  // A locked device is refused without any transfer, and the reason is left in gErrorCode.
  if (InquiryData.AbilityEx4 & kAbilityEx4AsicLocked) {
    gErrorCode = STATUS_ASIC_REGISTER_REFUSED;
  } else {
    result = RunOperation([&] {
      RequireBoundDevice(pScannerIO, pAccCtrl.get());
      DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Send_Asic_Register");
      BYTE block[3];
      PutWord(block, wAddress);
      block[2] = byValue;
      return SendBlock(cdb::kDataTypeAsicRegister, block, sizeof block);
    });
  }
  DebugPrint(pDebugLog, 5, "CKQ4100::Send_Asic_Register out = %d", result);
  return result;
}

BOOL CKQ4100::Read_Asic_Register(WORD wAddress, BYTE* pbyValue) {
  DebugPrint(pDebugLog, 5, "CKQ4100::Read_Asic_Register in");
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    Require(pbyValue != nullptr, STATUS_INVALID_PARAMETER);
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Read_Asic_Register");
    // A read has no outgoing data to carry the register address, so it travels as the qualifier;
    // the write puts it in the first two bytes of its block.
    return ReadBlock(cdb::kDataTypeAsicRegister, pbyValue, 1, wAddress);
  });
  DebugPrint(pDebugLog, 5, "CKQ4100::Read_Asic_Register out = %d", result);
  return result;
}

BOOL CKQ4100::Set_Color_Matrix(const void* pMatrix) {
  // Tells Get_ControlPanel_Parm that a matrix has been chosen, so it does not send the unit matrix
  // over it. Set_Scan_Parameter clears it again.
  m_bColorMatrix = 1;
  return RunOperation([&] {
    Require(pMatrix != nullptr, STATUS_INVALID_PARAMETER);
    RequireTransport(pScannerIO);
    // The record: a 16-bit count (3), then nine signed 32-bit values x 10000. A negative
    // value is left in the caller's record as its magnitude.
    auto* record = static_cast<BYTE*>(const_cast<void*>(pMatrix));
    WORD count = 0;
    std::memcpy(&count, record, sizeof count);
    Require(count == 3, STATUS_BAD_ARGUMENT);
    BYTE block[18];
    for (int i = 0; i < 9; ++i) {
      LONG value = 0;
      std::memcpy(&value, record + 2 + 4 * i, sizeof value);
      const bool negative = value < 0;
      const LONG magnitude = negative ? -value : value;
      std::memcpy(record + 2 + 4 * i, &magnitude, sizeof magnitude);
      const LONG whole = magnitude / 10000;
      const double fraction = magnitude / 10000.0 - whole;
      // Bit 12 is the sign, bits 10 and 11 the whole part and bits 0 to 9 the fraction in 1024ths,
      // cut off rather than rounded. -15000 (-1.5) gives 0x1000 + 0x400 + 0x200 = 0x1600. The
      // format has room only for magnitudes below 4.
      const DWORD word =
          (negative ? 0x1000u : 0u) | (static_cast<DWORD>(whole) << 10) | static_cast<DWORD>(fraction * 1024);
      PutWord(block + 2 * i, word & 0xFFFF);
    }
    return SendBlock(cdb::kDataTypeMatrix, block, sizeof block);
  });
}

BOOL CKQ4100::Set_Convolution(BYTE byCoef1, BYTE byCoef2, BYTE byCoef3, BYTE byCoef4, BYTE byCoef5, BYTE byScale) {
  DebugPrint(pDebugLog, 5, "CKQ4100::Set_Convolution in");
  const auto wire = [](BYTE v) { return v < 127 ? v : static_cast<BYTE>((0 - v) | 0x80); };
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Set_Convolution");
    // The coefficients go out in reverse order, the fifth first, and the scale follows them
    // unconverted.
    const BYTE block[6] = {wire(byCoef5), wire(byCoef4), wire(byCoef3), wire(byCoef2), wire(byCoef1), byScale};
    return SendBlock(cdb::kDataTypeConvolution, block, sizeof block);
  });
  DebugPrint(pDebugLog, 5, "CKQ4100::Set_Convolution out = %d", result);
  return result;
}

BOOL CKQ4100::Send_Finish_Cmd() {
  DebugPrint(pDebugLog, 5, "CKQ4100::Send_Finish_Cmd in");
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKQ4100::Send_Finish_Cmd");
    // The command's ten bytes carry nothing the device reads.
    const BYTE block[10] = {};
    return SendBlock(cdb::kDataTypeFinish, block, sizeof block);
  });
  DebugPrint(pDebugLog, 5, "CKQ4100::Send_Finish_Cmd out = %d", result);
  return result;
}
