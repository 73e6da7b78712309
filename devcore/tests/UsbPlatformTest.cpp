// The platform layer's USB half against simulated scanners plugged into the machine: the
// device list, opening, bulk transfers, the button wait and the device's object name.
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/WinPlatform.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/PluggedScanner.h"
#include "devcore/tests/ScanJobPages.h"
#include "platform/os/base/LastError.h"
#include "platform/os/base/Text.h"
#include "platform/os/kernelobjects/Wait.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"

namespace devcoretest {
namespace {

// The instance part, 5&1a2b3c4d&0&1, has to match the one SetUp plugs the scanner in with, since
// the tests compare listed paths, object names and the device mutex against this text.
constexpr char kObjectName[] = "usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

class UsbPlatform : public LogTest {
 protected:
  // A fatal assertion here keeps the test body from running, so the tests can use the scanner
  // without checking it first.
  void SetUp() override {
    StartLog(13);
    scanner = std::make_unique<PluggedScanner>(root.path(), u"5&1a2b3c4d&0&1");
    ASSERT_TRUE(scanner->started);
  }
  // The scanner was built on the root directory that the base fixture holds, so it goes before the
  // base is torn down.
  void TearDown() override {
    scanner.reset();
    LogTest::TearDown();
  }
  // The first listed device, kept in the test's record.
  bool Bind(DevInfoUSB& device) {
    // The array dies with this call, so the record and the path are copied into the caller's
    // device. The handles and the button state are not copied and stay as the caller had them.
    std::unique_ptr<DevInfoUSB[]> list;
    DWORD count = 0;
    platform.GetDeviceList(list, count);
    if (count == 0) return false;
    std::memcpy(&device.Info, &list[0].Info, sizeof device.Info);
    std::memcpy(device.chCurrentIOString, list[0].chCurrentIOString, sizeof device.chCurrentIOString);
    return true;
  }
  std::size_t CountLogged(const std::string& text) const {
    std::size_t n = 0;
    // Each comparison adds 0 or 1, so a line counts once even if it holds the text several times.
    for (const std::string& line : Texts()) n += line.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<PluggedScanner> scanner;
  CWinPlatform platform;
};

TEST_F(UsbPlatform, ListsThePluggedScannerByteForByte) {
  std::unique_ptr<DevInfoUSB[]> list;
  DWORD count = 0;
  platform.GetDeviceList(list, count);
  ASSERT_EQ(count, 1u);
  unsigned char expected[1024] = {};
  // The name is 17 characters long, and the zeroed array supplies its terminator. Every byte not
  // set below must come back as zero, so stray data in an unused text field fails the comparison
  // too.
  std::memcpy(expected, "usb:0x3e8b:0x5a17", 17);
  // The ids are 16-bit words with the low byte first: 0x3E8B is stored as 8B 3E at 512, and 0x5A17
  // as 17 5A at 514.
  expected[512] = 0x8B;
  expected[513] = 0x3E;
  expected[514] = 0x17;
  expected[515] = 0x5A;
  expected[640] = 1;  // LinkType: USB
  EXPECT_EQ(std::memcmp(&list[0].Info, expected, sizeof expected), 0);
  EXPECT_EQ(std::string(list[0].chCurrentIOString), scanner->Path());
  EXPECT_EQ(std::string(list[0].chCurrentIOString), std::string("\\\\?\\") + kObjectName);
  EXPECT_FALSE(list[0].hDevice);
  EXPECT_FALSE(list[0].hOverlappedDevice);
  EXPECT_TRUE(Logged("CWinPlatform::GetDeviceList in"));
  EXPECT_TRUE(Logged("CWinUSB::GetDeviceList out, pdwCount = 1"));
}

TEST_F(UsbPlatform, ListsEveryPresentScannerAndNoAbsentOne) {
  PluggedScanner second(root.path(), u"5&1a2b3c4d&0&2");
  ASSERT_TRUE(second.started);
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> paths;
  };
  // The steps build on each other: the last one starts with the second scanner already unplugged,
  // so unplugging the first leaves none. The paths are compared as a vector, so their order counts
  // as well.
  const Step steps[] = {
      {"two plugged", [] {}, {scanner->Path(), second.Path()}},
      {"the second unplugged", [&] { second.server->unplug(); }, {scanner->Path()}},
      {"none plugged", [&] { scanner->server->unplug(); }, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    std::unique_ptr<DevInfoUSB[]> list;
    // A count that cannot be right shows that the listing writes the result itself, even when the
    // answer is 0.
    DWORD count = 99;
    platform.GetDeviceList(list, count);
    std::vector<std::string> paths;
    for (DWORD i = 0; i < count; ++i) paths.push_back(list[i].chCurrentIOString);
    EXPECT_EQ(paths, step.paths);
    EXPECT_EQ(list == nullptr, count == 0);
  }
}

TEST_F(UsbPlatform, WindowsBeforeVersion5ListsNothing) {
  // The version is set before a platform of its own is constructed. The fixture's platform is a
  // member and already existed before the change.
  ASSERT_EQ(plat::kernel32::setWindowsVersion(plat::kernel32::WindowsVersion{4, 0, 1381}), 0u);
  CWinPlatform old;
  std::unique_ptr<DevInfoUSB[]> list;
  DWORD count = 99;
  old.GetDeviceList(list, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(Logged("CWinUSB::GetDeviceList out, pdwCount = 0"));
}

// Whatever the Windows version says (a minor version of 0 included), opening the device file
// sets its time-outs, and a read of a device that leaves its command unanswered fails once
// the device has been silent for the transfer bound, with the handle's time-out error.
TEST_F(UsbPlatform, EveryWindowsVersionBoundsTheTransfers) {
  // The transfer bound has to hold for each of these, 6.0 and 10.0 with their minor version of 0
  // among them.
  const plat::kernel32::WindowsVersion versions[] = {{6, 1, 7601}, {5, 1, 2600}, {6, 0, 6002}, {10, 0, 19045}};
  for (const plat::kernel32::WindowsVersion& version : versions) {
    const std::string name = plat::format("%u.%u", version.major, version.minor);
    SCOPED_TRACE(name);
    ASSERT_EQ(plat::kernel32::setWindowsVersion(version), 0u);
    CWinPlatform versioned;
    versioned.SetTransferBoundForTesting(1000);
    DevInfoUSB device;
    ASSERT_TRUE(Bind(device));
    // The log keeps growing over the rounds, so a plain search would also find the line of an
    // earlier version. The difference shows that this one opening set the time-outs exactly once.
    const std::size_t before = CountLogged("setTimeout out");
    ASSERT_TRUE(versioned.OpenUSBDevice(device));
    EXPECT_EQ(CountLogged("setTimeout out") - before, 1u);
    EXPECT_TRUE(
        Logged(plat::format("CWinPlatform::set_USB_timeout in, hHandle = 0x%08x", device.hDevice.handleValue())));

    // The fault is tied to opcode 0x00, the first byte of the all-zero block sent next. The write
    // itself succeeds and just the answer stays out, so the time-out falls on the read.
    scanner->engine->injectFault(sim::CommandFault::of(sim::CommandFault::Kind::NoAnswer, 0x00));
    const BYTE testUnitReady[10] = {};
    ASSERT_TRUE(versioned.USBbulkWrite(device, testUnitReady, sizeof testUnitReady));
    BYTE status = 0xFF;
    {
      // The inner braces limit the watchdog to the read, the one call here that would hang if the
      // bound did not work.
      Watchdog watchdog(std::chrono::seconds(60), "the read of an unanswered command on Windows " + name);
      EXPECT_FALSE(versioned.USBbulkRead(device, &status, 1));
    }
    // The last error is checked before the device is closed, because later system calls may
    // overwrite it. The status byte still holding 0xFF shows that the failed read delivered
    // nothing.
    EXPECT_EQ(plat::lastError(), plat::usbscan::usb_error::SemTimeout);
    EXPECT_EQ(status, 0xFF);
    versioned.CloseUSBDevice(device);
  }
}

TEST_F(UsbPlatform, CommandsGoOutAndAnswersComeBackWhole) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  ASSERT_TRUE(platform.OpenUSBDevice(device));
  // Opcode 0x12 is INQUIRY, and byte 4 asks for 5 bytes of data. The answer comes in two reads
  // that must keep this order: first the 5 data bytes, then a single status byte, where 0 means
  // good.
  const BYTE inquiry[10] = {0x12, 0, 0, 0, 5, 0, 0, 0, 0, 0};
  ASSERT_TRUE(platform.USBbulkWrite(device, inquiry, sizeof inquiry));
  BYTE data[5] = {};
  EXPECT_TRUE(platform.USBbulkRead(device, data, sizeof data));
  BYTE status = 0xFF;
  EXPECT_TRUE(platform.USBbulkRead(device, &status, 1));
  EXPECT_EQ(status, 0);
  const std::vector<sim::CommandRecord> commands = scanner->engine->commandLog();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].commandBlock, std::vector<std::uint8_t>(inquiry, inquiry + 10));
  EXPECT_TRUE(platform.CloseUSBDevice(device));
  // Closing empties the handle, and transfers on the closed device then report failure instead of
  // reaching the scanner.
  EXPECT_FALSE(device.hDevice);
  EXPECT_FALSE(platform.USBbulkWrite(device, inquiry, sizeof inquiry));
  EXPECT_FALSE(platform.USBbulkRead(device, data, sizeof data));
  EXPECT_TRUE(platform.CloseUSBDevice(device));  // closing twice is fine
}

TEST_F(UsbPlatform, AProbeTellsWhetherTheDeviceOpensAndLeavesItClosed) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  EXPECT_TRUE(platform.ProbeUSBDevice(device));
  EXPECT_FALSE(device.hDevice);
  // The device record still holds the path from the earlier listing, so the probe and the open
  // both try a path that no longer leads to a scanner.
  scanner->server->unplug();
  EXPECT_FALSE(platform.ProbeUSBDevice(device));
  EXPECT_FALSE(platform.OpenUSBDevice(device));
}

