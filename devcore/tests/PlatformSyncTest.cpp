// The platform layer's threads, mutexes and events over the machine's kernel objects.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/ErrorCode.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/tests/LogFixture.h"
#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/Wait.h"

namespace devcoretest {
namespace {

constexpr DWORD kShortWaitMs = 200;
constexpr DWORD kBoundMs = 30000;

class PlatformSync : public LogTest {
 protected:
  void SetUp() override {
    StartLog(16);
    platform.SetMutexWaitForTesting(kShortWaitMs);
  }
  // Whether another thread can take the mutex now (and gives it back).
  static bool TakenElsewhere(const plat::Mutex& mutex) {
    bool took = false;
    std::thread([&] {
      const plat::WaitResult r = plat::wait(mutex, 0);
      took = r.acquired();
      if (took) plat::Mutex(mutex).release();
    }).join();
    return took;
  }
  CWinPlatform platform;
};

struct ThreadArgument {
  std::atomic<int> value{0};
  std::atomic<bool> pastEnd{false};
  CWinPlatform* platform = nullptr;
};

unsigned AddOne(void* argument) {
  static_cast<ThreadArgument*>(argument)->value += 1;
  return 7;
}

unsigned EndsItself(void* argument) {
  auto* a = static_cast<ThreadArgument*>(argument);
  a->value = 5;
  a->platform->EndThread();
  a->pastEnd = true;  // never reached
  return 9;
}

TEST_F(PlatformSync, ThreadsRunTheirRoutineAndAreJoinedAndCleared) {
  struct Row {
    const char* what;
    ThreadStartRoutine routine;
    int value;
    DWORD exitCode;
  };
  const Row rows[] = {{"returns its code", AddOne, 1, 7}, {"ends itself with code 0", EndsItself, 5, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ThreadArgument argument;
    argument.platform = &platform;
    plat::Thread thread;
    DWORD id = 0;
    ASSERT_TRUE(platform.CreateNewThread(thread, row.routine, &argument, id));
    EXPECT_EQ(id, thread.id());
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(plat::wait(thread, kBoundMs).acquired()) << "the thread did not end within 30 s";
    EXPECT_EQ(thread.exitCode(), row.exitCode);
    platform.DestroyThread(thread);
    EXPECT_FALSE(thread);
    EXPECT_EQ(argument.value.load(), row.value);
    EXPECT_FALSE(argument.pastEnd.load());
  }
  plat::Thread none;
  platform.DestroyThread(none);  // no thread: nothing to do
  DWORD id = 0;
  EXPECT_FALSE(platform.CreateNewThread(none, nullptr, nullptr, id));
  EXPECT_TRUE(Logged("CWinPlatform::CreateNewThread error = 87"));
}

TEST_F(PlatformSync, GlobalMutexIsNamedForTheDeviceAndSharedWithItsOtherHolders) {
  plat::Mutex mutex, unused;
  DWORD status = 99;
  ASSERT_TRUE(platform.MyCreateMutex(mutex, unused, status, true, "Scanner0"));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(unused);
  // Anyone opening the name reaches the same mutex.
  plat::Mutex byName = plat::Mutex::open(u"Global\\Scanner0_CtrlMutex");
  ASSERT_TRUE(byName);
  ASSERT_TRUE(plat::wait(byName, 0).acquired());
  EXPECT_FALSE(TakenElsewhere(mutex));
  // A second creation uses the existing mutex.
  plat::Mutex again;
  ASSERT_TRUE(platform.MyCreateMutex(again, unused, status, true, "Scanner0"));
  EXPECT_FALSE(TakenElsewhere(again));
  ASSERT_TRUE(byName.release());
  EXPECT_TRUE(TakenElsewhere(again));

  plat::Mutex local;
  ASSERT_TRUE(platform.MyCreateMutex(local, unused, status, false, "Scanner0"));
  EXPECT_FALSE(local.sameObject(mutex));
  EXPECT_FALSE(local.named());
  platform.MyDestroyMutex(local);
  EXPECT_FALSE(local);
}

TEST_F(PlatformSync, AMutexThatCannotBeMadeReportsTheStepAndStatus250) {
  struct Row {
    const char* what;
    const char* objectName;
    DWORD error;
  };
  const std::string tooLong(260, 'a');  // the whole name would pass 260 characters
  const Row rows[] = {{"no object name", nullptr, 87},
                      {"an empty object name", "", 87},
                      {"a name too long", tooLong.c_str(), 206},
                      {"a name with a backslash", "a\\b", 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    plat::Mutex mutex, unused;
    DWORD status = 0;
    EXPECT_FALSE(platform.MyCreateMutex(mutex, unused, status, true, row.objectName));
    EXPECT_EQ(status, 250u);
    EXPECT_FALSE(mutex);
    EXPECT_TRUE(Logged(plat::format("CWinPlatform::MyCreateMutex CreateMutex error, LastError = %d", row.error)));
  }
}

TEST_F(PlatformSync, LockingWaitsBoundedlyIsRecursiveAndLogs) {
  plat::Mutex mutex, unused;
  DWORD status = 0;
  ASSERT_TRUE(platform.MyCreateMutex(mutex, unused, status, true, "dev"));
  EXPECT_TRUE(platform.MyLockMutex(mutex, status, false));
  EXPECT_TRUE(platform.MyLockMutex(mutex, status, false));  // recursive for its owner
  EXPECT_TRUE(Logged(plat::format("CWinPlatform::MyLockMutex (0x%08x)", HandleNumber(mutex))));
  // Another thread waits the short wait and fails.
  bool locked = true;
  DWORD otherStatus = 0;
  std::thread([&] { locked = platform.MyLockMutex(mutex, otherStatus, false); }).join();
  EXPECT_FALSE(locked);
  EXPECT_EQ(otherStatus, 150u);
  EXPECT_TRUE(Logged("CWinPlatform::MyLockMutex Wait status = WAIT_TIMEOUT"));
  EXPECT_TRUE(platform.MyUnlockMutex(mutex, status));
  EXPECT_FALSE(TakenElsewhere(mutex));  // entered twice, left once
  EXPECT_TRUE(platform.MyUnlockMutex(mutex, status));
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(TakenElsewhere(mutex));
  EXPECT_TRUE(Logged(plat::format("CWinPlatform::MyUnlockMutex (0x%08x)", HandleNumber(mutex))));
}

TEST_F(PlatformSync, AMissingMutexCountsAsLockedAndUnlocked) {
  plat::Mutex none;
  DWORD status = 77;
  EXPECT_TRUE(platform.MyLockMutex(none, status, false));
  EXPECT_TRUE(platform.MyLockMutex(none, status, true));
  EXPECT_TRUE(platform.MyUnlockMutex(none, status));
}

TEST_F(PlatformSync, UnlockingAMutexNotOwnedFailsWith250) {
  plat::Mutex mutex, unused;
  DWORD status = 0;
  ASSERT_TRUE(platform.MyCreateMutex(mutex, unused, status, false, nullptr));
  EXPECT_FALSE(platform.MyUnlockMutex(mutex, status));
  EXPECT_EQ(status, 250u);
  EXPECT_TRUE(Logged("CWinPlatform::MyUnlockMutex ReleaseMutex error = 288"));
}

// A holder that died holding the mutex (a client killed in the middle of a job): the next
// locker takes it over instead of being refused, and holds it as from any holder.
TEST_F(PlatformSync, AnAbandonedMutexIsTakenOverByTheNextLocker) {
  plat::Mutex mutex, unused;
  DWORD status = 0;
  ASSERT_TRUE(platform.MyCreateMutex(mutex, unused, status, true, "abandoned"));
  std::thread([&] { ASSERT_TRUE(plat::wait(mutex, 0).acquired()); }).join();  // ends holding it
  status = 9;
  EXPECT_TRUE(platform.MyLockMutex(mutex, status, false));
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(Logged("CWinPlatform::MyLockMutex Wait status = WAIT_ABANDONED, the lock is taken over"));
  EXPECT_FALSE(TakenElsewhere(mutex));
  EXPECT_TRUE(platform.MyUnlockMutex(mutex, status));
  EXPECT_TRUE(TakenElsewhere(mutex));
}

TEST_F(PlatformSync, EventsAreAutoResetAndNamedAsGiven) {
  plat::Event event, unused;
  DWORD status = 9;
  ASSERT_TRUE(platform.MyCreateCond(event, unused, status, true, "Global\\ScanEvent"));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(unused);
  plat::Event byName = plat::Event::open(u"Global\\ScanEvent");
  ASSERT_TRUE(byName);
  EXPECT_FALSE(plat::wait(byName, 0).acquired());  // not signalled at first
  EXPECT_TRUE(platform.MySignalCond(event, status));
  EXPECT_TRUE(platform.MyWaitCond(event, status, kBoundMs));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(plat::wait(byName, 0).acquired());  // one waiter took the signal
  EXPECT_TRUE(Logged("    CWinPlatform::MySignalCond SetEvent"));
  EXPECT_TRUE(Logged("    CWinPlatform::MyWaitCond WaitForSingleObject"));
  EXPECT_TRUE(Logged("    CWinPlatform::MyWaitCond ret = 1"));

  plat::Event local;
  ASSERT_TRUE(platform.MyCreateCond(local, unused, status, false, nullptr));
  EXPECT_FALSE(local.named());
  platform.MyDestroyCond(local);
  EXPECT_FALSE(local);
}

TEST_F(PlatformSync, AWaitThatTimesOutFailsWith150AndTheSystemText) {
  plat::Event event, unused;
  DWORD status = 0;
  ASSERT_TRUE(platform.MyCreateCond(event, unused, status, false, nullptr));
  EXPECT_FALSE(platform.MyWaitCond(event, status, 0));
  EXPECT_EQ(status, 150u);
  // A slice that runs out is written at the level of the wait's other lines.
  EXPECT_TRUE(Logged("CWinPlatform::MyWaitCond Wait status = WAIT_TIMEOUT error: "));
  EXPECT_TRUE(Logged("    CWinPlatform::MyWaitCond ret = 0"));
  // A wait on no event fails.
  plat::Event none;
  EXPECT_FALSE(platform.MyWaitCond(none, status, 0));
  EXPECT_TRUE(Logged("CWinPlatform::MyWaitCond Wait status = WAIT_FAILED error: The handle is invalid."));
}

// The engine waits slice by slice while a reason lasts, so a slice that runs out is no
// error: below the level of events nothing is written for it (a waiting stage would write
// ten lines a second otherwise); an abandoned or failed wait still is one.
class PlatformWaitSlices : public LogTest {
 protected:
  void SetUp() override { StartLog(14); }
  CWinPlatform platform;
};

TEST_F(PlatformWaitSlices, ASliceThatRunsOutIsNotLoggedAsAnError) {
  plat::Event event, unused;
  DWORD status = 0;
  ASSERT_TRUE(platform.MyCreateCond(event, unused, status, false, nullptr));
  const std::size_t before = Texts().size();
  for (int slice = 0; slice < 3; ++slice) {
    EXPECT_FALSE(platform.MyWaitCond(event, status, 1));
    EXPECT_EQ(status, 150u);
  }
  EXPECT_EQ(TextsAfter(before), std::vector<std::string>{});
  plat::Event none;
  EXPECT_FALSE(platform.MyWaitCond(none, status, 0));
  EXPECT_TRUE(Logged("CWinPlatform::MyWaitCond Wait status = WAIT_FAILED error: The handle is invalid."));
}

TEST_F(PlatformSync, TheWaitLeavesTheResetToTheEvent) {
  // An auto-reset event is reset by the wait that takes its signal; a manual-reset one stays
  // signalled.
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    plat::Event event = plat::Event::create(manual, true);
    DWORD status = 0;
    EXPECT_TRUE(platform.MyWaitCond(event, status, kBoundMs));
    EXPECT_EQ(plat::wait(event, 0).acquired(), manual);
  }
}

// A signal that comes as a wait ends is kept for the next wait. The log's clock is read as
// each line is written, so the event is signalled just as the wait writes that its slice ran
// out, after the wait and before the wait's call returns.
class PlatformWaitSignal : public LogTest {
 protected:
  void SetUp() override {
    StartLog(15, PerformanceCounter{[](LONGLONG* f) {
                                      *f = 1000;
                                      return true;
                                    },
                                    [this](LONGLONG* c) {
                                      *c = 0;
                                      if (linesToSignal > 0 && --linesToSignal == 0) event.set();
                                      return true;
                                    }});
  }
  CWinPlatform platform;
  plat::Event event;
  int linesToSignal = 0;
};

TEST_F(PlatformWaitSignal, ASignalGivenAsASliceRunsOutIsKeptForTheNextWait) {
  plat::Event unused;
  DWORD status = 0;
  ASSERT_TRUE(platform.MyCreateCond(event, unused, status, false, nullptr));
  linesToSignal = 2;  // the wait's first line, then the one saying that its slice ran out
  EXPECT_FALSE(platform.MyWaitCond(event, status, 0));
  ASSERT_EQ(linesToSignal, 0) << "the wait wrote no line for its slice";
  EXPECT_TRUE(platform.MyWaitCond(event, status, 0)) << "the signal given as the slice ran out was lost";
  EXPECT_FALSE(platform.MyWaitCond(event, status, 0)) << "one signal woke two waits";
}

// A signal of any stage's event is progress: a wait for progress past a mark ends at the
// signal given on another thread, and one whose progress came before it ends at once.
TEST_F(PlatformSync, AWaitForTheStagesProgressEndsAtTheNextSignalOfAnEvent) {
  plat::Event event, unused;
  DWORD status = 0;
  ASSERT_TRUE(platform.MyCreateCond(event, unused, status, false, nullptr));
  const ULONGLONG mark = StageProgressMark();
  std::thread signaller([&] {
    DWORD signalled = 0;
    platform.MySignalCond(event, signalled);
  });
  EXPECT_TRUE(WaitStageProgress(mark, kBoundMs)) << "no progress within 30 s";
  signaller.join();
  EXPECT_TRUE(WaitStageProgress(mark, 0));
  const ULONGLONG later = StageProgressMark();
  EXPECT_NE(later, mark);
  EXPECT_FALSE(WaitStageProgress(later, 0));
  NoteStageProgress();
  EXPECT_TRUE(WaitStageProgress(later, 0));
}

TEST_F(PlatformSync, AnEventThatCannotBeMadeFailsWith250) {
  plat::Mutex taken = plat::Mutex::create(false, u"Global\\NameOfAMutex");
  ASSERT_TRUE(taken);
  plat::Event event, unused;
  DWORD status = 0;
  EXPECT_FALSE(platform.MyCreateCond(event, unused, status, true, "Global\\NameOfAMutex"));
  EXPECT_EQ(status, 250u);
  EXPECT_TRUE(Logged("CWinPlatform::MyCreateCond CreateEvent error: 6"));
}

}  // namespace
}  // namespace devcoretest
