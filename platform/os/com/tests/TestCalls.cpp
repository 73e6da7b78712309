// The test interface's proxy/stub and its server class.
#include "platform/os/com/tests/TestCalls.h"

#include <unistd.h>
#include <fstream>
#include <thread>

#include "platform/os/base/Machine.h"
#include "platform/os/base/Process.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/CallContext.h"
#include "platform/os/kernelobjects/SyncObjects.h"

namespace comtest {

using plat::com::WireReader;
using plat::com::WireWriter;

namespace {

// Carries ITestCalls calls to a remote object and implements the object that answers them. The
// proxy writes the arguments and sends them under one of these numbers; invokeTestCalls reads them
// in the same order, calls the object and writes the results for the proxy to read back.
// TestObject keeps its counts in one shared ServerState, from which tests learn about overlap,
// threads and live objects. Numbers and field order must change on both sides together: counting
// up from kMirror, kWork is 8 and kWaitForLiveObjects is 13, so a method inserted in the middle
// renumbers those after it.
enum Method : std::uint32_t {
  kMirror = 7,
  kWork,
  kStats,
  kCaller,
  kWaitForSignal,
  kSignal,
  kWaitForLiveObjects,
};

class TestCallsProxy final : public plat::com::DispatchProxy<ITestCalls> {
 public:
  explicit TestCallsProxy(std::shared_ptr<plat::com::RemoteObject> remote)
      : DispatchProxy<ITestCalls>(std::move(remote), IID_ITestCalls) {}

  HRESULT Mirror(LONG i32, DWORD u32, LONGLONG i64, BSTR text, VARIANT* in, BSTR* textOut, VARIANT* inOut,
                 LONGLONG* sum) override {
    WireWriter args;
    args.putI32(i32);
    args.putU32(u32);
    args.putI64(i64);
    args.putBstr(text);
    args.putOptionalVariant(in);
    // Only whether the pointer was given is sent, so that the server can pass null exactly where
    // the caller did.
    args.putPresent(textOut != nullptr);
    args.putOptionalVariant(inOut);
    args.putPresent(sum != nullptr);
    WireReader reply;
    const HRESULT hr = call(kMirror, args, reply);
    if (!reply.ok()) return hr;
    // The reply holds just the outputs that were asked for, in the order text, variant, sum. These
    // conditions must match those under which invokeTestCalls writes them.
    if (textOut) reply.getBstr(*textOut);
    if (inOut) reply.getVariant(*inOut);
    if (sum) reply.getI64(*sum);
    // The reads above are not checked one by one; finish() gives the single verdict on the reply.
    return reply.finish() ? hr : RPC_E_INVALID_DATA;
  }

  HRESULT Work() override { return simple(kWork, {}); }

  HRESULT Stats(LONG* liveObjects, LONG* maxConcurrent, LONG* offThreadCalls, LONG* serverPid) override {
    WireWriter args;
    WireReader reply;
    const HRESULT hr = call(kStats, args, reply);
    if (!reply.ok()) return hr;
    // Values are decoded into locals first, so a malformed reply leaves the caller's variables
    // untouched. Their order is that of the server's Stats arguments.
    LONG values[4] = {};
    for (LONG& v : values) reply.getI32(v);
    if (!reply.finish()) return RPC_E_INVALID_DATA;
    if (liveObjects) *liveObjects = values[0];
    if (maxConcurrent) *maxConcurrent = values[1];
    if (offThreadCalls) *offThreadCalls = values[2];
    if (serverPid) *serverPid = values[3];
    return hr;
  }

  HRESULT Caller(LONG* pid, LONG* uid) override {
    WireWriter args;
    WireReader reply;
    const HRESULT hr = call(kCaller, args, reply);
    if (!reply.ok()) return hr;
    LONG p = 0, u = 0;
    reply.getI32(p);
    reply.getI32(u);
    if (!reply.finish()) return RPC_E_INVALID_DATA;
    if (pid) *pid = p;
    if (uid) *uid = u;
    return hr;
  }

  HRESULT WaitForSignal(DWORD timeoutMs) override {
    WireWriter args;
    args.putU32(timeoutMs);
    return simple(kWaitForSignal, args);
  }
  HRESULT Signal() override { return simple(kSignal, {}); }
  HRESULT WaitForLiveObjects(LONG count, DWORD timeoutMs) override {
    WireWriter args;
    args.putI32(count);
    args.putU32(timeoutMs);
    return simple(kWaitForLiveObjects, args);
  }

