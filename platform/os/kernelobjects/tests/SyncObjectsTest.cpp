// Events, semaphores and mutexes: their states, their failures, and the rules of
// named objects within one process.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::Event;
using plat::Mutex;
using plat::Semaphore;
using plat::WaitStatus;

// Checks events, semaphores and mutexes mostly by waiting with a timeout of 0, which reports an
// object's state at once and also takes what a successful wait takes: an auto-reset signal, a
// semaphore count or a mutex level. Many tests run once without a name and once with one, since
// both forms have to behave alike. Named objects live as long as some handle holds them, so the
// scope of a handle often decides what a later create or open finds. Errors are read from the last
// error, which is usually cleared first so that an old value cannot pass.
class SyncObjects : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

// One way to create an event, with the results of two waits made directly after each other. The
// second wait shows whether the first one used up the signal.
struct EventCase {
  const char* what;
  bool manualReset;
  bool initial;
  WaitStatus first;
  WaitStatus second;
};

TEST_F(SyncObjects, EventResetModes) {
  // Only the auto-reset event that starts set gives two different answers: its first wait takes
  // the signal and the second times out.
  const EventCase cases[] = {
      {"manual, set", true, true, WaitStatus::Signalled, WaitStatus::Signalled},
      {"auto, set", false, true, WaitStatus::Signalled, WaitStatus::Timeout},
      {"manual, clear", true, false, WaitStatus::Timeout, WaitStatus::Timeout},
      {"auto, clear", false, false, WaitStatus::Timeout, WaitStatus::Timeout},
  };
  for (const auto& c : cases) {
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\EventResetModes"}) {
      SCOPED_TRACE(std::string(c.what) + (name ? " named" : " unnamed"));
      // The handle closes at the end of each round, so the next row makes a new object under the
      // same name. If it were still held, create would return the old event with its old reset
      // mode.
      Event e = Event::create(c.manualReset, c.initial, name);
      ASSERT_TRUE(e);
      EXPECT_EQ(plat::wait(e, 0).status, c.first);
      EXPECT_EQ(plat::wait(e, 0).status, c.second);
      ASSERT_TRUE(e.set());
      EXPECT_EQ(plat::wait(e, 0).status, WaitStatus::Signalled);
      // The auto-reset event was already cleared by the wait above, so reset must also succeed on
      // an event that is clear.
      ASSERT_TRUE(e.reset());
      EXPECT_EQ(plat::wait(e, 0).status, WaitStatus::Timeout);
    }
  }
}

TEST_F(SyncObjects, SemaphoreCountsAndRefusesPostsBeyondItsMaximum) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Local\\Sem"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    Semaphore s = Semaphore::create(1, 3, name);
    ASSERT_TRUE(s);
    LONG prev = -1;
    // The count goes from 1 to 3, the maximum, and prev receives the 1 from before the release.
    ASSERT_TRUE(s.release(2, &prev));
    EXPECT_EQ(prev, 1);
    plat::setLastError(0);
    EXPECT_FALSE(s.release(1, &prev));
    EXPECT_EQ(plat::lastError(), win_error::TooManyPosts);
    // The count is 3 by now, so a refused release that wrote prev would show here as 3 instead of
    // the old 1.
    EXPECT_EQ(prev, 1) << "a refused release reports no previous count";
    EXPECT_FALSE(s.release(0));
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
    EXPECT_FALSE(s.release(-1));
    // None of the refused releases changed the count: exactly three waits succeed and the fourth
    // times out. The release of 3 then starts from 0.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(plat::wait(s, 0).status, WaitStatus::Signalled) << i;
    EXPECT_EQ(plat::wait(s, 0).status, WaitStatus::Timeout);
    ASSERT_TRUE(s.release(3, &prev));
    EXPECT_EQ(prev, 0);
  }
}

TEST_F(SyncObjects, SemaphoreCreationRejectsBadCounts) {
  struct Case {
    LONG initial, maximum;
  };
  // In turn: a maximum of zero, a negative initial count, an initial count above the maximum, and
  // a negative maximum.
  for (const Case c : {Case{0, 0}, Case{-1, 1}, Case{2, 1}, Case{0, -5}}) {
    SCOPED_TRACE(std::to_string(c.initial) + "/" + std::to_string(c.maximum));
    plat::setLastError(0);
    EXPECT_FALSE(Semaphore::create(c.initial, c.maximum));
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
    EXPECT_FALSE(Semaphore::create(c.initial, c.maximum, u"Global\\BadSem"));
    EXPECT_FALSE(Semaphore::open(u"Global\\BadSem")) << "a refused creation leaves no object";
  }
}

