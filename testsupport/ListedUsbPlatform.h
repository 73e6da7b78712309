// Test support: the machine's platform listing one USB scanner with the Feedlark 5180's
// ids at a fixed device path, whose device file opens and closes without a device behind
// it; what its bulk pipes carry is the deriving class's business.
#pragma once

#include <cstring>
#include <memory>

#include "devcore/os/WinPlatform.h"

namespace devcoretest {

class ListedUsbPlatform : public CWinPlatform {
 public:
  static constexpr char kPath[] = "\\\\?\\usb#vid_3e8b&pid_5a17#scripted#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

  void GetDeviceList(std::unique_ptr<DevInfoUSB[]>& devices, DWORD& count) override {
    devices.reset(new DevInfoUSB[1]);
    count = 1;
    DevInfo& info = devices[0].Info;
    std::strcpy(info.szDeviceName, "usb:0x3e8b:0x5a17");
    info.LinkIds.USB.wVendorId = 0x3E8B;
    info.LinkIds.USB.wProductId = 0x5A17;
    info.LinkType = LINK_USB;
    std::strcpy(devices[0].chCurrentIOString, kPath);
  }
  bool OpenUSBDevice(DevInfoUSB&) override { return true; }
  bool CloseUSBDevice(DevInfoUSB&) override { return true; }
};

}  // namespace devcoretest
