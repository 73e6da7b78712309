// Calls between apartments of one process go through the class's socket, proxy
// and stub, and run on the apartment that registered the class: argument round
// trips, one call at a time, re-entrant calls while that thread waits, the
// caller's identity, damaged frames, and a server apartment that goes away.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os/base/Process.h"
#include "platform/os/base/Socket.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/CallContext.h"
#include "platform/os/com/tests/TestCalls.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "testsupport/MachineRoot.h"

using namespace plat::com;
using comtest::ITestCalls;

namespace {

// An STA thread that registers the test class and runs its message loop.
class ServerApartment {
 public:
  // Returns once the thread has tried to register the class, so tests can connect at once and
  // registered() has its final value. The lambda holds a copy of the event, which shares its
  // signal with the original. m_registered and m_cookie are not atomic: they are written before
  // the signal and may be read only after the wait.
  ServerApartment() {
    plat::Event ready = plat::Event::create(true, false);
    m_thread = std::thread([this, ready]() mutable {
      ApartmentScope scope(COINIT_APARTMENTTHREADED);
      m_threadId = plat::currentThreadId();
      // Set before the class is registered, so no call can arrive while the thread id is still
      // missing.
      comtest::serverState().apartmentThread = m_threadId.load();
      IClassFactory* factory = comtest::newTestFactory();
      m_registered =
          registerClassObject(comtest::CLSID_TestServer, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
      // The registration keeps the factory alive from here on, so the thread gives up its own
      // reference.
      factory->Release();
      ready.set();
      plat::Message m;
      while (plat::getMessage(m)) plat::dispatchMessage(m);
    });
    plat::wait(ready, plat::Infinite);
  }
  ~ServerApartment() { stop(); }
  // Ends the loop; the apartment's uninitialize disconnects its objects.
  void stop() {
    // Lets stop run twice: a test may end the server early, and the destructor then finds nothing
    // to join.
    if (!m_thread.joinable()) return;
    plat::postThreadMessage(m_threadId, plat::msg::Quit);
    m_thread.join();
  }
  HRESULT registered() const { return m_registered; }

 private:
  // Started in the constructor's body and not in an initializer, because the thread uses the
  // members declared after it.
  std::thread m_thread;
  std::atomic<DWORD> m_threadId{0};
  DWORD m_cookie = 0;
  HRESULT m_registered = E_FAIL;
};

// Each call makes a new object on the server. A failure is recorded but does not stop the test, so
// the returned pointer can be empty and callers that go on to use it should check it.
ComPtr<ITestCalls> connect() {
  ComPtr<ITestCalls> object;
  EXPECT_EQ(createInstance(comtest::CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, comtest::IID_ITestCalls,
                           object.putVoid()),
            S_OK);
  return object;
}

// Starts from -1, which no real count can be, so a call that wrote nothing is not mistaken for
// zero objects.
LONG liveObjects(const ComPtr<ITestCalls>& object) {
  LONG live = -1, ignored = 0;
  EXPECT_EQ(object->Stats(&live, &ignored, &ignored, &ignored), S_OK);
  return live;
}

class CrossApartment : public testing::Test {
 protected:
  // The members are constructed before this runs, so the server has already tried to register. The
  // counters are shared by the whole process and would otherwise carry values over from an earlier
  // test.
  void SetUp() override {
    comtest::registerTestMarshaller();
    comtest::serverState().maxConcurrent = 0;
    comtest::serverState().offThreadCalls = 0;
    ASSERT_EQ(m_server.registered(), S_OK);
  }
  // The order of these members matters: the root exists before the server thread starts.
  // Destruction runs backwards, so the client apartment ends first, then the server thread is
  // joined, and the root goes last.
  testsupport::TempMachineRoot m_root;
  ServerApartment m_server;
  ApartmentScope m_client{COINIT_MULTITHREADED};
};

}  // namespace

TEST_F(CrossApartment, ArgumentsRoundTripWithNullPointersAndEmptyStrings) {
  ComPtr<ITestCalls> object = connect();
  ASSERT_TRUE(object);

  struct Case {
    const char* what;
    bool textNull;
    std::u16string text;
    bool inGiven;
    bool textOutGiven;
    bool inOutGiven;
    bool sumGiven;
  } cases[] = {
      {"everything given", false, u"hello", true, true, true, true},
      {"empty string", false, u"", true, true, true, true},
      {"null string", true, u"", true, true, true, true},
      {"null in-variant", false, u"x", false, true, true, true},
      {"null out-pointers", false, u"x", true, false, false, false},
      {"all null", true, u"", false, false, false, false},
  };
  Variant bytes;
  const BYTE payload[] = {0, 1, 2, 0xFF};
  ASSERT_EQ(variantFromBytes(&bytes, payload), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CComBSTR text;
    // A null string and an empty one must stay different across the call: the first leaves text
    // null, the second needs an allocated BSTR of length zero.
    if (!c.textNull) {
      text = std::u16string_view(c.text);
      ASSERT_NE(text.m_str, nullptr);
    }
    BSTR textOut = reinterpret_cast<BSTR>(1);  // must be overwritten when given
    Variant inOut(40);
    LONGLONG sum = 0;
    const HRESULT hr = object->Mirror(-7, 0xFFFFFFF0u, 1ll << 40, text, c.inGiven ? &bytes : nullptr,
                                      c.textOutGiven ? &textOut : nullptr, c.inOutGiven ? &inOut : nullptr,
                                      c.sumGiven ? &sum : nullptr);
    // Mirror reports the null arguments it saw as flags in its result. The case "null
    // out-pointers" expects kTextOutNull, kInOutNull and kSumNull together, and "everything given"
    // expects 0, which is S_OK.
    HRESULT expected = 0;
    if (c.textNull) expected |= comtest::kTextNull;
    if (!c.inGiven) expected |= comtest::kInNull;
    if (!c.textOutGiven) expected |= comtest::kTextOutNull;
    if (!c.inOutGiven) expected |= comtest::kInOutNull;
    if (!c.sumGiven) expected |= comtest::kSumNull;
    EXPECT_EQ(hr, expected);
    if (c.textOutGiven) {
      EXPECT_EQ(textOut == nullptr, c.textNull);
      EXPECT_EQ(plat::bstrView(textOut), c.text);
      plat::bstrFree(textOut);
    }
    if (c.inOutGiven) {
      std::vector<BYTE> back;
      // The in-variant, when given, replaces the content of inOut, so the bytes must come back,
      // including the 0 and the 0xFF. Without it the 40 stays.
      if (c.inGiven) {
        ASSERT_TRUE(bytesOfVariant(&inOut, back));
        EXPECT_EQ(back, std::vector<BYTE>(std::begin(payload), std::end(payload)));
      } else {
        EXPECT_EQ(inOut.vt, VT_I4);  // in/out kept its value
        EXPECT_EQ(inOut.lVal, 40);
      }
    }
    if (c.sumGiven) {
      // The operands show lost width or sign: 0xFFFFFFF0 must stay 4294967280, and 1ll << 40 does
      // not fit in 32 bits. With the 40 that inOut held before the call, the sum is -7 +
      // 4294967280 + 1099511627776 + 40 = 1103806595089.
      EXPECT_EQ(sum, -7 + 0xFFFFFFF0ll + (1ll << 40) + (c.inOutGiven ? 40 : 0));
    }
  }
}

TEST_F(CrossApartment, CallsFromManyThreadsRunOneAtATimeOnTheServerThread) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t)
    clients.emplace_back([t] {
      // Odd threads become STAs and even ones join the MTA, so both kinds of caller compete for
      // the server.
      ApartmentScope scope(t % 2 ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
      ComPtr<ITestCalls> object = connect();
      ASSERT_TRUE(object);
      for (int i = 0; i < kCalls; ++i) ASSERT_EQ(object->Work(), S_OK);
    });
  for (auto& c : clients) c.join();
  ComPtr<ITestCalls> object = connect();
  LONG live = 0, maxConcurrent = 0, offThread = 0, pid = 0;
  ASSERT_EQ(object->Stats(&live, &maxConcurrent, &offThread, &pid), S_OK);
  // The four threads made 4 * 25 = 100 calls. A maximum of exactly 1 shows that calls were counted
  // and that no two overlapped.
  EXPECT_EQ(maxConcurrent, 1);
  EXPECT_EQ(offThread, 0);
}

