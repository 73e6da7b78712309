// The command layer's device list against a machine with one simulated Feedlark 5180 (or
// none, or one that answers to another table row's ids): the records byte for byte under
// each flag, and the entries of the rows without a device.
#include <memory>
#include <string>

#include "devcore/exports/DriverExports.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "devcore/transport/DeviceTable.h"
#include "devcore/transport/UsbKQ4100.h"
#include "devcore/transport/UsbKQ8100.h"

namespace devcoretest {
namespace {

using DeviceList = UsbTransportTest;

// Lists the scanner only while it answers to the Feedlark 5180 row's ids; under another row's ids
// the list is empty.
constexpr DWORD kThisProduct = 0;
// Gives one entry for each table row, in table order: the device's record where one is found, the
// row's own texts and ids elsewhere.
constexpr DWORD kWithRows = 1;
// As a DWORD this is 0xFFFFFFFF. It lists a found device under other rows too, but adds no entries
// for rows without one.
constexpr DWORD kSelection = static_cast<DWORD>(-1);
// The family value follows directly after the 1024 bytes of DevInfo.
constexpr std::size_t kAsicTypeOffset = 1024;

// The plugged scanner's record, found under a row of the given ids and family.
ExpectedRecord ScannerRecord(WORD vid = 0x3E8B, WORD pid = 0x5A17, DWORD asicType = ASIC_Z3) {
  // The name carries the ids and the serial number, as in usb:0x3e8b:0x5a17:FLSIM00001. The vendor
  // and model texts stay the same whatever ids are passed, because relabelling changes only the
  // ids.
  ExpectedRecord r = ExpectedRecord::Usb(plat::format("usb:0x%04x:0x%04x:FLSIM00001", vid, pid), "Merrowind",
                                         "Feedlark 5180", "FLSIM00001", vid, pid);
  r.Byte(644, 0x16).Dword(kAsicTypeOffset, asicType);
  return r;
}

// The entry a row without a device makes, by the layout of its link type.
ExpectedRecord RowRecord(const DeviceTableEntry& row) {
  ExpectedRecord r;
  r.Text(256, row.szVendorName)
      .Text(320, row.szModelName)
      .Dword(640, row.LinkType)
      .Dword(kAsicTypeOffset, row.ASICtype);
  // Both link types carry the ids at 512 and 514; only the name and the SCSI copies depend on the
  // branch below.
  r.Word(512, row.VID).Word(514, row.PID);
  if (row.LinkType == LINK_USB) {
    // No serial number ends this name, which tells a row's entry from a probed scanner's.
    r.Text(0, plat::format("usb:0x%04x:0x%04x", row.VID, row.PID));
  } else {
    r.Text(0, plat::format("usbscsi:0x%04x:0x%04x:%s:%s", row.VID, row.PID, row.szVendorName, row.szModelName));
    // The vendor copy has eight bytes, 516 to 523, before the model copy begins.
    r.Text(516, row.szVendorName).Text(524, row.szModelName);
  }
  return r;
}

TEST_F(DeviceList, TheScannerIsListedUnderItsRowWithEveryFlag) {
  // The devices are not dropped between passes, so the second and third flags work on what the
  // first call found.
  for (const DWORD flag : {kThisProduct, kSelection, DWORD{2}}) {
    SCOPED_TRACE(flag);
    const std::vector<DevInfoEx> list = GatheredList(flag);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(RecordBytes(list[0]), ScannerRecord().bytes);
  }
  EXPECT_TRUE(Logged("CIoObject::GetDeviceList in"));
  EXPECT_TRUE(Logged("CIoObject::GetDeviceList out = 1"));
  // The list was probed once and kept.
  EXPECT_EQ(scanner->engine->commandLog().size(), 4u);
}

TEST_F(DeviceList, WithRowsEveryRowWithoutADeviceAddsAnEntry) {
  const std::vector<DevInfoEx> list = GatheredList(kWithRows);
  ASSERT_EQ(list.size(), DeviceTableRowCount());
  // The literal count makes a row added to or removed from the table show up here, which the
  // comparison with DeviceTableRowCount alone would not.
  ASSERT_EQ(list.size(), 95u);
  EXPECT_EQ(RecordBytes(list[kFeedlark5180Row]), ScannerRecord().bytes);
  // A USB row and a USB-or-SCSI row, byte for byte.
  const Bytes usbRow = ExpectedRecord::Usb("usb:0x2f4c:0x1001", "Kovrel", "KV-612G Pro", "", 0x2F4C, 0x1001)
                           .Dword(kAsicTypeOffset, ASIC_Z3)
                           .bytes;
  // The expected bytes are written out by hand, so this check does not depend on RowRecord or on
  // the table's contents.
  EXPECT_EQ(RecordBytes(list[0]), usbRow);
  const Bytes usbScsiRow = ExpectedRecord()
                               .Text(0, "usbscsi:0x2f4c:0x1100:Kovrel:Z3-1200")
                               .Text(256, "Kovrel")
                               .Text(320, "Z3-1200")
                               .Word(512, 0x2F4C)
                               .Word(514, 0x1100)
                               .Text(516, "Kovrel")
                               .Text(524, "Z3-1200")
                               .Dword(640, LINK_USB_AND_SCSI)
                               .Dword(kAsicTypeOffset, ASIC_Z3)
                               .bytes;
  EXPECT_EQ(RecordBytes(list[3]), usbScsiRow);
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The scanner's record stands in this row's place and was compared above.
    if (i == kFeedlark5180Row) continue;
    SCOPED_TRACE(gDeviceTable[i].szModelName);
    EXPECT_EQ(RecordBytes(list[i]), RowRecord(gDeviceTable[i]).bytes);
    EXPECT_STREQ(list[i].Info.szSerialNumber, "");
  }
  EXPECT_TRUE(Logged("CIoObject::GetDeviceList out = 95"));
}

TEST_F(DeviceList, WithoutADeviceOnlyTheRowsAreListed) {
  // The scanner goes before the first listing, since a list that has been probed is kept.
  scanner.reset();
  EXPECT_TRUE(GatheredList(kThisProduct).empty());
  EXPECT_TRUE(GatheredList(kSelection).empty());
  const std::vector<DevInfoEx> list = GatheredList(kWithRows);
  ASSERT_EQ(list.size(), 95u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(gDeviceTable[i].szModelName);
    EXPECT_EQ(RecordBytes(list[i]), RowRecord(gDeviceTable[i]).bytes);
  }
  // Without a device the texts come from the table: Orbek and Feedlark5180, not the Merrowind and
  // Feedlark 5180 that the scanner's own record shows.
  EXPECT_STREQ(list[kFeedlark5180Row].Info.szDeviceName, "usb:0x3e8b:0x5a17");
  EXPECT_STREQ(list[kFeedlark5180Row].Info.szVendorName, "Orbek");
  EXPECT_STREQ(list[kFeedlark5180Row].Info.szModelName, "Feedlark5180");
}

TEST_F(DeviceList, AnotherModelOfTheTableIsListedOnlyWhenAsked) {
  RelabelListedDevices(0x3E8B, 0x5A20);  // the Feedlark5100 row
  EXPECT_TRUE(GatheredList(kThisProduct).empty());
  const std::vector<DevInfoEx> selection = GatheredList(kSelection);
  ASSERT_EQ(selection.size(), 1u);
  EXPECT_EQ(RecordBytes(selection[0]), ScannerRecord(0x3E8B, 0x5A20).bytes);
  const std::vector<DevInfoEx> rows = GatheredList(kWithRows);
  ASSERT_EQ(rows.size(), 95u);
  // The device takes the place of row 37 instead of being appended, so the count stays at 95.
  EXPECT_EQ(RecordBytes(rows[37]), ScannerRecord(0x3E8B, 0x5A20).bytes);
  // The 5180's row has no device now and falls back to its table entry.
  EXPECT_EQ(RecordBytes(rows[kFeedlark5180Row]), RowRecord(gDeviceTable[kFeedlark5180Row]).bytes);
}

TEST_F(DeviceList, ADeviceTakesTheFamilyOfItsRow) {
  struct Row {
    const char* model;
    WORD vid, pid;
    std::size_t row;
    DWORD asicType;
  };
  // The row column is the index in gDeviceTable, which is also the index in the list gathered with
  // rows.
  const Row rows[] = {
      {"Z3-1200, over USB or SCSI", 0x2F4C, 0x1100, 3, ASIC_Z3},
      {"A2-320", 0x2F4C, 0x2002, 55, ASIC_2},
      {"CQ7-120", 0x2F4C, 0x5002, 76, ASIC_Q7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.model);
    // Devices kept from the previous pass must go first, or the listing could still show them
    // under the old ids.
    CUSBobject::DropDevices();
    RelabelListedDevices(row.vid, row.pid);
    const std::vector<DevInfoEx> selection = GatheredList(kSelection);
    ASSERT_EQ(selection.size(), 1u);
    // The Z3-1200 row allows USB or SCSI, yet a device found over USB gets the plain USB record,
    // without the usbscsi name or the SCSI copies.
    EXPECT_EQ(RecordBytes(selection[0]), ScannerRecord(row.vid, row.pid, row.asicType).bytes);
    const std::vector<DevInfoEx> withRows = GatheredList(kWithRows);
    ASSERT_EQ(withRows.size(), 95u);
    EXPECT_EQ(RecordBytes(withRows[row.row]), ScannerRecord(row.vid, row.pid, row.asicType).bytes);
  }
}

// A device whose device lock cannot be made is listed but not probed, by each of the three
// USB transports: it is there, and the probe would talk to it without the lock that keeps
// another process's work on it undisturbed. It keeps its row's texts and its ids' name.
struct ProbedModel {
  const char* name;
  sim::ModelProfile (*profile)();
};

class ProbeWithoutItsLock : public UsbTransportTest, public ::testing::WithParamInterface<ProbedModel> {
 protected:
  // The refusal is lifted first, then the devices kept by the two KQ classes are dropped, so that
  // neither carries over into the next test.
  void TearDown() override {
    platform.refuseNamedMutex = nullptr;
    CUSB_KQ4100::DropDevices();
    CUSB_KQ8100::DropDevices();
    UsbTransportTest::TearDown();
  }
};

TEST_P(ProbeWithoutItsLock, ADeviceWhoseLockCannotBeMadeIsListedUnprobed) {
  sim::EngineConfig config = MakersEngine();
  config.profile = GetParam().profile();
  // The old scanner must be gone before the new one is built with the same root and instance;
  // assigning alone would construct the second while the first still existed.
  scanner.reset();
  scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, config);
  ASSERT_TRUE(scanner->started);
  const std::string objectName = scanner->ObjectName();
  // Only this device's mutex name is refused, so other named mutexes can still be made. The name
  // is captured by value because the function stays in the platform until TearDown.
  platform.refuseNamedMutex = [objectName](const char* name) { return name != nullptr && objectName == name; };
  DevInfo* list = nullptr;
  DWORD count = 0;
  EXPECT_TRUE(GetDeviceList(&list, &count, 2));
  // The records are copied out before DestroyDeviceList releases the list, since the checks below
  // still read them.
  const std::vector<DevInfo> listed(list, list + count);
  if (list != nullptr) DestroyDeviceList(list);
  ASSERT_EQ(listed.size(), 1u);
  const sim::DeviceDescriptor ids = config.profile.usb;
  // The search stops at the row with the profile's ids or at the entry with LinkType 0 that ends
  // the table.
  const DeviceTableEntry* row = gDeviceTable;
  while (row->LinkType != 0 && !(row->VID == ids.vendorId && row->PID == ids.productId)) ++row;
  // The name ends after the product id and the serial number is empty, as in an entry for a row
  // without a device.
  EXPECT_STREQ(listed[0].szDeviceName, plat::format("usb:0x%04x:0x%04x", ids.vendorId, ids.productId).c_str());
  EXPECT_STREQ(listed[0].szVendorName, row->szVendorName);
  EXPECT_STREQ(listed[0].szModelName, row->szModelName);
  EXPECT_STREQ(listed[0].szSerialNumber, "");
  // An empty command log shows that the listing sent the scanner nothing.
  EXPECT_TRUE(scanner->engine->commandLog().empty());
  // This model's KQ8100 command set keeps a log of its own, so that one must be empty as well.
  if (config.profile.usb.productId == 0x3000) {
    EXPECT_TRUE(scanner->engine->withKq8100([](sim::Kq8100CommandSet& d) { return d.log(); }).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(TransportClasses, ProbeWithoutItsLock,
                         ::testing::Values(ProbedModel{"PlainUsb", &sim::ModelProfile::feedlark5180},
                                           ProbedModel{"KQ4100", &sim::ModelProfile::kq4100Model},
                                           ProbedModel{"KQ8100", &sim::ModelProfile::kq8100Model}),
                         [](const ::testing::TestParamInfo<ProbedModel>& info) {
                           // The name becomes the last part of the test's name, so it may hold
                           // only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace devcoretest
