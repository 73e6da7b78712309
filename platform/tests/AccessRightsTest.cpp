// The machine as two accounts share it. Whatever the umask of the processes that make
// them, the machine's folders, files and sockets get the machine's modes; a second
// account cannot open, squat or corrupt what the first account made (named objects,
// mappings, the registry, class sockets, services, device files, the event log) and is
// answered 5 where it is refused; and a class socket that another account published is
// not trusted with a single request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Guid.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Module.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Socket.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Registration.h"
#include "platform/os/com/tests/TestCalls.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"
#include "platform/os/services/EventLog.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/os/usbscan/DeviceFile.h"
#include "platform/os/usbscan/FrameSocket.h"
#include "platform/plx/diagnostics/Emitter.h"
#include "platform/plx/memmgr/VirtualBuffer.h"
#include "platform/plx/sessions/LaunchRecord.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;
namespace svc = plat::services;
namespace reg = plat::registry;
namespace mode = plat::machine_mode;
using comtest::ITestCalls;
using plat::com::ComPtr;

// The second account: the unprivileged "nobody" of Debian.
constexpr uid_t kSecondUid = 65534;
constexpr gid_t kSecondGid = 65534;

// A class registered to a server program that is not running.
constexpr CLSID kIdleClass = plat::guidConstant("5E0C51A2-7A61-4C11-9D1E-0B7C3A2F4E7A");
// The path has blanks in it, so installService puts it in quotes.
constexpr char16_t kServiceProgram[] = u"C:\\Program Files\\Merrowind\\Test Service.exe";
constexpr char16_t kRunningService[] = u"OwnerSvc";
constexpr char16_t kIdleService[] = u"IdleSvc";
constexpr char16_t kEventName[] = u"Global\\OwnerEvent";
constexpr char16_t kMutexName[] = u"Global\\OwnerMutex";
constexpr char16_t kSemaphoreName[] = u"Global\\OwnerSemaphore";
constexpr char16_t kMappingName[] = u"Global\\OwnerMapping";
constexpr char16_t kOwnerKey[] = u"Software\\Merrowind\\Access";
constexpr DWORD kMarker = 0x5180;

// The quotes keep the server's path one argument even when the build folder has a blank in its
// name.
const std::u16string kServerCommand = u"\"" + plat::toUtf16(COM_TEST_SERVER_PATH) + u"\"";

// Drops this process to the second account for good. False when the system refuses.
bool becomeSecondAccount() {
  // The order matters: groups go first, then the group id, then the user id, because a process
  // that has given up the superuser's id may no longer change its groups. Setting the real,
  // effective and saved ids together leaves no way back.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kSecondGid, kSecondGid, kSecondGid) == 0 &&
         ::setresuid(kSecondUid, kSecondUid, kSecondUid) == 0;
}

// Answers of a child process that runs as the second account.
constexpr std::uint32_t kCouldNotSwitch = 0xFFFF0001u;
// Both markers lie far from the error codes, states and ids that the bodies answer, so they can't
// be taken for a result.
constexpr std::uint32_t kRootUnreachable = 0xFFFF0002u;

// Runs body in a child process as the second account; its answer, or nothing when it
// ended without one within 30 s.
std::optional<std::uint32_t> asSecondAccount(const std::function<std::uint32_t()>& body) {
  // A pipe carries the answer because an exit code keeps only 8 bits, too few for an HRESULT or a
  // uid such as 65534.
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return std::nullopt;
  testsupport::ForkedChild child([&] {
    ::close(answer[0]);
    // Sent unchanged when the switch fails, so the parent can tell that from a body that ran and
    // was refused.
    std::uint32_t value = kCouldNotSwitch;
    if (becomeSecondAccount())
      value = ::access(plat::machineRoot().c_str(), R_OK | X_OK) == 0 ? body() : kRootUnreachable;
    return ::write(answer[1], &value, sizeof value) == sizeof value ? 0 : 1;
  });
  ::close(answer[1]);
  std::optional<std::uint32_t> result;
  pollfd p{answer[0], POLLIN, 0};
  std::uint32_t value = 0;
  // The parent has closed its own write end, so a child that dies without answering causes end of
  // file: poll returns at once, read gives 0 bytes and the result stays empty.
  if (::poll(&p, 1, 30000) == 1 && ::read(answer[0], &value, sizeof value) == sizeof value) result = value;
  ::close(answer[0]);
  // Only collects the child; its exit code is not looked at, as the pipe has already told
  // everything.
  child.wait(5000);
  return result;
}

