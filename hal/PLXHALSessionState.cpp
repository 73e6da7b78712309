// Session-state changes: a client object passes each event to the driver; the button
// poller checks the firmware, starts and ends the firmware updater, and starts and stops
// its button thread. Also the button and sleep settings, the extended-sleep timing and
// the WakeupTransaction event that the poller's thread uses.
#include "common/FuncTrace.h"
#include "common/Utilities.h"
#include "platform/base/CommandLine.h"
#include "hal/PLXHALScannerBase.h"
#include "platform/com/Apartment.h"
#include "platform/kernel/Wait.h"
#include "platform/plxhal/PLXHAL.h"
#include "platform/sessions/SessionLauncherClass.h"
#include "platform/registry/Key.h"

namespace reg = plat::registry;

HRESULT CPLXHALScannerBase::SessionStateChanged(DWORD dwEventType) {
  HRESULT hr = S_OK;
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerBase::SessionStateChanged"));
    if (trace.get() && (_getDataFlag() & 4) && GetLogObject())
      CFuncTrace::SetReturnHR(trace.get(), &hr, u"dwEventType = 0x%X", dwEventType);
    if (!m_bPoller) {
      if (!IsLoaded()) return hr;
      plat::CriticalSectionGuard guard(m_csObject);
      if (m_hDevice) {
        LLDText error;
        if (!CallControl(m_hDevice, LLD_CC_SESSION_STATE_CHANGED, nullptr, nullptr, &dwEventType,
                         sizeof dwEventType, nullptr, nullptr, &error.text)) {
          hr = PLXHAL_LLD_FAILED;
          if ((_getFeatureFlag() & LogEntryError) && GetLogObject())
            _LogFmtError(u"ccSessionStateChanged Failed: \"%s\"", error.orNull());
        }
      }
      return hr;
    }
    // The control handler and the service thread may both deliver events to the poller.
    std::lock_guard events(m_pollerEvents);
    if ((dwEventType == 1 || dwEventType == 5 || dwEventType == 0x8000) && IsFirmwareUpdateNeeded()) LaunchUpdater();
    if ((dwEventType == 0x8004 || dwEventType == 0) && m_dwUpdaterProcessId != 0) {
      CloseUpdater();
      m_dwUpdaterProcessId = 0;
    }
    if (dwEventType == 0x8000 && !HasButtonThread()) StartThreadForEvent();
    if ((dwEventType == 0 || dwEventType == 0x4004 || dwEventType == 0x8004) && HasButtonThread())
      StopThreadForEvent();
    return hr;
  } catch (...) {
    return hr;
  }
}

void CPLXHALScannerBase::LaunchUpdater() {
  // The updater is a program of the maker's folder: a name that leads out of it is not run.
  if (m_strFirmwareUpdater.empty() ||
      m_strFirmwareUpdater.find_first_of(u"\\/:\"") != std::u16string::npos || m_strFirmwareUpdater == u"..") {
    if ((_getFeatureFlag() & LogEntryError) && GetLogObject())
      _LogFmtError(u"Firmware updater not started: \"%s\" is not a program name", m_strFirmwareUpdater);
    return;
  }
  plat::com::ComPtr<plat::plx::IPLXSessionLauncher> launcher;
  if (FAILED(CreateInConsoleSession(plat::plx::CLSID_PLXSessionLauncher, plat::plx::IID_IPLXSessionLauncher,
                                    launcher.putVoid())) ||
      !launcher)
    return;
  // Without the maker's folder the bare name would be started from the working folder.
  std::u16string folder;
  if (!GetCommonFilesX86MakerFolder(folder)) {
    if ((_getFeatureFlag() & LogEntryError) && GetLogObject())
      _LogFmtError(u"Firmware updater not started: the maker's common-files folder cannot be found");
    return;
  }
  // The launcher splits the line into the program and an argument list; no shell runs.
  // The program is quoted, so that no shorter path within the folder's blanks is taken,
  // and the device's name is one argument whatever it holds.
  CComBSTR line(u"\"" + folder + m_strFirmwareUpdater + u"\" " + plat::quoteArgument(m_strSymbolicName) + u" 1");
  LONG result = 0;
  LONG pid = 0;
  m_dwUpdaterProcessId = 0;
  launcher->Launch(line.m_str, 0, &result, &pid);
  m_dwUpdaterProcessId = static_cast<DWORD>(pid);
}

