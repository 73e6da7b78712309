// Named objects live as files "<namespace>-<escaped name>" in <root>/objects/. A new
// object is built in a private temporary file and then linked under its name, so an
// opener never sees a half-made state. The holder table counts the processes that
// hold the object; whoever removes the last (live) holder marks the state deleted and
// unlinks the file under the object's lock, and an opener that finds a deleted state
// starts again.
#include "platform/os/kernelobjects/KernelObject.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/SharedRecord.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/CutPages.h"

namespace plat::kdetail {
namespace {

void initState(ObjectState& s, Kind kind) {
  s.layoutVersion = kStateLayoutVersion;
  s.stateSize = sizeof(ObjectState);
  s.kind = kind;
  sharedLockInit(s.lock);
}

// An object made by a process built with another layout of the state: refused with a
// line on the standard error, never read.
bool layoutMatches(const ObjectState& s, const std::string& path) {
  static constexpr RecordLayout kLayout{"kernel object state", kStateMagic, kStateLayoutVersion, sizeof(ObjectState)};
  return checkRecordHeader(kLayout, path, s.magic, s.layoutVersion, s.stateSize) == win_error::Success;
}

// ---- generation words ----

// The process-wide state below is never destroyed. A thread's handle is signalled
// before the thread has finished ending (it still wakes the waiters of every machine
// root, and its thread-local storage goes after that), so a thread joined just before
// the process exits may still use this state while static destructors run.
struct LocalWord {
  // The waits on this process's own objects and messages (LocalWaiter).
  std::mutex waitersMutex;
  std::vector<LocalWaiter*> waiters;
};
LocalWord& localState() {
  static auto* w = new LocalWord;
  return *w;
}

std::mutex& pagesMutex() {
  static auto* m = new std::mutex;
  return *m;
}
// The pages stay mapped until the process ends. Only pages that were mapped are listed:
// every thread that ends wakes each of them.
std::map<std::string, std::shared_ptr<GenerationPage>>& pages() {
  static auto* p = new std::map<std::string, std::shared_ptr<GenerationPage>>;
  return *p;
}

std::shared_ptr<GenerationPage> generationFor(const std::filesystem::path& dir) {
  std::lock_guard lock(pagesMutex());
  if (auto known = pages().find(dir.string()); known != pages().end()) return known->second;
  const std::string file = (dir / ".generation").string();
  // Readable by every account, written only by the machine's owner.
  const int fd = openFile(file, O_RDWR | O_CREAT, machine_mode::SharedFile);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_size < 4096 && ::ftruncate(fd, 4096) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) return nullptr;
  auto page = std::make_shared<GenerationPage>();
  page->map = m;
  page->guard = guardPages(m, 4096);
  page->word = static_cast<std::atomic<std::uint32_t>*>(m);
  page->multiWaiters = page->word + 1;
  page->lastSweep = page->word + 2;
  pages().emplace(dir.string(), page);
  return page;
}

long futex(std::atomic<std::uint32_t>* w, int op, std::uint32_t val, const timespec* ts) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(w), op, val, ts, nullptr, 0);
}

void wakeAll(std::atomic<std::uint32_t>* w, bool shared) {
  futex(w, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr);
}

void bump(std::atomic<std::uint32_t>* w, bool shared) {
  w->fetch_add(1, std::memory_order_seq_cst);
  wakeAll(w, shared);
}

// ---- names ----

struct ParsedName {
  DWORD error = 0;
  std::string file;
};

