// The recording service double and the metadata bytes it writes.
#include "inproc/tests/RecordingService.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/os/base/Bstr.h"
#include "platform/os/com/Activation.h"
#include "platform/plx/memmgr/VirtualBuffer.h"

namespace inproctest {

namespace {

// The object the module talks to. It keeps no state of its own: calls are recorded and answered by
// the owning service, so several objects share one list of calls and one set of answers.
class RecordingObject final : public plat::com::RefCounted<plat::com::EmptyDispatch<IPLXHAL>> {
 public:
  explicit RecordingObject(RecordingService& owner) : m_owner(owner) {}
  ~RecordingObject() override { m_owner.objectDestroyed(); }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IPLXHAL)
      return plat::com::handOut(static_cast<IPLXHAL*>(this), object);
    return E_NOINTERFACE;
  }

  HRESULT LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    // The call is counted as in flight before it may be held, and recorded only after the hold
    // ends. A held lock therefore does not show in calls() until it is released.
    m_owner.enterLockCall();
    m_owner.waitWhileLocksHeld();
    if (lpStatus) *lpStatus = 0;
    ServiceCall c;
    c.method = "LockScanner";
    c.code = lPID;
    c.timeout = dwTimeout;
    const HRESULT hr = m_owner.record(c);
    m_owner.leaveLockCall();
    return hr;
  }
  // Not stopped by holdLocks, but counted together with the lock calls, so an unlock that overlaps
  // a lock raises the peak too.
  HRESULT UnlockScanner(LONG* lpStatus) override {
    m_owner.enterLockCall();
    if (lpStatus) *lpStatus = 0;
    ServiceCall c;
    c.method = "UnlockScanner";
    const HRESULT hr = m_owner.record(c);
    m_owner.leaveLockCall();
    return hr;
  }
  HRESULT Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) override {
    ServiceCall c;
    c.method = "Control";
    c.code = lCC;
    // Kept beside the text so that a null BSTR can be told from an empty one.
    c.hasXmlIn = strXMLIn != nullptr;
    c.xmlIn = std::u16string(plat::bstrView(strXMLIn));
    if (pvBufIn) {
      c.bufInType = pvBufIn->vt;
      // ulVal is the valid member of the union only for VT_UI4; for other types just the type is
      // noted.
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
    // Runs whatever the recorded answer is, so a failing read can still leave metadata behind. The
    // result of the writing is dropped and does not change what Read returns.
    if (c.meta != u"None") m_owner.readMeta(c.meta);
    return hr;
  }

 private:
  // A plain reference, so the service has to outlive the objects it hands out; the destructor
  // calls it as well.
  RecordingService& m_owner;
};

}  // namespace

