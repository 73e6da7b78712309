// The NVRAM operations of the scanner object. Those not built yet answer that this scanner
// does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Read_NVM_Data(NVMData*) { return NotSupported(); }
BOOL CScanner::Write_NVM_Data(const NVMData*, WORD) { return NotSupported(); }
BOOL CScanner::Initialize_NVM(const NVMInitData*) { return NotSupported(); }
BOOL CScanner::Test_NVM() { return NotSupported(); }
BOOL CScanner::Set_NVRAM_Value(const void*, DWORD, WORD) { return NotSupported(); }
