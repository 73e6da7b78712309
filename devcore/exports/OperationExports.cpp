// The exports that each reach one operation of the scanner object: an entry line with the
// main arguments, the operation (FALSE without a scanner object) and an exit line with the
// result. A few only log and answer TRUE.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "devcore/exports/DriverExports.h"
#include "devcore/exports/ExportCall.h"
#include "devcore/transport/ScanModel.h"

namespace {

// Keeps the low 32 bits of a pointer, for the log's eight-digit form: 0x00007F1234567890 becomes
// 0x34567890. The result identifies a buffer in the log and cannot be turned back into a pointer.
DWORD Address(const void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

// The caller's scan parameters, field by field.

// The first entries of a gamma table, 16 to a line: at most 256, and no more than the table
// holds.
void LogGammaTable(const BYTE* table, WORD size) {
  // A size of 20 gives two log lines, entries 0 to 15 and then 16 to 19; the inner std::min ends
  // the second line early. A size of 0 logs nothing.
  const std::size_t count = std::min<std::size_t>(size, 256);
  for (std::size_t line = 0; line * 16 < count; ++line) {
    std::string text;
    for (std::size_t i = line * 16; i < std::min(count, line * 16 + 16); ++i) text += plat::format("%3d ", table[i]);
    DebugPrint(pDebugLog, 2, "%s", text);
  }
}

// The first data word of an intelligent multifeed transfer.
void LogMultiFeedWord(const DWORD* data, DWORD size) {
  // The size is in bytes, so a buffer of 3 bytes logs nothing and one of 4 is just enough for
  // data[0].
  if (data != nullptr && size >= sizeof(DWORD)) DebugPrint(pDebugLog, 1, "MultiFeedData[0] = 0x%08x", data[0]);
}

// The fixed answer of CheckPushButton; it does not depend on the scanner's state.
constexpr WORD kCheckPushButtonValue = 131;

}  // namespace

extern "C" {

// ---- abilities and general operation ----

BOOL GetScannerAbility(ScannerAbility* pAbility) { return GetLogicalScannerAbility(pAbility, 0); }

// Shorthand for index 0. The log shows the entry and exit lines of GetLogicalScannerAbilityEx, not
// this function's name.
BOOL GetScannerAbilityEx(ScannerAbilityEx* pAbilityEx) { return GetLogicalScannerAbilityEx(pAbilityEx, 0); }

// FALSE can mean that there is no scanner object, that the operation refused, or that an exception
// was caught. Of these, CallScanner itself sets gErrorCode just for the exception.
BOOL GetLogicalScannerAbility(ScannerAbility* pAbility, BYTE byIndex) {
  DebugPrint(pDebugLog, 1, "==> GetLogicalScannerAbility() index = %d", byIndex);
  // The lambda holds the parameters by reference. That works because ForwardToScanner runs it
  // before returning; an operation stored for later would need copies.
  return ForwardToScanner(1, "GetLogicalScannerAbility",
                          [&](CScanner& s) { return s.Get_Scanner_Ability(pAbility, byIndex); });
}

BOOL GetLogicalScannerAbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex) {
  DebugPrint(pDebugLog, 1, "==> GetLogicalScannerAbilityEx() index = %d", byIndex);
  return ForwardToScanner(1, "GetLogicalScannerAbilityEx",
                          [&](CScanner& s) { return s.Get_Scanner_AbilityEx(pAbilityEx, byIndex); });
}

BOOL GeneralOperation(BYTE byOp, WORD wTag, DWORD dwDataType, WORD wCount, void* pBuffer) {
  DebugPrint(pDebugLog, 1, "==> GeneralOperation() op = %d, tag = %d, type = %d, count = %d", byOp, wTag, dwDataType,
             wCount);
  // The buffer pointer is handed on as it came and is not logged, so the log shows what was asked
  // for but not the data.
  return ForwardToScanner(1, "GeneralOperation",
                          [&](CScanner& s) { return s.General_Operation(byOp, wTag, dwDataType, wCount, pBuffer); });
}

// ---- scanning ----

BOOL SetScanParameter(ScanParam* pScanParam) {
  DebugPrint(pDebugLog, 1, "==> SetScanParameter()");
  // The caller's values are logged before the operation, which receives the same structure and may
  // change it.
  if (pScanParam != nullptr) LogScanParamFields(*pScanParam, "AP.ScanParam.in  ", 2);
  // CallScanner is used here instead of ForwardToScanner because the page count has to be logged
  // between the operation and the exit line.
  const BOOL result = CallScanner([&](CScanner& s) { return s.Set_Scan_Parameter(pScanParam); });
  // Read after the operation, so it shows what the structure holds then. The line also appears
  // when the operation failed or there was no scanner object, and then proves nothing about
  // success.
  if (pScanParam != nullptr)
    DebugPrint(pDebugLog, 2, "AP.ScanParam.out byTotalPages   =%d", BYTE{pScanParam->byTotalPages});
  DebugPrint(pDebugLog, 1, "<== SetScanParameter=%d", result);
  return result;
}

BOOL SetGammaTable(BYTE* pTable, BYTE byColor, WORD wSize) {
  DebugPrint(pDebugLog, 1, "==> SetGammaTable() color = %d, size = %d", byColor, wSize);
  // The log reads the table before the scanner object is looked up, so the caller's table must
  // hold the smaller of wSize and 256 bytes even when the call ends in FALSE.
  if (pTable != nullptr) LogGammaTable(pTable, wSize);
  return ForwardToScanner(1, "SetGammaTable", [&](CScanner& s) { return s.Set_Gamma_Table(pTable, byColor, wSize); });
}

BOOL SetGamma16BitTable(WORD* pTable, BYTE byColor, WORD wSize) {
  DebugPrint(pDebugLog, 1, "==> SetGamma16BitTable() color = %d, size = %d", byColor, wSize);
  // Unlike SetGammaTable, the entries of this table are not logged, just its color and size.
  return ForwardToScanner(1, "SetGamma16BitTable",
                          [&](CScanner& s) { return s.Set_Gamma_16Bit_Table(pTable, byColor, wSize); });
}

BOOL GetADFStatus(BYTE* pbyStatus) {
  DebugPrint(pDebugLog, 1, "==> GetADFStatus()");
  return ForwardToScanner(1, "GetADFStatus", [&](CScanner& s) { return s.Get_ADF_Status(pbyStatus); });
}

BOOL StartScanJob() {
  DebugPrint(pDebugLog, 1, "==> StartScanJob()");
  // The job operations take no arguments and keep their state in the scanner object; the export
  // adds nothing but the log lines and the conversion of exceptions to FALSE.
  return ForwardToScanner(1, "StartScanJob", [](CScanner& s) { return s.Start_Scan_Job(); });
}

BOOL EndScanJob() {
  DebugPrint(pDebugLog, 1, "==> EndScanJob()");
  return ForwardToScanner(1, "EndScanJob", [](CScanner& s) { return s.End_Scan_Job(); });
}

BOOL StartScan() {
  DebugPrint(pDebugLog, 1, "==> StartScan()");
  return ForwardToScanner(1, "StartScan", [](CScanner& s) { return s.Start_Scan(); });
}

// The first argument is ignored. The caller learns just success or failure: the line and byte
// counts go to the log, so a caller that needs them uses ReadScanEx with its own IO_Status.
BOOL ReadScan(DWORD, BYTE* pBuffer, DWORD dwRequestSize) {
  DebugPrint(pDebugLog, 1, "==> ReadScan() req = %d, pBuffer=0x%08X", dwRequestSize, Address(pBuffer));
  // Both counts start at 0 here because ReadScanEx clears them inside the operation, which does
  // not run without a scanner object; the exit line below would otherwise print undefined values.
  IO_Status status{pBuffer, dwRequestSize, 0, 0};
  // Going through the export, not the scanner object, puts the entry and exit lines of ReadScanEx
  // between those of ReadScan in the log.
  const BOOL result = ReadScanEx(&status);
  DebugPrint(pDebugLog, 1, "<== ReadScan=%d, lines = %d, bytes = %d", result, DWORD{status.dwLineCount},
             DWORD{status.dwEffectiveSize});
  return result;
}

BOOL ReadScanEx(IO_Status* pIoStatus) {
  DebugPrint(pDebugLog, 1, "==> ReadScanEx() req = %d", pIoStatus != nullptr ? pIoStatus->dwRequestSize : 0);
  return ForwardToScanner(1, "ReadScanEx", [&](CScanner& s) {
    // The lambda has no declared return type, so its return statements must agree: this 0 is an
    // int, and Read_Scan_Ex has to return int as well. Changing one of them alone breaks the
    // build.
    if (pIoStatus == nullptr) return 0;
    // The counts are cleared before the read, so that values from the caller's previous block
    // cannot pass for the result of this one. Without a scanner object the lambda does not run and
    // the caller's old counts stay, so the BOOL must be checked first.
    pIoStatus->dwLineCount = 0;
    pIoStatus->dwEffectiveSize = 0;
    return s.Read_Scan_Ex(pIoStatus);
  });
}

BOOL ReadScanEx2(IO_Status2* pIoStatus2) {
  // The null test is needed here as well as in the lambda, because the entry line is written
  // before the operation is tried.
  DebugPrint(pDebugLog, 1, "==> ReadScanEx2() req = %d", pIoStatus2 != nullptr ? pIoStatus2->dwBufferSize : 0);
  return ForwardToScanner(1, "ReadScanEx2", [&](CScanner& s) {
    if (pIoStatus2 == nullptr) return 0;
    // As in ReadScanEx, the two result fields are cleared first; the other fields reach the
    // scanner as the caller set them.
    pIoStatus2->dwReturnedSize = 0;
    pIoStatus2->dwEffective = 0;
    return s.Read_Scan_Ex2(pIoStatus2);
  });
}

BOOL DoCancel() {
  DebugPrint(pDebugLog, 1, "==> DoCancel()");
  // DoCancel and StopScan reach two different operations of the scanner object, Do_Cancel and
  // Stop_Scan, so one cannot stand in for the other without reading both.
  return ForwardToScanner(1, "DoCancel", [](CScanner& s) { return s.Do_Cancel(); });
}

BOOL StopScan() {
  DebugPrint(pDebugLog, 1, "==> StopScan()");
  return ForwardToScanner(1, "StopScan", [](CScanner& s) { return s.Stop_Scan(); });
}

BOOL DoCalibration(BYTE byType, BYTE byMode, BYTE byBits) {
  // Calibration runs inside the scan job.
  DebugPrint(pDebugLog, 1, "==> DoCalibration() type = %d, mode = %d, bits = %d", byType, byMode, byBits);
  // The scanner object is not consulted, so the answer is TRUE even when there is none. The three
  // arguments serve the log alone.
  DebugPrint(pDebugLog, 1, "<== DoCalibration=%d", 1);
  return 1;
}

BOOL GetBackgroundRaster(BYTE* pBuffer, DWORD dwLength) {
  DebugPrint(pDebugLog, 1, "==> GetBackgroundRaster() length = %d", dwLength);
  // The buffer and its length are passed on unchecked at this level; a null buffer is a matter for
  // Get_Background_Raster.
  return ForwardToScanner(1, "GetBackgroundRaster",
                          [&](CScanner& s) { return s.Get_Background_Raster(pBuffer, dwLength); });
}

BOOL ResetScanner() {
  // The mark "<==>" stands for entry and exit in one line, used by the exports that do no work.
  // Like the two functions below, this one answers TRUE with or without a scanner object.
  DebugPrint(pDebugLog, 1, "<==> ResetScanner");
  return 1;
}

BOOL SetPrintPortMode() {
  DebugPrint(pDebugLog, 1, "<==> SetPrintPortMode");
  return 1;
}

BOOL SetBatchScanParameter() {
  DebugPrint(pDebugLog, 1, "<==> SetBatchScanParameter");
  return 1;
}

// ---- lamp, power, accessories and sensors ----

BOOL SetPowerSaveTime(WORD wMinutes) {
  DebugPrint(pDebugLog, 1, "==> SetPowerSaveTime() time = %d", wMinutes);
  // The entry line is already written at this point, so a call made without a scanner object still
  // leaves a full pair of lines, the second with result 0.
  return ForwardToScanner(1, "SetPowerSaveTime", [&](CScanner& s) { return s.Set_Power_Save_Time(wMinutes); });
}

BOOL SetSpeedMode(BYTE byMode) {
  DebugPrint(pDebugLog, 1, "==> SetSpeedMode() mode = %d", byMode);
  return ForwardToScanner(1, "SetSpeedMode", [&](CScanner& s) { return s.Set_Speed_Mode(byMode); });
}

BOOL GetLightStatus(BYTE* pbyStatus) {
  DebugPrint(pDebugLog, 1, "==> GetLightStatus()");
  return ForwardToScanner(1, "GetLightStatus", [&](CScanner& s) { return s.Get_Light_Status(pbyStatus); });
}

BOOL LampOn() {
  DebugPrint(pDebugLog, 1, "==> LampOn()");
  // Lamp_On serves both directions: 1 from here, 0 from LampOff.
  return ForwardToScanner(1, "LampOn", [](CScanner& s) { return s.Lamp_On(1); });
}

BOOL LampOff() {
  DebugPrint(pDebugLog, 1, "==> LampOff()");
  return ForwardToScanner(1, "LampOff", [](CScanner& s) { return s.Lamp_On(0); });
}

BOOL DetectOtherAccessories(BYTE* pData, WORD wLength) {
  DebugPrint(pDebugLog, 1, "==> DetectOtherAccessories() length = %d", wLength);
  // wLength is the sole statement of how large pData is, so it must match the caller's buffer.
  return ForwardToScanner(1, "DetectOtherAccessories",
                          [&](CScanner& s) { return s.Detect_Other_Accessories(pData, wLength); });
}

BOOL SwitchStrip(WORD wColor) {
  DebugPrint(pDebugLog, 1, "==> SwitchStrip() color = %d", wColor);
  return ForwardToScanner(1, "SwitchStrip", [&](CScanner& s) { return s.Switch_Strip(wColor); });
}

BOOL TuneScanLength(WORD wDirection, WORD wLines, BYTE byPortion) {
  DebugPrint(pDebugLog, 1, "==> TuneScanLength() direction = %d, lines = %d, portion = %d", wDirection, wLines,
             byPortion);
  // Three neighbouring integer arguments convert to each other silently, so a swapped order would
  // still compile; keep direction, lines, portion.
  return ForwardToScanner(1, "TuneScanLength",
                          [&](CScanner& s) { return s.Tune_Scan_Length(wDirection, wLines, byPortion); });
}

BOOL SendUltraSonicConcernArea(WORD* pArea) {
  DebugPrint(pDebugLog, 1, "==> SendUltraSonicConcernArea()");
  // This block serves the log alone. It needs the full area in memory: the header and then
  // wItemCount pairs of two DWORDs, 8 bytes a pair. A null pointer skips the block but is still
  // passed to the scanner object.
  if (pArea != nullptr) {
    UltraSonicAreaHeader header;
    // The header is copied out and not read through a cast pointer, because the caller's area is
    // typed as WORDs and need not be aligned for a wider type.
    std::memcpy(&header, pArea, sizeof header);
    DebugPrint(pDebugLog, 1, "SensorIndex = %d, ItemCount = %d", WORD{header.wSensorIndex}, WORD{header.wItemCount});
    // Positions are counted in bytes from the end of the header: pair 0 is at 0, pair 1 at 8, pair
    // 2 at 16. An item count of 0 logs the header line alone.
    const auto* positions = reinterpret_cast<const BYTE*>(pArea) + sizeof header;
    for (DWORD i = 0; i < header.wItemCount; ++i) {
      DWORD pair[2];
      // Copied for the same reason as the header: a DWORD read straight from WORD-aligned memory
      // could be misaligned.
      std::memcpy(pair, positions + i * sizeof pair, sizeof pair);
      DebugPrint(pDebugLog, 1, "Area[%d] = (%d, %d)", i, pair[0], pair[1]);
    }
  }
  return ForwardToScanner(1, "SendUltraSonicConcernArea",
                          [&](CScanner& s) { return s.Send_UltraSonic_Concern_Area(pArea); });
}

BOOL ManageIntelligentMultiFeedData(BYTE byMode, DWORD dwSize, DWORD* pData) {
  DebugPrint(pDebugLog, 1, "==> ManageIntelligentMultiFeedData() mode = %d, size = %d", byMode, dwSize);
  // For mode 1 the word is logged before the operation, as the caller supplied it; for mode 0 it
  // is logged afterwards, as the operation left it. Other modes log no data word.
  if (byMode == 1) LogMultiFeedWord(pData, dwSize);
  const BOOL result =
      CallScanner([&](CScanner& s) { return s.Manage_Intelligent_MultiFeed_Data(byMode, dwSize, pData); });
  // This runs whatever the result was, so after a failure the logged word may be just what the
  // buffer held before. It also has to come before the exit line, which is why ForwardToScanner is
  // not used.
  if (byMode == 0) LogMultiFeedWord(pData, dwSize);
  DebugPrint(pDebugLog, 1, "<== ManageIntelligentMultiFeedData=%d", result);
  return result;
}

BOOL ResetIntelligentMultiFeedData() {
  DebugPrint(pDebugLog, 1, "==> ResetIntelligentMultiFeedData()");
  return ForwardToScanner(1, "ResetIntelligentMultiFeedData",
                          [](CScanner& s) { return s.Reset_Intelligent_MultiFeed_Data(); });
}

BOOL Send2DConvolutionFilter(BYTE byEnable, BYTE* pFilter) {
  DebugPrint(pDebugLog, 1, "==> Send2DConvolutionFilter() enable = %d", byEnable);
  // byEnable and pFilter travel together, and the filter's contents are not logged. Whether a null
  // filter is acceptable is decided in Send_2D_Convolution_Filter.
  return ForwardToScanner(1, "Send2DConvolutionFilter",
                          [&](CScanner& s) { return s.Send_2D_Convolution_Filter(byEnable, pFilter); });
}

BOOL ReadUltraSonicRawData(BYTE* pBuffer, DWORD dwSize) {
  DebugPrint(pDebugLog, 1, "==> ReadUltraSonicRawData() size = %d", dwSize);
  // dwSize counts the caller's buffer and is passed on without a limit of its own.
  return ForwardToScanner(1, "ReadUltraSonicRawData",
                          [&](CScanner& s) { return s.Read_UltraSonic_Raw_Data(pBuffer, dwSize); });
}

BOOL SendPowerOffTime(WORD wMinutes) {
  DebugPrint(pDebugLog, 1, "==> SendPowerOffTime() time = %d", wMinutes);
  return ForwardToScanner(1, "SendPowerOffTime", [&](CScanner& s) { return s.Send_Power_Off_Time(wMinutes); });
}

// ---- NVRAM ----

BOOL ReadNVMData(NVMData* pData) {
  DebugPrint(pDebugLog, 1, "==> ReadNVMData()");
  return ForwardToScanner(1, "ReadNVMData", [&](CScanner& s) { return s.Read_NVM_Data(pData); });
}

BOOL WriteNVMData(NVMData* pData) {
  DebugPrint(pDebugLog, 1, "==> WriteNVMData()");
  // The second argument of Write_NVM_Data is fixed at 0 here, so callers of this export cannot
  // choose another value.
  return ForwardToScanner(1, "WriteNVMData", [&](CScanner& s) { return s.Write_NVM_Data(pData, 0); });
}

BOOL InitializeNVM(NVMInitData* pRequest) {
  DebugPrint(pDebugLog, 1, "==> InitializeNVM()");
  return ForwardToScanner(1, "InitializeNVM", [&](CScanner& s) { return s.Initialize_NVM(pRequest); });
}

BOOL TestNVM() {
  DebugPrint(pDebugLog, 1, "==> TestNVM()");
  return ForwardToScanner(1, "TestNVM", [](CScanner& s) { return s.Test_NVM(); });
}

BOOL SetNVRAMValue(void* pValue, DWORD dwSize, WORD wTag) {
  DebugPrint(pDebugLog, 1, "==> SetNVRAMValue() size = %d, tag = %d", dwSize, wTag);
  // The order is value, size, tag. Size and tag are both integers, so exchanging them would
  // compile without an error.
  return ForwardToScanner(1, "SetNVRAMValue", [&](CScanner& s) { return s.Set_NVRAM_Value(pValue, dwSize, wTag); });
}

BOOL ReadEndorserNVMData(void* pData) {
  DebugPrint(pDebugLog, 1, "==> ReadEndorserNVMData()");
  // The untyped pointer carries no size, so the caller has to provide as much room as
  // Read_Endorser_NVM_Data writes.
  return ForwardToScanner(1, "ReadEndorserNVMData", [&](CScanner& s) { return s.Read_Endorser_NVM_Data(pData); });
}

// ---- buttons ----

BOOL ReadPushButton(BYTE* pButtonState, DWORD, DWORD, DWORD) {
  DebugPrint(pDebugLog, 1, "==> ReadPushButton()");
  // The three unnamed DWORD parameters belong to the exported signature and are ignored; they have
  // to stay, since callers pass four arguments.
  return ForwardToScanner(1, "ReadPushButton", [&](CScanner& s) { return s.Read_Push_Button(pButtonState); });
}

BOOL InitialButton(ButtonInfo* pButton) {
  DebugPrint(pDebugLog, 1, "==> InitialButton()");
  // The result is kept in a variable so that the button count can be logged between the operation
  // and the exit line.
  const BOOL result = CallScanner([&](CScanner& s) { return s.Initial_Button(pButton); });
  // Read after the operation, so it is the count the structure holds then. After a failure it may
  // still be the caller's own value.
  if (pButton != nullptr) DebugPrint(pDebugLog, 1, "InitialButton.ButtonCount = %d", WORD{pButton->wButtonCount});
  DebugPrint(pDebugLog, 1, "<== InitialButton=%d", result);
  return result;
}

BOOL CheckPushButton(WORD* pwValue) {
  DebugPrint(pDebugLog, 1, "==> CheckPushButton()");
  // The scanner object is not asked. A null pointer is accepted and the answer is TRUE all the
  // same.
  if (pwValue != nullptr) *pwValue = kCheckPushButtonValue;
  DebugPrint(pDebugLog, 1, "<== CheckPushButton=%d", 1);
  return 1;
}

BOOL ResetPushButton() {
  DebugPrint(pDebugLog, 1, "<==> ResetPushButton");
  return 1;
}

// ---- the multifunction panel ----

BOOL ReadLcdInformation(void* pInfo) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> ReadLcdInformation()");
  // The panel exports pass kPanelLogLevel for the exit line as well as the entry line; with
  // different levels a log could show one without the other.
  return ForwardToScanner(kPanelLogLevel, "ReadLcdInformation",
                          [&](CScanner& s) { return s.Read_Lcd_Information(pInfo); });
}

