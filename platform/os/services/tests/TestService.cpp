// A service program for the tests: it records every control it gets in the
// application event log under its service name, and misbehaves on request.
//   --accept=N               controls accepted when running (default 0xE7)
//   --exit-before-dispatch   ends before reaching its dispatcher
//   --no-status              the service main returns without any status
//   --bind-by-name           binds its handler and device-notification registration
//                            by name from "ADVAPI32.DLL" and "user32.dll"
//   --log-environment        logs its environment when started: "environment", then
//                            one string per variable
//   --linger=MS              once stopped, goes on for MS milliseconds before it ends,
//                            looking at its status now and then
//   --linger-quietly=MS      once stopped, its service main goes on for MS milliseconds
//                            (so its dispatcher does not return yet), looking at nothing
//   --report-stop-after=MS   once told to stop, reports the stop only MS milliseconds later
// Control 200 ends the process at once, as a crash would.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/libraries/advapi32/Advapi32Api.h"
#include "platform/os/libraries/user32/User32Api.h"
#include "platform/os/services/EventLog.h"
#include "platform/os/services/ServiceDispatcher.h"
#include "platform/os/services/ServiceManager.h"

namespace svc = plat::services;

namespace {

// The settings from here to g_reportStopAfterMs are written by main before it starts the
// dispatcher and only read after that, so they need no lock.
DWORD g_accept = 0xE7;
bool g_noStatus = false;
bool g_bindByName = false;
bool g_logEnvironment = false;
unsigned long g_lingerMs = 0;
unsigned long g_lingerQuietlyMs = 0;
unsigned long g_reportStopAfterMs = 0;
std::u16string g_name;
svc::EventSource g_log;
svc::SERVICE_STATUS_HANDLE g_handle = nullptr;
plat::Event g_stop;
// Held both while g_status is filled in and while it is sent, so the handler and the service main
// cannot send a half-changed record, or an older one after a newer.
std::mutex g_statusMutex;
svc::SERVICE_STATUS g_status;

void log(const std::string& text) {
  const std::u16string wide = plat::toUtf16(text);
  const std::u16string_view strings[] = {wide};
  g_log.report(svc::EVENTLOG_INFORMATION_TYPE, 0, 0, strings);
}

void logEnvironment() {
  // The first string marks the record, so a reader can tell it from the others this program logs.
  std::vector<std::u16string> entries{u"environment"};
  for (char** e = environ; e && *e; ++e) entries.push_back(plat::toUtf16(*e));
  // The views are taken only once entries is complete: a growing vector moves its strings, which
  // would leave earlier views dangling.
  const std::vector<std::u16string_view> strings(entries.begin(), entries.end());
  g_log.report(svc::EVENTLOG_INFORMATION_TYPE, 0, 0, strings);
}

// Arguments left out are sent as zero, not kept from the last report: report(SERVICE_RUNNING,
// g_accept) also clears the check point 1 and the wait hint 3000 of the pending start. g_handle
// must be set before the first call.
void report(DWORD state, DWORD accepted = 0, DWORD exitCode = 0, DWORD checkPoint = 0, DWORD waitHint = 0) {
  std::lock_guard lock(g_statusMutex);
  g_status.dwServiceType = svc::SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = accepted;
  g_status.dwWin32ExitCode = exitCode;
  g_status.dwCheckPoint = checkPoint;
  g_status.dwWaitHint = waitHint;
  svc::setServiceStatus(g_handle, &g_status);
}

std::string hex(DWORD v) {
  // The longest result, "0xFFFFFFFF", takes 11 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

DWORD handler(DWORD control, DWORD eventType, void* data, void*) {
  switch (control) {
    case svc::SERVICE_CONTROL_STOP:
      log("control 1");
      // Pending is reported before the event is set. The other way round, the service main could
      // wake and report SERVICE_STOPPED first, and this report would then put the service back to
      // stop pending. The accepted set of 0 withdraws all controls meanwhile.
      report(svc::SERVICE_STOP_PENDING, 0, 0, 1, 5000);
      g_stop.set();
      return 0;
    // Sends the last status again unchanged, and logs nothing. The braces keep the lock to this
    // case.
    case svc::SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(g_statusMutex);
      svc::setServiceStatus(g_handle, &g_status);
      return 0;
    }
    case svc::SERVICE_CONTROL_DEVICEEVENT: {
      const auto* record = static_cast<const svc::DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
      log("device " + hex(eventType) + " " + std::to_string(record->dbcc_devicetype) + " " +
          plat::toUtf8(plat::guidToString(record->dbcc_classguid)) + " " + plat::toUtf8(record->dbcc_name));
      return 0;
    }
    case svc::SERVICE_CONTROL_POWEREVENT:
      log("power " + hex(eventType) + (data ? " with data" : ""));
      return 0;
    case svc::SERVICE_CONTROL_SESSIONCHANGE: {
      const auto* n = static_cast<const svc::WTSSESSION_NOTIFICATION*>(data);
      log("session " + std::to_string(eventType) + " " + std::to_string(n->dwSessionId));
      return 0;
    }
    case 200:
      // Skips exit handlers, static destructors and any stopped report, so the process vanishes
      // with exit code 3 while its last status still stands.
      _exit(3);
    default:
      // The control is logged in decimal and the event type in hex: control 128 with event type 0
      // gives "control 128 0x0".
      log("control " + std::to_string(control) + " " + hex(eventType));
      return svc::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

int consoleHandler(DWORD type) {
  log("console " + std::to_string(type));
  // Nonzero claims the event as handled, which is done for a logoff only; other events are logged
  // and left to the next handler.
  return type == svc::CTRL_LOGOFF_EVENT;
}

// The registration functions, called directly or bound by name as a service does.
struct Registration {
  RegisterServiceCtrlHandlerExWFn registerHandler = svc::registerServiceCtrlHandlerEx;
  RegisterDeviceNotificationWFn registerNotification = svc::registerDeviceNotification;
  // Turns the bool result into the 1 or 0 that the bound function's type returns.
  UnregisterDeviceNotificationFn unregisterNotification = [](svc::HDEVNOTIFY h) {
    return svc::unregisterDeviceNotification(h) ? 1 : 0;
  };
  // Kept beside the pointers taken from them, so the modules last as long as the Registration that
  // serviceMain calls through.
  plat::Module advapi32, user32;

  // Replaces all three defaults and succeeds only if every symbol was found. After a failure some
  // pointers may be null, so serviceMain returns without calling any.
  bool bindByName() {
    advapi32 = plat::fs::loadLibrary(u"ADVAPI32.DLL");
    user32 = plat::fs::loadLibrary(u"user32.dll");
    registerHandler = advapi32.symbolAs<RegisterServiceCtrlHandlerExWFn>("RegisterServiceCtrlHandlerExW");
    registerNotification = user32.symbolAs<RegisterDeviceNotificationWFn>("RegisterDeviceNotificationW");
    unregisterNotification = user32.symbolAs<UnregisterDeviceNotificationFn>("UnregisterDeviceNotification");
    return registerHandler && registerNotification && unregisterNotification;
  }
};

void serviceMain(DWORD argc, char16_t** argv) {
  // The log is opened before anything can fail, so that a failed binding can still be recorded.
  g_log = svc::EventSource::registerSource(nullptr, argv[0]);
  g_name = argv[0];
  if (g_noStatus) return;
  Registration calls;
  if (g_bindByName && !calls.bindByName()) {
    log("binding by name failed: " + std::to_string(plat::lastError()));
    return;
  }
  g_handle = calls.registerHandler(argv[0], handler, nullptr);
  if (!g_handle) return;
  report(svc::SERVICE_START_PENDING, 0, 0, 1, 3000);
  svc::DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = svc::DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = plat::devices::GUID_DEVINTERFACE_IMAGE;
  svc::HDEVNOTIFY notify = calls.registerNotification(g_handle, &filter, svc::DEVICE_NOTIFY_SERVICE_HANDLE);
  svc::setConsoleCtrlHandler(consoleHandler, true);
  // Must exist before SERVICE_RUNNING is reported, the first status that accepts controls, because
  // the stop control sets it.
  g_stop = plat::Event::create(true, false);
  std::string started = "started";
  for (DWORD i = 0; i < argc; ++i) started += " " + plat::toUtf8(argv[i]);
  if (!notify) started += " without device notifications";
  if (g_bindByName) started += " (bound by name)";
  if (g_logEnvironment) logEnvironment();
  // Logged before SERVICE_RUNNING is reported, so whoever waits for that state finds the line
  // already there. A missing notification registration does not stop the start; it only shows in
  // this text.
  log(started);
  report(svc::SERVICE_RUNNING, g_accept);
  plat::wait(g_stop, plat::Infinite);
  // The status stays at stop pending during this delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(g_reportStopAfterMs));
  if (notify && !calls.unregisterNotification(notify)) log("unregistering failed");
  report(svc::SERVICE_STOPPED, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(g_lingerQuietlyMs));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Base 0 lets the mask be given as 0xE7 or as 231; the times below are read as decimal only.
    if (std::strncmp(argv[i], "--accept=", 9) == 0)
      g_accept = static_cast<DWORD>(std::strtoul(argv[i] + 9, nullptr, 0));
    if (std::strcmp(argv[i], "--exit-before-dispatch") == 0) return 7;
    if (std::strcmp(argv[i], "--no-status") == 0) g_noStatus = true;
    if (std::strcmp(argv[i], "--bind-by-name") == 0) g_bindByName = true;
    if (std::strcmp(argv[i], "--log-environment") == 0) g_logEnvironment = true;
    if (std::strncmp(argv[i], "--linger=", 9) == 0) g_lingerMs = std::strtoul(argv[i] + 9, nullptr, 10);
    if (std::strncmp(argv[i], "--linger-quietly=", 17) == 0)
      g_lingerQuietlyMs = std::strtoul(argv[i] + 17, nullptr, 10);
    if (std::strncmp(argv[i], "--report-stop-after=", 20) == 0)
      g_reportStopAfterMs = std::strtoul(argv[i] + 20, nullptr, 10);
  }
  const svc::SERVICE_TABLE_ENTRYW table[] = {{u"", serviceMain}, {nullptr, nullptr}};
  // Blocks while the service runs. It fails when the program was not started as a service, and
  // main then ends with 1.
  if (!svc::startServiceCtrlDispatcher(table)) {
    std::printf("dispatcher failed: %u\n", plat::lastError());
    return 1;
  }
  // Counts in steps of 20 ms, so the time is rounded up: 50 gives three rounds, 60 ms of sleep.
  // g_name was set by serviceMain, which has ended by now.
  for (unsigned long waited = 0; waited < g_lingerMs; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    svc::queryStatus(g_name);
  }
  return 0;
}
