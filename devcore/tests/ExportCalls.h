// Calls of the library's exports for the tests that run every export: those that reach an
// operation of the scanner object and those that answer TRUE without one.
#pragma once

#include <functional>
#include <vector>

#include "devcore/exports/DriverExports.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/records/ScannerRecords.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"

namespace devcoretest {

// Calls of every export that reaches an operation, with arguments that would be valid.
struct ExportCall {
  // The key under which ExportStatesTest finds the export's expected row, so it must match that
  // row's name exactly and occur once: the row is erased after its call, and a second call of the
  // same name would find none. Names beginning with ReadScan, and StartScan itself, are skipped
  // there.
  const char* name;
  // Runs the export when invoked, not when the list is built, so a test can first put the scanner
  // in the state it wants.
  std::function<BOOL()> call;
};

// The arguments are static because the lambdas run after this function has returned. Every list it
// returns therefore points at the same storage, and what one export writes there is still present
// when a later one reads it.
inline std::vector<ExportCall> OperationExportCalls() {
  // Shared by most calls and viewed as whichever record the export takes. It starts zeroed, but a
  // write such as WriteNVMData may send what an earlier read left here, so reordering the list can
  // change the data sent.
  static BYTE buffer[4096];
  // SetGamma16BitTable is called with 0 and 256, so the array has to hold 256 words, which is 512
  // bytes.
  static WORD words[256];
  static DWORD dwords[16];
  // The characters after the x are zero, so the text is terminated. ReadFaxImage gets this same
  // array for both of its arguments.
  static char text[256] = "x";
  // Static storage starts out zeroed, so SetScanParameter is given a record with no page set up.
  static ScanParam param;
  // Filled by position, so the order of the record's fields matters here. The 16 is the same
  // length the plain ReadScan call asks for.
  static IO_Status io{buffer, 16, 0, 0};
  // The lambda runs once, on the first call of the function. It needs no capture because buffer is
  // static, and the pointer it stores stays valid in the returned copy.
  static IO_Status2 io2 = [] {
    // The empty braces zero every field that is not set below.
    IO_Status2 record{};
    // This record carries its own size, taken from the type so that it follows any change of the
    // fields.
    record.dwSize = sizeof record;
    record.pBuffer = buffer;
    record.dwBufferSize = 16;
    return record;
  }();
  static ButtonInfo button{};
  // A new entry here also needs a row in Rows() of ExportStatesTest, which fails both for a call
  // without a row and for a row without a call.
  return {
      {"GetScannerAbility", [] { return GetScannerAbility(reinterpret_cast<ScannerAbility*>(buffer)); }},
      {"GetScannerAbilityEx", [] { return GetScannerAbilityEx(reinterpret_cast<ScannerAbilityEx*>(buffer)); }},
      {"GetLogicalScannerAbility",
       [] { return GetLogicalScannerAbility(reinterpret_cast<ScannerAbility*>(buffer), 1); }},
      {"GetLogicalScannerAbilityEx",
       [] { return GetLogicalScannerAbilityEx(reinterpret_cast<ScannerAbilityEx*>(buffer), 1); }},
      {"GeneralOperation", [] { return GeneralOperation(1, 2, 3, 4, buffer); }},
      {"SetScanParameter", [] { return SetScanParameter(&param); }},
      {"SetGammaTable", [] { return SetGammaTable(buffer, 0, 256); }},
      {"SetGamma16BitTable", [] { return SetGamma16BitTable(words, 0, 256); }},
      {"GetADFStatus", [] { return GetADFStatus(buffer); }},
      {"StartScanJob", [] { return StartScanJob(); }},
      {"EndScanJob", [] { return EndScanJob(); }},
      {"StartScan", [] { return StartScan(); }},
      {"ReadScan", [] { return ReadScan(0, buffer, 16); }},
      {"ReadScanEx", [] { return ReadScanEx(&io); }},
      {"ReadScanEx2", [] { return ReadScanEx2(&io2); }},
      {"DoCancel", [] { return DoCancel(); }},
      {"StopScan", [] { return StopScan(); }},
      {"SetPowerSaveTime", [] { return SetPowerSaveTime(15); }},
      {"SetSpeedMode", [] { return SetSpeedMode(0); }},
      {"GetLightStatus", [] { return GetLightStatus(buffer); }},
      {"LampOn", [] { return LampOn(); }},
      {"LampOff", [] { return LampOff(); }},
      {"DetectOtherAccessories", [] { return DetectOtherAccessories(buffer, 8); }},
      {"SwitchStrip", [] { return SwitchStrip(1); }},
      {"TuneScanLength", [] { return TuneScanLength(1, 10, 2); }},
      {"GetBackgroundRaster", [] { return GetBackgroundRaster(buffer, 16); }},
      {"SendUltraSonicConcernArea", [] { return SendUltraSonicConcernArea(words); }},
      {"ManageIntelligentMultiFeedData", [] { return ManageIntelligentMultiFeedData(1, 4, dwords); }},
      {"ResetIntelligentMultiFeedData", [] { return ResetIntelligentMultiFeedData(); }},
      {"Send2DConvolutionFilter", [] { return Send2DConvolutionFilter(1, buffer); }},
      {"ReadNVMData", [] { return ReadNVMData(reinterpret_cast<NVMData*>(buffer)); }},
      {"WriteNVMData", [] { return WriteNVMData(reinterpret_cast<NVMData*>(buffer)); }},
      {"InitializeNVM", [] { return InitializeNVM(reinterpret_cast<NVMInitData*>(buffer)); }},
      {"TestNVM", [] { return TestNVM(); }},
      {"SetNVRAMValue", [] { return SetNVRAMValue(buffer, 4, 1); }},
      {"ReadEndorserNVMData", [] { return ReadEndorserNVMData(buffer); }},
      {"ReadPushButton", [] { return ReadPushButton(buffer, 0, 0, 0); }},
      {"InitialButton", [] { return InitialButton(&button); }},
      {"ReadLcdInformation", [] { return ReadLcdInformation(buffer); }},
      {"ReadAppList", [] { return ReadAppList(dwords); }},
      {"SendAppList", [] { return SendAppList(1); }},
      {"SendApplistAndCheckSum", [] { return SendApplistAndCheckSum(16, buffer); }},
      {"SendApplistKey", [] { return SendApplistKey(); }},
      {"ReadBackupInfo", [] { return ReadBackupInfo(buffer); }},
      {"ReadBackupData", [] { return ReadBackupData(buffer, 16); }},
      {"SendBackupDataFinishedEvent", [] { return SendBackupDataFinishedEvent(1); }},
      {"ReadLEDNumber", [] { return ReadLEDNumber(buffer); }},
      {"SetLEDNumber", [] { return SetLEDNumber(1); }},
      {"SetMemberOfStructure", [] { return SetMemberOfStructure(1, 2, buffer, 4, dwords); }},
      {"SendEdgeData", [] { return SendEdgeData(reinterpret_cast<EdgeData*>(buffer), 0); }},
      {"ReadEdgeData", [] { return ReadEdgeData(buffer, 0); }},
      {"SendFinishCmd", [] { return SendFinishCmd(); }},
      {"ReadUltraSonicRawData", [] { return ReadUltraSonicRawData(buffer, 16); }},
      {"GetRawDataInfo", [] { return GetRawDataInfo(reinterpret_cast<RawDataInfo*>(buffer)); }},
      {"SendControlRawData", [] { return SendControlRawData(buffer, 1); }},
      {"SendRawDataControl", [] { return SendRawDataControl(reinterpret_cast<RawDataControl*>(buffer)); }},
      {"ShadingCalibration", [] { return ShadingCalibration(1); }},
      {"ReadFlashRAMInfo", [] { return ReadFlashRAMInfo(reinterpret_cast<FlashRAMInfo*>(buffer)); }},
      {"ReadFlashRAMData", [] { return ReadFlashRAMData(buffer, 16, 0); }},
      {"WriteFlashRAMData", [] { return WriteFlashRAMData(buffer, 16, 0); }},
      {"MFPReadFlashRAMInfo", [] { return MFPReadFlashRAMInfo(buffer); }},
      {"MFPReadFlashRAMData", [] { return MFPReadFlashRAMData(0, buffer, 16); }},
      {"MFPWriteFlashRAMData", [] { return MFPWriteFlashRAMData(0, buffer, 16); }},
      {"ReadRawData", [] { return ReadRawData(buffer, 16); }},
      {"GetLCD_String", [] { return GetLCD_String(text, buffer); }},
      {"SetLCD_String", [] { return SetLCD_String(text, 1); }},
      {"SetConvolution", [] { return SetConvolution(1, 2, 3, 4, 5, 6); }},
      {"DetectFirmwareStatus", [] { return DetectFirmwareStatus(buffer); }},
      {"DownLoadFirmware", [] { return DownLoadFirmware(text); }},
      {"SetControlPanelParm", [] { return SetControlPanelParm(0, 1); }},
      {"GetControlPanelParm", [] { return GetControlPanelParm(0, buffer); }},
      {"SendAsicRegister", [] { return SendAsicRegister(0x10, 1); }},
      {"WriteAsicRegister", [] { return WriteAsicRegister(0x10, 1); }},
      {"ReadAsicRegister", [] { return ReadAsicRegister(0x10, buffer); }},
      {"GetFirmwareVersion", [] { return GetFirmwareVersion(buffer); }},
      {"ReadFaxImage", [] { return ReadFaxImage(text, text); }},
      {"SendFaxBoardData", [] { return SendFaxBoardData(1, 16, buffer); }},
      {"SendPowerOffTime", [] { return SendPowerOffTime(30); }},
  };
}

// The exports that answer TRUE without reaching an operation.
inline std::vector<ExportCall> FixedAnswerExportCalls() {
  // These have no row in ExportStatesTest and must not be given one, since that test walks only
  // the operation calls and would report the row as having no call.
  return {
      {"DoCalibration", [] { return DoCalibration(1, 2, 8); }},
      {"ResetScanner", [] { return ResetScanner(); }},
      {"SetPrintPortMode", [] { return SetPrintPortMode(); }},
      {"SetBatchScanParameter", [] { return SetBatchScanParameter(); }},
      {"ResetPushButton", [] { return ResetPushButton(); }},
      {"CheckPushButton",
       [] {
         // Starts at a value other than 131, so that only the export itself can make the
         // comparison true.
         WORD value = 0;
         // Folds the answer and the value written into one result: a FALSE answer skips the
         // comparison, and TRUE with any value but 131 still counts as FALSE.
         return CheckPushButton(&value) && value == 131;
       }},
  };
}

}  // namespace devcoretest
