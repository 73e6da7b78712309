// The process-wide status word.
#include "devcore/os/ErrorCode.h"

std::atomic<DWORD> gErrorCode{0};
std::atomic<DWORD> gDeviceListStatus{0};
