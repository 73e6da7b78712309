// The service control manager across processes: the database, start, status,
// stop, a service process that dies, and the controls the machine delivers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "platform/os/base/Socket.h"
#include "platform/os/base/UniqueFd.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/registry/Key.h"
#include "platform/os/services/ControlChannel.h"
#include "platform/os/services/ServiceState.h"
#include "testsupport/ServiceFixture.h"

namespace service_tests {
namespace {

using namespace plat::registry;

// Drives a helper service program in a process of its own and judges it from outside: by the error
// codes the calls return, by its status and by the lines it logs. The usual order is install,
// start, a wait of up to 30 seconds for SERVICE_RUNNING, then controls, events or a stop. The
// lifecycle tests also hold the identity of the service's process, to tell a stopped status from
// an ended process. The event tests deliver machine events and read them back from the service's
// log, while the channel test goes round the client functions and writes its own bytes to the
// control socket.
constexpr char16_t kName[] = u"TestSvc";

// Adds nothing to ServiceFixture; a fixture class of its own gives these tests a suite name to
// filter by.
class DatabaseTest : public ServiceFixture {};
class LifecycleTest : public ServiceFixture {
 protected:
  // Installs and starts the service with options; process is the service's process.
  void startRunning(const std::u16string& options, svc::detail::ProcessIdentity& process) {
    // An ASSERT leaves only the function it stands in, so callers wrap this helper in
    // ASSERT_NO_FATAL_FAILURE; without that a test would go on with an empty identity after a
    // failed start.
    ASSERT_EQ(install(kName, options), 0u);
    ASSERT_EQ(svc::startService(kName), 0u);
    ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
    const auto record = svc::detail::readStatusRecord(kName);
    // The pid must not be 0 here: callers later pass it to kill(), where 0 would signal the test's
    // own process group.
    ASSERT_TRUE(record && record->process.pid);
    // Kept as a copy because callers look at the process after the stop, when a query of the
    // service answers pid 0.
    process = record->process;
  }
};
class EventTest : public ServiceFixture {};
class ChannelTest : public ServiceFixture {};

TEST_F(DatabaseTest, CreateWritesTheServiceKey) {
  ASSERT_EQ(install(kName), 0u);
  Key key;
  ASSERT_EQ(Key::open(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\TestSvc", KEY_READ, key), 0u);
  DWORD type = 0, start = 0, errorControl = 0, valueType = 0;
  std::u16string image, display, account;
  std::vector<std::u16string> dependencies;
  // The test passes only the name, so the other values checked below are what install() and
  // createService put in place.
  EXPECT_EQ(key.getDword(u"Type", type), 0u);
  EXPECT_EQ(type, svc::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(key.getDword(u"Start", start), 0u);
  EXPECT_EQ(start, svc::SERVICE_DEMAND_START);
  EXPECT_EQ(key.getDword(u"ErrorControl", errorControl), 0u);
  EXPECT_EQ(errorControl, svc::SERVICE_ERROR_NORMAL);
  // Asks for the type alone, with no buffer. REG_EXPAND_SZ marks a string whose %variables% are
  // still to be expanded, which happens at the start of the service and not when it is created.
  EXPECT_EQ(key.queryValue(u"ImagePath", &valueType, nullptr, nullptr), 0u);
  EXPECT_EQ(valueType, REG_EXPAND_SZ);
  EXPECT_EQ(key.getString(u"ImagePath", image), 0u);
  EXPECT_EQ(image, u"\"" + std::u16string(kProgram) + u"\"");
  EXPECT_EQ(key.getString(u"DisplayName", display), 0u);
  EXPECT_EQ(display, kName);
  EXPECT_EQ(key.getString(u"ObjectName", account), 0u);
  EXPECT_EQ(account, u"LocalSystem");
  EXPECT_EQ(key.getMultiString(u"DependOnService", dependencies), 0u);
  EXPECT_EQ(dependencies, std::vector<std::u16string>{u"RPCSS"});

  svc::ServiceConfig config;
  // Opened in lower case on purpose: the lookup ignores case, yet the configuration must come back
  // with the spelling used at creation.
  ASSERT_EQ(open(u"testsvc").queryConfig(config), 0u);
  EXPECT_EQ(config.name, kName);  // as the database spells it
  EXPECT_EQ(config.imagePath, image);
}

TEST_F(DatabaseTest, ErrorsOfCreateOpenAndDelete) {
  ASSERT_EQ(install(kName), 0u);
  // Differs from kName only in case, so it counts as the same service.
  EXPECT_EQ(install(u"TESTSVC"), svc::service_error::Exists);
  // A service is a key below Services, and a backslash separates keys in a registry path, so it
  // can't be part of a name.
  EXPECT_EQ(install(u"bad\\name"), svc::service_error::InvalidName);
  EXPECT_EQ(install(u""), svc::service_error::InvalidName);

  svc::ServiceControlManager scm;
  ASSERT_EQ(svc::ServiceControlManager::open(svc::SC_MANAGER_CONNECT, scm), 0u);
  svc::Service service;
  EXPECT_EQ(scm.openService(u"NoSuchService", svc::SERVICE_ALL_ACCESS, service), svc::service_error::DoesNotExist);
  svc::ServiceConfig other;
  other.name = u"Other";
  other.imagePath = kProgram;
  // The manager handle holds SC_MANAGER_CONNECT (0x1) without SC_MANAGER_CREATE_SERVICE (0x2), so
  // the refusal comes from the handle's rights and not from the configuration.
  EXPECT_EQ(scm.createService(other, svc::SERVICE_ALL_ACCESS, service), win_error::AccessDenied);  // connect only
  EXPECT_FALSE(svc::queryStatus(u"NoSuchService"));

  // Rights belong to the handle, not to the service: this one may only query, so delete and start
  // are refused, while the handle from open() deletes the same service just after.
  ASSERT_EQ(scm.openService(kName, svc::SERVICE_QUERY_STATUS, service), 0u);
  EXPECT_EQ(service.deleteService(), win_error::AccessDenied);
  EXPECT_EQ(service.start(), win_error::AccessDenied);
  ASSERT_EQ(open(kName).deleteService(), 0u);  // not running: gone at once
  EXPECT_EQ(scm.openService(kName, svc::SERVICE_ALL_ACCESS, service), svc::service_error::DoesNotExist);
  // The name must be free again: a leftover of the deletion would show as Exists or
  // MarkedForDelete.
  EXPECT_EQ(install(kName), 0u);
}

TEST_F(LifecycleTest, StartQueryAndStop) {
  ASSERT_EQ(install(kName), 0u);
  const svc::Service service = open(kName);
  svc::SERVICE_STATUS_PROCESS status;
  // A service that was never started has a status all the same: the query succeeds and answers
  // stopped.
  ASSERT_EQ(service.queryStatus(status), 0u);
  EXPECT_EQ(status.dwCurrentState, svc::SERVICE_STOPPED);

  const std::u16string args[] = {u"one", u"two words"};
  ASSERT_EQ(service.start(args), 0u);
  ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
  ASSERT_EQ(service.queryStatus(status), 0u);
  EXPECT_EQ(status.dwServiceType, svc::SERVICE_WIN32_OWN_PROCESS);
  // 0xE7 is stop 0x01, pause/continue 0x02, shutdown 0x04, hardware profile 0x20, power 0x40 and
  // session change 0x80. Parameter change 0x08 and net-bind change 0x10 are left out, which
  // ControlsOutsideTheAcceptedSetAreRefused relies on.
  EXPECT_EQ(status.dwControlsAccepted, 0xE7u);
  EXPECT_NE(status.dwProcessId, 0u);
  EXPECT_NE(status.dwProcessId, static_cast<DWORD>(getpid()));
  EXPECT_TRUE(svc::isRunning(kName));
  EXPECT_TRUE(waitForLogged(kName, "started TestSvc one two words"));

  // The two ways to start differ here: the method on the handle reports AlreadyRunning, the free
  // function turns it into success.
  EXPECT_EQ(service.start(), svc::service_error::AlreadyRunning);
  EXPECT_EQ(svc::startService(kName), 0u);  // running is what the caller wanted

  svc::SERVICE_STATUS after;
  EXPECT_EQ(service.control(svc::SERVICE_CONTROL_INTERROGATE, after), 0u);
  EXPECT_EQ(after.dwCurrentState, svc::SERVICE_RUNNING);
  // 150 lies in the 128-255 range of the service's own controls, so it is passed on, and what the
  // handler returns becomes the result of the call.
  EXPECT_EQ(service.control(150, after), svc::ERROR_CALL_NOT_IMPLEMENTED);  // the handler's own answer
  // Refused although the service accepts session changes (0x80 in its mask): a control that
  // carries event data is not for a client to send this way. The event tests send it with
  // broadcastSessionChange.
  EXPECT_EQ(service.control(svc::SERVICE_CONTROL_SESSIONCHANGE, after), win_error::InvalidParameter);

  ASSERT_EQ(svc::stopService(kName), 0u);
  // No waitForState is needed before this query, since stopService returns success only once the
  // service is stopped.
  ASSERT_EQ(service.queryStatus(status), 0u);
  EXPECT_EQ(status.dwCurrentState, svc::SERVICE_STOPPED);
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwProcessId, 0u);
  // Control 1 is SERVICE_CONTROL_STOP. Only the last line is compared, whatever the earlier
  // controls logged.
  EXPECT_EQ(logged(kName).back(), "control 1");
  EXPECT_EQ(svc::stopService(kName), svc::service_error::NotActive);
  EXPECT_EQ(service.control(svc::SERVICE_CONTROL_STOP, after), svc::service_error::NotActive);

  // And again: a stopped service starts anew.
  ASSERT_EQ(service.start(), 0u);
  // Unlike the first round there is no wait for SERVICE_RUNNING in between: a stop right after the
  // start must succeed too.
  EXPECT_EQ(svc::stopService(kName), 0u);
}

TEST_F(LifecycleTest, DeletingARunningServiceWaitsForItsStop) {
  ASSERT_EQ(install(kName), 0u);
  ASSERT_EQ(svc::startService(kName), 0u);
  // Succeeds while the service runs, but only marks it. Until the stop it can still be opened and
  // goes on running, a second delete is refused and its name stays taken.
  ASSERT_EQ(open(kName).deleteService(), 0u);
  EXPECT_EQ(open(kName).deleteService(), svc::service_error::MarkedForDelete);
  EXPECT_EQ(install(kName), svc::service_error::MarkedForDelete);
  EXPECT_TRUE(svc::isRunning(kName));
  ASSERT_EQ(svc::stopService(kName), 0u);
  // An empty answer means the service is unknown, not merely stopped: the stop has completed the
  // deletion.
  EXPECT_FALSE(svc::queryStatus(kName));
}

// A caller told "stopped" may remove the machine: the service's process has ended by then,
// even one that goes on for a while after its last status.
TEST_F(LifecycleTest, AStoppedServiceHasEndedItsProcess) {
  svc::detail::ProcessIdentity process;
  ASSERT_NO_FATAL_FAILURE(startRunning(u"--linger=500", process));
  ASSERT_EQ(svc::stopService(kName), 0u);
  // The identity holds the start time beside the pid, so another process that was given the same
  // pid later does not pass for this one.
  EXPECT_FALSE(process.alive()) << "the service's process outlived its stop";
}

// A process that goes on long after its stopped status: the stop fails (the service has not
// let go of the machine) once the caller's time-out has run out, the wait for the stopped
// status and the wait for the process sharing it.
TEST_F(LifecycleTest, AStopWhoseProcessDoesNotEndInTimeFails) {
  constexpr DWORD kTimeoutMs = 8000;
  constexpr DWORD kReportStopAfterMs = 7000;  // most of the time-out goes on the stopped status
  svc::detail::ProcessIdentity process;
  // With these options the stopped status comes after about 7000 ms, which leaves about 1000 ms of
  // the 8000 for a process that lingers for 60000. A shared time-out therefore ends near 8000 ms,
  // a second one near 15000.
  ASSERT_NO_FATAL_FAILURE(startRunning(
      u"--linger=60000 --report-stop-after=" + plat::toUtf16(std::to_string(kReportStopAfterMs)), process));
  // The steady clock never goes back, so a change of the system time during the wait can't distort
  // the measure.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(svc::stopService(kName, kTimeoutMs), svc::service_error::RequestTimeout);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // No measure of speed: a stop that waits a time-out of its own for the process, after the
  // status, waits at least kReportStopAfterMs + kTimeoutMs, however loaded the machine; one
  // that shares its time-out has kReportStopAfterMs left for the load.
  EXPECT_LT(waited, kReportStopAfterMs + kTimeoutMs) << "the stop waited a second time-out for the process";
  // Shows that the time-out was due to the process and not to a lost answer. The kill that follows
  // is needed because the process would otherwise linger on after the test.
  EXPECT_TRUE(process.alive());
  ::kill(static_cast<pid_t>(process.pid), SIGKILL);
}

// A service marked for deletion goes with its stop, also when its process outlives the stop.
TEST_F(LifecycleTest, AServiceMarkedForDeletionGoesWithAStopItsProcessOutlives) {
  svc::detail::ProcessIdentity process;
  ASSERT_NO_FATAL_FAILURE(startRunning(u"--linger-quietly=60000", process));
  ASSERT_EQ(open(kName).deleteService(), 0u);
  // 3000 ms is far less than the 60000 the process lingers, so the stop has to time out; the
  // deletion must happen regardless.
  EXPECT_EQ(svc::stopService(kName, 3000), svc::service_error::RequestTimeout);
  // Read without a query of the service, which would finish the deletion itself.
  ASSERT_EQ(svc::detail::effectiveStatus(svc::detail::readStatusRecord(kName)).dwCurrentState, svc::SERVICE_STOPPED)
      << "the service did not report its stop within the time-out";
  // The registry is read directly for the same reason: opening the service through the manager
  // could itself bring about what is being checked.
  Key key;
  EXPECT_EQ(Key::open(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\TestSvc", KEY_READ, key),
            win_error::FileNotFound)
      << "the stopped service is still in the database";
  EXPECT_TRUE(process.alive());
  ::kill(static_cast<pid_t>(process.pid), SIGKILL);
}

TEST_F(LifecycleTest, TwoProcessesStartingTogetherStartItOnce) {
  ASSERT_EQ(install(kName), 0u);
  // Each child makes the same call and passes its error code on as its exit status. Whichever
  // comes second must also get 0, as startService counts a service that is already running as
  // success.
  testsupport::ForkedChild a([] { return static_cast<int>(svc::startService(kName)); });
  testsupport::ForkedChild b([] { return static_cast<int>(svc::startService(kName)); });
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  ASSERT_TRUE(svc::isRunning(kName));
  ASSERT_TRUE(waitForLogged(kName, "started TestSvc"));
  // Each service process logs a line when it starts, so a second one would make this two. The wait
  // above comes first, since the line may appear later than the running state.
  EXPECT_EQ(logged(kName).size(), 1u);
}

TEST_F(LifecycleTest, StartFailures) {
  struct Case {
    const char* what;
    std::u16string imagePath;
    DWORD startType;
    DWORD expected;
  };
  // The three cases fail at different stages: no program to run, a start type that forbids the
  // start, and a process that does start but ends before it serves as a service.
  const Case cases[] = {
      {"missing program", u"C:\\Program Files\\Merrowind\\Missing.exe", svc::SERVICE_DEMAND_START,
       win_error::FileNotFound},
      {"disabled", u"\"" + std::u16string(kProgram) + u"\"", svc::SERVICE_DISABLED, svc::service_error::Disabled},
      {"ends before its dispatcher", u"\"" + std::u16string(kProgram) + u"\" --exit-before-dispatch",
       svc::SERVICE_DEMAND_START, svc::service_error::ProcessAborted},
  };
  svc::ServiceControlManager scm;
  ASSERT_EQ(svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm), 0u);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    svc::Service service;
    // A name for each case (Failing0, Failing1, Failing2) keeps one case's service from affecting
    // the next.
    const std::u16string name = u"Failing" + plat::toUtf16(std::to_string(n++));
    svc::ServiceConfig config;
    config.name = name;
    config.startType = c.startType;
    config.imagePath = c.imagePath;
    // Creation succeeds in all three cases, the missing program included; the image path is only
    // put to the test by the start.
    ASSERT_EQ(scm.createService(config, svc::SERVICE_ALL_ACCESS, service), 0u);
    EXPECT_EQ(service.start(), c.expected);
    EXPECT_FALSE(svc::isRunning(name));
  }
}

TEST_F(LifecycleTest, ServiceMainEndingWithoutStatusLeavesItStopped) {
  ASSERT_EQ(install(kName, u"--no-status"), 0u);
  // The start itself succeeds, unlike with --exit-before-dispatch in StartFailures, where it
  // returns ProcessAborted. Here the failure shows only afterwards, in the exit code of the
  // stopped status.
  ASSERT_EQ(svc::startService(kName), 0u);
  ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_STOPPED, 30000));
  EXPECT_EQ(svc::queryStatus(kName)->dwWin32ExitCode, svc::service_error::ProcessAborted);
}

TEST_F(LifecycleTest, AServiceWhoseProcessDiesIsStopped) {
  struct Case {
    const char* what;
    void (*kill)(DWORD pid);
  };
  // Lambdas without captures convert to the plain function pointer of Case. The second one ignores
  // the pid and sends control 200, on which the process ends inside its handler, so the waiting
  // caller gets NotActive in place of a handler result.
  const Case cases[] = {
      {"killed", [](DWORD pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }},
      {"ends in its handler",
       [](DWORD) {
         svc::SERVICE_STATUS s;
         EXPECT_EQ(open(kName).control(200, s), svc::service_error::NotActive);
       }},
  };
  // Installed once for both cases, so the second pass also shows that a service whose process died
  // can be started again.
  ASSERT_EQ(install(kName), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(svc::startService(kName), 0u);
    ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
    c.kill(svc::queryStatus(kName)->dwProcessId);
    // A killed process can't write a last status, so its record still says running. The stopped
    // state comes from effectiveStatus, which sees that the process has ended and supplies
    // ProcessAborted.
    ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_STOPPED, 30000));
    const auto status = svc::queryStatus(kName);
    EXPECT_EQ(status->dwWin32ExitCode, svc::service_error::ProcessAborted);
    EXPECT_EQ(status->dwProcessId, 0u);
    EXPECT_EQ(svc::stopService(kName), svc::service_error::NotActive);
  }
}

