// The module object against a recording service: its own refusals, the scanner list,
// connecting (process id, then the connect code), and the forwarding of locks, control
// codes and reads with their arguments and the service's answers.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "common/ClassIds.h"
#include "inproc/InProcModule.h"
#include "inproc/tests/InProcObjectTest.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/Variant.h"
#include "testsupport/MachineRoot.h"

namespace {

using inproctest::ServiceCall;

// The connect document the module object reads its class identity from. No braces are written here
// because guidToString already supplies them.
std::u16string ConnectXml(const CLSID& clsid) { return u"<HAL_CLSID>" + plat::guidToString(clsid) + u"</HAL_CLSID>"; }

// The kernel's thread number, which names the directory under /proc/self/task that ThreadSleeps
// reads. A std::thread id would not find that directory.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread of this process is asleep (blocked), from its state in /proc.
bool ThreadSleeps(pid_t tid) {
  // A thread that has already ended has no such file. The text then stays empty and the answer is
  // false.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');  // the state follows the command name in parentheses
  // The command name may itself hold a closing parenthesis, so the last one counts. In "12 (a) b)
  // S 1" the state is two characters past it, after the space. Only S counts as asleep; a running
  // thread (R) or one in uninterruptible wait (D) does not.
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

// Fixture whose helpers call the module object's raw methods directly, with valid out arguments,
// so that a test states only what it varies. Tests that need a null argument or their own status
// call the raw methods themselves.
class ServiceForwarding : public inproctest::InProcObjectTest<3> {
 protected:
  // Sends one control code with two empty buffers. They are passed by address because a null
  // buffer is refused with E_FAIL before anything else is looked at. Without xml the text goes in
  // as a null BSTR, not as an empty one.
  HRESULT control(LONG cc, const std::u16string* xml = nullptr, std::u16string* out = nullptr) {
    CComBSTR in;
    if (xml) in = std::u16string_view(*xml);
    BSTR xmlOut = nullptr;
    plat::com::Variant a, b;
    const HRESULT hr = module().raw_Control(cc, in.m_str, &xmlOut, &a, &b);
    // The text is copied out before the BSTR is freed, since the view only points into it. This
    // helper owns what the call returned.
    if (out) *out = std::u16string(plat::bstrView(xmlOut));
    plat::bstrFree(xmlOut);
    return hr;
  }
  // The default class is the one the recording service answers for. Its neighbour in the table has
  // no server, which the activation failure test relies on.
  HRESULT connect(const CLSID& clsid = kPLXHALFL5180Classes[kServiceDigit]) {
    const std::u16string xml = ConnectXml(clsid);
    return control(PLXHAL_CC_CONNECT, &xml);
  }
  // Sets the mark that reads and unlocks depend on. The status is thrown away but must be given,
  // as a null one is refused with E_INVALIDARG.
  HRESULT lock() {
    LONG status = -1;
    return module().raw_LockScanner(1234, &status, 500);
  }
};

TEST_F(ServiceForwarding, ScannerListNamesTheTenServiceClassesWithoutAConnection) {
  std::u16string list;
  ASSERT_EQ(control(PLXHAL_CC_GET_SCANNERS, nullptr, &list), S_OK);
  // The list is a single line: 31 spaces stand before each of the ten entries and once more before
  // the closing tag.
  const std::u16string gap(31, u' ');
  std::u16string expected = u"<HALIDList ScannerModel=\"FL5180\">";
  // The ID is one character made from the index, which works for 0 to 9 only.
  for (int i = 0; i < 10; ++i)
    expected += gap + u"<HALGUID ID=\"" + std::u16string(1, char16_t(u'0' + i)) + u"\">" +
                plat::guidToString(kPLXHALFL5180Classes[i]) + u"</HALGUID>";
  expected += gap + u"</HALIDList>";
  EXPECT_EQ(list, expected);
  // Catches braces written around an identity that already has its own.
  EXPECT_EQ(list.find(u"{{"), std::u16string::npos);
  // The module answers this code from its own table: nothing is forwarded and no service object is
  // made.
  EXPECT_TRUE(service.calls().empty());
  EXPECT_EQ(service.objectsCreated(), 0);
}

TEST_F(ServiceForwarding, RefusesLocallyWhileUnconnected) {
  // Each case is a callable, so that calls with different signatures fit one table with their
  // expected answers.
  struct Case {
    const char* what;
    std::function<HRESULT(CPLXHALScannerInProc&)> call;
    HRESULT expected;
  };
  LONG status = 0;
  BSTR out = nullptr;
  plat::com::Variant a, b;
  // The cases also fix the order of the checks. A zero process id or null status gives
  // E_INVALIDARG even though the service is missing too, and a read without the mark is refused
  // for the mark although boundary 7 is also out of range. Operation 35 (0x23) is the first above
  // the forwarded range of 1 to 34, and 0x8000000E is operation 14 with bit 31 set.
  const Case cases[] = {
      {"lock with process id 0", [&](auto& m) { return m.raw_LockScanner(0, &status, 10); }, E_INVALIDARG},
      {"lock without status", [&](auto& m) { return m.raw_LockScanner(7, nullptr, 10); }, E_INVALIDARG},
      {"lock without service", [&](auto& m) { return m.raw_LockScanner(7, &status, 10); }, E_NOTIMPL},
      {"unlock without status", [&](auto& m) { return m.raw_UnlockScanner(nullptr); }, E_INVALIDARG},
      {"read with bad boundary before lock", [&](auto& m) { return m.raw_Read(nullptr, nullptr, 7); },
       PLXHAL_E_LOCK_REQUIRED},
      {"control without out text", [&](auto& m) { return m.raw_Control(4, nullptr, nullptr, &a, &b); }, E_FAIL},
      {"control without buffer in", [&](auto& m) { return m.raw_Control(4, nullptr, &out, nullptr, &b); }, E_FAIL},
      {"control without buffer out", [&](auto& m) { return m.raw_Control(4, nullptr, &out, &a, nullptr); }, E_FAIL},
      {"bits 31 and 30", [&](auto& m) { return m.raw_Control(LONG(0xC000000E), nullptr, &out, &a, &b); }, E_NOTIMPL},
      {"bit 31 without service", [&](auto& m) { return m.raw_Control(LONG(0x8000000E), nullptr, &out, &a, &b); },
       E_FAIL},
      {"operation 35", [&](auto& m) { return m.raw_Control(0x23, nullptr, &out, &a, &b); }, E_NOTIMPL},
      {"operation 255", [&](auto& m) { return m.raw_Control(0xFF, nullptr, &out, &a, &b); }, E_NOTIMPL},
      {"forwarded code without service", [&](auto& m) { return m.raw_Control(4, nullptr, &out, &a, &b); }, E_NOTIMPL},
      {"disconnect without service", [&](auto& m) { return m.raw_Control(15, nullptr, &out, &a, &b); }, E_NOTIMPL},
  };
  // All cases run in order on the same object, so a refused call that changed its state would show
  // in a later one, and in the unlock after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(module()), c.expected);
  }
  // The lock attempt without a service set no mark: unlock is refused for the mark.
  EXPECT_EQ(module().raw_UnlockScanner(&status), E_FAIL);
  // No refusal may hand out text: every case that passes the out pointer shares this one variable.
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(service.calls().empty());
  EXPECT_TRUE(logged(u"NULL argument error"));
  EXPECT_TRUE(logged(u"No HAL Service opened"));
}

TEST_F(ServiceForwarding, ConnectSendsTheProcessIdThenForwardsTheConnectCode) {
  const std::u16string xml = ConnectXml(kPLXHALFL5180Classes[kServiceDigit]);
  ASSERT_EQ(connect(), S_OK);
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Control");
  EXPECT_EQ(calls[0].code, PLXHAL_CC_SET_PROCESS_ID);
  // The process id travels as a VT_UI4 value in the in-buffer, without XML and with the out-buffer
  // left empty.
  EXPECT_FALSE(calls[0].hasXmlIn);
  EXPECT_EQ(calls[0].bufInType, VT_UI4);
  // The module object runs inside its caller, so the id it sends is this test process's own.
  EXPECT_EQ(calls[0].bufInValue, plat::currentProcessId());
  EXPECT_EQ(calls[0].bufOutType, VT_EMPTY);
  EXPECT_EQ(calls[1].code, PLXHAL_CC_CONNECT);
  EXPECT_EQ(calls[1].xmlIn, xml);
  EXPECT_EQ(service.objectsCreated(), 1);
  EXPECT_TRUE(logged(u"HAL Service Opened - \"" + plat::guidToString(kPLXHALFL5180Classes[kServiceDigit]) + u"\""));
}

TEST_F(ServiceForwarding, ConnectPassesTheServiceAnswerOn) {
  // Only the first round makes the service object and sends the process id; the later rounds
  // forward the connect code alone. ERROR_BUSY is a positive number, so FAILED() is false for it,
  // yet it must come back unchanged and not as S_OK. E_FAIL is the 0x80004005 in the log line
  // below.
  for (HRESULT answer : {ERROR_BUSY, PLXHAL_LLD_FAILED, E_FAIL}) {
    SCOPED_TRACE(answer);
    service.answerControl(PLXHAL_CC_CONNECT, answer);
    EXPECT_EQ(connect(), answer);
  }
  EXPECT_TRUE(logged(u"CPLXHALScannerInProc::raw_Control HAL Service threw exception 0x80004005 on Control"));
}

TEST_F(ServiceForwarding, SecondConnectForwardsOnlyTheConnectCode) {
  ASSERT_EQ(connect(), S_OK);
  ASSERT_EQ(connect(), S_OK);
  const auto calls = service.calls();
  // One process id and two connect codes: the second connect finds the service already open and
  // reuses it.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code, PLXHAL_CC_SET_PROCESS_ID);
  EXPECT_EQ(calls[1].code, PLXHAL_CC_CONNECT);
  EXPECT_EQ(calls[2].code, PLXHAL_CC_CONNECT);
  EXPECT_EQ(service.objectsCreated(), 1);
}

TEST_F(ServiceForwarding, ConnectWithoutAClassIdentityLeavesTheObjectUnconnected) {
  struct Case {
    std::u16string xml;
    bool nullText;
    const char16_t* line;
  };
  // The first two cases fail as XML (no text at all, then an unclosed element), the other three as
  // a class identity. The last one shows that the whole text must be an identity: a correct one
  // followed by a single x is refused.
  const Case cases[] = {
      {u"", true, u"Couldn't create an IXMLObj"},
      {u"<HAL_CLSID>{4C545801-0BF1", false, u"Couldn't create an IXMLObj"},
      {u"<HAL_CLSID>not a class</HAL_CLSID>", false, u"Couldn't parse a CLSID from XML"},
      {u"<HAL_CLSID></HAL_CLSID>", false, u"Couldn't parse a CLSID from XML"},
      {u"<HAL_CLSID>{4C545801-0BF1-4ACC-AAFF-529746787B33}x</HAL_CLSID>", false, u"Couldn't parse a CLSID from XML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::toUtf8(c.xml));
    // Several cases expect the same log line, so the log is emptied first. Otherwise a line left
    // by an earlier case would satisfy this one.
    sink.sink->clear();
    EXPECT_EQ(control(PLXHAL_CC_CONNECT, c.nullText ? nullptr : &c.xml), E_FAIL);
    EXPECT_TRUE(logged(c.line));
    EXPECT_FALSE(module().IsConnected());
  }
  // After all the failed connects a code that would be forwarded still finds no service.
  EXPECT_EQ(control(PLXHAL_CC_INFO), E_NOTIMPL);
  EXPECT_TRUE(service.calls().empty());
}

TEST_F(ServiceForwarding, ConnectToAClassWithoutServerReturnsTheActivationFailure) {
  // The next class in the table has no server registered. The table has ten entries, so
  // kServiceDigit must stay below 9 for this index to be valid.
  const HRESULT hr = connect(kPLXHALFL5180Classes[kServiceDigit + 1]);
  // The exact code comes from the activation call, so only failure is asked for.
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(module().IsConnected());
  EXPECT_TRUE(logged(u"Couldn't CoCreate a \"" + plat::guidToString(kPLXHALFL5180Classes[kServiceDigit + 1]) + u"\""));
}

TEST_F(ServiceForwarding, RefusedProcessIdIsReturnedAndTheServiceStaysConnected) {
  service.answerControl(PLXHAL_CC_SET_PROCESS_ID, E_FAIL);
  EXPECT_EQ(connect(), E_FAIL);
  EXPECT_TRUE(module().IsConnected());
  // The connect code is not sent once the process id has been refused, so the service saw one
  // call.
  ASSERT_EQ(service.calls().size(), 1u);
  EXPECT_TRUE(logged(u"Couldn't CoCreate a \"" + plat::guidToString(kPLXHALFL5180Classes[kServiceDigit]) + u"\""));
  // The service object was kept, so the next code is forwarded without another connect.
  EXPECT_EQ(control(PLXHAL_CC_INFO), S_OK);
  EXPECT_EQ(service.callsOf("Control").back().code, PLXHAL_CC_INFO);
}

TEST_F(ServiceForwarding, ForwardsEveryOtherCodeUnchangedWithTheServiceAnswer) {
  ASSERT_EQ(connect(), S_OK);
  struct Case {
    LONG cc;
    HRESULT answer;
  };
  std::vector<Case> cases;
  // Bits 8 to 23 are filled to show that the whole code word arrives, not just the operation in
  // bits 0 to 7. Operation 5, for example, is sent as 0x00ABCD05. The connect code is left out
  // because the module reads its XML.
  for (LONG op = 1; op <= 34; ++op)
    if (op != PLXHAL_CC_CONNECT) cases.push_back({op | 0x00ABCD00, S_OK});
  cases.push_back({PLXHAL_CC_SET_CURRENT, ERROR_BUSY});
  cases.push_back({PLXHAL_CC_RESET_HARDWARE, PLXHAL_LLD_FAILED});
  cases.push_back({PLXHAL_CC_DISCONNECT, E_FAIL});
  // With a service, bit 31 no longer leads to a refusal: the same 0x8000000E gave E_FAIL while
  // unconnected.
  cases.push_back({LONG(0x8000000E), S_OK});
  // Operation 0x42 (66) lies above 34, where a plain code is refused, but with bit 31 set it is
  // forwarded.
  cases.push_back({LONG(0x80000042), E_ACCESSDENIED});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cc);
    // The service keeps its scripted answers by operation, so the upper bits are masked off here
    // while the code itself is sent whole.
    service.answerControl(c.cc & 0xFF, c.answer);
    const std::u16string xml = u"<x/>";
    EXPECT_EQ(control(c.cc, &xml), c.answer);
    const ServiceCall last = service.calls().back();
    EXPECT_EQ(last.code, c.cc);
    EXPECT_EQ(last.xmlIn, xml);
    // A scripted answer stays until it is replaced, so it is put back to S_OK and no failure
    // outlives its case.
    service.answerControl(c.cc & 0xFF, S_OK);
  }
  EXPECT_TRUE(logged(u"CPLXHALScannerInProc::raw_Control HAL Service threw exception 0x80070005 on Control"));
  // The disconnect code keeps the service object.
  EXPECT_TRUE(module().IsConnected());
  EXPECT_EQ(service.objectsCreated(), 1);
}

