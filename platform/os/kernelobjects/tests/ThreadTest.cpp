// Threads (id, exit code, end signalled) and re-entrant critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/CriticalSection.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::WaitStatus;

class Threads : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(Threads, RunsReportsItsIdAndExitCode) {
  plat::Event release = plat::Event::create(true, false);
  std::atomic<DWORD> seenId{0};
  plat::Thread t = plat::Thread::start([&]() -> DWORD {
    seenId = plat::currentThreadId();
    plat::wait(release, plat::Infinite);
    return 42;
  });
  ASSERT_TRUE(t);
  EXPECT_NE(t.id(), 0u);
  EXPECT_NE(t.id(), plat::currentThreadId());
  EXPECT_TRUE(t.running());
  EXPECT_EQ(t.exitCode(), plat::StillActive);
  EXPECT_EQ(plat::wait(t, 0).status, WaitStatus::Timeout);
  release.set();
  EXPECT_EQ(plat::wait(t, plat::Infinite).status, WaitStatus::Signalled);
  EXPECT_EQ(plat::wait(t, 0).status, WaitStatus::Signalled) << "stays signalled";
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.exitCode(), 42u);
  EXPECT_EQ(t.join(), 42u);
  EXPECT_EQ(seenId.load(), t.id());
}

TEST_F(Threads, AnEscapingExceptionEndsTheThreadWithACode) {
  plat::Thread t = plat::Thread::start([]() -> DWORD { throw std::runtime_error("boom"); });
  EXPECT_EQ(t.join(), 0xE06D7363u);
}

TEST_F(Threads, ClosingTheHandleDoesNotStopTheThread) {
  plat::Event done = plat::Event::create(true, false);
  plat::Event go = plat::Event::create(true, false);
  {
    plat::Thread t = plat::Thread::start([go, done]() mutable -> DWORD {
      plat::wait(go, plat::Infinite);
      done.set();
      return 0;
    });
  }
  go.set();
  EXPECT_EQ(plat::wait(done, 10000).status, WaitStatus::Signalled);
}

// A joined thread may still be finishing its end (waking the waiters of every
// machine root) when the process exits and its static state is torn down: that
// state must outlive the exit. Each child joins its threads and exits at once.
TEST_F(Threads, AProcessMayExitRightAfterJoiningItsThreads) {
  for (int child = 0; child < 16; ++child) {
    SCOPED_TRACE(child);
    testsupport::ForkedChild process([] {
      // A named object gives the process a machine root's generation word to wake.
      plat::Event go = plat::Event::create(true, false, u"Global\\Ending");
      if (!go) return 1;
      std::vector<plat::Thread> threads;
      for (int i = 0; i < 64; ++i)
        threads.push_back(
            plat::Thread::start([go]() -> DWORD { return plat::wait(go, plat::Infinite).acquired() ? 0 : 1; }));
      go.set();  // they all end together, and are joined while still ending
      for (const auto& t : threads)
        if (!t || t.join() != 0) return 2;
      std::exit(0);  // static destructors run while the threads may still be ending
    });
    EXPECT_EQ(process.wait(), 0);
  }
}

TEST_F(Threads, EmptyHandlesAndBadStarts) {
  plat::Thread none;
  EXPECT_EQ(none.id(), 0u);
  EXPECT_FALSE(none.running());
  plat::setLastError(0);
  EXPECT_EQ(none.join(), 0u);
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
  EXPECT_FALSE(plat::Thread::start(nullptr));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
}

TEST_F(Threads, CriticalSectionIsReentrantAndExclusive) {
  plat::CriticalSection cs;
  {
    plat::CriticalSectionGuard outer(cs);
    plat::CriticalSectionGuard inner(cs);
    EXPECT_TRUE(cs.heldByCurrentThread());
    plat::Thread other = plat::Thread::start([&]() -> DWORD {
      if (cs.heldByCurrentThread()) return 1;
      if (cs.tryEnter()) return 2;
      if (cs.leave()) return 3;  // not the holder: refused, nothing changes
      return 0;
    });
    EXPECT_EQ(other.join(), 0u);
  }
  EXPECT_FALSE(cs.heldByCurrentThread());
  EXPECT_FALSE(cs.leave());

  long counter = 0;
  std::vector<plat::Thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(plat::Thread::start([&]() -> DWORD {
      for (int k = 0; k < 1000; ++k) {
        plat::CriticalSectionGuard g(cs);
        plat::CriticalSectionGuard again(cs);
        ++counter;
      }
      return 0;
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);
}

}  // namespace
