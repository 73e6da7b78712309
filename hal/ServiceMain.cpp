// Service main, control and console handlers, process-wide COM security and the
// message loop of the single-threaded apartment that serves every client.
#include <thread>

#include "common/FuncTrace.h"
#include "hal/ComSecurity.h"
#include "hal/PLXHALScanner.h"
#include "hal/PLXHALScannerObject.h"
#include "hal/ServiceModule.h"
#include "platform/os/base/Format.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/Time.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Security.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/libraries/advapi32/Advapi32Api.h"
#include "platform/os/libraries/user32/User32Api.h"
#include "platform/os/services/EventLog.h"

namespace reg = plat::registry;
namespace svc = plat::services;

namespace {

// Bit mask in the Windows SERVICE_ACCEPT_ layout: 0xE7 = 0x80 + 0x40 + 0x20 + 0x04 + 0x02 + 0x01.
// The control manager sends optional controls for set bits, so dropping 0x80 would silence the
// session changes and dropping 0x40 the power events that HandlerEx deals with. Device events
// depend on RegisterDeviceNotification instead.
constexpr DWORD kControlsAccepted = 0xE7;

// The system takes plain function pointers, so this entry and the two handlers below reach the
// module through Instance(), which is null while no module object exists.
void ServiceMainEntry(DWORD dwArgc, char16_t** lpszArgv) {
  if (CPLXHALServiceModuleT* module = CPLXHALServiceModuleT::Instance()) module->ServiceMain(dwArgc, lpszArgv);
}

DWORD HandlerExEntry(DWORD dwOpcode, DWORD dwEventType, void* lpEventData, void* lpContext) {
  CPLXHALServiceModuleT* module = CPLXHALServiceModuleT::Instance();
  return module ? module->HandlerEx(dwOpcode, dwEventType, lpEventData, lpContext) : svc::ERROR_CALL_NOT_IMPLEMENTED;
}

int ConsoleHandlerEntry(DWORD dwCtrlType) {
  CPLXHALServiceModuleT* module = CPLXHALServiceModuleT::Instance();
  return module ? module->ConsoleHandlerRoutine(dwCtrlType) : FALSE;
}

// Doubles as a filter: HandlerEx drops a session change for which this returns null, without
// logging it.
const char16_t* SessionEventName(DWORD type) {
  switch (type) {
    case svc::WTS_CONSOLE_CONNECT:
      return u"WTS_CONSOLE_CONNECT";
    case svc::WTS_CONSOLE_DISCONNECT:
      return u"WTS_CONSOLE_DISCONNECT";
    case svc::WTS_REMOTE_CONNECT:
      return u"WTS_REMOTE_CONNECT";
    case svc::WTS_REMOTE_DISCONNECT:
      return u"WTS_REMOTE_DISCONNECT";
    case svc::WTS_SESSION_LOGON:
      return u"WTS_SESSION_LOGON";
    case svc::WTS_SESSION_LOGOFF:
      return u"WTS_SESSION_LOGOFF";
    case svc::WTS_SESSION_LOCK:
      return u"WTS_SESSION_LOCK";
    case svc::WTS_SESSION_UNLOCK:
      return u"WTS_SESSION_UNLOCK";
    default:
      return nullptr;
  }
}

bool ContainsUsb(std::u16string_view name) {
  return name.find(u"USB") != std::u16string_view::npos || name.find(u"usb") != std::u16string_view::npos;
}

}  // namespace

// The text is cut to 255 characters. The local copy must outlive the report call, since the array
// passed to it holds a view into that copy. Outside service mode the line is printed as well.
void CPLXHALServiceModuleT::LogEvent(const std::u16string& strText) {
  const std::u16string text = strText.substr(0, 255);
  svc::EventSource source = svc::EventSource::registerSource(nullptr, m_szServiceName);
  const std::u16string_view strings[] = {text};
  if (source.isOpen()) source.report(svc::EVENTLOG_INFORMATION_TYPE, 0, 0, strings);
  if (!m_bService) std::printf("%s\n", plat::toUtf8(text).c_str());
}

