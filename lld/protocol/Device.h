// The scanner's device file, opened for overlapped I/O: reads, writes and I/O
// controls with their own completion event each, an I/O time-out, a
// message-pumping wait and a recovery hook for I/O errors.
#pragma once

#include <string>

#include "common/LogClient.h"
#include "platform/os/base/Types.h"
#include "platform/os/usbscan/DeviceFile.h"

// Direction codes of CDevice::IoErrorOccurred.
enum : DWORD {
  DEVICE_DIR_READ = 1,
  DEVICE_DIR_WRITE = 2,
};

class CDevice : public CLogClient {
 public:
  CDevice();
  ~CDevice() override;
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;

  const char16_t* LogFeatureLiteral() const override { return u"Device Driver"; }

  virtual bool DeviceIoControl(DWORD controlCode, const void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                               DWORD* bytesReturned, bool retry);
  virtual DWORD Read(void* buffer, DWORD size, bool retry);
  virtual DWORD Write(const void* buffer, DWORD size, bool retry);
  virtual bool Open();
  virtual void Close();
  virtual void UniqueNameChanged();
  virtual bool IsSCSIDevice() { return false; }
  virtual bool IoErrorOccurred(DWORD error, DWORD attempt, DWORD direction);
  // Whether the file is open (the handle is valid).
  bool IsOpen() const { return m_hFile.valid(); }

  void SetUniqueName(const std::u16string& path);
  std::u16string GetUniqueName() const { return m_strUniqueName; }
  bool WaitOverlappedResult(plat::usbscan::Overlapped& overlapped, DWORD timeout, DWORD* bytes);

  // The I/O time-out of every transfer, in ms.
  void SetTimeout(DWORD milliseconds);
  DWORD GetTimeout() const { return m_dwTimeout; }
  // The system error of the last failing step; 0 after a successful transfer.
  DWORD GetLastError() const { return m_dwLastError; }

 protected:
  void SetLastError(DWORD error) { m_dwLastError = error; }

  std::u16string m_strUniqueName;
  DWORD m_dwTimeout = 10000;
  plat::usbscan::DeviceFile m_hFile;
  DWORD m_dwLastError = 0;

 private:
  enum class Call { Read, Write, Control };
  // One transfer with its attempt loop; the three public transfers differ only in the call.
  DWORD Transfer(Call call, DWORD controlCode, const void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                 bool retry, bool* completed);
};

// A second kind of device file (SCSI) that the engine layer knows of and never uses.
class CSCSIDevice : public CDevice {};
