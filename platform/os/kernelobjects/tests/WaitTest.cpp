// Waits on one, any and all of several objects: which object is reported, what is
// consumed, time-outs, wake-ups from other threads, and refused wait sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::Event;
using plat::Mutex;
using plat::Semaphore;
using plat::WaitHandle;
using plat::WaitStatus;

// Signals events, semaphores and mutexes from the waiting thread or from another one, and checks
// the status and index a wait returns. Waits with a zero time-out then probe what an earlier wait
// consumed. Where a test loops over named, the same steps run on unnamed objects and then on
// objects with Global names, so both kinds must behave alike. The last two tests look at waking
// itself: one watches the shared word through RootWord, the other relies on bounded waits to turn
// a lost wake into a failure.
class Waits : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(Waits, ResultCodes) {
  struct Case {
    plat::WaitResult r;
    DWORD code;
  };
  // A signalled result is its bare index, an abandoned one adds 0x80 (index 2 gives 0x82), and a
  // message result also gives its index. Time-out and failure have fixed codes.
  const Case cases[] = {
      {{WaitStatus::Signalled, 3}, 3},        {{WaitStatus::Abandoned, 2}, 0x82}, {{WaitStatus::Timeout, 0}, 258},
      {{WaitStatus::Failed, 0}, 0xFFFFFFFFu}, {{WaitStatus::Message, 4}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.code(), c.code);
}

TEST_F(Waits, FiniteTimeOutExpires) {
  Event e = Event::create(true, false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::wait(e, 50).status, WaitStatus::Timeout);
  // Only a lower bound is checked, since a loaded machine may wake the thread late; 45 rather than
  // 50 tolerates a slightly early return.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  // The second event is set from the start but the first never is, so the wait-all has to run out
  // its 20 ms.
  EXPECT_EQ(plat::waitAll({e, Event::create(true, true)}, 20).status, WaitStatus::Timeout);
}

TEST_F(Waits, AnyReportsTheLowestSignalledIndexAndConsumesOnlyIt) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    // Stays unset throughout, so the lowest signalled index is 1 and not simply the first place in
    // the set.
    Event a = Event::create(false, false, named ? u"Global\\A" : nullptr);
    Semaphore b = Semaphore::create(1, 1, named ? u"Global\\B" : nullptr);
    Event c = Event::create(false, true, named ? u"Global\\C" : nullptr);
    const std::vector<WaitHandle> set{a, b, c};
    auto r = plat::waitAny(set, 0);
    EXPECT_EQ(r.status, WaitStatus::Signalled);
    EXPECT_EQ(r.index, 1u);
    r = plat::waitAny(set, 0);
    EXPECT_EQ(r.index, 2u) << "the semaphore was taken, the event left";
    EXPECT_EQ(plat::waitAny(set, 0).status, WaitStatus::Timeout) << "the auto-reset event was taken";
  }
}

TEST_F(Waits, AllAcquiresEverythingOrNothing) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    Event e = Event::create(false, true, named ? u"Global\\E" : nullptr);
    Semaphore s = Semaphore::create(0, 2, named ? u"Global\\S" : nullptr);
    Mutex m = Mutex::create(false, named ? u"Global\\M" : nullptr);
    // The semaphore's count of 0 alone holds this wait back.
    EXPECT_EQ(plat::waitAll({e, s, m}, 0).status, WaitStatus::Timeout);
    // Nothing was taken: the event is still set and the mutex free for another thread.
    plat::Thread t = plat::Thread::start([&]() -> DWORD {
      // Takes the event and the mutex, then ends still owning the mutex, which sets up the
      // abandoned result below.
      return plat::waitAll({e, m}, 0).status == WaitStatus::Signalled ? 0 : 1;
    });
    // Without the join, the zero time-out wait below could run while the thread still owned the
    // mutex.
    EXPECT_EQ(t.join(), 0u);
    // The thread's wait reset the auto-reset event, so it must be set again.
    ASSERT_TRUE(e.set());
    ASSERT_TRUE(s.release(2));
    // One abandoned mutex makes the whole result Abandoned, with the mutex's place in the set as
    // index. The wait still acquires everything, as the checks below show: the event is reset, the
    // semaphore drops from 2 to 1 and this thread can release the mutex.
    const auto r = plat::waitAll({e, s, m}, 0);
    EXPECT_EQ(r.status, WaitStatus::Abandoned) << "the mutex's owner ended without releasing";
    EXPECT_EQ(r.index, 2u);
    EXPECT_EQ(plat::wait(e, 0).status, WaitStatus::Timeout);
    EXPECT_EQ(plat::wait(s, 0).status, WaitStatus::Signalled) << "one count of two taken";
    EXPECT_TRUE(m.release());
  }
}