// Sets a variable of this process (the client) for the scope, as a program of the
// client's own making would.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : m_name(name) {
    // Copied before setenv, which may overwrite or free the memory getenv points to. An empty
    // m_old means the variable was not set, which differs from being set to an empty string.
    if (const char* old = std::getenv(name)) m_old = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Unsets a variable that did not exist before, so that later tests don't find it with an empty
  // value.
  ~ScopedVariable() {
    if (m_old)
      ::setenv(m_name, m_old->c_str(), 1);
    else
      ::unsetenv(m_name);
  }
  // A copy would restore the variable a second time, possibly over a value set in the meantime.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass string
  // literals.
  const char* m_name;
  std::optional<std::string> m_old;
};

// The variables the service logged at its start, by name.
std::map<std::string, std::string> loggedEnvironment(const std::u16string& source) {
  std::map<std::string, std::string> variables;
  for (auto& r : svc::readEventLog()) {
    // An environment entry has the word "environment" as its first string and one NAME=value in
    // each string after it, hence the loop from 1.
    if (r.source != source || r.strings.empty() || r.strings[0] != u"environment") continue;
    for (std::size_t i = 1; i < r.strings.size(); ++i) {
      const std::string entry = plat::toUtf8(r.strings[i]);
      // Split at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
      // A string without '=' is dropped, and a name seen again takes the later value.
      const auto eq = entry.find('=');
      if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return variables;
}

TEST_F(LifecycleTest, AServiceRunsInTheMachinesEnvironmentNotItsStarters) {
  // The client has run its own search-path set-up: a folder in front of PATH and its guard.
  const std::string clientFolder = (m_root.path() / "client-bin").string();
  const char* hostPath = std::getenv("PATH");
  // The value is built in full before the constructor calls setenv, so hostPath is still valid
  // when it is read.
  const ScopedVariable path("PATH", clientFolder + ":" + (hostPath ? hostPath : "/usr/bin"));
  const ScopedVariable guard("Merrowind2010", "true");
  const ScopedVariable other("FL5180_CLIENT_ONLY", "x");
  ASSERT_EQ(install(kName, u"--log-environment"), 0u);
  ASSERT_EQ(svc::startService(kName), 0u);
  // Waits for a log line and not for the running state, because what is checked next is read from
  // the event log.
  ASSERT_TRUE(waitForLogged(kName, "started TestSvc"));

  const auto env = loggedEnvironment(kName);
  for (const char* name : {"Merrowind2010", "FL5180_CLIENT_ONLY"}) EXPECT_EQ(env.count(name), 0u) << name;
  // ASSERT and not EXPECT, since at() below throws when the variable is missing.
  ASSERT_EQ(env.count("PATH"), 1u);
  const std::string& servicePath = env.at("PATH");
  EXPECT_EQ(servicePath.find(clientFolder), std::string::npos) << servicePath;
  const std::string system = (m_root.path() / "drive_c" / "Windows" / "System32").string();
  // rfind at position 0 tests for a prefix. The colon makes it a whole entry: System32 must come
  // first in the path, not just a folder whose name begins that way.
  EXPECT_EQ(servicePath.rfind(system + ":", 0), 0u) << servicePath;
  EXPECT_NE(servicePath.find(":/usr/bin"), std::string::npos) << "the host's own programs stay reachable";
  // A missing variable is compared as an empty string, so it fails the check with a message
  // instead of throwing from at().
  EXPECT_EQ(env.count("FL5180_MACHINE_ROOT") ? env.at("FL5180_MACHINE_ROOT") : "", m_root.path().string());
  EXPECT_EQ(env.count("SystemRoot") ? env.at("SystemRoot") : "", "C:\\Windows");
  EXPECT_EQ(env.count("FL5180_SERVICE_NAME") ? env.at("FL5180_SERVICE_NAME") : "", "TestSvc");
}

TEST_F(LifecycleTest, TheImagePathIsExpandedInTheServicesEnvironment) {
  const ScopedVariable folder("MERROWIND_CLIENT_FOLDER", "C:\\Program Files\\Merrowind");
  struct Case {
    const char* what;
    std::u16string imagePath;
    DWORD expected;
  };
  // %SystemRoot% is C:\Windows, so the first path leads through .. to C:\Program
  // Files\Merrowind\Test Service.exe. The second would name the same program if the starter's
  // variables counted, so FileNotFound shows that they don't.
  const Case cases[] = {
      {"a system variable", u"\"%SystemRoot%\\..\\Program Files\\Merrowind\\Test Service.exe\"", 0},
      {"a variable of the starter only", u"\"%MERROWIND_CLIENT_FOLDER%\\Test Service.exe\"", win_error::FileNotFound},
  };
  svc::ServiceControlManager scm;
  ASSERT_EQ(svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm), 0u);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"Expanded" + plat::toUtf16(std::to_string(n++));
    svc::ServiceConfig config;
    config.name = name;
    config.imagePath = c.imagePath;
    svc::Service service;
    ASSERT_EQ(scm.createService(config, svc::SERVICE_ALL_ACCESS, service), 0u);
    m_installed.push_back(name);
    EXPECT_EQ(service.start(), c.expected);
  }
}