BOOL ReadAppList(DWORD* pdwChecksum) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> ReadAppList()");
  // The checksum comes back through the pointer and is not logged here, whereas SendAppList logs
  // the one it sends.
  return ForwardToScanner(kPanelLogLevel, "ReadAppList", [&](CScanner& s) { return s.Read_App_List(pdwChecksum); });
}

BOOL SendAppList(DWORD dwChecksum) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SendAppList() checksum = 0x%08x", dwChecksum);
  return ForwardToScanner(kPanelLogLevel, "SendAppList", [&](CScanner& s) { return s.Send_App_List(dwChecksum); });
}

BOOL SendApplistAndCheckSum(WORD wTotalSize, void* pData) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SendApplistAndCheckSum() size = %d", wTotalSize);
  // wTotalSize is a WORD, so one call can describe at most 65535 bytes.
  return ForwardToScanner(kPanelLogLevel, "SendApplistAndCheckSum",
                          [&](CScanner& s) { return s.Send_App_list_And_CheckSum(wTotalSize, pData); });
}

BOOL SendApplistKey() {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SendApplistKey()");
  return ForwardToScanner(kPanelLogLevel, "SendApplistKey", [](CScanner& s) { return s.Send_App_list_Key(); });
}

BOOL ReadBackupInfo(void* pInfo) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> ReadBackupInfo()");
  return ForwardToScanner(kPanelLogLevel, "ReadBackupInfo", [&](CScanner& s) { return s.Read_Backup_Info(pInfo); });
}

