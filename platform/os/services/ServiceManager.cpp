// The manager side: the service database in the registry, start, control,
// status and the broadcast events.
#include "platform/os/services/ServiceManager.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include "platform/os/base/CommandLine.h"
#include "platform/os/base/Env.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/MachineProcesses.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"
#include "platform/os/services/ControlChannel.h"
#include "platform/os/services/ServiceEnvironment.h"
#include "platform/os/services/ServiceState.h"

namespace plat::services {

namespace {

using namespace plat::registry;
using detail::StatusRecord;

constexpr std::u16string_view kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";
constexpr DWORD kStartTimeoutMs = 30000;
constexpr DWORD kControlTimeoutMs = 30000;

// Service processes this process started. They are reaped whenever the
// manager looks at a status, so ended ones do not linger as zombies; a thread
// per child would not do, as processes that fork after starting a service
// must stay single-threaded.
std::mutex g_childrenMutex;
std::vector<pid_t> g_children;

void reapEndedChildren() {
  std::lock_guard lock(g_childrenMutex);
  std::erase_if(g_children, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

bool validName(std::u16string_view name) {
  return !name.empty() && name.size() <= 256 && name.find_first_of(u"/\\") == std::u16string_view::npos;
}

DWORD openServiceKey(std::u16string_view name, REGSAM access, Key& key) {
  if (!validName(name)) return service_error::InvalidName;
  const DWORD e =
      Key::open(Hive::LocalMachine, std::u16string(kServicesKey) + u"\\" + std::u16string(name), access, key);
  return e == win_error::FileNotFound ? service_error::DoesNotExist : e;
}

bool markedForDelete(const Key& key) {
  DWORD flag = 0;
  return key.getDword(u"DeleteFlag", flag) == win_error::Success && flag != 0;
}

void removeRuntimeFiles(std::u16string_view name) {
  std::error_code ec;
  std::filesystem::remove(detail::statusFile(name), ec);
  std::filesystem::remove(detail::outputFile(name), ec);
}

// A service marked for deletion goes once it is stopped (and not while its record
// is one this build cannot read).
void finishDeletionIfStopped(std::u16string_view name) {
  Key key;
  if (openServiceKey(name, KEY_READ, key) != win_error::Success || !markedForDelete(key)) return;
  DWORD unreadable = 0;
  const auto record = detail::readStatusRecord(name, &unreadable);
  if (unreadable || detail::effectiveStatus(record).dwCurrentState != SERVICE_STOPPED) return;
  Key services;
  if (Key::open(Hive::LocalMachine, kServicesKey, KEY_ALL_ACCESS, services) == win_error::Success)
    services.deleteTree(name);
  removeRuntimeFiles(name);
}

// Waits, at most timeoutMs, until the process that ran the service has ended: it reports
// the stop before it lets go of the machine, and a caller told "stopped" may remove the
// machine next. True when it has ended (or there was none).
bool waitForProcessEnd(std::u16string_view name, DWORD timeoutMs) {
  const auto record = detail::readStatusRecord(name);
  if (!record || !record->process.alive()) return true;
  const detail::ProcessIdentity process = record->process;
  return detail::waitForStatusChange(
      [&] {
        reapEndedChildren();
        return !process.alive();
      },
      process.pid, timeoutMs);
}

// The service's status; a record this build cannot read gives the stopped status,
// with the refusal (InvalidData, RevisionMismatch) in *error when asked for.
SERVICE_STATUS_PROCESS currentStatus(std::u16string_view name, DWORD* error = nullptr) {
  reapEndedChildren();
  return detail::effectiveStatus(detail::readStatusRecord(name, error));
}

std::string utf8(std::u16string_view s) { return plat::toUtf8(s); }

// The environment of a service process: the machine's system environment, with the
// service's name and start arguments for its dispatcher.
Environment serviceEnvironment(std::u16string_view name, std::span<const std::u16string> arguments) {
  Environment env = systemEnvironment();
  env.push_back("FL5180_SERVICE_NAME=" + utf8(name));
  std::string args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) args += '\x1f';
    args += utf8(arguments[i]);
  }
  env.push_back("FL5180_SERVICE_ARGS=" + args);
  return env;
}

// Spawns the program with its argument list (no shell): standard input from
// /dev/null, output to the service's output file, a session of its own, no
// descriptors of ours. Returns the pid or 0 with the error in *error.
pid_t spawnServiceProcess(const std::filesystem::path& program, const std::vector<std::u16string>& args,
                          std::u16string_view name, Environment envStrings, DWORD* error) {
  std::vector<std::string> argStrings{program.string()};
  for (std::size_t i = 1; i < args.size(); ++i) argStrings.push_back(utf8(args[i]));
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string output = detail::outputFile(name).string();
  // The output is the service account's alone, made with that mode before the spawn opens it.
  if (const int fd = plat::openFile(output, O_WRONLY | O_CREAT | O_APPEND, plat::machine_mode::PrivateFile); fd >= 0)
    ::close(fd);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *error = rc == ENOENT ? win_error::FileNotFound : rc == EACCES ? win_error::AccessDenied : win_error::BadExeFormat;
    return 0;
  }
  std::lock_guard lock(g_childrenMutex);
  g_children.push_back(pid);
  return pid;
}

// Whether a process of the service runs in this machine: its program, started as that
// service (its environment names it).
bool serviceProcessRuns(std::u16string_view name, const std::filesystem::path& program) {
  for (const DWORD pid : plat::processesRunning(program, plat::machineRoot()))
    if (const auto named = plat::environmentOf(pid, "FL5180_SERVICE_NAME"); named && plat::iequals(*named, utf8(name)))
      return true;
  return false;
}

// Why a start may not begin: a record of another layout (it may belong to a running process:
// nothing is started over it), or a service that runs. A running service whose status record
// is missing (removed with its machine while it runs) runs all the same: nothing is started
// beside it, and nothing made. A process still ending after its stopped status is left to
// the start, as before.
DWORD refusalBeforeStart(std::u16string_view name, const std::filesystem::path& program) {
  reapEndedChildren();
  DWORD unreadable = 0;
  const auto record = detail::readStatusRecord(name, &unreadable);
  if (unreadable) return unreadable;
  if (detail::effectiveStatus(record).dwCurrentState != SERVICE_STOPPED) return service_error::AlreadyRunning;
  if (!record && serviceProcessRuns(name, program)) return service_error::AlreadyRunning;
  return win_error::Success;
}

DWORD startLocked(const std::u16string& name, std::span<const std::u16string> arguments) {
  Key key;
  if (const DWORD e = openServiceKey(name, KEY_READ, key)) return e;
  if (markedForDelete(key)) return service_error::MarkedForDelete;
  DWORD startType = SERVICE_DEMAND_START;
  key.getDword(u"Start", startType);
  if (startType == SERVICE_DISABLED) return service_error::Disabled;
  std::u16string imagePath;
  if (key.getString(u"ImagePath", imagePath) != win_error::Success || imagePath.empty()) return win_error::FileNotFound;
  // The image path is expanded in the service's environment, as the program will see it.
  Environment env = serviceEnvironment(name, arguments);
  const auto args = plat::splitCommandLine(
      plat::expandEnv(imagePath, [&](std::u16string_view variable) { return environmentValue(env, variable); }));
  if (args.empty() || args[0].empty()) return win_error::FileNotFound;
  const auto program = plat::fs::toHostPath(args[0]);
  struct stat st {};
  if (program.empty() || ::stat(program.c_str(), &st) != 0) return win_error::FileNotFound;
  if (!S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0) return win_error::AccessDenied;

  // A service that runs is told so without its starters' lock, so that a start of a running
  // service makes nothing in the machine (its lock file, removed with the machine, not again).
  if (const DWORD e = refusalBeforeStart(name, program)) return e;
  DWORD unreadable = 0;
  detail::madeServicesFolder();
  plat::FileLock lock(detail::lockFile(name));
  if (!lock.locked()) return win_error::AccessDenied;
  const auto before = currentStatus(name, &unreadable);
  if (unreadable) return unreadable;
  if (before.dwCurrentState != SERVICE_STOPPED) return service_error::AlreadyRunning;

  StatusRecord pending{};
  pending.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  pending.status.dwCurrentState = SERVICE_START_PENDING;
  pending.starter = detail::identityOf(plat::currentProcessId());
  if (!detail::writeStatusRecord(name, pending)) return win_error::AccessDenied;

  DWORD spawnError = 0;
  const pid_t pid = spawnServiceProcess(program, args, name, std::move(env), &spawnError);
  if (pid == 0) {
    StatusRecord stopped = pending;
    stopped.status.dwCurrentState = SERVICE_STOPPED;
    stopped.status.dwWin32ExitCode = spawnError;
    detail::writeStatusRecord(name, stopped);
    return spawnError;
  }
  // Started once its dispatcher has taken the service over: the record then
  // names the new process. A process that writes a record of another layout is
  // one this build cannot control: it is ended.
  bool died = false;
  const bool connected = detail::waitForStatusChange(
      [&] {
        const auto r = detail::readStatusRecord(name, &unreadable);
        if (unreadable || (r && r->process.pid == static_cast<DWORD>(pid))) return true;
        died = !plat::isProcessAlive(static_cast<DWORD>(pid));
        return died;
      },
      static_cast<DWORD>(pid), kStartTimeoutMs);
  if (!unreadable) {
    const auto r = detail::readStatusRecord(name, &unreadable);
    if (r && r->process.pid == static_cast<DWORD>(pid)) return win_error::Success;
  }
  if (!connected || !died) ::kill(pid, SIGKILL);  // never reached its dispatcher in time, or unreadable
  StatusRecord stopped = pending;
  stopped.status.dwCurrentState = SERVICE_STOPPED;
  stopped.status.dwWin32ExitCode = unreadable  ? unreadable
                                   : connected ? service_error::ProcessAborted
                                               : service_error::RequestTimeout;
  detail::writeStatusRecord(name, stopped);
  return stopped.status.dwWin32ExitCode;
}

DWORD sendControl(std::u16string_view name, detail::RequestKind kind, DWORD control, DWORD eventType,
                  std::span<const BYTE> data, detail::ReplyHeader& reply) {
  if (data.size() > detail::kMaxData) return win_error::InvalidParameter;
  DWORD unreadable = 0;
  if (currentStatus(name, &unreadable).dwCurrentState == SERVICE_STOPPED)
    return unreadable ? unreadable : service_error::NotActive;
  detail::RequestHeader request;
  request.kind = kind;
  request.control = control;
  request.eventType = eventType;
  request.dataSize = static_cast<std::uint32_t>(data.size());
  bool refused = false;
  if (!detail::sendRequest(name, request, data, reply, kControlTimeoutMs, &refused)) {
    if (refused) return win_error::AccessDenied;  // another account's service
    return currentStatus(name).dwCurrentState == SERVICE_STOPPED ? service_error::NotActive
                                                                 : service_error::RequestTimeout;
  }
  return reply.error;
}

// The right ControlService needs for a control; 0 for controls it may not send.
DWORD rightFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_PAUSE_CONTINUE;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    default:
      return control >= SERVICE_CONTROL_USER_FIRST && control <= SERVICE_CONTROL_USER_LAST
                 ? SERVICE_USER_DEFINED_CONTROL
                 : 0;
  }
}

}  // namespace