ParsedName parseName(std::u16string_view name) {
  ParsedName r;
  if (name.empty()) {
    r.error = win_error::InvalidParameter;
    return r;
  }
  if (name.size() > kMaxNameChars) {
    r.error = kernel_error::FilenameExcedRange;
    return r;
  }
  std::u16string_view rest = name;
  std::string prefix = "L-";
  auto startsWith = [&](std::u16string_view p) {
    return rest.size() >= p.size() && iequals(rest.substr(0, p.size()), p);
  };
  if (startsWith(u"Global\\")) {
    prefix = "G-";
    rest.remove_prefix(7);
  } else if (startsWith(u"Local\\")) {
    rest.remove_prefix(6);
  }
  if (rest.empty()) {
    r.error = win_error::InvalidParameter;
    return r;
  }
  if (rest.find(u'\\') != std::u16string_view::npos) {
    r.error = win_error::PathNotFound;
    return r;
  }
  const std::string utf8 = toUtf8(rest);
  std::string esc;
  for (unsigned char c : utf8) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      esc += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      esc += hex;
    }
  }
  if (esc.size() > 200) {
    // Long names: a readable head and a hash of the whole; the state keeps the full
    // name, so a collision is detected on open.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : utf8) h = (h ^ c) * 1099511628211ull;
    char tail[24];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    esc = esc.substr(0, 150) + tail;
  }
  r.file = prefix + esc;
  return r;
}

// ---- holder table (under the state lock) ----

void pruneDeadHolders(ObjectState& s) {
  std::uint32_t w = 0;
  for (std::uint32_t i = 0; i < s.holderCount && i < kMaxHolders; ++i) {
    const Holder h = s.holders[i];
    if (h.pid == currentPid() || processAlive(h.pid, h.start)) s.holders[w++] = h;
  }
  s.holderCount = w;
}

bool addHolder(ObjectState& s) {
  const auto pid = currentPid();
  for (std::uint32_t i = 0; i < s.holderCount; ++i) {
    if (s.holders[i].pid == pid) {
      ++s.holders[i].count;
      return true;
    }
  }
  if (s.holderCount >= kMaxHolders) return false;
  s.holders[s.holderCount++] = Holder{pid, 1, currentProcessStart()};
  return true;
}

// Under the lock of a state not yet deleted: when every holder has died without
// closing the object, marks it deleted and unlinks its file. True when it did.
bool removeIfAbandoned(ObjectState& s, const char* path) {
  pruneDeadHolders(s);
  if (s.holderCount != 0) return false;
  s.deleted = 1;
  ::unlink(path);
  return true;
}

// Removes one count of pid; true when no holder is left.
bool removeHolder(ObjectState& s, std::int32_t pid) {
  for (std::uint32_t i = 0; i < s.holderCount; ++i) {
    if (s.holders[i].pid == pid) {
      if (--s.holders[i].count == 0) {
        s.holders[i] = s.holders[s.holderCount - 1];
        --s.holderCount;
      }
      break;
    }
  }
  return s.holderCount == 0;
}

// ---- the process's named objects: one Object per name while this process holds it ----

// Never destroyed either: a named object may be closed by a thread still ending at exit.
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::string, std::weak_ptr<Object>>& registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<Object>>;
  return *r;
}

std::atomic<std::uint64_t> g_tempCounter{0};

bool sameName(const ObjectState& s, std::u16string_view name) {
  return s.nameLength == name.size() && std::memcmp(s.name, name.data(), name.size() * sizeof(char16_t)) == 0;
}

// Maps an open object file. Null on failure.
std::shared_ptr<Object> mapFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeaderSize) {
    ::close(fd);
    return nullptr;
  }
  void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto o = std::make_shared<Object>();
  o->named = true;
  o->fd = fd;
  o->base = m;
  o->baseLength = static_cast<std::size_t>(st.st_size);
  o->guard = guardPages(m, o->baseLength);
  o->state = static_cast<ObjectState*>(m);
  o->path = path;
  o->dev = st.st_dev;
  o->ino = st.st_ino;
  return o;
}

// Drops a mapped object that never became a holder.
void discard(std::shared_ptr<Object>& o) {
  o->ownerPid = 0;  // no holder entry to remove
  o.reset();
}

}  // namespace

StateLock::StateLock(ObjectState& s) : m_s(s) { sharedLockAcquire(m_s.lock); }
StateLock::~StateLock() { sharedLockRelease(m_s.lock); }