// Needs LoadInstanceConfiguration to have run, because m_strAppId names the subkey opened here. A
// readable LocalService string under that AppID selects service mode, whatever its content;
// otherwise the program runs as a plain local server. A key that can't be opened ends the start
// with the registry error code.
int CPLXHALServiceModuleT::Start(int nShowCmd) {
  reg::Key appIds;
  DWORD err = reg::Key::open(reg::Hive::ClassesRoot, u"AppID", reg::KEY_READ, appIds);
  if (err != 0) return static_cast<int>(err);
  reg::Key appId;
  err = appIds.openSubKey(m_strAppId, reg::KEY_READ, appId);
  if (err != 0) return static_cast<int>(err);
  std::u16string localService;
  m_bService = SUCCEEDED(ReadStringValue(appId, u"LocalService", localService));
  appId.close();
  appIds.close();

  if (m_bService) {
    // The dispatcher finds the end of the table by the null entry. The call blocks until the
    // service has stopped, so the exit code read after it is the one ServiceMain stored from Run.
    const svc::SERVICE_TABLE_ENTRYW table[] = {{m_szServiceName, ServiceMainEntry}, {nullptr, nullptr}};
    if (!svc::startServiceCtrlDispatcher(table)) return static_cast<int>(plat::lastError());
    return static_cast<int>(ServiceStatus().dwWin32ExitCode);
  }
  return Run(nShowCmd);
}

// Runs on a thread of the control dispatcher, not on the main thread. It sets up handlers,
// apartment, online event and poller, stays inside Run for the life of the service, and then takes
// these down again.
void CPLXHALServiceModuleT::ServiceMain(DWORD dwArgc, char16_t** lpszArgv) {
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALScannerServiceModule::ServiceMain"));
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      detail->Trace(u"DWORD dwArgc = 0x%08X, LPTSTR* lpszArgv = %s", dwArgc,
                    std::u16string(dwArgc > 0 && lpszArgv && lpszArgv[0] ? lpszArgv[0] : u""));
    // Must come before the first SetServiceStatus: until RegisterHandlers has stored
    // m_hServiceStatus, a state is recorded but not sent to the control manager.
    if (!RegisterHandlers()) return;
    {
      // The scope ends before SetServiceStatus, which takes m_statusLock itself.
      std::lock_guard guard(m_statusLock);
      m_status.dwWin32ExitCode = 0;
      m_status.dwCheckPoint = 0;
      m_status.dwWaitHint = 0;
    }
    SetServiceStatus(svc::SERVICE_START_PENDING);

    // An apartment belongs to one thread, so the one entered by the main thread in the module's
    // constructor does not cover this thread.
    const HRESULT init = plat::com::initializeApartment(plat::com::COINIT_APARTMENTTHREADED);
    if (FAILED(init)) return;
    m_bComInitialized = true;

    // Polling is on by default. It is turned off when NoButtonPoll reads as exactly 0x4477; a
    // missing key, a missing value or a value such as 1 leaves it on.
    bool bPoller = true;
    {
      reg::Key plx;
      DWORD value = 0;
      if (reg::Key::open(reg::Hive::LocalMachine, u"software\\merrowind\\PLX", reg::KEY_READ, plx) == 0 &&
          plx.getDword(u"NoButtonPoll", value) == 0 && value == 0x4477)
        bPoller = false;
    }

    // The event has to exist before the current state is put into it. From here on HandlerEx keeps
    // it up to date as the device comes and goes.
    CreateDeviceOnlineEvent();
    const bool online = IsOnLine();
    if (online) {
      std::lock_guard guard(m_handlesLock);
      if (m_hDeviceOnline) m_hDeviceOnline.set();
    }

    if (bPoller) {
      // The friendly name may still be empty here; RunMessageLoop hands it to the poller once the
      // registry supplies one.
      auto poller = std::make_shared<CPLXHALScanner>(this, m_strSymbolicName, m_strLLDName, m_strFirmwareUpdater, true);
      poller->SetFriendlyName(m_strFriendlyName);
      SetButtonPoller(poller);
      // 0x8000 equals DBT_DEVICEARRIVAL. A device that is already attached causes no arrival
      // event, so the poller is told at this point.
      if (online) poller->SessionStateChanged(0x8000);
    }

    // Blocks until the message loop ends. The result becomes the exit code and must be stored
    // before SERVICE_STOPPED is reported, as the whole status structure is sent with that state.
    const HRESULT hr = Run(0);
    {
      std::lock_guard guard(m_statusLock);
      m_status.dwWin32ExitCode = static_cast<DWORD>(hr);
    }

    if (m_bComInitialized) {
      plat::com::uninitializeApartment();
      m_bComInitialized = false;
    }
    if (m_hDevNotify) {
      UnregisterDeviceNotification(m_hDevNotify);
      m_hDevNotify = nullptr;
    }
    // The local shared pointer keeps the poller alive while it receives the final state 0; after
    // that the module gives up its own reference.
    if (const auto poller = ButtonPoller()) {
      poller->SessionStateChanged(0);
      SetButtonPoller(nullptr);
    }
    {
      // HandlerEx may be running on another thread. It tests and signals the event under the same
      // lock, so it finds the event either open or closed, not half closed.
      std::lock_guard guard(m_handlesLock);
      m_hDeviceOnline.close();
    }
    // Comes last because the dispatcher may return to Start as soon as the stopped state is
    // reported, and the process can then end.
    SetServiceStatus(svc::SERVICE_STOPPED);
  } catch (...) {
    // An exception must not escape into the system's caller, and the control manager still has to
    // learn that the service has ended.
    SetServiceStatus(svc::SERVICE_STOPPED);
  }
}