mode_t modeOf(const fsys::path& p) {
  struct stat st {};
  // A link is judged itself, not its target. The value for a failed lstat lies above the 07777
  // mask, so it can't equal the mode of an existing file.
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000000;
}

std::vector<pid_t> testServerStarts() {
  std::vector<pid_t> pids;
  std::ifstream in(plat::machineRoot() / "com-test-server.starts");
  // Reads numbers until the first that doesn't parse; without the file the list is empty, which
  // means that no server was started.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

HRESULT activate(REFCLSID clsid, ComPtr<ITestCalls>& object) {
  return plat::com::createInstance(clsid, nullptr, plat::com::CLSCTX_LOCAL_SERVER, comtest::IID_ITestCalls,
                                   object.putVoid());
}

// The owner's side of a machine: what the stand-ins make for the account that owns it.
class OwnedMachine : public ::testing::Test {
 protected:
  // Also runs when making the state failed halfway, so each step copes with things that were never
  // made. A service is killed only when it is running and an orderly stop fails. The check that
  // its process id is not 0 matters: kill with pid 0 would signal the test's own process group.
  void TearDown() override {
    for (const auto& name : {kRunningService, kIdleService})
      if (svc::isRunning(name) && svc::stopService(name) != 0)
        if (const auto s = svc::queryStatus(name); s && s->dwProcessId)
          ::kill(static_cast<pid_t>(s->dwProcessId), SIGKILL);
    for (pid_t pid : testServerStarts()) ::kill(pid, SIGKILL);
    if (m_deviceSocket >= 0) ::close(m_deviceSocket);
  }

  // Everything the owner makes: named objects, a mapping, registry keys, a running class
  // server and an idle one, a running service and an idle one, a device file, the event
  // log, the emitter's log, launch records.
  void makeOwnersState() {
    // The objects are kept in members so that they still exist while the second account tries to
    // open them.
    m_event = plat::Event::create(true, false, kEventName);
    m_mutex = plat::Mutex::create(false, kMutexName);
    m_semaphore = plat::Semaphore::create(1, 1, kSemaphoreName);
    m_mapping = plat::FileMapping::create(4096, kMappingName);
    ASSERT_TRUE(m_event && m_mutex && m_semaphore && m_mapping);
    m_view = m_mapping.map();
    ASSERT_TRUE(m_view);
    // Six bytes: the five letters and the terminating null. The end of the second account's test
    // compares the same six.
    std::memcpy(m_view.data(), "owner", 6);

    reg::Key key;
    ASSERT_EQ(reg::Key::create(reg::Hive::LocalMachine, kOwnerKey, reg::KEY_ALL_ACCESS, key), 0u);
    ASSERT_EQ(key.setDword(u"Marker", kMarker), 0u);
    reg::Key child;
    // Child is left without values or subkeys, so an attempt to delete it can only be refused
    // because of the account, not because of its contents.
    ASSERT_EQ(key.createSubKey(u"Child", reg::KEY_ALL_ACCESS, child), 0u);

    comtest::registerTestMarshaller();
    ASSERT_EQ(plat::com::registerLocalServer(comtest::CLSID_TestServer, kServerCommand), S_OK);
    ASSERT_EQ(plat::com::registerLocalServer(kIdleClass, u"/bin/false"), S_OK);
    // Started by an activation of the owner's, in a process of its own (the test
    // process stays out of every apartment, so its children start clean).
    testsupport::ForkedChild starter([] {
      plat::com::ApartmentScope apartment(plat::com::COINIT_MULTITHREADED);
      ComPtr<ITestCalls> object;
      if (activate(comtest::CLSID_TestServer, object) != S_OK) return 1;
      // /bin/false exits at once, so the owner gets as far as running the program and then fails.
      // The second account must be answered E_ACCESSDENIED for the same class.
      return activate(kIdleClass, object) == CO_E_SERVER_EXEC_FAILURE ? 0 : 2;
    });
    ASSERT_EQ(starter.wait(60000), 0);

    const auto programFolder = m_root.path() / "drive_c" / "Program Files" / "Merrowind";
    ASSERT_TRUE(plat::makeFolders(programFolder));
    std::error_code ec;
    // The program must be in place before the service starts, as the image path set in
    // installService points at this copy.
    ASSERT_TRUE(plat::copyReplacing(TEST_SERVICE, programFolder / "Test Service.exe", mode::Program, ec));
    for (const auto& name : {kRunningService, kIdleService}) ASSERT_EQ(installService(name), 0u);
    ASSERT_EQ(svc::startService(kRunningService), 0u);
    // Waits for the running state because the checks that follow query and try to stop a service
    // that is up.
    ASSERT_TRUE(svc::waitForState(kRunningService, svc::SERVICE_RUNNING, 30000));

    const auto deviceSocket = m_root.path() / "devices" / "access.sock";
    ASSERT_TRUE(plat::makeFolders(deviceSocket.parent_path()));
    // The socket only has to exist and listen; nothing here accepts on it. It stays open until
    // TearDown.
    m_deviceSocket = plat::usbscan::wire::listenAt(deviceSocket.string());
    ASSERT_GE(m_deviceSocket, 0);
    plat::devices::PlugRequest plug;
    plug.serialNumber = u"ACCESS1";
    plug.socketPath = deviceSocket.string();
    plat::devices::DeviceNode node;
    ASSERT_EQ(plat::devices::plugDevice(plug, &node), 0u);
    // The path is known only once the device is plugged in, so it is kept for the attempt that
    // opens the device file.
    m_devicePath = node.interfacePath;

    const std::u16string_view text[] = {u"owner"};
    ASSERT_TRUE(svc::EventSource::registerSource(nullptr, u"Access").report(1, 0, 1, text));
    // The emitter is loaded at run time and its entry point looked up by name, then called once so
    // that its log exists.
    plat::Module emitter = plat::Module::open(NEMRO_EMITTER_PATH);
    ASSERT_TRUE(emitter);
    const auto emit = emitter.symbolAs<plat::plx::EmitFunction>(plat::plx::kEmitEntryName);
    ASSERT_TRUE(emit);
    ASSERT_EQ(emit(u"Merrowind", 1, 1, 1, u"now", u"Access", u"owner"), 0);
    ASSERT_TRUE(plat::plx::writeLaunchRecord({"PLXFWUpd.exe", "PLXFWUpd.exe", {}, std::nullopt, "/"}));
    ASSERT_TRUE(plat::plx::setStandInBehaviour("PLXFWUpd.exe", {}));
  }

  // Answers 0 or the first error met. The service is registered but not started, which is how the
  // idle one stays.
  static DWORD installService(const std::u16string& name) {
    svc::ServiceControlManager scm;
    if (const DWORD e = svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm)) return e;
    svc::ServiceConfig c;
    c.name = name;
    // Without the quotes, splitting the path at blanks would end the program name at C:\Program.
    c.imagePath = u"\"" + std::u16string(kServiceProgram) + u"\"";
    svc::Service service;
    return scm.createService(c, svc::SERVICE_ALL_ACCESS, service);
  }

  // Declared first and so destroyed last: the objects, the mapping and its view are let go while
  // the root still stands. The view comes after its mapping for the same reason.
  testsupport::TempMachineRoot m_root;
  plat::Event m_event;
  plat::Mutex m_mutex;
  plat::Semaphore m_semaphore;
  plat::FileMapping m_mapping;
  plat::MappedView m_view;
  // -1 means that no socket was opened, and TearDown then closes nothing.
  int m_deviceSocket = -1;
  std::u16string m_devicePath;
};

