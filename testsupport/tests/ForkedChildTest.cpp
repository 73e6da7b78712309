// The tests' child processes: a wait tells a child that exited, one killed by a signal and
// one that outlived the wait apart, and ends the last one.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "testsupport/ForkedChild.h"
#include "testsupport/MachineRoot.h"

namespace testsupport {
namespace {

struct EndCase {
  const char* name;
  std::function<int()> body;
  int waitMs;
  ChildEnd end;
  const char* told;
};

TEST(ForkedChild, AWaitTellsHowTheChildEnded) {
  const EndCase cases[] = {
      {"exits", [] { return 3; }, static_cast<int>(kLongWaitMs), {ChildEnd::Way::Exited, 3}, "exited with 3"},
      {"killed by a signal",
       [] {
         std::raise(SIGTERM);
         return 0;
       },
       static_cast<int>(kLongWaitMs),
       {ChildEnd::Way::Signalled, SIGTERM},
       "killed by signal 15 (Terminated)"},
      {"outlives the wait",
       [] {
         for (;;) ::pause();
         return 0;
       },
       20,
       {ChildEnd::Way::TimedOut, 20},
       "still running after 20 ms (killed then)"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForkedChild child(c.body);
    const ChildEnd end = child.wait(c.waitMs);
    EXPECT_EQ(end, c.end) << end;
    EXPECT_EQ(end.describe(), c.told);
    EXPECT_NE(end, 0);
    // Reaped once: a later wait answers the same.
    EXPECT_EQ(child.wait(0), c.end);
  }
}

// A child that outlives its wait is ended there, not left running: the pipe end it held
// is closed once the wait returns.
TEST(ForkedChild, AChildThatOutlivesItsWaitIsEnded) {
  int held[2];
  ASSERT_EQ(::pipe(held), 0);
  ForkedChild child([&] {
    ::close(held[0]);
    for (;;) ::pause();
    return 0;
  });
  ::close(held[1]);
  EXPECT_TRUE(child.wait(20).timedOut());
  pollfd closed{held[0], POLLIN, 0};
  EXPECT_EQ(::poll(&closed, 1, 0), 1) << "the child still holds its pipe end";
  EXPECT_NE(closed.revents & POLLHUP, 0);
  ::close(held[0]);
}

TEST(ForkedChild, AnExitStatusComparesAsTheNumber) {
  ForkedChild child([] { return 0; });
  const ChildEnd end = child.wait(static_cast<int>(kLongWaitMs));
  EXPECT_EQ(end, 0);
  EXPECT_TRUE(end.exitedWith(0));
  EXPECT_FALSE(end.timedOut());
  EXPECT_FALSE(end.killedBy(SIGKILL));
}

}  // namespace
}  // namespace testsupport