// Installs the control handler, the console handler and the device notification in that order, and
// stops at the first failure with a log entry and FALSE. The trace is given the address of rc,
// which is why each return assigns to rc first.
BOOL CPLXHALServiceModuleT::RegisterHandlers() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::RegisterHandlers"));
  DWORD rc = FALSE;
  if (CFuncTrace* detail = DetailTrace(*this, trace)) CFuncTrace::SetReturnDWORD(detail, &rc, u"void");
  m_hDevNotify = nullptr;
  {
    std::lock_guard guard(m_statusLock);
    m_status.dwControlsAccepted = kControlsAccepted;
  }

  if (!m_advapi32) m_advapi32 = plat::fs::loadLibrary(u"ADVAPI32.DLL");
  auto registerHandler = m_advapi32.symbolAs<RegisterServiceCtrlHandlerExWFn>("RegisterServiceCtrlHandlerExW");
  // The context pointer is null because HandlerExEntry finds the module through Instance().
  m_hServiceStatus = registerHandler ? registerHandler(m_szServiceName, HandlerExEntry, nullptr) : nullptr;
  if (!m_hServiceStatus) {
    LogEvent(u"HandlerEx is not installed");
    return rc = FALSE;
  }
  if (!svc::setConsoleCtrlHandler(ConsoleHandlerEntry, true)) {
    LogEvent(u"ConsoleCtrlHandler is not installed");
    return rc = FALSE;
  }
  // Asks for events of the imaging interface class as a whole; HandlerEx picks out this instance's
  // device by name. The recipient is the service status handle, so the control handler must be
  // registered first, and the events arrive as SERVICE_CONTROL_DEVICEEVENT.
  svc::DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = svc::DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = plat::devices::GUID_DEVINTERFACE_IMAGE;
  m_hDevNotify = RegisterDeviceNotification(m_hServiceStatus, &filter, svc::DEVICE_NOTIFY_SERVICE_HANDLE);
  if (!m_hDevNotify) {
    LogEvent(u"DeviceNotificationHandler is not installed");
    return rc = FALSE;
  }
  return rc = TRUE;
}

// Looks the function up in user32.dll at run time and keeps the library in m_user32 for later
// calls. Null means that the function was not found or that it refused the request.
svc::HDEVNOTIFY CPLXHALServiceModuleT::RegisterDeviceNotification(void* hRecipient, void* NotificationFilter,
                                                                  DWORD Flags) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::RegisterDeviceNotification"));
  svc::HDEVNOTIFY handle = nullptr;
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnPtr(detail, &handle,
                             u"HANDLE hRecipient = 0x%08X, LPVOID NotificationFilter = 0x%08X, DWORD Flags = 0x%08X",
                             static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(hRecipient)),
                             static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(NotificationFilter)), Flags);
  if (!m_user32) m_user32 = plat::fs::loadLibrary(u"user32.dll");
  auto fn = m_user32.symbolAs<RegisterDeviceNotificationWFn>("RegisterDeviceNotificationW");
  if (fn) handle = fn(hRecipient, NotificationFilter, Flags);
  return handle;
}

