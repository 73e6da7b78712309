// How an export reaches the scanner object: FALSE while there is none, and no exception
// ever crosses the library's face.
#pragma once

#include <new>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/scanner/Scanner.h"

// Runs op on the process's scanner object; FALSE without one. An exception that escapes
// the operation becomes a status and FALSE.
template <class Op>
BOOL CallScanner(Op op) noexcept {
  CScanner* scanner = CScanner::ScannerObject();
  if (scanner == nullptr) return 0;
  try {
    return op(*scanner) ? 1 : 0;
  } catch (const std::bad_alloc&) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
  } catch (...) {
    gErrorCode = STATUS_NOT_SUPPORTED;
  }
  return 0;
}

// The same, with the export's exit line "<== name=result" at level.
template <class Op>
BOOL ForwardToScanner(DWORD level, const char* name, Op op) noexcept {
  const BOOL result = CallScanner(op);
  DebugPrint(pDebugLog, level, "<== %s=%d", name, result);
  return result;
}

// The log level of the multifunction panel's exports; the others log at level 1.
inline constexpr DWORD kPanelLogLevel = 2;