BOOL ReadBackupData(BYTE* pData, DWORD dwSize) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> ReadBackupData() size = %d", dwSize);
  // The caller chooses the size; unlike ReadBackupInfo, whose pointer comes without one, the
  // operation is told how much room there is.
  return ForwardToScanner(kPanelLogLevel, "ReadBackupData",
                          [&](CScanner& s) { return s.Read_Backup_Data(pData, dwSize); });
}

BOOL SendBackupDataFinishedEvent(DWORD dwData) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SendBackupDataFinishedEvent() data = %d", dwData);
  return ForwardToScanner(kPanelLogLevel, "SendBackupDataFinishedEvent",
                          [&](CScanner& s) { return s.Send_Backup_Data_FinishedEvent(dwData); });
}

BOOL ReadLEDNumber(BYTE* pbyNumber) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> ReadLEDNumber()");
  // The exported name and the scanner's differ here: ReadLEDNumber reaches Get_LED_Number.
  return ForwardToScanner(kPanelLogLevel, "ReadLEDNumber", [&](CScanner& s) { return s.Get_LED_Number(pbyNumber); });
}

BOOL SetLEDNumber(BYTE byNumber) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SetLEDNumber() number = %d", byNumber);
  return ForwardToScanner(kPanelLogLevel, "SetLEDNumber", [&](CScanner& s) { return s.Set_LED_Number(byNumber); });
}

