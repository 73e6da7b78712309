// The accumulators behind StageProbe.h; empty unless FL5180_STAGE_PROBE is defined.
#include "devcore/os/StageProbe.h"

#ifdef FL5180_STAGE_PROBE
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace stageprobe {
namespace {

std::atomic<std::int64_t> gTotals[kSlots][kSpentCount];
// A thread that never calls SetThread counts in the last slot.
thread_local unsigned tSlot = kOtherSlot;
Mark gMarks[kMarks];
std::atomic<unsigned> gMarkCount{0};
std::atomic<std::int64_t> gEpochNs{0};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SetThread(unsigned slot) { tSlot = slot < kSlots ? slot : kOtherSlot; }

// Threads can share a slot, so the sum is atomic; relaxed order is enough, as no other data is
// published through it.
void Add(Spent what, std::int64_t ns) {
  gTotals[tSlot][static_cast<unsigned>(what)].fetch_add(ns, std::memory_order_relaxed);
}

std::int64_t ThreadCpuNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::int64_t Total(unsigned slot, Spent what) {
  return slot < kSlots ? gTotals[slot][static_cast<unsigned>(what)].load(std::memory_order_relaxed) : 0;
}

// No Span may be open here: it keeps its index and would write its end into a mark of the next
// run.
void Reset() {
  for (auto& slot : gTotals)
    for (auto& total : slot) total.store(0, std::memory_order_relaxed);
  gMarkCount.store(0);
  gEpochNs.store(NowNs());
}

// The counter runs on past kMarks, so 5000 spans give 4096.
unsigned MarkCount() { return std::min(gMarkCount.load(), kMarks); }
const Mark& MarkAt(unsigned i) { return gMarks[i]; }

// The atomic increment gives concurrent spans different indexes, so they fill gMarks without a
// lock; endNs stays 0 until the scope ends.
Span::Span(const char* what, int code) : m_index(gMarkCount.fetch_add(1)) {
  if (m_index < kMarks) gMarks[m_index] = Mark{what, code, tSlot, NowNs() - gEpochNs.load(), 0};
}

Span::~Span() {
  if (m_index < kMarks) gMarks[m_index].endNs = NowNs() - gEpochNs.load();
}

}  // namespace stageprobe
#endif