// Polls the buttons until the report arrives (at most about 30 s of polls).
bool PollUntilReport(CWinPlatform& platform, DevInfoUSB& device, BYTE* buffer, DWORD length) {
  // The caller must fill the buffer with 0xEE beforehand: a first byte that is still 0xEE means no
  // report yet. The reports in these tests start with 0x81 or 0xC1, so they cannot be mistaken for
  // the filler. 400 polls in about 30 s come to roughly 75 ms each.
  for (int poll = 0; poll < 400; ++poll) {
    if (!platform.GetButtonState(device, buffer, length)) return false;
    if (buffer[0] != 0xEE) return true;
  }
  ADD_FAILURE() << "no button report within 400 polls";
  return false;
}

TEST_F(UsbPlatform, AButtonPressArrivesThroughThePolledWait) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  ASSERT_TRUE(platform.InitButton(device));
  EXPECT_TRUE(device.hOverlappedDevice);
  EXPECT_TRUE(device.ovButton.hEvent);
  BYTE buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  // Nothing pressed: the wait stays outstanding and the buffer is not touched.
  EXPECT_TRUE(platform.GetButtonState(device, buffer, sizeof buffer));
  // The wait outlives the poll that started it. The next poll finds it pending, still returns true
  // and leaves the filler in place.
  EXPECT_EQ(device.bButtonPending, 1u);
  EXPECT_TRUE(platform.GetButtonState(device, buffer, sizeof buffer));
  EXPECT_EQ(buffer[0], 0xEE);
  scanner->engine->pressButton(2);
  // The buffer has 8 bytes but this poll asks for 4, so byte 4 must keep its filler although the
  // report has arrived.
  ASSERT_TRUE(PollUntilReport(platform, device, buffer, 4));
  const BYTE report[4] = {0x81, 2, 0, 0};
  EXPECT_EQ(std::memcmp(buffer, report, 4), 0);
  EXPECT_EQ(buffer[4], 0xEE);  // only the length asked for
  EXPECT_EQ(device.bButtonPending, 0u);
  // A wait of 0 ms just samples the event. If it were still signalled, the next wait would look
  // finished before any button was pressed.
  EXPECT_FALSE(plat::wait(device.ovButton.hEvent, 0).acquired());  // reset for the next wait
  EXPECT_TRUE(Logged("CWinPlatform::InitButton in"));
  EXPECT_TRUE(Logged("CWinPlatform::InitButton chCurrentIOString=" + scanner->Path()));
  EXPECT_TRUE(Logged("CWinPlatform::InitButton out"));
}

