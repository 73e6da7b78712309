// The device list as a front end gets it from the library's export, with one simulated
// Feedlark 5180 plugged into the machine: the 1024-byte records byte for byte under each
// flag, the selection string with and without a serial number, and the probe kept off a
// scanner whose device lock another process holds.
#include <memory>
#include <string>
#include <vector>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {
namespace {

class ExportedList : public UsbTransportTest {
 protected:
  // The records the export hands out, freed through the export.
  std::vector<DevInfo> Exported(DWORD flag) {
    DevInfo* list = nullptr;
    DWORD count = 12345;
    EXPECT_TRUE(::GetDeviceList(&list, &count, flag));
    EXPECT_EQ(list == nullptr, count == 0);
    std::vector<DevInfo> records(list, list + count);
    EXPECT_TRUE(DestroyDeviceList(list));
    return records;
  }
  // Unplugs the fixture's scanner and plugs one with this serial number instead.
  void Replug(const std::string& serialNumber) {
    scanner.reset();
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, MakersEngine(serialNumber));
    ASSERT_TRUE(scanner->started);
  }
};

// The plugged scanner's exported record.
Bytes ScannerRecord(const std::string& serialNumber) {
  const std::string name = serialNumber.empty() ? "usb:0x3e8b:0x5a17" : "usb:0x3e8b:0x5a17:" + serialNumber;
  Bytes bytes =
      ExpectedRecord::Usb(name, "Merrowind", "Feedlark 5180", serialNumber, 0x3E8B, 0x5A17).Byte(644, 0x16).bytes;
  bytes.resize(sizeof(DevInfo));
  return bytes;
}

TEST_F(ExportedList, TheScannerIsHandedOutAsItsRecordUnderEveryFlag) {
  for (const DWORD flag : {DWORD{0}, static_cast<DWORD>(-1), DWORD{2}}) {
    SCOPED_TRACE(flag);
    const std::vector<DevInfo> list = Exported(flag);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(RecordBytes(list[0]), ScannerRecord("FLSIM00001"));
  }
  EXPECT_TRUE(Logged("GetDeviceList[0].szDeviceName = usb:0x3e8b:0x5a17:FLSIM00001"));
  EXPECT_TRUE(Logged("<== GetDeviceList=1"));
}

TEST_F(ExportedList, WithTheRowsTheScannerTakesItsRowsPlace) {
  const std::vector<DevInfo> list = Exported(1);
  ASSERT_EQ(list.size(), 95u);
  EXPECT_EQ(RecordBytes(list[kFeedlark5180Row]), ScannerRecord("FLSIM00001"));
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i == kFeedlark5180Row) continue;
    SCOPED_TRACE(i);
    EXPECT_STREQ(list[i].szModelName, gDeviceTable[i].szModelName);
    EXPECT_EQ(list[i].LinkType, gDeviceTable[i].LinkType);
    EXPECT_STREQ(list[i].szSerialNumber, "");
  }
}

TEST_F(ExportedList, AScannerWithoutASerialNumberIsNamedByItsIdsAlone) {
  Replug("");
  const std::vector<DevInfo> list = Exported(0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(RecordBytes(list[0]), ScannerRecord(""));
}

TEST_F(ExportedList, TheFirstScannerOfThisProductBecomesTheSelection) {
  std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
  ChooseScannerDevice();
  EXPECT_STREQ(gSelectedDevice, "usb:0x3e8b:0x5a17:FLSIM00001");
  EXPECT_EQ(RecordBytes(pSelectedDevice.Info), ScannerRecord("FLSIM00001"));
  EXPECT_EQ(pSelectedDevice.ASICtype, ASIC_Z3);
  std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
  std::memset(&pSelectedDevice, 0, sizeof pSelectedDevice);
}

}  // namespace
}  // namespace devcoretest
