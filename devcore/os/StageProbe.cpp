// The accumulators behind StageProbe.h; empty unless FL5180_STAGE_PROBE is defined.
#include "devcore/os/StageProbe.h"

#ifdef FL5180_STAGE_PROBE
#include <time.h>

#include <atomic>

namespace stageprobe {
namespace {

std::atomic<std::int64_t> gTotals[kSlots][kSpentCount];
thread_local unsigned tSlot = kOtherSlot;

}  // namespace

void SetThread(unsigned slot) { tSlot = slot < kSlots ? slot : kOtherSlot; }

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

void Reset() {
  for (auto& slot : gTotals)
    for (auto& total : slot) total.store(0, std::memory_order_relaxed);
}

}  // namespace stageprobe
#endif
