// The application's read operations of the scanner object. Those not built yet answer that
// this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Read_Scan_Ex(IO_Status*) { return NotSupported(); }
BOOL CScanner::Read_Scan_Ex2(IO_Status2*) { return NotSupported(); }

void CScanner::PlaceFlipReadPointer() {}