BOOL GetLCD_String(char* pszString, BYTE* pbyLength) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> GetLCD_String()");
  // The length pointer goes on untouched: it is neither cleared nor logged, so its meaning on
  // entry and after a failure is set by Get_LCD_String.
  return ForwardToScanner(kPanelLogLevel, "GetLCD_String",
                          [&](CScanner& s) { return s.Get_LCD_String(pszString, pbyLength); });
}

BOOL SetLCD_String(char* pszString, BYTE byLength) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SetLCD_String() length = %d", byLength);
  // The length travels separately as a BYTE, so at most 255 can be given. The string itself is not
  // logged.
  return ForwardToScanner(kPanelLogLevel, "SetLCD_String",
                          [&](CScanner& s) { return s.Set_LCD_String(pszString, byLength); });
}

BOOL SetConvolution(BYTE byCoef1, BYTE byCoef2, BYTE byCoef3, BYTE byCoef4, BYTE byCoef5, BYTE byScale) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SetConvolution() %d, %d, %d, %d, %d, scale = %d", byCoef1, byCoef2,
             byCoef3, byCoef4, byCoef5, byScale);
  return ForwardToScanner(kPanelLogLevel, "SetConvolution", [&](CScanner& s) {
    // Five coefficients and the scale are all BYTEs, so the compiler cannot notice a changed
    // order; it must match the signature of Set_Convolution.
    return s.Set_Convolution(byCoef1, byCoef2, byCoef3, byCoef4, byCoef5, byScale);
  });
}

