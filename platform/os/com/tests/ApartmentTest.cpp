// Apartments per thread: initialization results, and the pumping wait that runs
// the calls queued for an STA thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/os/base/Process.h"
#include "platform/os/com/Activation.h"
#include "platform/os/com/Apartment.h"
#include "platform/os/com/CallContext.h"
#include "platform/os/kernelobjects/SyncObjects.h"

using namespace plat::com;

// These tests run on threads of their own, because an apartment belongs to a thread and a fresh
// std::thread starts with none. Successful initializations need matching uninitializations, while
// a refused change of mode leaves nothing to undo. The waiting tests put messages in an STA
// thread's queue and check which of them pumpingWait runs and which it leaves behind.
TEST(Apartment, InitializationResultsFollowTheThreadsFirstChoice) {
  struct Case {
    DWORD first;
    DWORD second;
    HRESULT secondResult;
  } cases[] = {
      {COINIT_APARTMENTTHREADED, COINIT_APARTMENTTHREADED, S_FALSE},
      {COINIT_MULTITHREADED, COINIT_MULTITHREADED, S_FALSE},
      {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED, RPC_E_CHANGED_MODE},
      {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE, RPC_E_CHANGED_MODE},
  };
  for (const Case& c : cases) {
    std::thread([&] {
      EXPECT_EQ(currentApartment(), ApartmentKind::None);
      EXPECT_EQ(initializeApartment(c.first), S_OK);
      EXPECT_EQ(initializeApartment(c.second), c.secondResult);
      // S_FALSE is a success and owes an uninitialize of its own, while RPC_E_CHANGED_MODE owes
      // none. After STA twice, this call leaves the apartment in place and the next one ends it.
      if (SUCCEEDED(c.secondResult)) uninitializeApartment();
      EXPECT_NE(currentApartment(), ApartmentKind::None);
      uninitializeApartment();
      EXPECT_EQ(currentApartment(), ApartmentKind::None);
      uninitializeApartment();  // one too many: ignored
    }).join();
  }
}

TEST(Apartment, ActivationOutsideAnApartmentIsRefused) {
  std::thread([] {
    // A value other than null, so that the check below proves the refusal cleared it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(createInstance(IID_IUnknown, nullptr, CLSCTX_ALL, IID_IUnknown, &object), CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
  }).join();
}

TEST(Apartment, PumpingWaitRunsQueuedTasksUntilItsObjectIsSignalled) {
  std::atomic<DWORD> staThread{0};
  plat::Event ready = plat::Event::create(true, false);
  plat::Event done = plat::Event::create(true, false);
  std::atomic<int> ran{0};
  std::thread sta([&] {
    ApartmentScope scope(COINIT_APARTMENTTHREADED);
    staThread = plat::currentThreadId();
    ready.set();
    // The wait has no timeout, so it ends through the third queued call, which sets done on this
    // same thread.
    const auto r = pumpingWait({done}, plat::Infinite);
    EXPECT_EQ(r.status, plat::WaitStatus::Signalled);
  });
  // staThread is stored before ready is set, so the id is valid for posting once this wait
  // returns.
  ASSERT_TRUE(plat::wait(ready, 30000).acquired());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(plat::postThreadMessage(staThread, kIncomingCallMessage, 0, 0, [&] {
      EXPECT_EQ(plat::currentThreadId(), staThread.load());
      if (++ran == 3) done.set();
    }));
  sta.join();
  EXPECT_EQ(ran.load(), 3);
}

TEST(Apartment, PumpingWaitLeavesAQuitMessageForTheLoop) {
  std::thread([] {
    ApartmentScope scope(COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(plat::postThreadMessage(plat::currentThreadId(), plat::msg::Quit));
    plat::Event never = plat::Event::create(true, false);
    // Nobody sets this event, so the quit message alone can end the wait.
    EXPECT_EQ(pumpingWait({never}, plat::Infinite).status, plat::WaitStatus::Failed);
    plat::Message m;
    ASSERT_TRUE(plat::peekMessage(m));
    EXPECT_EQ(m.id, plat::msg::Quit);
  }).join();
}

TEST(Apartment, NoCallerIdentityOutsideAnIncomingCall) {
  CallerIdentity caller;
  // A marker value: the failed call must leave the structure untouched.
  caller.processId = 42;
  EXPECT_EQ(getCallerIdentity(&caller), RPC_E_CALL_COMPLETE);
  EXPECT_EQ(caller.processId, 42u);
  EXPECT_EQ(getCallerIdentity(nullptr), E_POINTER);
}
