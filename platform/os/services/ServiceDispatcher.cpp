// The dispatcher in the service process: control socket, handler calls on the
// dispatcher thread, status record, device notifications, console handlers.
#include "platform/os/services/ServiceDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/SharedRecord.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/devices/DeviceNotification.h"
#include "platform/os/services/ControlChannel.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/os/services/ServiceState.h"

namespace plat::services {

struct ServiceStatusHandle {};

struct DeviceNotifyHandle {
  GUID interfaceClass{};
  std::unique_ptr<plat::devices::DeviceNotification> listener;
};

namespace {

using detail::ReplyHeader;
using detail::RequestHeader;
using detail::RequestKind;

constexpr DWORD kInvalidData = win_error::InvalidData;
constexpr int kPeerTimeoutMs = 5000;

ServiceStatusHandle g_statusHandle;

// Event data kept aligned for the record types the handler reads from it.
class EventData {
 public:
  EventData() = default;
  explicit EventData(std::size_t size) : m_words((size + 7) / 8 + 1, 0), m_size(size) {}
  void* data() { return m_size ? m_words.data() : nullptr; }
  const BYTE* bytes() const { return reinterpret_cast<const BYTE*>(m_words.data()); }
  std::size_t size() const { return m_size; }

 private:
  std::vector<std::uint64_t> m_words;
  std::size_t m_size = 0;
};

struct PendingControl {
  DeviceNotifyHandle* source = nullptr;
  DWORD control = 0;
  DWORD eventType = 0;
  std::shared_ptr<EventData> data;
};

// The one dispatcher of the process.
class Dispatcher {
 public:
  std::mutex mutex;
  bool active = false;
  std::u16string name;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  detail::StatusRecord record{};
  bool statusReported = false;
  bool stopped = false;
  bool mainEnded = false;
  std::deque<PendingControl> queue;
  std::set<DeviceNotifyHandle*> notifications;
  std::vector<PHANDLER_ROUTINE> consoleHandlers;
  int wakeRead = -1;
  int wakeWrite = -1;

  void wake() {
    const char b = 1;
    if (wakeWrite >= 0 && ::write(wakeWrite, &b, 1) < 0) {
      // A full pipe already holds a wake-up.
    }
  }

  // Writes the record; the caller holds the mutex. Nothing after the stop: a
  // new process of the service may own the record by then.
  void publish() {
    if (!stopped) detail::writeStatusRecord(name, record);
  }

