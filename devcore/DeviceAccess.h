// The frame of a device command made by an operation of the scanner object: the object must
// have a device bound, and the command runs inside the device lock, which is left again
// however the operation ends.
#pragma once

#include <cstdint>

#include "devcore/AccessCtrl.h"
#include "devcore/IoObject.h"
#include "devcore/Scanner.h"

// Ends the operation with 129 when the object has no device bound (not initialised, or
// terminated).
inline void RequireBoundDevice(const CIoObject* io, const AccessCtrlObject* lock) {
  Require(io != nullptr && lock != nullptr, STATUS_TRANSFER_FAILED);
}

// Holds the device lock in the command state for its lifetime; a refused lock ends the
// operation with its status (150).
class DeviceCommandLock {
 public:
  DeviceCommandLock(AccessCtrlObject* lock, const char* caller) : m_pLock(lock), m_pszCaller(caller) {
    RequireDone(AccessCtrl(m_pLock, m_pszCaller, CTRL_COMMAND, false));
  }
  ~DeviceCommandLock() { AccessCtrl(m_pLock, m_pszCaller, CTRL_IDLE, true); }
  DeviceCommandLock(const DeviceCommandLock&) = delete;
  DeviceCommandLock& operator=(const DeviceCommandLock&) = delete;

 private:
  AccessCtrlObject* m_pLock;
  const char* m_pszCaller;
};

// A pointer as the 32-bit hexadecimal number the log lines show.
inline DWORD PointerForLog(const void* p) {
  return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p));
}