// ---- the database ----

DWORD ServiceControlManager::open(DWORD access, ServiceControlManager& result) {
  Key services;
  DWORD e = Key::create(Hive::LocalMachine, kServicesKey, KEY_ALL_ACCESS, services);
  // An account that may only read the machine's registry connects and enumerates, as a
  // user does; creating services is refused to it.
  if (e == win_error::AccessDenied && !(access & ~(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE)))
    e = win_error::Success;
  if (e) return e;
  result.m_open = true;
  result.m_access = access;
  return win_error::Success;
}

DWORD ServiceControlManager::createService(const ServiceConfig& c, DWORD access, Service& result) const {
  if (!m_open) return win_error::InvalidHandle;
  if (!(m_access & SC_MANAGER_CREATE_SERVICE)) return win_error::AccessDenied;
  if (!validName(c.name)) return service_error::InvalidName;
  if (c.imagePath.empty()) return win_error::InvalidParameter;
  Transaction tx;
  if (const DWORD e = tx.status()) return e;
  Key services;
  if (const DWORD e = Key::create(Hive::LocalMachine, kServicesKey, KEY_ALL_ACCESS, services)) return e;
  Key key;
  bool created = false;
  if (const DWORD e = services.createSubKey(c.name, KEY_ALL_ACCESS, key, &created)) return e;
  if (!created) return markedForDelete(key) ? service_error::MarkedForDelete : service_error::Exists;
  DWORD e = key.setDword(u"Type", c.serviceType);
  if (!e) e = key.setDword(u"Start", c.startType);
  if (!e) e = key.setDword(u"ErrorControl", c.errorControl);
  if (!e) e = key.setString(u"ImagePath", c.imagePath, REG_EXPAND_SZ);
  if (!e) e = key.setString(u"DisplayName", c.displayName.empty() ? c.name : c.displayName);
  if (!e) e = key.setString(u"ObjectName", c.account.empty() ? u"LocalSystem" : c.account);
  if (!e && !c.dependencies.empty()) e = key.setMultiString(u"DependOnService", c.dependencies);
  if (!e && !c.description.empty()) e = key.setString(u"Description", c.description);
  if (!e) e = tx.commit();
  if (e) return e;
  // A record left by an earlier service of that name is no status of this one.
  removeRuntimeFiles(c.name);
  result.m_name = c.name;
  result.m_access = access;
  return win_error::Success;
}