void CPLXHALScannerBase::CloseUpdater() {
  plat::com::ComPtr<plat::plx::IPLXSessionLauncher> launcher;
  if (FAILED(CreateInConsoleSession(plat::plx::CLSID_PLXSessionLauncher, plat::plx::IID_IPLXSessionLauncher,
                                    launcher.putVoid())) ||
      !launcher)
    return;
  CComBSTR name(m_strFirmwareUpdater);
  launcher->Terminate(name.m_str, 0, static_cast<LONG>(m_dwUpdaterProcessId));
}

bool CPLXHALScannerBase::IsFirmwareUpdateNeeded() {
  if (!IsLoaded()) return false;
  CComBSTR path(m_strSymbolicName);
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
          if (auto a = deviceVersion.find(u'a'); a != std::u16string::npos) deviceVersion[a] = u'.';
          if (auto t = deviceVersion.find(u'T'); t != std::u16string::npos) deviceVersion[t] = u'0';
        }
        needed = !defaultVersion.empty() && defaultVersion.compare(deviceVersion) > 0;
      }
    }
  }
  LLDText closeError;
  CallControl(handle, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &closeError.text);
  m_bConnected.store(0);
  return needed;
}

void CPLXHALScannerBase::StartThreadForEvent() {
  if (!IsLoaded()) return;
  plat::Event stop = plat::Event::create(false, false);
  plat::Event started = plat::Event::create(false, false);
  if (!stop || !started) return;
  OpenButtonDevice();
  stop.reset();
  started.reset();
  m_bRunning.store(true);
  {
    std::lock_guard guard(m_threadLock);
    m_hStopEvent = stop;
    m_hStartedEvent = started;
  }
  plat::Thread thread = plat::Thread::start([this] {
    try {
      return ButtonThread();
    } catch (...) {
      return static_cast<DWORD>(-1);
    }
  });
  {
    std::lock_guard guard(m_threadLock);
    m_hButtonThread = thread;
  }
  if (!thread) {
    CloseButtonDevice();
    UnloadDriver();
    return;
  }
  const DWORD waited = WaitWithMessagePump(started, 60000);
  if (waited == plat::WaitObject0 && m_bRunning.load()) return;
  // The thread did not come up: it is asked to end and waited for, never killed.
  stop.set();
  AwaitThreadEnd();
  {
    std::lock_guard guard(m_threadLock);
    m_hButtonThread.close();
  }
  CloseButtonDevice();
  UnloadDriver();
}

void CPLXHALScannerBase::StopThreadForEvent() {
  plat::Event stop;
  {
    std::lock_guard guard(m_threadLock);
    stop = m_hStopEvent;
  }
  if (stop) stop.set();
  AwaitThreadEnd();
  {
    std::lock_guard guard(m_threadLock);
    m_hButtonThread.close();
    if (m_hStopEvent) m_hStopEvent.reset();
    m_hStopEvent.close();
    m_hStartedEvent.close();
  }
  CloseButtonDevice();
}

void CPLXHALScannerBase::AwaitThreadEnd() {
  plat::Thread thread;
  {
    std::lock_guard guard(m_threadLock);
    thread = m_hButtonThread;
  }
  if (!thread) return;
  if (WaitWithMessagePump(thread, 60000) == plat::WaitObject0) return;
  if ((_getFeatureFlag() & LogEntryWarning) && GetLogObject())
    _LogFmtWarn(u"ButtonThread did not end within 60 seconds; still waiting for it");
  thread.join();
}