GenerationPage::~GenerationPage() {
  unguardPages(guard);
  if (map) ::munmap(map, 4096);
}

unsigned char* Object::data() const {
  if (named) return static_cast<unsigned char*>(base) + kHeaderSize;
  return static_cast<unsigned char*>(localData);
}

bool Object::intact() const { return !named || intactLength(guard) >= baseLength; }

namespace {

// The states of unnamed objects that ended, kept for the next ones: a state is large
// enough that each new one would be a large allocation (and each end a consolidation of
// the heap), which short-lived objects such as one event per transfer would pay each time.
class LocalStates {
  static_assert(std::is_trivially_destructible_v<ObjectState>, "a kept state is made anew in place");

 public:
  ObjectState* take() {
    ObjectState* s = nullptr;
    {
      std::lock_guard lock(m_mutex);
      if (!m_free.empty()) {
        s = m_free.back();
        m_free.pop_back();
      }
    }
    if (!s) return new (std::nothrow) ObjectState{};
    return new (s) ObjectState{};
  }
  void give(ObjectState* s) {
    if (!s) return;
    {
      std::lock_guard lock(m_mutex);
      if (m_free.size() < kKept) {
        m_free.push_back(s);
        return;
      }
    }
    delete s;
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::mutex m_mutex;
  std::vector<ObjectState*> m_free;
};

LocalStates& localStates() {
  static auto* states = new LocalStates;  // never destroyed, as the objects may outlive statics
  return *states;
}

}  // namespace

Object::~Object() {
  if (!named) {
    localStates().give(state);
    if (localData) ::munmap(localData, localLength);
    return;
  }
  // A state whose page another process cut off is this process's private copy now:
  // nothing in it speaks for the other holders.
  const bool stateShared = intactLength(guard) >= sizeof(ObjectState);
  if (ownerPid != 0 && ownerPid == currentPid() && state) {
    {
      std::lock_guard lock(registryMutex());
      auto it = registry().find(key);
      if (it != registry().end() && it->second.expired()) registry().erase(it);
    }
    if (stateShared) {
      StateLock lock(*state);
      pruneDeadHolders(*state);
      if (removeHolder(*state, ownerPid) && !state->deleted) {
        state->deleted = 1;
        ::unlink(path.c_str());
      }
    }
  }
  unguardPages(guard);
  if (base) ::munmap(base, baseLength);
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<Object> makeLocal(Kind kind, const std::function<void(ObjectState&)>& init, std::uint64_t dataSize) {
  auto o = std::make_shared<Object>();
  auto* s = localStates().take();
  if (!s) {
    setLastError(win_error::NotEnoughMemory);
    return nullptr;
  }
  s->magic = kStateMagic;
  initState(*s, kind);
  o->state = s;
  if (kind == Kind::Mapping) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(dataSize), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      setLastError(win_error::NotEnoughMemory);
      return nullptr;
    }
    o->localData = m;
    o->localLength = static_cast<std::size_t>(dataSize);
    s->mappingSize = dataSize;
  }
  if (init) init(*s);
  setLastError(win_error::Success);
  return o;
}

namespace {

constexpr std::uint32_t kSweepIntervalSeconds = 1;

std::uint32_t secondsSinceBoot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec);
}

