// Records, codes and error values of the service control manager, under the
// names the system's service code uses for them.
#pragma once

#include <cstddef>

#include "platform/os/base/Guid.h"
#include "platform/os/base/Types.h"

namespace plat::services {

// The records below keep Windows's layout: DWORD fields only, so one layout in
// 32-bit and 64-bit processes. The status and the event data cross the control
// channel as they are.

// SERVICE_STATUS: what a service reports of itself.
struct SERVICE_STATUS {
  DWORD dwServiceType = 0;
  DWORD dwCurrentState = 0;
  DWORD dwControlsAccepted = 0;
  DWORD dwWin32ExitCode = 0;
  DWORD dwServiceSpecificExitCode = 0;
  DWORD dwCheckPoint = 0;
  DWORD dwWaitHint = 0;
};
static_assert(sizeof(SERVICE_STATUS) == 28 && alignof(SERVICE_STATUS) == 4);
static_assert(offsetof(SERVICE_STATUS, dwCurrentState) == 4 && offsetof(SERVICE_STATUS, dwWin32ExitCode) == 12 &&
              offsetof(SERVICE_STATUS, dwWaitHint) == 24);

// SERVICE_STATUS_PROCESS: the status with the service's process id (0 while
// no process runs it).
struct SERVICE_STATUS_PROCESS : SERVICE_STATUS {
  DWORD dwProcessId = 0;
  DWORD dwServiceFlags = 0;
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

// Service types.
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls accepted (bits of dwControlsAccepted).
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x01;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x02;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x04;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x08;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x10;
inline constexpr DWORD SERVICE_ACCEPT_HARDWAREPROFILECHANGE = 0x20;
inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr DWORD SERVICE_ACCEPT_SESSIONCHANGE = 0x80;

// Control codes.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr DWORD SERVICE_CONTROL_DEVICEEVENT = 11;
inline constexpr DWORD SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD SERVICE_CONTROL_SESSIONCHANGE = 14;
// 128-255: controls of the service's own meaning.
inline constexpr DWORD SERVICE_CONTROL_USER_FIRST = 128;
inline constexpr DWORD SERVICE_CONTROL_USER_LAST = 255;

// Device-event types (control 11).
inline constexpr DWORD DBT_DEVICEARRIVAL = 0x8000;
inline constexpr DWORD DBT_DEVICEQUERYREMOVEFAILED = 0x8002;
inline constexpr DWORD DBT_DEVICEREMOVECOMPLETE = 0x8004;
inline constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;

// Power-event types (control 13).
inline constexpr DWORD PBT_APMSUSPEND = 0x4;
inline constexpr DWORD PBT_APMRESUMECRITICAL = 0x6;
inline constexpr DWORD PBT_APMRESUMEAUTOMATIC = 0x12;

// Session-change types (control 14).
inline constexpr DWORD WTS_CONSOLE_CONNECT = 1;
inline constexpr DWORD WTS_CONSOLE_DISCONNECT = 2;
inline constexpr DWORD WTS_REMOTE_CONNECT = 3;
inline constexpr DWORD WTS_REMOTE_DISCONNECT = 4;
inline constexpr DWORD WTS_SESSION_LOGON = 5;
inline constexpr DWORD WTS_SESSION_LOGOFF = 6;
inline constexpr DWORD WTS_SESSION_LOCK = 7;
inline constexpr DWORD WTS_SESSION_UNLOCK = 8;

// Console control types (SetConsoleCtrlHandler).
inline constexpr DWORD CTRL_C_EVENT = 0;
inline constexpr DWORD CTRL_BREAK_EVENT = 1;
inline constexpr DWORD CTRL_CLOSE_EVENT = 2;
inline constexpr DWORD CTRL_LOGOFF_EVENT = 5;
inline constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

// DEV_BROADCAST_DEVICEINTERFACE_W: a device-notification filter (32 bytes with
// an empty name) and the event data of a device event, the zero-terminated
// interface path following at dbcc_name.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char16_t dbcc_name[1];
};
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) == 32 && alignof(DEV_BROADCAST_DEVICEINTERFACE_W) == 4);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12 &&
              offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28);
inline constexpr std::size_t kDeviceInterfaceHeaderSize = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);

// The recipient kinds of RegisterDeviceNotification.
inline constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;
inline constexpr DWORD DEVICE_NOTIFY_SERVICE_HANDLE = 1;

// WTSSESSION_NOTIFICATION: the event data of a session change.
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize;
  DWORD dwSessionId;
};
static_assert(sizeof(WTSSESSION_NOTIFICATION) == 8 && offsetof(WTSSESSION_NOTIFICATION, dwSessionId) == 4);

// Access rights of the manager and of a service handle.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_DELETE = 0x10000;  // the standard DELETE right
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Win32 error values of the service control manager.
namespace service_error {
inline constexpr DWORD CallNotImplemented = 120;
inline constexpr DWORD InvalidName = 123;
inline constexpr DWORD DependentServicesRunning = 1051;
inline constexpr DWORD InvalidServiceControl = 1052;
inline constexpr DWORD RequestTimeout = 1053;
inline constexpr DWORD AlreadyRunning = 1056;
inline constexpr DWORD Disabled = 1058;
inline constexpr DWORD DoesNotExist = 1060;
inline constexpr DWORD CannotAcceptControl = 1061;
inline constexpr DWORD NotActive = 1062;
inline constexpr DWORD ControllerConnectFailed = 1063;
inline constexpr DWORD ProcessAborted = 1067;
inline constexpr DWORD MarkedForDelete = 1072;
inline constexpr DWORD Exists = 1073;
}  // namespace service_error

// The Windows names of the ones the system's code compares.
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = service_error::CallNotImplemented;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = service_error::NotActive;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = service_error::CannotAcceptControl;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = service_error::DoesNotExist;
inline constexpr DWORD ERROR_SERVICE_EXISTS = service_error::Exists;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = service_error::MarkedForDelete;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = service_error::AlreadyRunning;

}  // namespace plat::services
