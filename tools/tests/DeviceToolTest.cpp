// The device commands end to end: a simulator process per plugged scanner,
// reached through the device file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "platform/base/LastError.h"
#include "platform/base/Text.h"
#include "platform/devices/DeviceNodes.h"
#include "platform/registry/Key.h"
#include "platform/usbscan/DeviceFile.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

using Result = testsupport::ProgramResult;

// Runs the built program with args; it inherits this process's machine root.
Result run(std::vector<std::string> args) {
  args.insert(args.begin(), MACHINE_TOOL);
  return testsupport::runProgram(std::move(args));
}

TEST(DeviceTool, PlugPressUnplugReplugThroughTheDeviceFile) {
  testsupport::TempMachineRoot root;
  ASSERT_EQ(run({"create"}).status, 0);
  Result plugged = run({"plug", "--serial", "SN1"});
  ASSERT_EQ(plugged.status, 0) << plugged.output;
  const std::string path = plugged.output.substr(0, plugged.output.find('\n'));
  EXPECT_EQ(path, "\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  EXPECT_NE(run({"plug", "--serial", "SN1"}).status, 0);  // already in

  // The installation's values in the driver key.
  auto node = plat::devices::findDevice(plat::toUtf16(path));
  ASSERT_TRUE(node && node->present);
  plat::registry::Key key;
  ASSERT_EQ(plat::registry::Key::open(plat::registry::Hive::LocalMachine, node->driverKey, plat::registry::KEY_READ, key), 0u);
  for (const char16_t* name : {u"FriendlyName", u"HAL_MODEL", u"TWAIN_DS_PATH", u"SymbolicName", u"DeviceInstanceID"}) {
    std::u16string v;
    EXPECT_EQ(key.getString(name, v), 0u) << plat::toUtf8(name);
    EXPECT_FALSE(v.empty());
  }

  // A button press reaches a pending interrupt wait.
  auto f = plat::usbscan::DeviceFile::open(plat::toUtf16(path));
  ASSERT_TRUE(f.valid()) << plat::lastError();
  std::array<std::uint8_t, 16> report{};
  plat::usbscan::Overlapped ov(plat::Event::create(true, false));
  DWORD n = 0;
  ASSERT_FALSE(f.ioControl(plat::usbscan::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &ov));
  ASSERT_EQ(plat::lastError(), win_error::IoPending);
  Result pressed = run({"button", "1"});
  ASSERT_EQ(pressed.status, 0) << pressed.output;
  ASSERT_TRUE(f.overlappedResult(ov, &n, true)) << plat::lastError();
  EXPECT_EQ(report[0], 0x81);
  EXPECT_EQ(report[1], 1);

  for (auto cmd : std::vector<std::vector<std::string>>{{"paper", "feeder", "3", "--first", "7"}, {"paper", "flatbed"}, {"cover", "open"}, {"cover", "close"}})
    EXPECT_EQ(run(cmd).status, 0) << cmd[0];
  EXPECT_EQ(run({"button", "3"}).status, 2);

  ASSERT_EQ(run({"unplug", path}).status, 0);
  EXPECT_FALSE(plat::devices::findDevice(plat::toUtf16(path))->present);
  EXPECT_FALSE(f.ioControl(plat::usbscan::IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, report.data(), 16, &n, &ov));
  EXPECT_EQ(plat::lastError(), win_error::DeviceNotConnected);
  ASSERT_EQ(run({"replug"}).status, 0);
  EXPECT_TRUE(run({"devices"}).output.find("present 5&1a2b3c4d&0&1") != std::string::npos);
  f = plat::usbscan::DeviceFile::open(plat::toUtf16(path));
  EXPECT_TRUE(f.valid());
  f.close();
  ASSERT_EQ(run({"unplug", "--for-good"}).status, 0);
  EXPECT_TRUE(run({"devices"}).output.find("absent  5&1a2b3c4d&0&1") != std::string::npos);
}

}  // namespace
