// Test double of the scanner service as the panel sees it.
#include "FakePanelService.h"

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Guid.h"
#include "platform/os/com/Activation.h"

namespace paneltest {

HRESULT FakePanelService::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // With offersService false the object still answers to IUnknown and IDispatch, so it can be
  // created but not used as the service.
  if (iid == IID_IUnknown || iid == IID_IDispatch || (iid == IID_IPLXHAL && offersService))
    return plat::com::handOut(static_cast<IPLXHAL*>(this), object);
  return E_NOINTERFACE;
}

void FakePanelService::Wait() {
  // The hook is taken out before it runs, so a call that arrives while it waits does not run it
  // again.
  const std::function<void()> wait = std::move(duringNextCall);
  duringNextCall = nullptr;
  if (wait) wait();
}

HRESULT FakePanelService::LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) {
  if (lpStatus) *lpStatus = 0;
  PanelCall c;
  c.method = "LockScanner";
  c.code = lPID;
  c.timeout = dwTimeout;
  c.whileLocked = m_locked;
  // Recorded before the wait, so calls arriving meanwhile come later in the list.
  m_calls.push_back(c);
  Wait();
  const HRESULT hr = m_lockResult;
  // A refused lock leaves an earlier one in place.
  if (hr == S_OK) m_locked = true;
  return hr;
}

HRESULT FakePanelService::UnlockScanner(LONG* lpStatus) {
  if (lpStatus) *lpStatus = 0;
  PanelCall c;
  c.method = "UnlockScanner";
  c.whileLocked = m_locked;
  m_calls.push_back(c);
  Wait();
  // The lock goes even when the scripted result is a failure, but only after the wait.
  m_locked = false;
  return m_unlockResult;
}

HRESULT FakePanelService::Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  PanelCall c;
  c.method = "Control";
  c.code = lCC;
  // A null BSTR conventionally equals an empty one, so its presence is recorded separately.
  c.hasXmlIn = strXMLIn != nullptr;
  c.xmlIn = std::u16string(plat::bstrView(strXMLIn));
  if (pvBufIn) {
    c.bufInType = pvBufIn->vt;
    // The union member is valid for this type only.
    if (pvBufIn->vt == VT_UI4) c.bufInValue = pvBufIn->ulVal;
  }
  if (pvBufOut) c.bufOutType = pvBufOut->vt;
  c.whileLocked = m_locked;
  m_calls.push_back(c);
  Wait();
  const auto found = m_answers.find(lCC);
  // A code without a scripted answer succeeds and hands out no XML.
  if (found == m_answers.end()) return S_OK;
  // The caller owns the new string, even with a failing result.
  if (found->second.xml && strXMLOut) *strXMLOut = plat::bstrAlloc(*found->second.xml);
  return found->second.hr;
}

void FakePanelService::answer(LONG code, HRESULT hr, std::optional<std::u16string> xmlOut) {
  m_answers[code] = Answer{hr, std::move(xmlOut)};
}

std::vector<LONG> FakePanelService::controlCodes() const {
  std::vector<LONG> codes;
  for (const PanelCall& c : m_calls)
    if (c.method == "Control") codes.push_back(c.code);
  return codes;
}

plat::com::ComPtr<FakePanelService> makeFakeService() {
  return plat::com::ComPtr<FakePanelService>::adopt(new FakePanelService);
}

plat::com::ComPtr<FakePanelServiceClass> FakePanelServiceClass::registered() {
  auto object = plat::com::ComPtr<FakePanelServiceClass>::adopt(new FakePanelServiceClass);
  GUID clsid{};
  plat::parseGuid(kFakeServiceClass, clsid);
  plat::com::registerClassObject(clsid, object.get(), plat::com::CLSCTX_INPROC_SERVER, plat::com::REGCLS_MULTIPLEUSE,
                                 &object->m_cookie);
  return object;
}

void FakePanelServiceClass::revoke() {
  // The cookie is cleared below, so a second call does nothing.
  if (m_cookie) plat::com::revokeClassObject(m_cookie);
  m_cookie = 0;
}

HRESULT FakePanelServiceClass::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (iid == IID_IUnknown || iid == IID_IClassFactory)
    return plat::com::handOut(static_cast<IClassFactory*>(this), object);
  return E_NOINTERFACE;
}

HRESULT FakePanelServiceClass::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  if (outer) return E_NOINTERFACE;
  last = makeFakeService();
  // The script runs before the interface is asked for, so it can still turn offersService off.
  if (script) script(*last);
  // Counted even if the query below fails.
  ++made;
  return last->QueryInterface(iid, object);
}

}  // namespace paneltest
