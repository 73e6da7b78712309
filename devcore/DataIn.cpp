// The reading stage's device operations of the scanner object. Those not built yet answer
// that this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::ReadFromScanner() { return NotSupported(); }

// The whole page's lines in one block until the reading stage sizes its blocks.
DWORD CScanner::Get_Read_Size(DWORD dwLineBytes) { return dwLineBytes; }