RecordingService::RecordingService(const CLSID& clsid) {
  m_factory = new plat::com::ClassObject([this](IUnknown*, REFIID iid, void** object) {
    // Waits before m_lock is taken, because the wait locks the same mutex. A held creation is
    // therefore not yet in the count.
    waitWhileCreationHeld();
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
  // Revoked first so that no new request finds the class object, whose function uses this service.
  plat::com::revokeClassObject(m_cookie);
  m_factory->Release();
}

std::vector<ServiceCall> RecordingService::calls() const {
  std::lock_guard g(m_lock);
  return m_calls;
}

std::vector<ServiceCall> RecordingService::callsOf(const std::string& method) const {
  std::vector<ServiceCall> out;
  // Works on the copy that calls() made under the lock, so it needs no lock of its own.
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
  // The answer holds until it is replaced. It has no effect for Control, which record() looks up
  // by operation instead.
  m_methodAnswers[method] = hr;
}

void RecordingService::answerControl(LONG operation, HRESULT hr, std::optional<std::u16string> xmlOut) {
  std::lock_guard g(m_lock);
  m_controlAnswers[operation] = {hr, std::move(xmlOut)};
}

void RecordingService::writeOnRead(std::optional<MetaScript> meta) {
  std::lock_guard g(m_lock);
  // Each later Read with a metadata buffer writes this script again until it is replaced; an empty
  // value makes reads leave the buffer alone.
  m_meta = std::move(meta);
}

namespace {
// How long a held call waits for its release before it goes on by itself: only reached
// when the module under test never lets the test release it.
constexpr auto kFallbackWait = std::chrono::seconds(20);
}  // namespace

void RecordingService::holdLocks() {
  std::lock_guard g(m_lock);
  m_holdLocks = true;
}

void RecordingService::releaseLocks() {
  {
    // The lock is given up before the notify, so that a woken thread can take it at once.
    std::lock_guard g(m_lock);
    m_holdLocks = false;
  }
  m_changed.notify_all();
}

bool RecordingService::waitForHeldLock() {
  std::unique_lock g(m_lock);
  // False means that no lock call arrived within the wait. The count is checked before sleeping,
  // so a call already held is seen too.
  return m_changed.wait_for(g, kFallbackWait, [&] { return m_heldLocks > 0; });
}

bool RecordingService::lockWaitRanOut() const {
  std::lock_guard g(m_lock);
  return m_lockWaitRanOut;
}

void RecordingService::waitWhileLocksHeld() {
  std::unique_lock g(m_lock);
  if (!m_holdLocks) return;
  // Counting and notifying come before the sleep, since waitForHeldLock depends on them to learn
  // that a call has arrived.
  ++m_heldLocks;
  m_changed.notify_all();
  if (!m_changed.wait_for(g, kFallbackWait, [&] { return !m_holdLocks; })) m_lockWaitRanOut = true;
  --m_heldLocks;
}

void RecordingService::holdCreation() {
  std::lock_guard g(m_lock);
  m_holdCreation = true;
}

void RecordingService::releaseCreation() {
  {
    std::lock_guard g(m_lock);
    m_holdCreation = false;
  }
  m_changed.notify_all();
}

bool RecordingService::waitForHeldCreation() {
  std::unique_lock g(m_lock);
  return m_changed.wait_for(g, kFallbackWait, [&] { return m_heldCreations > 0; });
}

void RecordingService::waitWhileCreationHeld() {
  std::unique_lock g(m_lock);
  if (!m_holdCreation) return;
  ++m_heldCreations;
  m_changed.notify_all();
  // A second creation while one waits lets both through: the overlap is what a test sees.
  m_changed.wait_for(g, kFallbackWait, [&] { return !m_holdCreation || m_heldCreations > 1; });
  // The hold ends for everyone here, whether by release, by a second creation or by the wait
  // running out, and the notify wakes whoever still sleeps.
  m_holdCreation = false;
  m_changed.notify_all();
}

void RecordingService::enterLockCall() {
  {
    std::lock_guard g(m_lock);
    // Raised and compared under one lock, so the peak is exact: two calls that overlap leave 2,
    // and calls that follow one another leave 1.
    m_mostLocksInFlight = std::max(m_mostLocksInFlight, ++m_locksInFlight);
  }
  // Lets another thread run while this call is in the service, so that overlapping
  // calls show.
  for (int i = 0; i < 20; ++i) std::this_thread::yield();
}

void RecordingService::leaveLockCall() {
  std::lock_guard g(m_lock);
  --m_locksInFlight;
}

int RecordingService::mostLocksInFlight() const {
  std::lock_guard g(m_lock);
  return m_mostLocksInFlight;
}

void RecordingService::onObjectDestroyed(std::function<void()> hook) {
  std::lock_guard g(m_lock);
  m_destroyed = std::move(hook);
}

void RecordingService::objectDestroyed() {
  // The hook is copied under the lock and run without it, so it may call this service without a
  // deadlock.
  std::function<void()> hook;
  {
    std::lock_guard g(m_lock);
    hook = m_destroyed;
  }
  if (hook) hook();
}

HRESULT RecordingService::record(const ServiceCall& call, BSTR* xmlOut) {
  std::lock_guard g(m_lock);
  m_calls.push_back(call);
  if (call.method == "Control") {
    // Only the low byte of the code selects the answer: code 0x105 finds the one set for 0x05. The
    // recorded call keeps the full code.
    const auto it = m_controlAnswers.find(call.code & 0xFF);
    if (it != m_controlAnswers.end()) {
      // Text goes out only when one was set and the caller gave a place for it; by COM's rules the
      // caller then frees it.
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
    // A copy lets the buffer work below run without holding the lock.
    meta = m_meta;
  }
  if (!meta) return S_OK;
  // The buffer is opened by the name received in the call, so a wrong name from the module means
  // that its metadata never arrives.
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
  // Length in bytes with the terminating zero. For abc and four data bytes this is 8, the header
  // reads 40, 8, 48, 4 and the kind, and the whole script has 52 bytes.
  const std::uint64_t textLength = (text.size() + 1) * 2;
  const std::uint64_t header[5] = {40, textLength, 40 + textLength, data.size(), kind};
  MetaScript m;
  m.bytes.resize(40 + textLength + data.size());
  std::memcpy(m.bytes.data(), header, 40);
  std::memcpy(m.bytes.data() + 40, text.c_str(), textLength);
  // An empty vector may give a null pointer, which memcpy does not allow even for a length of 0.
  if (!data.empty()) std::memcpy(m.bytes.data() + 40 + textLength, data.data(), data.size());
  return m;
}

}  // namespace inproctest
