// Session-state changes: a client object passes each event to the driver; the button
// poller's session state (hal/PollerSessionState.h) takes the steps of its own. Also the
// firmware check, the button and sleep settings, the extended-sleep timing and the
// WakeupTransaction event that the poller's thread uses.
#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "hal/PLXHALScannerBase.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/registry/Key.h"
#include "platform/plx/plxhal/PLXHAL.h"

namespace reg = plat::registry;

// Passes session-state events on and supplies the steps that the button poller asks back for. A
// client object hands the event to its open device under m_csObject; the poller hands it to
// m_sessionState, which calls back for the firmware check and the thread procedure. ButtonThread
// opens the scanner, reports that it is up through the running flag and the started event, and
// closes the scanner once the stop event ends its wait. The sleep functions stand apart: they read
// registry settings and weigh the LastActivity and LastWake times against a named event.
HRESULT CPLXHALScannerBase::SessionStateChanged(DWORD dwEventType) {
  HRESULT hr = S_OK;
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::SessionStateChanged"));
    // The trace gets the address of hr, which is declared before it and so outlives it; later
    // changes to hr remain visible to it.
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      CFuncTrace::SetReturnHR(detail, &hr, u"dwEventType = 0x%X", dwEventType);
    if (!m_bPoller) {
      if (!IsLoaded()) return hr;
      // The handle is tested and used under one lock, so code that changes it under m_csObject
      // cannot come in between.
      plat::CriticalSectionGuard guard(m_csObject);
      if (m_hDevice) {
        LLDText error;
        if (!CallControl(m_hDevice, LLD_CC_SESSION_STATE_CHANGED, nullptr, nullptr, &dwEventType, sizeof dwEventType,
                         nullptr, nullptr, &error.text)) {
          hr = PLXHAL_LLD_FAILED;
          ErrorLine(u"ccSessionStateChanged Failed: \"%s\"", error.orNull());
        }
      }
      return hr;
    }
    m_sessionState.OnSessionEvent(dwEventType);
    return hr;
  } catch (...) {
    return hr;
  }
}

bool CPLXHALScannerBase::IsFirmwareUpdateNeeded() {
  if (!IsLoaded()) return false;
  CComBSTR path(m_strSymbolicName);
  // The check opens the scanner through a handle of its own and leaves m_hDevice alone;
  // m_bConnected is set only while this handle is open.
  void* handle = nullptr;
  std::size_t size = sizeof handle;
  LLDText openError;
  const BOOL opened =
      CallControl(nullptr, LLD_CC_OPEN_SCANNER, path.m_str, nullptr, nullptr, 0, &handle, &size, &openError.text);
  m_bConnected.store(opened);
  if (!opened) return false;
  bool needed = false;
  {
    LLDText supported, error;
    if (CallControl(handle, LLD_CC_GET_SUPPORTED, nullptr, &supported.text, nullptr, 0, nullptr, nullptr,
                    &error.text) &&
        supported.text) {
      MSXML6StoreSTL store;
      const std::u16string text(plat::bstrView(supported.text));
      if (store.ParseXML(text.c_str()) && store.SeekRootNode() &&
          store.GetValueInt(u"/.//HardwareSettings/CanUpdateFirmware", 0) != 0) {
        std::u16string defaultVersion, deviceVersion;
        store.GetValue(u"/.//HardwareSettings/DefaultFirmwareVersion", &defaultVersion);
        store.GetValue(u"/.//HardwareSettings/FirmwareVersion", &deviceVersion);
        if (!deviceVersion.empty()) {
          // Brings the device's version into the form of the default one: "1T3a2" becomes "103.2".
          // Only the first 'a' and the first 'T' are replaced.
          if (auto a = deviceVersion.find(u'a'); a != std::u16string::npos) deviceVersion[a] = u'.';
          if (auto t = deviceVersion.find(u'T'); t != std::u16string::npos) deviceVersion[t] = u'0';
        }
        // The comparison goes character by character: default "104.0" against device "103.2" means
        // an update. A device that reports no version counts as older than any default.
        needed = !defaultVersion.empty() && defaultVersion.compare(deviceVersion) > 0;
      }
    }
  }
  LLDText closeError;
  CallControl(handle, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &closeError.text);
  m_bConnected.store(0);
  return needed;
}

void CPLXHALScannerBase::StartButtonThread() { m_sessionState.StartThread(); }

void CPLXHALScannerBase::StopButtonThread() { m_sessionState.StopThread(); }

