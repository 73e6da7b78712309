// The flat-C face of the device-core library FL5180.dll: the functions a front end binds by
// name. Each returns a truth value; the reason of a failure is read with GetScannerStatus.
// An export that reaches an operation of the scanner object returns FALSE, changing
// nothing, while there is no scanner object (InitializeDriver makes it).
#pragma once

#include "devcore/records/DevInfo.h"
#include "devcore/records/ScanParam.h"
#include "devcore/records/ScannerRecords.h"
#include "platform/base/Types.h"

#define FL5180_API __attribute__((visibility("default")))

extern "C" {

// ---- the driver's life ----
// Makes (or reuses) the scanner object for the selection and initialises it for its device;
// FALSE when no device is found.
FL5180_API BOOL InitializeDriver();
// Readies the scanner; without a scanner object first does what InitializeDriver does.
FL5180_API BOOL InitializeScanner();
// Deletes the scanner object (a running job is stopped), clears the selection and ends the
// platform object; always TRUE.
FL5180_API BOOL TerminateDriver();

// A new array of the devices found (flag 0: this product's only; 1: also one record per
// device-table row that no device matched; other values: every matched device), null when
// none; free it with DestroyDeviceList.
FL5180_API BOOL GetDeviceList(DevInfo** ppDevList, DWORD* pdwCount, DWORD dwFlag);
// Frees an array from GetDeviceList; null is allowed.
FL5180_API BOOL DestroyDeviceList(DevInfo* pDevList);
// Sets the selection string (a device's szDeviceName, or empty for the first scanner of this
// product). A string of more than 255 characters is refused and changes nothing.
FL5180_API BOOL SelectDevice(const char* pszDevice);
// Zero-fills length bytes at buffer and copies the first min(length, 256) bytes of the
// selection into them; a selection cut short has no terminator.
FL5180_API BOOL GetOperatingDeviceName(char* pszBuffer, DWORD dwLength);
// The device core's status: the last failure's code, or 0. GetScannerStatus reports values
// above 255 as 123. The first three arguments are not used.
FL5180_API BOOL GetScannerStatus(DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3, BYTE* pbyStatus);
FL5180_API BOOL GetScannerStatusEx(DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3, DWORD* pdwStatus);

// ---- abilities and general operation ----
FL5180_API BOOL GetScannerAbility(ScannerAbility* pAbility);
FL5180_API BOOL GetScannerAbilityEx(ScannerAbilityEx* pAbilityEx);
FL5180_API BOOL GetLogicalScannerAbility(ScannerAbility* pAbility, BYTE byIndex);
FL5180_API BOOL GetLogicalScannerAbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex);
FL5180_API BOOL GeneralOperation(BYTE byOp, WORD wTag, DWORD dwDataType, WORD wCount, void* pBuffer);

// ---- scanning ----
FL5180_API BOOL SetScanParameter(ScanParam* pScanParam);
FL5180_API BOOL SetGammaTable(BYTE* pTable, BYTE byColor, WORD wSize);
FL5180_API BOOL SetGamma16BitTable(WORD* pTable, BYTE byColor, WORD wSize);
FL5180_API BOOL GetADFStatus(BYTE* pbyStatus);
FL5180_API BOOL StartScanJob();
FL5180_API BOOL EndScanJob();
FL5180_API BOOL StartScan();
// Reads into buffer; the bytes and lines delivered are only logged.
FL5180_API BOOL ReadScan(DWORD dwUnused, BYTE* pBuffer, DWORD dwRequestSize);
FL5180_API BOOL ReadScanEx(IO_Status* pIoStatus);
FL5180_API BOOL ReadScanEx2(IO_Status2* pIoStatus2);
FL5180_API BOOL DoCancel();
FL5180_API BOOL StopScan();
FL5180_API BOOL DoCalibration(BYTE byType, BYTE byMode, BYTE byBits);  // logged only; TRUE
FL5180_API BOOL GetBackgroundRaster(BYTE* pBuffer, DWORD dwLength);
FL5180_API BOOL ResetScanner();           // TRUE
FL5180_API BOOL SetPrintPortMode();       // TRUE
FL5180_API BOOL SetBatchScanParameter();  // TRUE

// ---- lamp, power, accessories and sensors ----
FL5180_API BOOL SetPowerSaveTime(WORD wMinutes);
FL5180_API BOOL SetSpeedMode(BYTE byMode);
FL5180_API BOOL GetLightStatus(BYTE* pbyStatus);
FL5180_API BOOL LampOn();
FL5180_API BOOL LampOff();
FL5180_API BOOL DetectOtherAccessories(BYTE* pData, WORD wLength);
FL5180_API BOOL SwitchStrip(WORD wColor);
FL5180_API BOOL TuneScanLength(WORD wDirection, WORD wLines, BYTE byPortion);
FL5180_API BOOL SendUltraSonicConcernArea(WORD* pArea);
FL5180_API BOOL ManageIntelligentMultiFeedData(BYTE byMode, DWORD dwSize, DWORD* pData);
FL5180_API BOOL ResetIntelligentMultiFeedData();
FL5180_API BOOL Send2DConvolutionFilter(BYTE byEnable, BYTE* pFilter);
FL5180_API BOOL ReadUltraSonicRawData(BYTE* pBuffer, DWORD dwSize);
FL5180_API BOOL SendPowerOffTime(WORD wMinutes);