DWORD ServiceControlManager::openService(std::u16string_view name, DWORD access, Service& result) const {
  if (!m_open) return win_error::InvalidHandle;
  Key services, key;
  if (const DWORD e = openServiceKey(name, KEY_READ, key)) return e;
  // The name as the database spells it.
  std::u16string stored(name);
  if (Key::open(Hive::LocalMachine, kServicesKey, KEY_READ, services) == win_error::Success) {
    for (DWORD i = 0;; ++i) {
      std::u16string n;
      if (services.enumKey(i, n) != win_error::Success) break;
      if (plat::iequals(n, name)) {
        stored = n;
        break;
      }
    }
  }
  result.m_name = stored;
  result.m_access = access;
  return win_error::Success;
}

std::vector<std::u16string> ServiceControlManager::serviceNames() const {
  std::vector<std::u16string> names;
  Key services;
  if (!m_open || Key::open(Hive::LocalMachine, kServicesKey, KEY_READ, services) != win_error::Success) return names;
  for (DWORD i = 0;; ++i) {
    std::u16string n;
    if (services.enumKey(i, n) != win_error::Success) break;
    names.push_back(std::move(n));
  }
  return names;
}

DWORD Service::queryConfig(ServiceConfig& out) const {
  if (!isOpen()) return win_error::InvalidHandle;
  if (!(m_access & SERVICE_QUERY_CONFIG)) return win_error::AccessDenied;
  Key key;
  if (const DWORD e = openServiceKey(m_name, KEY_READ, key)) return e;
  out = {};
  out.name = m_name;
  key.getDword(u"Type", out.serviceType);
  key.getDword(u"Start", out.startType);
  key.getDword(u"ErrorControl", out.errorControl);
  key.getString(u"ImagePath", out.imagePath);
  key.getString(u"DisplayName", out.displayName);
  key.getString(u"ObjectName", out.account);
  key.getMultiString(u"DependOnService", out.dependencies);
  key.getString(u"Description", out.description);
  return win_error::Success;
}

