// Choosing the device from a device list by the selection string, and the device list a
// front end receives: all from lists made here, without enumerating a device.
#include "devcore/transport/DeviceSelection.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/DriverExports.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/tests/DeviceRecords.h"
#include "devcore/tests/LogFixture.h"

namespace devcoretest {
namespace {

// A list in enumeration order: a USB device of another model, two scanners of this
// product, SCSI devices, and the USB side of a USB-or-SCSI model after its SCSI side.
std::vector<DevInfoEx> TestList() {
  return {
      UsbRecord("usb:0x2f4c:0x1100", 0x2F4C, 0x1100, "Kovrel", "Z3-1200", "K-100"),
      UsbRecord("usb:0x3e8b:0x5a17:SN-A1", 0x3E8B, 0x5A17, "Orbek", "Feedlark5180", "SN-A1"),
      UsbRecord("usb:0x3e8b:0x5a17:SN-B2", 0x3E8B, 0x5A17, "Orbek", "Feedlark5180", "SN-B2"),
      ScsiRecord("scsi:Kovrel:Z3-1210", "Kovrel", "Z3-1210", "S-9"),
      ScsiRecord("scsi:Kovrel:Z3-1220", "Kovrel", "Z3-1220", ""),
      UsbRecord("usb:0x2f4c:0x1101", 0x2F4C, 0x1101, "Kovrel", "Z3-1210", "K-101"),
  };
}

int ChosenIndex(const std::vector<DevInfoEx>& list, const std::string& selection) {
  const DevInfoEx* chosen = ChooseDevice(list.data(), static_cast<DWORD>(list.size()), selection);
  return chosen == nullptr ? -1 : static_cast<int>(chosen - list.data());
}

TEST(DeviceSelection, TheFirstRecordInListOrderThatFitsIsChosen) {
  struct Case {
    const char* selection;
    int expected;  // index in TestList(), -1 for none
  };
  const Case cases[] = {
      {"usb:0x3e8b:0x5a17", 1},
      {"USB:0x3e8b:0x5a17", 1},  // upper-case keyword, lower-case identifiers
      {"usb:0x3E8B:0x5A17", 1},
      {"UsB:0X3E8B:0x5a17", 1},
      {"usb:0x00003e8b:0x5a17", 1},
      {"usb:0x2f4c:0x1100", 0},
      {"usb:0x2f4c:0x1101", 5},
      {"usb:3e8b:5a17", -1},       // read from the third character: 0x8b and 0x17
      {"usb:0x13e8b:0x5a17", -1},  // not cut to 16 bits
      {"usb:0x3e8b:0x5a17:SN-B2", 2},
      {"usb:0x3e8b:0x5a17:sn-b2", -1},  // the serial number is compared with case
      {"usb:0x3e8b:0x5a17:SN-B", -1},
      {"usb:0x3e8b:0x5a17:SN-A1:x", -1},  // the serial part is the rest of the string
      {"usb:0x3e8b:0x5a17:", 1},          // an empty serial part names none
      {"usb:0x6f4b:0x7276", -1},          // the bytes of a SCSI record's vendor copy ("Kovr") are no ids
      {"usb:0x3e8b", -1},
      {"usb", -1},
      {"usb:0x:0x5a17", -1},
      {"usb:0x3e8g:0x5a17", -1},
      {"usb:0x3e8b:5", -1},
      {"scsi:Kovrel:Z3-1210", 3},
      {"scsi:Anyone:z3-1210", 3},  // the vendor part is not compared, the model without case
      {"scsi::Z3-1210", 3},
      {"SCSI:Kovrel:Z3-1210:S-9", 3},
      {"scsi:Kovrel:Z3-1210:s-9", -1},
      {"scsi:Kovrel:Z3-1200", -1},  // that model is attached over USB only
      {"scsi:Kovrel:Z3-121", -1},
      {"scsi:Kovrel", -1},
      {"usbscsi:0x2f4c:0x1101:Kovrel:Z3-1210", 3},  // its SCSI side comes first in the list
      {"usbscsi:0x3e8b:0x5a17:Orbek:NoSuchModel", 1},
      {"usbscsi:0x3e8b:0x5a17:Orbek:NoSuchModel:SN-B2", 2},
      {"usbscsi:0x0000:0x0000:x:z3-1220", 4},
      {"usbscsi:0x3e8b:0x5a17", 1},  // the USB half is whole without the vendor and model parts
      {"dualusb:0x3e8b:0x5a17", -1},
      {"tcpip:0x3e8b:0x5a17", -1},
      {"virtual:0x3e8b:0x5a17", -1},
      {"DualUSB", -1},
      {"usbx:0x3e8b:0x5a17", -1},
      {":0x3e8b:0x5a17", -1},
      {"", 1},  // the first scanner of this product
  };
  const std::vector<DevInfoEx> list = TestList();
  for (const Case& c : cases) EXPECT_EQ(ChosenIndex(list, c.selection), c.expected) << '"' << c.selection << '"';
}

TEST(DeviceSelection, AnEmptySelectionChoosesOnlyAUsbScannerOfThisProduct) {
  std::vector<DevInfoEx> list = {
      UsbRecord("usb:0x3e8b:0x5a20", 0x3E8B, 0x5A20, "Orbek", "Feedlark5100", ""),
      ScsiRecord("scsi:Orbek:Feedlark5180", "Orbek", "Feedlark5180", ""),
  };
  EXPECT_EQ(ChosenIndex(list, ""), -1);
  EXPECT_EQ(ChooseDevice(nullptr, 0, ""), nullptr);
  EXPECT_EQ(ChooseDevice(nullptr, 0, "usb:0x3e8b:0x5a17"), nullptr);
}

TEST(DeviceSelection, ParsingKeepsTheParts) {
  const DeviceSelection s = ParseDeviceSelection("UsbScsi:0x2F4C:0x1101:Kovrel:Z3-1210:AB:C");
  EXPECT_EQ(s.kind, SelectionKind::UsbScsi);
  EXPECT_TRUE(s.hasIds);
  EXPECT_EQ(s.VID, 0x2F4Cu);
  EXPECT_EQ(s.PID, 0x1101u);
  EXPECT_TRUE(s.hasModel);
  EXPECT_EQ(s.vendor, "Kovrel");
  EXPECT_EQ(s.model, "Z3-1210");
  EXPECT_TRUE(s.hasSerial);
  EXPECT_EQ(s.serial, "AB:C");

  struct Keyword {
    const char* text;
    SelectionKind kind;
  };
  for (const Keyword& k : {Keyword{"usb", SelectionKind::Usb},
                           {"SCSI", SelectionKind::Scsi},
                           {"dualusb", SelectionKind::DualUsb},
                           {"TCPIP", SelectionKind::TcpIp},
                           {"Virtual:x", SelectionKind::Virtual},
                           {"usb2", SelectionKind::Unknown},
                           {"", SelectionKind::Unknown}})
    EXPECT_EQ(ParseDeviceSelection(k.text).kind, k.kind) << k.text;
}

// The process-wide selection state, cleared for each test, with the log at level 1.
class SelectionStateTest : public LogTest {
 protected:
  void SetUp() override {
    StartLog(1);
    setUpLines = Texts().size();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    std::memset(&pSelectedDevice, 0, sizeof pSelectedDevice);
    gErrorCode = 0;
  }
  void TearDown() override {
    DestroyPlatformObject();
    LogTest::TearDown();
  }
  // The log's lines since the set-up.
  std::vector<std::string> NewTexts() const {
    const std::vector<std::string> all = Texts();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(setUpLines), all.end());
  }
  void Select(const char* text) { std::snprintf(gSelectedDevice, sizeof gSelectedDevice, "%s", text); }
  static bool IsZero(const DevInfoEx& d) {
    static const DevInfoEx zero{};
    return std::memcmp(&d, &zero, sizeof d) == 0;
  }
  // Chooses from list and tells whether the record at index was chosen, byte for byte.
  static bool Chose(const std::vector<DevInfoEx>& list, std::size_t index) {
    SelectFromDeviceList(list.data(), static_cast<DWORD>(list.size()));
    return std::memcmp(&pSelectedDevice, &list[index], sizeof pSelectedDevice) == 0;
  }
  std::size_t setUpLines = 0;
};

TEST_F(SelectionStateTest, AnEmptySelectionTakesTheFirstScannerOfThisProductAndItsName) {
  EXPECT_TRUE(Chose(TestList(), 1));
  EXPECT_STREQ(gSelectedDevice, "usb:0x3e8b:0x5a17:SN-A1");
  EXPECT_TRUE(Logged("pSelectedDevice.ASICtype=1, DevName = usb:0x3e8b:0x5a17:SN-A1"));
  EXPECT_FALSE(Logged("GetScannerObject.gSelectedDevice"));
}

TEST_F(SelectionStateTest, AGivenSelectionKeepsTheCallersText) {
  std::vector<DevInfoEx> list = TestList();
  list[2].ASICtype = ASIC_Q7;
  Select("USB:0x3E8B:0x5A17:SN-B2");
  EXPECT_TRUE(Chose(list, 2));
  EXPECT_STREQ(gSelectedDevice, "USB:0x3E8B:0x5A17:SN-B2");
  EXPECT_TRUE(Logged("GetScannerObject.gSelectedDevice = USB:0x3E8B:0x5A17:SN-B2"));
  EXPECT_TRUE(Logged("pSelectedDevice.ASICtype=5, DevName = usb:0x3e8b:0x5a17:SN-B2"));
}

TEST_F(SelectionStateTest, ASelectionThatFitsNothingLeavesNoDeviceChosen) {
  const std::vector<DevInfoEx> list = TestList();
  ASSERT_TRUE(Chose(list, 1));
  Select("usb:0x3e8b:0x5a17:SN-C3");
  SelectFromDeviceList(list.data(), static_cast<DWORD>(list.size()));
  EXPECT_TRUE(IsZero(pSelectedDevice));
  EXPECT_STREQ(gSelectedDevice, "usb:0x3e8b:0x5a17:SN-C3");
}

TEST_F(SelectionStateTest, AnEmptySelectionWithoutAScannerOfThisProductStaysEmpty) {
  const std::vector<DevInfoEx> list = {TestList()[0]};
  SelectFromDeviceList(list.data(), 1);
  EXPECT_TRUE(IsZero(pSelectedDevice));
  EXPECT_STREQ(gSelectedDevice, "");
}

TEST_F(SelectionStateTest, ALongDeviceNameIsCutToTheSelectionsRoom) {
  DevInfoEx device = TestList()[1];
  std::memset(device.Info.szDeviceName, 'n', sizeof device.Info.szDeviceName);  // no terminator
  SelectFromDeviceList(&device, 1);
  EXPECT_EQ(std::string(gSelectedDevice), std::string(255, 'n'));
  EXPECT_EQ(gSelectedDevice[255], '\0');
}

// A device list made by a test, and the flag the last enumeration was asked for.
std::vector<DevInfoEx> gListed;
DWORD gListedFlag = 0;
void ListFromTest(std::unique_ptr<DevInfoEx[]>& devices, DWORD& count, DWORD flag) {
  gListedFlag = flag;
  count = static_cast<DWORD>(gListed.size());
  devices.reset(count ? new DevInfoEx[count] : nullptr);
  for (DWORD i = 0; i < count; ++i) devices[i] = gListed[i];
}

TEST_F(SelectionStateTest, ChoosingEnumeratesEveryMatchedDeviceAndLogsTheSteps) {
  gListed = TestList();
  Select("scsi:x:Z3-1220");
  ChooseScannerDevice(&ListFromTest);
  EXPECT_EQ(gListedFlag, 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(&pSelectedDevice, &gListed[4], sizeof pSelectedDevice), 0);
  const std::vector<std::string> expected = {"CScanner::GetScannerObject()", "GetScannerObject.devCount = 6",
                                             "GetScannerObject.gSelectedDevice = scsi:x:Z3-1220",
                                             "pSelectedDevice.ASICtype=1, DevName = scsi:Kovrel:Z3-1220"};
  EXPECT_EQ(NewTexts(), expected);
}

TEST_F(SelectionStateTest, ChoosingWithoutADeviceClearsThePreviousChoice) {
  GetPlatformObject();
  pSelectedDevice = TestList()[1];
  ChooseScannerDevice();
  EXPECT_TRUE(IsZero(pSelectedDevice));
  EXPECT_STREQ(gSelectedDevice, "");
  EXPECT_TRUE(Logged("GetScannerObject.devCount = 0"));
}

TEST_F(SelectionStateTest, TheListForAFrontEndHoldsTheDevInfoPartOfEachRecord) {
  gListed = {TestList()[2], TestList()[3]};
  gListed[0].ASICtype = ASIC_Q7;
  gListed[1].Info.byReserved[378] = 0x5A;  // the record's last byte travels too
  DevInfo* list = reinterpret_cast<DevInfo*>(0x1);
  DWORD count = 77;
  ASSERT_TRUE(GetDeviceListFrom(&ListFromTest, &list, &count, 1));
  EXPECT_EQ(gListedFlag, 1u);
  ASSERT_EQ(count, 2u);
  ASSERT_NE(list, nullptr);
  for (DWORD i = 0; i < count; ++i)
    EXPECT_EQ(std::memcmp(&list[i], &gListed[i].Info, sizeof(DevInfo)), 0) << "record " << i;
  EXPECT_TRUE(DestroyDeviceList(list));
  const std::vector<std::string> expected = {
      "==> GetDeviceList() flag = 1",
      "GetDeviceList[0].szDeviceName = usb:0x3e8b:0x5a17:SN-B2",
      "GetDeviceList[0].szVendorName = Orbek, szModelName = Feedlark5180, szSerialNumber = SN-B2, LinkType = 1, "
      "ScannerType = 6",
      "GetDeviceList[1].szDeviceName = scsi:Kovrel:Z3-1210",
      "GetDeviceList[1].szVendorName = Kovrel, szModelName = Z3-1210, szSerialNumber = S-9, LinkType = 2, "
      "ScannerType = 6",
      "<== GetDeviceList=1",
      "==> DestroyDeviceList()",
      "<== DestroyDeviceList=1",
  };
  EXPECT_EQ(NewTexts(), expected);
}

TEST_F(SelectionStateTest, AnEmptyListForAFrontEndIsNull) {
  gListed.clear();
  DevInfo* list = reinterpret_cast<DevInfo*>(0x1);
  DWORD count = 77;
  EXPECT_TRUE(GetDeviceListFrom(&ListFromTest, &list, &count, 0));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(SelectionStateTest, AListWithNowhereToGoIsNotMade) {
  gListed = TestList();
  gListedFlag = 12345;
  DevInfo* list = nullptr;
  DWORD count = 0;
  EXPECT_FALSE(GetDeviceListFrom(&ListFromTest, nullptr, &count, 0));
  EXPECT_FALSE(GetDeviceListFrom(&ListFromTest, &list, nullptr, 0));
  EXPECT_EQ(gListedFlag, 12345u) << "nothing enumerated";
}

}  // namespace
}  // namespace devcoretest
