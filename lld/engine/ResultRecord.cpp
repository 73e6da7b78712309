// The export layer's result record and its texts.
#include "lld/engine/ResultRecord.h"

#include <cstdint>

#include "common/FuncTrace.h"
#include "lld/LLDInterface.h"
#include "lld/engine/DeviceList.h"
#include "lld/engine/ScannerLLD.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Format.h"

// Turns a result code into the record text handed to callers. BuildResultRecord looks for a
// description in three places in turn: the fixed texts here, the scanner object's own table, and a
// general fallback. GetLastError traces the request and returns the finished record as a BSTR.
const char16_t* ExportErrorText(DWORD code) {
  switch (code) {
    // The plain numbers are engine codes; 75 is also what CheckFeeder receives from MediaCheck
    // when the feeder has no cable.
    case 2:
      return u"An item is jammed in the scanner.";
    case 75:
      return u"The ADF cable is not securely plugged into the base of the scanner.";
    case LLD_ERR_CANNOT_CONNECT:
      return u"Cannot connect to the scanner.";
    case LLD_ERR_TIMEOUT:
      return u"The scanner did not respond within a specified time period.";
    case LLD_ERR_FAILURE:
      return u"The LLD has stopped responding or an unexpected error has occurred.";
    case LLD_ERR_INVALID_HANDLE:
      return u"An invalid device handle has been passed to the LLD.";
    case LLD_ERR_INVALID_XML:
      return u"An invalid XML string has been passed to the LLD.";
    case LLD_ERR_INVALID_PARAMETER:
      return u"An LLD function has received an invalid parameter.";
    case LLD_ERR_INVALID_XML_VALUE:
      return u"An XML string has an invalid value.";
    case LLD_ERR_WRONG_SEQUENCE:
      return u"Wrong command sequence";
    case LLD_ERR_SCANNER_IN_USE:
      return u"The scanner is in use by another application.";
    case LLD_ERR_OUT_OF_MEMORY:
      return u"The LLD cannot allocate enough memory to complete the operation.";
    case LLD_ERR_NOT_IMPLEMENTED:
      return u"The requested function is not implemented in the LLD.";
    case LLD_ERR_LAMP_WARMING_UP:
      return u"The scanner lamp is warming up.";
    case LLD_ERR_VALUE_ADJUSTED:
      return u"The LLD accepted the settings but at least one value was adjusted to an allowed value.";
    default:
      return nullptr;
  }
}

std::u16string BuildResultRecord(DWORD code, CScannerLLD* pLLD) {
  // This text stays when the code has no text here and pLLD is null.
  std::u16string text = u"Unknown Error Code";
  if (const char16_t* own = ExportErrorText(code)) {
    // A text found here wins, so the scanner object is not asked about that code.
    text = own;
  } else if (pLLD) {
    text = pLLD->GetLastErrorString(code);
  }
  // Plain concatenation, as the record's readers expect it: no escaping.
  std::u16string record = u"<Result><ErrorCode>";
  // The code is written as a signed decimal: 0x8005 appears as 32773, and a code with the top bit
  // set appears negative.
  record += plat::format(u"%d", static_cast<int>(code));
  record += u"</ErrorCode><Description>";
  record += text;
  record += u"</Description></Result>";
  return record;
}

BSTR GetLastError(DWORD code, CScannerLLD* pLLD) {
  CLLDApiLog& log = ApiLog();
  CFuncTraceHolder trace(BeginFuncTrace(log, u"GetLastError"));
  // The detail line is written only when DetailTrace returns an object; a null pLLD is merely
  // printed and passed on.
  if (CFuncTrace* detail = DetailTrace(log, trace))
    detail->Trace(u"pLLD = 0x%X, error = %d", reinterpret_cast<std::uintptr_t>(pLLD), static_cast<int>(code));
  return plat::bstrAlloc(BuildResultRecord(code, pLLD));
}
