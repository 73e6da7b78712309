// The NVRAM operations of the scanner object: the 128-byte record read and written whole,
// its initialisation and self-test, and the change of single values by tag.
#include "devcore/scanner/Nvram.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"

namespace {

// ---- the local date -----------------------------------------------------------------

struct DateSource {
  std::mutex guard;
  std::function<plat::SystemTime()> source;
};
DateSource& NvmDate() {
  static DateSource date;
  return date;
}

// ---- the record's fields --------------------------------------------------------------

// The named fields every layout of the record begins with, in record order.
constexpr NvmField kSharedFields[] = {
    {"PadScanCount", 0, 4},
    {"ADFSingleModeScanCount", 4, 4},
    {"ADFDuplexModeScanCount", 8, 4},
    {"FlatbedScanCount", 12, 4},
    {"LeadingEdgeFlatbed", 16, 2},
    {"SideEdgeFlatbed", 18, 2},
    {"LeadingEdgeADFFrontPage", 20, 2},
    {"SideEdgeADFFrontPage", 22, 2},
    {"LeadingEdgeADFRearPage", 24, 2},
    {"SideEdgeADFRearPage", 26, 2},
    {"BornMonth", 28, 2},
    {"BornDay", 30, 2},
    {"BornYear", 32, 2},
    {"FirstScanMonth", 34, 2},
    {"FirstScanDay", 36, 2},
    {"FirstScanYear", 38, 2},
    {"VerticalMagnification", 40, 2},
    {"HorizontalMagnification", 42, 2},
    {"CCDType", 44, 1},
    {"ScanSpeed", 45, 1},
    {"SN", 46, 24, NvmField::Text},
    {"PowerSavingTime", 70, 2},
};

// The fields of this engine's layout after the shared ones.
constexpr NvmField kNvmFields[] = {
    {"AutoFeed", 72, 1},
    {"RollerCount", 73, 4},
    {"MultifeedCount", 77, 4},
    {"JamCount", 81, 4},
    {"Reserved1", 85, 1},
    {"IdentifyInfo", 86, 16, NvmField::Text},
    {"FormalName", 102, 16, NvmField::Text},
    {"Function Code", 118, 1},
    {"PowerOffTime", 122, 2},
};

bool IsTurned(const NvmField& field) { return field.kind == NvmField::Number && field.width > 1; }

DWORD HostValue(const BYTE* at, std::size_t width) {
  if (width == 4) {
    DWORD value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  if (width == 2) {
    WORD value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  return *at;
}

void PutHostValue(BYTE* at, std::size_t width, DWORD value) {
  if (width == 4) {
    std::memcpy(at, &value, sizeof value);
  } else {
    const auto word = static_cast<WORD>(value);
    std::memcpy(at, &word, sizeof word);
  }
}

BYTE* Bytes(NVMData& record) { return reinterpret_cast<BYTE*>(&record); }
const BYTE* Bytes(const NVMData& record) { return reinterpret_cast<const BYTE*>(&record); }

// A text field of at most width characters, whether or not it is terminated.
std::string BoundedText(const char* text, std::size_t width) {
  return std::string(text, static_cast<std::size_t>(std::find(text, text + width, '\0') - text));
}

}  // namespace

void LogNvmFields(const char* heading, const BYTE* bytes, std::span<const NvmField> own) {
  DebugPrint(pDebugLog, 6, "%s", heading);
  for (const std::span<const NvmField> part : {std::span<const NvmField>(kSharedFields), own}) {
    for (const NvmField& field : part) {
      const BYTE* at = bytes + field.offset;
      if (field.kind == NvmField::Text) {
        DebugPrint(pDebugLog, 6, "%-24s = %s", field.name, BoundedText(reinterpret_cast<const char*>(at), field.width));
      } else {
        DebugPrint(pDebugLog, 6, "%-24s = %u", field.name, HostValue(at, field.width));
      }
    }
  }
  DebugPrint(pDebugLog, 6, "%s", std::string(std::strlen(heading), '='));
}

namespace {

void LogRecord(const char* heading, const NVMData& record) { LogNvmFields(heading, Bytes(record), kNvmFields); }

// This product and one other model of this maker switch themselves off after 240 minutes
// from a fresh record on.
constexpr WORD kPowerOffModels[] = {kProductProductId, 0x5A20};
constexpr WORD kInitialPowerOffTime = 240;
constexpr WORD kInitialPowerSavingTime = 15;

bool HasInitialPowerOffTime() {
  const DevInfo& device = pSelectedDevice.Info;
  if (device.LinkType != LINK_USB && device.LinkType != LINK_USB_AND_SCSI) return false;
  if (device.LinkIds.USB.wVendorId != kProductVendorId) return false;
  return std::find(std::begin(kPowerOffModels), std::end(kPowerOffModels), device.LinkIds.USB.wProductId) !=
         std::end(kPowerOffModels);
}

// The dates the self-test writes and expects back.
struct NvmDates {
  WORD BornMonth, BornDay, BornYear, FirstScanMonth, FirstScanDay, FirstScanYear;
  static NvmDates Of(const NVMData& r) {
    return {r.BornMonth, r.BornDay, r.BornYear, r.FirstScanMonth, r.FirstScanDay, r.FirstScanYear};
  }
  void Into(NVMData& r) const {
    r.BornMonth = BornMonth;
    r.BornDay = BornDay;
    r.BornYear = BornYear;
    r.FirstScanMonth = FirstScanMonth;
    r.FirstScanDay = FirstScanDay;
    r.FirstScanYear = FirstScanYear;
  }
  friend bool operator==(const NvmDates&, const NvmDates&) = default;
};
constexpr NvmDates kTestDates = {2, 1, 3, 5, 4, 6};

// What a tag of SetNVRAMValue takes from the value: at least `needs` bytes.
struct TagChange {
  WORD wQualifier;
  DWORD dwNeeds;
};
constexpr DWORD kWholeRecordTag = 0;
constexpr DWORD kFormalNameTag = 1;
constexpr DWORD kIdentifyInfoTag = 2;
constexpr DWORD kFirstRecordTag = 3;  // tags 3 to 6 replace the record's first bytes
constexpr DWORD kLastRecordTag = 6;
constexpr DWORD kFirstScanDateTag = 7;
constexpr DWORD kPadScanCountTag = 8;
constexpr DWORD kRollerCountTag = 9;
constexpr DWORD kPowerSavingTimeTag = 10;
constexpr DWORD kByte119Tag = 14;
constexpr DWORD kByte120Tag = 15;

// The change of a listed tag; none for the others.
bool TagChangeOf(WORD wTag, TagChange& change) {
  constexpr WORD kRecordQualifiers[] = {NVM_WRITE_17, NVM_WRITE_18, NVM_WRITE_19, NVM_WRITE_20};
  switch (wTag) {
    case kWholeRecordTag:
      change = {NVM_WRITE_20, 0};
      return true;
    case kFormalNameTag:
    case kIdentifyInfoTag:
      change = {NVM_WRITE_19, 0};
      return true;
    case kFirstScanDateTag:
      change = {NVM_WRITE_18, 3 * sizeof(WORD)};
      return true;
    case kPadScanCountTag:
    case kRollerCountTag:
      change = {NVM_WRITE_18, sizeof(DWORD)};
      return true;
    case kPowerSavingTimeTag:
      change = {NVM_WRITE_17, sizeof(WORD)};
      return true;
    case kByte119Tag:
    case kByte120Tag:
      change = {NVM_WRITE_19, 1};
      return true;
    default:
      if (wTag >= kFirstRecordTag && wTag <= kLastRecordTag) {
        change = {kRecordQualifiers[wTag - kFirstRecordTag], 0};
        return true;
      }
      return false;
  }
}

// A text field cleared and then given the first bytes of the value.
void PutText(char* field, std::size_t width, const void* value, DWORD dwSize) {
  std::memset(field, 0, width);
  if (dwSize != 0) std::memcpy(field, value, std::min<std::size_t>(dwSize, width));
}

template <class T>
T ValueAt(const void* value, std::size_t index = 0) {
  T v;
  std::memcpy(&v, static_cast<const BYTE*>(value) + index * sizeof(T), sizeof v);
  return v;
}

// The place of a tag that the record's layout keeps in its own part; none for the others.
const NvmTagFields::Place* OwnPlace(const NvmTagFields& fields, WORD wTag) {
  switch (wTag) {
    case kFormalNameTag:
      return &fields.formalName;
    case kIdentifyInfoTag:
      return &fields.identifyInfo;
    case kRollerCountTag:
      return &fields.rollerCount;
    case kByte119Tag:
      return &fields.byte119;
    case kByte120Tag:
      return &fields.byte120;
    default:
      return nullptr;
  }
}

// Changes the record of the layout by tag: the fields every layout shares at their offsets,
// the others where the layout keeps them.
void ApplyTag(NVMData& record, const NvmTagFields& fields, WORD wTag, const void* value, DWORD dwSize) {
  BYTE* bytes = Bytes(record);
  if (const NvmTagFields::Place* place = OwnPlace(fields, wTag)) {
    if (wTag == kFormalNameTag || wTag == kIdentifyInfoTag)
      PutText(reinterpret_cast<char*>(bytes + place->offset), place->width, value, dwSize);
    else
      std::memcpy(bytes + place->offset, value, place->width);
    return;
  }
  switch (wTag) {
    case kWholeRecordTag:
      record = NVMData{};
      break;
    case kFirstScanDateTag:
      record.FirstScanMonth = ValueAt<WORD>(value, 0);
      record.FirstScanDay = ValueAt<WORD>(value, 1);
      record.FirstScanYear = ValueAt<WORD>(value, 2);
      break;
    case kPadScanCountTag:
      record.PadScanCount = ValueAt<DWORD>(value);
      break;
    case kPowerSavingTimeTag:
      record.PowerSavingTime = ValueAt<WORD>(value);
      break;
    default:  // tags 3 to 6
      if (dwSize != 0) std::memcpy(bytes, value, std::min<std::size_t>(dwSize, kNvmDataSize));
      break;
  }
}

}  // namespace

// ---- the local date and the byte order ----------------------------------------------------

void SetNvmDateSource(std::function<plat::SystemTime()> source) {
  DateSource& date = NvmDate();
  std::lock_guard lock(date.guard);
  date.source = std::move(source);
}

plat::SystemTime NvmLocalDate() {
  DateSource& date = NvmDate();
  std::lock_guard lock(date.guard);
  return date.source ? date.source() : plat::localTime();
}

void NvmFieldsToHostOrder(BYTE* bytes, std::span<const NvmField> own) {
  for (const std::span<const NvmField> part : {std::span<const NvmField>(kSharedFields), own})
    for (const NvmField& field : part)
      if (IsTurned(field))
        PutHostValue(bytes + field.offset, field.width, cdb::GetBigEndian(bytes + field.offset, field.width));
}

void NvmFieldsToEngineOrder(BYTE* bytes, std::span<const NvmField> own) {
  for (const std::span<const NvmField> part : {std::span<const NvmField>(kSharedFields), own})
    for (const NvmField& field : part)
      if (IsTurned(field))
        cdb::PutBigEndian(bytes + field.offset, HostValue(bytes + field.offset, field.width), field.width);
}

void NvmToHostOrder(NVMData& record) { NvmFieldsToHostOrder(Bytes(record), kNvmFields); }
void NvmToEngineOrder(NVMData& record) { NvmFieldsToEngineOrder(Bytes(record), kNvmFields); }

// ---- the operations -----------------------------------------------------------------------

namespace {

// The record can be read and written.
bool HasNvram(const InquiryData& inquiry) {
  return (inquiry.AbilityEx3 & kAbilityEx3Nvram) != 0 || (inquiry.AbilityEx6 & kAbilityEx6Nvram) != 0;
}
// The record can also be initialised and tested.
bool HasNvramMaintenance(const InquiryData& inquiry) { return (inquiry.AbilityEx3 & kAbilityEx3Nvram) != 0; }

}  // namespace

BOOL CScanner::Read_NVM_Data(NVMData* pData) {
  DebugPrint(pDebugLog, 1, "CScanner::Read_NVM_Data, pNvmData=0x%p", static_cast<const void*>(pData));
  const BOOL result = RunOperation([&] {
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    *pData = NVMData{};
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    if (!HasNvram(InquiryData)) {
      DebugPrint(pDebugLog, 1, "NVM not supported");
      return true;
    }
    DeviceLockScope lock(pAccCtrl.get(), "Read_NVM_Data");
    RequireDone(pScannerIO->SetReadCmd(cdb::kDataTypeNvram, pData, cdb::kNvramSize, 0, cdb::kRecordQualifier, 0, 0, 1));
    NvmToHostOrder(*pData);
    LogRecord("============= Read NVM Data ============", *pData);
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Read_NVM_Data=%d", result);
  return result;
}

BOOL CScanner::Write_NVM_Data(const NVMData* pData, WORD wQualifier) {
  DebugPrint(pDebugLog, 1, "CScanner::Write_NVM_Data, pNvmData=0x%08x, DTQ=0x%04X", PointerForLog(pData), wQualifier);
  const BOOL result = RunOperation([&] {
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    NVMData record = *pData;
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    if (!HasNvram(InquiryData)) {
      DebugPrint(pDebugLog, 1, "NVM not supported");
      return true;
    }
    DeviceLockScope lock(pAccCtrl.get(), "Write_NVM_Data");
    LogRecord("============= Write NVM Data ============", record);
    NvmToEngineOrder(record);
    RequireDone(pScannerIO->SetSendCmd(cdb::kDataTypeNvramWrite, &record, cdb::kNvramSize, 0, wQualifier, 0, 0, 1));
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Write_NVM_Data=%d", result);
  return result;
}

BOOL CScanner::Initialize_NVM(const NVMInitData* pRequest) {
  DebugPrint(pDebugLog, 1, "CScanner::Initialize_NVM, pNvmData=0x%08x", PointerForLog(pRequest));
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    if (!HasNvramMaintenance(InquiryData)) {
      DebugPrint(pDebugLog, 1, "NVM not supported, return TRUE");
      return true;
    }
    Require(pRequest != nullptr, STATUS_INVALID_PARAMETER);
    // Only the bytes the caller says it has, and no more than the request's own.
    NVMInitData request{};
    std::memcpy(&request, pRequest, std::min<std::size_t>(pRequest->DataSize, kNvmInitDataSize));
    DebugPrint(pDebugLog, 1, "pNvmData->DataSize=%d", pRequest->DataSize);
    DebugPrint(pDebugLog, 1, "pNvmData->SN=%s", BoundedText(request.SN, sizeof request.SN));
    DebugPrint(pDebugLog, 1, "pNvmData->EN=%s", BoundedText(request.EN, sizeof request.EN));

    // The values kept are those of the record the write replaces.
    DeviceLockScope lock(pAccCtrl.get(), "Initialize_NVM");
    NVMData old{};
    RequireDone(Read_NVM_Data(&old));
    NVMData record{};
    const plat::SystemTime today = NvmLocalDate();
    record.BornMonth = today.month;
    record.BornDay = today.day;
    record.BornYear = today.year;
    const struct {
      const char* text;
      WORD NVMData::*field;
    } edges[] = {
        {"oldNvm.LeadingEdgeFlatbed=%d", &NVMData::LeadingEdgeFlatbed},
        {"oldNvm.SideEdgeFlatbed=%d", &NVMData::SideEdgeFlatbed},
        {"oldNvm.LeadingEdgeADFFrontPage=%d", &NVMData::LeadingEdgeADFFrontPage},
        {"oldNvm.SideEdgeADFFrontPage=%d", &NVMData::SideEdgeADFFrontPage},
        {"oldNvm.LeadingEdgeADFRearPage=%d", &NVMData::LeadingEdgeADFRearPage},
        {"oldNvm.SideEdgeADFRearPage=%d", &NVMData::SideEdgeADFRearPage},
    };
    for (const auto& edge : edges) {
      record.*edge.field = old.*edge.field;
      DebugPrint(pDebugLog, 1, edge.text, old.*edge.field);
    }
    std::memcpy(record.SN, request.SN, sizeof record.SN);
    record.PowerSavingTime = kInitialPowerSavingTime;
    record.CCDType = request.CCDType;
    record.FunctionCode = request.FunctionCode;
    if (HasInitialPowerOffTime()) record.PowerOffTime = kInitialPowerOffTime;
    return Write_NVM_Data(&record, NVM_WRITE_20) != 0;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Initialize_NVM=%d", result);
  return result;
}

BOOL CScanner::Test_NVM() {
  DebugPrint(pDebugLog, 1, "CScanner::Test_NVM");
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    if (!HasNvramMaintenance(InquiryData)) {
      DebugPrint(pDebugLog, 1, "NVM not supported, return TRUE");
      return true;
    }
    // The test and the restoring write are one step: no other program sees the test dates
    // or writes between them, and the restoring write cannot be refused.
    DeviceLockScope lock(pAccCtrl.get(), "Test_NVM");
    NVMData held{};
    RequireDone(Read_NVM_Data(&held));
    NVMData test = held;
    kTestDates.Into(test);
    RequireDone(Write_NVM_Data(&test, NVM_WRITE_20));
    NVMData back{};
    const bool readBack = Read_NVM_Data(&back) != 0;
    const DWORD readStatus = gErrorCode.load();
    const bool matched = readBack && NvmDates::Of(back) == kTestDates;
    // The record goes back as it was found whatever the test showed.
    RequireDone(Write_NVM_Data(&held, NVM_WRITE_20));
    if (!readBack) FailWith(readStatus);
    return matched;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Test_NVM =%d", result);
  return result;
}

BOOL CScanner::Set_NVRAM_Value(const void* pValue, DWORD dwSize, WORD wTag) {
  DebugPrint(pDebugLog, 1, "CScanner::Set_NVRAM_Value");
  const BOOL result = RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    if (!HasNvram(InquiryData)) {
      DebugPrint(pDebugLog, 1, "NVM not supported, return TRUE");
      return true;
    }
    TagChange change{};
    const bool listed = TagChangeOf(wTag, change);
    const NvmTagFields& fields = NvramTagFields();
    // A value shorter than the tag takes, or none where bytes are taken, is refused before
    // anything is read or written; so is a value the class's record has no field for.
    if (listed) {
      Require(dwSize >= change.dwNeeds, STATUS_INVALID_PARAMETER);
      Require(pValue != nullptr || (dwSize == 0 && change.dwNeeds == 0), STATUS_INVALID_PARAMETER);
      const NvmTagFields::Place* place = OwnPlace(fields, wTag);
      if (place != nullptr && place->width == 0) {
        DebugPrint(pDebugLog, 1, "CScanner::Set_NVRAM_Value, tag %d has no field in this record", wTag);
        FailWith(STATUS_NOT_SUPPORTED);
      }
    }
    // The read and the write are one step: no other program's write comes between them.
    DeviceLockScope lock(pAccCtrl.get(), "Set_NVRAM_Value");
    NVMData record{};
    RequireDone(Read_NVM_Data(&record));
    if (!listed) return true;
    ApplyTag(record, fields, wTag, pValue, dwSize);
    return Write_NVM_Data(&record, change.wQualifier) != 0;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Set_NVRAM_Value =%d", result);
  return result;
}

const NvmTagFields& CScanner::NvramTagFields() const { return m_pNvramTagFields ? *m_pNvramTagFields : kNvmTagFields; }