TEST_F(ServiceForwarding, LockAndUnlockAreForwardedAndTheMarkFollowsTheAttempts) {
  ASSERT_EQ(connect(), S_OK);
  // Starts at -1 so that the 0 checked after the call proves the status was written, even with a
  // busy answer.
  LONG status = -1;
  service.answer("LockScanner", ERROR_BUSY);
  EXPECT_EQ(module().raw_LockScanner(0x4D2, &status, 2500), ERROR_BUSY);
  EXPECT_EQ(status, 0);
  const auto locks = service.callsOf("LockScanner");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0].code, 0x4D2);
  EXPECT_EQ(locks[0].timeout, 2500u);
  // The busy answer still set the mark: unlock is forwarded, once.
  EXPECT_EQ(module().raw_UnlockScanner(&status), S_OK);
  // The first unlock cleared the mark, so the second is refused by the module and never reaches
  // the service.
  EXPECT_EQ(module().raw_UnlockScanner(&status), E_FAIL);
  EXPECT_EQ(service.callsOf("UnlockScanner").size(), 1u);

  service.answer("LockScanner", E_FAIL);
  // A lock that fails outright sets the mark as well: the unlock after it reaches the service and
  // brings back the service's own E_UNEXPECTED, not the module's E_FAIL.
  EXPECT_EQ(module().raw_LockScanner(1, &status, 0), E_FAIL);
  EXPECT_TRUE(logged(u"CPLXHALScannerInProc::raw_LockScanner HAL Service threw exception 0x80004005 on LockScanner"));
  service.answer("UnlockScanner", E_UNEXPECTED);
  EXPECT_EQ(module().raw_UnlockScanner(&status), E_UNEXPECTED);
  EXPECT_TRUE(
      logged(u"CPLXHALScannerInProc::raw_UnlockScanner HAL Service threw exception 0x8000FFFF on UnlockScanner"));
  EXPECT_TRUE(logged(u"LockScanner Entered"));
  EXPECT_TRUE(logged(u"UnlockScanner Exit. [0x00000000]"));
}