BOOL DetectFirmwareStatus(void* pStatus) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> DetectFirmwareStatus()");
  return ForwardToScanner(kPanelLogLevel, "DetectFirmwareStatus",
                          [&](CScanner& s) { return s.Detect_Firmware_Status(pStatus); });
}

BOOL DownLoadFirmware(char* pszFileName) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> DownLoadFirmware()");
  // The file name is not logged, so the log alone does not tell which file was used.
  return ForwardToScanner(kPanelLogLevel, "DownLoadFirmware",
                          [&](CScanner& s) { return s.Download_Firmware(pszFileName); });
}

BOOL SetControlPanelParm(BYTE byIndex, BYTE byValue) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SetControlPanelParm() index = %d, value = %d", byIndex, byValue);
  return ForwardToScanner(kPanelLogLevel, "SetControlPanelParm",
                          [&](CScanner& s) { return s.Set_ControlPanel_Parm(byIndex, byValue); });
}

BOOL GetControlPanelParm(BYTE byIndex, BYTE* pbyValue) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> GetControlPanelParm() index = %d", byIndex);
  // The value read is not logged; the exit line reports just whether the operation succeeded.
  return ForwardToScanner(kPanelLogLevel, "GetControlPanelParm",
                          [&](CScanner& s) { return s.Get_ControlPanel_Parm(byIndex, pbyValue); });
}