TEST_F(SyncObjects, MutexIsRecursiveAndOwnedByOneThread) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\Mtx"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    // Created as owned, which is the first level. The wait below adds the second, so two releases
    // are needed before another thread can take it.
    Mutex m = Mutex::create(true, name);
    ASSERT_TRUE(m);
    EXPECT_EQ(plat::wait(m, 0).status, WaitStatus::Signalled);  // second level

    // Another thread can neither take nor release it.
    plat::Thread other = plat::Thread::start([&]() -> DWORD {
      // Exit code 1 means the other thread got the mutex, 2 that its release was not refused with
      // NotOwner.
      if (plat::wait(m, 0).status != WaitStatus::Timeout) return 1;
      if (m.release() || plat::lastError() != win_error::NotOwner) return 2;
      return 0;
    });
    ASSERT_TRUE(other);
    EXPECT_EQ(other.join(), 0u);

    EXPECT_TRUE(m.release());
    EXPECT_TRUE(m.release());
    plat::setLastError(0);
    EXPECT_FALSE(m.release()) << "released more often than taken";
    EXPECT_EQ(plat::lastError(), win_error::NotOwner);

    plat::Thread taker = plat::Thread::start([&]() -> DWORD {
      if (plat::wait(m, 0).status != WaitStatus::Signalled) return 1;
      // Released before the thread ends, because ending as the owner would leave the mutex
      // abandoned.
      return m.release() ? 0 : 2;
    });
    EXPECT_EQ(taker.join(), 0u);
  }
}

TEST_F(SyncObjects, MutexOfAnEndedThreadIsAbandoned) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"Global\\Abandon"}) {
    SCOPED_TRACE(name ? "named" : "unnamed");
    Mutex m = Mutex::create(false, name);
    plat::Thread t = plat::Thread::start([&]() -> DWORD {
      // Taken twice, released never.
      plat::wait(m, 0);
      // The second wait succeeds because the thread already owns the mutex, which it then holds at
      // two levels when it ends.
      return plat::wait(m, 0).status == WaitStatus::Signalled ? 0 : 1;
    });
    ASSERT_EQ(t.join(), 0u);
    const auto r = plat::wait(m, 10000);
    // Abandoned still means that the caller now owns the mutex, so it has to be released like any
    // other.
    EXPECT_EQ(r.status, WaitStatus::Abandoned);
    EXPECT_EQ(r.code(), plat::WaitAbandoned0);
    // The new owner holds it once, normally.
    EXPECT_TRUE(m.release());
    // The dead owner's two levels are not inherited: one release frees the mutex and the second is
    // refused.
    EXPECT_FALSE(m.release());
    // The abandoned state is reported once; the next wait is an ordinary one.
    EXPECT_EQ(plat::wait(m, 0).status, WaitStatus::Signalled);
    EXPECT_TRUE(m.release());
  }
}

TEST_F(SyncObjects, NamedCreateOfAnExistingObjectKeepsItsState) {
  Event first = Event::create(true, false, u"Global\\Existing");
  ASSERT_TRUE(first);
  EXPECT_EQ(plat::lastError(), win_error::Success);
  ASSERT_TRUE(first.set());
  // Asks for an auto-reset, cleared event but gets the existing one, which is manual-reset and
  // set. Two waits in a row succeed, which an auto-reset event would not allow.
  Event second = Event::create(false, false, u"Global\\Existing");
  ASSERT_TRUE(second);
  EXPECT_EQ(plat::lastError(), win_error::AlreadyExists);
  EXPECT_TRUE(second.sameObject(first));
  EXPECT_EQ(plat::wait(second, 0).status, WaitStatus::Signalled);
  EXPECT_EQ(plat::wait(second, 0).status, WaitStatus::Signalled) << "still manual-reset";

  Semaphore s = Semaphore::create(0, 1, u"Global\\ExistingSem");
  // Neither the count of 1 nor the maximum of 5 is applied: the wait times out at 0, one release
  // brings the count to 1, and the next is refused. This handle closes at the end of the
  // statement, so closing must leave the last error as it is for the check that follows.
  ASSERT_TRUE(Semaphore::create(1, 5, u"Global\\ExistingSem"));
  EXPECT_EQ(plat::lastError(), win_error::AlreadyExists);
  EXPECT_EQ(plat::wait(s, 0).status, WaitStatus::Timeout);
  EXPECT_TRUE(s.release());
  EXPECT_FALSE(s.release()) << "the first creation's maximum holds";
}

