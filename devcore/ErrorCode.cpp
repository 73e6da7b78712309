// The process-wide status word.
#include "devcore/ErrorCode.h"

std::atomic<DWORD> gErrorCode{0};
