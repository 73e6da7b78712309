// The two scanning paths exclude each other on one simulated scanner: a process that holds
// the scanner through the low-level driver FL5180V.dll keeps the device core off it, and a
// process of the device core that holds it keeps the driver from locking it.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/OtherProcess.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/Wait.h"
#include "testsupport/ExportsFixture.h"

namespace devcoretest {
namespace {

constexpr DWORD kBoundMs = 30000;
constexpr DWORD kLock = 0x90000001, kUnlock = 0x80000002;
constexpr DWORD kScannerInUse = 0x8008;

// The driver's client in a program of its own: opens and locks the scanner through
// FL5180V.dll when told, says so, and unlocks and closes when told again (exit status 0).
class DriverClient {
 public:
  explicit DriverClient(const std::u16string& devicePath)
      : m_take(plat::Event::create(true, false, u"Global\\test_driver_take")),
        m_held(plat::Event::create(true, false, u"Global\\test_driver_held")),
        m_release(plat::Event::create(true, false, u"Global\\test_driver_release")),
        m_args{FL5180_LOCK_HOLDER, plat::toUtf8(devicePath), "Global\\test_driver_take", "Global\\test_driver_held",
               "Global\\test_driver_release"} {
    for (std::string& a : m_args) m_argv.push_back(a.data());
    m_argv.push_back(nullptr);
    // Between fork and exec the child only closes what it inherited and runs the program.
    m_child = std::make_unique<testsupport::ForkedChild>([this] {
      close_range(3, ~0u, 0);
      execv(m_argv[0], m_argv.data());
      return 127;
    });
  }
  bool Take() {
    m_take.set();
    return plat::wait(m_held, kBoundMs).acquired();
  }
  testsupport::ChildEnd Release() {
    m_release.set();
    return m_child->wait(kBoundMs);
  }

 private:
  plat::Event m_take, m_held, m_release;
  std::vector<std::string> m_args;
  std::vector<char*> m_argv;
  std::unique_ptr<testsupport::ForkedChild> m_child;
};

class CrossDriverLock : public lldexports::ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    PrepareDeviceLocks();
  }
  void TearDown() override {
    RestoreDeviceLocks(lock);
    ScannerTest::TearDown();
  }

  // The device core's object name of the listed scanner.
  std::string ObjectName() {
    std::unique_ptr<DevInfoUSB[]> list;
    DWORD count = 0;
    Platform().GetDeviceList(list, count);
    EXPECT_EQ(count, 1u);
    if (count == 0) return {};
    char name[256] = {};
    Platform().GetUSBObjectName(list[0], name, sizeof name);
    return name;
  }
  lldexports::Outcome LockWithoutWaiting() {
    const DWORD noWait = 0;
    return Call(handle, kLock, nullptr, false, &noWait, sizeof noWait);
  }

  AccessCtrlObject lock;
};

TEST_F(CrossDriverLock, TheDriverHoldingTheScannerKeepsTheDeviceCoreOff) {
  DriverClient driver(path);
  ASSERT_TRUE(driver.Take()) << "the driver did not lock the scanner within 30 s";
  ASSERT_TRUE(InitialAccessCtrl(&lock, ObjectName().c_str()));
  EXPECT_FALSE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_COMMAND, false));
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_EQ(driver.Release(), 0);
  EXPECT_TRUE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_COMMAND, false));
  EXPECT_TRUE(AccessCtrl(&lock, "Read_NVM_Data", CTRL_IDLE, true));
}

// The probe of a listing enters the device lock first: a scanner the driver holds is listed
// unprobed (no serial number in its name) with the busy status, and is probed once the
// driver lets it go.
TEST_F(CrossDriverLock, TheDriverHoldingTheScannerKeepsTheDeviceCoresProbeOffButNotItsList) {
  const auto listed = [] {
    std::unique_ptr<DevInfoEx[]> list;
    DWORD count = 0;
    CIoObject::GetDeviceList(list, count, static_cast<DWORD>(-1));
    return std::vector<std::string>(count == 0 ? 0 : 1, count == 0 ? "" : list[0].Info.szDeviceName);
  };
  CUSBobject::DropDevices();
  DriverClient driver(path);
  ASSERT_TRUE(driver.Take()) << "the driver did not lock the scanner within 30 s";
  EXPECT_EQ(listed(), std::vector<std::string>{"usb:0x3e8b:0x5a17"});
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_EQ(driver.Release(), 0);
  gErrorCode = 0;
  EXPECT_EQ(listed(), std::vector<std::string>{"usb:0x3e8b:0x5a17:FLSIM00001"});
  EXPECT_EQ(gErrorCode.load(), 0u);
  CUSBobject::DropDevices();
}

TEST_F(CrossDriverLock, TheDeviceCoreHoldingTheScannerKeepsTheDriverFromLockingIt) {
  const std::string objectName = ObjectName();
  // Both other processes are forked before the driver opens the scanner, and once the
  // listing's device connection has ended in the simulator's threads: forked while they
  // ran, a child could wait for ever on a lock one of them held.
  ASSERT_TRUE(server->waitForNoConnections(std::chrono::milliseconds(testsupport::kLongWaitMs)));
  OtherProcess deviceCore(objectName);
  OtherProcess later(objectName);
  handle = Open();
  ASSERT_NE(handle, nullptr);
  deviceCore.Enter();
  const lldexports::Outcome refused = LockWithoutWaiting();
  EXPECT_EQ(refused.ok, 0);
  EXPECT_EQ(refused.record.view(), lldexports::Record(kScannerInUse, u"The scanner is in use by another application."));
  EXPECT_EQ(deviceCore.Release(), OtherProcess::Entered);
  // Free again: the driver locks it, and now the device core is kept off.
  EXPECT_EQ(LockWithoutWaiting().ok, 1);
  later.Enter();
  EXPECT_EQ(later.Release(), OtherProcess::Refused);
  EXPECT_EQ(Call(handle, kUnlock).ok, 1);
}

}  // namespace
}  // namespace devcoretest