TEST_F(EventTest, PluggingAndUnpluggingAScannerReachesTheService) {
  // One service registers through the stand-in directly, the other binds the system
  // libraries' entry points by name, as the hardware-abstraction service does.
  constexpr char16_t kByName[] = u"ByNameSvc";
  ASSERT_EQ(install(kName), 0u);
  ASSERT_EQ(install(kByName, u"--bind-by-name"), 0u);
  for (const char16_t* name : {kName, kByName}) {
    ASSERT_EQ(svc::startService(name), 0u);
    ASSERT_TRUE(svc::waitForState(name, svc::SERVICE_RUNNING, 30000));
  }
  // Makes sure this service really took the by-name route; otherwise both would test the same
  // path.
  EXPECT_TRUE(waitForLogged(kByName, "started ByNameSvc (bound by name)"));
  plat::devices::DeviceNode node;
  ASSERT_EQ(plat::devices::plugDevice({}, &node), 0u);
  // The part shared by the arrival (0x8000) and removal (0x8004) lines: device type 5
  // (DBT_DEVTYP_DEVICEINTERFACE), the interface class and the interface path. It is built once,
  // while the device is plugged in.
  const std::string tail = " 5 {6BDD1FC6-810F-11D0-BEC7-08002BE2092F} " + plat::toUtf8(node.interfacePath);
  for (const char16_t* name : {kName, kByName}) EXPECT_TRUE(waitForLogged(name, "device 0x8000" + tail));
  ASSERT_EQ(plat::devices::unplugDevice(node.interfacePath), 0u);
  for (const char16_t* name : {kName, kByName}) EXPECT_TRUE(waitForLogged(name, "device 0x8004" + tail));
  ASSERT_EQ(svc::stopService(kByName), 0u);
  EXPECT_EQ(logged(kByName).back(), "control 1");  // unregistered by name without failure
  EXPECT_EQ(node.interfacePath.rfind(u"\\\\?\\usb#vid_3e8b&pid_5a17#", 0), 0u);
}

