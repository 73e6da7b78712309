// A small dual interface for the COM tests, its hand-written proxy/stub, and a
// server class that implements it (used in process and by the test server program).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <vector>

#include "platform/os/com/ClassObject.h"
#include "platform/os/com/Dispatch.h"
#include "platform/os/com/Marshal.h"

namespace comtest {

inline constexpr CLSID CLSID_TestServer = plat::guidConstant("5E0C51A2-7A61-4C11-9D1E-0B7C3A2F4E01");
inline constexpr IID IID_ITestCalls = plat::guidConstant("5E0C51A2-7A61-4C11-9D1E-0B7C3A2F4E02");

// Bits of the success code Mirror answers: which pointer arguments arrived null.
enum NullBits : HRESULT {
  kTextNull = 0x1,
  kInNull = 0x2,
  kTextOutNull = 0x4,
  kInOutNull = 0x8,
  kSumNull = 0x10,
};

class ITestCalls : public IDispatch {
 public:
  // textOut := text (null stays null); inOut := *in when in is given; sum := i32 + u32
  // + i64 + inOut's incoming VT_I4 value. Answers the NullBits of its pointers.
  virtual HRESULT Mirror(LONG i32, DWORD u32, LONGLONG i64, BSTR text, VARIANT* in, BSTR* textOut, VARIANT* inOut,
                         LONGLONG* sum) = 0;
  // One unit of work; tracks how many calls run at once and on which thread.
  virtual HRESULT Work() = 0;
  virtual HRESULT Stats(LONG* liveObjects, LONG* maxConcurrent, LONG* offThreadCalls, LONG* serverPid) = 0;
  // The caller's process and user as the server sees them.
  virtual HRESULT Caller(LONG* pid, LONG* uid) = 0;
  // Waits (dispatching messages) until Signal is called: S_OK, or S_FALSE at timeoutMs.
  virtual HRESULT WaitForSignal(DWORD timeoutMs) = 0;
  virtual HRESULT Signal() = 0;
  // Waits (dispatching messages) until at most count objects live: S_OK, or S_FALSE.
  virtual HRESULT WaitForLiveObjects(LONG count, DWORD timeoutMs) = 0;

 protected:
  ~ITestCalls() = default;
};

// Server side state, one per process.
struct ServerState {
  std::atomic<LONG> liveObjects{0};
  std::atomic<LONG> active{0};
  std::atomic<LONG> maxConcurrent{0};
  std::atomic<LONG> offThreadCalls{0};
  std::atomic<DWORD> apartmentThread{0};
};
ServerState& serverState();

// The class object of CLSID_TestServer (one reference).
IClassFactory* newTestFactory();

// Makes sure the proxy/stub pair is registered (also done at load time).
void registerTestMarshaller();

// The process ids of the test server's starts in this machine, in order (each start
// appends its id to <root>/com-test-server.starts).
std::vector<pid_t> serverStarts();

// Activates CLSID_TestServer as a local server.
HRESULT activateLocalServer(plat::com::ComPtr<ITestCalls>& object);

}  // namespace comtest