TEST_F(SyncObjects, NamesBelongToOneKind) {
  Event e = Event::create(true, false, u"Global\\Shared");
  ASSERT_TRUE(e);
  plat::setLastError(0);
  // A name taken by an event is refused to the other kinds, both on create and on open, with
  // InvalidHandle rather than FileNotFound. The event itself stays open to its own kind.
  EXPECT_FALSE(Mutex::create(false, u"Global\\Shared"));
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
  EXPECT_FALSE(Semaphore::open(u"Global\\Shared"));
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
  EXPECT_TRUE(Event::open(u"Global\\Shared"));
}

TEST_F(SyncObjects, OpenNeedsAHolder) {
  plat::setLastError(0);
  EXPECT_FALSE(Event::open(u"Global\\Nobody"));
  EXPECT_EQ(plat::lastError(), win_error::FileNotFound);
  {
    Mutex m = Mutex::create(false, u"Global\\Briefly");
    ASSERT_TRUE(m);
    // A copy holds the same object, so closing m does not end it. The object goes with the copy at
    // the end of this block, and the name with it.
    Mutex copy = m;
    m.close();
    EXPECT_TRUE(Mutex::open(u"Global\\Briefly")) << "a copy still holds it";
  }
  EXPECT_FALSE(Mutex::open(u"Global\\Briefly"));
  EXPECT_EQ(plat::lastError(), win_error::FileNotFound);
  // A new object of that name starts afresh.
  Event e = Event::create(true, false, u"Global\\Briefly");
  ASSERT_TRUE(e);
  EXPECT_EQ(plat::lastError(), win_error::Success);
}

TEST_F(SyncObjects, NamespacesAndCase) {
  // Four handles to three objects: the bare name and the Local one meet, while the two Global
  // names differ in case.
  Event g = Event::create(true, false, u"Global\\Name");
  Event l = Event::create(true, false, u"Local\\Name");
  Event bare = Event::create(true, false, u"Name");
  Event upper = Event::create(true, false, u"Global\\NAME");
  ASSERT_TRUE(g && l && bare && upper);
  EXPECT_FALSE(g.sameObject(l));
  EXPECT_TRUE(bare.sameObject(l)) << "a bare name is in the local namespace";
  EXPECT_FALSE(upper.sameObject(g)) << "names are compared with case";
  EXPECT_TRUE(Event::create(true, false, u"global\\Name").sameObject(g)) << "the namespace prefix is not";
}

