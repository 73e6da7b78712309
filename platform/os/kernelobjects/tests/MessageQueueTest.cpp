// Thread message queues and the message-pumping wait.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/os/base/LastError.h"
#include "platform/os/kernelobjects/MessageQueue.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/kernelobjects/Thread.h"
#include "testsupport/MachineRoot.h"

namespace {

using plat::WaitStatus;

// Posts messages to threads by id and takes them out again with peekMessage, getMessage or a loop
// around msgWaitAny. A thread can be posted to only once it has a queue, so the receiving thread
// calls ensureMessageQueue before anyone posts to it. Several tests use the queue of the test
// thread itself, which outlasts the fixture, so what one test leaves there is seen by the next.
class Messages : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;
};

TEST_F(Messages, PumpingWaitReturnsForAPostedMessageAndRunsItsTask) {
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named object" : "unnamed object");
    plat::Event stop = plat::Event::create(true, false, named ? u"Global\\Stop" : nullptr);
    plat::Event queueReady = plat::Event::create(true, false);
    std::atomic<DWORD> ranOn{0};
    std::atomic<int> messagesSeen{0};
    plat::Thread loop = plat::Thread::start([&]() -> DWORD {
      plat::ensureMessageQueue();
      // Tells the poster that the queue exists; a post made earlier could be refused.
      queueReady.set();
      for (;;) {
        const auto r = plat::msgWaitAny({stop}, plat::Infinite);
        if (r.status == WaitStatus::Signalled) return 0;
        // With one object in the list, index 0 is the object and 1 the message; anything else ends
        // the loop with exit code 1, which the join below reports.
        if (r.status != WaitStatus::Message || r.index != 1) return 1;
        plat::Message m;
        // Empties the queue before waiting again. dispatchMessage runs the task posted with the
        // message on this thread, which the test checks through ranOn.
        while (plat::peekMessage(m, true)) {
          ++messagesSeen;
          plat::dispatchMessage(m);
        }
      }
    });
    ASSERT_EQ(plat::wait(queueReady, 10000).status, WaitStatus::Signalled);
    plat::Event ran = plat::Event::create(true, false);
    ASSERT_TRUE(plat::postThreadMessage(loop.id(), plat::msg::User + 1, 7, -7, [&] {
      // Stored before the event is set, so the test thread reads the final value once its wait on
      // ran returns.
      ranOn = plat::currentThreadId();
      ran.set();
    }));
    ASSERT_EQ(plat::wait(ran, 10000).status, WaitStatus::Signalled);
    EXPECT_EQ(ranOn.load(), loop.id());
    stop.set();
    EXPECT_EQ(loop.join(), 0u);
    EXPECT_EQ(messagesSeen.load(), 1);
  }
}

TEST_F(Messages, GetPeekAndQuit) {
  plat::ensureMessageQueue();
  const DWORD self = plat::currentThreadId();
  plat::Message m;
  EXPECT_FALSE(plat::peekMessage(m));
  ASSERT_TRUE(plat::postThreadMessage(self, plat::msg::User, 1, 2));
  ASSERT_TRUE(plat::postThreadMessage(self, plat::msg::Quit));
  // Peeking with false leaves the message queued, so the second peek and the getMessage after it
  // all see the User message, ahead of the Quit posted later.
  EXPECT_TRUE(plat::peekMessage(m, false));
  EXPECT_TRUE(plat::peekMessage(m, false)) << "not removed";
  EXPECT_EQ(m.id, plat::msg::User);
  EXPECT_TRUE(plat::getMessage(m));
  EXPECT_EQ(m.wParam, 1u);
  EXPECT_EQ(m.lParam, 2);
  // The false answer still fills in the message and removes it, so the queue is empty for the wait
  // below.
  EXPECT_FALSE(plat::getMessage(m)) << "the quit message ends a loop";
  EXPECT_EQ(m.id, plat::msg::Quit);
  // With no objects and no message, a timeout of 0 ends the wait at once.
  EXPECT_EQ(plat::msgWaitAny({}, 0).status, WaitStatus::Timeout);
}

TEST_F(Messages, GetMessageWaitsForAPostFromAnotherThread) {
  // Made before the poster starts, because its post may come before getMessage is reached.
  plat::ensureMessageQueue();
  const DWORD self = plat::currentThreadId();
  plat::Thread poster =
      plat::Thread::start([self]() -> DWORD { return plat::postThreadMessage(self, plat::msg::App, 9) ? 0 : 1; });
  plat::Message m;
  EXPECT_TRUE(plat::getMessage(m));
  EXPECT_EQ(m.id, plat::msg::App);
  EXPECT_EQ(m.wParam, 9u);
  EXPECT_EQ(poster.join(), 0u);
}

TEST_F(Messages, PostingNeedsAThreadWithAQueue) {
  plat::Event go = plat::Event::create(true, false);
  // Held on an event by a wait without messages, so the thread is alive when the post is refused:
  // the cause is the lack of a queue, not the end of the thread.
  plat::Thread noQueue = plat::Thread::start(
      [go]() -> DWORD { return plat::wait(go, plat::Infinite).status == WaitStatus::Signalled ? 0 : 1; });
  plat::setLastError(0);
  EXPECT_FALSE(plat::postThreadMessage(noQueue.id(), plat::msg::User));
  EXPECT_EQ(plat::lastError(), plat::kernel_error::InvalidThreadId);
  go.set();
  noQueue.join();
  EXPECT_FALSE(plat::postThreadMessage(0, plat::msg::User));
  EXPECT_FALSE(plat::postThreadMessage(0xFFFFFFF0u, plat::msg::User));

  plat::Thread ended = plat::Thread::start([]() -> DWORD {
    plat::ensureMessageQueue();
    return 0;
  });
  ended.join();
  // The queue goes with its thread (its thread-local storage ends just after the
  // handle is signalled, so allow it a moment).
  bool refused = false;
  // Tries up to 1000 times, about 5 seconds in all; the wait on an event nobody sets serves as a 5
  // ms sleep.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !plat::postThreadMessage(ended.id(), plat::msg::User);
    if (!refused) plat::wait(plat::Event::create(true, false), 5);
  }
  EXPECT_TRUE(refused);
}

TEST_F(Messages, AFullQueueRefusesPosts) {
  plat::ensureMessageQueue();
  const DWORD self = plat::currentThreadId();
  // The bound of 20000 ends the loop even if the queue never fills. 10000 posts are accepted and
  // the next one is refused for lack of quota.
  int posted = 0;
  while (posted < 20000 && plat::postThreadMessage(self, plat::msg::User)) ++posted;
  EXPECT_EQ(posted, 10000);
  EXPECT_EQ(plat::lastError(), plat::kernel_error::NotEnoughQuota);
  plat::Message m;
  // Empties the test thread's queue, since a test that expects no messages may run on this thread
  // afterwards.
  while (plat::peekMessage(m)) {
  }
}

}  // namespace
