// Failures inside an operation of the scanner object: a failing step throws its status, the
// operation catches it at its end, stores it in gErrorCode and answers FALSE. The status
// query tells the caller the last status.
#pragma once

#include <exception>
#include <new>

#include "devcore/os/ErrorCode.h"
#include "devcore/records/StatusCodes.h"
#include "platform/os/base/Types.h"

class ScanError : public std::exception {
 public:
  explicit ScanError(DWORD status) : m_dwStatus(status) {}
  DWORD Status() const { return m_dwStatus; }
  const char* what() const noexcept override { return "scanner operation failed"; }

 private:
  DWORD m_dwStatus;
};

// Ends the operation with status.
[[noreturn]] inline void FailWith(DWORD status) { throw ScanError(status); }
// Ends the operation with status when ok is false.
inline void Require(bool ok, DWORD status) {
  if (!ok) FailWith(status);
}
// Ends the operation when a transport or platform step failed; that step has set the status.
inline void RequireDone(bool ok) {
  if (!ok) FailWith(gErrorCode.load());
}

// Runs the body of an operation: its result, or FALSE with gErrorCode set when a step threw
// its status (152 for memory that could not be had). No exception leaves it.
template <class Body>
BOOL RunOperation(Body&& body) noexcept {
  try {
    return body() ? 1 : 0;
  } catch (const ScanError& e) {
    gErrorCode = e.Status();
  } catch (const std::bad_alloc&) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
  } catch (...) {
    gErrorCode = STATUS_NOT_SUPPORTED;
  }
  return 0;
}

// The three shared bodies of the operation table.
inline BOOL StubTrue() { return 1; }
inline BOOL StubFalse() { return 0; }
inline BOOL NotSupported() {
  gErrorCode = STATUS_NOT_SUPPORTED;
  return 0;
}
