// The button poller's thread: after four idle seconds it opens a driver handle of its
// own, then each turn wakes the lamp when an extended sleep is due, locks the scanner
// without waiting, polls both buttons and the segment indicator, unlocks, and signals
// the button launcher's named objects for a press.
#include "hal/PLXHALScanner.h"

#include "platform/os/base/Guid.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/kernelobjects/Wait.h"

namespace {

constexpr const char16_t* kButton1 = u"/Scanner/Buttons/List/Item[@ID=\"Button1\"]";
constexpr const char16_t* kButton2 = u"/Scanner/Buttons/List/Item[@ID=\"Button2\"]";
constexpr const char16_t* kSegment1 = u"/Scanner/Indicators/List/Item[@ID=\"Segment1\"]";
constexpr const char16_t* kLamp1 = u"//Item[@ID=\"Lamp1\"]";
constexpr const char16_t* kLamp2 = u"//Item[@ID=\"Lamp2\"]";

}  // namespace

void CPLXHALScanner::SetFriendlyName(std::u16string strFriendlyName) {
  // The poller's thread reads the name each turn while another thread may set it, so both sides
  // take the lock, and FriendlyName returns a copy instead of a reference.
  std::lock_guard guard(m_nameLock);
  m_strFriendlyName = std::move(strFriendlyName);
}

std::u16string CPLXHALScanner::FriendlyName() {
  std::lock_guard guard(m_nameLock);
  return m_strFriendlyName;
}

std::u16string CPLXHALScanner::LauncherObjectName(const std::u16string& strFriendlyName, const char16_t* pszPart) {
  return u"Global\\{" + plat::guidToString(CLSID_FL5180_Scanner, false, true) + u"}!" + strFriendlyName + u"!" +
         pszPart;
}

// The name is taken by value, so erasing '#' leaves the caller's string alone: "A#1" gives
// "Global\FL5180LLD_WakeupTransactionA1". Names that differ only in '#' therefore share one event.
std::u16string CPLXHALScanner::WakeupEventName(std::u16string strFriendlyName) {
  std::erase(strFriendlyName, u'#');
  return u"Global\\FL5180LLD_WakeupTransaction" + strFriendlyName;
}

