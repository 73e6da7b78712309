// The gamma-table operations of the scanner object. Those not built yet answer that this
// scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Set_Gamma_Table(const BYTE*, BYTE, WORD) { return NotSupported(); }
BOOL CScanner::Set_Gamma_16Bit_Table(const WORD*, BYTE, WORD) { return NotSupported(); }

// The device gamma geometry and default table: none yet, which the configuration accepts.
BOOL CScanner::InitGammaTable() { return 1; }