// Counterpart of RegisterDeviceNotification. It gives FALSE when the function can't be found and
// reduces any nonzero result to TRUE.
BOOL CPLXHALServiceModuleT::UnregisterDeviceNotification(svc::HDEVNOTIFY Handle) {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::UnregisterDeviceNotification"));
  DWORD rc = FALSE;
  if (CFuncTrace* detail = DetailTrace(*this, trace))
    CFuncTrace::SetReturnDWORD(detail, &rc, u"HDEVNOTIFY Handle = 0x%08X",
                               static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(Handle)));
  if (!m_user32) m_user32 = plat::fs::loadLibrary(u"user32.dll");
  auto fn = m_user32.symbolAs<UnregisterDeviceNotificationFn>("UnregisterDeviceNotification");
  if (fn) rc = fn(Handle) ? TRUE : FALSE;
  return static_cast<BOOL>(rc);
}

// Called on the dispatcher's thread while ServiceMain's thread runs the message loop, so shared
// state is reached through locks, atomics, posted messages and events. The return value is the
// answer to the control manager: 0 for accepted, ERROR_CALL_NOT_IMPLEMENTED for controls not
// supported here.
DWORD CPLXHALServiceModuleT::HandlerEx(DWORD dwOpcode, DWORD dwEventType, void* lpEventData, void* lpContext) {
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::HandlerEx"));
    DWORD rc = 0;
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      CFuncTrace::SetReturnDWORD(detail, &rc,
                                 u"DWORD dwOpcode = 0x%08X,  DWORD dwEventType = 0x%08X, LPVOID lpEventData = 0x%08X, "
                                 u"LPVOID lpContext = 0x%08X",
                                 dwOpcode, dwEventType,
                                 static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(lpEventData)),
                                 static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(lpContext)));
    switch (dwOpcode) {
      case svc::SERVICE_CONTROL_STOP: {
        NotifyAllLLDs(0);
        SetServiceStatus(svc::SERVICE_STOP_PENDING);
        // The id is 0 before the loop starts and after it ends, and then there is no thread to
        // post to. The stop event covers a stop that arrives early: the loop's first wait finds it
        // signalled.
        const DWORD loop = m_dwLoopThreadId.load();
        if (loop != 0) plat::postThreadMessage(loop, plat::msg::Quit);
        m_hStopEvent.set();
        return rc = 0;
      }
      case svc::SERVICE_CONTROL_PAUSE:
      case svc::SERVICE_CONTROL_CONTINUE:
        return rc = 0;
      case svc::SERVICE_CONTROL_INTERROGATE:
        // Sends the current state again unchanged, which is the reply the control manager expects.
        SetServiceStatus(ServiceStatus().dwCurrentState);
        return rc = 0;
      case svc::SERVICE_CONTROL_SHUTDOWN:
        m_hStopEvent.set();
        return rc = 0;
      case svc::SERVICE_CONTROL_PARAMCHANGE:
      case svc::SERVICE_CONTROL_NETBINDADD:
      case svc::SERVICE_CONTROL_NETBINDREMOVE:
      case svc::SERVICE_CONTROL_NETBINDENABLE:
      case svc::SERVICE_CONTROL_NETBINDDISABLE:
        return rc = svc::ERROR_CALL_NOT_IMPLEMENTED;
      case svc::SERVICE_CONTROL_DEVICEEVENT: {
        const auto* record = static_cast<const svc::DEV_BROADCAST_DEVICEINTERFACE_W*>(lpEventData);
        // The device type is tested before the class GUID because different broadcast records
        // share just their leading fields. An empty name could not be matched to a device.
        if (!record || record->dbcc_devicetype != svc::DBT_DEVTYP_DEVICEINTERFACE ||
            record->dbcc_classguid != plat::devices::GUID_DEVINTERFACE_IMAGE || record->dbcc_name[0] == u'\0')
          return rc = 0;
        const std::u16string_view name(record->dbcc_name);
        // Both comparisons cover the whole name and ignore case. The symbolic name counts only if
        // the event's name contains USB; the instance ID is a second chance without that
        // condition, skipped when none was configured.
        bool match = ContainsUsb(name) && plat::iequals(name, m_strSymbolicName);
        if (!match && !m_strDeviceInstanceID.empty()) match = plat::iequals(name, m_strDeviceInstanceID);
        if (!match) return rc = 0;
        if (dwEventType == svc::DBT_DEVICEARRIVAL || dwEventType == svc::DBT_DEVICEQUERYREMOVEFAILED ||
            dwEventType == svc::DBT_DEVICEREMOVECOMPLETE) {
          {
            std::lock_guard guard(m_handlesLock);
            // A failed request to remove the scanner leaves it attached: it stays online.
            if (m_hDeviceOnline) {
              if (dwEventType == svc::DBT_DEVICEREMOVECOMPLETE)
                m_hDeviceOnline.reset();
              else
                m_hDeviceOnline.set();
            }
          }
          // Sent after m_handlesLock has been released and after the online event has changed, so
          // receivers see the new state and do not run under the lock.
          NotifyAllLLDs(dwEventType);
        }
        return rc = 0;
      }
      case svc::SERVICE_CONTROL_POWEREVENT:
        // The offset keeps power events apart from the session events that are passed on as they
        // are. PBT_APMSUSPEND is 4, the same number as WTS_REMOTE_DISCONNECT, and goes out as
        // 0x4004.
        if (dwEventType == svc::PBT_APMSUSPEND || dwEventType == svc::PBT_APMRESUMECRITICAL ||
            dwEventType == svc::PBT_APMRESUMEAUTOMATIC)
          NotifyAllLLDs(0x4000 + dwEventType);
        return rc = 0;
      case svc::SERVICE_CONTROL_SESSIONCHANGE: {
        const char16_t* name = SessionEventName(dwEventType);
        if (!name) return rc = 0;
        // Remote connects and disconnects are written to the event log but not passed on to the
        // LLDs.
        if (dwEventType != svc::WTS_REMOTE_CONNECT && dwEventType != svc::WTS_REMOTE_DISCONNECT)
          NotifyAllLLDs(dwEventType);
        LogEvent(name);
        return rc = 0;
      }
      default:
        LogEvent(u"Bad service request");
        return rc = svc::ERROR_CALL_NOT_IMPLEMENTED;
    }
  } catch (...) {
    return svc::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// TRUE for a logoff ends the handling there, so the default handler, which would end the process,
// is not reached when a user logs off. FALSE hands the other console events to the next handler.
BOOL CPLXHALServiceModuleT::ConsoleHandlerRoutine(DWORD dwCtrlType) {
  try {
    CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::ConsoleHandlerRoutine"));
    DWORD rc = FALSE;
    if (CFuncTrace* detail = DetailTrace(*this, trace))
      CFuncTrace::SetReturnDWORD(detail, &rc, u"DWORD dwCtrlType = 0x%08X", dwCtrlType);
    LogEvent(plat::format(u"ConsoleHandlerRoutine dwCtrlType:%08X", dwCtrlType));
    if (dwCtrlType == svc::CTRL_LOGOFF_EVENT) {
      LogEvent(u"CTRL_LOGOFF_EVENT");
      return static_cast<BOOL>(rc = TRUE);
    }
    return FALSE;
  } catch (...) {
    return FALSE;
  }
}

HRESULT CPLXHALServiceModuleT::InitializeSecurity() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::InitializeSecurity"));
  HRESULT hr = S_OK;
  if (CFuncTrace* detail = DetailTrace(*this, trace)) CFuncTrace::SetReturnHR(detail, &hr, u"void");
  // Local execute for Everyone, no remote rights. The stand-in records the settings;
  // its effect is fixed to the same: every local account, no remote caller.
  const std::vector<BYTE> descriptor =
      hal::MakeEveryoneDescriptor(plat::com::COM_RIGHTS_EXECUTE | plat::com::COM_RIGHTS_EXECUTE_LOCAL);
  // These settings hold for the whole process, so Run applies them before it registers the class
  // object and clients can call in.
  plat::com::initializeSecurity(descriptor.empty() ? nullptr : descriptor.data(), plat::com::RPC_C_AUTHN_LEVEL_PKT,
                                plat::com::RPC_C_IMP_LEVEL_IMPERSONATE, plat::com::EOAC_NONE);
  return hr;
}