TEST_F(ServiceForwarding, ReadsNeedTheMarkAValidBoundaryAndAService) {
  // Before any lock attempt the missing mark decides, although boundary 3 is valid.
  EXPECT_EQ(module().raw_Read(nullptr, nullptr, 3), PLXHAL_E_LOCK_REQUIRED);
  ASSERT_EQ(connect(), S_OK);
  ASSERT_EQ(lock(), S_OK);
  // Valid boundaries are 1 to 6. The values just outside each end, and a negative one, are refused
  // by the module, so the service records no read.
  for (LONG boundary : {0, 7, -1}) EXPECT_EQ(module().raw_Read(nullptr, nullptr, boundary), PLXHAL_E_SESSION_LEVEL);
  EXPECT_TRUE(service.callsOf("Read").empty());

  CComBSTR raster(u"Raster1"), meta(u"None");
  for (LONG boundary = 1; boundary <= 6; ++boundary) {
    SCOPED_TRACE(boundary);
    EXPECT_EQ(module().raw_Read(raster.m_str, meta.m_str, boundary), S_OK);
    const ServiceCall last = service.calls().back();
    EXPECT_EQ(last.method, "Read");
    EXPECT_EQ(last.code, boundary);
    EXPECT_EQ(last.xmlIn, u"Raster1");
    EXPECT_EQ(last.meta, u"None");
  }
  // The service answers with the same code the module uses for a bad boundary. Boundary 3 is
  // valid, and the log line with 0xE0010007 shows that this time the answer came from the service.
  service.answer("Read", PLXHAL_E_SESSION_LEVEL);
  EXPECT_EQ(module().raw_Read(raster.m_str, meta.m_str, 3), PLXHAL_E_SESSION_LEVEL);
  EXPECT_TRUE(logged(u"CPLXHALScannerInProc::raw_Read HAL Service threw exception 0xE0010007 on Read"));
  service.answer("Read", PLXHAL_LLD_FAILED);
  EXPECT_EQ(module().raw_Read(raster.m_str, meta.m_str, 3), PLXHAL_LLD_FAILED);
}

