#include "platform/os/kernelobjects/CutPages.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace plat::kdetail {
namespace {

// One guarded range. begin is published last and cleared first, so the handler sees
// only whole ranges.
struct Range {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::uintptr_t> cutFrom{0};  // end while nothing was replaced
  std::atomic<std::uint32_t> refaults{0};
  std::atomic<bool> used{false};
};

constexpr std::uint32_t kMaxRefaults = 64;

constexpr int kRangesPerChunk = 256;

// Chunks are linked and never freed, so the signal handler walks them without a lock.
struct Chunk {
  Range ranges[kRangesPerChunk];
  std::atomic<Chunk*> next{nullptr};
};

Chunk g_first;
struct sigaction g_previous {};
std::once_flag g_installed;

std::uintptr_t pageSize() {
  static const std::uintptr_t size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

void passOn(int sig, siginfo_t* info, void* context) {
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) {
      g_previous.sa_sigaction(sig, info, context);
      return;
    }
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The fault comes back on return and now takes the default action.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
}

void onBusError(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (info->si_code == BUS_ADRERR) {
    for (Chunk* c = &g_first; c; c = c->next.load(std::memory_order_acquire)) {
      for (Range& r : c->ranges) {
        const std::uintptr_t begin = r.begin.load(std::memory_order_acquire);
        if (begin == 0 || addr < begin || addr >= r.end.load(std::memory_order_relaxed)) continue;
        const std::uintptr_t page = addr & ~(pageSize() - 1);
        const std::uintptr_t from = page < begin ? begin : page;
        const std::uintptr_t to = r.cutFrom.load(std::memory_order_acquire);
        // Pages below the first cut one fault one after the other; each time the
        // stretch up to what was already replaced is replaced.
        if (from < to && ::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
          break;
        }
        if (from >= to) {
          // Already replaced: another thread's fault raced this one, and the touch
          // goes through on its retry. A fault that keeps coming back is not one
          // replacing pages mends (an emulator that does not retry the touch).
          if (r.refaults.fetch_add(1, std::memory_order_relaxed) >= kMaxRefaults) break;
          return;
        }
        std::uintptr_t seen = to;
        while (from < seen && !r.cutFrom.compare_exchange_weak(seen, from, std::memory_order_acq_rel)) {
        }
        return;
      }
    }
  }
  passOn(sig, info, context);
}

void install() {
  struct sigaction sa {};
  sa.sa_sigaction = onBusError;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

Range* rangeOf(int guard) {
  if (guard < 0) return nullptr;
  Chunk* c = &g_first;
  for (int i = guard / kRangesPerChunk; i > 0 && c; --i) c = c->next.load(std::memory_order_acquire);
  return c ? &c->ranges[guard % kRangesPerChunk] : nullptr;
}

}  // namespace

int guardPages(void* begin, std::size_t length) {
  if (!begin || length == 0) return kNoGuard;
  std::call_once(g_installed, install);
  int index = 0;
  for (Chunk* c = &g_first; c; c = c->next.load(std::memory_order_acquire)) {
    for (Range& r : c->ranges) {
      bool expected = false;
      if (r.used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        const auto b = reinterpret_cast<std::uintptr_t>(begin);
        r.end.store(b + length, std::memory_order_relaxed);
        r.cutFrom.store(b + length, std::memory_order_relaxed);
        r.refaults.store(0, std::memory_order_relaxed);
        r.begin.store(b, std::memory_order_release);
        return index;
      }
      ++index;
    }
    if (!c->next.load(std::memory_order_acquire)) {
      Chunk* fresh = new (std::nothrow) Chunk;
      Chunk* none = nullptr;
      if (!fresh) return kNoGuard;
      if (!c->next.compare_exchange_strong(none, fresh, std::memory_order_acq_rel)) delete fresh;
    }
  }
  return kNoGuard;
}

void unguardPages(int guard) {
  Range* r = rangeOf(guard);
  if (!r) return;
  r->begin.store(0, std::memory_order_release);
  r->used.store(false, std::memory_order_release);
}

std::size_t intactLength(int guard) {
  const Range* r = rangeOf(guard);
  const std::uintptr_t begin = r ? r->begin.load(std::memory_order_acquire) : 0;
  if (begin == 0) return SIZE_MAX;
  return r->cutFrom.load(std::memory_order_acquire) - begin;
}

}  // namespace plat::kdetail
