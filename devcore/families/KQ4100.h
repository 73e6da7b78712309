// The scanner class of engine family 4 (KQ4100): multifunction devices with a front panel
// and display, an application list, flash areas, a firmware store and faxes, reached
// through the family's own transport. Besides the set-up and scanning adjustments it
// talks to the device's 2048-byte NVRAM through an address pointer and drives the raw
// line, shading, ASIC registers, colour matrix and convolution, the panel, the flash
// areas, the firmware download and the fax read-out.
#pragma once

#include <string>

#include "devcore/scanner/Scanner.h"

namespace kq4100 {

// A failed step of an operation, by name; gErrorCode tells why.
struct StepFailed {
  const char* step;
};
// Ends the operation at step, with code as its status when it is not 0.
[[noreturn]] inline void FailStep(const char* step, DWORD code = 0) {
  if (code != 0) gErrorCode = code;
  throw StepFailed{step};
}
inline void Step(bool ok, const char* step) {
  if (!ok) FailStep(step);
}
// Runs an operation whose failed step is logged at level 1 by format (the step's name and
// gErrorCode).
template <class Body>
BOOL RunSteps(const char* format, Body&& body) {
  return RunOperation([&]() -> bool {
    try {
      return body();
    } catch (const StepFailed& failed) {
      DebugPrint(pDebugLog, 1, format, failed.step, gErrorCode.load());
      FailWith(gErrorCode.load());
    }
  });
}

}  // namespace kq4100

class CKQ4100 : public CScanner {
 public:
  CKQ4100();
  ~CKQ4100() override;

  BOOL Initialize_Driver() override;
  BOOL Get_Scanner_Ability(ScannerAbility* pAbility, BYTE byIndex) override;
  BOOL Get_Scanner_AbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex) override;
  BOOL Set_Scan_Parameter(const ScanParam* pScanParam) override;
  BOOL Set_Gamma_Table(const BYTE* pTable, BYTE byType, WORD wSize) override;
  BOOL Initialize_NVM(const NVMInitData* pRequest) override;
  BOOL Test_NVM() override;
  BOOL Send_Finish_Cmd() override;
  BOOL Send_Edge_Data(const EdgeData* pEdge, BYTE byScanMethod) override;
  BOOL Read_Edge_Data(BYTE* pData, BYTE byScanMethod) override;
  BOOL Set_Member_Of_Structure(DWORD dwStructure, DWORD dwMember, void* pData, DWORD dwLength,
                               DWORD* pdwTransferred) override;
  BOOL Send_Raw_Data_Control(const RawDataControl* pControl) override;
  BOOL Shading_Calibration(BYTE byStatus) override;
  BOOL Read_FlashRAM_Info(FlashRAMInfo* pInfo) override;
  BOOL Read_FlashRAM_Data(BYTE* pData, DWORD dwSize, BYTE byType) override;
  BOOL Write_FlashRAM_Data(const BYTE* pData, DWORD dwSize, BYTE byType) override;
  BOOL Read_Lcd_Information(void* pInfo) override;
  BOOL Send_App_list_And_CheckSum(WORD wTotalSize, const void* pData) override;
  BOOL Send_App_list_Key() override;
  BOOL Send_App_List(DWORD dwChecksum) override;
  BOOL Read_App_List(DWORD* pdwChecksum) override;
  BOOL Get_LCD_String(char* pszString, BYTE* pbyLength) override;
  BOOL Set_LCD_String(const char* pszString, BYTE byLength) override;
  BOOL Send_Asic_Register(WORD wAddress, BYTE byValue) override;
  BOOL Read_Asic_Register(WORD wAddress, BYTE* pbyValue) override;
  BOOL Detect_Firmware_Status(void* pStatus) override;
  BOOL Set_ControlPanel_Parm(BYTE byIndex, BYTE byValue) override;
  BOOL Get_ControlPanel_Parm(BYTE byIndex, BYTE* pbyValue) override;
  BOOL Set_Color_Matrix(const void* pMatrix) override;
  BOOL Set_Convolution(BYTE byCoef1, BYTE byCoef2, BYTE byCoef3, BYTE byCoef4, BYTE byCoef5, BYTE byScale) override;
  BOOL Get_Firmware_Version(void* pVersion) override;
  BOOL Read_Fax_Image(const char* pszPath, char* pszName) override;
  BOOL Download_Firmware(const char* pszFileName) override;
  DWORD Get_Read_Size(DWORD dwLineBytes) override;

  // The firmware file of a model, a Windows path in the system folder; empty when the
  // model's name could lead out of that folder or names no file.
  static std::string FirmwareFileName(const std::string& model);
  // The version a.bc as the number abc; 0 when the text is not of that form.
  static DWORD VersionNumber(const char* text);

 private:
  // The NVRAM's address pointer, then the data written to or read from there.
  bool SendNvramAddress(WORD address);
  bool WriteNvramAt(WORD address, const BYTE* data, DWORD size, const char* addressStep, const char* dataStep);
  bool ReadNvramAt(WORD address, BYTE* data, DWORD size, const char* addressStep, const char* dataStep);
  // The write-enable byte of the models that have one.
  void SetWriteEnable(BYTE value);
  bool HasWriteEnableByte() const;
  bool SendBlock(BYTE dataType, const void* data, DWORD size, WORD qualifier = 0, BYTE reserved = 0);
  bool ReadBlock(BYTE dataType, void* data, DWORD size, WORD qualifier, BYTE reserved = 0);
  // The flash information with its sizes in host order.
  void ReadFlashInfo(FlashRAMInfo& info, const char* step);

  DWORD m_dwRawLineLength = 0;
  DWORD m_bMemberStructure = 0;
  DWORD m_bColorMatrix = 0;
  LONG m_lCarriagePosition = 0;
};