  // The final record. The socket's name goes first, so a new process of the
  // service, started once the record says stopped, binds it undisturbed.
  void publishStopped() {
    ::unlink(detail::socketFile(name).c_str());
    detail::writeStatusRecord(name, record);
    stopped = true;
    wake();
  }
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

std::vector<std::u16string> startArguments() {
  std::vector<std::u16string> args;
  const char* text = std::getenv("FL5180_SERVICE_ARGS");
  if (!text || !*text) return args;
  std::string_view rest(text);
  for (;;) {
    const auto sep = rest.find('\x1f');
    args.push_back(plat::toUtf16(rest.substr(0, sep)));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return args;
}

// Whether the service takes the control now; 0 or the refusal.
DWORD refusalOf(DWORD control, const SERVICE_STATUS& s, bool hasHandler, DWORD deviceNotifications) {
  if (!hasHandler || s.dwCurrentState == SERVICE_STOPPED) return service_error::CannotAcceptControl;
  const DWORD accepted = s.dwControlsAccepted;
  auto needs = [&](DWORD bit) { return (accepted & bit) ? 0 : service_error::InvalidServiceControl; };
  const bool pending = s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING;
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return 0;
    case SERVICE_CONTROL_DEVICEEVENT:
      return deviceNotifications ? 0 : service_error::InvalidServiceControl;
    case SERVICE_CONTROL_HARDWAREPROFILECHANGE:
      return needs(SERVICE_ACCEPT_HARDWAREPROFILECHANGE);
    case SERVICE_CONTROL_POWEREVENT:
      return needs(SERVICE_ACCEPT_POWEREVENT);
    case SERVICE_CONTROL_SESSIONCHANGE:
      return needs(SERVICE_ACCEPT_SESSIONCHANGE);
    default:
      break;
  }
  if (pending) return service_error::CannotAcceptControl;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return needs(SERVICE_ACCEPT_STOP);
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return needs(SERVICE_ACCEPT_PAUSE_CONTINUE);
    case SERVICE_CONTROL_SHUTDOWN:
      return needs(SERVICE_ACCEPT_SHUTDOWN);
    case SERVICE_CONTROL_PARAMCHANGE:
      return needs(SERVICE_ACCEPT_PARAMCHANGE);
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return needs(SERVICE_ACCEPT_NETBINDCHANGE);
    default:
      return control >= SERVICE_CONTROL_USER_FIRST && control <= SERVICE_CONTROL_USER_LAST
                 ? 0
                 : service_error::InvalidServiceControl;
  }
}

// Whether the event data fits the control: a device event carries a
// device-broadcast record whose text ends within the data, a session change
// its notification record, the others nothing.
bool dataFits(DWORD control, const EventData& data) {
  switch (control) {
    case SERVICE_CONTROL_DEVICEEVENT: {
      if (data.size() < kDeviceInterfaceHeaderSize + sizeof(char16_t) || data.size() % 2) return false;
      const BYTE* bytes = data.bytes();
      DWORD declared = 0;
      std::memcpy(&declared, bytes, sizeof declared);
      char16_t last = 1;
      std::memcpy(&last, bytes + data.size() - sizeof(char16_t), sizeof last);
      return declared == data.size() && last == 0;
    }
    case SERVICE_CONTROL_SESSIONCHANGE:
      return data.size() == sizeof(WTSSESSION_NOTIFICATION);
    default:
      return data.size() == 0;
  }
}

// Calls the handler on this (the dispatcher's) thread.
DWORD callHandler(DWORD control, DWORD eventType, EventData& data) {
  Dispatcher& d = dispatcher();
  LPHANDLER_FUNCTION_EX handler;
  void* context;
  {
    std::lock_guard lock(d.mutex);
    handler = d.handler;
    context = d.context;
  }
  return handler ? handler(control, eventType, data.data(), context) : service_error::CannotAcceptControl;
}

// Console handlers run on a thread of their own, newest first.
int runConsoleHandlers(DWORD ctrlType) {
  std::vector<PHANDLER_ROUTINE> handlers;
  {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    handlers = d.consoleHandlers;
  }
  int handled = 0;
  std::thread([&] {
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) handled = (*it)(ctrlType);
  }).join();
  return handled;
}

void serveConnection(int fd) {
  timeval tv{kPeerTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Only the machine's own processes (this user, or the superuser) may control it.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != ::geteuid() && peer.uid != 0)) return;
  RequestHeader request;
  if (!plat::receiveAll(fd, &request, sizeof request)) return;
  if (request.magic != detail::kRequestMagic) {
    std::string service;
    {
      std::lock_guard lock(dispatcher().mutex);
      service = plat::toUtf8(dispatcher().name);
    }
    plat::reportRefusedRecord("service control request", service, "not a control-channel request");
    return;
  }
  ReplyHeader reply;
  if (request.dataSize > detail::kMaxData) {
    reply.error = win_error::InvalidParameter;
  } else {
    EventData data(request.dataSize);
    if (request.dataSize && !plat::receiveAll(fd, data.data(), request.dataSize)) return;
    Dispatcher& d = dispatcher();
    if (request.kind == RequestKind::ConsoleControl) {
      reply.handlerResult = static_cast<DWORD>(runConsoleHandlers(request.control));
    } else if (request.kind != RequestKind::Control || !dataFits(request.control, data)) {
      reply.error = kInvalidData;
    } else {
      DWORD refusal;
      {
        std::lock_guard lock(d.mutex);
        refusal = refusalOf(request.control, d.record.status, d.handler != nullptr, d.record.deviceNotifications);
      }
      reply.error = refusal;
      if (!refusal) reply.handlerResult = callHandler(request.control, request.eventType, data);
    }
    std::lock_guard lock(d.mutex);
    reply.status = d.record.status;
  }
  plat::sendAll(fd, &reply, sizeof reply);
}

// The device-event record for an interface path.
std::shared_ptr<EventData> deviceEventData(const GUID& interfaceClass, const std::u16string& path) {
  const std::size_t size = kDeviceInterfaceHeaderSize + (path.size() + 1) * sizeof(char16_t);
  auto data = std::make_shared<EventData>(size);
  auto* record = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data->data());
  record->dbcc_size = static_cast<DWORD>(size);
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_reserved = 0;
  record->dbcc_classguid = interfaceClass;
  std::memcpy(static_cast<BYTE*>(data->data()) + kDeviceInterfaceHeaderSize, path.c_str(),
              (path.size() + 1) * sizeof(char16_t));
  return data;
}

using Fd = plat::UniqueFd;

// Gives the dispatcher up again with error as the last error; false, for the caller to return.
bool giveUpDispatcher(DWORD error) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.active = false;
  plat::setLastError(error);
  return false;
}

