// The thread's message pump: called by the message-pumping waits of its own thread while
// they wait, never by the other waits; the wait results stay what they are without one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "platform/os/base/Module.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::WaitStatus;

// A bound for waits that end through the pump; a fault fails the test instead of hanging.

class MessagePump : public ::testing::Test {
 protected:
  // The pumps capture locals of the test body by reference. One left in place would be called by a
  // later test's wait on this thread, after those locals are gone.
  void TearDown() override { plat::setThreadMessagePump({}); }
  testsupport::TempMachineRoot root;
};

TEST_F(MessagePump, IsCalledAgainAndAgainWhileTheWaitLastsAndTheObjectEndsIt) {
  plat::Event done = plat::Event::create(true, false);
  int calls = 0;
  plat::setThreadMessagePump([&] {
    // Calls 1 to 4 leave the event clear and the wait goes on; call 5 sets it. A sixth call would
    // mean that the wait pumped once more before it checked the object.
    if (++calls == 5) done.set();
  });
  const plat::WaitResult r = plat::msgWaitAny({done}, testsupport::kLongWaitMs);
  EXPECT_EQ(r.status, WaitStatus::Signalled);
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(calls, 5) << "the wait ends at the first check after the pump signalled the object";
}

TEST_F(MessagePump, AMessageThePumpQueuesEndsTheWaitAsAMessage) {
  plat::ensureMessageQueue();
  plat::Event never = plat::Event::create(true, false);
  int calls = 0;
  plat::setThreadMessagePump([&] {
    // The first call posts nothing, so the wait has to go on past a pump call that brought no
    // result.
    if (++calls == 2) plat::postThreadMessage(plat::currentThreadId(), plat::msg::User);
  });
  const plat::WaitResult r = plat::msgWaitAny({never}, testsupport::kLongWaitMs);
  EXPECT_EQ(r.status, WaitStatus::Message);
  // A message is reported with the index just past the objects: one object has index 0, so the
  // message has index 1.
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(calls, 2);
  plat::Message m;
  // The wait only reports the message; it is still queued and has to be taken out here.
  EXPECT_TRUE(plat::peekMessage(m));
}

TEST_F(MessagePump, AWaitThatNeedNotSleepDoesNotCallIt) {
  plat::ensureMessageQueue();
  int calls = 0;
  plat::setThreadMessagePump([&] { ++calls; });
  plat::Event set = plat::Event::create(true, true);
  plat::Event unset = plat::Event::create(true, false);
  // Three waits have their answer at once: an object already set, a timeout of 0, and a message
  // queued beforehand. The index 1 is the place of the set event in the list.
  EXPECT_EQ(plat::msgWaitAny({unset, set}, testsupport::kLongWaitMs).index, 1u);
  EXPECT_EQ(plat::msgWaitAny({unset}, 0).status, WaitStatus::Timeout);
  ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::App));
  EXPECT_EQ(plat::msgWaitAny({unset}, testsupport::kLongWaitMs).status, WaitStatus::Message);
  EXPECT_EQ(calls, 0);
  plat::Message m;
  EXPECT_TRUE(plat::peekMessage(m));
}

TEST_F(MessagePump, WaitsWithoutMessagesNeverCallIt) {
  int calls = 0;
  plat::setThreadMessagePump([&] { ++calls; });
  plat::Event unset = plat::Event::create(true, false);
  // The pump is installed, yet neither the single nor the multiple wait without messages may run
  // it, even though both last their full 30 ms.
  EXPECT_EQ(plat::wait(unset, 30).status, WaitStatus::Timeout);
  EXPECT_EQ(plat::waitAny({unset, plat::Event::create(true, false)}, 30).status, WaitStatus::Timeout);
  EXPECT_EQ(calls, 0);
}

