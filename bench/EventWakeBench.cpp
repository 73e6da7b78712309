// Named events between two processes: a ping-pong (this process sets one event and
// waits for the other, a child answers), alone and beside idle processes that wait on
// events of their own, each beside a plain futex ping-pong between the same two kinds of
// process measured in the same run. The figure is round trips per second; the counter
// "vs_futex" is the time of one round trip over the futex's.
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Wait.h"
#include "testsupport/MachineRoot.h"

namespace {

constexpr DWORD kLimitMs = 10000;

std::u16string eventName(const char* what, int i) {
  std::u16string name = u"Global\\Bench";
  for (const char* c = what; *c; ++c) name += static_cast<char16_t>(*c);
  for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
  return name;
}

// A child that answers every ping with a pong until the stop event, and idle children
// that wait on an event nobody sets until they are stopped.
struct Peers {
  testsupport::TempMachineRoot root;
  plat::Event ping = plat::Event::create(false, false, eventName("Ping", 0));
  plat::Event pong = plat::Event::create(false, false, eventName("Pong", 0));
  plat::Event stop = plat::Event::create(true, false, eventName("Stop", 0));
  std::vector<std::unique_ptr<testsupport::ForkedChild>> children;

  explicit Peers(int idle) {
    children.push_back(std::make_unique<testsupport::ForkedChild>([] {
      auto ping = plat::Event::open(eventName("Ping", 0));
      auto pong = plat::Event::open(eventName("Pong", 0));
      auto stop = plat::Event::open(eventName("Stop", 0));
      for (;;) {
        if (plat::wait(ping, kLimitMs).status != plat::WaitStatus::Signalled) return 1;
        if (plat::wait(stop, 0).status == plat::WaitStatus::Signalled) return 0;
        pong.set();
      }
    }));
    for (int i = 0; i < idle; ++i)
      children.push_back(std::make_unique<testsupport::ForkedChild>([i] {
        auto own = plat::Event::create(false, false, eventName("Idle", i));
        auto stop = plat::Event::open(eventName("Stop", 0));
        // Waits on its own event alone, as most waiters do, until told to stop.
        while (plat::wait(stop, 0).status == plat::WaitStatus::Timeout) plat::wait(own, kLimitMs);
        return 0;
      }));
  }
  ~Peers() {
    stop.set();
    ping.set();
    for (std::size_t i = 1; i < children.size(); ++i) {
      auto own = plat::Event::open(eventName("Idle", static_cast<int>(i - 1)));
      if (own) own.set();
    }
    for (auto& c : children) c->wait(kLimitMs);
  }
};

// The same two kinds of process meeting on two plain futex words.
struct FutexPair {
  std::atomic<std::uint32_t>* words;
  std::unique_ptr<testsupport::ForkedChild> child;

  static void waitFor(std::atomic<std::uint32_t>& w, std::uint32_t value) {
    std::uint32_t seen;
    while ((seen = w.load()) != value)
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAIT, seen, nullptr, nullptr, 0);
  }
  static void post(std::atomic<std::uint32_t>& w, std::uint32_t value) {
    w.store(value);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }

  FutexPair() {
    void* m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    words = static_cast<std::atomic<std::uint32_t>*>(m);
    words[0] = 0;
    words[1] = 0;
    child = std::make_unique<testsupport::ForkedChild>([this] {
      for (std::uint32_t n = 1;; ++n) {
        waitFor(words[0], n);
        if (words[2].load()) return 0;
        post(words[1], n);
      }
    });
  }
  ~FutexPair() {
    words[2] = 1;
    post(words[0], words[0].load() + 1);
    child->wait(kLimitMs);
    ::munmap(words, 4096);
  }
};

double futexRoundTripNs(int rounds) {
  FutexPair pair;
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t n = 1; n <= static_cast<std::uint32_t>(rounds); ++n) {
    FutexPair::post(pair.words[0], n);
    FutexPair::waitFor(pair.words[1], n);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void EventPingPong(benchmark::State& state) {
  const int idle = static_cast<int>(state.range(0));
  Peers peers(idle);
  std::int64_t rounds = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    peers.ping.set();
    if (plat::wait(peers.pong, kLimitMs).status != plat::WaitStatus::Signalled) {
      state.SkipWithError("the answering process did not answer");
      break;
    }
    ++rounds;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(rounds);
  if (rounds > 0) {
    state.counters["round_trip_us"] = ns / static_cast<double>(rounds) / 1000.0;
    state.counters["vs_futex"] = ns / static_cast<double>(rounds) / futexRoundTripNs(2000);
  }
}

}  // namespace

// Alone, and beside 8 and 32 idle waiting processes.
BENCHMARK(EventPingPong)->Arg(0)->Arg(8)->Arg(32)->UseRealTime()->MinTime(0.5);