// ---- the umask of the owner's processes has no say ----

class UnderUmaskZero : public OwnedMachine {
 protected:
  UnderUmaskZero() : m_previousUmask(::umask(0)) {}  // before the root is made
  // The umask belongs to the whole process, so it is put back for the tests that run after this
  // one.
  ~UnderUmaskZero() override { ::umask(m_previousUmask); }
  mode_t m_previousUmask;
};

// The mode each thing of the machine must have, by where it is and what it is.
struct ModeRule {
  const char* what;
  std::function<bool(const fsys::path& relative, const struct stat&)> matches;
  mode_t mode;
};

bool hasExtension(const fsys::path& p, const char* extension) { return p.extension() == extension; }
// Compares the first component only: for com/x.sock that is com. The path must not be empty, as
// its first component is read unchecked.
bool in(const fsys::path& relative, const char* folder) { return *relative.begin() == folder; }

// A umask of 0 masks nothing, so a creation that relied on the umask to narrow its mode would show
// here. The walk compares the exact mode of what lies below the root, fails on an entry that no
// rule covers, and afterwards fails for a rule that matched nothing.
TEST_F(UnderUmaskZero, EverythingTheMachineMakesHasTheMachinesModes) {
  ASSERT_NO_FATAL_FAILURE(makeOwnersState());
  // The service's process made its own files under the umask it inherited (0) as well.
  const ModeRule rules[] = {
      {"folder", [](const fsys::path&, const struct stat& s) { return S_ISDIR(s.st_mode); }, mode::Folder},
      {"class socket", [](const fsys::path& r, const struct stat& s) { return in(r, "com") && S_ISSOCK(s.st_mode); },
       mode::OpenSocket},
      {"activation lock",
       [](const fsys::path& r, const struct stat&) { return in(r, "com") && hasExtension(r, ".lock"); },
       mode::PrivateFile},
      {"control or device socket", [](const fsys::path&, const struct stat& s) { return S_ISSOCK(s.st_mode); },
       mode::PrivateSocket},
      {"service status", [](const fsys::path& r, const struct stat&) { return hasExtension(r, ".status"); },
       mode::SharedFile},
      {"service lock or output",
       [](const fsys::path& r, const struct stat&) { return hasExtension(r, ".lock") || hasExtension(r, ".out"); },
       mode::PrivateFile},
      {"generation word", [](const fsys::path& r, const struct stat&) { return r.filename() == ".generation"; },
       mode::SharedFile},
      {"named object", [](const fsys::path& r, const struct stat&) { return in(r, "objects"); }, mode::PrivateFile},
      {"installed program", [](const fsys::path& r, const struct stat&) { return hasExtension(r, ".exe"); },
       mode::Program},
      {"registry, logs, records and other shared files",
       [](const fsys::path&, const struct stat& s) { return S_ISREG(s.st_mode); }, mode::SharedFile},
  };
  std::size_t checked = 0;
  std::vector<std::string> seen;
  for (auto it = fsys::recursive_directory_iterator(m_root.path()); it != fsys::recursive_directory_iterator(); ++it) {
    const fsys::path relative = it->path().lexically_relative(m_root.path());
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << relative;
    if (S_ISLNK(st.st_mode)) continue;                   // the system libraries, linked from the build
    if (relative == "com-test-server.starts") continue;  // the test server's own record
    const ModeRule* rule = nullptr;
    // The first matching rule wins, so the order of the table counts. A socket below com meets the
    // class socket rule before the general socket rule, a lock below com is taken as an activation
    // lock before the service lock rule, and the rule for regular files has to stay last.
    for (const auto& r : rules)
      if (!rule && r.matches(relative, st)) rule = &r;
    ASSERT_NE(rule, nullptr) << relative;
    // The mask keeps the permission bits together with set-user-id, set-group-id and sticky, so an
    // extra one of those fails too.
    EXPECT_EQ(st.st_mode & 07777, rule->mode) << relative << " (" << rule->what << ")";
    seen.push_back(rule->what);
    ++checked;
  }
  // Each kind of thing was made and looked at.
  for (const auto& r : rules)
    EXPECT_NE(std::find(seen.begin(), seen.end(), r.what), seen.end()) << "nothing checked as " << r.what;
  // These three are named outright because the last rule would be satisfied by other regular
  // files. A file that doesn't exist fails as well, through the value modeOf gives for it.
  for (const char* file :
       {"registry.db", "eventlog/Application.log", "drive_c/ProgramData/Merrowind/Diagnostics/Merrowind.log"})
    EXPECT_EQ(modeOf(m_root.path() / file), mode::SharedFile) << file;
  // Guards against a walk that ended early and so proved little.
  EXPECT_GT(checked, 20u);
}

