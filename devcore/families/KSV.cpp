// The OEM model's NVRAM record and edge values.
#include "devcore/families/KSV.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "devcore/os/DebugLog.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/scanner/DeviceAccess.h"
#include "devcore/scanner/Nvram.h"

namespace {

// All 128 bytes go in one transfer. The NVMData pointers of the read and write below are treated
// as raw bytes of this length, so a caller's buffer must hold at least that many.
constexpr DWORD kRecordSize = sizeof(KSVNVMData);

// The record's own fields after those every layout shares; the write logs them up to
// PickRollerScanCount.
constexpr NvmField kKsvFields[] = {
    {"PowerSupplyContol", 72, 1},
    {"RegionCode", 73, 1},
    {"CountryCode", 74, 1},
    {"KSVReserved2", 75, 1},
    {"LeadingEdgeFletbedShipment", 76, 2},
    {"SideEdgeFletbedShipment", 78, 2},
    {"LeadingEdgeADFFrontPageShipment", 80, 2},
    {"SideEdgeADFFrontPageShipment", 82, 2},
    {"PickRollerScanCount", 84, 4},
    {"MultiPageDetec", 88, 1},
    {"Reserved1", 89, 1},
    {"ADFExtraLength", 90, 2},
};
constexpr std::size_t kLoggedOnWrite = 9;  // up to PickRollerScanCount
// Entry 8, the ninth, must sit at offset 84. A row inserted above it without raising the count
// stops the build instead of cutting the write's log short.
static_assert(kKsvFields[kLoggedOnWrite - 1].offset == offsetof(KSVNVMData, PickRollerScanCount));

// The values set by tag where this record keeps them: the pick roller's count for the roller
// count; no model name, identify text or bytes 119 and 120.
constexpr NvmTagFields kKsvTagFields = {{}, {}, {offsetof(KSVNVMData, PickRollerScanCount), 4}, {}, {}};

// Stops at the first NUL or at the field's width, so a text that fills its field without a
// terminator is not read past its end.
std::string Text(const char* text, std::size_t width) {
  return std::string(text, static_cast<std::size_t>(std::find(text, text + width, '\0') - text));
}

}  // namespace

// Set_NVRAM_Value finds the tagged values at this record's places.
CKSV::CKSV() { m_pNvramTagFields = &kKsvTagFields; }

BOOL CKSV::Read_NVM_Data(NVMData* pData) {
  return RunOperation([&] {
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKSV::Read_NVM_Data");
    auto* record = reinterpret_cast<BYTE*>(pData);
    // The device data lands directly in the caller's buffer, so its former contents are lost from
    // here on, even when the read fails.
    std::memset(record, 0, kRecordSize);
    if (!pScannerIO->SetReadCmd(cdb::kDataTypeNvram, record, kRecordSize, 0, cdb::kRecordQualifier, 0, 0, 1))
      return false;
    // Converted in place and only after a successful read, before the log, so that the log and the
    // caller both see host values: count bytes 00 00 01 02 become 258.
    NvmFieldsToHostOrder(record, kKsvFields);
    LogNvmFields("============= Read NVM Data ============", record, kKsvFields);
    return true;
  });
}

BOOL CKSV::Write_NVM_Data(const NVMData* pData, WORD wQualifier) {
  return RunOperation([&] {
    Require(pData != nullptr, STATUS_INVALID_PARAMETER);
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKSV::Write_NVM_Data");
    // The caller's record is const and stays in host order; the byte swap below works on this
    // copy.
    BYTE record[kRecordSize];
    std::memcpy(record, pData, sizeof record);
    // Logged before the swap, while the multi-byte values still read correctly on the host.
    LogNvmFields("============= Write NVM Data ============", record,
                 std::span<const NvmField>(kKsvFields).first(kLoggedOnWrite));
    NvmFieldsToEngineOrder(record, kKsvFields);
    return pScannerIO->SetSendCmd(cdb::kDataTypeNvramWrite, record, sizeof record, 0, wQualifier, 0, 0, 1);
  });
}