void CPLXHALScannerBase::StartButtonThread() {
  std::lock_guard events(m_pollerEvents);
  if (!HasButtonThread()) StartThreadForEvent();
}

void CPLXHALScannerBase::StopButtonThread() {
  std::lock_guard events(m_pollerEvents);
  if (HasButtonThread()) StopThreadForEvent();
}

DWORD CPLXHALScannerBase::ButtonThread() {
  m_bRunning.store(false);
  if (m_pParent) m_pParent->RemoveOrphanedScanners();
  plat::com::ApartmentScope apartment(plat::com::COINIT_MULTITHREADED);
  plat::Event stop, started;
  {
    std::lock_guard guard(m_threadLock);
    stop = m_hStopEvent;
    started = m_hStartedEvent;
  }
  CComBSTR path(m_strSymbolicName);
  void* handle = nullptr;
  std::size_t size = sizeof handle;
  LLDText openError;
  m_bConnected.store(
      CallControl(nullptr, LLD_CC_OPEN_SCANNER, path.m_str, nullptr, nullptr, 0, &handle, &size, &openError.text));
  m_bRunning.store(true);
  if (started) started.set();
  while (stop && WaitWithMessagePump(stop, 500) == plat::WaitTimeoutCode) {
  }
  if (handle) {
    LLDText error;
    if (!CallControl(handle, LLD_CC_CLOSE_SCANNER, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &error.text) &&
        (_getFeatureFlag() & LogEntryError) && GetLogObject())
      _LogFmtError(u"Failed to disconnect scanner");
    m_bConnected.store(0);
  }
  if (started) started.set();
  return 0;
}

// Nothing sets the button-device flag: the hook answers whether the object is connected.
bool CPLXHALScannerBase::OpenButtonDevice() { return m_bConnected.load() != 0; }

void CPLXHALScannerBase::CloseButtonDevice() {}

DWORD CPLXHALScannerBase::GetDisableButtons(const std::u16string& strModel) {
  reg::Key key;
  if (reg::Key::open(reg::Hive::LocalMachine, u"Software\\Merrowind\\" + strModel,
                     reg::KEY_WOW64_32KEY | reg::KEY_QUERY_VALUE, key) != 0)
    return 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (key.queryValue(u"DisableButtons", nullptr, reinterpret_cast<BYTE*>(&value), &size) != 0 || size != sizeof value)
    return 0;
  return value;
}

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
  if (minimum != *pdwMax) *pdwExtended = 0;
  return *pdwExtended != 0;
}

bool CPLXHALScannerBase::IsExtendedSleepDue(const std::u16string& strEventName, DWORD dwExtended, DWORD dwMax) {
  if (dwExtended == 0 || dwExtended < dwMax) return false;
  plat::Event event = plat::Event::open(strEventName);
  if (!event) return false;
  const ULONGLONG now = SystemTimeMs();
  if (LastActivity().load() == 0) {
    LastActivity().store(now);
    LastWake().store(now);
    return true;
  }
  if (plat::wait(event, 0).acquired()) {
    LastActivity().store(now);
    LastWake().store(now);
    return false;
  }
  ULONGLONG period = dwMax ? static_cast<ULONGLONG>(dwExtended % dwMax) * 60000 : 0;
  if (period == 0) period = static_cast<ULONGLONG>(dwMax) * 60000 / 2;
  const ULONGLONG window = static_cast<ULONGLONG>(dwExtended - dwMax) * 60000 + period / 2;
  if (now - LastWake().load() > period && now - LastActivity().load() < window) {
    LastWake().store(now);
    return true;
  }
  return false;
}

bool CPLXHALScannerBase::ConsumeWakeupTransaction(const std::u16string& strEventName) {
  plat::Event event = plat::Event::open(strEventName);
  if (event) plat::wait(event, 0);
  return true;
}

bool CPLXHALScannerBase::SignalWakeupTransaction(const std::u16string& strEventName) {
  plat::Event event = plat::Event::open(strEventName);
  if (event) event.set();
  return true;
}
