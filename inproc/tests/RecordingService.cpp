// The recording service double and the metadata bytes it writes.
#include "inproc/tests/RecordingService.h"

#include <cstring>

#include "platform/base/Bstr.h"
#include "platform/com/Activation.h"
#include "platform/plx/VirtualBuffer.h"

namespace inproctest {

namespace {

class RecordingObject final : public plat::com::RefCounted<plat::com::EmptyDispatch<IPLXHAL>> {
 public:
  explicit RecordingObject(RecordingService& owner) : m_owner(owner) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IPLXHAL)
      return plat::com::handOut(static_cast<IPLXHAL*>(this), object);
    return E_NOINTERFACE;
  }

  HRESULT LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    if (lpStatus) *lpStatus = 0;
    ServiceCall c;
    c.method = "LockScanner";
    c.code = lPID;
    c.timeout = dwTimeout;
    return m_owner.record(c);
  }
  HRESULT UnlockScanner(LONG* lpStatus) override {
    if (lpStatus) *lpStatus = 0;
    ServiceCall c;
    c.method = "UnlockScanner";
    return m_owner.record(c);
  }
  HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override {
    ServiceCall c;
    c.method = "Control";
    c.code = lCC;
    c.hasXmlIn = strXMLIn != nullptr;
    c.xmlIn = std::u16string(plat::bstrView(strXMLIn));
    if (pvBufIn) {
      c.bufInType = pvBufIn->vt;
      if (pvBufIn->vt == VT_UI4) c.bufInValue = pvBufIn->ulVal;
    }
    if (pvBufOut) c.bufOutType = pvBufOut->vt;
    return m_owner.record(c, strXMLOut);
  }
  HRESULT Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    ServiceCall c;
    c.method = "Read";
    c.code = lSessionBoundary;
    c.xmlIn = std::u16string(plat::bstrView(strMMRasterName));
    c.meta = std::u16string(plat::bstrView(strMMMetaData));
    const HRESULT hr = m_owner.record(c);
    if (c.meta != u"None") m_owner.readMeta(c.meta);
    return hr;
  }

 private:
  RecordingService& m_owner;
};

}  // namespace

RecordingService::RecordingService(const CLSID& clsid) {
  m_factory = new plat::com::ClassObject([this](IUnknown*, REFIID iid, void** object) {
    {
      std::lock_guard g(m_lock);
      ++m_created;
    }
    return plat::com::queryNew(new RecordingObject(*this), iid, object);
  });
  plat::com::registerClassObject(clsid, m_factory, plat::com::CLSCTX_LOCAL_SERVER, plat::com::REGCLS_MULTIPLEUSE,
                                 &m_cookie);
}

RecordingService::~RecordingService() {
  plat::com::revokeClassObject(m_cookie);
  m_factory->Release();
}

std::vector<ServiceCall> RecordingService::calls() const {
  std::lock_guard g(m_lock);
  return m_calls;
}

std::vector<ServiceCall> RecordingService::callsOf(const std::string& method) const {
  std::vector<ServiceCall> out;
  for (const ServiceCall& c : calls())
    if (c.method == method) out.push_back(c);
  return out;
}

int RecordingService::objectsCreated() const {
  std::lock_guard g(m_lock);
  return m_created;
}

void RecordingService::answer(const std::string& method, HRESULT hr) {
  std::lock_guard g(m_lock);
  m_methodAnswers[method] = hr;
}

void RecordingService::answerControl(LONG operation, HRESULT hr, std::optional<std::u16string> xmlOut) {
  std::lock_guard g(m_lock);
  m_controlAnswers[operation] = {hr, std::move(xmlOut)};
}

void RecordingService::writeOnRead(std::optional<MetaScript> meta) {
  std::lock_guard g(m_lock);
  m_meta = std::move(meta);
}

HRESULT RecordingService::record(const ServiceCall& call, BSTR* xmlOut) {
  std::lock_guard g(m_lock);
  m_calls.push_back(call);
  if (call.method == "Control") {
    const auto it = m_controlAnswers.find(call.code & 0xFF);
    if (it != m_controlAnswers.end()) {
      if (it->second.second && xmlOut) *xmlOut = plat::bstrAlloc(*it->second.second);
      return it->second.first;
    }
    return S_OK;
  }
  const auto it = m_methodAnswers.find(call.method);
  return it == m_methodAnswers.end() ? S_OK : it->second;
}

HRESULT RecordingService::readMeta(const std::u16string& name) {
  std::optional<MetaScript> meta;
  {
    std::lock_guard g(m_lock);
    meta = m_meta;
  }
  if (!meta) return S_OK;
  plat::plx::VirtualBuffer buffer;
  HRESULT hr = buffer.open(name);
  if (FAILED(hr)) return hr;
  void* p = nullptr;
  hr = buffer.map(0, meta->bytes.size(), &p);
  if (FAILED(hr)) return hr;
  std::memcpy(p, meta->bytes.data(), meta->bytes.size());
  return buffer.unmap(p);
}

MetaScript MakeMeta(const std::u16string& text, const std::vector<BYTE>& data, std::uint64_t kind) {
  const std::uint64_t textLength = (text.size() + 1) * 2;
  const std::uint64_t header[5] = {40, textLength, 40 + textLength, data.size(), kind};
  MetaScript m;
  m.bytes.resize(40 + textLength + data.size());
  std::memcpy(m.bytes.data(), header, 40);
  std::memcpy(m.bytes.data() + 40, text.c_str(), textLength);
  if (!data.empty()) std::memcpy(m.bytes.data() + 40 + textLength, data.data(), data.size());
  return m;
}

}  // namespace inproctest
