// The export layer's result record: "<Result><ErrorCode>..</ErrorCode><Description>..
// </Description></Result>" for every outcome of Control and Read.
#pragma once

#include <string>

#include "platform/os/base/Types.h"

class CScannerLLD;

// The export layer's own text for a code, or null when it has none (the scanner
// object's table then describes it).
const char16_t* ExportErrorText(DWORD code);

// The record's text for a code; pLLD, when given, describes engine codes.
std::u16string BuildResultRecord(DWORD code, CScannerLLD* pLLD);

// The record as a new BSTR the caller frees (null only when out of memory).
BSTR GetLastError(DWORD code, CScannerLLD* pLLD);