TEST_F(EventTest, InjectedDeviceEventCarriesItsName) {
  ASSERT_EQ(install(kName), 0u);
  ASSERT_EQ(svc::startService(kName), 0u);
  ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
  const std::u16string name = u"USB\\VID_3E8B&PID_5A17\\5&1a2b3c4d&0&9";
  // Header of 28 bytes, then the name and its terminator in two-byte units: 36 characters give 28
  // + 37 * 2 = 102 bytes. The zero fill supplies both the terminator and dbcc_reserved at offset
  // 8, which nothing below writes.
  std::vector<BYTE> record(svc::kDeviceInterfaceHeaderSize + (name.size() + 1) * 2, 0);
  const DWORD size = static_cast<DWORD>(record.size()), type = svc::DBT_DEVTYP_DEVICEINTERFACE;
  std::memcpy(record.data(), &size, 4);
  std::memcpy(record.data() + 4, &type, 4);
  std::memcpy(record.data() + 12, &plat::devices::GUID_DEVINTERFACE_IMAGE, 16);
  std::memcpy(record.data() + svc::kDeviceInterfaceHeaderSize, name.c_str(), name.size() * 2);
  // Starts at 1 so that the 0 checked below must have been written by the call. The return value
  // tells whether the control was delivered, result what the handler answered.
  DWORD result = 1;
  ASSERT_EQ(
      svc::deliverControl(kName, svc::SERVICE_CONTROL_DEVICEEVENT, svc::DBT_DEVICEQUERYREMOVEFAILED, record, &result),
      0u);
  EXPECT_EQ(result, 0u);
  EXPECT_TRUE(waitForLogged(kName, "device 0x8002 5 {6BDD1FC6-810F-11D0-BEC7-08002BE2092F} " + plat::toUtf8(name)));
}