DWORD Service::queryStatus(SERVICE_STATUS_PROCESS& out) const {
  if (!isOpen()) return win_error::InvalidHandle;
  if (!(m_access & SERVICE_QUERY_STATUS)) return win_error::AccessDenied;
  Key key;
  if (const DWORD e = openServiceKey(m_name, KEY_READ, key)) return e;
  DWORD unreadable = 0;
  out = currentStatus(m_name, &unreadable);
  if (unreadable) return unreadable;
  finishDeletionIfStopped(m_name);
  return win_error::Success;
}

DWORD Service::start(std::span<const std::u16string> arguments) const {
  if (!isOpen()) return win_error::InvalidHandle;
  if (!(m_access & SERVICE_START)) return win_error::AccessDenied;
  return startLocked(m_name, arguments);
}

DWORD Service::control(DWORD control, SERVICE_STATUS& status) const {
  if (!isOpen()) return win_error::InvalidHandle;
  const DWORD right = rightFor(control);
  if (right == 0) return win_error::InvalidParameter;
  if (!(m_access & right)) return win_error::AccessDenied;
  detail::ReplyHeader reply;
  const DWORD e = sendControl(m_name, detail::RequestKind::Control, control, 0, {}, reply);
  status = e == win_error::Success ? reply.status : static_cast<const SERVICE_STATUS&>(currentStatus(m_name));
  if (e) return e;
  return reply.handlerResult;
}