// A temporary file ".tmp-<pid>-..." whose making process has ended.
bool abandonedTemporary(const std::string& name) {
  if (name.rfind(".tmp-", 0) != 0) return false;
  const long pid = std::strtol(name.c_str() + 5, nullptr, 10);
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the objects of a machine root whose holders have all ended without closing
// them (the mappings of a killed process would otherwise stay for good), and the
// temporary files of makers that died half-way. At most once a second per root.
void sweepOrphans(const std::filesystem::path& dir, GenerationPage& page) {
  const std::uint32_t now = secondsSinceBoot();
  std::uint32_t last = page.lastSweep->load(std::memory_order_relaxed);
  if (now - last < kSweepIntervalSeconds || !page.lastSweep->compare_exchange_strong(last, now)) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (abandonedTemporary(name)) {
      ::unlink(entry.path().c_str());
      continue;
    }
    if (name.size() < 3 || (name[0] != 'G' && name[0] != 'L') || name[1] != '-') continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    void* m = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= kHeaderSize) {
      m = ::mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    } else if (S_ISREG(st.st_mode)) {
      // Objects are linked under their names whole, so a shorter one was cut by a
      // process: nobody can open it again.
      ::unlink(entry.path().c_str());
    }
    ::close(fd);
    if (m == MAP_FAILED) continue;
    const int guard = guardPages(m, kHeaderSize);
    ObjectState& s = *static_cast<ObjectState*>(m);
    if (s.magic == kStateMagic && s.layoutVersion == kStateLayoutVersion && s.stateSize == sizeof(ObjectState)) {
      StateLock lock(s);
      if (!s.deleted && intactLength(guard) >= sizeof(ObjectState)) removeIfAbandoned(s, entry.path().c_str());
    }
    unguardPages(guard);
    ::munmap(m, kHeaderSize);
  }
}

}  // namespace

std::string namedObjectFile(std::u16string_view name) {
  const ParsedName pn = parseName(name);
  return pn.error ? std::string() : (machineRoot() / "objects" / pn.file).string();
}

namespace {

// What one attempt at a named object came to: the answer (the object, or a failure with
// lastError set), or another try (the object's file changed under the attempt).
enum class Attempt { Done, Retry };

// One opening of a named object, in its steps.
struct NamedOpening {
  Kind kind;
  std::u16string_view name;
  bool create;
  const std::function<void(ObjectState&)>& init;
  std::uint64_t dataSize;
  std::filesystem::path dir;
  std::string path;  // also the object's key in the process's registry
  std::int32_t pid;
  std::shared_ptr<GenerationPage> gen;
  NamedResult result;