TEST_F(CrossApartment, ACallArrivesWhileTheServerThreadWaitsInAnotherCall) {
  ComPtr<ITestCalls> waiter = connect();
  HRESULT waited = E_FAIL;
  std::thread first([&] {
    // Joins the same multithreaded apartment as the fixture's thread, so it may use waiter
    // directly, without marshalling it.
    ApartmentScope scope(COINIT_MULTITHREADED);
    waited = waiter->WaitForSignal(60000);  // S_FALSE only if the signal never got in
  });
  ComPtr<ITestCalls> signaller = connect();
  EXPECT_EQ(signaller->Signal(), S_OK);  // runs on the server thread inside WaitForSignal
  first.join();
  EXPECT_EQ(waited, S_OK);
}

TEST_F(CrossApartment, TheServerSeesTheCallersRealProcessAndUser) {
  ComPtr<ITestCalls> object = connect();
  LONG pid = 0, uid = -1;
  ASSERT_EQ(object->Caller(&pid, &uid), S_OK);
  // Client and server are threads of one process here, so the expected ids are the test's own.
  EXPECT_EQ(pid, static_cast<LONG>(::getpid()));
  EXPECT_EQ(uid, static_cast<LONG>(::getuid()));
}

TEST_F(CrossApartment, ReleasingTheLastProxyReleasesTheServerObject) {
  // Holds an object of its own throughout, so the count can still be asked for after the other one
  // is gone.
  ComPtr<ITestCalls> observer = connect();
  ComPtr<ITestCalls> other = connect();
  ComPtr<IUnknown> sameObject;
  ASSERT_EQ(other.queryInterface(IID_IUnknown, sameObject), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(other.queryInterface(IID_IDispatch, dispatch), E_NOINTERFACE) << "no proxy/stub for IDispatch itself";
  // Two objects, although there are three pointers: other and sameObject refer to the same one.
  EXPECT_EQ(liveObjects(observer), 2);
  other.reset();
  EXPECT_EQ(liveObjects(observer), 2) << "another proxy of the object still holds it";
  sameObject.reset();
  // Waits for the count to fall and does not read it once, so the test does not depend on how soon
  // the server handles the release. The 1 that remains is the observer's object.
  EXPECT_EQ(observer->WaitForLiveObjects(1, 60000), S_OK);
}

TEST_F(CrossApartment, DamagedFramesGetFailuresAndTheServerGoesOn) {
  ComPtr<ITestCalls> observer = connect();
  const auto path = classObjectSocketPath(comtest::CLSID_TestServer);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"zero length", {0, 0, 0, 0}},
      {"length beyond the limit", {0xFF, 0xFF, 0xFF, 0x7F, 1}},
      {"body shorter than its header", {2, 0, 0, 0, 1, 0}},
      {"unknown kind", {5, 0, 0, 0, 0x42, 1, 0, 0, 0}},
      {"call for an object never created", {37, 0, 0, 0, 2, 9, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
      {"truncated create", {3, 0, 0, 0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Connects to the class's socket without a proxy, so the bytes reach the server exactly as
    // written in the table.
    const int fd = plat::connectSocket(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Without MSG_NOSIGNAL, a server that has already closed the connection would end the test
    // process with SIGPIPE.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    // Whatever comes back is a reply header with a failure, or nothing.
    std::uint8_t reply[64];
    // MSG_WAITALL collects a reply that arrives in pieces. A shorter one is returned when the
    // server closes its end.
    const ssize_t n = ::recv(fd, reply, sizeof(reply), MSG_WAITALL);
    // The result code is read from offset 9 and takes 4 bytes, so 13 bytes is the least that holds
    // it. It is copied with memcpy because that offset is not aligned. Shorter answers are
    // accepted as no reply.
    if (n >= 13) {
      HRESULT hr = 0;
      std::memcpy(&hr, reply + 9, 4);
      EXPECT_TRUE(FAILED(hr));
    }
    ::close(fd);
  }
  // The observer connected before the damaged frames were sent, and its call is still answered, so
  // they harmed neither the server nor its other connections.
  EXPECT_GE(liveObjects(observer), 1);
}

TEST_F(CrossApartment, CallsFailWhenTheServerApartmentEnds) {
  ComPtr<ITestCalls> object = connect();
  ASSERT_EQ(object->Work(), S_OK);
  // Joins the thread, so its apartment has ended and its objects are disconnected before the next
  // call is made.
  m_server.stop();
  EXPECT_EQ(object->Work(), RPC_E_DISCONNECTED);
  // The second call shows that the disconnection lasts and is not used up by the first failure.
  EXPECT_EQ(object->Work(), RPC_E_DISCONNECTED);
  void* fresh = nullptr;
  // The registration ended with the apartment and no server program is registered to start
  // instead, so the class counts as unknown.
  EXPECT_EQ(createInstance(comtest::CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, comtest::IID_ITestCalls, &fresh),
            REGDB_E_CLASSNOTREG);
}