DWORD Service::deleteService() const {
  if (!isOpen()) return win_error::InvalidHandle;
  if (!(m_access & SERVICE_DELETE)) return win_error::AccessDenied;
  {
    Key key;
    if (const DWORD e = openServiceKey(m_name, KEY_ALL_ACCESS, key)) return e;
    if (markedForDelete(key)) return service_error::MarkedForDelete;
    if (const DWORD e = key.setDword(u"DeleteFlag", 1)) return e;
  }
  finishDeletionIfStopped(m_name);
  return win_error::Success;
}

// ---- shortcuts ----

DWORD startService(std::u16string_view name, std::span<const std::u16string> arguments) {
  ServiceControlManager scm;
  Service service;
  if (const DWORD e = ServiceControlManager::open(SC_MANAGER_CONNECT, scm)) return e;
  if (const DWORD e = scm.openService(name, SERVICE_START | SERVICE_QUERY_STATUS, service)) return e;
  const DWORD e = service.start(arguments);
  return e == service_error::AlreadyRunning ? win_error::Success : e;
}

DWORD stopService(std::u16string_view name, DWORD timeoutMs) {
  // Every wait below shares the caller's time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto left = [&]() -> DWORD {
    const auto rest =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return rest.count() > 0 ? static_cast<DWORD>(rest.count()) : 0;
  };
  DWORD unreadable = 0;
  auto before = currentStatus(name, &unreadable);
  if (unreadable) return unreadable;
  if (before.dwCurrentState == SERVICE_STOPPED) return service_error::NotActive;
  // A service still starting takes no stop yet: let it finish starting first.
  if (before.dwCurrentState == SERVICE_START_PENDING) {
    detail::waitForStatusChange([&] { return currentStatus(name).dwCurrentState != SERVICE_START_PENDING; },
                                before.dwProcessId, left());
    before = currentStatus(name);
    if (before.dwCurrentState == SERVICE_STOPPED) return win_error::Success;
  }
  detail::ReplyHeader reply;
  if (before.dwCurrentState != SERVICE_STOP_PENDING) {
    const DWORD e = sendControl(name, detail::RequestKind::Control, SERVICE_CONTROL_STOP, 0, {}, reply);
    if (e == service_error::NotActive) return win_error::Success;  // it ended meanwhile
    if (e) return e;
    if (reply.handlerResult) return reply.handlerResult;
  }
  if (!waitForState(name, SERVICE_STOPPED, left())) return service_error::RequestTimeout;
  // A process that outlives its stop still holds the machine: the stop has not ended. The
  // service has stopped all the same, so one marked for deletion goes either way.
  const bool ended = waitForProcessEnd(name, left());
  finishDeletionIfStopped(name);
  return ended ? win_error::Success : service_error::RequestTimeout;
}

