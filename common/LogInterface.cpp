// Class-wide feature-flag table of the log sink, and the module's sink holder.
#include "common/LogInterface.h"

#include <map>
#include <mutex>

namespace {

// The class-wide state. Flag words are handed out by address and must stay valid for the
// module's whole life, including the destructors that run while the module unloads: the
// module's log holder makes the state before itself (GetModuleLogHolder), so the state
// is destroyed after the holder and after every logger made later, when the module's
// statics are torn down. Until then the lock stays, so no logger can meet a deleted lock
// while sinks come and go.
struct ClassState {
  std::mutex lock;
  LONG instances = 0;
  std::map<std::u16string, DWORD> flags;
  std::vector<std::u16string> names;
};

ClassState& classState() {
  static ClassState state;
  return state;
}

DWORD* findOrInsertLocked(ClassState& s, const std::u16string& name) {
  auto it = s.flags.find(name);
  if (it == s.flags.end()) {
    it = s.flags.emplace(name, 0u).first;
    s.names.push_back(name);
  }
  return &it->second;
}

}  // namespace

CLogInterface::CLogInterface() {
  ClassState& s = classState();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.instances;
}

CLogInterface::~CLogInterface() {
  ClassState& s = classState();
  std::lock_guard<std::mutex> g(s.lock);
  --s.instances;
}

DWORD* CLogInterface::GetFeatureFlagPtr(std::u16string featureName) { return FindOrInsertFeatureFlag(featureName); }

DWORD* CLogInterface::FindOrInsertFeatureFlag(const std::u16string& featureName) {
  ClassState& s = classState();
  std::lock_guard<std::mutex> g(s.lock);
  return findOrInsertLocked(s, featureName);
}

DWORD* CLogInterface::SetFeatureLevel(const std::u16string& featureName, DWORD level) {
  ClassState& s = classState();
  std::lock_guard<std::mutex> g(s.lock);
  DWORD* word = findOrInsertLocked(s, featureName);
  std::atomic_ref<DWORD>(*word).store(level, std::memory_order_relaxed);
  return word;
}

std::vector<std::u16string> CLogInterface::GetFeatureList() {
  ClassState& s = classState();
  std::lock_guard<std::mutex> g(s.lock);
  return s.names;
}

LONG CLogInterface::InstanceCount() {
  ClassState& s = classState();
  std::lock_guard<std::mutex> g(s.lock);
  return s.instances;
}

CLogInterfacePtr::~CLogInterfacePtr() { delete Withdraw(); }

void CLogInterfacePtr::Set(CLogInterface* sink) {
  m_sink.store(sink, std::memory_order_release);
  m_generation.fetch_add(1, std::memory_order_acq_rel);
}

// The holder is cleared first, so hand-overs that start from now on see no sink and take
// no lock; the exclusive lock then only waits for those already inside the old sink (a
// steady stream of loggers cannot starve it).
CLogInterface* CLogInterfacePtr::Withdraw() {
  CLogInterface* old = m_sink.exchange(nullptr, std::memory_order_acq_rel);
  m_generation.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock<std::shared_mutex> g(m_inUse);
  return old;
}

CLogInterfacePtr::Use::Use(const CLogInterfacePtr* holder) {
  if (holder && holder->m_sink.load(std::memory_order_acquire)) {
    holder->m_inUse.lock_shared();
    m_holder = holder;
    m_sink = holder->m_sink.load(std::memory_order_acquire);
    m_generation = holder->m_generation.load(std::memory_order_acquire);
  }
}

CLogInterfacePtr::Use::~Use() {
  if (m_holder) m_holder->m_inUse.unlock_shared();
}

CLogInterfacePtr* GetModuleLogHolder() {
  // The class-wide state first, so that it outlives the holder.
  classState();
  static CLogInterfacePtr holder;
  return &holder;
}

void ResetLogHolderRef(CLogInterfacePtr** ref) {
  if (ref) *ref = nullptr;
}
