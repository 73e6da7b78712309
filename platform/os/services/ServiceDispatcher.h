// The service's own side, in the service process: the control dispatcher that
// runs the service main on a thread of its own and calls the control handler
// on the dispatcher's thread, status reporting, device notifications for the
// service and console control handlers.
//
// A process started by the manager (ServiceManager.h) finds its service's name
// and start arguments in its environment; its dispatcher listens on the
// service's control socket and keeps its status record.
#pragma once

#include "platform/os/services/ServiceTypes.h"

namespace plat::services {

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, char16_t** argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, void* eventData, void* context);
using PHANDLER_ROUTINE = int (*)(DWORD ctrlType);

struct SERVICE_TABLE_ENTRYW {
  const char16_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct ServiceStatusHandle;
using SERVICE_STATUS_HANDLE = ServiceStatusHandle*;
struct DeviceNotifyHandle;
using HDEVNOTIFY = DeviceNotifyHandle*;

// StartServiceCtrlDispatcher: the table's first entry is the service (a
// process runs one service; the table ends with a null entry). Runs the
// service main with (name, start arguments...) on a new thread, then handles
// controls on this thread until the service reports SERVICE_STOPPED, and
// returns true once the service main has ended. A service main that returns
// without ever reporting a status leaves the service stopped with exit code
// ProcessAborted. False, lastError 1063, when the process was not started as a
// service; 87 for an empty table. Once the machine has gone (its root removed,
// or another folder made at its path) the process ends, within a second or so,
// without a word to the machine (MachineRootWatch, Machine.h).
bool startServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table);

// RegisterServiceCtrlHandlerEx: the handler gets every control with its event
// type and event data (valid for the call) and the context. Null with
// lastError 1063 outside a dispatcher, 1060 for another service's name.
SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(const char16_t* serviceName, LPHANDLER_FUNCTION_EX handler,
                                                   void* context);

// SetServiceStatus: publishes the status to the machine. False with lastError
// 6 for a bad handle, 13 for a state outside 1-7.
bool setServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status);

// RegisterDeviceNotification with DEVICE_NOTIFY_SERVICE_HANDLE: the service's
// handler gets SERVICE_CONTROL_DEVICEEVENT with DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE and a DEV_BROADCAST_DEVICEINTERFACE_W naming the
// interface path, for interfaces of the filter's class plugged in or out after
// the registration. Null with lastError 87 for another recipient kind or a
// filter that is not a device-interface record, 13 for an unknown class.
HDEVNOTIFY registerDeviceNotification(void* recipient, const void* filter, DWORD flags);
// UnregisterDeviceNotification: no event of it reaches the handler afterwards.
bool unregisterDeviceNotification(HDEVNOTIFY handle);

// SetConsoleCtrlHandler: adds or removes a handler routine (null with add:
// ignore Ctrl+C). Handlers run last-added first on a thread of their own until
// one answers non-zero. Of the console events, a session's logoff reaches a
// running service (CTRL_LOGOFF_EVENT); interrupt and termination signals keep
// their default action, which is what an unhandled Ctrl+C or close does.
bool setConsoleCtrlHandler(PHANDLER_ROUTINE routine, bool add);

}  // namespace plat::services