TEST_F(MessagePump, AFiniteWaitStillTimesOut) {
  int calls = 0;
  plat::setThreadMessagePump([&] { ++calls; });
  EXPECT_EQ(plat::msgWaitAny({plat::Event::create(true, false)}, 60).status, WaitStatus::Timeout);
  // Only a lower bound, because the number of calls within 60 ms depends on timing.
  EXPECT_GE(calls, 1);
}

TEST_F(MessagePump, BelongsToTheThreadThatSetIt) {
  // Atomic because a pump called by the other thread's wait would count from that thread.
  std::atomic<int> calls{0};
  plat::setThreadMessagePump([&] { ++calls; });
  plat::Event unset = plat::Event::create(true, false);
  plat::Thread other = plat::Thread::start(
      [&]() -> DWORD { return plat::msgWaitAny({unset}, 60).status == WaitStatus::Timeout ? 0 : 1; });
  // The exit code 0 says that the other thread's wait timed out, so it really had time to pump.
  EXPECT_EQ(other.join(), 0u);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(MessagePump, CanRemoveItselfWhileItRuns) {
  int calls = 0;
  plat::setThreadMessagePump([&] {
    ++calls;
    // Replaces the function that is being run, so the wait must keep the running one intact until
    // it returns. It then goes on without a pump to its timeout, which leaves calls at 1.
    plat::setThreadMessagePump({});
  });
  EXPECT_EQ(plat::msgWaitAny({plat::Event::create(true, false)}, 60).status, WaitStatus::Timeout);
  EXPECT_EQ(calls, 1);
}

TEST_F(MessagePump, ANestedWaitInThePumpCallsItAgain) {
  plat::Event done = plat::Event::create(true, false);
  int depth = 0;
  int deepest = 0;
  plat::setThreadMessagePump([&] {
    ++depth;
    deepest = std::max(deepest, depth);
    // The outer wait runs the pump at depth 1, whose wait runs it at depth 2, whose wait runs it
    // at depth 3, where the event is set. The event is manual-reset, so all three waits see it and
    // end one after another; an auto-reset one would release only one of them.
    if (depth == 3) done.set();
    if (depth < 3) plat::msgWaitAny({done}, testsupport::kLongWaitMs);
    --depth;
  });
  EXPECT_EQ(plat::msgWaitAny({done}, testsupport::kLongWaitMs).status, WaitStatus::Signalled);
  EXPECT_EQ(deepest, 3);
}

// A thread's first message-pumping wait needs nothing of the loader (the pump takes no
// thread-local object with a destructor, which the loader registers under its lock): a
// library's worker may first wait so while the library is being unloaded.
TEST_F(MessagePump, AThreadsFirstPumpingWaitDuringAnUnloadEnds) {
  // Runs in a child process, so that an unload that hangs is caught by the time limit below. Exit
  // code 2 means the library did not open, 3 that its start function was absent or answered 0.
  testsupport::ForkedChild child([] {
    plat::Module module = plat::Module::open(UNLOAD_WAITER);
    if (!module) return 2;
    const auto start = module.symbolAs<int (*)()>("unloadWaiterStart");
    if (!start || !start()) return 3;
    // The step under test: the child reaches exit code 0 only if this returns.
    module.close();
    return 0;
  });
  EXPECT_EQ(child.wait(20000), 0) << "the unload did not end";
}

TEST_F(MessagePump, SettingAnswersTheOneReplaced) {
  int first = 0;
  EXPECT_FALSE(plat::setThreadMessagePump([&] { ++first; }));
  std::function<void()> previous = plat::setThreadMessagePump([] {});
  ASSERT_TRUE(previous);
  // The replaced function is handed over still callable, and running it counts in first.
  previous();
  EXPECT_EQ(first, 1);
  // The empty lambda set above still counts as a pump, so this answers true; after its removal
  // there is nothing left to answer.
  EXPECT_TRUE(plat::setThreadMessagePump({}));
  EXPECT_FALSE(plat::setThreadMessagePump({}));
}

}  // namespace
