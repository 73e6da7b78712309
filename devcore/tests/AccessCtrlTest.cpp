// The device lock within one process: its mutex name, entering and leaving with the
// process's state word, the refusal during a job, waits that run out and re-entry.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devcore/tests/DeviceLockFixture.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/Wait.h"

namespace devcoretest {
namespace {

// The lock cases set up an AccessCtrlObject with InitialAccessCtrl, enter and leave through
// AccessCtrl, and compare the result with gCtrlState, gErrorCode and the log. Exclusion comes from
// a mutex tied to the device's name, while the state word and the error code are shared by the
// whole process, so setting them affects other locks too. A thread that owns the mutex can take it
// again, so a refusal by the mutex shows only from another thread.
class DeviceLock : public DeviceLockTest {};

TEST_F(DeviceLock, TheMutexIsNamedForTheDeviceInTheGlobalNamespace) {
  struct Row {
    const char* objectName;
    const char16_t* mutexName;
  };
  const Row rows[] = {
      {"usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
       u"Global\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}_CtrlMutex"},
      {"Scanner0", u"Global\\Scanner0_CtrlMutex"},
      {"aspi1", u"Global\\aspi1_CtrlMutex"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.objectName);
    AccessCtrlObject device;
    ASSERT_TRUE(InitialAccessCtrl(&device, row.objectName));
    EXPECT_FALSE(device.hUnused);
    // Whoever holds the named mutex keeps the device from this lock.
    plat::Mutex byName = plat::Mutex::open(row.mutexName);
    ASSERT_TRUE(byName);
    ASSERT_TRUE(plat::wait(byName, 0).acquired());
    EXPECT_FALSE(EnterElsewhere(device));
    byName.release();
    // One release is enough for the other thread to enter, so InitialAccessCtrl left the mutex
    // unowned. Had it kept a hold for this thread, one would still be left here.
    EXPECT_TRUE(EnterElsewhere(device));
    EXPECT_TRUE(Logged(std::string("=>InitialAccessCtrl, object name=") + row.objectName));
    ReleaseAccessCtrl(&device);
    EXPECT_FALSE(device.hMutex);
  }
  EXPECT_TRUE(Logged("<=InitialAccessCtrl=1"));
}

TEST_F(DeviceLock, EnterAndLeaveStoreTheStateTheyAreGiven) {
  ASSERT_TRUE(InitialAccessCtrl(&lock, "dev"));
  struct Row {
    const char* caller;
    DWORD state;
    bool leave;
  };
  const Row rows[] = {
      {"Read_NVM_Data", CTRL_COMMAND, false}, {"Read_NVM_Data", CTRL_IDLE, true},
      {"MultiThreadProc", CTRL_JOB, false},   {"MultiThreadProc", CTRL_IDLE, true},
      {"Odd", CTRL_COMMAND, false},           {"Odd", CTRL_JOB, true},  // leaving stores whatever state it is given
  };
  // The rows depend on their order: each enter is followed by its leave on this thread, and
  // CTRL_JOB goes back to CTRL_IDLE before the next enter, which would otherwise be refused.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.caller);
    EXPECT_TRUE(AccessCtrl(&lock, row.caller, row.state, row.leave));
    EXPECT_EQ(gCtrlState.load(), row.state);
    EXPECT_TRUE(Logged(plat::format(row.leave ? "OUT  AccessCtrl (%s) in" : "IN  AccessCtrl (%s) in", row.caller)));
    EXPECT_TRUE(Logged(plat::format("  AccessCtrl (%s) out", row.caller)));
  }
  EXPECT_EQ(gErrorCode.load(), 0u);
}

TEST_F(DeviceLock, DuringAJobEveryEnterIsRefusedAtOnce) {
  ASSERT_TRUE(InitialAccessCtrl(&lock, "dev"));
  // Set by hand with the mutex free, so the refusal can come only from the state word.
  gCtrlState = CTRL_JOB;
  EXPECT_FALSE(AccessCtrl(&lock, "Get_Light_Status", CTRL_COMMAND, false));
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_EQ(gCtrlState.load(), CTRL_JOB);
  EXPECT_TRUE(Logged("AccessCtrl (Get_Light_Status) gCtrlState == CTRL_JOB return FALSE"));
  // The mutex was never asked for.
  EXPECT_FALSE(Logged("IN  AccessCtrl (Get_Light_Status) in"));
  gCtrlState = CTRL_IDLE;
  EXPECT_TRUE(EnterElsewhere(lock));
  // A job on one device refuses commands to every device of the process.
  AccessCtrlObject other;
  // Another name means another mutex, which leaves the shared state word as the sole reason to
  // refuse.
  ASSERT_TRUE(InitialAccessCtrl(&other, "another device"));
  gCtrlState = CTRL_JOB;
  EXPECT_FALSE(AccessCtrl(&other, "Lamp_On", CTRL_COMMAND, false));
  ReleaseAccessCtrl(&other);
}

TEST_F(DeviceLock, ASecondThreadWaitsForTheHolderThenFailsWith150) {
  ASSERT_TRUE(InitialAccessCtrl(&lock, "dev"));
  ASSERT_TRUE(AccessCtrl(&lock, "Holder", CTRL_COMMAND, false));
  gErrorCode = 0;
  bool entered = true;
  DWORD status = 0;
  // The waiter needs its own thread, since the holder's would simply re-enter. Joining at once
  // keeps the mutex held for the whole wait and makes the captured results ready to read.
  std::thread([&] {
    entered = AccessCtrl(&lock, "Waiter", CTRL_COMMAND, false);
    status = gErrorCode.load();
  }).join();
  EXPECT_FALSE(entered);
  EXPECT_EQ(status, 150u);
  EXPECT_EQ(gCtrlState.load(), CTRL_COMMAND);  // the holder's state stays
  EXPECT_TRUE(AccessCtrl(&lock, "Holder", CTRL_IDLE, true));
  EXPECT_TRUE(EnterElsewhere(lock));
}

TEST_F(DeviceLock, AThreadThatHoldsTheDeviceEntersAgainAndLeavesAsOften) {
  ASSERT_TRUE(InitialAccessCtrl(&lock, "dev"));
  ASSERT_TRUE(AccessCtrl(&lock, "Outer", CTRL_COMMAND, false));
  ASSERT_TRUE(AccessCtrl(&lock, "Inner", CTRL_COMMAND, false));
  // This leave already stores CTRL_IDLE while the outer hold remains (two holds down to one), so
  // the next refusal comes from the mutex.
  EXPECT_TRUE(AccessCtrl(&lock, "Inner", CTRL_IDLE, true));
  EXPECT_FALSE(EnterElsewhere(lock));  // still held once
  EXPECT_TRUE(AccessCtrl(&lock, "Outer", CTRL_IDLE, true));
  EXPECT_TRUE(EnterElsewhere(lock));
}

TEST_F(DeviceLock, ALockWithoutAMutexRunsWithoutOne) {
  EXPECT_FALSE(InitialAccessCtrl(&lock, ""));
  EXPECT_TRUE(Logged("<=InitialAccessCtrl=0"));
  EXPECT_FALSE(lock.hMutex);
  // With no mutex, enter and leave still succeed but exclude nobody; a null lock, below, is
  // refused.
  EXPECT_TRUE(AccessCtrl(&lock, "Unprotected", CTRL_COMMAND, false));
  EXPECT_TRUE(AccessCtrl(&lock, "Unprotected", CTRL_IDLE, true));
  EXPECT_FALSE(InitialAccessCtrl(nullptr, "dev"));
  EXPECT_FALSE(AccessCtrl(nullptr, "No lock", CTRL_COMMAND, false));
}

TEST_F(DeviceLock, ReleasingTheLastHolderEndsTheMutex) {
  ASSERT_TRUE(InitialAccessCtrl(&lock, "released"));
  ReleaseAccessCtrl(&lock);
  EXPECT_FALSE(lock.hMutex);
  // A named mutex lasts while a handle to it is open, so a failed open shows that the release
  // closed the last one.
  EXPECT_FALSE(plat::Mutex::open(u"Global\\released_CtrlMutex"));
}

TEST_F(DeviceLock, TheCurrentObjectNameKeepsWhatTheNameTextHolds) {
  SetCurrentObjectName("usb#vid_3e8b&pid_5a17#1");
  EXPECT_EQ(CurrentObjectName(), "usb#vid_3e8b&pid_5a17#1");
  // The name is cut to leave room for the terminator; the check needs kObjectNameSize to be at
  // most 301.
  SetCurrentObjectName(std::string(300, 'n').c_str());
  EXPECT_EQ(CurrentObjectName(), std::string(kObjectNameSize - 1, 'n'));
  // Null clears the long name stored just before instead of keeping it.
  SetCurrentObjectName(nullptr);
  EXPECT_EQ(CurrentObjectName(), "");
}

}  // namespace
}  // namespace devcoretest