TEST_F(ServiceForwarding, InterfacesOfTheClassReachTheSameObject) {
  IUnknown* inner = object->InnerUnknown();
  plat::com::ComPtr<IPLXHAL> hal;
  plat::com::ComPtr<plat::plx::IPLXModule> pipeline;
  plat::com::ComPtr<plat::plx::IPLXMemMgr> memory;
  plat::com::ComPtr<plat::plx::IPLXUIModule> ui;
  plat::com::ComPtr<IDispatch> dispatch;
  ASSERT_EQ(inner->QueryInterface(IID_IPLXHAL, hal.putVoid()), S_OK);
  ASSERT_EQ(inner->QueryInterface(plat::plx::IID_IPLXModule, pipeline.putVoid()), S_OK);
  ASSERT_EQ(inner->QueryInterface(plat::plx::IID_IPLXMemMgr, memory.putVoid()), S_OK);
  ASSERT_EQ(inner->QueryInterface(plat::plx::IID_IPLXUIModule, ui.putVoid()), S_OK);
  ASSERT_EQ(inner->QueryInterface(IID_IDispatch, dispatch.putVoid()), S_OK);
  // Both sides are brought to IDispatch before they are compared, because pointers to different
  // bases of one object may differ in value.
  EXPECT_EQ(static_cast<void*>(dispatch.get()), static_cast<void*>(static_cast<IDispatch*>(hal.get())));
  EXPECT_EQ(object->Scanner().GetMemMgr(), memory.get());

  // Connect through IPLXHAL, then control through IPLXModule: the same connection.
  CComBSTR xml(ConnectXml(kPLXHALFL5180Classes[kServiceDigit]));
  BSTR out = nullptr;
  plat::com::Variant a, b;
  ASSERT_EQ(hal->Control(PLXHAL_CC_CONNECT, xml.m_str, &out, &a, &b), S_OK);
  EXPECT_EQ(pipeline->Control(PLXHAL_CC_INFO, nullptr, &out, &a, &b), S_OK);
  EXPECT_EQ(service.calls().back().code, PLXHAL_CC_INFO);
  LONG status = 0;
  EXPECT_EQ(hal->LockScanner(5, &status, 1), S_OK);
  // Boundary 9 gets as far as the boundary check only because the lock just above set the mark.
  // Without it the answer would be PLXHAL_E_LOCK_REQUIRED.
  EXPECT_EQ(hal->Read(nullptr, nullptr, 9), PLXHAL_E_SESSION_LEVEL);
  EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
  plat::com::ComPtr<IUnknown> unknown;
  // COM identity: asking any interface for IUnknown must give the same pointer, here the object's
  // inner one.
  ASSERT_EQ(ui->QueryInterface(IID_IUnknown, unknown.putVoid()), S_OK);
  EXPECT_EQ(unknown.get(), inner);
}

