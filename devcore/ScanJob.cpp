// The scan job and page operations of the scanner object. Those not built yet answer that
// this scanner does not support them (status 123).
#include "devcore/Scanner.h"

BOOL CScanner::Start_Scan_Job() { return NotSupported(); }
BOOL CScanner::End_Scan_Job() { return NotSupported(); }
BOOL CScanner::Start_Scan() { return NotSupported(); }
BOOL CScanner::Stop_Scan() { return NotSupported(); }

BOOL CScanner::Do_Cancel() {
  bCancel = 1;
  DebugPrint(pDebugLog, 1, "Do_Cancel, bCancel = TRUE");
  return 1;
}