BOOL SendAsicRegister(WORD wAddress, BYTE byValue) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SendAsicRegister() address = 0x%04x, value = 0x%02x", wAddress, byValue);
  return ForwardToScanner(kPanelLogLevel, "SendAsicRegister",
                          [&](CScanner& s) { return s.Send_Asic_Register(wAddress, byValue); });
}

BOOL WriteAsicRegister(WORD wAddress, BYTE byValue) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> WriteAsicRegister() address = 0x%04x, value = 0x%02x", wAddress, byValue);
  // Forwards to the other export, so one write leaves two entry lines and a single exit line,
  // which carries the name SendAsicRegister. Searching the log for an exit line of
  // WriteAsicRegister finds nothing.
  return SendAsicRegister(wAddress, byValue);
}

BOOL ReadAsicRegister(WORD wAddress, BYTE* pbyValue) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> ReadAsicRegister() address = 0x%04x", wAddress);
  return ForwardToScanner(kPanelLogLevel, "ReadAsicRegister",
                          [&](CScanner& s) { return s.Read_Asic_Register(wAddress, pbyValue); });
}

BOOL GetFirmwareVersion(void* pVersion) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> GetFirmwareVersion()");
  return ForwardToScanner(kPanelLogLevel, "GetFirmwareVersion",
                          [&](CScanner& s) { return s.Get_Firmware_Version(pVersion); });
}