TEST_F(Waits, WakesWhenAnotherThreadSignals) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    Event go = Event::create(true, false, named ? u"Global\\Go" : nullptr);
    Semaphore items = Semaphore::create(0, 100, named ? u"Global\\Items" : nullptr);
    plat::Thread t = plat::Thread::start([&]() -> DWORD {
      // The items come before the event, so the wait-all may find a count while go is still unset
      // and must then keep waiting.
      for (int i = 0; i < 5; ++i) items.release();
      go.set();
      return 0;
    });
    EXPECT_EQ(plat::waitAll({go, items}, plat::Infinite).status, WaitStatus::Signalled);
    // Of the five items the wait-all took one, so exactly four waits succeed; a fifth would never
    // return.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(plat::wait(items, plat::Infinite).status, WaitStatus::Signalled);
    EXPECT_EQ(t.join(), 0u);
  }
}

TEST_F(Waits, MixedNamedAndUnnamedWaitWakesForEither) {
  Event named = Event::create(false, false, u"Global\\Mixed");
  Event local = Event::create(false, false);
  plat::Thread t = plat::Thread::start([&]() -> DWORD { return local.set() ? 0 : 1; });
  // It does not matter whether the thread sets the event before or after this wait begins: an
  // auto-reset event stays set until a wait takes it.
  const auto r = plat::waitAny({named, local}, plat::Infinite);
  EXPECT_EQ(r.status, WaitStatus::Signalled);
  EXPECT_EQ(r.index, 1u);
  t.join();
  plat::Thread t2 = plat::Thread::start([&]() -> DWORD { return named.set() ? 0 : 1; });
  // The order is swapped so that the named event is now at index 1. The first wait reset local;
  // were it still set, this wait would report 0.
  EXPECT_EQ(plat::waitAny({local, named}, plat::Infinite).index, 1u);
  t2.join();
}

TEST_F(Waits, ThreadsContendingForAMutexExcludeEachOther) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    Mutex m = Mutex::create(false, named ? u"Global\\Counter" : nullptr);
    Semaphore s = Semaphore::create(1, 1, named ? u"Global\\CounterSem" : nullptr);
    // Plain integers on purpose of the check: if two threads were ever inside together, an
    // increment could be lost and the total fall short of 4 * 200 = 800.
    int guardedByMutex = 0;
    int guardedBySemaphore = 0;
    std::vector<plat::Thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.push_back(plat::Thread::start([&]() -> DWORD {
        for (int k = 0; k < 200; ++k) {
          if (plat::wait(m, plat::Infinite).status != WaitStatus::Signalled) return 1;
          ++guardedByMutex;
          if (!m.release()) return 2;
          // Competes with threads that want the mutex alone, so the two objects are often not free
          // at the same moment.
          if (!plat::waitAll({s, m}, plat::Infinite).acquired()) return 3;
          ++guardedBySemaphore;
          if (!m.release() || !s.release()) return 4;
        }
        return 0;
      }));
    }
    // A nonzero exit code tells which step of the loop failed, from 1 for the first wait to 4 for
    // the last releases.
    for (auto& t : threads) EXPECT_EQ(t.join(), 0u);
    EXPECT_EQ(guardedByMutex, 800);
    EXPECT_EQ(guardedBySemaphore, 800);
  }
}

