// The buttons thread of a locked scanner object and the process-wide button table.
#include "lld/engine/ButtonPoller.h"

#include <cstring>

#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "lld/LLDInterface.h"
#include "platform/os/base/LastError.h"
#include "platform/os/usbscan/DeviceFile.h"

namespace usb = plat::usbscan;

namespace {

// The presses the buttons threads recorded, shared by the scanner objects of the
// process; read and written under the lock of the poller whose thread runs.
BYTE g_ButtonTable[CButtonPoller::kButtonCount] = {};

// Byte 0 of a button report: valid, long press, number of indices that follow.
constexpr BYTE kReportValid = 0x80;
constexpr BYTE kReportLong = 0x40;
constexpr BYTE kReportCountMask = 0x0F;

}  // namespace

CButtonPoller::CButtonPoller(CLogClient& log, const std::u16string& devicePath)
    : m_log(log), m_devicePath(devicePath) {}

CButtonPoller::~CButtonPoller() {
  // The owner stops the thread when it closes; one still known here is asked to end.
  if (m_thread) {
    if (m_endEvent) m_endEvent.set();
    m_thread.join();
  }
}

bool CButtonPoller::CreateEvents() {
  m_endEvent = plat::Event::create(false, false);
  m_startEvent = plat::Event::create(false, false);
  if (m_endEvent && m_startEvent) return true;
  if (!m_endEvent) m_log.ErrorLine(u"OpenScanner failed to create m_hThreadEndEvent");
  m_log.ErrorLine(u"OpenScanner failed to create m_hThreadStartEvent");
  return false;
}

void CButtonPoller::CloseEvents() {
  m_endEvent.close();
  m_startEvent.close();
}

void CButtonPoller::StoreReport(const BYTE (&report)[16], DWORD bytes) {
  if (bytes < 1) return;
  plat::CriticalSectionGuard guard(m_lock);
  std::memset(g_ButtonTable, 0, sizeof g_ButtonTable);
  if (report[0] & kReportValid) {
    const unsigned count = report[0] & kReportCountMask;
    for (unsigned i = 1; i <= count && i < bytes && i < sizeof report; ++i) {
      if (report[i] < sizeof g_ButtonTable) g_ButtonTable[report[i]] = (report[0] & kReportLong) ? 2 : 1;
    }
  }
}

BYTE CButtonPoller::TakePress(std::size_t index) {
  if (index >= kButtonCount) return 0;
  plat::CriticalSectionGuard guard(m_lock);
  const BYTE press = g_ButtonTable[index];
  g_ButtonTable[index] = 0;
  return press;
}

CButtonPoller::Presses CButtonPoller::TakePresses() {
  Presses presses{};
  plat::CriticalSectionGuard guard(m_lock);
  std::memcpy(presses.data(), g_ButtonTable, sizeof g_ButtonTable);
  std::memset(g_ButtonTable, 0, sizeof g_ButtonTable);
  return presses;
}

DWORD CButtonPoller::Run() {
  CFuncTraceHolder trace(BeginFuncTrace(m_log, u"ButtonsThread"));
  m_result = 0;
  usb::Overlapped overlapped(plat::Event::create(true, false));
  if (!overlapped.hEvent) {
    m_log.ErrorLine(u"ButtonsThread failed because CreateEvent() failed");
    m_result = LLD_ERR_OUT_OF_MEMORY;
    m_startEvent.set();
    return 0;
  }
  const auto openDevice = [this] {
    return usb::DeviceFile::open(m_devicePath, usb::FILE_FLAG_OVERLAPPED | usb::FILE_ATTRIBUTE_SYSTEM);
  };
  usb::DeviceFile device = openDevice();
  if (!device) {
    m_log.ErrorLine(u"ButtonsThread failed because CreateFile() failed");
    m_result = LLD_ERR_CANNOT_CONNECT;
  }

  BYTE report[16];
  while (device) {
    DWORD returned = 0;
    if (!device.ioControl(usb::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report, sizeof report, &returned, &overlapped)) {
      const DWORD error = plat::lastError();
      if (error != win_error::IoPending) {
        m_result = 1;
        device.close();
        if (error != win_error::AccessDenied && error != win_error::DeviceNotConnected) break;
        m_log.ErrorLine(u"ButtonsThread failed because DeviceIoControl() failed with %d", static_cast<int>(error));
        // The device went away or was taken: one handle more. A short pause that ends
        // on the end event keeps a device that keeps refusing from spinning this thread.
        if (plat::wait(m_endEvent, 50).acquired()) break;
        device = openDevice();
        if (!device) {
          m_log.ErrorLine(u"ButtonsThread failed because CreateFile() failed ");
          m_result = LLD_ERR_CANNOT_CONNECT;
        }
        continue;
      }
    }
    // A read is pending (or already done): the lock may go on.
    m_result = 0;
    m_startEvent.set();
    const plat::WaitResult woken = plat::waitAny({m_endEvent, overlapped.hEvent}, plat::Infinite);
    if (woken.status != plat::WaitStatus::Signalled || woken.index != 1) {
      device.cancelIo();
      // A report that arrived together with the end request was taken from the device
      // already: keep it for the next poll instead of dropping the press.
      DWORD bytes = 0;
      if (device.overlappedResult(overlapped, &bytes, true)) StoreReport(report, bytes);
      device.close();
      break;
    }
    DWORD bytes = 0;
    if (device.overlappedResult(overlapped, &bytes, false)) {
      StoreReport(report, bytes);
    } else if (plat::lastError() != win_error::DeviceNotConnected && plat::wait(m_endEvent, 50).acquired()) {
      // A read that failed at once is not reissued at full speed; the next request
      // after an unplug finds the handle dead and reopens it at once.
      device.close();
      break;
    }
    overlapped.hEvent.reset();
  }
  // A lock still waiting for the first pending read stops waiting.
  m_startEvent.set();
  return 0;
}

DWORD CButtonPoller::Start() {
  m_endEvent.reset();
  m_startEvent.reset();
  m_result = 0;
  m_thread = plat::Thread::start([this] { return Run(); });
  if (!m_thread) {
    m_log.ErrorLine(u"LockScanner failed because CreateThread failed with %d", static_cast<int>(plat::lastError()));
    return LLD_ERR_OUT_OF_MEMORY;
  }
  const DWORD waited = WaitWithMessagePump(m_startEvent, m_timeout);
  if (waited != plat::WaitObject0 && m_thread.running()) {
    m_log.ErrorLine(u"LockScanner failed because button thread is not responding for %dmS",
                    static_cast<int>(m_timeout));
    Stop(false);
    return LLD_ERR_FAILURE;
  }
  const DWORD threadResult = m_result.load();
  if (threadResult != 0) {
    Stop(false);
    m_log.ErrorLine(u"LockScanner failed because button thread failed with %d", static_cast<int>(threadResult));
    return threadResult;
  }
  return 0;
}

DWORD CButtonPoller::Stop(bool unlocking) {
  DWORD result = 0;
  if (m_thread) {
    m_endEvent.set();
    if (WaitWithMessagePump(m_thread, m_timeout) != plat::WaitObject0 && m_thread.running()) {
      if (unlocking)
        m_log.ErrorLine(u"UnlockScanner failed because button thread was terminated after %dmS",
                        static_cast<int>(m_timeout));
      result = LLD_ERR_FAILURE;
    }
    // Every wait of the thread ends on the end event, so it ends by itself; it is
    // waited for, never killed.
    m_thread.join();
    m_thread.close();
  }
  m_endEvent.reset();
  return result;
}
