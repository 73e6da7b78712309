// The device file of the still-image USB driver: USB ids from the path, pipe reset
// and cancel, recovery from general failures by a pipe reset, and an open that
// drains data an earlier user left queued.
#pragma once

#include "lld/protocol/Device.h"

// Pipe types of the pipe controls: 1 data-in (read), 2 data-out (write).
enum : DWORD {
  USB_PIPE_READ = 1,
  USB_PIPE_WRITE = 2,
};

class CUSBDevice : public CDevice {
 public:
  CUSBDevice();
  ~CUSBDevice() override;

  const char16_t* LogFeatureLiteral() const override { return u"USB Device"; }

  void UniqueNameChanged() override;
  bool IoErrorOccurred(DWORD error, DWORD attempt, DWORD direction) override;
  // drain: reset the pipes and read away stale data after the open.
  virtual bool Open(bool drain);
  using CDevice::Open;

  bool ResetPipe(DWORD pipe);
  bool CancelPipeIo(DWORD pipe);

  DWORD GetVendorId() const { return m_dwVendorId; }
  DWORD GetProductId() const { return m_dwProductId; }

 private:
  DWORD m_dwVendorId = 0;
  DWORD m_dwProductId = 0;
};
