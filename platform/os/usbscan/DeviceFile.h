// The still-image USB driver's device file: opened by device interface path, it
// moves bulk data to and from the scanner and takes the driver's I/O controls
// (pipe reset and cancel, the interrupt-pipe wait, time-outs, the device
// descriptor). Calls are shaped after CreateFile, ReadFile, WriteFile,
// DeviceIoControl, GetOverlappedResult and CancelIo; failures return false and
// set plat::lastError to the Win32 error value.
//
// Errors: 2 no present device has the path; 6 a closed handle; 87 a bad
// argument (no Overlapped on an overlapped handle, a short control input, an
// unknown pipe); 122 a control output too small for its record; 1 an unknown
// control code; 997 the request is pending; 996 a result asked for without
// waiting before the request is done; 995 the request was cancelled or its
// handle closed; 31 the pipe is stalled (reset it) or the device sent garbage;
// 121 the handle's own time-out ran out; 1167 the device was unplugged: the
// handle stays dead, also after a replug, until it is closed and opened again.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SyncObjects.h"

namespace plat::usbscan {

// Errors beyond those in Types.h.
namespace usb_error {
inline constexpr DWORD InvalidFunction = 1;
inline constexpr DWORD SemTimeout = 121;
inline constexpr DWORD IoIncomplete = 996;
}  // namespace usb_error

// I/O control codes of the still-image USB driver.
inline constexpr DWORD IOCTL_CANCEL_IO = 0x80002004u;              // in: DWORD pipe type
inline constexpr DWORD IOCTL_WAIT_ON_DEVICE_EVENT = 0x80002008u;   // out: the interrupt report (up to 16 bytes)
inline constexpr DWORD IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018u;  // out: DeviceDescriptor (8 bytes)
inline constexpr DWORD IOCTL_RESET_PIPE = 0x8000201Cu;             // in: DWORD pipe type
inline constexpr DWORD IOCTL_SET_TIMEOUT = 0x8000202Cu;            // in: UsbscanTimeout (12 bytes)

// Pipe types of the pipe controls.
enum PipeType : DWORD {
  EVENT_PIPE = 0,       // the interrupt pipe
  READ_DATA_PIPE = 1,   // bulk-in
  WRITE_DATA_PIPE = 2,  // bulk-out
  ALL_PIPE = 3,
};

// Answer of IOCTL_GET_DEVICE_DESCRIPTOR.
struct DeviceDescriptor {
  WORD usVendorId;
  WORD usProductId;
  WORD usBcdDevice;
  WORD usLanguageId;
};
static_assert(sizeof(DeviceDescriptor) == 8);

// Input of IOCTL_SET_TIMEOUT, in seconds; 0 means no time-out (the default for
// a new handle). A request whose time-out runs out fails with 121, also when the
// device has stopped answering altogether (then a few seconds later than the
// time-out, as a device that is only slow answers it itself); one whose answer
// stops in the middle leaves the handle dead (1167) once it has failed. So does an
// answer that comes after its request failed for its time-out, or was ended by a cancel
// the device did not answer in time, and carries data the caller never got (or says a
// write was taken): the next request fails with 1167; other late answers are dropped.
// The descriptor request and the pipe resets and cancels take no time-out: one that the
// device leaves unanswered for 5 s fails with 121 all the same, as the system's USB stack
// ends a control transfer. Whatever the time-outs, sending a request or a cancel that the
// device takes nothing of for 5 s fails, and the handle dies (1167).
struct UsbscanTimeout {
  ULONG TimeoutRead;
  ULONG TimeoutWrite;
  ULONG TimeoutEvent;
};
static_assert(sizeof(UsbscanTimeout) == 12);

// Open flags (CreateFile's flags and attributes).
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004u;

namespace detail {
struct Operation;
class Connection;
}  // namespace detail

// The OVERLAPPED record of one request. hEvent, when set, is reset when the
// request starts and set when it completes. The record may be reused once its
// request is done, and may be dropped at any time: a request still running
// when its record goes keeps running, and its result is lost.
struct Overlapped {
  Overlapped() = default;
  explicit Overlapped(Event event) : hEvent(std::move(event)) {}
  Event hEvent;
  std::shared_ptr<detail::Operation> request;  // the device file's; leave alone
};

class DeviceFile {
 public:
  DeviceFile() = default;  // closed
  ~DeviceFile();           // closes
  DeviceFile(DeviceFile&& other) noexcept;
  DeviceFile& operator=(DeviceFile&& other) noexcept;
  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;

  // CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ |
  // FILE_SHARE_WRITE, OPEN_EXISTING, flags). The path is compared without
  // regard to case. Several handles to one device may be open at once. With
  // FILE_FLAG_OVERLAPPED requests take an Overlapped; without it they wait.
  // Failure: a closed DeviceFile and lastError (2; 5 for the device file of
  // another account).
  static DeviceFile open(std::u16string_view path, DWORD flags = FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM);

  bool valid() const { return m_conn != nullptr; }
  explicit operator bool() const { return valid(); }
  // A number naming the open handle, for logs; 0 when closed.
  std::uintptr_t handleValue() const;
  bool overlappedMode() const;

  // CloseHandle: pending requests end with 995.
  void close();

  // ReadFile on bulk-in: completes with what the device sent in one transfer,
  // up to size bytes. WriteFile on bulk-out: one transfer of size bytes.
  // DeviceIoControl with the codes above.
  // On an overlapped handle ov is required: true when the request completed at
  // once (*count set), else false with lastError 997 (pending) or the failure.
  // On a non-overlapped handle the call waits; ov, when given, also gets the
  // result and its event is set.
  bool read(void* buffer, DWORD size, DWORD* bytesRead, Overlapped* ov);
  bool write(const void* buffer, DWORD size, DWORD* bytesWritten, Overlapped* ov);
  bool ioControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned,
                 Overlapped* ov);

  // GetOverlappedResult: the byte count of the request of ov, or false with its
  // error. Not done yet: waits when wait is true, else false with 996.
  bool overlappedResult(Overlapped& ov, DWORD* bytes, bool wait);

  // CancelIo: ends the requests of this handle started by the calling thread
  // with 995 (or with their data, when the device had completed them before the
  // cancel reached it); when it returns, none of them writes to its buffer any more.
  bool cancelIo();
  // CancelIoEx: the request of ov, or every request of this handle when null.
  // False with 1168 when there was nothing to cancel.
  bool cancelIoEx(const Overlapped* ov = nullptr);

 private:
  bool start(std::shared_ptr<detail::Operation> op, DWORD* count, Overlapped* ov);
  std::shared_ptr<detail::Connection> m_conn;
};

}  // namespace plat::usbscan
