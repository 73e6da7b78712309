// A local server that is a service: activation starts it through the service
// control manager once for all clients, it serves them from its apartment, and
// stopping it through the manager ends it cleanly, after which the clients'
// calls fail instead of hanging.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Moniker.h"
#include "platform/os/com/Registration.h"
#include "platform/os/com/tests/TestCalls.h"
#include "platform/os/services/ServiceManager.h"
#include "platform/os/services/ServiceState.h"
#include "testsupport/MachineRoot.h"

using namespace plat::com;
using comtest::ITestCalls;
namespace svc = plat::services;

namespace {

constexpr char16_t kService[] = u"ComTestService";
const GUID kAppId = plat::guidConstant("5E0C51A2-7A61-4C11-9D1E-0B7C3A2F4E05");

// Waits for a process to end; false when it still runs after a minute.
bool waitForEnd(DWORD pid) {
  for (int i = 0; i < 6000 && plat::isProcessAlive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !plat::isProcessAlive(pid);
}

// The variables the service was last started with, by name.
std::map<std::string, std::string> serviceEnvironment() {
  std::map<std::string, std::string> variables;
  std::ifstream in(plat::machineRoot() / "com-test-service.environment");
  std::string line;
  while (std::getline(in, line))
    if (const auto eq = line.find('='); eq != std::string::npos) variables[line.substr(0, eq)] = line.substr(eq + 1);
  return variables;
}

std::string serviceOutput() {
  std::ifstream in(svc::detail::outputFile(kService));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pipe between the test and one client process; each side closes the end it
// does not use, so that a side that ends unblocks the other.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fd[end] >= 0) ::close(fd[end]);
    fd[end] = -1;
  }
  template <class T>
  bool put(const T& value) {
    return ::write(fd[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }
  template <class T>
  bool get(T& value) {
    return ::read(fd[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value);
  }
};

class LocalService : public testing::Test {
 protected:
  void SetUp() override {
    comtest::registerTestMarshaller();
    svc::ServiceControlManager scm;
    ASSERT_EQ(svc::ServiceControlManager::open(svc::SC_MANAGER_ALL_ACCESS, scm), 0u);
    svc::ServiceConfig config;
    config.name = kService;
    config.imagePath = u"\"" + plat::toUtf16(COM_TEST_SERVICE_PATH) + u"\"";
    svc::Service service;
    ASSERT_EQ(scm.createService(config, svc::SERVICE_ALL_ACCESS, service), 0u);
    // The class names its service, and a program that must not be used instead.
    ASSERT_EQ(registerLocalServer(comtest::CLSID_TestServer, u"/nonexistent/server.exe", &kAppId), S_OK);
    ASSERT_EQ(registerAppIdService(kAppId, kService), S_OK);
  }
  void TearDown() override {
    if (svc::isRunning(kService) && svc::stopService(kService) != 0)
      for (pid_t pid : comtest::serverStarts()) ::kill(pid, SIGKILL);
  }
  testsupport::TempMachineRoot m_root;
};

}  // namespace

TEST_F(LocalService, TwoClientsStartTheServiceOnceAndStoppingItFailsTheirLaterCalls) {
  // Each client activates, works, tells the server's process id, and after the
  // stop tells the result of one more call. Both are forked before this process
  // has threads of its own.
  struct Client {
    Pipe serverPid, go, afterStop;
    std::unique_ptr<testsupport::ForkedChild> process;
  } clients[2];
  for (Client& c : clients) {
    c.process = std::make_unique<testsupport::ForkedChild>([&] {
      for (Client& other : clients) {  // the ends of the other clients' pipes, too
        other.serverPid.closeEnd(0);
        other.go.closeEnd(1);
        other.afterStop.closeEnd(0);
        if (&other != &c) {
          other.serverPid.closeEnd(1);
          other.go.closeEnd(0);
          other.afterStop.closeEnd(1);
        }
      }
      ApartmentScope apartment(COINIT_APARTMENTTHREADED);
      ComPtr<ITestCalls> object;
      if (FAILED(comtest::activateLocalServer(object))) return 10;
      for (int i = 0; i < 20; ++i)
        if (object->Work() != S_OK) return 11;
      LONG ignored = 0, offThread = -1, pid = 0;
      if (object->Stats(&ignored, &ignored, &offThread, &pid) != S_OK) return 12;
      if (offThread != 0) return 13;
      char byte = 0;
      if (!c.serverPid.put(pid) || !c.go.get(byte)) return 14;
      if (!c.afterStop.put(object->Work())) return 15;
      return 0;
    });
  }
  for (Client& c : clients) {
    c.serverPid.closeEnd(1);
    c.go.closeEnd(0);
    c.afterStop.closeEnd(1);
  }
  std::vector<LONG> seen;
  for (Client& c : clients) {
    LONG pid = 0;
    ASSERT_TRUE(c.serverPid.get(pid)) << "client ended early: " << c.process->wait();
    seen.push_back(pid);
  }
  const auto starts = comtest::serverStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(seen, std::vector<LONG>(2, starts[0]));
  const auto running = svc::queryStatus(kService);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->dwCurrentState, svc::SERVICE_RUNNING);
  EXPECT_EQ(running->dwProcessId, static_cast<DWORD>(starts[0]));

  ASSERT_EQ(svc::stopService(kService), 0u);
  EXPECT_TRUE(waitForEnd(static_cast<DWORD>(starts[0]))) << "the service's process outlived its stop";
  const auto stopped = svc::queryStatus(kService);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->dwCurrentState, svc::SERVICE_STOPPED);
  EXPECT_EQ(stopped->dwWin32ExitCode, 0u);
  EXPECT_EQ(serviceOutput(), "");  // nothing printed: no failure, no sanitizer report

  for (Client& c : clients) {
    ASSERT_TRUE(c.go.put('g'));
    HRESULT hr = S_OK;
    ASSERT_TRUE(c.afterStop.get(hr));
    EXPECT_EQ(hr, RPC_E_DISCONNECTED);
    EXPECT_EQ(c.process->wait(), 0);
  }

  // The next activation starts the service again.
  ApartmentScope apartment(COINIT_MULTITHREADED);
  ComPtr<ITestCalls> fresh;
  ASSERT_EQ(comtest::activateLocalServer(fresh), S_OK);
  EXPECT_EQ(fresh->Work(), S_OK);
  EXPECT_EQ(comtest::serverStarts().size(), 2u);
}

// How a service creates an object in the console session: the session moniker
// binds to a class object whose instances the service's own process serves.
TEST_F(LocalService, ASessionMonikerOfTheClassStartsTheServiceAndCreatesInIt) {
  ApartmentScope apartment(COINIT_MULTITHREADED);
  ComPtr<IBindCtx> context;
  ASSERT_EQ(createBindCtx(0, context.put()), S_OK);
  const std::u16string name = u"Session:Console!clsid:" + plat::guidToString(comtest::CLSID_TestServer, false);
  ComPtr<IMoniker> moniker;
  ULONG eaten = 0;
  ASSERT_EQ(mkParseDisplayName(context.get(), name.c_str(), &eaten, moniker.put()), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(moniker->BindToObject(context.get(), nullptr, IID_IClassFactory, factory.putVoid()), S_OK);

  ComPtr<ITestCalls> first, second;
  ASSERT_EQ(factory->CreateInstance(nullptr, comtest::IID_ITestCalls, first.putVoid()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, comtest::IID_ITestCalls, second.putVoid()), S_OK);
  LONG live = 0, ignored = 0, pid = 0;
  ASSERT_EQ(second->Stats(&live, &ignored, &ignored, &pid), S_OK);
  EXPECT_EQ(live, 2);
  ASSERT_EQ(comtest::serverStarts().size(), 1u);
  EXPECT_EQ(pid, comtest::serverStarts()[0]);
  EXPECT_NE(pid, static_cast<LONG>(::getpid()));
  EXPECT_EQ(factory->CreateInstance(first.get(), comtest::IID_ITestCalls, second.putVoid()), CLASS_E_NOAGGREGATION);
}

// The service an activation starts runs in the machine's environment: the client's own
// search-path set-up (a folder in front of PATH, and the variable guarding that set-up)
// stays with the client.
TEST_F(LocalService, TheServiceAnActivationStartsDoesNotInheritTheClientsEnvironment) {
  const std::string clientFolder = (m_root.path() / "client-bin").string();
  testsupport::ForkedChild client([&] {
    const char* path = std::getenv("PATH");
    if (::setenv("PATH", (clientFolder + ":" + (path ? path : "/usr/bin")).c_str(), 1) != 0 ||
        ::setenv("Merrowind2010", "true", 1) != 0)
      return 10;
    ApartmentScope apartment(COINIT_MULTITHREADED);
    ComPtr<ITestCalls> object;
    if (FAILED(comtest::activateLocalServer(object))) return 11;
    return object->Work() == S_OK ? 0 : 12;
  });
  ASSERT_EQ(client.wait(), 0);
  ASSERT_EQ(comtest::serverStarts().size(), 1u);

  const auto env = serviceEnvironment();
  ASSERT_EQ(env.count("PATH"), 1u) << "no environment recorded";
  EXPECT_EQ(env.count("Merrowind2010"), 0u);
  EXPECT_EQ(env.at("PATH").find(clientFolder), std::string::npos) << env.at("PATH");
  EXPECT_EQ(env.count("FL5180_MACHINE_ROOT") ? env.at("FL5180_MACHINE_ROOT") : "", m_root.path().string());
}