TEST_F(ServiceForwarding, ConstructionAndDestructionAreLogged) {
  EXPECT_TRUE(logged(u"ctor<FL5180IP> Entered."));
  // The fixture's own object is still alive, so the destructor line can only come from the second
  // object made below.
  EXPECT_FALSE(logged(u"~ctor(FL5180IP)"));
  auto* other = new CPLXHALFL5180InProc(nullptr);
  // The pair takes the reference count to one and back to zero, at which the object deletes
  // itself. A delete here would destroy it twice.
  other->InnerUnknown()->AddRef();
  other->InnerUnknown()->Release();
  EXPECT_TRUE(logged(u"~ctor(FL5180IP)"));
}

TEST_F(ServiceForwarding, ConcurrentLocksAndUnlocksKeepTheMarkConsistent) {
  ASSERT_EQ(connect(), S_OK);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> forwardedUnlocks{0}, refusedUnlocks{0}, otherResults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      CComBSTR raster(u"R"), meta(u"None");
      for (int i = 0; i < kRounds; ++i) {
        // One mark is shared by all threads, so a round's read and unlock may find that another
        // thread's unlock has already cleared it. If A and B both lock and A unlocks first, B's
        // unlock is refused with E_FAIL. Both outcomes are correct; anything else counts as
        // otherResults.
        LONG status = 0;
        if (module().raw_LockScanner(100 + t, &status, 10) != S_OK) ++otherResults;
        const HRESULT read = module().raw_Read(raster.m_str, meta.m_str, 3);
        if (read != S_OK && read != PLXHAL_E_LOCK_REQUIRED) ++otherResults;
        const HRESULT hr = module().raw_UnlockScanner(&status);
        if (hr == S_OK) {
          ++forwardedUnlocks;
        } else if (hr == E_FAIL) {
          ++refusedUnlocks;
        } else {
          ++otherResults;
        }
      }
    });
  for (auto& t : threads) t.join();
  // The lock guard lets one lock or unlock into the service at a time.
  EXPECT_EQ(service.mostLocksInFlight(), 1);
  EXPECT_EQ(otherResults, 0);
  // Each of the 4 x 50 = 200 rounds tries one unlock, which is either forwarded or refused.
  EXPECT_EQ(forwardedUnlocks + refusedUnlocks, kThreads * kRounds);
  EXPECT_EQ(service.callsOf("LockScanner").size(), std::size_t(kThreads * kRounds));
  // Only unlocks that found the mark may reach the service.
  EXPECT_EQ(service.callsOf("UnlockScanner").size(), std::size_t(forwardedUnlocks));
  // The very first unlock always finds the mark, since its own thread has just locked and nothing
  // has cleared it yet.
  EXPECT_GE(forwardedUnlocks, 1);
}