// A wait the system completes at once (here: a button channel whose requests complete before
// they return, with the press already waiting) delivers its press on that poll.
TEST_F(UsbPlatform, AButtonWaitThatCompletesAtOnceDeliversItsPress) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  // The press comes before the channel is opened, so a report is already there when the first
  // request goes out.
  scanner->engine->pressButton(2);
  // The channel is opened by hand with flags of 0, not through InitButton, which makes its
  // requests complete before they return. The event is created as well, so the poll finds both
  // parts of the channel in place.
  device.hOverlappedDevice = plat::usbscan::DeviceFile::open(plat::toUtf16(device.chCurrentIOString), 0);
  ASSERT_TRUE(device.hOverlappedDevice);
  device.ovButton.hEvent = plat::Event::create(true, false);
  BYTE buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  gErrorCode = 0;
  // One poll has to be enough here, so there is no polling loop. Completion at once must count as
  // success, with no wait left pending and no error status set.
  ASSERT_TRUE(platform.GetButtonState(device, buffer, sizeof buffer)) << "status " << gErrorCode.load();
  const BYTE report[2] = {0x81, 2};
  EXPECT_EQ(std::memcmp(buffer, report, sizeof report), 0);
  EXPECT_EQ(device.bButtonPending, 0u);
  EXPECT_EQ(gErrorCode.load(), 0u);
  EXPECT_FALSE(Logged("CWinPlatform::GetButtonState DevIoControl"));
}