 private:
  // For methods whose only result is the HRESULT. Success codes such as S_FALSE from a timed-out
  // wait pass through unchanged, and the reply must still finish properly.
  HRESULT simple(std::uint32_t method, const WireWriter& args) {
    WireReader reply;
    const HRESULT hr = call(method, args, reply);
    if (!reply.ok()) return hr;
    return reply.finish() ? hr : RPC_E_INVALID_DATA;
  }
};

HRESULT invokeTestCalls(IUnknown* object, std::uint32_t method, WireReader& args, WireWriter& reply) {
  // The cast is unchecked, so the object must be the pointer handed out for ITestCalls.
  auto* target = static_cast<ITestCalls*>(object);
  switch (method) {
    case kMirror: {
      LONG i32 = 0;
      DWORD u32 = 0;
      LONGLONG i64 = 0;
      CComBSTR text;
      plat::com::Variant in, inOut;
      bool hasIn = false, wantText = false, hasInOut = false, wantSum = false;
      // Reads in the order the proxy wrote and stops at the first failure, so the object is never
      // called with partly read arguments.
      if (!args.getI32(i32) || !args.getU32(u32) || !args.getI64(i64) || !args.getBstr(text) ||
          !args.getOptionalVariant(hasIn, in) || !args.getPresent(wantText) ||
          !args.getOptionalVariant(hasInOut, inOut) || !args.getPresent(wantSum) || !args.finish())
        return RPC_E_INVALID_DATA;
      BSTR textOut = nullptr;
      LONGLONG sum = 0;
      const HRESULT hr = target->Mirror(i32, u32, i64, text, hasIn ? &in : nullptr, wantText ? &textOut : nullptr,
                                        hasInOut ? &inOut : nullptr, wantSum ? &sum : nullptr);
      if (wantText) reply.putBstr(textOut);
      // The text belongs to this function once Mirror returns, and is freed after it has been
      // written to the reply. It stays null when no text was wanted.
      plat::bstrFree(textOut);
      if (hasInOut) reply.putVariant(inOut);
      if (wantSum) reply.putI64(sum);
      return hr;
    }
    case kWork:
      return args.finish() ? target->Work() : RPC_E_INVALID_DATA;
    case kStats: {
      if (!args.finish()) return RPC_E_INVALID_DATA;
      LONG values[4] = {};
      const HRESULT hr = target->Stats(&values[0], &values[1], &values[2], &values[3]);
      // Written even when the call failed, because the proxy reads four values whatever the
      // HRESULT says.
      for (LONG v : values) reply.putI32(v);
      return hr;
    }
    case kCaller: {
      if (!args.finish()) return RPC_E_INVALID_DATA;
      LONG pid = 0, uid = 0;
      const HRESULT hr = target->Caller(&pid, &uid);
      // When the identity lookup fails, Caller returns before setting either value, and zeros are
      // sent.
      reply.putI32(pid);
      reply.putI32(uid);
      return hr;
    }
    case kWaitForSignal: {
      DWORD timeout = 0;
      if (!args.getU32(timeout) || !args.finish()) return RPC_E_INVALID_DATA;
      return target->WaitForSignal(timeout);
    }
    case kSignal:
      return args.finish() ? target->Signal() : RPC_E_INVALID_DATA;
    case kWaitForLiveObjects: {
      LONG count = 0;
      DWORD timeout = 0;
      if (!args.getI32(count) || !args.getU32(timeout) || !args.finish()) return RPC_E_INVALID_DATA;
      return target->WaitForLiveObjects(count, timeout);
    }
    default:
      return RPC_E_INVALID_DATA;
  }
}

// The constructor of this static object does the registering, so loading the module is enough to
// make the interface callable remotely.
const plat::com::MarshallerRegistration g_registration{
    {IID_ITestCalls, &plat::com::makeProxy<TestCallsProxy>, &invokeTestCalls}};

// ---- the server class

plat::Event& signalEvent() {
  // One event for the whole process: Signal on one object can end a WaitForSignal on another.
  static plat::Event e = plat::Event::create(false, false);
  return e;
}

class TestObject final : public plat::com::RefCounted<plat::com::EmptyDispatch<ITestCalls>> {
 public:
  TestObject() { ++serverState().liveObjects; }
  ~TestObject() override { --serverState().liveObjects; }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // All three ids yield the same pointer, which keeps the object's IUnknown identity stable.
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_ITestCalls)
      return plat::com::handOut(static_cast<ITestCalls*>(this), object);
    return E_NOINTERFACE;
  }

