// The flash-memory, edge-data and background-raster operations of the scanner object.
// Those not built yet answer that this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Get_Background_Raster(BYTE*, DWORD) { return NotSupported(); }
BOOL CScanner::Send_Edge_Data(const EdgeData*, BYTE) { return NotSupported(); }
BOOL CScanner::Read_FlashRAM_Info(FlashRAMInfo*) { return NotSupported(); }
BOOL CScanner::Read_FlashRAM_Data(BYTE*, DWORD, BYTE) { return NotSupported(); }
BOOL CScanner::Write_FlashRAM_Data(const BYTE*, DWORD, BYTE) { return NotSupported(); }
BOOL CScanner::GetBackgroundImage() { return NotSupported(); }
BOOL CScanner::GetBackgroundImageByScan() { return NotSupported(); }
