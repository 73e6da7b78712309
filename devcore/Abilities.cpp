// The ability records and the general operation of the scanner object. Those not built yet
// answer that this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Get_Scanner_Ability(ScannerAbility*, BYTE) { return NotSupported(); }
BOOL CScanner::Get_Scanner_AbilityEx(ScannerAbilityEx*, BYTE) { return NotSupported(); }
BOOL CScanner::General_Operation(BYTE, WORD, DWORD, WORD, void*) { return NotSupported(); }
