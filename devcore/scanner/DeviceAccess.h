// The frame of a device command made by an operation of the scanner object: the object must
// have a device bound, and the command runs inside the device lock, which is left again
// however the operation ends.
#pragma once

#include <cstdint>

#include "devcore/os/AccessCtrl.h"
#include "devcore/scanner/ScanError.h"
#include "devcore/transport/IoObject.h"

// Ends the operation with 129 when the object has no transport.
inline CIoObject& RequireTransport(CIoObject* io) {
  Require(io != nullptr, STATUS_TRANSFER_FAILED);
  return *io;
}

// Ends the operation with 129 when the object has no device bound (not initialised, or
// terminated): neither its transport nor its lock.
inline void RequireBoundDevice(CIoObject* io, const AccessCtrlObject* lock) {
  RequireTransport(io);
  Require(lock != nullptr, STATUS_TRANSFER_FAILED);
}

// The device lock, entered as label in state CTRL_COMMAND for the life of the object. A
// refused enter (a scan job of this process holds the device, or another process held it
// past the wait) ends the operation with status 150.
class DeviceLockScope {
 public:
  DeviceLockScope(AccessCtrlObject* lock, const char* label) : m_lock(lock), m_label(label) {
    RequireDone(AccessCtrl(m_lock, m_label, CTRL_COMMAND, false));
  }
  ~DeviceLockScope() { AccessCtrl(m_lock, m_label, CTRL_IDLE, true); }
  DeviceLockScope(const DeviceLockScope&) = delete;
  DeviceLockScope& operator=(const DeviceLockScope&) = delete;

 private:
  AccessCtrlObject* m_lock;
  const char* m_label;
};

// A pointer as the 32-bit hexadecimal number the log lines show.
inline DWORD PointerForLog(const void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }
