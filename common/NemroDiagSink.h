// The diagnostics sink: takes per-feature levels from the maker's diagnostics-
// configuration server and hands every line to the emitter library the server names.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "common/LogInterface.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/CriticalSection.h"
#include "platform/plx/diagnostics/DiagConfig.h"
#include "platform/plx/diagnostics/Emitter.h"

class _NemroDiagSink : public CLogInterface {
 public:
  // Connection cookie of the configuration-changed events while not connected.
  static constexpr DWORD kNotConnected = 0xFEFEFEFE;

  // Creates the configuration server, tells it the maker, connects to its events and
  // reads the configuration. Without a server the sink has none (HasServer() is false).
  _NemroDiagSink(const char16_t* maker, const char16_t* application);
  ~_NemroDiagSink() override;

  // Hands the line to the emitter's "Emit" under "<application>.<featureName>"; drops it
  // when no emitter is loaded. The emitter in use stays loaded until the call returns.
  void Log(LogEntryClass cls, DWORD processId, DWORD threadId, const char16_t* timestamp, const char16_t* featureName,
           const char16_t* message) override;

  // Refreshes the feature's flag word from the server and returns its address. When the
  // server cannot answer, the word is 0: a level the server no longer confirms is not kept.
  DWORD* GetFeatureFlagPtr(std::u16string featureName) override;

  // Reads the emitter path (loading a changed emitter) and the level of every feature
  // the server lists for the application. The first failing call ends the reading, with
  // the levels stored so far; its result is returned.
  HRESULT ReadConfiguration(plat::plx::IDiagConfig* server);

  // The server's configuration-changed event: re-reads the configuration while
  // diagnostics run.
  HRESULT OnConfigurationChanged();

  bool HasServer() const { return m_pServer != nullptr; }

  // Disconnects from the server's events. When it returns no event call is running in
  // this sink, so the caller must not hold the module lock (an event call may wait for it).
  void DisconnectEvents();

 private:
  class ConfigEvents;
  struct Emitter;

  // The server as other threads reach it (the registration stands in for the process's
  // global interface table): null when not registered or revoked.
  std::shared_ptr<plat::plx::IDiagConfig> RegisteredServer() const;
  std::shared_ptr<const Emitter> CurrentEmitter() const;
  void LoadEmitter(const std::u16string& path);

  // Event-sink state.
  std::shared_ptr<ConfigEvents> m_events;
  DWORD m_dwEventCookie = kNotConnected;
  // The server's main interface; null when it could not be created.
  std::shared_ptr<plat::plx::IDiagConfig> m_pServer;
  // Registration of the server for use from any thread, revoked by the destructor.
  mutable std::mutex m_registrationLock;
  std::shared_ptr<plat::plx::IDiagConfig> m_registeredServer;
  const std::u16string m_strMaker;
  const std::u16string m_strApplication;
  // Path of the emitter last loaded with its entry found ("" at first and after a
  // failed load); guarded by the sink lock.
  std::u16string m_strEmitterPath;
  // The loaded emitter with its entry, or null. Log takes a reference under
  // m_emitterLock, so swapping it never unloads a library a line is still inside.
  mutable std::mutex m_emitterLock;
  std::shared_ptr<const Emitter> m_emitter;
  // Serialises ReadConfiguration and the level refresh of GetFeatureFlagPtr.
  plat::CriticalSection m_sinkLock;
};