// Takes the process's one dispatcher for the service its starter named. False with the last
// error set for a table without a service main, a process no starter named a service for, or
// a dispatcher already taken.
bool claimDispatcher(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table[0].lpServiceProc) {
    plat::setLastError(win_error::InvalidParameter);
    return false;
  }
  const char* nameText = std::getenv("FL5180_SERVICE_NAME");
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (!nameText || !*nameText || d.active) {
    plat::setLastError(service_error::ControllerConnectFailed);
    return false;
  }
  d.active = true;
  d.name = plat::toUtf16(nameText);
  return true;
}

// The record that tells the starter this process runs the service: start-pending, with the
// starter of the record it wrote.
void publishStartPending(int wakeRead, int wakeWrite) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  d.wakeRead = wakeRead;
  d.wakeWrite = wakeWrite;
  const auto previous = detail::readStatusRecord(d.name);
  d.record = {};
  if (previous) d.record.starter = previous->starter;
  d.record.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  d.record.status.dwCurrentState = SERVICE_START_PENDING;
  d.record.process = detail::identityOf(plat::currentProcessId());
  d.statusReported = d.stopped = d.mainEnded = false;
  d.publish();
}

// The service main on a thread of its own, with (name, start arguments...); the dispatcher
// is woken when it returns.
class ServiceMainThread {
 public:
  ServiceMainThread(LPSERVICE_MAIN_FUNCTIONW serviceMain, const std::u16string& name) : m_args{name} {
    for (auto& a : startArguments()) m_args.push_back(std::move(a));
    for (auto& a : m_args) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    m_thread = std::thread([this, serviceMain] {
      serviceMain(static_cast<DWORD>(m_args.size()), m_argv.data());
      Dispatcher& d = dispatcher();
      std::lock_guard lock(d.mutex);
      d.mainEnded = true;
      d.wake();
    });
  }
  ~ServiceMainThread() { m_thread.join(); }
  ServiceMainThread(const ServiceMainThread&) = delete;
  ServiceMainThread& operator=(const ServiceMainThread&) = delete;

 private:
  std::vector<std::u16string> m_args;
  std::vector<char16_t*> m_argv;
  std::thread m_thread;
};

// Whether the service has stopped; a main that ended without a word stops it, rather than
// leaving it start-pending for ever.
bool serviceStopped() {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (d.mainEnded && !d.statusReported && !d.stopped) {
    d.record.status.dwCurrentState = SERVICE_STOPPED;
    d.record.status.dwControlsAccepted = 0;
    d.record.status.dwWin32ExitCode = service_error::ProcessAborted;
    d.publishStopped();
  }
  return d.stopped;
}

// Calls the handler for the controls queued for this thread (device notifications).
void runQueuedControls(int wakeRead) {
  char buf[256];
  while (::read(wakeRead, buf, sizeof buf) > 0) {
  }
  Dispatcher& d = dispatcher();
  for (;;) {
    PendingControl next;
    {
      std::lock_guard lock(d.mutex);
      if (d.queue.empty() || d.stopped) return;
      next = std::move(d.queue.front());
      d.queue.pop_front();
    }
    callHandler(next.control, next.eventType, *next.data);
  }
}

// Serves control requests and queued controls until the service has stopped.
void serveUntilStopped(const std::u16string& name, int listener, int wakeRead, const plat::MachineRootWatch& machine) {
  while (!serviceStopped()) {
    // A service whose machine has gone serves nobody: its process ends, without a status,
    // a stop or anything else written at the machine's path, which may be another
    // machine's by now.
    if (machine.gone()) machine.endProcess(plat::toUtf8(name));
    pollfd fds[2] = {{listener, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(plat::MachineRootWatch::kCheckIntervalMs)) <= 0) continue;
    if (fds[1].revents & POLLIN) runQueuedControls(wakeRead);
    if (fds[0].revents & POLLIN) {
      Fd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() >= 0) serveConnection(peer.get());
    }
  }
}

// After the service main has returned: the registrations the service left behind end with
// it, and the dispatcher is free again.
void releaseDispatcher() {
  Dispatcher& d = dispatcher();
  std::set<DeviceNotifyHandle*> leftover;
  {
    std::lock_guard lock(d.mutex);
    leftover.swap(d.notifications);
  }
  for (auto* h : leftover) delete h;
  std::lock_guard lock(d.mutex);
  d.queue.clear();
  d.handler = nullptr;
  d.context = nullptr;
  d.wakeRead = d.wakeWrite = -1;
  d.active = false;
}

}  // namespace

