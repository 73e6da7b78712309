// The button poller's session state: which session-state events start and stop its
// button thread, and what a start and a stop ask of the session object.
#include <atomic>

#include <gtest/gtest.h>

#include "hal/PollerSessionState.h"
#include "platform/os/kernelobjects/Wait.h"

namespace {

class SilentLog : public CLogClient {
 public:
  const char16_t* LogFeatureLiteral() const override { return u"Poller Session State Test"; }
};

// A session object whose button thread comes up and waits for its stop event.
class FakeSession : public IPollerSessionHost {
 public:
  bool IsLoaded() const override { return loaded; }
  void UnloadDriver() override { ++unloads; }
  bool OpenButtonDevice() override {
    ++opens;
    return true;
  }
  void CloseButtonDevice() override { ++closes; }
  DWORD ButtonThread() override {
    state->SetRunning(false);
    auto [stop, started] = state->Events();
    state->SetRunning(true);
    if (started) started.set();
    if (stop) plat::wait(stop, 10000);
    ++threadRuns;
    return 0;
  }
  bool IsFirmwareUpdateNeeded() override { return false; }
  HRESULT CreateInConsoleSession(REFCLSID, REFIID, void** ppv) override {
    if (ppv) *ppv = nullptr;
    return E_FAIL;
  }

  bool loaded = true;
  CPollerSessionState* state = nullptr;
  std::atomic<int> opens{0}, closes{0}, unloads{0}, threadRuns{0};
};

// A poller's session state over a fake session object.
struct Poller {
  Poller() { session.state = &state; }
  SilentLog log;
  FakeSession session;
  const std::u16string device = u"\\\\?\\usb#vid_3e8b&pid_5a17#1";
  const std::u16string updater;
  CPollerSessionState state{log, session, device, updater};
};

struct EventCase {
  const char* name;
  bool loaded;
  bool runningBefore;  // the thread was started before the event
  DWORD event;
  bool runningAfter;
};

const EventCase kEvents[] = {
    {"a session change 0x8000 starts the thread", true, false, 0x8000, true},
    {"a second 0x8000 keeps the one thread", true, true, 0x8000, true},
    {"without a bound driver no thread starts", false, false, 0x8000, false},
    {"event 0 stops the thread", true, true, 0, false},
    {"event 0x4004 stops the thread", true, true, 0x4004, false},
    {"the device's removal 0x8004 stops the thread", true, true, 0x8004, false},
    {"a log-on (1) leaves the thread running", true, true, 1, true},
    {"a log-on (1) starts no thread", true, false, 1, false},
};

TEST(PollerSessionStateTest, SessionEventsStartAndStopTheButtonThread) {
  for (const EventCase& c : kEvents) {
    SCOPED_TRACE(c.name);
    Poller poller;
    CPollerSessionState& state = poller.state;
    FakeSession& session = poller.session;
    if (c.runningBefore) {
      state.StartThread();
      ASSERT_TRUE(state.HasThread());
    }
    session.loaded = c.loaded;
    state.OnSessionEvent(c.event);
    EXPECT_EQ(state.HasThread(), c.runningAfter);
    state.StopThread();
    EXPECT_FALSE(state.HasThread());
    // Every start opened the button device and every thread that ran was closed after it.
    EXPECT_EQ(session.opens.load(), session.threadRuns.load());
    EXPECT_EQ(session.closes.load(), session.threadRuns.load());
    EXPECT_EQ(session.unloads.load(), 0);
  }
}

TEST(PollerSessionStateTest, StoppedThreadLeavesNoEvents) {
  Poller poller;
  CPollerSessionState& state = poller.state;
  state.StartThread();
  {
    auto [stop, started] = state.Events();
    EXPECT_TRUE(stop);
    EXPECT_TRUE(started);
  }
  state.StopThread();
  auto [stop, started] = state.Events();
  EXPECT_FALSE(stop);
  EXPECT_FALSE(started);
  EXPECT_EQ(poller.session.threadRuns.load(), 1);
}

}  // namespace
