// The lamp, power, accessory, sensor, indicator and button operations of the scanner
// object. Those not built yet answer that this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Read_UltraSonic_Raw_Data(BYTE*, DWORD) { return NotSupported(); }
BOOL CScanner::Get_Light_Status(BYTE*) { return NotSupported(); }
BOOL CScanner::Lamp_On(BYTE) { return NotSupported(); }
BOOL CScanner::Set_Power_Save_Time(WORD) { return NotSupported(); }
BOOL CScanner::Send_Power_Off_Time(WORD) { return NotSupported(); }
BOOL CScanner::Detect_Other_Accessories(BYTE*, WORD) { return NotSupported(); }
BOOL CScanner::Get_ADF_Status(BYTE*) { return NotSupported(); }
BOOL CScanner::Manage_Intelligent_MultiFeed_Data(BYTE, DWORD, DWORD*) { return NotSupported(); }
BOOL CScanner::Reset_Intelligent_MultiFeed_Data() { return NotSupported(); }
BOOL CScanner::Switch_Strip(WORD) { return NotSupported(); }
BOOL CScanner::Tune_Scan_Length(WORD, WORD, BYTE) { return NotSupported(); }
BOOL CScanner::Get_LED_Number(BYTE*) { return NotSupported(); }
BOOL CScanner::Set_LED_Number(BYTE) { return NotSupported(); }
BOOL CScanner::Read_Push_Button(BYTE*) { return NotSupported(); }
BOOL CScanner::Initial_Button(ButtonInfo*) { return NotSupported(); }
