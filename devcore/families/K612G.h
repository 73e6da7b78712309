// The scanner class of the engine maker's K612G models (family 1): a flatbed length limit,
// the driver's left/right overscan when a page is wider than the feeder, and a flatbed read
// that reports a short read as short.
#pragma once

#include "devcore/families/Z3.h"

// The longest flatbed page in 1/300 inch.
inline constexpr WORD kK612GFlatbedMaxLength = 3484;

class CK612G : public CZ3 {
 public:
  CK612G();
  BOOL Set_Scan_Parameter(const ScanParam* pScanParam) override;
  BOOL Start_Scan() override;
  BOOL Read_Scan_Ex2(IO_Status2* pIoStatus2) override;
};