std::optional<SERVICE_STATUS_PROCESS> queryStatus(std::u16string_view name) {
  Key key;
  if (openServiceKey(name, KEY_READ, key) != win_error::Success) return std::nullopt;
  const auto s = currentStatus(name);
  finishDeletionIfStopped(name);
  return s;
}

bool isRunning(std::u16string_view name) { return currentStatus(name).dwCurrentState != SERVICE_STOPPED; }

bool waitForState(std::u16string_view name, DWORD state, DWORD timeoutMs) {
  DWORD unreadable = 0;
  const DWORD pid = currentStatus(name, &unreadable).dwProcessId;
  if (unreadable) return false;
  // A record this build cannot read ends the wait at once: it will not reach the state.
  return detail::waitForStatusChange(
             [&] { return currentStatus(name, &unreadable).dwCurrentState == state || unreadable; }, pid, timeoutMs) &&
         !unreadable;
}

DWORD deliverControl(std::u16string_view name, DWORD control, DWORD eventType, std::span<const BYTE> data,
                     DWORD* handlerResult) {
  detail::ReplyHeader reply;
  const DWORD e = sendControl(name, detail::RequestKind::Control, control, eventType, data, reply);
  if (handlerResult) *handlerResult = e ? 0 : reply.handlerResult;
  return e;
}

namespace {

unsigned broadcast(DWORD acceptBit, DWORD control, DWORD eventType, std::span<const BYTE> data) {
  ServiceControlManager scm;
  if (ServiceControlManager::open(SC_MANAGER_ENUMERATE_SERVICE, scm) != win_error::Success) return 0;
  unsigned delivered = 0;
  for (auto& name : scm.serviceNames()) {
    const auto s = currentStatus(name);
    if (s.dwCurrentState == SERVICE_STOPPED || !(s.dwControlsAccepted & acceptBit)) continue;
    if (deliverControl(name, control, eventType, data) == win_error::Success) ++delivered;
  }
  return delivered;
}

}  // namespace

unsigned broadcastPowerEvent(DWORD powerEventType) {
  return broadcast(SERVICE_ACCEPT_POWEREVENT, SERVICE_CONTROL_POWEREVENT, powerEventType, {});
}

unsigned broadcastSessionChange(DWORD sessionEventType, DWORD sessionId) {
  const WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), sessionId};
  const auto* bytes = reinterpret_cast<const BYTE*>(&n);
  const unsigned delivered =
      broadcast(SERVICE_ACCEPT_SESSIONCHANGE, SERVICE_CONTROL_SESSIONCHANGE, sessionEventType, {bytes, sizeof n});
  if (sessionEventType == WTS_SESSION_LOGOFF) {
    ServiceControlManager scm;
    if (ServiceControlManager::open(SC_MANAGER_ENUMERATE_SERVICE, scm) == win_error::Success) {
      for (auto& name : scm.serviceNames()) {
        if (!isRunning(name)) continue;
        detail::ReplyHeader reply;
        sendControl(name, detail::RequestKind::ConsoleControl, CTRL_LOGOFF_EVENT, 0, {}, reply);
      }
    }
  }
  return delivered;
}

const char* stateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

}  // namespace plat::services