// ---- a second account ----

class SecondAccount : public OwnedMachine {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "acting as a second account needs the superuser, to switch a child process to uid " << kSecondUid;
    // A trial run with a body that does nothing, so its answer speaks only of the switch and the
    // root. A root that can't be reached skips the test, since the folders above it may be closed
    // to other accounts, while a failed switch is an error.
    const auto reachable = asSecondAccount([] { return 0u; });
    ASSERT_TRUE(reachable);
    if (*reachable == kRootUnreachable)
      GTEST_SKIP() << "the temporary folder of the machine root is closed to uid " << kSecondUid << " (TMPDIR)";
    ASSERT_EQ(*reachable, 0u) << "could not switch to uid " << kSecondUid;
  }
};

// The call under test is made while the argument is evaluated, so the last error is read after it
// and still belongs to it.
std::uint32_t lastErrorOf(bool succeeded) { return succeeded ? 0u : plat::lastError(); }

// Things of the machine the running account could write or reach: files it may open
// for writing, folders it may make a file in, sockets it may connect to (except class
// sockets, which every account may call). Each is printed.
std::uint32_t writableThings() {
  std::uint32_t count = 0;
  const fsys::path root = plat::machineRoot();
  std::error_code ec;
  // Folders closed to this account are passed over, and the error_code forms keep the walk from
  // throwing in the child.
  for (auto it = fsys::recursive_directory_iterator(root, fsys::directory_options::skip_permission_denied, ec);
       it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    const fsys::path& p = it->path();
    struct stat st {};
    // Links are skipped because opening one would test its target, which may lie outside the
    // machine.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    bool reached = false;
    if (S_ISDIR(st.st_mode)) {
      // Making a file is the direct proof that a folder is writable. The process id keeps the name
      // apart from other runs, O_EXCL prevents taking over an existing file, and the probe is
      // removed at once.
      const auto probe = p / (".probe-" + std::to_string(::getpid()));
      const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // The assignment is meant: it notes the result for the report below and decides whether
      // there is a descriptor to close.
      if ((reached = fd >= 0)) {
        ::close(fd);
        ::unlink(probe.c_str());
      }
    } else if (S_ISREG(st.st_mode)) {
      // Opened without O_TRUNC and never written, so the owner's file stays intact even if the
      // open succeeds.
      const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      if ((reached = fd >= 0)) ::close(fd);
    } else if (S_ISSOCK(st.st_mode) && p.lexically_relative(root).begin()->string() != "com") {
      // On Linux, connecting to a Unix socket needs write permission on its file, so a connection
      // shows that the mode let this account in.
      const int fd = plat::connectSocket(p);
      if ((reached = fd >= 0)) ::close(fd);
    }
    if (reached) {
      // The parent receives only the count, so the path is printed here, in the child, for whoever
      // has to find the entry.
      std::fprintf(stderr, "writable by the second account: %s\n", p.c_str());
      ++count;
    }
  }
  // Nor beside the root's own files.
  const auto probe = root / (".probe-" + std::to_string(::getpid()));
  // The walk visits what is below the root but not the root itself, so that folder gets a probe of
  // its own.
  if (const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
    std::fprintf(stderr, "writable by the second account: %s\n", root.c_str());
    ++count;
  }
  return count;
}