// Shared by both modes: registers the class object, runs the loop until told to quit, then revokes
// the object. After a completed loop the result is that of the revocation.
HRESULT CPLXHALServiceModuleT::Run(int) {
  HRESULT hr = S_OK;
  if (m_bService) {
    m_dwThreadID = plat::currentThreadId();
    hr = InitializeSecurity();
    if (FAILED(hr)) return hr;
  }
  // Starts the idle clock. With a stamp of 0 a plain local server would count as idle on the first
  // pass and quit before a client could connect.
  m_lastActivity.store(plat::tickCount64());
  IClassFactory* factory = hal::CreateScannerClassObject(m_nInstance);
  if (!factory) return E_OUTOFMEMORY;
  hr = plat::com::registerClassObject(m_clsidInstance, factory, plat::com::CLSCTX_LOCAL_SERVER,
                                      plat::com::REGCLS_MULTIPLEUSE, &m_dwRegisterCookie);
  // Gives up the creator's reference; a successful registration holds its own until it is revoked.
  factory->Release();
  if (FAILED(hr)) return hr;
  // Stricter than the FAILED test above: a success code other than S_OK skips the loop and goes
  // straight to the revocation.
  if (hr == S_OK) {
    if (m_bService) {
      LogEvent(u"Service started");
      // Reported once the class object is registered, so a client that waits for the running state
      // can already activate it.
      SetServiceStatus(svc::SERVICE_RUNNING);
    }
    RunMessageLoop();
  }
  hr = plat::com::revokeClassObject(m_dwRegisterCookie);
  m_dwRegisterCookie = 0;
  // Outside service mode, messages are pumped for up to another 1000 ms so that calls already on
  // their way into this apartment can finish.
  if (!m_bService) plat::com::pumpingWait(std::span<const plat::WaitHandle>(), 1000);
  return hr;
}

