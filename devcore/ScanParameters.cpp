// The scan-parameter operations of the scanner object. Those not built yet answer that
// this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Set_Scan_Parameter(const ScanParam*) { return NotSupported(); }
BOOL CScanner::Set_Speed_Mode(BYTE) { return NotSupported(); }
BOOL CScanner::Send_UltraSonic_Concern_Area(const WORD*) { return NotSupported(); }