// ---- NVRAM ----
FL5180_API BOOL ReadNVMData(NVMData* pData);
FL5180_API BOOL WriteNVMData(NVMData* pData);
FL5180_API BOOL InitializeNVM(NVMInitData* pRequest);
FL5180_API BOOL TestNVM();
FL5180_API BOOL SetNVRAMValue(void* pValue, DWORD dwSize, WORD wTag);
FL5180_API BOOL ReadEndorserNVMData(void* pData);

// ---- buttons ----
FL5180_API BOOL ReadPushButton(BYTE* pButtonState, DWORD dwUnused1, DWORD dwUnused2, DWORD dwUnused3);
FL5180_API BOOL InitialButton(ButtonInfo* pButton);
FL5180_API BOOL CheckPushButton(WORD* pwValue);  // writes 131; TRUE
FL5180_API BOOL ResetPushButton();               // TRUE

// ---- the multifunction panel ----
FL5180_API BOOL ReadLcdInformation(void* pInfo);
FL5180_API BOOL ReadAppList(DWORD* pdwChecksum);
FL5180_API BOOL SendAppList(DWORD dwChecksum);
FL5180_API BOOL SendApplistAndCheckSum(WORD wTotalSize, void* pData);
FL5180_API BOOL SendApplistKey();
FL5180_API BOOL ReadBackupInfo(void* pInfo);
FL5180_API BOOL ReadBackupData(BYTE* pData, DWORD dwSize);
FL5180_API BOOL SendBackupDataFinishedEvent(DWORD dwData);
FL5180_API BOOL ReadLEDNumber(BYTE* pbyNumber);
FL5180_API BOOL SetLEDNumber(BYTE byNumber);
FL5180_API BOOL GetLCD_String(char* pszString, BYTE* pbyLength);
FL5180_API BOOL SetLCD_String(char* pszString, BYTE byLength);
FL5180_API BOOL SetConvolution(BYTE byCoef1, BYTE byCoef2, BYTE byCoef3, BYTE byCoef4, BYTE byCoef5, BYTE byScale);
FL5180_API BOOL DetectFirmwareStatus(void* pStatus);
FL5180_API BOOL DownLoadFirmware(char* pszFileName);
FL5180_API BOOL SetControlPanelParm(BYTE byIndex, BYTE byValue);
FL5180_API BOOL GetControlPanelParm(BYTE byIndex, BYTE* pbyValue);
FL5180_API BOOL SendAsicRegister(WORD wAddress, BYTE byValue);
FL5180_API BOOL WriteAsicRegister(WORD wAddress, BYTE byValue);
FL5180_API BOOL ReadAsicRegister(WORD wAddress, BYTE* pbyValue);
FL5180_API BOOL GetFirmwareVersion(void* pVersion);
FL5180_API BOOL ReadFaxImage(char* pszPath, char* pszName);
FL5180_API BOOL SendFaxBoardData(WORD wType, DWORD dwLength, void* pData);

// ---- structures, edges, raw data and flash ----
FL5180_API BOOL SetMemberOfStructure(DWORD dwStructure, DWORD dwMember, void* pData, DWORD dwLength,
                                     DWORD* pdwTransferred);
FL5180_API BOOL SendEdgeData(EdgeData* pEdge, BYTE byScanMethod);
FL5180_API BOOL ReadEdgeData(BYTE* pData, BYTE byScanMethod);
FL5180_API BOOL SendFinishCmd();
FL5180_API BOOL GetRawDataInfo(RawDataInfo* pInfo);
FL5180_API BOOL SendControlRawData(void* pData, DWORD dwArgument);
FL5180_API BOOL SendRawDataControl(RawDataControl* pControl);
FL5180_API BOOL ShadingCalibration(BYTE byStatus);
FL5180_API BOOL ReadFlashRAMInfo(FlashRAMInfo* pInfo);
FL5180_API BOOL ReadFlashRAMData(BYTE* pData, DWORD dwSize, BYTE byType);
FL5180_API BOOL WriteFlashRAMData(BYTE* pData, DWORD dwSize, BYTE byType);
FL5180_API BOOL MFPReadFlashRAMInfo(void* pInfo);
FL5180_API BOOL MFPReadFlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize);
FL5180_API BOOL MFPWriteFlashRAMData(DWORD dwAddress, void* pBuffer, DWORD dwSize);
FL5180_API BOOL ReadRawData(BYTE* pBuffer, DWORD dwLength);

}  // extern "C"