void CPLXHALServiceModuleT::RunMessageLoop() {
  CFuncTraceHolder trace(BeginFuncTrace(*this, u"CPLXHALServiceModuleT::RunMessageLoop"));
  // Publishes the thread for the Quit message that HandlerEx posts. A thread needs a message queue
  // before posts can reach it, hence the explicit call that follows.
  m_dwLoopThreadId.store(plat::currentThreadId());
  plat::ensureMessageQueue();
  for (;;) {
    // Repeated on each pass while the name is empty, since the registry value may appear later.
    // Once it is filled, the first test fails and the registry is left alone.
    if (m_strFriendlyName.empty() && SUCCEEDED(ReadDeviceKeyValue(u"FriendlyName", m_strFriendlyName)) &&
        !m_strFriendlyName.empty()) {
      // The poller names the launcher's objects and the wakeup event by it.
      if (const auto poller = ButtonPoller()) poller->SetFriendlyName(m_strFriendlyName);
    }
    plat::Message message;
    // Takes at most one message per pass. Quit is an ordinary message here, dispatched like the
    // others and then checked by its id.
    if (plat::peekMessage(message, true)) {
      plat::dispatchMessage(message);
      if (message.id == plat::msg::Quit) break;
    }
    // Wakes for the stop event, for a message, or after 2000 ms. The timeout also paces the idle
    // check below: with the last activity at 10000 and passes at 13900 and 15900, the differences
    // are 3900 and 5900, so Quit is posted on the second.
    const plat::WaitResult result = m_hStopEvent ? plat::msgWaitAny({m_hStopEvent}, 2000)
                                                 : plat::msgWaitAny(std::span<const plat::WaitHandle>(), 2000);
    if (result.status == plat::WaitStatus::Signalled) break;
    // Orphans are cleared after a quiet interval, not between messages.
    if (result.status == plat::WaitStatus::Timeout) RemoveOrphanedScanners();
    if (result.status == plat::WaitStatus::Failed) break;
    // A local server ends once its last object has gone and 5000 ms pass without activity.
    if (!m_bService && GetLockCount() == 0 && plat::tickCount64() - m_lastActivity.load() >= 5000)
      plat::postThreadMessage(plat::currentThreadId(), plat::msg::Quit);
  }
  // From here on a stop request no longer posts to this thread.
  m_dwLoopThreadId.store(0);
}
