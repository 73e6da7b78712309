// Where the job's threads spend their time: wall and processor time of each pipeline
// thread, and within it the time spent waiting on events, sleeping, in device reads and
// on locks. Built only with FL5180_STAGE_PROBE (for the pipeline benchmark); otherwise
// every call is empty and compiles away.
#pragma once

#include <chrono>
#include <cstdint>

namespace stageprobe {

// The slots: the pipeline's threads by their stage id, and every other thread (the
// application's calls) in the last one.
constexpr unsigned kSlots = 6;
constexpr unsigned kOtherSlot = kSlots - 1;

enum class Spent : unsigned { Wall, Cpu, EventWait, Sleep, DeviceRead, Lock, DeviceWrite, Store, Count };
constexpr unsigned kSpentCount = static_cast<unsigned>(Spent::Count);

// The job's timeline: marks with their start and end (ns since the last Reset) and the
// thread slot that made them, in the order they began; at most kMarks a run.
constexpr unsigned kMarks = 4096;
struct Mark {
  const char* what;
  int code;
  unsigned slot;
  std::int64_t startNs;
  std::int64_t endNs;
};

#ifdef FL5180_STAGE_PROBE
inline constexpr bool kEnabled = true;
// The calling thread's slot from now on.
void SetThread(unsigned slot);
// ns more of what in the calling thread's slot.
void Add(Spent what, std::int64_t ns);
// The calling thread's processor time in ns.
std::int64_t ThreadCpuNs();
// Nanoseconds of what in slot since the last Reset.
std::int64_t Total(unsigned slot, Spent what);
void Reset();

// The marks recorded since the last Reset.
unsigned MarkCount();
const Mark& MarkAt(unsigned i);

// Records its scope as a mark of the timeline (what is a literal; code an opcode or step).
class Span {
 public:
  Span(const char* what, int code);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  unsigned m_index;
};

// Adds the time of its scope to what.
class Timer {
 public:
  explicit Timer(Spent what) : m_what(what), m_start(std::chrono::steady_clock::now()) {}
  ~Timer() {
    Add(m_what,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start).count());
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Spent m_what;
  std::chrono::steady_clock::time_point m_start;
};

// A pipeline thread's whole life: its wall and processor time into its slot.
class ThreadScope {
 public:
  explicit ThreadScope(unsigned slot)
      : m_start(std::chrono::steady_clock::now()), m_cpu((SetThread(slot), ThreadCpuNs())) {}
  ~ThreadScope() {
    Add(Spent::Wall,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - m_start).count());
    Add(Spent::Cpu, ThreadCpuNs() - m_cpu);
  }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  std::chrono::steady_clock::time_point m_start;
  std::int64_t m_cpu;
};
#else
inline constexpr bool kEnabled = false;
inline void SetThread(unsigned) {}
inline void Add(Spent, std::int64_t) {}
inline std::int64_t ThreadCpuNs() { return 0; }
inline std::int64_t Total(unsigned, Spent) { return 0; }
inline void Reset() {}
inline unsigned MarkCount() { return 0; }
inline const Mark& MarkAt(unsigned) {
  static const Mark none{"", 0, 0, 0, 0};
  return none;
}
class Span {
 public:
  Span(const char*, int) {}
};
class Timer {
 public:
  explicit Timer(Spent) {}
};
class ThreadScope {
 public:
  explicit ThreadScope(unsigned) {}
};
#endif

}  // namespace stageprobe