BOOL ReadFaxImage(char* pszPath, char* pszName) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> ReadFaxImage()");
  // Both strings are handed over as writable pointers and neither is logged.
  return ForwardToScanner(kPanelLogLevel, "ReadFaxImage",
                          [&](CScanner& s) { return s.Read_Fax_Image(pszPath, pszName); });
}

BOOL SendFaxBoardData(WORD wType, DWORD dwLength, void* pData) {
  DebugPrint(pDebugLog, kPanelLogLevel, "==> SendFaxBoardData() type = %d, length = %d", wType, dwLength);
  // Type, length and data go on in the order of the export; dwLength must not exceed what pData
  // holds.
  return ForwardToScanner(kPanelLogLevel, "SendFaxBoardData",
                          [&](CScanner& s) { return s.Send_Fax_Board_Data(wType, dwLength, pData); });
}

// ---- structures, edges, raw data and flash ----

BOOL SetMemberOfStructure(DWORD dwStructure, DWORD dwMember, void* pData, DWORD dwLength, DWORD* pdwTransferred) {
  DebugPrint(pDebugLog, 1, "==> SetMemberOfStructure() structure = %d, member = %d, length = %d", dwStructure, dwMember,
             dwLength);
  return ForwardToScanner(1, "SetMemberOfStructure", [&](CScanner& s) {
    // pdwTransferred is not cleared here, unlike the counts in ReadScanEx; a caller that reads it
    // after FALSE may see its own old value.
    return s.Set_Member_Of_Structure(dwStructure, dwMember, pData, dwLength, pdwTransferred);
  });
}

BOOL SendEdgeData(EdgeData* pEdge, BYTE byScanMethod) {
  DebugPrint(pDebugLog, 1, "==> SendEdgeData() method = %d", byScanMethod);
  return ForwardToScanner(1, "SendEdgeData", [&](CScanner& s) { return s.Send_Edge_Data(pEdge, byScanMethod); });
}

BOOL ReadEdgeData(BYTE* pData, BYTE byScanMethod) {
  DebugPrint(pDebugLog, 1, "==> ReadEdgeData() method = %d", byScanMethod);
  // pData comes without a size, so the caller must know how much Read_Edge_Data writes for the
  // given method.
  return ForwardToScanner(1, "ReadEdgeData", [&](CScanner& s) { return s.Read_Edge_Data(pData, byScanMethod); });
}

