// Bind contexts, and class and session monikers parsed from their display names.
#include "platform/os/com/Moniker.h"

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/os/com/Activation.h"
#include "platform/os/com/ClassObject.h"
#include "platform/os/com/Registration.h"

namespace plat::com {

namespace {

class BindContext final : public RefCounted<IBindCtx> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return answerInterface<IBindCtx>(this, iid, IID_IBindCtx, object);
  }
};

// The class object of a class served by a local server, as this process holds it:
// each instance is activated in the server (which is started when needed).
class LocalServerClassObject final : public RefCounted<IClassFactory> {
 public:
  explicit LocalServerClassObject(REFCLSID clsid) : m_clsid(clsid) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return answerInterface<IClassFactory>(this, iid, IID_IClassFactory, object);
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    return createInstance(m_clsid, outer, CLSCTX_LOCAL_SERVER, iid, object);
  }
  HRESULT LockServer(int) override { return S_OK; }

 private:
  const CLSID m_clsid;
};

bool servedByLocalServer(REFCLSID clsid) {
  if (findLocalServerCommandLine(clsid)) return true;
  if (const auto appId = findAppId(clsid); appId && findLocalService(*appId)) return true;
  std::error_code ec;
  return std::filesystem::exists(classObjectSocketPath(clsid), ec);  // registered by a running server
}

// Class monikers, and session monikers over them (which add nothing here: see Moniker.h).
class ClassMoniker final : public RefCounted<IMoniker> {
 public:
  explicit ClassMoniker(REFCLSID clsid) : m_clsid(clsid) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return answerInterface<IMoniker>(this, iid, IID_IMoniker, object);
  }

  HRESULT BindToObject(IBindCtx* bindContext, IMoniker* left, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!bindContext || left) return E_INVALIDARG;
    HRESULT hr = getClassObject(m_clsid, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, iid, object);
    if (hr != REGDB_E_CLASSNOTREG || !servedByLocalServer(m_clsid)) return hr;
    auto* classObject = new LocalServerClassObject(m_clsid);
    hr = classObject->QueryInterface(iid, object);
    classObject->Release();
    return hr;
  }

 private:
  const CLSID m_clsid;
};

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Takes prefix (in lower case) from the front of text, without regard to case.
bool take(std::u16string_view& text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// "Console" or a session id of at most ten digits that fits 32 bits.
bool validSession(std::u16string_view session) {
  std::u16string_view rest = session;
  if (take(rest, u"console")) return rest.empty();
  if (session.empty() || session.size() > 10) return false;
  unsigned long long id = 0;
  for (char16_t c : session) {
    if (c < u'0' || c > u'9') return false;
    id = id * 10 + static_cast<unsigned>(c - u'0');
  }
  return id <= 0xFFFFFFFFull;
}

// "clsid:<CLSID>" with the class id bare or in braces, and an optional ':'.
std::optional<GUID> parseClassName(std::u16string_view text) {
  if (!take(text, u"clsid:")) return std::nullopt;
  if (!text.empty() && text.back() == u':') text.remove_suffix(1);
  GUID clsid{};
  if (!plat::parseGuid(text, clsid)) return std::nullopt;
  return clsid;
}

std::optional<GUID> parseDisplayName(std::u16string_view name) {
  std::u16string_view rest = name;
  if (!take(rest, u"session:")) return parseClassName(name);
  const auto bang = rest.find(u'!');
  if (bang == std::u16string_view::npos || !validSession(rest.substr(0, bang))) return std::nullopt;
  return parseClassName(rest.substr(bang + 1));
}

}  // namespace

HRESULT createBindCtx(DWORD reserved, IBindCtx** bindContext) {
  if (!bindContext) return E_POINTER;
  *bindContext = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *bindContext = new BindContext();
  return S_OK;
}

HRESULT mkParseDisplayName(IBindCtx* bindContext, const char16_t* displayName, ULONG* eaten, IMoniker** moniker) {
  if (!eaten || !moniker) return E_POINTER;
  *eaten = 0;
  *moniker = nullptr;
  if (!bindContext || !displayName) return E_INVALIDARG;
  const std::u16string_view name(displayName);
  const auto clsid = parseDisplayName(name);
  if (!clsid) return MK_E_SYNTAX;
  *moniker = new ClassMoniker(*clsid);
  *eaten = static_cast<ULONG>(name.size());
  return S_OK;
}

}  // namespace plat::com