  bool findHeld();
  bool useObjectsFolder();
  Attempt openFound(int fd);
  Attempt makeObject();
  void fillNewState(ObjectState& s);
  void keep(std::shared_ptr<Object> o, bool existed);
};

// The object of that name this process holds already. True when that decides the answer:
// the object, or a failure when an object of another kind has the name.
bool NamedOpening::findHeld() {
  const auto it = registry().find(path);
  if (it == registry().end()) return false;
  if (auto existing = it->second.lock(); existing && existing->ownerPid == pid) {
    if (existing->state->kind != kind) {
      setLastError(win_error::InvalidHandle);
      return true;
    }
    result.object = existing;
    result.existed = true;
    setLastError(create ? win_error::AlreadyExists : win_error::Success);
    return true;
  }
  registry().erase(it);
  return false;
}

// The machine's objects folder and its generation page (the folder made, and swept of
// orphans, when creating). False, with lastError set, when the folder cannot be used.
bool NamedOpening::useObjectsFolder() {
  // Nothing is made in a machine that has lost its registry (a removal under way): a file
  // made in its objects folder now would keep the removal from ending.
  if (const MachinePresence presence = create ? machinePresence() : MachinePresence{};
      presence.kind != MachinePresence::Whole) {
    setLastError(presence.kind == MachinePresence::Unreadable ? win_error::AccessDenied : win_error::PathNotFound);
    return false;
  }
  if (create) makeMachineFolders(dir);
  gen = generationFor(dir);
  if (gen && create) sweepOrphans(dir, *gen);
  if (gen) return true;
  // An account that may not write the machine's objects is refused, not told "none".
  setLastError(errorOfErrno(errno, 0) == win_error::AccessDenied ? win_error::AccessDenied
               : create                                          ? win_error::PathNotFound
                                                                 : win_error::FileNotFound);
  return false;
}

// The object's file found under its name: this process becomes one of its holders.
Attempt NamedOpening::openFound(int fd) {
  auto o = mapFile(fd, path);
  if (!o) {
    setLastError(win_error::InvalidHandle);
    return Attempt::Done;
  }
  ObjectState& s = *o->state;
  if (s.magic != kStateMagic) {
    discard(o);
    setLastError(win_error::InvalidHandle);
    return Attempt::Done;
  }
  if (!layoutMatches(s, path)) {
    discard(o);
    setLastError(win_error::RevisionMismatch);
    return Attempt::Done;
  }
  // Decided under the object's lock, acted on after it: discarding unmaps the
  // state, lock included.
  enum class Next { Keep, Retry, Fail } next = Next::Keep;
  DWORD failure = 0;
  {
    StateLock lock(s);
    if (s.deleted) {
      next = Next::Retry;
    } else {
      if (removeIfAbandoned(s, path.c_str())) {
        next = Next::Retry;  // every holder died without closing: the object is gone
      } else if (s.kind != kind || !sameName(s, name)) {
        next = Next::Fail;
        failure = s.kind != kind ? win_error::InvalidHandle : win_error::AccessDenied;
      } else if (!addHolder(s)) {
        next = Next::Fail;
        failure = kernel_error::NotEnoughQuota;
      }
    }
  }
  if (next != Next::Keep) {
    discard(o);
    if (next == Next::Retry) return Attempt::Retry;
    setLastError(failure);
    return Attempt::Done;
  }
  keep(std::move(o), true);
  return Attempt::Done;
}

// No file has the name: the object is built in a private file, then linked under its name.
Attempt NamedOpening::makeObject() {
  char tmpName[96];
  std::snprintf(tmpName, sizeof tmpName, ".tmp-%d-%d-%llu", pid, currentTask().tid,
                static_cast<unsigned long long>(g_tempCounter.fetch_add(1)));
  const std::string tmp = (dir / tmpName).string();
  // The making account's alone, as an object without an access list is on the system.
  const int tfd = openFile(tmp, O_RDWR | O_CREAT | O_EXCL, machine_mode::PrivateFile);
  if (tfd < 0) {
    setLastError(win_error::AccessDenied);
    return Attempt::Done;
  }
  const off_t total = static_cast<off_t>(kHeaderSize + dataSize);
  if (::ftruncate(tfd, total) != 0) {
    ::close(tfd);
    ::unlink(tmp.c_str());
    setLastError(win_error::NotEnoughMemory);
    return Attempt::Done;
  }
  auto o = mapFile(tfd, path);
  if (!o) {
    ::unlink(tmp.c_str());
    setLastError(win_error::NotEnoughMemory);
    return Attempt::Done;
  }
  fillNewState(*o->state);
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    discard(o);
    if (err == EEXIST) return Attempt::Retry;  // another process made it first: open that one
    setLastError(win_error::AccessDenied);
    return Attempt::Done;
  }
  ::unlink(tmp.c_str());
  keep(std::move(o), false);
  return Attempt::Done;
}

// A new object's state: its kind, maker, name and first holder, then what init fills in;
// the magic word last.
void NamedOpening::fillNewState(ObjectState& s) {
  initState(s, kind);
  s.creatorPid = pid;
  s.creatorUid = static_cast<std::uint32_t>(::geteuid());
  s.creatorStart = currentProcessStart();
  s.mappingSize = dataSize;
  s.nameLength = static_cast<std::uint32_t>(name.size());
  std::memcpy(s.name, name.data(), name.size() * sizeof(char16_t));
  s.holderCount = 0;
  addHolder(s);
  if (init) init(s);
  s.magic = kStateMagic;
}

// The object becomes the answer, held by this process and found in its registry.
void NamedOpening::keep(std::shared_ptr<Object> o, bool existed) {
  o->ownerPid = pid;
  o->key = path;
  o->generation = gen;
  registry()[path] = o;
  result.object = std::move(o);
  result.existed = existed;
  setLastError(existed && create ? win_error::AlreadyExists : win_error::Success);
}

}  // namespace