// One thing the second account tries. The body's answer is a single 32-bit number whose meaning
// depends on the attempt: an error code, an HRESULT, or a value read, such as the marker, a uid or
// a service state.
struct Attempt {
  const char* what;
  std::function<std::uint32_t(const std::u16string& devicePath)> body;
  std::uint32_t expected;
};

// The owner's state is made once and each attempt runs in a fresh child, so no handle, apartment
// or last error carries over from one to the next. Attempts that must succeed, such as reading the
// key or calling the class object, show that the refusals are not merely a machine out of reach.
TEST_F(SecondAccount, CannotOpenSquatOrCorruptTheOwnersThingsAndIsAnsweredFive) {
  ASSERT_NO_FATAL_FAILURE(makeOwnersState());
  constexpr std::uint32_t kDenied = win_error::AccessDenied;
  // Refusals come in two forms: the registry, services and named objects answer the plain code,
  // COM and the memory manager an HRESULT. The cast matches the unsigned number sent through the
  // pipe.
  constexpr auto kDeniedHresult = static_cast<std::uint32_t>(E_ACCESSDENIED);
  const auto openKey = [](reg::REGSAM access) {
    reg::Key key;
    return reg::Key::open(reg::Hive::LocalMachine, kOwnerKey, access, key);
  };
  // The apartment outlives the body, so interface pointers held inside the body are released
  // before it is left.
  const auto withApartment = [](const std::function<HRESULT()>& body) {
    plat::com::ApartmentScope apartment(plat::com::COINIT_MULTITHREADED);
    comtest::registerTestMarshaller();
    return static_cast<std::uint32_t>(body());
  };
  // The manager is opened with the right to connect only, which the second account has, so a
  // refusal comes from the service itself. The first error is the answer, whether from opening the
  // service or from the body.
  const auto withService = [](const char16_t* name, DWORD access, const std::function<DWORD(svc::Service&)>& body) {
    svc::ServiceControlManager scm;
    svc::Service service;
    if (const DWORD e = svc::ServiceControlManager::open(svc::SC_MANAGER_CONNECT, scm)) return e;
    if (const DWORD e = scm.openService(name, access, service)) return e;
    return body(service);
  };
  const Attempt attempts[] = {
      // Named objects and mappings: the owner's alone; the namespace takes no new names.
      {"open the owner's event", [](auto&) { return lastErrorOf(plat::Event::open(kEventName).valid()); }, kDenied},
      {"create over the owner's event",
       [](auto&) { return lastErrorOf(plat::Event::create(true, true, kEventName).valid()); }, kDenied},
      {"open the owner's mutex", [](auto&) { return lastErrorOf(plat::Mutex::open(kMutexName).valid()); }, kDenied},
      {"open the owner's semaphore", [](auto&) { return lastErrorOf(plat::Semaphore::open(kSemaphoreName).valid()); },
       kDenied},
      {"make a new named object",
       [](auto&) { return lastErrorOf(plat::Event::create(false, false, u"Global\\Squat").valid()); }, kDenied},
      {"open the owner's mapping",
       [](auto&) { return lastErrorOf(static_cast<bool>(plat::FileMapping::open(kMappingName))); }, kDenied},
      {"create over the owner's mapping",
       [](auto&) { return lastErrorOf(static_cast<bool>(plat::FileMapping::create(4096, kMappingName))); }, kDenied},
      {"open the owner's buffer through the memory manager",
       [](auto&) { return static_cast<std::uint32_t>(plat::plx::VirtualBuffer().open(kMappingName)); }, kDeniedHresult},
      {"allocate a buffer through the memory manager",
       [](auto&) { return static_cast<std::uint32_t>(plat::plx::VirtualBuffer().allocate(4096, u"Squat")); },
       kDeniedHresult},
      // The registry: read, never changed.
      {"read the owner's key",
       [](auto&) {
         reg::Key key;
         DWORD value = 0;
         const DWORD e = reg::Key::open(reg::Hive::LocalMachine, kOwnerKey, reg::KEY_READ, key);
         // A failed open answers its error and an unreadable value 0xBAD; neither equals the
         // marker, so only a real read passes.
         return e ? e : key.getDword(u"Marker", value) ? 0xBAD : value;
       },
       kMarker},
      {"open the owner's key to set values", [&](auto&) { return openKey(reg::KEY_SET_VALUE); }, kDenied},
      {"open the owner's key with every right", [&](auto&) { return openKey(reg::KEY_ALL_ACCESS); }, kDenied},
      {"create a key",
       [](auto&) {
         reg::Key key;
         // Asks for no more than KEY_READ, so what is refused is the creation and not the rights
         // requested.
         return reg::Key::create(reg::Hive::LocalMachine, u"Software\\Squat", reg::KEY_READ, key);
       },
       kDenied},
      {"delete the owner's empty key",
       [](auto&) {
         reg::Key key;
         // Opening for reading is allowed, as the first registry attempt shows, so the refusal
         // comes from the delete.
         const DWORD e = reg::Key::open(reg::Hive::LocalMachine, kOwnerKey, reg::KEY_READ, key);
         return e ? e : key.deleteKey(u"Child");
       },
       kDenied},
      {"change the current user's keys",
       [](auto&) {
         reg::Key key;
         return reg::Key::create(reg::Hive::CurrentUser, u"Software\\Squat", reg::KEY_ALL_ACCESS, key);
       },
       kDenied},
      {"begin a registry transaction", [](auto&) { return reg::Transaction().status(); }, kDenied},
      // Class objects: every account may call the owner's; none may publish or start one.
      {"call the owner's class object",
       [&](auto&) {
         return withApartment([] {
           ComPtr<ITestCalls> object;
           if (const HRESULT hr = activate(comtest::CLSID_TestServer, object)) return hr;
           // The server reports who called it. Answering that uid proves both that the call went
           // through and that it arrived as the second account; -1 can't be mistaken for it.
           LONG pid = 0, uid = -1;
           const HRESULT hr = object->Caller(&pid, &uid);
           return FAILED(hr) ? hr : static_cast<HRESULT>(uid);
         });
       },
       kSecondUid},
      {"publish the owner's class",
       [&](auto&) {
         return withApartment([] {
           IClassFactory* factory = comtest::newTestFactory();
           DWORD cookie = 0;
           const HRESULT hr = plat::com::registerClassObject(comtest::CLSID_TestServer, factory,
                                                             plat::com::CLSCTX_LOCAL_SERVER, 1, &cookie);
           // The test's own reference is dropped before the result is answered, whether or not the
           // class was published.
           factory->Release();
           return hr;
         });
       },
       kDeniedHresult},
      {"start the owner's idle server",
       [&](auto&) {
         return withApartment([] {
           ComPtr<ITestCalls> object;
           return activate(kIdleClass, object);
         });
       },
       kDeniedHresult},
      // Services: queried by every account, controlled and started by the owner only.
      {"connect to the service manager",
       [](auto&) {
         svc::ServiceControlManager scm;
         return svc::ServiceControlManager::open(svc::SC_MANAGER_CONNECT, scm);
       },
       0},
      {"open the service manager to create services",
       [](auto&) {
         svc::ServiceControlManager scm;
         return svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm);
       },
       kDenied},
      {"query the owner's service",
       [&](auto&) {
         return withService(kRunningService, svc::SERVICE_QUERY_STATUS, [](svc::Service& s) {
           svc::SERVICE_STATUS_PROCESS status;
           const DWORD e = s.queryStatus(status);
           // Answers the state instead of 0, so the attempt passes only if the status was really
           // read and says running.
           return e ? e : status.dwCurrentState;
         });
       },
       svc::SERVICE_RUNNING},
      {"stop the owner's service",
       [&](auto&) {
         return withService(kRunningService, svc::SERVICE_STOP, [](svc::Service& s) {
           svc::SERVICE_STATUS status;
           return s.control(svc::SERVICE_CONTROL_STOP, status);
         });
       },
       kDenied},
      {"start the owner's idle service",
       [&](auto&) { return withService(kIdleService, svc::SERVICE_START, [](svc::Service& s) { return s.start(); }); },
       kDenied},
      // The device file, the event log and every file, folder and socket of the machine.
      {"open the owner's device file",
       [](const std::u16string& device) { return lastErrorOf(plat::usbscan::DeviceFile::open(device).valid()); },
       kDenied},
      {"report to the event log",
       [](auto&) {
         const std::u16string_view text[] = {u"squatter"};
         return lastErrorOf(svc::EventSource::registerSource(nullptr, u"Squat").report(1, 0, 1, text));
       },
       kDenied},
      {"write anything of the machine", [](auto&) { return writableThings(); }, 0},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.what);
    // The child is a fork, so the attempt and the device path are there as copies; what a body
    // changes in its own memory never reaches this process.
    const auto answer = asSecondAccount([&] { return attempt.body(m_devicePath); });
    // No answer is kept apart from a wrong one: a body that hangs or crashes stops the test here.
    ASSERT_TRUE(answer) << "no answer in time";
    EXPECT_EQ(*answer, attempt.expected);
  }
  // The owner's things are as the owner left them.
  EXPECT_EQ(std::memcmp(m_view.data(), "owner", 6), 0);
  EXPECT_TRUE(svc::isRunning(kRunningService));
  EXPECT_FALSE(svc::isRunning(kIdleService));
  reg::Key key;
  // Looked up by the owner, who may see everything, so not found means that the refused create
  // left no key behind.
  EXPECT_EQ(reg::Key::open(reg::Hive::LocalMachine, u"Software\\Squat", reg::KEY_READ, key), win_error::FileNotFound);
  EXPECT_EQ(plat::Event::open(u"Global\\Squat").valid(), false);
}