// A fresh record: today's birth date, the caller's serial number, region and country, the
// calibration values of the record found, every counter zero.
BOOL CKSV::Initialize_NVM(const NVMInitData* pRequest) {
  const BOOL result = RunOperation([&] {
    Require(pRequest != nullptr, STATUS_INVALID_PARAMETER);
    // Only the bytes the caller says it has, and no more than the request's own.
    NVMInitData request{};
    // Whatever lies beyond DataSize stays zero from the initialization above. A short request
    // therefore writes zeros for the fields it leaves out, such as RegionCode or CountryCode.
    std::memcpy(&request, pRequest, std::min<std::size_t>(pRequest->DataSize, kNvmInitDataSize));
    DebugPrint(pDebugLog, 1, "CKSV::Initialize_NVM, DataSize=%d", pRequest->DataSize);
    DebugPrint(pDebugLog, 1, "pNvmData->SN=%s", Text(request.SN, sizeof request.SN));
    DebugPrint(pDebugLog, 1, "pNvmData->EN=%s", Text(request.EN, sizeof request.EN));
    DebugPrint(pDebugLog, 1, "pNvmData->CSIC_Code=%d", request.CSIC_Code);
    DebugPrint(pDebugLog, 1, "pNvmData->RegionCode=%d", request.RegionCode);
    DebugPrint(pDebugLog, 1, "pNvmData->CountryCode=%d", request.CountryCode);
    DebugPrint(pDebugLog, 1, "pNvmData->CCDType=%d", request.CCDType);
    const BYTE* mac = request.MacAddress;
    DebugPrint(pDebugLog, 1, "pNvmData->MacAddress=%02x-%02x-%02x-%02x-%02x-%02x", mac[0], mac[1], mac[2], mac[3],
               mac[4], mac[5]);

    // The values kept are those of the record the write replaces.
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    // Held from the read to the write, so the values carried over belong to the record being
    // replaced. Both calls take the device lock again inside this one, so it must allow nesting on
    // the same thread.
    DeviceLockScope lock(pAccCtrl.get(), "CKSV::Initialize_NVM");
    KSVNVMData old{};
    // Has to succeed before anything is written; otherwise the zeros in old would replace the
    // device's calibration values.
    RequireDone(Read_NVM_Data(reinterpret_cast<NVMData*>(&old)));
    KSVNVMData record{};
    const plat::SystemTime today = NvmLocalDate();
    record.BornMonth = today.month;
    record.BornDay = today.day;
    record.BornYear = today.year;
    record.LeadingEdgeFlatbed = old.LeadingEdgeFlatbed;
    record.SideEdgeFlatbed = old.SideEdgeFlatbed;
    record.LeadingEdgeADFFrontPage = old.LeadingEdgeADFFrontPage;
    record.SideEdgeADFFrontPage = old.SideEdgeADFFrontPage;
    record.LeadingEdgeADFRearPage = old.LeadingEdgeADFRearPage;
    record.SideEdgeADFRearPage = old.SideEdgeADFRearPage;
    record.VerticalMagnification = old.VerticalMagnification;
    record.HorizontalMagnification = old.HorizontalMagnification;
    record.CCDType = old.CCDType;
    record.ScanSpeed = old.ScanSpeed;
    record.LeadingEdgeFletbedShipment = old.LeadingEdgeFletbedShipment;
    record.SideEdgeFletbedShipment = old.SideEdgeFletbedShipment;
    record.LeadingEdgeADFFrontPageShipment = old.LeadingEdgeADFFrontPageShipment;
    record.SideEdgeADFFrontPageShipment = old.SideEdgeADFFrontPageShipment;
    std::memcpy(record.SN, request.SN, sizeof record.SN);
    record.PowerSavingTime = kKsvInitialPowerSavingTime;
    record.PowerSupplyContol = kKsvInitialPowerSupplyControl;
    record.RegionCode = request.RegionCode;
    record.CountryCode = request.CountryCode;
    record.MultiPageDetec = kKsvInitialMultiPageDetect;
    record.ADFExtraLength = kKsvInitialADFExtraLength;
    // The record is handed over in host order, since Write_NVM_Data does the swap; swapping here
    // too would undo it.
    return Write_NVM_Data(reinterpret_cast<const NVMData*>(&record), NVM_WRITE_20) != 0;
  });
  DebugPrint(pDebugLog, 1, "CKSV::Initialize_NVM=%d", result);
  return result;
}

// Writes one pair of edge values in two commands, first the NVRAM address, then four bytes of
// data. The scan method selects both the address and the pair; an unknown method fails before the
// device is touched.
BOOL CKSV::Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) {
  if (pEdge == nullptr) {
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  // The edge record: FBLeading, FBLeftSide, ADF_Leading, ADF_ReverseLeading, ADF_Side,
  // ADF_ReverseSide.
  WORD edge[6] = {};
  std::memcpy(edge, pEdge, sizeof edge);
  WORD address = 0;
  WORD values[2] = {};
  switch (byScanMethod) {
    case 0:
      address = 16;
      values[0] = edge[0];
      values[1] = edge[1];
      break;
    // Method 1 takes ADF_Leading and ADF_Side, entries 2 and 4, to address 20. They fill bytes 20
    // to 23, which are LeadingEdgeADFFrontPage and SideEdgeADFFrontPage in KSVNVMData.
    case 1:
      address = 20;
      values[0] = edge[2];
      values[1] = edge[4];
      break;
    // The reverse-side values go to bytes 24 to 27, the rear page's leading and side edge.
    case 5:
      address = 24;
      values[0] = edge[3];
      values[1] = edge[5];
      break;
    default:
      gErrorCode = STATUS_NOT_SUPPORTED;
      return 0;
  }
  return RunOperation([&] {
    RequireBoundDevice(pScannerIO, pAccCtrl.get());
    DeviceLockScope lock(pAccCtrl.get(), "CKSV::Send_Edge_Data");
    BYTE at[2] = {static_cast<BYTE>(address >> 8), static_cast<BYTE>(address)};
    // The data command carries no address of its own, so it is sent only after this one succeeds,
    // and under the same lock.
    if (!pScannerIO->SetSendCmd(cdb::kDataTypeNvramAddress, at, sizeof at, 0, 0, 0, 0, 1)) {
      DebugPrint(pDebugLog, 1, "CKSV::Send_Edge_Data.%s error = %d", "Send address", gErrorCode.load());
      return false;
    }
    // These values bypass the field table, so they are put high byte first by hand: 258 goes out
    // as 01 02.
    BYTE data[4] = {static_cast<BYTE>(values[0] >> 8), static_cast<BYTE>(values[0]), static_cast<BYTE>(values[1] >> 8),
                    static_cast<BYTE>(values[1])};
    if (!pScannerIO->SetSendCmd(cdb::kDataTypeNvramWrite, data, sizeof data, 0, 0, 0, 0, 1)) {
      DebugPrint(pDebugLog, 1, "CKSV::Send_Edge_Data.%s error = %d", "Send edge", gErrorCode.load());
      return false;
    }
    return true;
  });
}
