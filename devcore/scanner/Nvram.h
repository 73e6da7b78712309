// The scanner's NVRAM record as callers see it (host byte order; the engine carries every
// multi-byte field big-endian), the request of its initialisation, the write qualifiers the
// library uses, and the local date the initialisation stamps into the record.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "platform/os/base/Time.h"
#include "platform/os/base/Types.h"

#pragma pack(push, 1)

// 128 bytes: counters, calibration edges, dates, names and power times.
struct NVMData {
  DWORD PadScanCount;
  DWORD ADFSingleModeScanCount;
  DWORD ADFDuplexModeScanCount;
  DWORD FlatbedScanCount;
  WORD LeadingEdgeFlatbed;
  WORD SideEdgeFlatbed;
  WORD LeadingEdgeADFFrontPage;
  WORD SideEdgeADFFrontPage;
  WORD LeadingEdgeADFRearPage;
  WORD SideEdgeADFRearPage;
  WORD BornMonth;
  WORD BornDay;
  WORD BornYear;
  WORD FirstScanMonth;
  WORD FirstScanDay;
  WORD FirstScanYear;
  WORD VerticalMagnification;
  WORD HorizontalMagnification;
  BYTE CCDType;
  BYTE ScanSpeed;
  char SN[24];  // serial number, not always terminated
  WORD PowerSavingTime;
  BYTE AutoFeed;
  DWORD RollerCount;
  DWORD MultifeedCount;
  DWORD JamCount;
  BYTE Reserved1;
  char IdentifyInfo[16];
  char FormalName[16];  // the model name of the ability records
  BYTE FunctionCode;
  BYTE byValue119;  // SetNVRAMValue tag 14
  BYTE byValue120;  // SetNVRAMValue tag 15
  BYTE byReserved121;
  WORD PowerOffTime;
  BYTE byReserved124[4];
};

// The request of InitializeNVM: at most DataSize bytes of it, and at most its 55 bytes, are
// taken.
struct NVMInitData {
  DWORD DataSize;
  char SN[24];  // the new serial number
  char EN[16];  // logged only
  BYTE CSIC_Code;
  BYTE RegionCode;
  BYTE CountryCode;
  BYTE CCDType;
  BYTE MacAddress[6];
  BYTE FunctionCode;
};

#pragma pack(pop)

inline constexpr std::size_t kNvmDataSize = 128;
inline constexpr std::size_t kNvmInitDataSize = 55;

static_assert(sizeof(NVMData) == kNvmDataSize);
static_assert(offsetof(NVMData, ADFSingleModeScanCount) == 4);
static_assert(offsetof(NVMData, ADFDuplexModeScanCount) == 8);
static_assert(offsetof(NVMData, FlatbedScanCount) == 12);
static_assert(offsetof(NVMData, LeadingEdgeFlatbed) == 16);
static_assert(offsetof(NVMData, SideEdgeFlatbed) == 18);
static_assert(offsetof(NVMData, LeadingEdgeADFFrontPage) == 20);
static_assert(offsetof(NVMData, SideEdgeADFFrontPage) == 22);
static_assert(offsetof(NVMData, LeadingEdgeADFRearPage) == 24);
static_assert(offsetof(NVMData, SideEdgeADFRearPage) == 26);
static_assert(offsetof(NVMData, BornMonth) == 28);
static_assert(offsetof(NVMData, BornDay) == 30);
static_assert(offsetof(NVMData, BornYear) == 32);
static_assert(offsetof(NVMData, FirstScanMonth) == 34);
static_assert(offsetof(NVMData, FirstScanDay) == 36);
static_assert(offsetof(NVMData, FirstScanYear) == 38);
static_assert(offsetof(NVMData, VerticalMagnification) == 40);
static_assert(offsetof(NVMData, HorizontalMagnification) == 42);
static_assert(offsetof(NVMData, CCDType) == 44);
static_assert(offsetof(NVMData, ScanSpeed) == 45);
static_assert(offsetof(NVMData, SN) == 46);
static_assert(offsetof(NVMData, PowerSavingTime) == 70);
static_assert(offsetof(NVMData, AutoFeed) == 72);
static_assert(offsetof(NVMData, RollerCount) == 73);
static_assert(offsetof(NVMData, MultifeedCount) == 77);
static_assert(offsetof(NVMData, JamCount) == 81);
static_assert(offsetof(NVMData, Reserved1) == 85);
static_assert(offsetof(NVMData, IdentifyInfo) == 86);
static_assert(offsetof(NVMData, FormalName) == 102);
static_assert(offsetof(NVMData, FunctionCode) == 118);
static_assert(offsetof(NVMData, byValue119) == 119);
static_assert(offsetof(NVMData, byValue120) == 120);
static_assert(offsetof(NVMData, PowerOffTime) == 122);
static_assert(offsetof(NVMData, byReserved124) == 124);

