// Named objects shared by separate processes: signalling, counting, abandonment by a
// dying process, shared memory, and object lifetime across processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/FileMapping.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::Event;
using plat::Mutex;
using plat::Semaphore;
using plat::WaitStatus;
using testsupport::ForkedChild;

// Parent and child meet only through names under the machine root that the child inherits. The
// body of a ForkedChild returns the child's exit code: 0 means that all went as expected, and each
// other number tells which step failed, since the child has no test assertions of its own. Events
// signal between the two so that the steps come in a fixed order.
class CrossProcess : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(CrossProcess, ChildWaitsForAnEventTheParentSets) {
  // `go` is auto-reset, so the one wait it satisfies also clears it; `ready` is manual-reset. Both
  // are made before the fork, so the child's open() is sure to find them.
  Event go = Event::create(false, false, u"Global\\FL5180LLD_Go");
  Event ready = Event::create(true, false, u"Global\\FL5180LLD_Ready");
  ASSERT_TRUE(go && ready);
  ForkedChild child([] {
    Event go = Event::open(u"Global\\FL5180LLD_Go");
    Event ready = Event::open(u"Global\\FL5180LLD_Ready");
    if (!go || !ready) return 1;
    if (plat::wait(go, 0).status != WaitStatus::Timeout) return 2;
    ready.set();
    if (plat::wait(go, testsupport::kLongWaitMs).status != WaitStatus::Signalled) return 3;
    return plat::wait(go, 0).status == WaitStatus::Timeout ? 0 : 4;  // auto-reset: taken
  });
  // `go` may be set only after the child has seen it unset; set any earlier, the child's first
  // check could find it signalled and return 2.
  ASSERT_EQ(plat::wait(ready, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
  ASSERT_TRUE(go.set());
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(CrossProcess, SemaphoreCountsAcrossProcesses) {
  // The count starts at 0 with a limit of 4, and the child's steps below are reckoned from these
  // figures.
  Semaphore s = Semaphore::create(0, 4, u"Global\\FL5180LLD_5&1a2b3c4d&0&2");
  ASSERT_TRUE(s);
  ForkedChild child([] {
    // The name exists already, so this opens the parent's semaphore and the counts 1 and 1 are
    // ignored. The previous count of 0 and the accepted release of 3 both show it.
    Semaphore s = Semaphore::create(1, 1, u"Global\\FL5180LLD_5&1a2b3c4d&0&2");
    if (!s || plat::lastError() != win_error::AlreadyExists) return 1;
    LONG prev = -1;
    if (!s.release(3, &prev) || prev != 0) return 2;
    // 3 + 2 would pass the limit of 4, so the whole release is refused and the count stays 3; the
    // wait below then takes one.
    if (s.release(2) || plat::lastError() != win_error::TooManyPosts) return 3;
    return plat::wait(s, 0).status == WaitStatus::Signalled ? 0 : 4;
  });
  ASSERT_EQ(child.wait(), 0);
  // The child released three and took one, so exactly two waits succeed here and the third finds
  // nothing.
  EXPECT_EQ(plat::wait(s, 0).status, WaitStatus::Signalled);
  EXPECT_EQ(plat::wait(s, 0).status, WaitStatus::Signalled);
  EXPECT_EQ(plat::wait(s, 0).status, WaitStatus::Timeout);
}

TEST_F(CrossProcess, MutexOfADeadProcessIsAbandoned) {
  struct Case {
    const char* what;
    bool killed;  // else the child exits without releasing
  };
  for (const Case c : {Case{"exits", false}, Case{"killed", true}}) {
    SCOPED_TRACE(c.what);
    const char16_t* name =
        u"Global\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}_CtrlMutex";
    // The objects are made anew for each case: a `held` still set from the first would let the
    // parent go on before the second child owns the mutex.
    Mutex m = Mutex::create(false, name);
    Event held = Event::create(true, false, u"Global\\Held");
    Event mayEnd = Event::create(true, false, u"Global\\MayEnd");
    ASSERT_TRUE(m && held && mayEnd);
    const bool killed = c.killed;
    ForkedChild child([name, killed] {
      Mutex m = Mutex::open(name);
      Event held = Event::open(u"Global\\Held");
      Event mayEnd = Event::open(u"Global\\MayEnd");
      if (!m || !held || !mayEnd) return 1;
      if (plat::wait(m, testsupport::kLongWaitMs).status != WaitStatus::Signalled) return 2;
      held.set();
      // This child stays here, owning the mutex, until the parent kills it. The other one waits
      // for `mayEnd`, so in both cases the parent can check the mutex while its owner is alive.
      if (killed) pause();
      return plat::wait(mayEnd, testsupport::kLongWaitMs).status == WaitStatus::Signalled ? 0 : 3;
    });
    ASSERT_EQ(plat::wait(held, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
    EXPECT_EQ(plat::wait(m, 0).status, WaitStatus::Timeout) << "the live child owns it";
    if (c.killed) {
      child.kill();
    } else {
      mayEnd.set();
      EXPECT_EQ(child.wait(), 0);
    }
    const auto r = plat::wait(m, testsupport::kLongWaitMs);
    EXPECT_EQ(r.status, WaitStatus::Abandoned);
    // Abandoned still hands over the mutex, so the first release succeeds. The second fails
    // because this thread no longer owns it.
    EXPECT_TRUE(m.release());
    EXPECT_FALSE(m.release());
  }
}

TEST_F(CrossProcess, WaiterIsToldWhenTheOwnerDiesDuringTheWait) {
  Mutex m = Mutex::create(false, u"Global\\DiesWhileWaited");
  Event held = Event::create(true, false, u"Global\\Held2");
  ForkedChild child([] {
    Mutex m = Mutex::open(u"Global\\DiesWhileWaited");
    Event held = Event::open(u"Global\\Held2");
    if (plat::wait(m, testsupport::kLongWaitMs).status != WaitStatus::Signalled) return 2;
    held.set();
    // These 100 ms give the parent time to be inside its wait before the owner ends; otherwise the
    // test would only repeat the case of an owner already dead.
    usleep(100000);
    return 0;  // ends owning the mutex
  });
  ASSERT_EQ(plat::wait(held, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
  // The unnamed event is never set. It takes index 0, so the result must name the mutex as index
  // 1.
  const auto r = plat::waitAny({Event::create(true, false), m}, testsupport::kLongWaitMs);
  EXPECT_EQ(r.status, WaitStatus::Abandoned);
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(CrossProcess, MappingWrittenByOneProcessIsReadByAnother) {
  plat::FileMapping fm = plat::FileMapping::create(1 << 20, u"Global\\Pages");
  Event written = Event::create(true, false, u"Global\\Written");
  ASSERT_TRUE(fm && written);
  ForkedChild child([] {
    plat::FileMapping fm = plat::FileMapping::open(u"Global\\Pages");
    // The size comes from the mapping itself, since open() is given only the name.
    if (!fm || fm.size() != (1u << 20)) return 1;
    plat::MappedView v = fm.map(4096, 64);
    if (!v) return 2;
    // Nine bytes are the eight characters and the closing zero that the string comparison in the
    // parent relies on.
    std::memcpy(v.data(), "page one", 9);
    return Event::open(u"Global\\Written").set() ? 0 : 3;
  });
  ASSERT_EQ(plat::wait(written, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
  EXPECT_EQ(child.wait(), 0);
  const auto* bytes = static_cast<const char*>(fm.map().data());
  EXPECT_STREQ(bytes + 4096, "page one");
}

TEST_F(CrossProcess, ObjectEndsWithItsLastHolderClosingOrDying) {
  struct Case {
    const char* what;
    bool closes;  // else it dies holding the objects
  };
  for (const Case c : {Case{"closes", true}, Case{"dies", false}}) {
    SCOPED_TRACE(c.what);
    const bool closes = c.closes;
    ForkedChild child([closes] {
      Event e = Event::create(true, true, u"Global\\ChildOwned");
      plat::FileMapping fm = plat::FileMapping::create(100, u"Global\\ChildMap");
      if (!e || !fm) return 1;
      if (closes) {
        e.close();
        fm.close();
      }
      return 0;  // ends with _exit: nothing else is closed
    });
    ASSERT_EQ(child.wait(), 0);
    plat::setLastError(0);
    EXPECT_FALSE(Event::open(u"Global\\ChildOwned"));
    EXPECT_EQ(plat::lastError(), win_error::FileNotFound);
    EXPECT_FALSE(plat::FileMapping::open(u"Global\\ChildMap"));
    EXPECT_EQ(plat::lastError(), win_error::FileNotFound);
    // The child made its event set and this one is asked for unset, so the time-out below shows
    // that no state of the old object came through.
    Event fresh = Event::create(true, false, u"Global\\ChildOwned");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(plat::lastError(), win_error::Success) << "a new object, not the old one";
    EXPECT_EQ(plat::wait(fresh, 0).status, WaitStatus::Timeout);
  }
}

// Nobody opens the object of a dead process again: its file still goes, swept when
// objects are made, while an object that a live process holds stays.
TEST_F(CrossProcess, ObjectsOfDeadHoldersAreSweptWithoutBeingOpenedAgain) {
  // The parent holds this event throughout, so the sweep meets one object with a live holder and
  // one without.
  Event kept = Event::create(true, false, u"Global\\Kept");
  ASSERT_TRUE(kept);
  ForkedChild child([] {
    plat::FileMapping fm = plat::FileMapping::create(1 << 20, u"Global\\Metadata");
    // _Exit() leaves from inside the body, so the mapping's destructor does not run and the object
    // is still held when the process ends.
    std::_Exit(fm ? 0 : 1);  // ends holding the mapping, as a killed process does
    return 1;
  });
  ASSERT_EQ(child.wait(), 0);
  // In the file name "G-" stands for the "Global\" prefix of the object's name.
  const auto orphan = root.path() / "objects" / "G-Metadata";
  ASSERT_TRUE(std::filesystem::exists(orphan));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop only makes objects under other names and never touches the orphan's own, since
  // opening that could itself clear it away. A new name each round makes every call a real
  // creation; the deadline bounds the loop at about 20 seconds.
  for (int i = 0; std::filesystem::exists(orphan) && std::chrono::steady_clock::now() < deadline; ++i) {
    Event::create(true, false, u"Global\\Maker" + plat::toUtf16(std::to_string(i)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(orphan)) << "the dead process's mapping was never swept";
  EXPECT_TRUE(std::filesystem::exists(root.path() / "objects" / "G-Kept"));
  EXPECT_TRUE(Event::open(u"Global\\Kept"));
}

TEST_F(CrossProcess, ObjectLivesWhileAnotherProcessHoldsIt) {
  Event quit = Event::create(true, false, u"Global\\Quit");
  Event made = Event::create(true, false, u"Global\\Made");
  ForkedChild child([] {
    // The event starts set and the mutex starts owned. `made` is set only after both exist, so the
    // parent finds them in this state.
    Event held = Event::create(true, true, u"Global\\HeldByChild");
    Mutex mine = Mutex::create(true, u"Global\\ChildMutex");
    Event::open(u"Global\\Made").set();
    return plat::wait(Event::open(u"Global\\Quit"), testsupport::kLongWaitMs).status == WaitStatus::Signalled ? 0 : 1;
  });
  ASSERT_EQ(plat::wait(made, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
  // An unset event is asked for, but the name exists, so the parent gets the child's event, which
  // is set.
  Event e = Event::create(false, false, u"Global\\HeldByChild");
  ASSERT_TRUE(e);
  EXPECT_EQ(plat::lastError(), win_error::AlreadyExists);
  EXPECT_EQ(plat::wait(e, 0).status, WaitStatus::Signalled) << "the child's state is kept";
  Mutex m = Mutex::open(u"Global\\ChildMutex");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m.release()) << "owned by the child";
  EXPECT_EQ(plat::lastError(), win_error::NotOwner);
  quit.set();
  EXPECT_EQ(child.wait(), 0);
  // The child ended without releasing its mutex. The parent's handle keeps the object alive, so
  // the wait can still report the abandonment.
  EXPECT_EQ(plat::wait(m, testsupport::kLongWaitMs).status, WaitStatus::Abandoned);
  EXPECT_TRUE(Event::open(u"Global\\HeldByChild")) << "this process still holds it";
}

TEST_F(CrossProcess, NamedMutexExcludesOtherProcesses) {
  plat::FileMapping fm = plat::FileMapping::create(sizeof(long), u"Global\\Counter");
  Mutex m = Mutex::create(false, u"Global\\CounterLock");
  ASSERT_TRUE(fm && m);
  // All three children run this same body. Reading and writing the counter are separate steps, so
  // only the mutex keeps two of them from writing the same new value.
  auto body = [] {
    plat::FileMapping fm = plat::FileMapping::open(u"Global\\Counter");
    Mutex m = Mutex::open(u"Global\\CounterLock");
    if (!fm || !m) return 1;
    volatile long* counter = static_cast<long*>(fm.map().data());
    for (int i = 0; i < 300; ++i) {
      if (plat::wait(m, testsupport::kLongWaitMs).status != WaitStatus::Signalled) return 2;
      const long v = *counter;
      // Every sixteenth round, beginning with the first, sleeps between read and write while
      // holding the mutex.
      if (i % 16 == 0) usleep(50);  // widen the window a lost update needs
      *counter = v + 1;
      if (!m.release()) return 3;
    }
    return 0;
  };
  // The children run side by side, and 3 times 300 rounds must add up to 900; each lost update
  // would leave the sum lower.
  ForkedChild a(body), b(body), c(body);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(*static_cast<long*>(fm.map().data()), 900);
}

TEST_F(CrossProcess, WaitAllAcrossProcesses) {
  Event a = Event::create(false, false, u"Global\\AllA");
  Semaphore b = Semaphore::create(0, 1, u"Global\\AllB");
  ForkedChild child([] {
    Event a = Event::open(u"Global\\AllA");
    Semaphore b = Semaphore::open(u"Global\\AllB");
    if (!a || !b) return 1;
    // The event comes 20 ms before the semaphore's release, so the parent's wait can meet a moment
    // when only one of its two objects is ready and must not return on that one alone.
    a.set();
    usleep(20000);
    return b.release() ? 0 : 2;
  });
  const auto r = plat::waitAll({b, a}, testsupport::kLongWaitMs);
  EXPECT_EQ(r.status, WaitStatus::Signalled);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(plat::waitAny({a, b}, 0).status, WaitStatus::Timeout) << "both were taken";
}

}  // namespace
