// The USB transport against a scanner played from a script: where a status other than good
// ends the acceptance probe and which texts the device keeps, a sense that cannot be read,
// status bytes that count as success, and an end-of-page sense reaching the reading
// thread's numbers.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/tests/ScriptedUsbPlatform.h"
#include "devcore/tests/TransportFixture.h"

namespace devcoretest {
namespace {

// The whole INQUIRY of the scripted device's 96 bytes.
const Bytes kInquiryWhole = {0x12, 0, 0, 0, 0x60, 0, 0, 0, 0, 0};

// A 96-byte INQUIRY answer of this maker's scanner.
Bytes Inquiry() {
  Bytes answer(96, 0);
  answer[0] = 0x06;
  answer[4] = 96 - 5;
  const std::string identity = "MERROWINFeedlark 5180   ";
  std::copy(identity.begin(), identity.end(), answer.begin() + 8);
  answer[62] = 0x02;
  return answer;
}

Bytes Nvram(const std::string& serial) {
  Bytes record(128, 0);
  std::copy(serial.begin(), serial.end(), record.begin() + 46);
  return record;
}

Bytes Sense(BYTE key, BYTE asc, BYTE ascq) {
  Bytes sense(32, 0);
  sense[0] = 0x70;
  sense[2] = key;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

// The probe's steps: TEST UNIT READY, the two INQUIRYs and the NVRAM.
constexpr std::size_t kProbeSteps = 4;

// Scripts the device's answers to the probe, with status at step failingStep (and the
// probe's REQUEST SENSE after it); the blocks the probe writes.
std::vector<Bytes> ScriptProbe(ScriptedUsbPlatform& platform, std::size_t failingStep = kProbeSteps, BYTE status = 0) {
  const Bytes inquiry = Inquiry();
  const Bytes blocks[kProbeSteps] = {kTestUnitReadyBlock, kInquiryHeaderBlock, kInquiryWhole, kReadNvramBlock};
  const Bytes data[kProbeSteps] = {{}, Bytes(inquiry.begin(), inquiry.begin() + 5), inquiry, Nvram("SN-0042")};
  std::vector<Bytes> written;
  for (std::size_t step = 0; step < kProbeSteps && step <= failingStep; ++step) {
    const BYTE answer = step == failingStep ? status : 0;
    if (data[step].empty()) {
      platform.Status(answer);
    } else {
      platform.DataIn(data[step], answer);
    }
    written.push_back(blocks[step]);
  }
  if (failingStep < kProbeSteps) {
    platform.DataIn(Sense(0x03, 0x80, 0x01));
    written.push_back(kRequestSenseBlock);
  }
  return written;
}

using ScriptedUsb = TransportTest<ScriptedUsbPlatform>;

TEST_F(ScriptedUsb, AStatusOtherThanGoodEndsTheProbeWithTheTextsItHadSoFar) {
  struct Row {
    const char* what;
    std::size_t failingStep;
    BYTE status;
    const char* vendor;
    const char* model;
    const char* name;
  };
  const Row rows[] = {
      {"TEST UNIT READY busy", 0, 0x08, "Orbek", "Feedlark5180", "usb:0x3e8b:0x5a17"},
      {"the first INQUIRY", 1, 0x02, "Orbek", "Feedlark5180", "usb:0x3e8b:0x5a17"},
      {"the second INQUIRY", 2, 0x02, "Orbek", "Feedlark5180", "usb:0x3e8b:0x5a17"},
      {"the NVRAM", 3, 0x02, "Merrowind", "Feedlark 5180", "usb:0x3e8b:0x5a17"},
      {"none", kProbeSteps, 0x00, "Merrowind", "Feedlark 5180", "usb:0x3e8b:0x5a17:SN-0042"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CUSBobject::DropDevices();
    platform.writes.clear();
    const std::vector<Bytes> written = ScriptProbe(platform, row.failingStep, row.status);
    const std::vector<DevInfo> list = UsbList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(platform.writes, written);
    EXPECT_TRUE(platform.reads.empty());
    EXPECT_STREQ(list[0].szVendorName, row.vendor);
    EXPECT_STREQ(list[0].szModelName, row.model);
    EXPECT_STREQ(list[0].szDeviceName, row.name);
  }
  EXPECT_TRUE(Logged("USBobject::CheckPerDevice. sense ASC & ASCQ = 0x80 01"));
}

TEST_F(ScriptedUsb, ASenseThatCannotBeReadStillAcceptsTheDevice) {
  platform.Status(0x02);
  platform.writesBeforeFailure = 1;
  const std::vector<DevInfo> list = UsbList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].szVendorName, "Orbek");
  EXPECT_TRUE(Logged("Read sense fail"));
}

class ScriptedUsbCommands : public ScriptedUsb {
 protected:
  void SetUp() override {
    ScriptedUsb::SetUp();
    ScriptProbe(platform);
    io = BindFirst();
    ASSERT_NE(io, nullptr);
    platform.writes.clear();
    platform.reads.clear();
  }
  CIoObject* io = nullptr;
};

// GOOD and CONDITION MET carry a command out; BUSY, RESERVATION CONFLICT and TASK SET FULL
// say it was not, and fail it with the device's status (no sense is asked for them).
TEST_F(ScriptedUsbCommands, OnlyAGoodStatusIsASuccessAndAnyOtherFailsTheCommand) {
  struct Row {
    BYTE status;
    bool done;
    DWORD error;
  };
  for (const Row& row : {Row{0x00, true, 0}, Row{0x04, true, 0}, Row{0x08, false, STATUS_DEVICE_ERROR},
                         Row{0x18, false, STATUS_DEVICE_ERROR}, Row{0x28, false, STATUS_DEVICE_ERROR}}) {
    SCOPED_TRACE(row.status);
    platform.writes.clear();
    platform.Status(row.status);
    gErrorCode = 0;
    EXPECT_EQ(io->TestUnitCmd(0), row.done);
    EXPECT_EQ(platform.writes, std::vector<Bytes>{kTestUnitReadyBlock});
    EXPECT_EQ(gErrorCode.load(), row.error);
  }
}

TEST_F(ScriptedUsbCommands, ASenseThatCannotBeReadIs129) {
  platform.Status(0x02);
  EXPECT_FALSE(io->TestUnitCmd(0));
  EXPECT_EQ(platform.writes, (std::vector<Bytes>{kTestUnitReadyBlock, kRequestSenseBlock}));
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  EXPECT_TRUE(Logged("read data, pPlatform->USBbulkRead"));
}

TEST_F(ScriptedUsbCommands, AnEndOfPageHandsItsNumbersToTheReadingThread) {
  Bytes sense = Sense(0x23, 0x80, 0x04);
  sense[6] = 0x40;                     // 64 bytes carried
  sense[24] = 0x09;                    // second number
  sense[27] = 0x05;                    // third number
  sense[30] = 0x01, sense[31] = 0x02;  // first number
  platform.DataIn(Bytes(4800, 0xAB), 0x02);
  platform.DataIn(sense);
  Bytes image(4800);
  EXPECT_FALSE(io->SetReadCmd(0x00, image.data(), 4800, 0, 0, 0, 0, 4800));
  EXPECT_EQ(gErrorCode.load(), STATUS_END_OF_PAGE);
  EXPECT_EQ(gdwTransfer.load(), 64u);
  DWORD first = 0, second = 0, third = 0;
  CIoObject::GetMultifeedInfo(first, second, third);
  EXPECT_EQ(first, 0x0102u);
  EXPECT_EQ(second, 9u);
  EXPECT_EQ(third, 5u);
  EXPECT_EQ(image, Bytes(4800, 0xAB));
}

}  // namespace
}  // namespace devcoretest
