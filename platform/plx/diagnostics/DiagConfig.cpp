// The diagnostics-configuration server: the configuration file's snapshot, the level
// queries on it, and the watcher thread that announces changes.
#include "DiagConfig.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Bstr.h"
#include "platform/os/base/Text.h"
#include "platform/os/fs/Paths.h"
#include "platform/plx/diagnostics/DiagConfigText.h"

namespace plat::plx {

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(50);
constexpr std::u16string_view kConfigFile = u"C:\\ProgramData\\Merrowind\\Diagnostics\\DiagConfig.ini";

using diag_text::Application;
using diag_text::Configuration;

// What tells one version of the file from another without reading it.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  long long ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

std::optional<Configuration> readConfiguration(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return diag_text::parseConfiguration(text);
}

HRESULT putBstr(std::u16string_view text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = bstrAlloc(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

const HRESULT kNotAnswering = HRESULT_FROM_WIN32(win_error::FileNotFound);

// The state one server object and its feature lists and watcher share.
class Core {
 public:
  explicit Core(std::u16string windowsPath) : m_windowsPath(std::move(windowsPath)) {
    const std::filesystem::path file = fs::toHostPath(m_windowsPath);
    std::lock_guard lock(m_mutex);
    refreshLocked(file);
    m_announced = m_config;
  }

  // The watcher's look: maps the Windows path anew (so that folders made later, spelled
  // in any case, are found), re-reads the file when it changed, and answers true when
  // its content (or presence) differs from what was last announced.
  bool changedSinceAnnounced() {
    const std::filesystem::path file = fs::toHostPath(m_windowsPath);
    std::lock_guard lock(m_mutex);
    refreshLocked(file);
    if (m_config == m_announced) return false;
    m_announced = m_config;
    return true;
  }

  // Runs f on the configuration as the file (where the watcher last found it) holds it now.
  template <class F>
  HRESULT withConfiguration(F&& f) {
    std::lock_guard lock(m_mutex);
    refreshLocked(m_file);
    if (!m_config) return kNotAnswering;
    return f(*m_config);
  }

  std::u16string application() {
    std::lock_guard lock(m_mutex);
    return m_application;
  }
  void setApplication(std::u16string app) {
    std::lock_guard lock(m_mutex);
    m_application = std::move(app);
  }
  void setMaker(std::u16string maker) {
    std::lock_guard lock(m_mutex);
    m_maker = std::move(maker);
  }

  DWORD advise(std::shared_ptr<_INemroDiagConfigEvents> sink) {
    std::lock_guard lock(m_mutex);
    DWORD cookie = m_nextCookie++;
    if (m_nextCookie == 0) m_nextCookie = 1;
    m_sinks.emplace(cookie, std::move(sink));
    return cookie;
  }

  HRESULT unadvise(DWORD cookie) {
    {
      std::lock_guard lock(m_mutex);
      if (m_sinks.erase(cookie) == 0) return CONNECT_E_NOCONNECTION;
    }
    // Let a round of announcements that may still hold the sink finish first.
    if (m_firingThread.load() != std::this_thread::get_id()) {
      std::lock_guard fire(m_fireMutex);
    }
    return S_OK;
  }

  void announce() {
    std::lock_guard fire(m_fireMutex);
    m_firingThread.store(std::this_thread::get_id());
    std::vector<std::shared_ptr<_INemroDiagConfigEvents>> sinks;
    {
      std::lock_guard lock(m_mutex);
      for (auto& [cookie, sink] : m_sinks) sinks.push_back(sink);
    }
    for (auto& sink : sinks) {
      try {
        sink->ConfigurationChanged();
      } catch (...) {
        // A sink's failure is its own; the others still hear of the change.
      }
    }
    sinks.clear();
    m_firingThread.store(std::thread::id());
  }

  // The watcher's loop: ends when stop() is called.
  void watch() {
    for (;;) {
      {
        std::unique_lock lock(m_mutex);
        if (m_stopCv.wait_for(lock, kWatchInterval, [this] { return m_stop; })) return;
      }
      if (changedSinceAnnounced()) announce();
    }
  }

  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_stopCv.notify_all();
  }

 private:
  // Re-reads the file when it is another one or changed since the last look.
  void refreshLocked(std::filesystem::path file) {
    const FileStamp stamp = file.empty() ? FileStamp{} : stampOf(file);
    if (stamp == m_stamp && file == m_file && m_loaded) return;
    m_file = std::move(file);
    m_stamp = stamp;
    m_loaded = true;
    m_config.reset();
    if (stamp.exists) m_config = readConfiguration(m_file);
  }

  const std::u16string m_windowsPath;
  std::mutex m_mutex;
  std::filesystem::path m_file;  // the host file as the path last mapped
  FileStamp m_stamp;
  bool m_loaded = false;
  std::optional<Configuration> m_config;     // null while the file is gone
  std::optional<Configuration> m_announced;  // the content sinks last heard of
  std::u16string m_maker;
  std::u16string m_application;
  std::map<DWORD, std::shared_ptr<_INemroDiagConfigEvents>> m_sinks;
  DWORD m_nextCookie = 1;
  std::mutex m_fireMutex;
  std::atomic<std::thread::id> m_firingThread{};
  std::condition_variable m_stopCv;
  bool m_stop = false;
};

class AppFeatureList final : public IDiagAppFeatureList {
 public:
  AppFeatureList(std::shared_ptr<Core> core, std::u16string app) : m_core(std::move(core)), m_app(std::move(app)) {}

  HRESULT GetFeatureName(LONG index, BSTR* name) override {
    if (!name) return E_POINTER;
    return m_core->withConfiguration([&](const Configuration& c) {
      const Application* a = c.find(m_app);
      if (!a || index < 1 || static_cast<std::size_t>(index) > a->features.size()) return E_INVALIDARG;
      return putBstr(a->features[static_cast<std::size_t>(index) - 1].name, name);
    });
  }

  HRESULT GetCount(LONG* count) override {
    if (!count) return E_POINTER;
    return m_core->withConfiguration([&](const Configuration& c) {
      const Application* a = c.find(m_app);
      *count = a ? static_cast<LONG>(a->features.size()) : 0;
      return S_OK;
    });
  }

 private:
  const std::shared_ptr<Core> m_core;
  const std::u16string m_app;
};

class DiagConfigServer final : public IDiagConfig {
 public:
  explicit DiagConfigServer(std::u16string windowsPath) : m_core(std::make_shared<Core>(std::move(windowsPath))) {
    m_watcher = std::thread([core = m_core] { core->watch(); });
  }

  ~DiagConfigServer() override {
    m_core->stop();
    // The watcher holds the core itself, so it may outlive us when we end on its thread.
    if (m_watcher.get_id() == std::this_thread::get_id())
      m_watcher.detach();
    else
      m_watcher.join();
  }

  HRESULT GetFeatureLevel(BSTR feature, LONG* level) override { return levelOf(feature, level); }
  HRESULT GetListedFeatureLevel(BSTR feature, LONG* level) override { return levelOf(feature, level); }

  HRESULT SetMaker(BSTR maker) override {
    m_core->setMaker(std::u16string(bstrView(maker)));
    return S_OK;
  }

  HRESULT SetApplication(BSTR application) override {
    m_core->setApplication(std::u16string(bstrView(application)));
    return S_OK;
  }

  HRESULT GetAppFeatureList(BSTR application, std::shared_ptr<IDiagAppFeatureList>* list) override {
    if (!list) return E_POINTER;
    const HRESULT hr = m_core->withConfiguration([](const Configuration&) { return S_OK; });
    if (FAILED(hr)) return hr;
    *list = std::make_shared<AppFeatureList>(m_core, std::u16string(bstrView(application)));
    return S_OK;
  }

  HRESULT GetEmitterPath(BSTR* path) override {
    if (!path) return E_POINTER;
    return m_core->withConfiguration([&](const Configuration& c) { return putBstr(c.emitterPath, path); });
  }

  HRESULT Advise(std::shared_ptr<_INemroDiagConfigEvents> sink, DWORD* cookie) override {
    if (!sink || !cookie) return E_POINTER;
    *cookie = m_core->advise(std::move(sink));
    return S_OK;
  }

  HRESULT Unadvise(DWORD cookie) override { return m_core->unadvise(cookie); }

 private:
  HRESULT levelOf(BSTR feature, LONG* level) {
    if (!level) return E_POINTER;
    const std::u16string app = m_core->application();
    return m_core->withConfiguration([&](const Configuration& c) {
      *level = c.level(app, bstrView(feature));
      return S_OK;
    });
  }

  std::shared_ptr<Core> m_core;
  std::thread m_watcher;
};

}  // namespace

std::filesystem::path diagConfigFilePath() { return fs::toHostPath(kConfigFile); }

HRESULT createDiagConfig(std::shared_ptr<IDiagConfig>* out) {
  if (!out) return E_POINTER;
  out->reset();
  try {
    *out = std::make_shared<DiagConfigServer>(std::u16string(kConfigFile));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;  // no thread could be started
  }
  return S_OK;
}

}  // namespace plat::plx