BOOL SendFinishCmd() {
  DebugPrint(pDebugLog, 1, "==> SendFinishCmd()");
  return ForwardToScanner(1, "SendFinishCmd", [](CScanner& s) { return s.Send_Finish_Cmd(); });
}

BOOL GetRawDataInfo(RawDataInfo* pInfo) {
  DebugPrint(pDebugLog, 1, "==> GetRawDataInfo()");
  return ForwardToScanner(1, "GetRawDataInfo", [&](CScanner& s) { return s.Get_Raw_Data_Info(pInfo); });
}

BOOL SendControlRawData(void* pData, DWORD dwArgument) {
  DebugPrint(pDebugLog, 1, "==> SendControlRawData() argument = %d", dwArgument);
  // dwArgument is passed on uninterpreted, and the log shows it as a plain number.
  return ForwardToScanner(1, "SendControlRawData",
                          [&](CScanner& s) { return s.Send_Control_Raw_Data(pData, dwArgument); });
}

BOOL SendRawDataControl(RawDataControl* pControl) {
  DebugPrint(pDebugLog, 1, "==> SendRawDataControl()");
  return ForwardToScanner(1, "SendRawDataControl", [&](CScanner& s) { return s.Send_Raw_Data_Control(pControl); });
}

BOOL ShadingCalibration(BYTE byStatus) {
  DebugPrint(pDebugLog, 1, "==> ShadingCalibration() status = %d", byStatus);
  return ForwardToScanner(1, "ShadingCalibration", [&](CScanner& s) { return s.Shading_Calibration(byStatus); });
}

BOOL ReadFlashRAMInfo(FlashRAMInfo* pInfo) {
  DebugPrint(pDebugLog, 1, "==> ReadFlashRAMInfo()");
  return ForwardToScanner(1, "ReadFlashRAMInfo", [&](CScanner& s) { return s.Read_FlashRAM_Info(pInfo); });
}

BOOL ReadFlashRAMData(BYTE* pData, DWORD dwSize, BYTE byType) {
  DebugPrint(pDebugLog, 1, "==> ReadFlashRAMData() size = %d, type = %d", dwSize, byType);
  // The same argument order as WriteFlashRAMData: buffer, size, type. The two lines differ in the
  // operation alone, so take care when copying one to the other.
  return ForwardToScanner(1, "ReadFlashRAMData",
                          [&](CScanner& s) { return s.Read_FlashRAM_Data(pData, dwSize, byType); });
}

BOOL WriteFlashRAMData(BYTE* pData, DWORD dwSize, BYTE byType) {
  DebugPrint(pDebugLog, 1, "==> WriteFlashRAMData() size = %d, type = %d", dwSize, byType);
  return ForwardToScanner(1, "WriteFlashRAMData",
                          [&](CScanner& s) { return s.Write_FlashRAM_Data(pData, dwSize, byType); });
}

BOOL MFPReadFlashRAMInfo(void* pInfo) {
  DebugPrint(pDebugLog, 1, "==> MFPReadFlashRAMInfo()");
  return ForwardToScanner(1, "MFPReadFlashRAMInfo", [&](CScanner& s) { return s.MFP_Read_FlashRAMInfo(pInfo); });
}

BOOL MFPReadFlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize) {
  DebugPrint(pDebugLog, 1, "==> MFPReadFlashRAMData() address = 0x%08x, size = %d", dwAddress, dwSize);
  // The MFP pair takes an address before the buffer, where ReadFlashRAMData takes a type after the
  // size.
  return ForwardToScanner(1, "MFPReadFlashRAMData",
                          [&](CScanner& s) { return s.MFP_Read_FlashRAMData(dwAddress, pBuffer, dwSize); });
}

BOOL MFPWriteFlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize) {
  DebugPrint(pDebugLog, 1, "==> MFPWriteFlashRAMData() address = 0x%08x, size = %d", dwAddress, dwSize);
  return ForwardToScanner(1, "MFPWriteFlashRAMData",
                          [&](CScanner& s) { return s.MFP_Write_FlashRAMData(dwAddress, pBuffer, dwSize); });
}

BOOL ReadRawData(BYTE* pBuffer, DWORD dwLength) {
  DebugPrint(pDebugLog, 1, "==> ReadRawData() length = %d", dwLength);
  // The bytes read are not counted for the caller: TRUE or FALSE is the whole answer.
  return ForwardToScanner(1, "ReadRawData", [&](CScanner& s) { return s.Read_Raw_Data(pBuffer, dwLength); });
}

}  // extern "C"