TEST_F(EventTest, PowerEventsReachServicesThatAcceptThem) {
  ASSERT_EQ(install(kName), 0u);
  // 0x1 is SERVICE_ACCEPT_STOP alone, so this service runs but takes neither power nor session
  // events.
  ASSERT_EQ(install(u"Deaf", u"--accept=0x1"), 0u);
  ASSERT_EQ(svc::startService(kName), 0u);
  ASSERT_EQ(svc::startService(u"Deaf"), 0u);
  ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
  ASSERT_TRUE(svc::waitForState(u"Deaf", svc::SERVICE_RUNNING, 30000));
  for (DWORD type : {svc::PBT_APMSUSPEND, svc::PBT_APMRESUMECRITICAL, svc::PBT_APMRESUMEAUTOMATIC}) {
    SCOPED_TRACE(type);
    // The broadcast returns the number of services it reached: 1, though two are running.
    EXPECT_EQ(svc::broadcastPowerEvent(type), 1u);
    char text[32];
    std::snprintf(text, sizeof text, "power 0x%X", type);
    EXPECT_EQ(logged(kName).back(), text);  // delivered before the broadcast returns
  }
  // Sent to one service by name, an event it does not accept is an error; the broadcast just
  // passes such a service over.
  EXPECT_EQ(svc::deliverControl(u"Deaf", svc::SERVICE_CONTROL_POWEREVENT, svc::PBT_APMSUSPEND),
            svc::service_error::InvalidServiceControl);
  EXPECT_EQ(svc::broadcastSessionChange(svc::WTS_SESSION_LOCK, 1), 1u);
  EXPECT_EQ(logged(u"Deaf"), std::vector<std::string>{"started Deaf"});
}