DWORD CPLXHALScannerBase::ButtonThread() {
  m_sessionState.SetRunning(false);
  if (m_pParent) m_pParent->RemoveOrphanedScanners();
  plat::com::ApartmentScope apartment(plat::com::COINIT_MULTITHREADED);
  // The thread works on its own copies of the events, which the starter stored before it started
  // the thread.
  auto [stop, started] = m_sessionState.Events();
  CComBSTR path(m_strSymbolicName);
  void* handle = nullptr;
  std::size_t size = sizeof handle;
  LLDText openError;
  m_bConnected.store(
      CallControl(nullptr, LLD_CC_OPEN_SCANNER, path.m_str, nullptr, nullptr, 0, &handle, &size, &openError.text));
  // The flag is raised before the event is set, because the starter reads it as soon as the event
  // wakes it and would stop the thread on seeing false. A failed open does not prevent this: the
  // thread then waits with a null handle.
  m_sessionState.SetRunning(true);
  if (started) started.set();
  // A timeout after 500 ms starts the next wait; any other result, a failed wait included, ends
  // the loop.
  while (stop && WaitWithMessagePump(stop, 500) == plat::WaitTimeoutCode) {
  }
  if (handle) {
    LLDText error;
    if (!CallControl(handle, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &error.text))
      ErrorLine(u"Failed to disconnect scanner");
    m_bConnected.store(0);
  }
  if (started) started.set();
  return 0;
}

// Nothing sets the button-device flag: the hook answers whether the object is connected.
bool CPLXHALScannerBase::OpenButtonDevice() { return m_bConnected.load() != 0; }

// Nothing is left to do, since ButtonThread closes the handle it opened.
void CPLXHALScannerBase::CloseButtonDevice() {}

DWORD CPLXHALScannerBase::GetDisableButtons(const std::u16string& strModel) {
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, u"Software\\Merrowind\\" + strModel,
                     reg::KEY_WOW64_32KEY | reg::KEY_QUERY_VALUE, key) != 0)
    return 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  // A value that is missing or not exactly four bytes long reads as 0, the same answer as for a
  // missing key.
  if (key.queryValue(u"DisableButtons", nullptr, reinterpret_cast<BYTE*>(&value), &size) != 0 || size != sizeof value)
    return 0;
  return value;
}

// If the key cannot be opened *pdwMax is not written, so the caller has to initialize it.
bool CPLXHALScannerBase::GetSleepTime(const std::u16string& strModel, DWORD* pdwExtended, DWORD* pdwMax) {
  *pdwExtended = 0;
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, u"Software\\Merrowind\\" + strModel + u"\\SleepTime",
                     reg::KEY_WOW64_32KEY | reg::KEY_QUERY_VALUE, key) != 0)
    return false;
  auto read4 = [&key](const char16_t* name, DWORD* out) {
    DWORD size = sizeof(DWORD);
    return key.queryValue(name, nullptr, reinterpret_cast<BYTE*>(out), &size) == 0 && size == sizeof(DWORD);
  };
  if (!read4(u"ExtendedSleepTime", pdwExtended)) *pdwExtended = 0;
  if (!read4(u"Max", pdwMax)) *pdwExtended = 0;
  DWORD minimum = 0;
  if (!read4(u"Min", &minimum)) *pdwExtended = 0;
  // The extended time counts only where Min equals Max: 90 with Max 30 and Min 30 gives true, with
  // Min 15 it is cleared and gives false.
  if (minimum != *pdwMax) *pdwExtended = 0;
  return *pdwExtended != 0;
}

bool CPLXHALScannerBase::IsExtendedSleepDue(const std::u16string& strEventName, DWORD dwExtended, DWORD dwMax) {
  if (dwExtended == 0 || dwExtended < dwMax) return false;
  plat::Event event = plat::Event::open(strEventName);
  if (!event) return false;
  const ULONGLONG now = SystemTimeMs();
  // The first check has no times to compare: it starts both and answers that a wake is due.
  if (LastActivity().load() == 0) {
    LastActivity().store(now);
    LastWake().store(now);
    return true;
  }
  // A signalled event means activity since the last check, so both times start again and no wake
  // is due.
  if (plat::wait(event, 0).acquired()) {
    LastActivity().store(now);
    LastWake().store(now);
    return false;
  }
  // The settings are minutes, the times milliseconds. Extended 100 and Max 30 leave 10, a period
  // of 600000 ms; 90 and 30 leave 0, so half of Max is taken, 15 minutes.
  ULONGLONG period = dwMax ? static_cast<ULONGLONG>(dwExtended % dwMax) * 60000 : 0;
  if (period == 0) period = static_cast<ULONGLONG>(dwMax) * 60000 / 2;
  // For 100 and 30 this is 70 minutes plus half the period, 75 minutes, counted from the last
  // activity.
  const ULONGLONG window = static_cast<ULONGLONG>(dwExtended - dwMax) * 60000 + period / 2;
  if (now - LastWake().load() > period && now - LastActivity().load() < window) {
    // Only the wake time moves. LastActivity stays, so that the window runs out in the end.
    LastWake().store(now);
    return true;
  }
  return false;
}

bool CPLXHALScannerBase::ConsumeWakeupTransaction(const std::u16string& strEventName) {
  plat::Event event = plat::Event::open(strEventName);
  // The zero timeout never blocks, and the result does not matter: a missing or unsignalled event
  // also answers true.
  if (event) plat::wait(event, 0);
  return true;
}

bool CPLXHALScannerBase::SignalWakeupTransaction(const std::u16string& strEventName) {
  plat::Event event = plat::Event::open(strEventName);
  // IsExtendedSleepDue, given the same event name, takes this signal as activity and restarts its
  // times.
  if (event) event.set();
  return true;
}
