// Internal: the state of a kernel object (in shared memory for named objects), the
// process-side object that maps it, the store of named objects in <root>/objects/,
// and the generation words that wake waiters.
#pragma once

#include <sys/types.h>
#include <cstddef>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/SharedLock.h"
#include "platform/os/kernelobjects/TaskIdentity.h"
#include "platform/os/kernelobjects/Wait.h"

namespace plat::kdetail {

enum class Kind : std::uint32_t { Event = 1, Semaphore, Mutex, Mapping, Thread, Process };

inline constexpr std::uint32_t kStateMagic = 0x464B4F31u;  // "FKO1"
// Changes whenever ObjectState changes shape: a process built with another layout
// refuses the object instead of reading it wrongly.
inline constexpr std::uint32_t kStateLayoutVersion = 4;
inline constexpr std::uint32_t kMaxHolders = 128;
inline constexpr std::uint32_t kMaxNameChars = 260;
inline constexpr std::size_t kHeaderSize = 4096;  // named mapping data follows the header

struct Holder {
  std::int32_t pid;
  std::uint32_t count;  // process-side objects of this process
  alignas(8) std::uint64_t start;
};
static_assert(sizeof(Holder) == 16);

// Plain data, valid in any process that maps it, 32-bit or 64-bit: fixed-width fields
// at fixed offsets. Fields below `lock` are guarded by it.
struct ObjectState {
  std::uint32_t magic;
  std::uint32_t layoutVersion;  // kStateLayoutVersion
  std::uint32_t stateSize;      // sizeof(ObjectState)
  Kind kind;
  SharedLock lock;
  std::uint32_t deleted;  // set (with the file unlinked) when the last holder went
  std::uint32_t manualReset;
  std::uint32_t signalled;  // event; thread, process (ended)
  std::int32_t count;       // semaphore
  std::int32_t maximum;
  std::uint32_t recursion;
  TaskId owner;            // mutex (pid 0: not owned); a thread; a process (pid only)
  std::uint32_t exitCode;  // thread, process
  std::uint32_t holderCount;
  alignas(8) std::uint64_t mappingSize;
  Holder holders[kMaxHolders];
  std::uint32_t nameLength;
  char16_t name[kMaxNameChars];
  // Moves on every change of the state; the futex word that waiters on this object
  // alone sleep on, so a signal wakes only them.
  std::atomic<std::uint32_t> wake;
  // The process and account that made the object (named objects).
  std::int32_t creatorPid;
  std::uint32_t creatorUid;
  alignas(8) std::uint64_t creatorStart;
};
static_assert(offsetof(ObjectState, lock) == 16);
static_assert(offsetof(ObjectState, deleted) == 32);
static_assert(offsetof(ObjectState, owner) == 56);
static_assert(offsetof(ObjectState, exitCode) == 72);
static_assert(offsetof(ObjectState, mappingSize) == 80);
static_assert(offsetof(ObjectState, holders) == 88);
static_assert(offsetof(ObjectState, nameLength) == 2136);
static_assert(offsetof(ObjectState, name) == 2140);
static_assert(offsetof(ObjectState, wake) == 2660);
static_assert(offsetof(ObjectState, creatorPid) == 2664 && offsetof(ObjectState, creatorStart) == 2672);
static_assert(sizeof(ObjectState) == 2680);
static_assert(sizeof(ObjectState) <= kHeaderSize);

// Locks an object's state; recovers the lock of a holder process that died in it.
class StateLock {
 public:
  explicit StateLock(ObjectState& s);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  ObjectState& m_s;
};

// One machine root's generation word, shared by every process through a file: waits on
// several objects sleep on it (the count beside it says how many), while a wait on one
// object sleeps on the object's own word.
struct GenerationPage {
  std::atomic<std::uint32_t>* word = nullptr;
  std::atomic<std::uint32_t>* multiWaiters = nullptr;
  std::atomic<std::uint32_t>* lastSweep = nullptr;  // seconds since boot of the last orphan sweep
  void* map = nullptr;
  int guard = -1;
  ~GenerationPage();
};

// The process side of an object: a heap state (unnamed) or a shared mapping (named).
class Object {
 public:
  ~Object();
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectState* state = nullptr;
  bool named = false;
  // Named objects.
  int fd = -1;
  void* base = nullptr;
  std::size_t baseLength = 0;
  std::string path;
  std::string key;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int32_t ownerPid = 0;  // the process whose holder entry this object counts in
  std::shared_ptr<GenerationPage> generation;
  int guard = -1;  // the guard of the mapped file's pages (CutPages.h)
  // Unnamed mappings.
  void* localData = nullptr;
  std::size_t localLength = 0;
  // Unnamed objects: the waits of this process that sleep on the state's own word (a
  // signal with none skips the wake call).
  std::atomic<std::uint32_t> sleepers{0};

  unsigned char* data() const;
  // False once a page of the mapped file was lost to another process shrinking it.
  bool intact() const;
};

// Unnamed object of the kind, state initialised by init (under no lock: not shared yet).
// Mappings get dataSize zeroed bytes. Null on failure (lastError set).
std::shared_ptr<Object> makeLocal(Kind kind, const std::function<void(ObjectState&)>& init, std::uint64_t dataSize = 0);

struct NamedResult {
  std::shared_ptr<Object> object;
  bool existed = false;
};

// Opens the named object (create false) or opens-or-creates it (create true; init
// fills a new state, dataSize is a new mapping's size). Sets lastError: 0, 183, or the
// failure (2, 3, 6, 87, 206, ...) with a null object.
NamedResult openNamed(Kind kind, std::u16string_view name, bool create, const std::function<void(ObjectState&)>& init,
                      std::uint64_t dataSize = 0);

// The file under the machine root that holds the named object; empty for a name that
// no object can have.
std::string namedObjectFile(std::u16string_view name);

// Tells waiters that the object's state changed.
void signalChanged(const Object& o);
// Tells this process's waiters that a message was posted to the thread.
void signalMessage(DWORD threadId);
// Wakes every waiter of this process and of the machine roots it uses (a thread
// ended: the mutexes it owned may be waited for anywhere).
void signalAll();

// A wait of this process on several of its own objects, or on its thread's messages:
// it sleeps on a word of its own, which only the objects it waits for and the messages
// posted to its thread move, so that a signal wakes only the threads it concerns. A wait
// that also involves named objects sleeps on their machine root's word instead (wakes);
// then only signals of its own unnamed objects and its messages move that word here.
struct LocalWaiter {
  std::atomic<std::uint32_t> word{0};
  std::span<Object* const> objects;
  DWORD messagesOf = 0;  // the thread whose posted messages wake it; 0 for none
  std::atomic<std::uint32_t>* wakes = &word;
  bool wakesShared = false;
};
// Registers the waiter for its objects and messages until endLocalWait.
void beginLocalWait(LocalWaiter& waiter);
void endLocalWait(LocalWaiter& waiter);

// The word a wait watches: a waiter's own, a machine root's word, or one object's.
struct WaitWord {
  std::atomic<std::uint32_t>* word;
  bool shared;
};
WaitWord objectWord(const Object& o);
// While a wait on several named objects of a root watches its word, signals on that
// root must move the word too.
void beginMultiWait(GenerationPage& page);
void endMultiWait(GenerationPage& page);
// Sleeps until the word differs from expected, a wake, or timeoutNs (< 0: no limit).
void waitWord(const WaitWord& w, std::uint32_t expected, std::int64_t timeoutNs);

struct Access {
  static const std::shared_ptr<Object>& object(const WaitHandle& h) { return h.m_obj; }
};

}  // namespace plat::kdetail
