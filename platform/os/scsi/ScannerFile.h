// The SCSI scanner class driver's device file: "\\.\Scanner<n>" names the n-th SCSI
// scanner the driver found. It takes the driver's two I/O controls: a command block
// passed through to the device with its data phase and automatic sense, and the
// device's place on its bus. Calls are shaped after CreateFile and DeviceIoControl;
// failures return false and set plat::lastError to the Win32 error value (2 no such
// device, 6 a closed handle, 87 a bad argument, 122 an output too small, 1 an unknown
// control, 121 the device did not answer in time, 1167 the device went away).
//
// As the system's class driver, it waits for a device's answer for at most its time-out
// (HostAdapterTimeout.h) and then fails the request; the device is then reached over a new
// connection, so that an answer that comes late is never taken for a later request's.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/os/base/Types.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/scsi/ScsiWire.h"

namespace plat::scsi {

inline constexpr DWORD IOCTL_SCSISCAN_CMD = 0x190012u;
inline constexpr DWORD IOCTL_SCSISCAN_GET_INFO = 0x190022u;

// SrbFlags of a pass-through request.
inline constexpr ULONG SRB_FLAGS_DISABLE_SYNCH_TRANSFER = 0x08;
inline constexpr ULONG SRB_FLAGS_DATA_IN = 0x40;
inline constexpr ULONG SRB_FLAGS_DATA_OUT = 0x80;

// The request status the driver writes through pSrbStatus.
inline constexpr BYTE SRB_STATUS_SUCCESS = 0x01;
inline constexpr BYTE SRB_STATUS_ERROR = 0x04;
inline constexpr BYTE SRB_STATUS_AUTOSENSE_VALID = 0x80;

// Input of IOCTL_SCSISCAN_CMD; the data buffer is the control's output buffer (for
// either direction), TransferLength bytes of it.
struct SCSISCAN_CMD {
  ULONG Reserved1;
  ULONG Size;  // sizeof(SCSISCAN_CMD)
  ULONG SrbFlags;
  BYTE CdbLength;
  BYTE SenseLength;  // bytes of pSenseBuffer
  BYTE Reserved2;
  BYTE Reserved3;
  ULONG TransferLength;
  BYTE Cdb[16];
  BYTE* pSrbStatus;
  BYTE* pSenseBuffer;
};
static_assert(sizeof(SCSISCAN_CMD) == (sizeof(void*) == 8 ? 56 : 44));

// Output of IOCTL_SCSISCAN_GET_INFO.
struct SCSISCAN_INFO {
  ULONG Size;
  ULONG Flags;
  BYTE PortNumber;
  BYTE PathId;
  BYTE TargetId;
  BYTE Lun;
  BYTE AdapterName[128];
  ULONG Reserved;
};
static_assert(sizeof(SCSISCAN_INFO) == 144);

class ScannerFile {
 public:
  ScannerFile() = default;  // closed
  ScannerFile(ScannerFile&& other) noexcept { take(other); }
  ScannerFile& operator=(ScannerFile&& other) noexcept {
    if (this != &other) take(other);
    return *this;
  }

  // CreateFile of "\\.\Scanner<n>" (any case, n from 0 to 999); a closed file and
  // lastError 2 when no such device is attached.
  static ScannerFile open(std::u16string_view path);

  bool valid() const { return m_open; }
  explicit operator bool() const { return valid(); }
  void close() {
    m_fd.reset();
    m_open = false;
    m_gone = false;
  }

  // DeviceIoControl. IOCTL_SCSISCAN_CMD: in is the SCSISCAN_CMD, out the data buffer of
  // at least TransferLength bytes (none without data); *bytesReturned is the data moved.
  // The call succeeds whenever the device answered; the request status and the sense
  // tell how the command went. IOCTL_SCSISCAN_GET_INFO: out a SCSISCAN_INFO.
  bool ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);

 private:
  void take(ScannerFile& other);
  // The device's connection, made again after one was given up; false when it cannot be.
  bool connected();
  // One exchange on the connection; false with lastError set when it brought no answer.
  bool exchange(const wire::Request& request, const void* dataOut, void* dataIn, wire::Response& response);

  plat::UniqueFd m_fd;  // -1 while the handle is closed or its connection was given up
  bool m_open = false;
  bool m_gone = false;  // the device went away: no new connection is made
  unsigned m_number = 0;
  unsigned m_timeoutMs = 0;
};

}  // namespace plat::scsi
