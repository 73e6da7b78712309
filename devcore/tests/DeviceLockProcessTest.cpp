// The device lock across processes: two processes that load the device core exclude each
// other on one device, and a holder that dies leaves the device free for the next.
#include <string>

#include <gtest/gtest.h>

#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/OtherProcess.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/Wait.h"

namespace devcoretest {
namespace {

constexpr char kDevice[] = "usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

class DeviceLockProcesses : public DeviceLockTest {};

TEST_F(DeviceLockProcesses, AnotherProcessHoldingTheDeviceMakesTheEnterWaitAndFail) {
  OtherProcess other(kDevice);
  other.Enter();
  ASSERT_TRUE(InitialAccessCtrl(&lock, kDevice));
  EXPECT_FALSE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_COMMAND, false));
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
  EXPECT_TRUE(Logged("CWinPlatform::MyLockMutex Wait status = WAIT_TIMEOUT"));
  EXPECT_EQ(other.Release(), OtherProcess::Entered);
  EXPECT_TRUE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_COMMAND, false));
  EXPECT_TRUE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_IDLE, true));
}

TEST_F(DeviceLockProcesses, HoldingTheDeviceKeepsAnotherProcessOut) {
  OtherProcess other(kDevice);
  ASSERT_TRUE(InitialAccessCtrl(&lock, kDevice));
  ASSERT_TRUE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_COMMAND, false));
  other.Enter();
  EXPECT_EQ(other.Release(), OtherProcess::Refused);
  EXPECT_TRUE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_IDLE, true));
}

// The other process ends holding the device while this one holds the mutex open: this
// process's next enter takes the device over (the holder died), and leaving it lets
// another process in.
TEST_F(DeviceLockProcesses, AHolderThatDiedLeavesTheDeviceToTheNextEnter) {
  OtherProcess other(kDevice, false);
  ASSERT_TRUE(InitialAccessCtrl(&lock, kDevice));
  other.Enter();
  EXPECT_EQ(other.Release(), OtherProcess::Entered);
  EXPECT_TRUE(AccessCtrl(&lock, "Get_Light_Status", CTRL_COMMAND, false)) << gErrorCode.load();
  EXPECT_TRUE(Logged("CWinPlatform::MyLockMutex Wait status = WAIT_ABANDONED, the lock is taken over"));
  EXPECT_TRUE(AccessCtrl(&lock, "Get_Light_Status", CTRL_IDLE, true));
  OtherProcess next(kDevice);
  next.Enter();
  EXPECT_EQ(next.Release(), OtherProcess::Entered);
}

}  // namespace
}  // namespace devcoretest