TEST_F(Waits, RefusedWaitSets) {
  // Set from the start, so a set that was wrongly accepted would report Signalled rather than
  // Failed.
  Event e = Event::create(true, true);
  Event alias = e;
  // One more than the 64 objects a Win32 wait takes.
  std::vector<WaitHandle> tooMany(65, e);
  struct Case {
    const char* what;
    std::vector<WaitHandle> set;
    bool all;
    DWORD error;
  };
  const Case cases[] = {
      {"empty set", {}, false, win_error::InvalidParameter},
      {"empty handle", {e, WaitHandle()}, false, win_error::InvalidHandle},
      {"65 objects", tooMany, false, win_error::InvalidParameter},
      {"same object twice in wait-all", {e, alias}, true, win_error::InvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, as an error left by the case before could otherwise satisfy the
    // check.
    plat::setLastError(0);
    const auto r = c.all ? plat::waitAll(c.set, 0) : plat::waitAny(c.set, 0);
    EXPECT_EQ(r.status, WaitStatus::Failed);
    EXPECT_EQ(plat::lastError(), c.error);
  }
  EXPECT_EQ(plat::waitAny({e, alias}, 0).status, WaitStatus::Signalled) << "wait-any accepts repeats";
}

// The word that waits involving named objects of the machine root sleep on.
class RootWord {
 public:
  explicit RootWord(const std::filesystem::path& root) {
    // Opens without creating, so a missing file leaves ok() false. The mapping outlives the
    // descriptor, which can be closed at once.
    const int fd = ::open((root / "objects" / ".generation").c_str(), O_RDONLY);
    if (fd < 0) return;
    m_map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    // MAP_FAILED is not null, so it is turned into null for ok() and the destructor to test.
    if (m_map == MAP_FAILED) m_map = nullptr;
  }
  ~RootWord() {
    if (m_map) ::munmap(m_map, 4096);
  }
  bool ok() const { return m_map != nullptr; }
  // Call only when ok() is true. The word is the first four bytes of the shared mapping, so
  // changes by other processes are seen too.
  std::uint32_t value() const { return static_cast<const std::atomic<std::uint32_t>*>(m_map)->load(); }

 private:
  void* m_map = nullptr;
};

// A wait on a named and an unnamed object sleeps on the machine root's word: the
// unnamed object's signal wakes it, and no other object of the process moves that
// word (which would wake every such wait of every process on the machine).
TEST_F(Waits, AMixedWaitIsWokenOnlyByItsOwnObjects) {
  Event named = Event::create(false, false, u"Global\\MixedNamed");
  Event mine = Event::create(false, false);
  Event other = Event::create(false, false);
  RootWord word(root.path());
  ASSERT_TRUE(word.ok());
  std::atomic<int> result{-1};
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    // Says only that the thread runs, not that it sleeps yet; the pause below gives it time to get
    // there.
    waiting = true;
    // Bounded, so a missed wake ends as -2 instead of hanging the join; -1 means that the wait has
    // not returned.
    const auto r = plat::waitAny({named, mine}, 10000);
    result = r.status == WaitStatus::Signalled ? static_cast<int>(r.index) : -2;
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the waiter sleeps
  const std::uint32_t before = word.value();
  for (int i = 0; i < 50; ++i) other.set();
  EXPECT_EQ(word.value(), before) << "an unrelated local signal moved the machine root's word";
  EXPECT_EQ(result.load(), -1);
  mine.set();
  waiter.join();
  EXPECT_EQ(result.load(), 1) << "the wait's own unnamed object did not end it";
}

// Two threads hand a turn back and forth through two auto-reset events many times: a
// signal that skipped its wake call while the other thread was going to sleep on the
// event would leave that thread asleep, and its bounded wait would time out.
TEST_F(Waits, HandingTurnsThroughEventsLosesNoWake) {
  Event ping = Event::create(false, false);
  Event pong = Event::create(false, false);
  constexpr int kTurns = 20000;
  std::atomic<int> lost{0};
  std::thread other([&] {
    for (int i = 0; i < kTurns && lost == 0; ++i) {
      if (plat::wait(ping, 5000).status != WaitStatus::Signalled) {
        // Stored as turn plus one, so that 0 can mean no loss: a failure in turn 0 is reported as
        // 1.
        lost = i + 1;
        return;
      }
      pong.set();
    }
  });
  int missed = 0;
  for (int i = 0; i < kTurns && lost == 0; ++i) {
    // The turns alternate strictly, so neither event is set again before its last signal was
    // taken. An auto-reset event does not count signals, and two in a row would merge into one.
    ping.set();
    if (plat::wait(pong, 5000).status != WaitStatus::Signalled) {
      missed = i + 1;
      break;
    }
  }
  if (missed != 0) ping.set();  // lets the other thread end
  other.join();
  EXPECT_EQ(lost.load(), 0) << "the other thread slept through turn " << lost.load();
  EXPECT_EQ(missed, 0) << "this thread slept through turn " << missed;
}

}  // namespace