bool startServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table) {
  if (!claimDispatcher(table)) return false;
  const std::u16string name = dispatcher().name;
  const plat::MachineRootWatch machine;
  // The control socket, then the record that tells the starter we run.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return giveUpDispatcher(service_error::ControllerConnectFailed);
  Fd wakeRead(pipeFds[0]), wakeWrite(pipeFds[1]);
  // Only the service's account may control it.
  detail::madeServicesFolder();
  Fd listener(plat::listenSocket(detail::socketFile(name), plat::machine_mode::PrivateSocket, 16));
  if (listener.get() < 0) return giveUpDispatcher(service_error::ControllerConnectFailed);
  publishStartPending(wakeRead.get(), wakeWrite.get());
  {
    const ServiceMainThread mainThread(table[0].lpServiceProc, name);
    serveUntilStopped(name, listener.get(), wakeRead.get(), machine);
  }
  releaseDispatcher();
  // A service marked for deletion goes now that it has stopped.
  queryStatus(name);
  return true;
}

SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(const char16_t* serviceName, LPHANDLER_FUNCTION_EX handler,
                                                   void* context) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  if (!d.active) {
    plat::setLastError(service_error::ControllerConnectFailed);
    return nullptr;
  }
  if (!serviceName || !plat::iequals(std::u16string_view(serviceName), d.name)) {
    plat::setLastError(service_error::DoesNotExist);
    return nullptr;
  }
  if (!handler) {
    plat::setLastError(win_error::InvalidParameter);
    return nullptr;
  }
  d.handler = handler;
  d.context = context;
  return &g_statusHandle;
}

bool setServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  Dispatcher& d = dispatcher();
  if (handle != &g_statusHandle || !status) {
    plat::setLastError(win_error::InvalidHandle);
    return false;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    plat::setLastError(kInvalidData);
    return false;
  }
  std::lock_guard lock(d.mutex);
  if (!d.active || d.stopped) {
    plat::setLastError(win_error::InvalidHandle);
    return false;
  }
  d.record.status = *status;
  d.statusReported = true;
  if (status->dwCurrentState == SERVICE_STOPPED)
    d.publishStopped();
  else
    d.publish();
  return true;
}

HDEVNOTIFY registerDeviceNotification(void* recipient, const void* filter, DWORD flags) {
  Dispatcher& d = dispatcher();
  if (recipient != &g_statusHandle || (flags & 0x3) != DEVICE_NOTIFY_SERVICE_HANDLE || !filter) {
    plat::setLastError(win_error::InvalidParameter);
    return nullptr;
  }
  DEV_BROADCAST_DEVICEINTERFACE_W record;
  std::memcpy(&record, filter, kDeviceInterfaceHeaderSize);
  if (record.dbcc_size < kDeviceInterfaceHeaderSize || record.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
    plat::setLastError(win_error::InvalidParameter);
    return nullptr;
  }
  auto handle = std::make_unique<DeviceNotifyHandle>();
  handle->interfaceClass = record.dbcc_classguid;
  DeviceNotifyHandle* const raw = handle.get();
  {
    std::lock_guard lock(d.mutex);
    d.notifications.insert(raw);
  }
  const GUID cls = record.dbcc_classguid;
  handle->listener = plat::devices::DeviceNotification::registerFor(cls, [cls, raw](plat::devices::DeviceChange change,
                                                                                    const std::u16string& path) {
    // On the listener's thread: queue it for the dispatcher thread.
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mutex);
    if (!d.active || d.stopped || !d.notifications.contains(raw)) return;
    d.queue.push_back({raw, SERVICE_CONTROL_DEVICEEVENT,
                       change == plat::devices::DeviceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
                       deviceEventData(cls, path)});
    d.wake();
  });
  std::lock_guard lock(d.mutex);
  if (!handle->listener) {
    d.notifications.erase(raw);
    if (plat::lastError() == win_error::InvalidParameter) plat::setLastError(kInvalidData);
    return nullptr;
  }
  d.record.deviceNotifications = static_cast<DWORD>(d.notifications.size());
  if (d.active) d.publish();
  return handle.release();
}

bool unregisterDeviceNotification(HDEVNOTIFY handle) {
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mutex);
    if (!handle || !d.notifications.erase(handle)) {
      plat::setLastError(win_error::InvalidHandle);
      return false;
    }
    std::erase_if(d.queue, [handle](const PendingControl& p) { return p.source == handle; });
    d.record.deviceNotifications = static_cast<DWORD>(d.notifications.size());
    if (d.active) d.publish();
  }
  delete handle;  // joins the listener, outside the lock its callback takes
  return true;
}

bool setConsoleCtrlHandler(PHANDLER_ROUTINE routine, bool add) {
  if (!routine) return true;  // "ignore Ctrl+C": the signal keeps its default here
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mutex);
  auto& list = d.consoleHandlers;
  if (add) {
    list.push_back(routine);
    return true;
  }
  const auto it = std::find(list.rbegin(), list.rend(), routine);
  if (it == list.rend()) {
    plat::setLastError(win_error::InvalidParameter);
    return false;
  }
  list.erase(std::next(it).base());
  return true;
}

}  // namespace plat::services
