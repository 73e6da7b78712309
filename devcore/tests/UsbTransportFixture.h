// Test fixture for the command layer over the USB transport with a simulated Feedlark 5180
// plugged into the test's machine, reached through the hooked machine platform.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/tests/PluggedScanner.h"
#include "devcore/tests/TransportFixture.h"
#include "platform/os/base/Format.h"

namespace devcoretest {

// The Feedlark 5180's row in the device table.
inline constexpr std::size_t kFeedlark5180Row = 36;

// The whole INQUIRY of the probe: the engine's record, as much of it as the probe takes.
inline const Bytes kInquiryWholeBlock = {
    0x12, 0, 0, 0, static_cast<std::uint8_t>(std::min<std::size_t>(sim::proto::kInquirySize, kInquiryCacheSize)),
    0,    0, 0, 0, 0};

using testsupport::kFirstInstance;
using testsupport::kSecondInstance;

// The engine as this maker ships it: its vendor field reads "MERROWIN".
inline sim::EngineConfig MakersEngine(std::string serialNumber = "FLSIM00001") {
  return InMemoryEngine(std::move(serialNumber));
}

class UsbTransportTest : public TransportTest<HookedPlatform> {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, MakersEngine());
    ASSERT_TRUE(scanner->started);
  }
  void TearDown() override {
    TransportTest::TearDown();
    scanner.reset();
  }

  // Gives every listed device other ids (and the selection string that goes with them).
  void RelabelListedDevices(WORD vid, WORD pid) {
    platform.onListed = [vid, pid](DevInfoUSB& device) {
      device.Info.LinkIds.USB.wVendorId = vid;
      device.Info.LinkIds.USB.wProductId = pid;
      const std::string name = plat::format("usb:0x%04x:0x%04x", vid, pid);
      std::memset(device.Info.szDeviceName, 0, sizeof device.Info.szDeviceName);
      std::memcpy(device.Info.szDeviceName, name.data(), name.size());
    };
  }

  std::unique_ptr<PluggedScanner> scanner;
};

// The same with the plugged scanner bound as the current transport and its command log
// cleared.
class BoundUsbTest : public UsbTransportTest {
 protected:
  void SetUp() override {
    UsbTransportTest::SetUp();
    io = BindFirst();
    ASSERT_NE(io, nullptr);
    scanner->engine->clearCommandLog();
    platform.trace.clear();
  }
  CIoObject* io = nullptr;
};

// A 1024-byte device record with the ASIC type behind it, as the lists hand it out.
struct ExpectedRecord {
  Bytes bytes = Bytes(sizeof(DevInfoEx), 0);

  ExpectedRecord& Text(std::size_t offset, const std::string& text) {
    std::memcpy(&bytes[offset], text.data(), text.size());
    return *this;
  }
  ExpectedRecord& Word(std::size_t offset, WORD value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
    return *this;
  }
  ExpectedRecord& Dword(std::size_t offset, DWORD value) {
    std::memcpy(&bytes[offset], &value, sizeof value);
    return *this;
  }
  ExpectedRecord& Byte(std::size_t offset, BYTE value) {
    bytes[offset] = value;
    return *this;
  }
  // A USB device or row: selection string, texts, ids, link type 1.
  static ExpectedRecord Usb(const std::string& name, const std::string& vendor, const std::string& model,
                            const std::string& serial, WORD vid, WORD pid) {
    ExpectedRecord r;
    r.Text(0, name).Text(256, vendor).Text(320, model).Text(384, serial).Word(512, vid).Word(514, pid).Dword(640, 1);
    return r;
  }
};

inline Bytes RecordBytes(const DevInfoEx& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return {p, p + sizeof record};
}
inline Bytes RecordBytes(const DevInfo& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return {p, p + sizeof record};
}

}  // namespace devcoretest
