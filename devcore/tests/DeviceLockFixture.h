// Test fixture for the device lock: the process's platform object with a short mutex
// wait, the process's lock state back at idle, and a log at the lock's level.
#pragma once

#include <string>
#include <thread>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/tests/LogFixture.h"

namespace devcoretest {

// Short enough for a test, long enough for a free mutex to be taken at once.
inline constexpr DWORD kShortMutexWaitMs = 300;

// Sets the mutex wait of the process's platform object, which is the stand-in's.
inline void SetMutexWait(DWORD ms) { static_cast<CWinPlatform&>(Platform()).SetMutexWaitForTesting(ms); }

// Shortens the platform's mutex wait and sets the lock state back to idle; the second
// puts the wait back and releases the test's lock.
inline void PrepareDeviceLocks() {
  SetMutexWait(kShortMutexWaitMs);
  gCtrlState = CTRL_IDLE;
  gErrorCode = 0;
}
inline void RestoreDeviceLocks(AccessCtrlObject& lock) {
  ReleaseAccessCtrl(&lock);
  SetMutexWait(CWinPlatform::kMutexWaitMs);
  gCtrlState = CTRL_IDLE;
}

class DeviceLockTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(16);
    PrepareDeviceLocks();
  }
  void TearDown() override {
    RestoreDeviceLocks(lock);
    LogTest::TearDown();
  }

  // Enters the device on another thread; the result of the enter. The thread leaves again
  // when it got in.
  bool EnterElsewhere(AccessCtrlObject& other) {
    bool entered = false;
    std::thread([&] {
      entered = AccessCtrl(&other, "Elsewhere", CTRL_COMMAND, false);
      if (entered) AccessCtrl(&other, "Elsewhere", CTRL_IDLE, true);
    }).join();
    return entered;
  }

  AccessCtrlObject lock;
};

}  // namespace devcoretest
