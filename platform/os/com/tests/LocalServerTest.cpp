// Local servers across processes: activation starts the registered server once,
// calls from several client processes run one at a time on its apartment thread,
// a client that dies is released by the server, and a server that dies fails the
// client's calls instead of hanging them.
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Registration.h"
#include "platform/os/com/tests/TestCalls.h"
#include "testsupport/MachineRoot.h"

extern char** environ;

using namespace plat::com;
using comtest::ITestCalls;

namespace {

const std::u16string kServerCommand = u"\"" + plat::toUtf16(COM_TEST_SERVER_PATH) + u"\"";

class LocalServer : public testing::Test {
 protected:
  void SetUp() override {
    comtest::registerTestMarshaller();
    ASSERT_EQ(registerLocalServer(comtest::CLSID_TestServer, kServerCommand), S_OK);
  }
  // The servers were started by activation, not by the test: end them here.
  void TearDown() override {
    for (pid_t pid : comtest::serverStarts()) ::kill(pid, SIGKILL);
  }
  testsupport::TempMachineRoot m_root;
};

// A client process: activates, works, checks its identity as the server sees it.
int clientBody(int calls) {
  ApartmentScope apartment(COINIT_APARTMENTTHREADED);
  ComPtr<ITestCalls> object;
  if (FAILED(comtest::activateLocalServer(object))) return 10;
  for (int i = 0; i < calls; ++i)
    if (object->Work() != S_OK) return 11;
  LONG pid = 0, uid = -1;
  if (object->Caller(&pid, &uid) != S_OK) return 12;
  if (pid != static_cast<LONG>(::getpid()) || uid != static_cast<LONG>(::getuid())) return 13;
  return 0;
}

}  // namespace

TEST_F(LocalServer, TwoClientsStartItOnceAndTheirCallsRunOneAtATime) {
  {
    testsupport::ForkedChild first([] { return clientBody(50); });
    testsupport::ForkedChild second([] { return clientBody(50); });
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
  }
  EXPECT_EQ(comtest::serverStarts().size(), 1u);

  ApartmentScope apartment(COINIT_MULTITHREADED);
  ComPtr<ITestCalls> object;
  ASSERT_EQ(comtest::activateLocalServer(object), S_OK);
  LONG live = 0, maxConcurrent = 0, offThread = 0, pid = 0;
  ASSERT_EQ(object->Stats(&live, &maxConcurrent, &offThread, &pid), S_OK);
  EXPECT_EQ(maxConcurrent, 1);
  EXPECT_EQ(offThread, 0);
  ASSERT_EQ(comtest::serverStarts().size(), 1u);
  EXPECT_EQ(pid, comtest::serverStarts()[0]);
}

TEST_F(LocalServer, AClientKilledInTheMiddleIsReleasedByTheServer) {
  // The client is forked before this process has threads of its own.
  int created[2];
  ASSERT_EQ(::pipe(created), 0);
  testsupport::ForkedChild client([&] {
    ::close(created[0]);
    ApartmentScope childApartment(COINIT_APARTMENTTHREADED);
    ComPtr<ITestCalls> object;
    if (FAILED(comtest::activateLocalServer(object))) return 10;
    const char byte = 1;
    if (::write(created[1], &byte, 1) != 1) return 11;
    while (true) ::pause();  // holds its object until killed
  });
  ::close(created[1]);
  char byte = 0;
  ASSERT_EQ(::read(created[0], &byte, 1), 1);
  ::close(created[0]);

  ApartmentScope apartment(COINIT_MULTITHREADED);
  ComPtr<ITestCalls> observer;
  ASSERT_EQ(comtest::activateLocalServer(observer), S_OK);
  LONG live = 0, ignored = 0;
  ASSERT_EQ(observer->Stats(&live, &ignored, &ignored, &ignored), S_OK);
  EXPECT_EQ(live, 2);
  client.kill();
  EXPECT_TRUE(client.wait().killedBy(SIGKILL)) << client.wait();
  EXPECT_EQ(observer->WaitForLiveObjects(1, 60000), S_OK) << "the dead client's object was never released";
}