  HRESULT Mirror(LONG i32, DWORD u32, LONGLONG i64, BSTR text, VARIANT* in, BSTR* textOut, VARIANT* inOut,
                 LONGLONG* sum) override {
    // The return value is a set of bits naming the arguments that arrived null, 0 when none did.
    // It lets a test see that nulls survive the trip.
    HRESULT bits = 0;
    if (!text) bits |= kTextNull;
    if (!in) bits |= kInNull;
    if (!textOut) bits |= kTextOutNull;
    if (!inOut) bits |= kInOutNull;
    if (!sum) bits |= kSumNull;
    // Widening the first operand makes the whole sum 64-bit: 1 + 4294967295 + 10 gives 4294967306,
    // while adding the first two in 32 bits would wrap to 0.
    LONGLONG total = LONGLONG{i32} + u32 + i64;
    // Must come before the copy below, which replaces the incoming value of inOut.
    if (inOut && inOut->vt == VT_I4) total += inOut->lVal;
    // Copies by stored length, so text with embedded zero characters stays whole, and null stays
    // distinct from empty text.
    if (textOut) *textOut = text ? plat::bstrAllocLen(text, plat::bstrLen(text)) : nullptr;
    if (inOut && in) plat::com::variantCopy(inOut, in);
    if (sum) *sum = total;
    return bits;
  }

  HRESULT Work() override {
    ServerState& s = serverState();
    // Counts calls that run on a thread other than the recorded apartment thread.
    if (plat::currentThreadId() != s.apartmentThread.load()) ++s.offThreadCalls;
    const LONG now = ++s.active;
    LONG seen = s.maxConcurrent.load();
    // Raises the maximum without a lock. With now 3 and seen 1, if another thread stores 2 first,
    // the exchange fails, seen becomes 2 and the loop tries again; had the other thread stored 4,
    // the loop would end.
    while (now > seen && !s.maxConcurrent.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // widen the window for overlap
    --s.active;
    return S_OK;
  }

  // All four pointers must be given here. Nulls are accepted by the proxy, and invokeTestCalls
  // passes the addresses of its own values.
  HRESULT Stats(LONG* liveObjects, LONG* maxConcurrent, LONG* offThreadCalls, LONG* serverPid) override {
    ServerState& s = serverState();
    *liveObjects = s.liveObjects.load();
    *maxConcurrent = s.maxConcurrent.load();
    *offThreadCalls = s.offThreadCalls.load();
    *serverPid = static_cast<LONG>(::getpid());
    return S_OK;
  }

  HRESULT Caller(LONG* pid, LONG* uid) override {
    plat::com::CallerIdentity caller;
    const HRESULT hr = plat::com::getCallerIdentity(&caller);
    if (FAILED(hr)) return hr;
    *pid = static_cast<LONG>(caller.processId);
    *uid = static_cast<LONG>(caller.userId);
    return S_OK;
  }

  HRESULT WaitForSignal(DWORD timeoutMs) override {
    // Incoming calls are dispatched during the wait, so a Signal to the same apartment can run and
    // end it; a plain wait would block the thread that has to serve it.
    const auto r = plat::com::pumpingWait({signalEvent()}, timeoutMs);
    return r.acquired() ? S_OK : S_FALSE;
  }
  HRESULT Signal() override {
    signalEvent().set();
    return S_OK;
  }

  HRESULT WaitForLiveObjects(LONG count, DWORD timeoutMs) override {
    // Releases arrive as messages: dispatch them until few enough objects live.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Nothing sets this event, so waiting on it only dispatches messages, for up to 10 ms a round,
    // before the count and the deadline are checked again.
    plat::Event never = plat::Event::create(true, false);
    // The count is tested before the deadline, so a timeout of 0 still gives S_OK when few enough
    // objects live. The object being called counts too, which makes 1 the lowest count that can be
    // reached.
    while (serverState().liveObjects.load() > count) {
      if (std::chrono::steady_clock::now() >= deadline) return S_FALSE;
      plat::com::pumpingWait({never}, 10);
    }
    return S_OK;
  }
};

}  // namespace

ServerState& serverState() {
  static ServerState s;  // a static, not a heap object: the in-process module unloads
  return s;
}

IClassFactory* newTestFactory() {
  // The outer object is ignored by this creator; queryNew asks the new TestObject for the wanted
  // interface.
  return new plat::com::ClassObject(
      [](IUnknown*, REFIID iid, void** object) { return plat::com::queryNew(new TestObject, iid, object); });
}

// Makes the same registration as g_registration, for a program that wants to do it by an explicit
// call.
void registerTestMarshaller() {
  plat::com::registerMarshaller({IID_ITestCalls, &plat::com::makeProxy<TestCallsProxy>, &invokeTestCalls});
}

// Each entry stands for one server start, so the size tells how often a server was started. A
// missing file gives an empty list.
std::vector<pid_t> serverStarts() {
  std::vector<pid_t> pids;
  std::ifstream in(plat::machineRoot() / "com-test-server.starts");
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

HRESULT activateLocalServer(plat::com::ComPtr<ITestCalls>& object) {
  // Asking for a local server alone keeps an in-process registration of the same class from being
  // used instead.
  return plat::com::createInstance(CLSID_TestServer, nullptr, plat::com::CLSCTX_LOCAL_SERVER, IID_ITestCalls,
                                   object.putVoid());
}

}  // namespace comtest
