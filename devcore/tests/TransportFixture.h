// Test fixture for the command layer over a USB transport: the process's platform object
// replaced by a test's platform, the device-core state words at rest, and the transport's
// class-wide state cleared afterwards.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "devcore/os/AccessCtrl.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/UsbObject.h"

namespace devcoretest {

using Bytes = std::vector<BYTE>;

// Blocks of the acceptance probe and of REQUEST SENSE as the device receives them.
inline const Bytes kTestUnitReadyBlock = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
inline const Bytes kInquiryHeaderBlock = {0x12, 0, 0, 0, 0x05, 0, 0, 0, 0, 0};
inline const Bytes kReadNvramBlock = {0x28, 0x00, 0x69, 0x00, 0x0A, 0x0D, 0x00, 0x00, 0x80, 0x00};
inline const Bytes kRequestSenseBlock = {0x03, 0, 0, 0, 0x20, 0, 0, 0, 0, 0};
// A READ(10) or SEND(10) block as the device receives it: opcode, data type, qualifier,
// length, and the reserved byte after the data type.
inline Bytes DataBlock(BYTE opcode, BYTE type, WORD qualifier, DWORD length, BYTE reserved = 0) {
  return {opcode,
          0x00,
          type,
          reserved,
          static_cast<BYTE>(qualifier >> 8),
          static_cast<BYTE>(qualifier),
          static_cast<BYTE>(length >> 16),
          static_cast<BYTE>(length >> 8),
          static_cast<BYTE>(length),
          0x00};
}
// A READ(10) block of the device's qualifier 0x0A0D: data type, reserved byte, length.
inline Bytes ReadBlock(BYTE type, BYTE reserved, DWORD length) {
  return DataBlock(0x28, type, 0x0A0D, length, reserved);
}

// Bytes written out as numbers, for blocks and records in tables.
inline Bytes Block(std::initializer_list<int> bytes) {
  Bytes b;
  for (const int v : bytes) b.push_back(static_cast<BYTE>(v));
  return b;
}

// One command as the device received it: its block and the data sent after it.
struct Received {
  Bytes block;
  Bytes dataOut;
  bool operator==(const Received&) const = default;
};

// The text of a fixed-width field: up to its first zero byte or its width.
inline std::string FieldText(const char* field, std::size_t width) { return std::string(field, strnlen(field, width)); }

template <class TestPlatform>
class TransportTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(13);
    m_previousPlatform = pPlatform;
    pPlatform = &platform;
    gCtrlState = CTRL_IDLE;
    gErrorCode = 0;
    pScannerIO = nullptr;
  }
  void TearDown() override {
    if (pScannerIO != nullptr) pScannerIO->UninitializeDevice();
    CUSBobject::DropDevices();
    pPlatform = m_previousPlatform;
    gCtrlState = CTRL_IDLE;
    LogTest::TearDown();
  }

  // The command layer's device list.
  std::vector<DevInfoEx> GatheredList(DWORD flag) {
    std::unique_ptr<DevInfoEx[]> list;
    DWORD count = 12345;
    CIoObject::GetDeviceList(list, count, flag);
    EXPECT_EQ(list == nullptr, count == 0);
    std::vector<DevInfoEx> records(count);
    for (DWORD i = 0; i < count; ++i) records[i] = list[i];
    return records;
  }
  // The USB transport's own list.
  std::vector<DevInfo> UsbList() {
    std::unique_ptr<DevInfo[]> list;
    DWORD count = 12345;
    CUSBobject::GetDeviceList(list, count);
    EXPECT_EQ(list == nullptr, count == 0);
    return count == 0 ? std::vector<DevInfo>() : std::vector<DevInfo>(list.get(), list.get() + count);
  }
  // Binds the first device of the selection's list.
  CIoObject* BindFirst() {
    const std::vector<DevInfoEx> list = GatheredList(static_cast<DWORD>(-1));
    if (list.empty()) return nullptr;
    return CIoObject::GetIoObject(list[0]);
  }

  TestPlatform platform;

 private:
  CPlatform* m_previousPlatform = nullptr;
};

}  // namespace devcoretest