TEST_F(UsbPlatform, TheFirstPollOpensTheButtonChannel) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  BYTE buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  // InitButton is not called beforehand, so the open handle checked next can only come from this
  // poll.
  EXPECT_TRUE(platform.GetButtonState(device, buffer, sizeof buffer));
  EXPECT_TRUE(device.hOverlappedDevice);
  scanner->engine->pressButton(1, true);
  ASSERT_TRUE(PollUntilReport(platform, device, buffer, sizeof buffer));
  // With the second argument true the first byte is 0xC1 instead of 0x81, which is the same value
  // with bit 0x40 added. The button number still follows in the second byte.
  EXPECT_EQ(buffer[0], 0xC1);
  EXPECT_EQ(buffer[1], 1);
}

// Closing the button channel ends its wait: the next poll starts a new one on a new handle.
TEST_F(UsbPlatform, AClosedButtonChannelStartsAFreshWait) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  BYTE buffer[8];
  std::memset(buffer, 0xEE, sizeof buffer);
  ASSERT_TRUE(platform.GetButtonState(device, buffer, sizeof buffer));
  ASSERT_EQ(device.bButtonPending, 1u);
  // This call drops both the button handle and its event while a wait is outstanding. The poll
  // below must not go on with that old wait, and its status of 0 shows that it started cleanly.
  platform.CloseUSBDeviceAll(device);
  EXPECT_FALSE(device.hOverlappedDevice);
  EXPECT_FALSE(device.ovButton.hEvent);
  gErrorCode = 0;
  EXPECT_TRUE(platform.GetButtonState(device, buffer, sizeof buffer));
  EXPECT_EQ(gErrorCode.load(), 0u);
  scanner->engine->pressButton(2);
  ASSERT_TRUE(PollUntilReport(platform, device, buffer, sizeof buffer));
  EXPECT_EQ(buffer[1], 2);
}

TEST_F(UsbPlatform, AButtonWaitThatCannotStartFailsWith155) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  scanner->server->unplug();
  BYTE buffer[8] = {};
  gErrorCode = 0;
  EXPECT_FALSE(platform.GetButtonState(device, buffer, sizeof buffer));
  EXPECT_EQ(gErrorCode.load(), 155u);
  // The two log lines show the chain: opening the path fails with Windows error 2, file not found,
  // then the request on the empty handle fails with error 6, invalid handle. The caller sees
  // status 155.
  EXPECT_TRUE(Logged("Create hOverlappedDevice error = 2"));
  EXPECT_TRUE(Logged("CWinPlatform::GetButtonState DevIoControl ret=0, LastError = 6"));
}

TEST_F(UsbPlatform, TheObjectNameIsThePathWithoutItsFirstFourCharacters) {
  DevInfoUSB device;
  ASSERT_TRUE(Bind(device));
  char name[256] = {};
  platform.GetUSBObjectName(device, name, sizeof name);
  EXPECT_STREQ(name, kObjectName);
  // Eight bytes hold seven characters and the terminator, so the name is cut to "usb#vid" and
  // still ends properly.
  char small[8];
  platform.GetUSBObjectName(device, small, sizeof small);
  EXPECT_STREQ(small, "usb#vid");
  // The device lock of that name is the mutex the low-level driver takes for the device:
  // the lower-case path as enumerated, with the interface class in braces.
  AccessCtrlObject lock;
  // The lock is made from the full name, not the shortened one, because the mutex name is built
  // from it: "Global\" in front and "_CtrlMutex" behind.
  ASSERT_TRUE(InitialAccessCtrl(&lock, name));
  EXPECT_TRUE(plat::Mutex::open(
      u"Global\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}_CtrlMutex"));
  // The release comes after the mutex was opened by name, since a named mutex exists only while
  // some handle to it is open.
  ReleaseAccessCtrl(&lock);
}

TEST_F(UsbPlatform, ScsiScannersAreNotReachableYet) {
  std::unique_ptr<DevInfoSCSI[]> list;
  DWORD count = 99;
  platform.GetSCSIDeviceList(list, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(Logged("CWinPlatform::GetSCSIDeviceList in"));
  EXPECT_TRUE(Logged("CWinSCSI::GetDeviceList out, pdwCount = 0"));
  DevInfoSCSI device;
  std::strcpy(device.chCurrentIOString, "\\\\.\\Scanner0");
  EXPECT_FALSE(platform.OpenSCSIDevice(device));
  char name[256] = {};
  platform.GetSCSIObjectName(device, name, sizeof name);
  EXPECT_STREQ(name, "Scanner0");
  // The open failed, so this closes a device that has no open handle, and the call must simply
  // return.
  platform.CloseSCSIDevice(device);
}

}  // namespace
}  // namespace devcoretest
