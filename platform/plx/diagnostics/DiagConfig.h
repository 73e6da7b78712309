// The maker's diagnostics-configuration server: per-application feature levels and the
// path of the emitter library, read from the machine's configuration file, with a
// "configuration changed" event for advised sinks.
//
// The configuration file is C:\ProgramData\Merrowind\Diagnostics\DiagConfig.ini
// (<root>/drive_c/ProgramData/Merrowind/Diagnostics/DiagConfig.ini), UTF-8 with an
// optional byte-order mark:
//
//   ; comment
//   [Diagnostics]
//   Emitter=C:\Program Files\Common Files\Merrowind\NemroEmit.dll   (Windows or host path;
//                                       loaded only from the folders Emitter.h names)
//   [FL5180HAL]                          one section per application
//   HAL Service Module=7                 feature=level, decimal or 0x hexadecimal
//   HAL Service Module.Data=0x4
//
// Section and feature names are matched without regard to case; the section name
// "Diagnostics" is the server's own and names no application. A line that is not
// "name=level" with a number is ignored. The list of an application's features is the
// order of its lines. The server is part of every machine, as the maker's platform is
// installed with it, whether or not the file exists: while there is no file, every query
// fails with HRESULT_FROM_WIN32(2), and once the file is made (or back) the server
// answers from it, so that a configuration made while programs run reaches them.
//
// Every query answers from the file as it is at that moment (it is re-read when its
// identity, size or change times moved). A watcher thread of the server checks the file
// every 50 ms, mapping its Windows path anew each time (so folders made later, spelled in
// any case, are found; queries use the host file it last found), and announces each
// change of its content (including its coming and going) to every advised sink, on that
// thread.
//
// Objects are shared through std::shared_ptr and are free-threaded: any thread may call
// any operation at any time.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/os/base/Types.h"

namespace plat::plx {

// The connection point knows no such connection.
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);

// The event interface of the server: DISPID 1, the configuration changed.
class _INemroDiagConfigEvents {
 public:
  virtual ~_INemroDiagConfigEvents() = default;
  virtual HRESULT ConfigurationChanged() = 0;
};

// The features one application has in the configuration, in file order. The list is
// live: each call reads the configuration as it is now.
class IDiagAppFeatureList {
 public:
  virtual ~IDiagAppFeatureList() = default;
  // The name of the feature at index (1-based). E_INVALIDARG outside 1..count,
  // E_POINTER for a null name.
  virtual HRESULT GetFeatureName(LONG index, BSTR* name) = 0;
  virtual HRESULT GetCount(LONG* count) = 0;
};

class IDiagConfig {
 public:
  virtual ~IDiagConfig() = default;
  // The level of a feature of the application last named (0 when the application or
  // the feature is not configured, or no application was named yet).
  virtual HRESULT GetFeatureLevel(BSTR feature, LONG* level) = 0;
  // The level of a feature as the application's feature list gives it.
  virtual HRESULT GetListedFeatureLevel(BSTR feature, LONG* level) = 0;
  // The maker whose products ask; kept, not otherwise used by this server.
  virtual HRESULT SetMaker(BSTR maker) = 0;
  // Names the application for the following level queries.
  virtual HRESULT SetApplication(BSTR application) = 0;
  // The application's feature list (empty when the application is not configured).
  virtual HRESULT GetAppFeatureList(BSTR application, std::shared_ptr<IDiagAppFeatureList>* list) = 0;
  // The emitter library's full path as configured ("" when none is).
  virtual HRESULT GetEmitterPath(BSTR* path) = 0;

  // Connection point of _INemroDiagConfigEvents. Advise hands out a non-zero cookie.
  // When Unadvise returns, no call to that sink is running or will start, unless
  // Unadvise is called from within the sink's own event call.
  virtual HRESULT Advise(std::shared_ptr<_INemroDiagConfigEvents> sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

// The host file of the machine's diagnostics configuration (in the current machine root),
// as the path maps now.
std::filesystem::path diagConfigFilePath();

// Creates the server (the stand-in of activating its class for IDiagConfig).
// E_POINTER for null out; E_OUTOFMEMORY or E_FAIL when it cannot be made.
HRESULT createDiagConfig(std::shared_ptr<IDiagConfig>* out);

}  // namespace plat::plx
