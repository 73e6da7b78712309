// Test double of the scanner service as the panel sees it: an IPLXHAL object whose
// answers a test scripts per control code, recording every call it gets.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/com/ClassFactory.h"
#include "platform/os/com/ClassObject.h"
#include "platform/plx/plxhal/PLXHAL.h"

namespace paneltest {

struct PanelCall {
  std::string method;  // "LockScanner", "UnlockScanner", "Control"
  LONG code = 0;       // Control's code; LockScanner's process id
  DWORD timeout = 0;
  bool hasXmlIn = false;
  std::u16string xmlIn;
  VARTYPE bufInType = VT_EMPTY;
  ULONG bufInValue = 0;
  VARTYPE bufOutType = VT_EMPTY;
  bool whileLocked = false;  // the scanner was locked when the call came
};

class FakePanelService final : public plat::com::RefCounted<plat::com::EmptyDispatch<IPLXHAL>> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override;
  HRESULT LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override;
  HRESULT UnlockScanner(LONG* lpStatus) override;
  HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override;
  HRESULT Read(BSTR, BSTR, LONG) override { return E_NOTIMPL; }

  // The answer of a control code: its result and, when given, the XML it hands out.
  void answer(LONG code, HRESULT hr, std::optional<std::u16string> xmlOut = std::nullopt);
  void answerLock(HRESULT hr) { m_lockResult = hr; }
  void answerUnlock(HRESULT hr) { m_unlockResult = hr; }
  // Whether IPLXHAL is offered at all (an object of another kind when false).
  bool offersService = true;
  // Runs once inside the next call, before it answers: a slow service whose caller
  // handles window messages meanwhile.
  std::function<void()> duringNextCall;
  // Whether the scanner is locked: taken by a granted LockScanner, given back by any
  // UnlockScanner (the lock is not counted).
  bool locked() const { return m_locked; }

  const std::vector<PanelCall>& calls() const { return m_calls; }
  void clearCalls() { m_calls.clear(); }
  std::vector<LONG> controlCodes() const;

 private:
  struct Answer {
    HRESULT hr = S_OK;
    std::optional<std::u16string> xml;
  };
  std::map<LONG, Answer> m_answers;
  HRESULT m_lockResult = S_OK;
  HRESULT m_unlockResult = S_OK;
  std::vector<PanelCall> m_calls;
  bool m_locked = false;

  void Wait();
};

// A new service object with one reference, which the caller owns.
plat::com::ComPtr<FakePanelService> makeFakeService();

// The class identifier the tests register the service's class under.
inline constexpr char16_t kFakeServiceClass[] = u"{3A9C1B22-5E47-4D0B-9C61-7F2E8D4B1A90}";

// The service's class: a new scripted service object per activation, the last one
// reachable. Registered under kFakeServiceClass for the process's activations while it lives.
class FakePanelServiceClass final : public plat::com::RefCounted<IClassFactory> {
 public:
  // The class object with one reference, which the caller owns, registered.
  static plat::com::ComPtr<FakePanelServiceClass> registered();

  HRESULT QueryInterface(REFIID iid, void** object) override;
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
  HRESULT LockServer(int) override { return S_OK; }
  // Revokes the registration (which holds a reference of its own).
  void revoke();

  // Scripts each new service object before it is handed out.
  std::function<void(FakePanelService&)> script;
  int made = 0;
  plat::com::ComPtr<FakePanelService> last;

 private:
  DWORD m_cookie = 0;
};

}  // namespace paneltest
