// Device file with overlapped transfers: one completion event per transfer, a
// message-pumping wait bounded by the I/O time-out, and one recovery attempt
// through IoErrorOccurred.
#include "lld/protocol/Device.h"

#include <cstdint>

#include "common/Utilities.h"
#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/SyncObjects.h"

namespace usb = plat::usbscan;

namespace {

// Runs reads, writes and I/O controls on the scanner's device file through one routine, Transfer.
// A request that does not finish at once is handed to WaitOverlappedResult, and a failed one to
// IoErrorOccurred, which may reopen the file and have the request repeated. The steps report
// through m_dwLastError, which callers read to tell a failure from an empty transfer. A path has
// to be set with SetUniqueName before Open can succeed, and changing it while the file is open
// reopens the file.
DWORD addressText(const void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

CDevice::CDevice() { SetLogObject2(GetModuleLogHolder()); }

CDevice::~CDevice() = default;

void CDevice::SetTimeout(DWORD milliseconds) {
  DataLine(u"Timeout set to %d ms", milliseconds);
  m_dwTimeout = milliseconds;
}

// Returns the byte count of the attempt that succeeded, or 0, and reports success separately in
// *completed because a successful transfer may move no bytes. Without retry there is a single
// attempt; with it, the loop goes on as long as IoErrorOccurred returns true, so an override of
// that hook must refuse at some point.
DWORD CDevice::Transfer(Call call, DWORD controlCode, const void* inBuffer, DWORD inSize, void* outBuffer,
                        DWORD outSize, bool retry, bool* completed) {
  // An I/O control has no direction of its own: it counts as a read if it has an output buffer and
  // as a write otherwise.
  const DWORD direction = call == Call::Read    ? DEVICE_DIR_READ
                          : call == Call::Write ? DEVICE_DIR_WRITE
                          : outBuffer           ? DEVICE_DIR_READ
                                                : DEVICE_DIR_WRITE;
  const char16_t* failedLine = call == Call::Read    ? u"Device Read failed, GetLastError = 0x%08X"
                               : call == Call::Write ? u"Device Write failed, GetLastError = 0x%08X"
                                                     : u"DeviceIoControl failed, GetLastError = 0x%08X";
  DWORD count = 0;
  *completed = false;
  for (DWORD attempt = 0;; ++attempt) {
    // Cleared per attempt, so a repeat that succeeds does not leave the error of the first try
    // behind.
    m_dwLastError = 0;
    usb::Overlapped ov;
    // A new event for each attempt keeps a signal from an earlier request from ending this wait.
    ov.hEvent = plat::Event::create(true, false);
    if (!ov.hEvent) {
      // Without an event nothing can be waited for: this attempt moves nothing.
      m_dwLastError = plat::lastError() ? plat::lastError() : win_error::NotEnoughMemory;
      break;
    }
    DWORD n = 0;
    bool done = false;
    switch (call) {
      case Call::Read:
        done = m_hFile.read(outBuffer, outSize, &n, &ov);
        break;
      case Call::Write:
        done = m_hFile.write(inBuffer, inSize, &n, &ov);
        break;
      case Call::Control:
        done = m_hFile.ioControl(controlCode, inBuffer, inSize, outBuffer, outSize, &n, &ov);
        break;
    }
    if (done) {
      count = n;
      *completed = true;
    } else {
      // Fetched before anything is logged, as further system calls could replace the thread's
      // error code.
      m_dwLastError = plat::lastError();
      // IoPending means the request was accepted and is still running. Any other code skips the
      // wait and counts as a failure. If the wait fails, m_dwLastError stays nonzero and leads to
      // the retry check below.
      if (m_dwLastError == win_error::IoPending && WaitOverlappedResult(ov, m_dwTimeout, &n)) {
        m_dwLastError = 0;
        count = n;
        *completed = true;
      } else {
        ErrorLine(failedLine, m_dwLastError);
      }
    }
    // A repeat starts the request over with the full buffer and size, not from where the failed
    // attempt stopped.
    if (m_dwLastError != 0 && retry && IoErrorOccurred(m_dwLastError, attempt, direction)) continue;
    break;
  }
  return count;
}

// A result of 0 can mean failure or an empty transfer; GetLastError() is 0 only in the second
// case.
DWORD CDevice::Read(void* buffer, DWORD size, bool retry) {
  InfoLine(u"Device Read Entered.");
  DataLine(u"Device Read Params: Bufffer = 0x%X, Size = %d", addressText(buffer), size);
  bool completed = false;
  const DWORD count = Transfer(Call::Read, 0, nullptr, 0, buffer, size, retry, &completed);
  InfoLine(u"Device Read Exit. Bytes Read %d", count);
  return count;
}

DWORD CDevice::Write(const void* buffer, DWORD size, bool retry) {
  InfoLine(u"Device Write Entered.");
  DataLine(u"Device Write Params: Buffer = 0x%X, Size = %d", addressText(buffer), size);
  bool completed = false;
  const DWORD count = Transfer(Call::Write, 0, buffer, size, nullptr, 0, retry, &completed);
  InfoLine(u"Device Write Exit. Bytes Written %d", count);
  return count;
}

// Returns completion rather than a count, so a control that returns no data can still succeed. If
// bytesReturned is given, it is set to 0 on failure.
bool CDevice::DeviceIoControl(DWORD controlCode, const void* inBuffer, DWORD inSize, void* outBuffer, DWORD outSize,
                              DWORD* bytesReturned, bool retry) {
  InfoLine(u"DeviceIoControl Entered.");
  DataLine(u"DeviceIoControl Params: CC=0x%X, InBuff=0x%X, Size=%d, OutBuff=0x%X, Size=%d, ptrBytesReturned 0x%X",
           controlCode, addressText(inBuffer), inSize, addressText(outBuffer), outSize, addressText(bytesReturned));
  bool completed = false;
  const DWORD count = Transfer(Call::Control, controlCode, inBuffer, inSize, outBuffer, outSize, retry, &completed);
  if (bytesReturned) *bytesReturned = count;
  InfoLine(u"DeviceIoControl Exit. Bytes Returned %d", bytesReturned ? count : 0);
  return completed;
}

bool CDevice::WaitOverlappedResult(usb::Overlapped& overlapped, DWORD timeout, DWORD* bytes) {
  InfoLine(u"WaitOverlappedResult Entered.");
  DataLine(u"WaitOverlappedResult Params: Timeout = %d ms, dwBytesXfer Pointer = 0x%X", timeout, addressText(bytes));
  bool result = false;
  const DWORD wait = WaitWithMessagePump(overlapped.hEvent, timeout);
  InfoLine(u"WaitObject result 0x%08X", wait);
  if (wait != plat::WaitObject0) {
    // Only a time-out gets its own code. After another unexpected wait result, the error set by
    // the caller remains, which in Transfer is IoPending.
    if (wait == plat::WaitTimeoutCode) m_dwLastError = win_error::WaitTimeout;
    m_hFile.cancelIo();
  } else {
    DWORD n = 0;
    // The last argument asks for the result without waiting, since the event has already been
    // signalled.
    if (m_hFile.overlappedResult(overlapped, &n, false)) {
      if (bytes) *bytes = n;
      overlapped.hEvent.reset();
      result = true;
    } else {
      m_dwLastError = plat::lastError();
      m_hFile.cancelIo();
    }
  }
  InfoLine(u"WaitOverlappedResult Exit [%s]", result ? u"TRUE" : u"FALSE");
  return result;
}

// Leaves an open file as it is, so a reopen needs Close first. The overlapped flag is required:
// without it, transfers would block in the call itself and the time-out would have no effect.
bool CDevice::Open() {
  InfoLine(u"Device Open Entered");
  if (!m_hFile.valid()) {
    m_hFile = usb::DeviceFile::open(m_strUniqueName, usb::FILE_FLAG_OVERLAPPED | usb::FILE_ATTRIBUTE_SYSTEM);
    if (!m_hFile.valid()) {
      m_dwLastError = plat::lastError();
      ErrorLine(u"Device Open failed.\nDevice %s.\nGetLastError = 0x%08X", m_strUniqueName, m_dwLastError);
    }
  }
  InfoLine(u"Device Open Exit Handle 0x%X", static_cast<DWORD>(m_hFile.handleValue()));
  return IsOpen();
}

void CDevice::Close() {
  InfoLine(u"Close Device called");
  if (m_hFile.valid()) {
    InfoLine(u"Closing Device Handle 0x%X", static_cast<DWORD>(m_hFile.handleValue()));
    m_hFile.close();
  }
}

// The new path is stored before UniqueNameChanged runs, because Open takes the path from the
// member. An unchanged path causes no reopen.
void CDevice::SetUniqueName(const std::u16string& path) {
  if (path == m_strUniqueName) return;
  DataLine(u"SetUniqueName called with %s", path);
  m_strUniqueName = path;
  UniqueNameChanged();
}

// A closed device stays closed and picks up the new path at its next Open. The outcome of
// reopening is not returned; IsOpen tells it.
void CDevice::UniqueNameChanged() {
  if (!IsOpen()) return;
  InfoLine(u"UniqueNameChanged Entered, closing and re-opening device");
  Close();
  Open();
  InfoLine(u"UniqueNameChanged Exit");
}

// Returns true when the request should be repeated. That needs an open file, the first attempt
// (0), one of the two errors a disconnected device can give, and a successful reopen. The same
// error on attempt 1 yields false, which limits Transfer to two tries. The direction serves the
// log alone.
bool CDevice::IoErrorOccurred(DWORD error, DWORD attempt, DWORD direction) {
  ErrorLine(u"IoErrorOccurred Entered");
  DataLine(u"Params: Error = 0x%08X, Retry = %d, Direction = %s", error, attempt,
           direction == DEVICE_DIR_READ    ? u"Read"
           : direction == DEVICE_DIR_WRITE ? u"Write"
                                           : u"None");
  bool result = false;
  if (IsOpen() && attempt == 0 && (error == win_error::AccessDenied || error == win_error::DeviceNotConnected)) {
    WarnLine(u"Attempting recovery from possible device disconnection");
    Close();
    result = Open();
    if (result) {
      WarnLine(u"Recovered from device disconnection");
    } else {
      ErrorLine(u"Failed to recover from device disconnection");
    }
  }
  InfoLine(u"IoErrorOccurred Exit [%s]", result ? u"TRUE" : u"FALSE");
  return result;
}