TEST_F(ServiceForwarding, ControlCodesAreForwardedWhileALockIsPending) {
  ASSERT_EQ(connect(), S_OK);
  service.holdLocks();
  HRESULT locked = E_UNEXPECTED;
  std::thread locker([&] {
    LONG status = -1;
    locked = module().raw_LockScanner(77, &status, 60000);
  });
  // Goes on only when the lock is inside the service. Otherwise the calls below might run before
  // it and prove nothing.
  ASSERT_TRUE(service.waitForHeldLock());
  // The cancel code, another forwarded code and a read reach the service meanwhile.
  EXPECT_EQ(control(PLXHAL_CC_CANCEL_OPERATION), S_OK);
  EXPECT_EQ(control(PLXHAL_CC_INFO), S_OK);
  CComBSTR raster(u"R"), meta(u"None");
  // The read is let through while the lock is still unanswered, so the mark is set before the
  // service replies.
  EXPECT_EQ(module().raw_Read(raster.m_str, meta.m_str, 3), S_OK);
  EXPECT_EQ(service.callsOf("Read").size(), 1u);
  EXPECT_TRUE(module().IsConnected());
  EXPECT_FALSE(service.lockWaitRanOut());  // all of it while the lock was still held
  // The release must come before the join, or the join would last until the service's fallback
  // wait ran out.
  service.releaseLocks();
  locker.join();
  EXPECT_EQ(locked, S_OK);
  EXPECT_FALSE(service.lockWaitRanOut());
  const auto controls = service.callsOf("Control");
  // The process id and connect code from the connect, then the cancel and info codes.
  ASSERT_GE(controls.size(), 4u);
  EXPECT_EQ(controls[controls.size() - 2].code, PLXHAL_CC_CANCEL_OPERATION);
  EXPECT_EQ(controls.back().code, PLXHAL_CC_INFO);
  // The held lock arrived first but is recorded last, which shows that the other calls overtook
  // it.
  EXPECT_EQ(service.calls().back().method, "LockScanner");
}

