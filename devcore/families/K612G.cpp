// The K612G models' scanner class.
#include "devcore/families/K612G.h"

#include "devcore/os/DebugLog.h"
#include "devcore/records/ScannerRecords.h"
#include "devcore/transport/ScanModel.h"

// The CZ3 constructor runs first, so these values replace whatever it set. They match the ASIC_Z3
// row that NewFamilyObject applies afterwards.
CK612G::CK612G() {
  gMinResolution = 75;
  gLampWarmUpTime = 8;
}

// Shortens an overlong flatbed page in a local copy, so the caller's record keeps the length it
// asked for. A null pointer goes straight to the base class, which decides the result.
BOOL CK612G::Set_Scan_Parameter(const ScanParam* pScanParam) {
  if (pScanParam == nullptr) return CScanner::Set_Scan_Parameter(pScanParam);
  DebugPrint(pDebugLog, 2, "==>CK612G::Set_Scan_Parameter Length = %d, LineNum = %d", pScanParam->Length,
             pScanParam->LineNum);
  ScanParam copy = *pScanParam;
  if (copy.ScanMethod == SCANMETHOD_FLATBED && LengthOf(copy) > kK612GFlatbedMaxLength) {
    copy.Length = kK612GFlatbedMaxLength;
    copy.HiWordLength = 0;
    // Without this, a YRes of zero would give a line count of zero.
    if (copy.YRes == 0) copy.YRes = copy.Xres;
    // The line count must follow the shortened length. With a base resolution of 300, a YRes of
    // 600 gives 6968 lines. The product is formed in 32 bits and split over two words, as 9600
    // would give 111488 lines.
    const DWORD lines = DWORD{copy.YRes} * kK612GFlatbedMaxLength / kBaseResolution;
    copy.LineNum = static_cast<WORD>(lines);
    copy.HiWordLineNum = static_cast<WORD>(lines >> 16);
  }
  return CScanner::Set_Scan_Parameter(&copy);
}

BOOL CK612G::Start_Scan() {
  const ScanParam& fw = Plan().FW.ScanParam;
  if (IsFeederMethod(fw.ScanMethod) && (InquiryData.AbilityEx7 & kAbilityEx7SideOverscan) != 0 &&
      fw.Width > InquiryData.ADFMaxWidth && !m_Page.TuningPending()) {
    // Half the excess width goes to each of the two tuning calls, which must come before the base
    // class starts the scan. With a base resolution of 300, an excess of 50 at an optical
    // resolution of 600 gives 25 * 600 / 300 = 50. Tuning that is already pending is left alone.
    DebugPrint(pDebugLog, 1, "ADF pixelnum > maxsize, driver do overscan");
    const WORD lines = static_cast<WORD>(DWORD{static_cast<WORD>((fw.Width - InquiryData.ADFMaxWidth) / 2)} *
                                         InquiryData.OpticalResEx / kBaseResolution);
    Tune_Scan_Length(1, lines, 2);
    Tune_Scan_Length(1, lines, 3);
  }
  return CScanner::Start_Scan();
}

BOOL CK612G::Read_Scan_Ex2(IO_Status2* pIoStatus2) {
  // The base class does the whole read. The checks below only log, and its result is returned
  // unchanged.
  const BOOL result = CScanner::Read_Scan_Ex2(pIoStatus2);
  if (pIoStatus2 == nullptr || Plan().AP.ScanParam.ScanMethod != SCANMETHOD_FLATBED) return result;
  const IO_Status2& io = *pIoStatus2;
  if (io.dwEffective > io.dwBufferSize) {
    DebugPrint(pDebugLog, 1, "***CK612G::Read_Scan_Ex2 EffectiveSize > BufferSize!!!***");
  } else if (io.dwEffective < io.dwBufferSize) {
    // A short read stays short: the effective size is what the scanner delivered, the rest
    // of the buffer is not image.
    DebugPrint(pDebugLog, 2, "CK612G::Read_Scan_Ex2, BufferSize = %d, EffectiveSize = %d", io.dwBufferSize,
               io.dwEffective);
  }
  return result;
}