DWORD CPLXHALScanner::ButtonThread() {
  m_sessionState.SetRunning(false);
  if (m_pParent) m_pParent->RemoveOrphanedScanners();
  CComBSTR path(m_strSymbolicName);
  plat::com::ApartmentScope apartment(plat::com::COINIT_APARTMENTTHREADED);
  auto [stop, started] = m_sessionState.Events();
  // A copy, so a later SetButtonPollTimes does not reach a thread already past this line.
  const ButtonPollTimes times = m_pollTimes;
  m_sessionState.SetRunning(true);
  // Set before the idle waits, so whoever waits for the start is not held up by them.
  if (started) started.set();

  // Bits 0x1 and 0x2 silence button 1 and button 2, 0x10000 and 0x20000 silence them only for
  // values above 1, and 0x8000 picks kLamp2 over kLamp1.
  const DWORD mask = GetDisableButtons(kModelShortName);
  DWORD extended = 0, maximum = 0;
  GetSleepTime(kModelShortName, &extended, &maximum);
  // The names follow the FriendlyName as it is now: the service may learn it only
  // after the thread started.
  std::u16string friendly = FriendlyName();
  std::u16string wakeup = WakeupEventName(friendly);

  // Any result but a timeout ends the thread here, before a driver handle exists, so there is
  // nothing to close.
  for (int i = 0; i < times.idleWaits; ++i) {
    if (!stop || plat::wait(stop, times.idleWaitMs).status != plat::WaitStatus::Timeout) {
      if (started) started.set();
      return static_cast<DWORD>(-1);
    }
  }

  void* handle = nullptr;
  auto open = [&] {
    std::size_t size = sizeof handle;
    LLDText error;
    void* opened = nullptr;
    const BOOL ok =
        CallControl(nullptr, LLD_CC_OPEN_SCANNER, path.m_str, nullptr, nullptr, 0, &opened, &size, &error.text);
    // Kept only on success, so after a failed open handle stays null and the loop knows to try
    // again.
    if (ok) handle = opened;
    return ok;
  };
  auto control = [&](DWORD code, const char16_t* xpath, const void* in, std::size_t inSize, DWORD* out) {
    CComBSTR xml(xpath ? std::u16string(xpath) : std::u16string());
    std::size_t outSize = out ? sizeof(DWORD) : 0;
    LLDText error;
    return CallControl(handle, code, xpath ? xml.m_str : nullptr, nullptr, in, inSize, out, out ? &outSize : nullptr,
                       &error.text);
  };
  // A failed open does not end the thread; the loop opens again after a lock that fails while
  // handle is null.
  m_bConnected.store(open());
  if (extended) SignalWakeupTransaction(wakeup);

  bool skip = false;
  DWORD wait = times.openWaitMs;
  // One wait serves as both the pace and the exit: a timeout starts a turn, anything else leaves
  // the loop.
  while (stop && plat::wait(stop, wait).status == plat::WaitStatus::Timeout) {
    wait = times.intervalMs;
    if (std::u16string now = FriendlyName(); now != friendly) {
      friendly = std::move(now);
      wakeup = WakeupEventName(friendly);
    }
    const DWORD zero = 0;
    // Comes before the client check, so the lamp is woken even while clients hold the poller off.
    // If the lock fails, the event is not consumed.
    if (extended && IsExtendedSleepDue(wakeup, extended, maximum)) {
      if (control(LLD_CC_LOCK_SCANNER, nullptr, &zero, sizeof zero, nullptr) == 1) {
        const DWORD on = 1;
        for (int attempt = 0; attempt < 10; ++attempt) {
          if (control(LLD_CC_EXEC_CONTROL, (mask & 0x8000) ? kLamp2 : kLamp1, &on, sizeof on, nullptr)) break;
          // At the default 50 ms, ten tries take about half a second. A stop breaks out early but
          // still passes through the unlock below.
          if (plat::wait(stop, times.lampRetryMs).status != plat::WaitStatus::Timeout) break;
        }
        ConsumeWakeupTransaction(wakeup);
        control(LLD_CC_UNLOCK_SCANNER, nullptr, nullptr, 0, nullptr);
      }
    }
    if (!m_bNoClients.load()) {
      // The first completed poll after the clients have gone is read but not handed to the
      // launcher.
      skip = true;
      continue;
    }
    if (!control(LLD_CC_LOCK_SCANNER, nullptr, &zero, sizeof zero, nullptr)) {
      if (m_pParent) m_pParent->RemoveOrphanedScanners();
      if (!handle) m_bConnected.store(open());
      continue;
    }
    DWORD button1 = 0, button2 = 0, segment1 = 0;
    bool good = control(LLD_CC_POLL_BUTTON, kButton1, nullptr, 0, &button1) != 0;
    // Signalled before the mask is applied, so a press on a disabled button still counts as a
    // wakeup.
    if (button1) SignalWakeupTransaction(wakeup);
    // With mask 0x10000 a value of 1 stays and a value of 2 becomes 0; with 0x1 both become 0.
    if ((mask & 0x1) || (button1 > 1 && (mask & 0x10000))) button1 = 0;
    // Button 2 is asked only when button 1 gave nothing after masking, so at most one of the two
    // is set below.
    if (button1 == 0 && good) {
      good = control(LLD_CC_POLL_BUTTON, kButton2, nullptr, 0, &button2) != 0;
      if (button2) SignalWakeupTransaction(wakeup);
    }
    if ((mask & 0x2) || (button2 > 1 && (mask & 0x20000))) button2 = 0;
    if (good && (button1 || button2)) good = control(LLD_CC_GET_INDICATOR, kSegment1, nullptr, 0, &segment1) != 0;
    control(LLD_CC_UNLOCK_SCANNER, nullptr, nullptr, 0, nullptr);
    if (good && (button1 || button2) && !skip) {
      if (button1 > 1 || button2 > 1) {
        if (plat::Event configure = plat::Event::open(LauncherObjectName(friendly, u"Configure"))) configure.set();
      }
      if (plat::Semaphore mux = plat::Semaphore::open(LauncherObjectName(friendly, u"CHANNELMUX"))) {
        // The segment number travels as the release count, 3 for a segment1 of 3, and goes out
        // before the channel event that announces the press.
        mux.release(static_cast<LONG>(segment1));
        const char16_t* channel = button1 ? u"SIMPLEX:CHANNELID!1" : u"DUPLEX:CHANNELID!0";
        if (plat::Event event = plat::Event::open(LauncherObjectName(friendly, channel))) {
          event.set();
          wait = times.afterPressMs;
        }
      }
    }
    // The early continues skip this line, so a failed lock does not use up the dropped turn.
    skip = false;
  }

  if (handle) {
    LLDText error;
    CallControl(handle, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &error.text);
    // Cleared because the destructor would otherwise send a close for m_hDevice, which this
    // thread's own handle never was.
    m_bConnected.store(0);
  }
  if (started) started.set();
  return 0;
}
