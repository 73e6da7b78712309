// The scanner class of an OEM customer's model of family 1: its own 128-byte NVRAM record
// (multi-byte fields big-endian on the device) and edge values written straight into it.
#pragma once

#include <cstddef>

#include "devcore/families/Z3.h"

#pragma pack(push, 1)

// The OEM model's NVRAM record in host order. A field's byte offset is also its NVRAM
// address for the address command.
struct KSVNVMData {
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
  char SN[24];
  WORD PowerSavingTime;
  BYTE PowerSupplyContol;
  BYTE RegionCode;
  BYTE CountryCode;
  BYTE KSVReserved2;
  WORD LeadingEdgeFletbedShipment;
  WORD SideEdgeFletbedShipment;
  WORD LeadingEdgeADFFrontPageShipment;
  WORD SideEdgeADFFrontPageShipment;
  DWORD PickRollerScanCount;
  BYTE MultiPageDetec;
  BYTE Reserved1;
  WORD ADFExtraLength;
  BYTE Reserved[36];
};

#pragma pack(pop)

static_assert(sizeof(KSVNVMData) == 128);
static_assert(offsetof(KSVNVMData, LeadingEdgeFlatbed) == 16);
static_assert(offsetof(KSVNVMData, BornMonth) == 28);
static_assert(offsetof(KSVNVMData, VerticalMagnification) == 40);
static_assert(offsetof(KSVNVMData, CCDType) == 44);
static_assert(offsetof(KSVNVMData, SN) == 46);
static_assert(offsetof(KSVNVMData, PowerSavingTime) == 70);
static_assert(offsetof(KSVNVMData, PowerSupplyContol) == 72);
static_assert(offsetof(KSVNVMData, RegionCode) == 73);
static_assert(offsetof(KSVNVMData, CountryCode) == 74);
static_assert(offsetof(KSVNVMData, LeadingEdgeFletbedShipment) == 76);
static_assert(offsetof(KSVNVMData, SideEdgeADFFrontPageShipment) == 82);
static_assert(offsetof(KSVNVMData, PickRollerScanCount) == 84);
static_assert(offsetof(KSVNVMData, MultiPageDetec) == 88);
static_assert(offsetof(KSVNVMData, ADFExtraLength) == 90);
static_assert(offsetof(KSVNVMData, Reserved) == 92);

// The values a fresh record starts with.
inline constexpr WORD kKsvInitialPowerSavingTime = 15;
inline constexpr BYTE kKsvInitialPowerSupplyControl = 1;
inline constexpr BYTE kKsvInitialMultiPageDetect = 1;
inline constexpr WORD kKsvInitialADFExtraLength = 6515;

class CKSV : public CZ3 {
 public:
  CKSV();
  BOOL Read_NVM_Data(NVMData* pData) override;
  BOOL Write_NVM_Data(const NVMData* pData, WORD wQualifier) override;
  BOOL Initialize_NVM(const NVMInitData* pRequest) override;
  BOOL Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) override;
};
