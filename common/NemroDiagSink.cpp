// The diagnostics sink: levels from the configuration server, lines to its emitter.
#include "common/NemroDiagSink.h"

#include <map>
#include <vector>

#include "common/Diagnostics.h"
#include "platform/os/base/Bstr.h"
#include "platform/os/base/Module.h"

// A loaded emitter library and its entry. The library is unloaded when the last
// reference goes, which is never while a Log call holds one.
struct _NemroDiagSink::Emitter {
  plat::Module module;
  plat::plx::EmitFunction entry = nullptr;
};

// Receives the server's configuration-changed event for one sink. The server does not
// call it any more once the sink has disconnected, which happens before the sink goes.
class _NemroDiagSink::ConfigEvents final : public plat::plx::_INemroDiagConfigEvents {
 public:
  explicit ConfigEvents(_NemroDiagSink* owner) : m_owner(owner) {}
  HRESULT ConfigurationChanged() override { return m_owner->OnConfigurationChanged(); }

 private:
  _NemroDiagSink* const m_owner;
};

namespace {

// Emitters whose sink has gone stay loaded for the module's life, one per path.
void keepLoaded(std::shared_ptr<const void> emitter, const std::u16string& path) {
  static std::mutex* lock = new std::mutex;
  static auto* kept = new std::map<std::u16string, std::shared_ptr<const void>>;
  std::lock_guard<std::mutex> g(*lock);
  kept->try_emplace(path, std::move(emitter));
}

}  // namespace

_NemroDiagSink::_NemroDiagSink(const char16_t* maker, const char16_t* application)
    : m_strMaker(maker ? maker : u""), m_strApplication(application ? application : u"") {
  if (FAILED(plat::plx::createDiagConfig(&m_pServer))) {
    m_pServer.reset();
    return;
  }
  try {
    if (FAILED(m_pServer->SetMaker(CComBSTR(m_strMaker)))) return;
    {
      std::lock_guard<std::mutex> g(m_registrationLock);
      m_registeredServer = m_pServer;
    }
    if (m_dwEventCookie != kNotConnected) return;  // a connection must not exist yet
    m_events = std::make_shared<ConfigEvents>(this);
    DWORD cookie = 0;
    if (FAILED(m_pServer->Advise(m_events, &cookie))) return;
    m_dwEventCookie = cookie;
    ReadConfiguration(m_pServer.get());
  } catch (...) {
  }
}

_NemroDiagSink::~_NemroDiagSink() {
  DisconnectEvents();
  {
    std::lock_guard<std::mutex> g(m_registrationLock);
    m_registeredServer.reset();
  }
  {
    std::lock_guard<std::mutex> g(m_emitterLock);
    if (m_emitter) keepLoaded(std::move(m_emitter), m_strEmitterPath);
  }
  m_pServer.reset();
}

void _NemroDiagSink::DisconnectEvents() {
  if (m_dwEventCookie == kNotConnected) return;
  try {
    if (m_pServer) m_pServer->Unadvise(m_dwEventCookie);
  } catch (...) {
  }
  m_dwEventCookie = kNotConnected;
  m_events.reset();
}

std::shared_ptr<plat::plx::IDiagConfig> _NemroDiagSink::RegisteredServer() const {
  std::lock_guard<std::mutex> g(m_registrationLock);
  return m_registeredServer;
}

std::shared_ptr<const _NemroDiagSink::Emitter> _NemroDiagSink::CurrentEmitter() const {
  std::lock_guard<std::mutex> g(m_emitterLock);
  return m_emitter;
}

void _NemroDiagSink::Log(LogEntryClass cls, DWORD processId, DWORD threadId, const char16_t* timestamp,
                         const char16_t* featureName, const char16_t* message) {
  const std::shared_ptr<const Emitter> emitter = CurrentEmitter();
  if (!emitter) return;
  const std::u16string maker = m_strMaker;
  const std::u16string time = timestamp ? timestamp : u"";
  std::u16string feature = m_strApplication;
  feature += u'.';
  if (featureName) feature += featureName;
  const std::u16string text = message ? message : u"";
  emitter->entry(maker.c_str(), cls, processId, threadId, time.c_str(), feature.c_str(), text.c_str());
}

DWORD* _NemroDiagSink::GetFeatureFlagPtr(std::u16string featureName) {
  plat::CriticalSectionGuard guard(m_sinkLock);
  LONG level = 0;  // also when the server cannot answer
  if (const auto server = RegisteredServer()) {
    try {
      if (FAILED(server->SetApplication(CComBSTR(m_strApplication))) ||
          FAILED(server->GetFeatureLevel(CComBSTR(featureName), &level)))
        level = 0;
    } catch (...) {
      level = 0;
    }
  }
  return SetFeatureLevel(featureName, static_cast<DWORD>(level));
}

void _NemroDiagSink::LoadEmitter(const std::u16string& path) {
  {
    // Lines already inside the old emitter keep it loaded until they return.
    std::lock_guard<std::mutex> g(m_emitterLock);
    m_emitter.reset();
  }
  m_strEmitterPath.clear();
  // Only a full path is loaded (a bare name would go through a library search), and only
  // from the maker's program folders or the machine's system folder: a configuration
  // cannot make every process that logs run a library from anywhere else.
  const auto host = plat::plx::emitterLibraryFile(path, m_strMaker);
  if (host.empty()) return;
  auto emitter = std::make_shared<Emitter>();
  emitter->module = plat::Module::open(host);
  if (!emitter->module) return;
  emitter->entry = emitter->module.symbolAs<plat::plx::EmitFunction>(plat::plx::kEmitEntryName);
  if (!emitter->entry) return;
  m_strEmitterPath = path;
  std::lock_guard<std::mutex> g(m_emitterLock);
  m_emitter = std::move(emitter);
}

HRESULT _NemroDiagSink::ReadConfiguration(plat::plx::IDiagConfig* server) {
  if (!server) return E_POINTER;
  plat::CriticalSectionGuard guard(m_sinkLock);
  const CComBSTR application(m_strApplication);
  std::shared_ptr<plat::plx::IDiagAppFeatureList> list;
  HRESULT hr = server->GetAppFeatureList(application, &list);
  if (FAILED(hr)) return hr;
  if (!list) return E_NOINTERFACE;

  CComBSTR path;
  hr = server->GetEmitterPath(&path);
  if (FAILED(hr)) return hr;
  if (path.view() != m_strEmitterPath) LoadEmitter(std::u16string(path.view()));

  for (LONG index = 1;; ++index) {
    LONG count = 0;
    if (FAILED(hr = list->GetCount(&count))) return hr;
    if (index > count) break;
    CComBSTR name;
    if (FAILED(hr = list->GetFeatureName(index, &name))) return hr;
    if (FAILED(hr = server->SetApplication(application))) return hr;
    LONG level = 0;
    if (FAILED(hr = server->GetListedFeatureLevel(name, &level))) return hr;
    SetFeatureLevel(std::u16string(name.view()), static_cast<DWORD>(level));
  }
  return S_OK;
}

HRESULT _NemroDiagSink::OnConfigurationChanged() {
  try {
    plat::CriticalSectionGuard guard(DiagnosticsModuleLock());
    if (!DiagnosticsRunningLocked()) return 0;
    if (const auto server = RegisteredServer()) ReadConfiguration(server.get());
  } catch (...) {
  }
  return 0;
}
