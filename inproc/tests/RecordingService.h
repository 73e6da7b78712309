// Test double of the scanner service: an IPLXHAL class registered in the test process
// as a local server for one of the service's class identities. Every call is recorded
// with its arguments, and each answers a scripted result; reads may write a scripted
// metadata buffer by name, as the service does.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/com/ClassObject.h"
#include "platform/plx/plxhal/PLXHAL.h"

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

  // While held, LockScanner waits inside the service until released (or, should the
  // release never come, for a long fallback wait, after which lockWaitRanOut is true).
  void holdLocks();
  void releaseLocks();
  // Waits until a held LockScanner has arrived; false when none came in the fallback wait.
  bool waitForHeldLock();
  bool lockWaitRanOut() const;

  // While held, a new service object is made only when released, or at once when another
  // creation is already waiting (two at a time are let through together).
  void holdCreation();
  void releaseCreation();
  // Waits until a held creation has arrived; false when none came in the fallback wait.
  bool waitForHeldCreation();

  // The most LockScanner and UnlockScanner calls that were in the service at one time.
  int mostLocksInFlight() const;

  // Called on the thread that destroys a service object, as it is destroyed.
  void onObjectDestroyed(std::function<void()> hook);

  // Called by the objects.
  HRESULT record(const ServiceCall& call, BSTR* xmlOut = nullptr);
  HRESULT readMeta(const std::u16string& name);
  void enterLockCall();
  void leaveLockCall();
  void waitWhileLocksHeld();
  void objectDestroyed();

 private:
  void waitWhileCreationHeld();

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_holdLocks = false;
  int m_heldLocks = 0;
  bool m_lockWaitRanOut = false;
  bool m_holdCreation = false;
  int m_heldCreations = 0;
  int m_locksInFlight = 0;
  int m_mostLocksInFlight = 0;
  std::function<void()> m_destroyed;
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
