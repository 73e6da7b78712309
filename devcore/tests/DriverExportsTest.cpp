// The exports of the device list, the selection and the status query, called in process as
// a front end calls them, and the table of the library's export ordinals.
#include "devcore/exports/DriverExports.h"

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/exports/ExportOrdinals.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/os/Platform.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {
namespace {

// Each test starts with an empty selection, a zero status and a fresh log, because the exports
// under test share process-wide globals: SelectDevice fills gSelectedDevice, which
// GetOperatingDeviceName reads back, and the tests set gErrorCode directly for the status queries
// to report.
class DriverExports : public LogTest {
 protected:
  void SetUp() override {
    StartLog(1);
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    gErrorCode = 0;
  }
  void TearDown() override {
    // GetDeviceList leaves a platform object behind, so it is destroyed after each test and the
    // next one starts without it.
    DestroyPlatformObject();
    LogTest::TearDown();
  }
  // The 256 bytes GetOperatingDeviceName gives.
  static std::string Selection() {
    char name[256];
    EXPECT_TRUE(GetOperatingDeviceName(name, sizeof name));
    // The explicit length keeps the zero bytes; building from the pointer alone would stop at the
    // first one and hide leftovers behind it.
    return std::string(name, sizeof name);
  }
};

TEST_F(DriverExports, TheNameIsCopiedUpToTheCallersLengthWithoutATerminatorWhenCut) {
  const std::string selection = "usb:0x3e8b:0x5a17";
  ASSERT_TRUE(SelectDevice(selection.c_str()));
  struct Case {
    DWORD length;
    std::string expected;  // the buffer's first length bytes
  };
  // The selection has 17 characters, so 17 bytes hold it without a terminator and 18 is the first
  // length with one. Beyond that the rest is zero-filled, even past 256: length 300 gives 17
  // characters and 283 zeros.
  const Case cases[] = {
      {0, ""},
      {5, "usb:0"},
      {17, selection},
      {18, selection + '\0'},
      {256, selection + std::string(256 - 17, '\0')},
      {300, selection + std::string(300 - 17, '\0')},
  };
  for (const Case& c : cases) {
    // Eight guard bytes follow the caller's length. The X fill also shows that the expected zeros
    // were really written.
    std::vector<char> buffer(c.length + 8, 'X');
    EXPECT_TRUE(GetOperatingDeviceName(buffer.data(), c.length));
    EXPECT_EQ(std::string(buffer.data(), c.length), c.expected) << "length " << c.length;
    EXPECT_EQ(std::string(buffer.data() + c.length, 8), std::string(8, 'X'))
        << "length " << c.length << ": nothing after the caller's length is written";
  }
  // A null buffer is accepted only when there is nothing to copy.
  EXPECT_TRUE(GetOperatingDeviceName(nullptr, 0));
  EXPECT_FALSE(GetOperatingDeviceName(nullptr, 10));
}

TEST_F(DriverExports, ANewSelectionReplacesTheWholeOldOne) {
  ASSERT_TRUE(SelectDevice("usb:0x3e8b:0x5a17:A-VERY-LONG-SERIAL-NUMBER"));
  ASSERT_TRUE(SelectDevice("usb:0x1"));
  // Writing just the new name and its terminator would leave the old serial number's tail in the
  // later bytes.
  EXPECT_EQ(Selection(), "usb:0x1" + std::string(256 - 7, '\0'));
  ASSERT_TRUE(SelectDevice(""));
  EXPECT_EQ(Selection(), std::string(256, '\0'));
  EXPECT_TRUE(Logged("==> SelectDevice() usb:0x1"));
  EXPECT_TRUE(Logged("<== SelectDevice=1"));
}

TEST_F(DriverExports, ASelectionOfAtMost255CharactersIsTakenALongerOneRefused) {
  // 255 characters and the terminator fill the 256 bytes exactly.
  const std::string longest(255, 's');
  ASSERT_TRUE(SelectDevice(longest.c_str()));
  EXPECT_EQ(Selection(), longest + '\0');
  ASSERT_TRUE(SelectDevice("usb:0x3e8b:0x5a17"));
  const std::string before = Selection();
  const std::string tooLong(256, 't');
  EXPECT_FALSE(SelectDevice(tooLong.c_str()));
  EXPECT_EQ(Selection(), before);
  EXPECT_FALSE(SelectDevice(nullptr));
  EXPECT_EQ(Selection(), before);
  EXPECT_TRUE(Logged("SelectDevice: selection longer than 255 characters, refused"));
  EXPECT_TRUE(Logged("<== SelectDevice=0"));
}

TEST_F(DriverExports, TheStatusByteReportsLargeValuesAs123AndTheWordReportsThemWhole) {
  struct Case {
    DWORD status;
    BYTE asByte;
  };
  // 255 is the last value a byte holds. Plain truncation would turn 256 into 0, which reads as no
  // error, and 2025 into 233.
  const Case cases[] = {{0, 0}, {129, 129}, {255, 255}, {256, 123}, {2025, 123}, {3201, 123}, {0xFFFFFFFF, 123}};
  for (const Case& c : cases) {
    gErrorCode = c.status;
    BYTE small = 0xEE;
    DWORD whole = 0xEEEEEEEE;
    EXPECT_TRUE(GetScannerStatus(1, 2, 3, &small));
    EXPECT_TRUE(GetScannerStatusEx(1, 2, 3, &whole));
    EXPECT_EQ(small, c.asByte) << c.status;
    EXPECT_EQ(whole, c.status);
    EXPECT_EQ(gErrorCode.load(), c.status) << "reading the status keeps it";
  }
  gErrorCode = 2025;
  BYTE small = 0;
  EXPECT_TRUE(GetScannerStatus(0, 0, 0, &small));
  // The log carries the whole status even though the caller's byte receives 123.
  EXPECT_TRUE(Logged("GetScannerStatus = 2025"));
  DWORD whole = 0;
  EXPECT_TRUE(GetScannerStatusEx(0, 0, 0, &whole));
  EXPECT_TRUE(Logged("GetScannerStatusEx = 2025"));
  EXPECT_FALSE(GetScannerStatus(0, 0, 0, nullptr));
  EXPECT_FALSE(GetScannerStatusEx(0, 0, 0, nullptr));
}

TEST_F(DriverExports, DestroyingNoListSucceeds) { EXPECT_TRUE(DestroyDeviceList(nullptr)); }

TEST_F(DriverExports, AMachineWithoutScannersListsNone) {
  for (DWORD flag : {0u, 0xFFFFFFFFu}) {
    // The bogus pointer and the count of 5 prove that both outputs are overwritten when nothing is
    // found.
    DevInfo* list = reinterpret_cast<DevInfo*>(0x1);
    DWORD count = 5;
    EXPECT_TRUE(GetDeviceList(&list, &count, flag));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(DriverExports, GetDeviceListMakesTheLogWhenThereIsNone) {
  LogTest::TearDown();  // the process has no log now
  installed = false;
  ASSERT_EQ(pDebugLog.load(), nullptr);
  DevInfo* list = nullptr;
  DWORD count = 0;
  EXPECT_TRUE(GetDeviceList(&list, &count, 0));
  EXPECT_NE(pDebugLog.load(), nullptr);
  EXPECT_NE(pPlatform, nullptr);
  // This log was made by GetDeviceList and not by StartLog, so the test deletes it itself.
  DeleteDebugLogObject();
}

TEST(ExportOrdinals, NinetyThreeExportsWithUniqueOrdinalsAndNames) {
  EXPECT_EQ(kExportCount, 93u);
  std::set<WORD> ordinals;
  std::set<std::string> names;
  for (const ExportOrdinal& e : kExportOrdinals) {
    EXPECT_TRUE(ordinals.insert(e.ordinal).second) << "ordinal " << e.ordinal << " twice";
    EXPECT_TRUE(names.insert(e.name).second) << e.name << " twice";
    // The range 1 to 115 less the 22 unused ordinals below leaves 93, so together with uniqueness
    // the checks pin down the exact set of ordinals.
    EXPECT_GE(e.ordinal, 1);
    EXPECT_LE(e.ordinal, 115);
  }
  // Ordinals that no export has.
  for (WORD unused : {11, 12, 13, 14, 19, 43, 50, 51, 52, 53, 54, 61, 81, 82, 83, 84, 85, 86, 87, 88, 89, 101})
    EXPECT_EQ(ordinals.count(unused), 0u) << unused;
}

}  // namespace
}  // namespace devcoretest
