// The exported device record's layout and the device paths the USB list takes.
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "devcore/os/WinPlatform.h"
#include "devcore/records/DevInfo.h"

namespace {

// Each offset is the field's address in a live record minus the record's start, so a place inside
// an array, such as LinkIds.SCSI + 8, is checked the same way as a named field.
TEST(DevInfo, FieldsSitAtTheirOffsetsInA1024ByteRecord) {
  DevInfo record{};
  auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  struct Row {
    const char* field;
    const void* address;
    std::size_t offset;
  };
  const Row rows[] = {
      {"szDeviceName", record.szDeviceName, 0},
      {"szVendorName", record.szVendorName, 256},
      {"szModelName", record.szModelName, 320},
      {"szSerialNumber", record.szSerialNumber, 384},
      {"vendor id", &record.LinkIds.USB.wVendorId, 512},
      {"product id", &record.LinkIds.USB.wProductId, 514},
      {"SCSI vendor copy", record.LinkIds.SCSI, kScsiVendorCopyOffset},
      {"SCSI model copy", record.LinkIds.SCSI + 8, kScsiModelCopyOffset},
      {"LinkType", &record.LinkType, 640},
      {"ScannerType", &record.ScannerType, 644},
      {"reserved", record.byReserved, 645},
  };
  // The offsets alone would not notice a change in the tail: byReserved starts at 645, so 379
  // bytes must follow from there.
  EXPECT_EQ(sizeof record, 1024u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    EXPECT_EQ(static_cast<const unsigned char*>(row.address) - bytes, static_cast<std::ptrdiff_t>(row.offset));
  }
}

TEST(DevInfo, NumbersAreLittleEndianAndUnaligned) {
  DevInfo record{};
  record.LinkIds.USB.wVendorId = 0x3E8B;
  record.LinkIds.USB.wProductId = 0x5A17;
  // 257 is 0x0101, so the four bytes from 640 read 01 01 00 00, and ScannerType follows at 644
  // with no padding.
  record.LinkType = 257;
  record.ScannerType = 6;
  auto* bytes = reinterpret_cast<const unsigned char*>(&record);
  // 0x3E8B is stored as 8B 3E and 0x5A17 as 17 5A; the ids adjoin, so one compare covers both.
  const unsigned char expected[] = {0x8B, 0x3E, 0x17, 0x5A};
  EXPECT_EQ(std::memcmp(bytes + 512, expected, 4), 0);
  const unsigned char link[] = {0x01, 0x01, 0x00, 0x00, 0x06};
  EXPECT_EQ(std::memcmp(bytes + 640, link, 5), 0);
}

TEST(DevInfo, OnlyUsbInterfacePathsAreUsbDevices) {
  struct Row {
    const char* path;
    bool usb;
  };
  // The first two paths differ only in letter case. The next two fix the shortest match: the
  // prefix counts only with its closing #.
  const Row rows[] = {
      {"\\\\?\\usb#vid_3e8b&pid_5a17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", true},
      {"\\\\?\\USB#VID_3E8B&PID_5A17#5&1a2b3c4d&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", true},
      {"\\\\?\\usb#", true},
      {"\\\\?\\usb", false},
      {"\\\\?\\scsi#scanner&ven_x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", false},
      {"\\\\?\\root#image#0000#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", false},
      {"\\\\.\\usb#vid_3e8b", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsUSBInterfacePath(row.path), row.usb) << row.path;
}

}  // namespace
