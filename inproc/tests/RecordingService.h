// Test double of the scanner service: an IPLXHAL class registered in the test process
// as a local server for one of the service's class identities. Every call is recorded
// with its arguments, and each answers a scripted result; reads may write a scripted
// metadata buffer by name, as the service does.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/ClassObject.h"
#include "platform/plx/PLXHAL.h"

namespace inproctest {

struct ServiceCall {
  std::string method;  // "LockScanner", "UnlockScanner", "Control", "Read"
  LONG code = 0;       // Control's code word; LockScanner's process id; Read's boundary
  DWORD timeout = 0;
  bool hasXmlIn = false;
  std::u16string xmlIn;  // Control's XML; Read's raster name
  std::u16string meta;   // Read's metadata name
  VARTYPE bufInType = VT_EMPTY;
  ULONG bufInValue = 0;
  VARTYPE bufOutType = VT_EMPTY;
};

// What a read writes into the metadata buffer: the raw bytes from offset 0.
struct MetaScript {
  std::vector<BYTE> bytes;
};

class RecordingService {
 public:
  // Registers the class object for clsid in this process (a local server).
  explicit RecordingService(const CLSID& clsid);
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  std::vector<ServiceCall> calls() const;
  std::vector<ServiceCall> callsOf(const std::string& method) const;
  int objectsCreated() const;

  // Scripted answers: per method, and for Control per operation (bits 0-7).
  void answer(const std::string& method, HRESULT hr);
  void answerControl(LONG operation, HRESULT hr, std::optional<std::u16string> xmlOut = std::nullopt);
  // The next reads write these bytes into the metadata buffer (none: the read writes nothing).
  void writeOnRead(std::optional<MetaScript> meta);

  // Called by the objects.
  HRESULT record(const ServiceCall& call, BSTR* xmlOut = nullptr);
  HRESULT readMeta(const std::u16string& name);

 private:
  mutable std::mutex m_lock;
  std::vector<ServiceCall> m_calls;
  std::map<std::string, HRESULT> m_methodAnswers;
  std::map<LONG, std::pair<HRESULT, std::optional<std::u16string>>> m_controlAnswers;
  std::optional<MetaScript> m_meta;
  int m_created = 0;
  DWORD m_cookie = 0;
  IClassFactory* m_factory = nullptr;
};

// A metadata buffer's bytes: the header, the text with its zero, then the data.
MetaScript MakeMeta(const std::u16string& text, const std::vector<BYTE>& data, std::uint64_t kind);

}  // namespace inproctest