TEST_F(LocalServer, AServerKilledInTheMiddleFailsTheCallsInsteadOfHangingThem) {
  ApartmentScope apartment(COINIT_MULTITHREADED);
  ComPtr<ITestCalls> object;
  ASSERT_EQ(comtest::activateLocalServer(object), S_OK);
  LONG ignored = 0, serverPid = 0;
  ASSERT_EQ(object->Stats(&ignored, &ignored, &ignored, &serverPid), S_OK);

  HRESULT pending = S_OK;
  std::thread caller([&] {
    ApartmentScope callerApartment(COINIT_APARTMENTTHREADED);  // an STA caller pumps while it waits
    pending = object->WaitForSignal(600000);
  });
  ASSERT_EQ(::kill(serverPid, SIGKILL), 0);
  caller.join();
  EXPECT_EQ(pending, RPC_E_DISCONNECTED);
  EXPECT_EQ(object->Work(), RPC_E_DISCONNECTED);

  // The next activation starts a new server.
  ComPtr<ITestCalls> fresh;
  ASSERT_EQ(comtest::activateLocalServer(fresh), S_OK);
  EXPECT_EQ(fresh->Work(), S_OK);
  EXPECT_EQ(comtest::serverStarts().size(), 2u);
}

// A killed server's listening socket may stay open a moment after its connections
// closed: a client can still connect to it, but nobody will answer. Here the test
// holds such a socket (listening, never accepting) and closes it once the activation's
// connection waits in it, whatever the load: the activation must start a server, not fail.
TEST_F(LocalServer, AnActivationThatReachesADyingServerStartsANewOne) {
  const auto path = classObjectSocketPath(comtest::CLSID_TestServer);
  std::filesystem::create_directories(path.parent_path());
  const int dying = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dying, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
  ASSERT_EQ(::bind(dying, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(dying, 8), 0);
  // A listening socket reads as ready once a connection waits in it.
  bool reached = false;
  std::thread closer([dying, &reached] {
    pollfd waiting{dying, POLLIN, 0};
    reached = ::poll(&waiting, 1, 60000) == 1;
    ::close(dying);  // its unaccepted connections end without an answer
  });

  ApartmentScope apartment(COINIT_MULTITHREADED);
  ComPtr<ITestCalls> object;
  const HRESULT hr = comtest::activateLocalServer(object);
  closer.join();
  ASSERT_TRUE(reached) << "the activation never connected to the dying server's socket";
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(object->Work(), S_OK);
  EXPECT_EQ(comtest::serverStarts().size(), 1u);
}

TEST_F(LocalServer, AClassWithALocalServiceIsStartedAsThatService) {
  const GUID appId = plat::guidConstant("5E0C51A2-7A61-4C11-9D1E-0B7C3A2F4E03");
  ASSERT_EQ(registerLocalServer(comtest::CLSID_TestServer, kServerCommand, &appId), S_OK);
  ASSERT_EQ(registerAppIdService(appId, u"ComTestService"), S_OK);
  std::vector<std::u16string> started;
  setServiceStarter([&](std::u16string_view name) -> HRESULT {
    started.emplace_back(name);
    // Stands in for the service control manager: runs the program without its switch.
    std::string path = COM_TEST_SERVER_PATH;
    std::string embedding = "-Embedding";
    char* argv[] = {path.data(), embedding.data(), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0 ? S_OK : E_FAIL;
  });
  ApartmentScope apartment(COINIT_MULTITHREADED);
  ComPtr<ITestCalls> object;
  EXPECT_EQ(comtest::activateLocalServer(object), S_OK);
  ComPtr<ITestCalls> second;
  EXPECT_EQ(comtest::activateLocalServer(second), S_OK);
  setServiceStarter({});
  EXPECT_EQ(started, std::vector<std::u16string>{u"ComTestService"});
}

TEST_F(LocalServer, AServerThatCannotStartFailsTheActivation) {
  const GUID appId = plat::guidConstant("5E0C51A2-7A61-4C11-9D1E-0B7C3A2F4E04");
  ASSERT_EQ(registerAppIdService(appId, u"NoSuchService"), S_OK);
  struct Case {
    const char* what;
    std::u16string commandLine;
    const GUID* appId;
  } cases[] = {
      {"program missing", u"/nonexistent/server.exe", nullptr},
      {"program ends without registering", u"/bin/false", nullptr},
      {"service not installed", kServerCommand, &appId},
  };
  ApartmentScope apartment(COINIT_MULTITHREADED);
  for (const Case& c : cases) {
    ASSERT_EQ(unregisterClass(comtest::CLSID_TestServer), S_OK);
    ASSERT_EQ(registerLocalServer(comtest::CLSID_TestServer, c.commandLine, c.appId), S_OK);
    ComPtr<ITestCalls> object;
    EXPECT_EQ(comtest::activateLocalServer(object), CO_E_SERVER_EXEC_FAILURE) << c.what;
    EXPECT_FALSE(object) << c.what;
  }
  EXPECT_TRUE(comtest::serverStarts().empty());
}