TEST_F(EventTest, SessionChangesCarryTheSessionId) {
  ASSERT_EQ(install(kName), 0u);
  ASSERT_EQ(svc::startService(kName), 0u);
  ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
  for (DWORD type = svc::WTS_CONSOLE_CONNECT; type <= svc::WTS_SESSION_UNLOCK; ++type) {
    SCOPED_TRACE(type);
    // Ten times the type, so the two numbers in the log line can't be mixed up: type 5 is logged
    // as "session 5 50".
    const DWORD session = type * 10;
    EXPECT_EQ(svc::broadcastSessionChange(type, session), 1u);
    EXPECT_TRUE(waitForLogged(kName, "session " + std::to_string(type) + " " + std::to_string(session)));
  }
  // A logoff also reaches the console control handler.
  EXPECT_TRUE(waitForLogged(kName, "console 5"));
}

TEST_F(EventTest, ControlsOutsideTheAcceptedSetAreRefused) {
  ASSERT_EQ(install(kName), 0u);
  ASSERT_EQ(svc::startService(kName), 0u);
  ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
  struct Case {
    DWORD control;
    DWORD error;
    DWORD handlerResult;
  };
  // An accepted control has error 0 and carries the handler's own answer; a refused one has an
  // error and a handler result of 0. Parameter and net-bind changes need 0x08 and 0x10, which the
  // mask 0xE7 lacks, and 99 is neither a standard code nor in the 128-255 range.
  const Case cases[] = {
      {svc::SERVICE_CONTROL_PAUSE, 0, svc::ERROR_CALL_NOT_IMPLEMENTED},
      {svc::SERVICE_CONTROL_PARAMCHANGE, svc::service_error::InvalidServiceControl, 0},
      {svc::SERVICE_CONTROL_NETBINDADD, svc::service_error::InvalidServiceControl, 0},
      {svc::SERVICE_CONTROL_HARDWAREPROFILECHANGE, 0, svc::ERROR_CALL_NOT_IMPLEMENTED},
      {99, svc::service_error::InvalidServiceControl, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    // An arbitrary start value: the expected 0 for refused controls shows that result is written
    // on failure too.
    DWORD result = 1234;
    EXPECT_EQ(svc::deliverControl(kName, c.control, 0, {}, &result), c.error);
    EXPECT_EQ(result, c.handlerResult);
  }
}

// A raw connection to the service's control socket.
class RawConnection {
 public:
  explicit RawConnection(const std::u16string& service)
      : m_fd(plat::connectSocket(plat::services::detail::socketFile(service))), connected(m_fd.get() >= 0) {}
  bool send(const void* p, std::size_t n) { return plat::sendAll(m_fd.get(), p, n); }
  bool receive(plat::services::detail::ReplyHeader& reply) {
    return plat::receiveAll(m_fd.get(), &reply, sizeof reply);
  }

 private:
  plat::UniqueFd m_fd;

 public:
  // Must stay declared after m_fd: members are initialised in the order of their declaration, and
  // the constructor computes this one from m_fd.
  bool connected = false;
};

TEST_F(ChannelTest, MalformedRequestsAreRefusedAndTheServiceGoesOn) {
  namespace d = plat::services::detail;
  ASSERT_EQ(install(kName), 0u);
  ASSERT_EQ(svc::startService(kName), 0u);
  ASSERT_TRUE(svc::waitForState(kName, svc::SERVICE_RUNNING, 30000));
  struct Case {
    const char* what;
    d::RequestHeader header;
    std::vector<BYTE> data;
    DWORD error;
  };
  std::vector<BYTE> badRecord(40, 0);
  // The first byte of dbcc_size, so on a little-endian machine the record claims 200 bytes while
  // 40 are sent.
  badRecord[0] = 200;  // declares more than it carries
  // The first case declares too much data but sends none, so the refusal has to come from the
  // header alone. Control 11 is a device event, 14 a session change, whose record takes 8 bytes
  // and gets 4 here, and 1 a stop, which takes no data. 87 and 13 are the Win32 codes for an
  // invalid parameter and invalid data.
  const Case cases[] = {
      {"oversized data", {d::kRequestMagic, d::RequestKind::Control, 11, 0x8000, d::kMaxData + 1}, {}, 87},
      {"device record of the wrong size", {d::kRequestMagic, d::RequestKind::Control, 11, 0x8000, 40}, badRecord, 13},
      {"short session record", {d::kRequestMagic, d::RequestKind::Control, 14, 5, 4}, {1, 0, 0, 0}, 13},
      {"data with a stop", {d::kRequestMagic, d::RequestKind::Control, 1, 0, 4}, {1, 2, 3, 4}, 13},
      {"unknown kind", {d::kRequestMagic, static_cast<d::RequestKind>(9), 1, 0, 0}, {}, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so nothing left over from one request can be read as part of
    // the next.
    RawConnection raw(kName);
    ASSERT_TRUE(raw.connected);
    ASSERT_TRUE(raw.send(&c.header, sizeof c.header));
    if (!c.data.empty()) {
      ASSERT_TRUE(raw.send(c.data.data(), c.data.size()));
    }
    d::ReplyHeader reply;
    ASSERT_TRUE(raw.receive(reply));
    EXPECT_EQ(reply.error, c.error);
  }
  {
    RawConnection raw(kName);
    // Text where the magic number belongs. The cases above carry the right magic and get an error
    // reply; without it the service just closes the connection.
    const char junk[20] = "not a request";
    ASSERT_TRUE(raw.send(junk, sizeof junk));
    d::ReplyHeader reply;
    EXPECT_FALSE(raw.receive(reply));  // closed without an answer
  }
  {
    // The refusal is named on the service's stderr (its output file), before it closed.
    std::ifstream in(d::outputFile(kName));
    const std::string output{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(output.find("service control request refused"), std::string::npos) << output;
  }
  EXPECT_TRUE(svc::isRunning(kName));
  // The start line is still the only one, so none of the refused requests got as far as the
  // handler.
  EXPECT_EQ(logged(kName), std::vector<std::string>{"started TestSvc"});
  // A proper request still gets through after all the refusals.
  EXPECT_EQ(svc::stopService(kName), 0u);
}

}  // namespace
}  // namespace service_tests
