// The USB device file against a simulated engine served in this process: open
// and reopen, ids from the path, time-outs, recovery by reopening and by pipe
// reset, I/O controls and the draining open.
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "platform/os/usbscan/DeviceFile.h"

namespace lldtest {
namespace {

const BYTE kTurBlock[10] = {};

class DeviceFile : public EngineTest {
 protected:
  // One command by hand: block, then the status byte.
  bool testUnitReadyByHand(CUSBDevice& d, bool retry = true) {
    if (d.Write(kTurBlock, 10, retry) != 10) return false;
    BYTE status = 0xFF;
    return d.Read(&status, 1, false) == 1 && status == 0;
  }
};

TEST_F(DeviceFile, IdsComeFromThePath) {
  struct Case {
    std::u16string path;
    DWORD vendor, product;
  };
  const Case cases[] = {
      {u"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&2#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", 0x3E8B, 0x5A17},
      {u"\\\\?\\usb#pid_0001&vid_04a9#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", 0x04A9, 0x0001},
      {u"\\\\?\\usb#VID_3E8B&PID_5A17#x", 0, 0},  // the keys are matched with case
      {u"no ids at all", 0, 0},
      {u"vid_", 0, 0},
      {u"vid_ffffffffffff&pid_zz", 0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    CUSBDevice d;
    d.SetUniqueName(c.path);
    EXPECT_EQ(d.GetVendorId(), c.vendor);
    EXPECT_EQ(d.GetProductId(), c.product);
    EXPECT_EQ(d.GetUniqueName(), c.path);
  }
}

TEST_F(DeviceFile, OpenTwiceKeepsTheHandleAndANewPathReopens) {
  ASSERT_TRUE(device.IsOpen());
  EXPECT_TRUE(device.Open());
  EXPECT_TRUE(device.IsOpen());
  device.SetUniqueName(device.GetUniqueName());
  EXPECT_TRUE(device.IsOpen());
  EXPECT_TRUE(testUnitReadyByHand(device));

  // A second scanner: the open file moves to its path.
  sim::Fl5180Engine second(withoutNvramFile({}));
  sim::host::ServerConfig sc;
  sc.socketPath = (root.path() / "second.sock").string();
  sc.instance = u"5&1a2b3c4d&0&2";
  sim::host::DeviceServer secondServer(second, sc);
  ASSERT_TRUE(secondServer.start());
  device.SetUniqueName(secondServer.interfacePath());
  EXPECT_TRUE(device.IsOpen());
  EXPECT_TRUE(testUnitReadyByHand(device));
  EXPECT_EQ(second.commandLog().size(), 1u);
  device.Close();
  EXPECT_FALSE(device.IsOpen());
  secondServer.stop();

  // A path nobody serves cannot be opened.
  CUSBDevice nowhere;
  nowhere.SetUniqueName(u"\\\\?\\usb#vid_3e8b&pid_5a17#gone#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  EXPECT_FALSE(nowhere.Open());
  EXPECT_EQ(nowhere.GetLastError(), 2u);
  EXPECT_EQ(nowhere.Write(kTurBlock, 10, true), 0u);
}

TEST_F(DeviceFile, AReadWithoutDataTimesOutOnce) {
  device.SetTimeout(150);
  BYTE buffer[64];
  EXPECT_EQ(device.Read(buffer, sizeof buffer, true), 0u);
  EXPECT_EQ(device.GetLastError(), 258u);
  EXPECT_TRUE(device.IsOpen());
  // The cancelled read takes nothing that comes later.
  device.SetTimeout(10000);
  EXPECT_TRUE(testUnitReadyByHand(device));
}

TEST_F(DeviceFile, GoneDeviceIsReopenedOnceForATransferWithRetry) {
  server->unplug();
  server->replug();
  EXPECT_TRUE(testUnitReadyByHand(device));

  // Without the retry flag nothing is recovered.
  server->unplug();
  server->replug();
  EXPECT_EQ(device.Write(kTurBlock, 10, false), 0u);
  EXPECT_EQ(device.GetLastError(), 1167u);

  // Gone for good: the reopen fails and the file is left closed.
  server->unplug();
  EXPECT_EQ(device.Write(kTurBlock, 10, true), 0u);
  EXPECT_FALSE(device.IsOpen());
}

TEST_F(DeviceFile, StalledWritePipeIsResetAndTheWriteRepeated) {
  engine.stallPipe(sim::Pipe::BulkOut);
  EXPECT_EQ(device.Write(kTurBlock, 10, false), 0u);
  EXPECT_EQ(device.GetLastError(), 31u);
  EXPECT_TRUE(device.ResetPipe(USB_PIPE_WRITE));
  engine.stallPipe(sim::Pipe::BulkOut);
  EXPECT_TRUE(testUnitReadyByHand(device, true));
  EXPECT_EQ(engine.commandLog().size(), 1u);
}

TEST_F(DeviceFile, PipeControlsComplete) {
  DWORD returned = 7;
  DWORD pipe = USB_PIPE_READ;
  EXPECT_TRUE(
      device.DeviceIoControl(plat::usbscan::IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, &returned, false));
  EXPECT_EQ(returned, 0u);
  EXPECT_TRUE(device.CancelPipeIo(USB_PIPE_WRITE));
  EXPECT_TRUE(device.ResetPipe(USB_PIPE_WRITE));
  plat::usbscan::DeviceDescriptor descriptor{};
  EXPECT_TRUE(device.DeviceIoControl(plat::usbscan::IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, &descriptor,
                                     sizeof descriptor, &returned, false));
  EXPECT_EQ(returned, sizeof descriptor);
  EXPECT_EQ(descriptor.usVendorId, 0x3E8B);
  EXPECT_EQ(descriptor.usProductId, 0x5A17);
}

TEST_F(DeviceFile, DrainingOpenDiscardsWhatAnEarlierUserLeftQueued) {
  // An INQUIRY whose answer nobody read.
  const BYTE inquiry[10] = {0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0};
  ASSERT_EQ(device.Write(inquiry, 10, false), 10u);
  device.Close();

  CUSBDevice plain;
  plain.SetUniqueName(device.GetUniqueName());
  ASSERT_TRUE(plain.Open(false));
  BYTE status = 0;
  EXPECT_EQ(plain.Read(&status, 1, false), 1u);  // a stale byte, not a status
  plain.Close();

  ASSERT_TRUE(device.Write(inquiry, 10, false) == 0);  // closed
  ASSERT_TRUE(device.Open());
  ASSERT_EQ(device.Write(inquiry, 10, false), 10u);
  device.Close();
  ASSERT_TRUE(device.Open(true));
  EXPECT_EQ(device.GetTimeout(), 10000u);
  EXPECT_TRUE(testUnitReadyByHand(device));
}

}  // namespace
}  // namespace lldtest
