// Activation: in-process libraries, the class objects registered in this process,
// and local servers reached (and started when needed) through their sockets.
#include "platform/os/com/Activation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os/base/CommandLine.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/ApartmentInternal.h"
#include "platform/os/com/ClassFactory.h"
#include "platform/os/com/ClientChannel.h"
#include "platform/os/com/Marshal.h"
#include "platform/os/com/ObjectExporter.h"
#include "platform/os/com/Registration.h"
#include "platform/os/fs/LibrarySearch.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/services/ServiceManager.h"

extern char** environ;

namespace plat::com {

namespace {

// ---- class objects registered in this process

struct ClassRegistration {
  GUID clsid{};
  ComPtr<IUnknown> classObject;
  DWORD clsctx = 0;
  std::shared_ptr<detail::ApartmentTarget> apartment;
  std::unique_ptr<detail::ClassListener> listener;
};

std::mutex g_classLock;
std::map<DWORD, ClassRegistration>& registrations() {
  static auto* table = new std::map<DWORD, ClassRegistration>;  // lives until the process ends
  return *table;
}
DWORD g_lastCookie = 0;

// The class object registered in this process for clsid, when the caller may use it
// directly: registered in the caller's own apartment, or without a local-server
// listener. A class registered by another apartment of this process is reached
// through its socket instead (acrossApartments), so its calls run on its apartment.
ComPtr<IUnknown> registeredClassObject(REFCLSID clsid, DWORD clsctx, bool* acrossApartments = nullptr) {
  const auto here = detail::currentTarget();
  std::lock_guard guard(g_classLock);
  for (auto it = registrations().rbegin(); it != registrations().rend(); ++it) {
    const ClassRegistration& r = it->second;
    if (r.clsid != clsid || !(r.clsctx & clsctx)) continue;
    if (r.listener && r.apartment != here) {
      if (acrossApartments) *acrossApartments = true;
      return nullptr;
    }
    return r.classObject;
  }
  return nullptr;
}

// ---- in-process libraries

struct InprocLibrary {
  plat::Module module;
  DllGetClassObjectFunction getClassObject = nullptr;
  DllCanUnloadNowFunction canUnloadNow = nullptr;
};

std::mutex g_libraryLock;
std::map<std::u16string, std::shared_ptr<InprocLibrary>>& libraries() {
  static auto* table = new std::map<std::u16string, std::shared_ptr<InprocLibrary>>;
  return *table;
}

HRESULT inprocClassObject(REFCLSID clsid, REFIID iid, void** object) {
  const auto entry = findInprocServer(clsid);
  if (!entry) return REGDB_E_CLASSNOTREG;
  std::shared_ptr<InprocLibrary> library;
  {
    std::lock_guard guard(g_libraryLock);
    auto& loaded = libraries()[entry->path];
    if (!loaded) {
      auto fresh = std::make_shared<InprocLibrary>();
      fresh->module = plat::fs::loadLibrary(entry->path);
      if (!fresh->module) {
        libraries().erase(entry->path);
        return CO_E_DLLNOTFOUND;
      }
      fresh->getClassObject = fresh->module.symbolAs<DllGetClassObjectFunction>("DllGetClassObject");
      fresh->canUnloadNow = fresh->module.symbolAs<DllCanUnloadNowFunction>("DllCanUnloadNow");
      if (!fresh->getClassObject) {
        libraries().erase(entry->path);
        return CO_E_ERRORINDLL;
      }
      loaded = std::move(fresh);
    }
    library = loaded;
  }
  // Outside the lock: the library may activate other classes from here.
  return library->getClassObject(clsid, iid, object);
}

// ---- starting local servers

DWORD g_startTimeoutMs = 30000;
std::mutex g_starterLock;
ServiceStarter g_serviceStarter;

HRESULT startServiceByManager(std::u16string_view name) {
  const DWORD err = plat::services::startService(name);
  return err == win_error::Success ? S_OK : HRESULT_FROM_WIN32(err);
}

// Server programs this process started: reaped when they end, without a thread of
// ours waiting for them (a server outlives the activation that started it).
std::mutex g_spawnLock;
std::vector<pid_t> g_spawned;

// True while the process runs; reaps it (and any other ended server) otherwise.
bool serverRunning(pid_t pid) {
  std::lock_guard guard(g_spawnLock);
  bool running = false;
  std::erase_if(g_spawned, [&](pid_t p) {
    const bool ended = ::waitpid(p, nullptr, WNOHANG) != 0;  // ended, or not ours any more
    if (p == pid) running = !ended;
    return ended;
  });
  return running;
}

// Spawns the server program with its arguments and "-Embedding" in a session of its
// own (a client's end is not its end). Gives its process id.
HRESULT spawnServer(const std::vector<std::u16string>& commandLine, pid_t& serverPid) {
  if (commandLine.empty()) return CO_E_SERVER_EXEC_FAILURE;
  std::vector<std::string> args;
  args.push_back(plat::fs::toHostPath(commandLine[0]).string());
  for (std::size_t i = 1; i < commandLine.size(); ++i) args.push_back(plat::toUtf8(commandLine[i]));
  args.push_back("-Embedding");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return CO_E_SERVER_EXEC_FAILURE;
  std::lock_guard guard(g_spawnLock);
  g_spawned.push_back(pid);
  serverPid = pid;
  return S_OK;
}

HRESULT activateLocalServer(REFCLSID clsid, REFIID iid, void** object) {
  const auto socketPath = classObjectSocketPath(clsid);
  HRESULT hr = detail::createRemoteObject(socketPath, iid, object);
  if (hr != REGDB_E_CLASSNOTREG) return hr;

  const auto service = [&]() -> std::optional<std::u16string> {
    if (auto appId = findAppId(clsid)) return findLocalService(*appId);
    return std::nullopt;
  }();
  const auto commandLine = findLocalServerCommandLine(clsid);
  if (!service && !commandLine) return REGDB_E_CLASSNOTREG;

  plat::makeMachineFolders(socketPath.parent_path());
  // Serialises activations of the class across processes, so its server starts once. The
  // lock file is the machine owner's alone: another account can neither hold it against
  // the owner nor start the owner's servers.
  plat::FileLock lock(socketPath.parent_path() / (socketPath.stem().string() + ".lock"));
  hr = detail::createRemoteObject(socketPath, iid, object);  // started meanwhile by another client
  if (hr != REGDB_E_CLASSNOTREG) return hr;
  if (lock.refused()) return E_ACCESSDENIED;

  pid_t serverPid = 0;  // known for a spawned program
  if (service) {
    ServiceStarter starter;
    {
      std::lock_guard guard(g_starterLock);
      starter = g_serviceStarter;
    }
    hr = starter ? starter(*service) : startServiceByManager(*service);
    if (FAILED(hr)) return CO_E_SERVER_EXEC_FAILURE;
  } else {
    hr = spawnServer(plat::splitCommandLine(*commandLine), serverPid);
    if (FAILED(hr)) return hr;
  }

  // Wait for the server's class object to listen.
  using Clock = std::chrono::steady_clock;
  DWORD timeout;
  {
    std::lock_guard guard(g_starterLock);
    timeout = g_startTimeoutMs;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  while (true) {
    hr = detail::createRemoteObject(socketPath, iid, object);
    if (hr != REGDB_E_CLASSNOTREG) return hr;
    if ((serverPid && !serverRunning(serverPid)) || Clock::now() >= deadline) return CO_E_SERVER_EXEC_FAILURE;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::filesystem::path classObjectSocketPath(REFCLSID clsid) {
  return plat::machineRoot() / "com" / (plat::toUtf8(plat::guidToString(clsid)) + ".sock");
}

HRESULT getClassObject(REFCLSID clsid, DWORD clsctx, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (currentApartment() == ApartmentKind::None) return CO_E_NOTINITIALIZED;
  if (auto registered = registeredClassObject(clsid, clsctx)) return registered->QueryInterface(iid, object);
  if (clsctx & CLSCTX_INPROC_SERVER) return inprocClassObject(clsid, iid, object);
  return REGDB_E_CLASSNOTREG;
}

HRESULT createInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (currentApartment() == ApartmentKind::None) return CO_E_NOTINITIALIZED;

  auto createFrom = [&](const ComPtr<IClassFactory>& factory) { return factory->CreateInstance(outer, iid, object); };

  bool acrossApartments = false;
  if (auto registered = registeredClassObject(clsid, clsctx, &acrossApartments)) {
    ComPtr<IClassFactory> factory;
    const HRESULT hr = registered.queryInterface(IID_IClassFactory, factory);
    return FAILED(hr) ? hr : createFrom(factory);
  }
  if (acrossApartments) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return detail::createRemoteObject(classObjectSocketPath(clsid), iid, object);
  }
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if (clsctx & CLSCTX_INPROC_SERVER) {
    ComPtr<IClassFactory> factory;
    hr = inprocClassObject(clsid, IID_IClassFactory, factory.putVoid());
    if (SUCCEEDED(hr)) return createFrom(factory);
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  if (clsctx & CLSCTX_LOCAL_SERVER) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return activateLocalServer(clsid, iid, object);
  }
  return hr;
}

HRESULT registerClassObject(REFCLSID clsid, IUnknown* classObject, DWORD clsctx, DWORD flags, DWORD* cookie) {
  (void)flags;  // every registration serves any number of clients
  if (!classObject || !cookie) return E_INVALIDARG;
  *cookie = 0;
  auto apartment = detail::currentTarget();
  if (!apartment) return CO_E_NOTINITIALIZED;
  ClassRegistration entry;
  entry.clsid = clsid;
  entry.classObject = classObject;
  entry.clsctx = clsctx;
  entry.apartment = apartment;
  if (clsctx & CLSCTX_LOCAL_SERVER) {
    ComPtr<IClassFactory> factory;
    HRESULT hr = entry.classObject.queryInterface(IID_IClassFactory, factory);
    if (FAILED(hr)) return hr;
    entry.listener = detail::ClassListener::start(classObjectSocketPath(clsid), factory.get(), apartment, hr);
    if (!entry.listener) return hr;
  }
  std::lock_guard guard(g_classLock);
  *cookie = ++g_lastCookie;
  registrations().emplace(*cookie, std::move(entry));
  return S_OK;
}

HRESULT revokeClassObject(DWORD cookie) {
  ClassRegistration entry;
  {
    std::lock_guard guard(g_classLock);
    auto it = registrations().find(cookie);
    if (it == registrations().end()) return CO_E_OBJNOTREG;
    entry = std::move(it->second);
    registrations().erase(it);
  }
  return S_OK;  // the listener and the class object go with entry, outside the lock
}

void freeUnusedLibraries() {
  std::vector<std::pair<std::u16string, std::shared_ptr<InprocLibrary>>> candidates;
  {
    std::lock_guard guard(g_libraryLock);
    for (auto& [path, library] : libraries()) candidates.emplace_back(path, library);
  }
  for (auto& [path, library] : candidates) {
    if (!library->canUnloadNow || library->canUnloadNow() != S_OK) continue;
    std::lock_guard guard(g_libraryLock);
    auto it = libraries().find(path);
    if (it != libraries().end() && it->second == library) libraries().erase(it);
  }
  // The last reference (here) unloads each library removed.
}

void setLocalServerStartTimeout(DWORD milliseconds) {
  std::lock_guard guard(g_starterLock);
  g_startTimeoutMs = milliseconds;
}

void setServiceStarter(ServiceStarter starter) {
  std::lock_guard guard(g_starterLock);
  g_serviceStarter = std::move(starter);
}

namespace detail {

void closeClassRegistrations(const std::shared_ptr<ApartmentTarget>& apartment) {
  std::vector<ClassRegistration> closing;
  {
    std::lock_guard guard(g_classLock);
    for (auto it = registrations().begin(); it != registrations().end();) {
      if (it->second.apartment == apartment) {
        closing.push_back(std::move(it->second));
        it = registrations().erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace detail

}  // namespace plat::com