TEST_F(SyncObjects, WrongNamesGiveErrors) {
  struct Case {
    const char* what;
    std::u16string name;
    DWORD error;
  };
  const Case cases[] = {
      {"namespace only", u"Global\\", win_error::InvalidParameter},
      {"path below the namespace", u"Global\\a\\b", win_error::PathNotFound},
      {"climbing out", u"Local\\..\\..\\escape", win_error::PathNotFound},
      {"too long", std::u16string(300, u'x'), plat::kernel_error::FilenameExcedRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::setLastError(0);
    EXPECT_FALSE(Event::create(true, false, c.name));
    EXPECT_EQ(plat::lastError(), c.error);
    // Cleared again, because create has just left the very code that open is expected to give.
    plat::setLastError(0);
    EXPECT_FALSE(Event::open(c.name));
    EXPECT_EQ(plat::lastError(), c.error);
  }
  // With no name to look up, open fails for each kind, while create succeeds and makes an object
  // that answers false to named().
  for (const char16_t* none : {static_cast<const char16_t*>(nullptr), u""}) {
    plat::setLastError(0);
    EXPECT_FALSE(Event::open(none));
    EXPECT_FALSE(Mutex::open(none));
    EXPECT_FALSE(Semaphore::open(none));
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
    Event unnamed = Event::create(true, false, none);
    EXPECT_TRUE(unnamed);
    EXPECT_FALSE(unnamed.named());
  }
}

TEST_F(SyncObjects, NamesStayInsideTheObjectFolder) {
  // Names that could go wrong as file names: parent folders, a leading dot, slashes, characters
  // outside ASCII, an embedded NUL and great length. The length 10 keeps the NUL and what follows
  // it in the string. The last name would take 750 bytes in UTF-8, above the 255 that Linux file
  // systems commonly allow for one file name.
  const std::u16string names[] = {
      u"..",
      u"Global\\..",
      u"Global\\.generation",
      u"../../outside",
      u"Global\\usb#vid_3e8b&pid_5a17#5&1a2b&0&2#{6bdd}_CtrlMutex",
      u"Global\\\u00e9t\u00e9 \u2603",
      std::u16string(u"nul\0inside", 10),
      std::u16string(250, u'\u2603'),
  };
  // Keeps each object alive until the folder has been walked, and lets a clash between two names
  // show as AlreadyExists.
  std::vector<Event> held;
  for (const auto& n : names) {
    Event e = Event::create(true, false, n);
    held.push_back(e);
    ASSERT_TRUE(e) << plat::lastError();
    EXPECT_EQ(plat::lastError(), win_error::Success) << "each name is its own object";
    EXPECT_TRUE(Event::open(n).sameObject(e));
  }
  std::size_t objectFiles = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
    const auto rel = entry.path().lexically_relative(root.path());
    // The topmost folder or file below the machine root, which decides whether an entry is in a
    // permitted place.
    const std::string first = rel.begin()->string();
    // The machine's other folders stay empty.
    const bool emptyFolder = rel == first && entry.is_directory() && std::filesystem::is_empty(entry.path());
    EXPECT_TRUE(first == "objects" || first == "drive_c" || first == "registry.db" || emptyFolder) << rel;
    // Counts the direct children of an objects folder, leaving out names with a leading dot. An
    // object stored under a name such as .generation unchanged would therefore be missed, and the
    // total would fall short of the eight names.
    if (first == "objects" && entry.path().parent_path().filename() == "objects" &&
        entry.path().filename().string()[0] != '.')
      ++objectFiles;
  }
  EXPECT_EQ(objectFiles, std::size(names));
}

// A machine that has lost its registry (a removal under way, its objects folder still there)
// gets no new named object of any kind: nothing is made in its objects folder, so that the
// removal ends.
TEST_F(SyncObjects, NoNamedObjectIsMadeInAMachineWithoutItsRegistry) {
  // Made while the registry is still there, so creation is known to work and the objects folder
  // exists to be listed.
  ASSERT_TRUE(Event::create(true, false, u"Before"));
  const std::filesystem::path objects = root.path() / "objects";
  const auto contents = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(objects)) names.push_back(entry.path());
    // Sorted because a directory is listed in no fixed order, and the two lists are compared as a
    // whole.
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = contents();
  ASSERT_TRUE(std::filesystem::remove(root.path() / "registry.db"));
  // The three creations run as this array is filled, after the registry file was removed and
  // before the folder is listed again. Only their success is kept.
  const struct {
    const char* kind;
    bool made;
  } attempts[] = {
      {"event", static_cast<bool>(Event::create(true, false, u"After"))},
      {"semaphore", static_cast<bool>(Semaphore::create(0, 1, u"After2"))},
      {"mutex", static_cast<bool>(Mutex::create(false, u"After3"))},
  };
  for (const auto& a : attempts) {
    EXPECT_FALSE(a.made) << a.kind;
  }
  EXPECT_EQ(contents(), before);
}

TEST_F(SyncObjects, LongNamesThatShareAHeadStayDistinct) {
  // Each name has 241 characters and differs from the other in the last one alone, so a stored
  // form that only cut off the end would merge the two objects.
  const std::u16string head(240, u'a');
  Event a = Event::create(true, false, head + u"1");
  Event b = Event::create(true, false, head + u"2");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a.sameObject(b));
  EXPECT_TRUE(Event::open(head + u"2").sameObject(b));
}

TEST_F(SyncObjects, EmptyHandlesFail) {
  // Default-constructed handles refer to no object, so each operation on them has to fail instead
  // of acting on something.
  Event e;
  Semaphore s;
  Mutex m;
  plat::setLastError(0);
  EXPECT_FALSE(e.set());
  EXPECT_FALSE(e.reset());
  EXPECT_FALSE(s.release());
  EXPECT_FALSE(m.release());
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
  // A wait on an empty handle fails at once and is reported as Failed, which keeps it apart from
  // the Timeout that an unsignalled object would give with the same timeout of 0.
  const auto r = plat::wait(e, 0);
  EXPECT_EQ(r.status, WaitStatus::Failed);
  EXPECT_EQ(r.code(), plat::WaitFailedCode);
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
}

}  // namespace
