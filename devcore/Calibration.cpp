// The calibration and raw-data operations of the scanner object. Those not built yet
// answer that this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Do_Calibration() { return NotSupported(); }
BOOL CScanner::Get_Raw_Data_Info(RawDataInfo*) { return NotSupported(); }
BOOL CScanner::Send_Raw_Data_Control(const RawDataControl*) { return NotSupported(); }
BOOL CScanner::Shading_Calibration(BYTE) { return NotSupported(); }
