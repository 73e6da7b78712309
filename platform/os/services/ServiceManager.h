// The service control manager as the machine's other processes use it: the
// service database (create, open, delete, configuration), start, control and
// stop, status, and the power and session events sent to running services.
//
// There is no manager process: every caller works on the shared state itself.
// The database is the registry key HKLM\SYSTEM\CurrentControlSet\Services\<name>;
// a running service's status is a record its own process keeps under
// <root>/services/, and its controls go over the Unix socket its dispatcher
// listens on there. A service whose process has ended is stopped, whatever its
// record last said.
//
// Results are Win32 error values (0 for success; service_error in ServiceTypes.h).
// A status record of another layout (as another build writes it) is never read:
// status, start, control and stop answer RevisionMismatch (1306) for it, and the
// record is named on stderr.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/services/ServiceTypes.h"

namespace plat::services {

// A service's entry in the database.
struct ServiceConfig {
  std::u16string name;         // the key name; 1-256 characters, no '/' or '\'
  std::u16string displayName;  // empty: the name
  DWORD serviceType = SERVICE_WIN32_OWN_PROCESS;
  DWORD startType = SERVICE_DEMAND_START;
  DWORD errorControl = SERVICE_ERROR_NORMAL;
  // The command line: the program's Windows path (quoted when it holds blanks),
  // then its arguments, split as Windows programs split their command line.
  std::u16string imagePath;
  std::vector<std::u16string> dependencies;  // stored; not started first
  std::u16string account;                    // empty: "LocalSystem"
  std::u16string description;
};

class Service;

// OpenSCManager: a handle to the machine's service database.
class ServiceControlManager {
 public:
  ServiceControlManager() = default;
  static DWORD open(DWORD access, ServiceControlManager& result);
  bool isOpen() const { return m_open; }

  // CreateService: Exists (1073) when the name is taken, MarkedForDelete (1072)
  // when the existing one awaits deletion, InvalidName (123), AccessDenied.
  DWORD createService(const ServiceConfig& config, DWORD access, Service& result) const;
  // OpenService: DoesNotExist (1060).
  DWORD openService(std::u16string_view name, DWORD access, Service& result) const;
  // The names of every service in the database, in key order.
  std::vector<std::u16string> serviceNames() const;

 private:
  bool m_open = false;
  DWORD m_access = 0;
};

// A handle to one service (OpenService / CreateService).
class Service {
 public:
  Service() = default;
  bool isOpen() const { return !m_name.empty(); }
  const std::u16string& name() const { return m_name; }

  // QueryServiceConfig (and the description).
  DWORD queryConfig(ServiceConfig& out) const;
  // QueryServiceStatusEx.
  DWORD queryStatus(SERVICE_STATUS_PROCESS& out) const;
  // StartService: spawns the image path and waits until its dispatcher runs
  // the service main. AlreadyRunning (1056), Disabled (1058), MarkedForDelete,
  // FileNotFound (2) for a missing program, RequestTimeout (1053) or
  // ProcessAborted (1067) when the process does not reach its dispatcher.
  DWORD start(std::span<const std::u16string> arguments = {}) const;
  // ControlService: sends the control and answers the service's status after
  // it. NotActive (1062), CannotAcceptControl (1061) while pending,
  // InvalidServiceControl (1052) for a control the service does not accept,
  // or the handler's own non-zero answer.
  DWORD control(DWORD control, SERVICE_STATUS& status) const;
  // DeleteService: removes the entry now when the service is stopped, else
  // marks it and removes it when the service stops. MarkedForDelete when
  // already marked.
  DWORD deleteService() const;

 private:
  friend class ServiceControlManager;
  std::u16string m_name;  // as stored in the database
  DWORD m_access = 0;
};

// Shortcuts for callers that only need a service running (COM local-server
// activation, the machine program).

// Starts the service unless it runs already: Success when it was started or
// was running (also start-pending), else the start's error.
DWORD startService(std::u16string_view name, std::span<const std::u16string> arguments = {});
// The stop control (once a starting service has left start-pending), then
// waits for the stopped state and the end of the service's process, all within
// timeoutMs. NotActive when it was not running; RequestTimeout when it did not
// stop, or its process did not end, in time.
DWORD stopService(std::u16string_view name, DWORD timeoutMs = 30000);
// Status of the service; nothing when it is not in the database.
std::optional<SERVICE_STATUS_PROCESS> queryStatus(std::u16string_view name);
// True while the service's process runs and its state is not stopped.
bool isRunning(std::u16string_view name);
// Waits until the service's state is `state` (a process that ended counts as
// stopped). False on time-out.
bool waitForState(std::u16string_view name, DWORD state, DWORD timeoutMs);

// Delivers a control with its event type and data to the service's handler,
// as the machine's own event sources do (device, power and session events);
// also the stand-in's injector for tests. The data is copied; at most 64 KiB.
// A device event reaches only a service that registered for device
// notifications; power and session events only one that accepts them.
DWORD deliverControl(std::u16string_view name, DWORD control, DWORD eventType, std::span<const BYTE> data = {},
                     DWORD* handlerResult = nullptr);

// Power event (SERVICE_CONTROL_POWEREVENT) to every running service that
// accepts power events. Returns how many got it.
unsigned broadcastPowerEvent(DWORD powerEventType);
// Session change (SERVICE_CONTROL_SESSIONCHANGE, WTSSESSION_NOTIFICATION with
// the session id) to every running service that accepts session changes; a
// logoff also reaches their console control handlers as CTRL_LOGOFF_EVENT.
unsigned broadcastSessionChange(DWORD sessionEventType, DWORD sessionId);

// Name texts for the machine program.
const char* stateName(DWORD state);

}  // namespace plat::services