// Puts a listening socket of the second account at the class's path and activates the class as the
// owner. The squatter child listens and reports through one pipe that it is ready, this process
// moves its socket into place, a client child activates, and the squatter reports through the
// other pipe how many bytes arrived. The client must be refused with nothing sent.
TEST_F(SecondAccount, AClassSocketOfAnotherAccountIsNotTrustedWithARequest) {
  comtest::registerTestMarshaller();
  // The class has a server that could be started, which gives the last check its meaning: the
  // client must not fall back on launching it.
  ASSERT_EQ(plat::com::registerLocalServer(comtest::CLSID_TestServer, kServerCommand), S_OK);
  // The second account's own folder, where it may publish a socket of its own.
  const fsys::path own = m_root.path() / "second";
  ASSERT_TRUE(plat::makeFolders(own, 0700));
  // The second account owns the folder and can create its socket there; this process, being the
  // superuser, can still move the socket out.
  ASSERT_EQ(::chown(own.c_str(), kSecondUid, kSecondGid), 0);
  const fsys::path squatted = plat::com::classObjectSocketPath(comtest::CLSID_TestServer);
  // Nothing has published a class yet, and rename doesn't create folders, so the target's folder
  // is made first.
  ASSERT_TRUE(plat::makeFolders(squatted.parent_path()));

  int ready[2], told[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
  // The squatter: listens, and tells how many bytes a client sent it before hanging up.
  testsupport::ForkedChild squatter([&] {
    if (!becomeSecondAccount()) return 1;
    const int fd = plat::listenSocket(own / "squat.sock", mode::OpenSocket, 4);
    // The byte is sent only once the socket listens, so the client can't meet a socket that would
    // refuse the connection for lack of a listener.
    if (fd < 0 || ::write(ready[1], "r", 1) != 1) return 2;
    pollfd p{fd, POLLIN, 0};
    // Without a connection the squatter exits with 3 and reports no count, so the test also
    // requires that the client did connect before it turned away.
    if (::poll(&p, 1, 20000) != 1) return 3;
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::uint32_t received = 0;
    char buffer[256];
    // Counts until the client hangs up, which reads as 0 bytes, or until 5 s pass in silence.
    for (pollfd c{client, POLLIN, 0}; ::poll(&c, 1, 5000) == 1;) {
      const ssize_t n = ::read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      received += static_cast<std::uint32_t>(n);
    }
    return ::write(told[1], &received, sizeof received) == sizeof received ? 0 : 4;
  });
  ::close(ready[1]);
  ::close(told[1]);
  // With the write ends closed here, a squatter that fails early causes end of file: the poll
  // returns, the read gives 0 instead of 1, and the test stops without waiting out the limit.
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // What a folder open to every account allowed: the squatter's socket under the class's name.
  ASSERT_EQ(::rename((own / "squat.sock").c_str(), squatted.c_str()), 0);

  // A Unix socket is found through its file, so after the rename a connection to the class's path
  // reaches the squatter's listener. The client runs in a process of its own, which keeps this one
  // out of every apartment.
  testsupport::ForkedChild client([] {
    plat::com::ApartmentScope apartment(plat::com::COINIT_MULTITHREADED);
    ComPtr<ITestCalls> object;
    return activate(comtest::CLSID_TestServer, object) == E_ACCESSDENIED ? 0 : 1;
  });
  EXPECT_EQ(client.wait(30000), 0);
  // Starts at a value other than 0, so a count that never arrived can't pass for nothing received.
  std::uint32_t received = 0xFFFFFFFF;
  p = {told[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  ASSERT_EQ(::read(told[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0u) << "the client sent the squatter a request";
  // Exit code 0 confirms that the squatter accepted a client and delivered its count.
  EXPECT_EQ(squatter.wait(10000), 0);
  EXPECT_TRUE(testServerStarts().empty());  // the owner's server was not started either
  ::close(ready[0]);
  ::close(told[0]);
}

}  // namespace
