// The log sink interface, the class-wide table of feature flag words, and the module's
// holder of its current sink.
#pragma once

#include <atomic>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/os/base/Types.h"

// Class of a log line; the same values are the bits of a feature's flag word.
// Bit 4 also enables function traces.
enum LogEntryClass : int {
  LogEntryError = 1,
  LogEntryWarning = 2,
  LogEntryInfo = 4,
};

// The abstract log sink. One set of class-wide state per module: an instance count, the
// feature-flag map (name -> flag word) and the feature list (names in first-asked order).
// The map and list live until the module unloads, so a flag word's address stays valid
// for the module's whole life and a later sink hands out the same addresses.
class CLogInterface {
 public:
  CLogInterface();
  virtual ~CLogInterface();
  CLogInterface(const CLogInterface&) = delete;
  CLogInterface& operator=(const CLogInterface&) = delete;

  virtual void Log(LogEntryClass cls, DWORD processId, DWORD threadId, const char16_t* timestamp,
                   const char16_t* featureName, const char16_t* message) = 0;

  // Base behaviour: find or insert (with word 0) the feature's flag word; a new name is
  // appended to the feature list. Never null.
  virtual DWORD* GetFeatureFlagPtr(std::u16string featureName);

  // A copy of the feature list, taken under the class-wide lock.
  static std::vector<std::u16string> GetFeatureList();

  // Find or insert the feature's word, then store level in it; returns the word's
  // address. This is how a sink changes a level: the store is atomic, so loggers on
  // other threads see it at their next test.
  static DWORD* SetFeatureLevel(const std::u16string& featureName, DWORD level);

  // The base find-or-insert, usable by overrides.
  static DWORD* FindOrInsertFeatureFlag(const std::u16string& featureName);

  // Reads a flag word (any word handed out above, or an object's default word).
  static DWORD ReadFlagWord(const DWORD* word) {
    if (!word) return 0;
    return std::atomic_ref<DWORD>(*const_cast<DWORD*>(word)).load(std::memory_order_relaxed);
  }

  // Number of live sink objects of this module.
  static LONG InstanceCount();
};

// The holder of the module's current sink (null while the module has none).
// Publishing and withdrawing are for the diagnostics thread. Withdraw waits until no
// line that is being handed to the old sink through this holder is still inside it, so
// the caller may delete the sink safely once Withdraw returns.
class CLogInterfacePtr {
 public:
  CLogInterfacePtr() = default;
  // Deletes a sink still held (module unload).
  ~CLogInterfacePtr();
  CLogInterfacePtr(const CLogInterfacePtr&) = delete;
  CLogInterfacePtr& operator=(const CLogInterfacePtr&) = delete;

  CLogInterface* Get() const noexcept { return m_sink.load(std::memory_order_acquire); }
  // Rises with every Set and Withdraw, so that a user can tell a sink published later
  // at the same address from the one it took.
  unsigned long Generation() const noexcept { return m_generation.load(std::memory_order_acquire); }
  // Publishes sink (null clears). The previous sink, if any, is neither deleted nor waited for.
  void Set(CLogInterface* sink);
  // Clears the holder, waits for the hand-overs in progress, returns the old sink.
  CLogInterface* Withdraw();

  // Keeps the current sink from being withdrawn while a line is handed to it.
  class Use {
   public:
    explicit Use(const CLogInterfacePtr* holder);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    CLogInterface* get() const { return m_sink; }
    unsigned long generation() const { return m_generation; }

   private:
    const CLogInterfacePtr* m_holder = nullptr;  // set while the shared lock is held
    CLogInterface* m_sink = nullptr;
    unsigned long m_generation = 0;
  };

 private:
  std::atomic<CLogInterface*> m_sink{nullptr};
  std::atomic<unsigned long> m_generation{0};
  mutable std::shared_mutex m_inUse;
};

// The address of the module's holder.
CLogInterfacePtr* GetModuleLogHolder();

// Clears a logging object's holder reference (destructor step of every logging class).
void ResetLogHolderRef(CLogInterfacePtr** ref);