TEST_F(ServiceForwarding, ConcurrentConnectsCreateOneServiceObject) {
  // Set before either thread starts, so that the first creation is sure to be held.
  service.holdCreation();
  HRESULT first = E_UNEXPECTED, second = E_UNEXPECTED;
  std::thread a([&] {
    // COM is entered per thread, so each connecting thread opens its own apartment scope, and it
    // must outlast the connect.
    plat::com::ApartmentScope mta{plat::com::COINIT_MULTITHREADED};
    first = connect();
  });
  ASSERT_TRUE(service.waitForHeldCreation());
  std::atomic<pid_t> secondThread{0};
  std::atomic<bool> secondDone{false};
  std::thread b([&] {
    plat::com::ApartmentScope mta{plat::com::COINIT_MULTITHREADED};
    secondThread = ThreadId();
    second = connect();
    secondDone = true;
  });
  // The second connect either waits for the first (asleep) or reaches the service's
  // creation too, which lets both creations through.
  while (!secondDone && (secondThread == 0 || !ThreadSleeps(secondThread))) std::this_thread::yield();
  service.releaseCreation();
  a.join();
  b.join();
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(second, S_OK);
  EXPECT_EQ(service.objectsCreated(), 1);
  const auto controls = service.callsOf("Control");
  const auto count = [&](LONG code) {
    return std::count_if(controls.begin(), controls.end(), [&](const ServiceCall& c) { return c.code == code; });
  };
  // Both connects forward their connect code, but only the one that made the service object sends
  // the process id.
  EXPECT_EQ(count(PLXHAL_CC_SET_PROCESS_ID), 1);
  EXPECT_EQ(count(PLXHAL_CC_CONNECT), 2);
  ASSERT_FALSE(controls.empty());
  // The process id comes first, so the connect that waited did not slip its code in ahead of it.
  EXPECT_EQ(controls.front().code, PLXHAL_CC_SET_PROCESS_ID);
}

TEST_F(ServiceForwarding, TheModuleStaysLockedUntilAnObjectIsFullyDestroyed) {
  auto* other = new CPLXHALFL5180InProc(nullptr);
  other->InnerUnknown()->AddRef();
  const std::u16string xml = ConnectXml(kPLXHALFL5180Classes[kServiceDigit]);
  CComBSTR in(xml);
  BSTR out = nullptr;
  plat::com::Variant a, b;
  ASSERT_EQ(other->Scanner().raw_Control(PLXHAL_CC_CONNECT, in.m_str, &out, &a, &b), S_OK);
  plat::bstrFree(out);
  // Other live objects, such as the fixture's, hold the module too, so the count is compared with
  // this value and not with fixed numbers.
  const LONG whileAlive = InProcModule().GetLockCount();
  // The service object goes with the module object's members: the module is still locked then.
  LONG atServiceRelease = -1;
  // The hook runs inside the Release below, while the object is being torn down. If the count was
  // 2 alive, it must still read 2 here and 1 once Release has returned.
  service.onObjectDestroyed([&] { atServiceRelease = InProcModule().GetLockCount(); });
  other->InnerUnknown()->Release();
  // The hook refers to a local variable and the service outlives this test body, so it is removed
  // before a later destruction could call it.
  service.onObjectDestroyed(nullptr);
  EXPECT_EQ(atServiceRelease, whileAlive);
  EXPECT_EQ(InProcModule().GetLockCount(), whileAlive - 1);
  EXPECT_TRUE(logged(u"~ctor(FL5180IP)"));
}

}  // namespace