NamedResult openNamed(Kind kind, std::u16string_view name, bool create, const std::function<void(ObjectState&)>& init,
                      std::uint64_t dataSize) {
  const ParsedName pn = parseName(name);
  if (pn.error) {
    setLastError(pn.error);
    return {};
  }
  const std::filesystem::path dir = machineRoot() / "objects";
  NamedOpening opening{kind, name, create, init, dataSize, dir, (dir / pn.file).string(), currentPid(), {}, {}};

  std::lock_guard regLock(registryMutex());
  if (opening.findHeld() || !opening.useObjectsFolder()) return opening.result;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int fd = ::open(opening.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      if (opening.openFound(fd) == Attempt::Retry) continue;
      return opening.result;
    }
    if (errno != ENOENT) {
      setLastError(win_error::AccessDenied);
      return opening.result;
    }
    if (!create) {
      setLastError(win_error::FileNotFound);
      return opening.result;
    }
    if (opening.makeObject() == Attempt::Retry) continue;
    return opening.result;
  }
  setLastError(win_error::GenFailure);
  return opening.result;
}

namespace {

// Moves the words of this process's waiters that `concerned` picks (a machine root's word
// for a wait that also involves named objects there).
template <class Concerned>
void wakeLocalWaiters(Concerned concerned) {
  auto& l = localState();
  std::lock_guard lock(l.waitersMutex);
  for (LocalWaiter* w : l.waiters)
    if (concerned(*w)) bump(w->wakes, w->wakesShared);
}

}  // namespace

void signalChanged(const Object& o) {
  // The word moves before the sleepers are counted: a wait that counted itself later
  // reads the moved word (and the new state) before it sleeps, so only a wait that
  // counted itself earlier can be asleep, and that one is woken.
  o.state->wake.fetch_add(1, std::memory_order_seq_cst);
  if (o.named || o.sleepers.load(std::memory_order_seq_cst) > 0) wakeAll(&o.state->wake, o.named);
  if (o.named && o.generation) {
    if (o.generation->multiWaiters->load(std::memory_order_seq_cst) > 0) bump(o.generation->word, true);
  } else {
    wakeLocalWaiters(
        [&o](const LocalWaiter& w) { return std::find(w.objects.begin(), w.objects.end(), &o) != w.objects.end(); });
  }
}

void signalMessage(DWORD threadId) {
  wakeLocalWaiters([threadId](const LocalWaiter& w) { return w.messagesOf == threadId; });
}

void signalAll() {
  {
    auto& l = localState();
    std::lock_guard lock(l.waitersMutex);
    for (LocalWaiter* w : l.waiters) bump(w->wakes, w->wakesShared);
  }
  std::vector<std::shared_ptr<GenerationPage>> all;
  {
    std::lock_guard lock(pagesMutex());
    for (auto& [k, p] : pages()) all.push_back(p);
  }
  for (auto& p : all) bump(p->word, true);
}

void beginLocalWait(LocalWaiter& waiter) {
  auto& l = localState();
  std::lock_guard lock(l.waitersMutex);
  l.waiters.push_back(&waiter);
}

void endLocalWait(LocalWaiter& waiter) {
  auto& l = localState();
  std::lock_guard lock(l.waitersMutex);
  std::erase(l.waiters, &waiter);
}

WaitWord objectWord(const Object& o) { return WaitWord{&o.state->wake, o.named}; }

void beginMultiWait(GenerationPage& page) { page.multiWaiters->fetch_add(1, std::memory_order_seq_cst); }
void endMultiWait(GenerationPage& page) { page.multiWaiters->fetch_sub(1, std::memory_order_seq_cst); }

void waitWord(const WaitWord& w, std::uint32_t expected, std::int64_t timeoutNs) {
  timespec ts{};
  const timespec* tp = nullptr;
  if (timeoutNs >= 0) {
    ts.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
    ts.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
    tp = &ts;
  }
  futex(w.word, w.shared ? FUTEX_WAIT : FUTEX_WAIT_PRIVATE, expected, tp);
}

}  // namespace plat::kdetail
