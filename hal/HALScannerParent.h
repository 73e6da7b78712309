// The parent of every scanner session object: the COM object that owns it, or the
// service module for the button poller.
#pragma once

#include "platform/os/base/Types.h"

// The Win32 truth values of the service's operations and the driver's exports.
inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

class CPLXHALScanner;

class IHALScannerParent {
 public:
  virtual void ReleaseScanner() = 0;
  virtual void RemoveOrphanedScanners() = 0;
  virtual void DisableButtonThread(CPLXHALScanner* pScanner, DWORD dwProcessId) = 0;
  virtual void EnableButtonThread(CPLXHALScanner* pScanner) = 0;

 protected:
  ~IHALScannerParent() = default;
};