static_assert(sizeof(NVMInitData) == kNvmInitDataSize);
static_assert(offsetof(NVMInitData, SN) == 4);
static_assert(offsetof(NVMInitData, EN) == 28);
static_assert(offsetof(NVMInitData, CSIC_Code) == 44);
static_assert(offsetof(NVMInitData, CCDType) == 47);
static_assert(offsetof(NVMInitData, MacAddress) == 48);
static_assert(offsetof(NVMInitData, FunctionCode) == 54);

// The qualifiers of the NVRAM write (SEND 0x85) the library uses; what the device stores for
// each is the device's business.
inline constexpr WORD NVM_WRITE_GENERAL = 0;  // WriteNVMData and the model-name repair
inline constexpr WORD NVM_WRITE_17 = 17;
inline constexpr WORD NVM_WRITE_18 = 18;
inline constexpr WORD NVM_WRITE_19 = 19;
inline constexpr WORD NVM_WRITE_20 = 20;  // initialisation, test, edge data, clearing

// The local date that InitializeNVM writes as the birth date: the machine's local time
// unless a test has set another source. An empty function puts the machine's back.
void SetNvmDateSource(std::function<plat::SystemTime()> source);
plat::SystemTime NvmLocalDate();

// One named field of an NVRAM record layout; the numbers of more than one byte travel
// big-endian.
struct NvmField {
  enum Kind : BYTE { Number, Text };
  const char* name;
  std::size_t offset;
  std::size_t width;  // bytes
  Kind kind = Number;
};

// Where a record layout keeps the values SetNVRAMValue sets by tag outside the fields every
// layout shares (bytes 0-71): a width of 0 when the layout has no such field.
struct NvmTagFields {
  struct Place {
    std::size_t offset = 0;
    std::size_t width = 0;
  };
  Place formalName;    // tag 1, text
  Place identifyInfo;  // tag 2, text
  Place rollerCount;   // tag 9, 32-bit
  Place byte119;       // tag 14, one byte
  Place byte120;       // tag 15, one byte
};
// The fields of this engine's own record.
inline constexpr NvmTagFields kNvmTagFields = {{offsetof(NVMData, FormalName), sizeof(NVMData::FormalName)},
                                               {offsetof(NVMData, IdentifyInfo), sizeof(NVMData::IdentifyInfo)},
                                               {offsetof(NVMData, RollerCount), sizeof(NVMData::RollerCount)},
                                               {offsetof(NVMData, byValue119), 1},
                                               {offsetof(NVMData, byValue120), 1}};

// Every layout begins with the same fields up to PowerSavingTime (bytes 0-71); own names
// the layout's fields after them.
// A record of such a layout between engine and host byte order, in place.
void NvmFieldsToHostOrder(BYTE* record, std::span<const NvmField> own);
void NvmFieldsToEngineOrder(BYTE* record, std::span<const NvmField> own);
// Logs the shared and the own fields of a record in host order at level 6, under the
// heading and followed by a line of equals signs.
void LogNvmFields(const char* heading, const BYTE* record, std::span<const NvmField> own);

// The record between host and engine byte order, in place (either direction: every
// multi-byte field is turned round).
void NvmToHostOrder(NVMData& record);
void NvmToEngineOrder(NVMData& record);
