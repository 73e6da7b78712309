// A device core FL5180.dll of the tests' own, for the data source beside it: a scanner
// whose job starts but whose reads bring nothing and never end the side, while the core's
// status says busy (150), as when its reading stage could not get the scanner's lock. It
// keeps the scan parameters it was given in a file, for the tests to read.
#include <cstdio>
#include <cstdlib>

#include "devcore/DevCoreInterface.h"

namespace {
constexpr DWORD kBusy = 150;  // the device lock was not had
}  // namespace

extern "C" {

FL5180_API BOOL InitializeDriver() { return 1; }
FL5180_API BOOL TerminateDriver() { return 1; }
FL5180_API BOOL GetScannerStatusEx(DWORD, DWORD, DWORD, DWORD* pdwStatus) {
  *pdwStatus = kBusy;
  return 1;
}
// Letter size in 1/300 inch, grey to 300 dots per inch.
FL5180_API BOOL GetScannerAbilityEx(ScannerAbilityEx* pAbilityEx) {
  *pAbilityEx = ScannerAbilityEx{};
  pAbilityEx->FlatbedMaxWidth = pAbilityEx->ADFMaxWidth = 2550;
  pAbilityEx->FlatbedMaxLength = pAbilityEx->ADFMaxLength = 3300;
  pAbilityEx->OpticalRes = pAbilityEx->MaxGrayXRes = pAbilityEx->MaxGrayYRes = 300;
  return 1;
}
FL5180_API BOOL GetLightStatus(BYTE* pbyStatus) {
  *pbyStatus = 1;
  return 1;
}
FL5180_API BOOL LampOn() { return 1; }
// The record asked for, into the file FL5180_FAKE_CORE_PARAMS names (when it names one).
FL5180_API BOOL SetScanParameter(ScanParam* p) {
  if (const char* path = std::getenv("FL5180_FAKE_CORE_PARAMS"); path != nullptr && p != nullptr) {
    if (std::FILE* f = std::fopen(path, "wb")) {
      std::fwrite(p, sizeof *p, 1, f);
      std::fclose(f);
    }
  }
  return 1;
}
FL5180_API BOOL StartScanJob() { return 1; }
FL5180_API BOOL EndScanJob() { return 1; }
FL5180_API BOOL StartScan() { return 1; }
FL5180_API BOOL ReadScanEx2(IO_Status2* pIoStatus2) {
  pIoStatus2->dwEffective = 0;
  pIoStatus2->bStatus = 0;
  return 1;
}
FL5180_API BOOL StopScan() { return 1; }
FL5180_API BOOL DoCancel() { return 1; }
}
