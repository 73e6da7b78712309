// The scan command layer: which commands reach the wrapper and what they answer, the
// scan steps with the page end one call after the last data, and the wrapper's life.
#include <cstdint>
#include <string>

#include "launcher/TWAINwrap.h"
#include "launcher/tests/BridgeFixture.h"

namespace {

using plat::com::ComPtr;

using Calls = std::vector<std::string>;

class ScanCommand : public BridgeTest {
 protected:
  // An object with its source opened.
  ComPtr<IHardwareInterface> Opened() {
    // EXPECT is used here, since the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    auto hw = Create();
    _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
    EXPECT_EQ(hw->ScanCommand(TPSCAN_INITIALIZE, &info, &st), S_OK);
    EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
    // Drops the "Open" recorded by the initialisation, so that a test sees only the calls its own
    // steps cause.
    Wrapper().calls.clear();
    return hw;
  }

  // One record for the whole test. Opened does not reset it, so in a loop the changes of one round
  // are still there in the next unless the test sets the fields again.
  _TPSCANINFO info = FL5180DefaultScanInfo();
  BYTE buffer[4096] = {};
};

// The wrapper is created by the first INITIALIZE and kept through a failed opening and through
// UNINITIALIZE; only the end of the object deletes it. Its failure reaches the caller through the
// status, while ScanCommand answers S_OK.
TEST_F(ScanCommand, InitializeOpensTheTunedWrapperOnce) {
  auto hw = Create();
  Wrapper().open = TPHARDWARE_STATUS_NOTFOUND;
  _TPSTATUS st = TPHARDWARE_STATUS_OK;
  ASSERT_EQ(hw->ScanCommand(TPSCAN_INITIALIZE, &info, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_NOTFOUND);
  EXPECT_TRUE(Wrapper().openedTuned);
  CTWAINwrap* first = Object(hw).Wrapper();
  ASSERT_NE(first, nullptr);
  // Closing keeps the wrapper for the next initialisation.
  Wrapper().open = TPHARDWARE_STATUS_OK;
  ASSERT_EQ(hw->ScanCommand(TPSCAN_UNINITIALIZE, &info, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  ASSERT_EQ(hw->ScanCommand(TPSCAN_INITIALIZE, &info, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  // The same pointer after a failure, a closing and a second opening: the source is opened again
  // on the existing wrapper, so no second one is made.
  EXPECT_EQ(Object(hw).Wrapper(), first);
  EXPECT_EQ(Wrapper().calls, (Calls{"Open", "Close", "Open"}));
  EXPECT_EQ(Wrapper().destroyed, 0);
  hw = nullptr;
  EXPECT_EQ(Wrapper().destroyed, 1);  // the object deletes its wrapper
}

TEST_F(ScanCommand, TheBaseDeviceObjectOpensAPlainWrapper) {
  // The base class is used directly, without the class object, to tell its own behaviour from that
  // of the derived scanner. Its minimum sizes are 350 and 250, where the scanner answers 550 for
  // both.
  CTP4PLXHAL device;
  _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
  EXPECT_EQ(device.ScanCommand(TPSCAN_INITIALIZE, &info, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  EXPECT_FALSE(Wrapper().openedTuned);
  EXPECT_EQ(Wrapper().openedPath, u"");  // nothing discovered
  // The base's own minimum sizes.
  ASSERT_EQ(device.ScanCommand(TPSCAN_GETMINWIDTH, &info, &st), S_OK);
  EXPECT_EQ(info.Value, 350);
  ASSERT_EQ(device.ScanCommand(TPSCAN_GETMINHEIGHT, &info, &st), S_OK);
  EXPECT_EQ(info.Value, 250);
}

TEST_F(ScanCommand, CommandsReachTheWrapperAsTheyShould) {
  // The calls column lists exactly what may reach the wrapper. Several commands reach nothing and
  // still answer OK, so an unsupported command is not an error to the launcher.
  const struct {
    _TPSCANCOMMAND cmd;
    Calls calls;
    _TPSTATUS status;
  } cases[] = {
      {TPSCAN_GETADFSTATUS, {"GetADFStatus"}, TPHARDWARE_STATUS_ADF_PAGE},
      {TPSCAN_GETADFSTATUSEX, {"GetADFStatus"}, TPHARDWARE_STATUS_ADF_PAGE},
      {TPSCAN_CANCELSCAN, {"Cancel"}, TPHARDWARE_STATUS_OK},
      {TPSCAN_UNINITIALIZE, {"Close"}, TPHARDWARE_STATUS_OK},
      {TPSCAN_SETLAMPON, {}, TPHARDWARE_STATUS_OK},
      {TPSCAN_RESETSCANNER, {}, TPHARDWARE_STATUS_OK},
      {TPSCAN_CONFIG, {}, TPHARDWARE_STATUS_OK},  // a scan step, not a command
      {TPSCAN_READ_BACKGROUND_COLOR, {}, TPHARDWARE_STATUS_OK},
  };
  for (const auto& c : cases) {
    // A new opened object for each row, because UNINITIALIZE closes the source and the next row
    // needs it open.
    auto hw = Opened();
    const _TPSCANINFO before = info;
    _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
    EXPECT_EQ(hw->ScanCommand(c.cmd, &info, &st), S_OK) << std::hex << c.cmd;
    EXPECT_EQ(st, c.status) << std::hex << c.cmd;
    EXPECT_EQ(Wrapper().calls, c.calls) << std::hex << c.cmd;
    // None of these commands may write to the record, so it is compared as a whole.
    EXPECT_EQ(std::memcmp(&before, &info, sizeof info), 0) << std::hex << c.cmd;
    LONG error = -1;
    CComBSTR text;
    hw->GetLastError(&error, &text);
    // GetLastError must repeat the status that was just answered, including one such as ADF_PAGE
    // that does not count as a failure.
    EXPECT_EQ(static_cast<std::uint32_t>(error), static_cast<std::uint32_t>(c.status)) << std::hex << c.cmd;
  }
}

TEST_F(ScanCommand, TheFeederStatusFailureIsTheLastStatus) {
  auto hw = Opened();
  // The wrapper is told to report an empty feeder. The same code must come back twice, as the
  // status of the command and later as the kept last status.
  Wrapper().adf = TPHARDWARE_STATUS_ADF_EMPTY;
  _TPSTATUS st = TPHARDWARE_STATUS_OK;
  ASSERT_EQ(hw->ScanCommand(TPSCAN_GETADFSTATUS, &info, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_ADF_EMPTY);
  LONG error = 0;
  CComBSTR text;
  ASSERT_EQ(hw->GetLastError(&error, &text), S_OK);
  EXPECT_EQ(static_cast<std::uint32_t>(error), 0xC0000001u);
}

TEST_F(ScanCommand, AnswersValuesInTheRecord) {
  const struct {
    _TPSCANCOMMAND cmd;
    std::int32_t value;
  } cases[] = {
      {TPSCAN_GETMINWIDTH, 550},       {TPSCAN_GETMINHEIGHT, 550},    {TPSCAN_GETBORDERFILLSUPPORT, 0},
      {TPSCAN_ISBORDERFILLENABLED, 0}, {TPSCAN_CONTROLBORDERFILL, 0},
  };
  auto hw = Create();
  for (const auto& c : cases) {
    // 77 is none of the expected answers, so a command that leaves Value alone is caught, also
    // where the answer is 0.
    info.Value = 77;
    _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
    EXPECT_EQ(hw->ScanCommand(c.cmd, &info, &st), S_OK);
    EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
    EXPECT_EQ(info.Value, c.value) << std::hex << c.cmd;
  }
  // The source was not opened in this test: these answers come from the device object itself and
  // need no wrapper.
  EXPECT_TRUE(Wrapper().calls.empty());
}

TEST_F(ScanCommand, ACustomizedEventSetsDuplex) {
  // "DUPLEX" turns 0 into 1 but leaves a 2 as it is, so a record that already has a duplex setting
  // keeps its kind. "SIMPLEX" sets 0. The name is compared whole and with its case, and another
  // name changes nothing: "duplex" and "DUPLEXX" both leave 0.
  const struct {
    const char* name;
    std::int32_t before, after;
  } cases[] = {
      {"DUPLEX", 0, 1}, {"DUPLEX", 2, 2},  {"SIMPLEX", 1, 0}, {"SIMPLEX", 0, 0},
      {"duplex", 0, 0}, {"DUPLEXX", 0, 0}, {"F01", 1, 1},     {"", 1, 1},
  };
  auto hw = Create();
  for (const auto& c : cases) {
    // Value carries the address of the text as a number, so the text has to live until the command
    // has returned.
    LauncherText name(c.name);
    info.Value = name.address();
    info.Duplex = c.before;
    _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
    EXPECT_EQ(hw->ScanCommand(TPSCAN_CUSTOMIZE_EVENT, &info, &st), S_OK);
    EXPECT_EQ(st, TPHARDWARE_STATUS_OK) << c.name;
    EXPECT_EQ(info.Duplex, c.after) << c.name << " from " << c.before;
  }
}

// No text: nothing is read and nothing changes.
TEST_F(ScanCommand, ACustomizedEventWithoutANameChangesNothing) {
  auto hw = Create();
  info.Value = 0;
  info.Duplex = 0;
  _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
  EXPECT_EQ(hw->ScanCommand(TPSCAN_CUSTOMIZE_EVENT, &info, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(info.Duplex, 0);
}

TEST_F(ScanCommand, AUnitNumberNamesTheUnit) {
  auto hw = Create();
  // The order matters: 0 comes last and must take away the "#12" set before it. A number is added
  // after a space and "#", so 2 gives "Orbek Feedlark 5180 #2".
  const struct {
    std::int32_t number;
    const char16_t* name;
  } cases[] = {{2, u"Orbek Feedlark 5180 #2"}, {12, u"Orbek Feedlark 5180 #12"}, {0, u"Orbek Feedlark 5180"}};
  for (const auto& c : cases) {
    info.Value = c.number;
    _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
    ASSERT_EQ(hw->ScanCommand(TPSCAN_SET_FRIENDLY_NUMBER, &info, &st), S_OK);
    EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
    CComBSTR name;
    ASSERT_EQ(hw->get_FriendlyName(&name), S_OK);
    EXPECT_EQ(name.view(), std::u16string_view(c.name));
    EXPECT_EQ(Object(hw).UnitNumber(), c.number);
  }
  // Without a record nothing changes.
  info.Value = 2;
  ASSERT_EQ(hw->ScanCommand(TPSCAN_SET_FRIENDLY_NUMBER, &info, nullptr), S_OK);
  _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
  ASSERT_EQ(hw->ScanCommand(TPSCAN_SET_FRIENDLY_NUMBER, nullptr, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  CComBSTR name;
  ASSERT_EQ(hw->get_FriendlyName(&name), S_OK);
  EXPECT_EQ(name.view(), u"Orbek Feedlark 5180 #2");
}

// A command that works on the record fails without one, and touches nothing.
TEST_F(ScanCommand, ACommandThatNeedsTheRecordFailsWithoutIt) {
  for (_TPSCANCOMMAND cmd :
       {TPSCAN_CUSTOMIZE_EVENT, TPSCAN_GETMINWIDTH, TPSCAN_GETMINHEIGHT, TPSCAN_GETBORDERFILLSUPPORT}) {
    auto hw = Create();
    // Starts as OK, so the FAIL has to be written by the command. ScanCommand answers S_OK even
    // here; only the status tells of the failure.
    _TPSTATUS st = TPHARDWARE_STATUS_OK;
    EXPECT_EQ(hw->ScanCommand(cmd, nullptr, &st), S_OK);
    EXPECT_EQ(st, TPHARDWARE_STATUS_FAIL) << std::hex << cmd;
    EXPECT_TRUE(Wrapper().calls.empty()) << std::hex << cmd;
  }
}

// Opening and closing the source need no record: UNINITIALIZE without one lets the
// device go, and INITIALIZE without one opens it again.
TEST_F(ScanCommand, InitializeAndUninitializeWorkWithoutARecord) {
  auto hw = Opened();
  _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
  EXPECT_EQ(hw->ScanCommand(TPSCAN_UNINITIALIZE, nullptr, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(Wrapper().calls, Calls{"Close"});
  // A status other than OK shows that the answer comes from the wrapper's Open and is not fixed
  // for a call without a record.
  Wrapper().open = TPHARDWARE_STATUS_DRIVERBUSY;
  EXPECT_EQ(hw->ScanCommand(TPSCAN_INITIALIZE, nullptr, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_DRIVERBUSY);
  EXPECT_EQ(Wrapper().calls, (Calls{"Close", "Open"}));
}

TEST_F(ScanCommand, ConfigWorksOutTheLineAndAnswersAsTheWrapperDoes) {
  // CONFIG answers E_FAIL for a failure status and S_OK for one that only informs, such as
  // ADF_PAGE. The wrapper's exact status comes back in written, which for this step is not a count
  // of bytes.
  const struct {
    _TPSTATUS wrapper;
    HRESULT result;
  } outcomes[] = {
      {TPHARDWARE_STATUS_OK, S_OK},     {TPHARDWARE_STATUS_LAMPWARMUP, S_OK}, {TPHARDWARE_STATUS_PAPERJAM, E_FAIL},
      {TPHARDWARE_STATUS_FAIL, E_FAIL}, {TPHARDWARE_STATUS_ADF_PAGE, S_OK},
  };
  for (const auto& o : outcomes) {
    auto hw = Opened();
    Wrapper().config = o.wrapper;
    LONG written = -1;
    EXPECT_EQ(hw->Scan(TPSCAN_CONFIG, &info, 0, nullptr, &written), o.result) << std::hex << o.wrapper;
    EXPECT_EQ(static_cast<std::uint32_t>(written), static_cast<std::uint32_t>(o.wrapper));
    EXPECT_EQ(Wrapper().calls, Calls{"Config"});
  }
  // The extents are the far edges, not lengths: x from 100 to 1800 gives 1700 pixels, y from 50 to
  // 1050 gives 1000 lines. Type 4 has 24 bits a pixel, type 2 has 8, and 1, 16 and 32 have 1.
  // Bytes are rounded up to whole ones: 1700 x 24 / 8 = 5100, 1700 / 8 = 212.5 becomes 213, and 9
  // pixels of 1 bit take 2.
  const struct {
    std::int32_t dataType, xPos, xExtent, yPos, yExtent;
    std::int32_t pixelBits, widthPixels, widthBytes, lines;
  } records[] = {
      {4, 0, 1700, 0, 2200, 24, 1700, 5100, 2200},
      {2, 0, 1700, 0, 2200, 8, 1700, 1700, 2200},
      {1, 0, 1700, 0, 2200, 1, 1700, 213, 2200},
      {16, 0, 1700, 0, 2200, 1, 1700, 213, 2200},
      {32, 0, 1700, 0, 2200, 1, 1700, 213, 2200},
      {1, 100, 1800, 50, 1050, 1, 1700, 213, 1000},
      {4, 10, 13, 0, 1, 24, 3, 9, 1},
      {1, 0, 9, 0, 1, 1, 9, 2, 1},
  };
  for (const auto& r : records) {
    auto hw = Opened();
    info.DataType = r.dataType;
    // The window takes both positions first and then both extents, while the rows above pair them
    // by axis, so the order here differs from theirs.
    info.Window = {r.xPos, r.yPos, r.xExtent, r.yExtent};
    // A count left from an earlier job; CONFIG must set it back to 0.
    info.PagesScanned = 5;
    LONG written = -1;
    EXPECT_EQ(hw->Scan(TPSCAN_CONFIG, &info, 0, nullptr, &written), S_OK);
    EXPECT_EQ(info.PixelBits, r.pixelBits) << r.dataType;
    EXPECT_EQ(info.WidthPixels, r.widthPixels);
    EXPECT_EQ(info.WidthBytes, r.widthBytes) << r.dataType << " " << r.xExtent;
    EXPECT_EQ(info.Lines, r.lines);
    EXPECT_EQ(info.PagesScanned, 0);
  }
}

// The window's edges are the launcher's to choose: sizes are worked out without
// overflow, and a window whose size the record cannot hold is refused untouched.
TEST_F(ScanCommand, ConfigWorksOutSizesOfAnyWindowWithoutOverflow) {
  constexpr std::int32_t kMax = INT32_MAX;
  constexpr std::int32_t kMin = INT32_MIN;
  // The rows lie at the limits of 32 bits. 715827882 pixels of 24 bits are 2147483646 bytes and
  // just fit, one pixel more gives 2147483649 and does not. From -1 to INT32_MAX the width is
  // 2147483648, one too many. At 1 bit, (2147483647 + 7) / 8 gives 268435456, but the sum needs
  // more than 32 bits. The last row gives a height below INT32_MIN.
  const struct {
    std::int32_t dataType, xPos, xExtent, yPos, yExtent;
    bool taken;
    std::int32_t widthPixels, widthBytes, lines;
  } records[] = {
      {1, 0, kMax, 0, 2200, true, kMax, 268435456, 2200},
      {2, 0, kMax, 0, 2200, true, kMax, kMax, 2200},
      {4, 0, 715827882, 0, 1, true, 715827882, 2147483646, 1},
      {4, 0, 715827883, 0, 1, false, 0, 0, 0},
      {4, 0, 1000000000, 0, 2200, false, 0, 0, 0},
      {1, -1, kMax, 0, 2200, false, 0, 0, 0},
      {1, kMin, kMax, 0, 2200, false, 0, 0, 0},
      {1, 0, 1700, kMin, 1, false, 0, 0, 0},
      {1, 0, 1700, 1, kMin, false, 0, 0, 0},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(std::to_string(r.dataType) + " " + std::to_string(r.xPos) + ".." + std::to_string(r.xExtent) + " " +
                 std::to_string(r.yPos) + ".." + std::to_string(r.yExtent));
    auto hw = Opened();
    info.DataType = r.dataType;
    info.Window = {r.xPos, r.yPos, r.xExtent, r.yExtent};
    const _TPSCANINFO before = info;
    LONG written = -1;
    if (r.taken) {
      EXPECT_EQ(hw->Scan(TPSCAN_CONFIG, &info, 0, nullptr, &written), S_OK);
      EXPECT_EQ(info.WidthPixels, r.widthPixels);
      EXPECT_EQ(info.WidthBytes, r.widthBytes);
      EXPECT_EQ(info.Lines, r.lines);
      EXPECT_EQ(Wrapper().calls, Calls{"Config"});
    } else {
      EXPECT_EQ(hw->Scan(TPSCAN_CONFIG, &info, 0, nullptr, &written), E_FAIL);
      EXPECT_EQ(static_cast<std::uint32_t>(written), static_cast<std::uint32_t>(TPHARDWARE_STATUS_FAIL));
      // The refusal comes before anything is stored and before the wrapper is asked, so the
      // launcher keeps its record as it was and the source is not set up with half of the sizes.
      EXPECT_EQ(std::memcmp(&before, &info, sizeof info), 0);
      EXPECT_TRUE(Wrapper().calls.empty());
    }
  }
}

TEST_F(ScanCommand, StartBringsTheFirstData) {
  auto hw = Opened();
  // An entry stands for one answer of the wrapper's Read: the bytes delivered, the status, and
  // whether the page ended with them.
  Wrapper().reads = {{1024, TPHARDWARE_STATUS_OK, false}};
  LONG written = -1;
  EXPECT_EQ(hw->Scan(TPSCAN_START, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 1024);
  EXPECT_EQ(Wrapper().calls, (Calls{"Start", "Read"}));
  // The whole buffer is offered to one Read, which may fill less of it: 1024 of 4096 bytes here.
  // START does not go on reading to fill the rest.
  EXPECT_EQ(Wrapper().readSizes, std::vector<long>{sizeof buffer});
}

TEST_F(ScanCommand, AFailedStartReadsNothing) {
  auto hw = Opened();
  Wrapper().start = TPHARDWARE_STATUS_NODOCPRESENT;
  LONG written = -1;
  // The wrapper's status is itself the result of START, unlike CONFIG, which answers E_FAIL. The
  // count stays -1, so a caller has to look at the result before using it.
  EXPECT_EQ(hw->Scan(TPSCAN_START, &info, sizeof buffer, buffer, &written),
            static_cast<HRESULT>(TPHARDWARE_STATUS_NODOCPRESENT));
  EXPECT_EQ(written, -1);
  EXPECT_EQ(Wrapper().calls, Calls{"Start"});
}

// The last data of a page come with the end: the next transfer is the empty one.
TEST_F(ScanCommand, APageEndsOneTransferAfterItsLastData) {
  auto hw = Opened();
  // The second answer brings 100 bytes and the end of the page together. The caller takes a count
  // of 0 as the end, so the 100 bytes are handed over first and the end is kept for the next call.
  Wrapper().reads = {{4096, TPHARDWARE_STATUS_OK, false}, {100, TPHARDWARE_STATUS_OK, true}};
  LONG written = -1;
  ASSERT_EQ(hw->Scan(TPSCAN_START, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 4096);
  ASSERT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 100);
  ASSERT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(Wrapper().calls, (Calls{"Start", "Read", "Read"}));  // the empty transfer asks nothing
  ASSERT_EQ(hw->Scan(TPSCAN_FINISH, &info, 0, nullptr, &written), S_OK);
  EXPECT_EQ(written, 0);
}

TEST_F(ScanCommand, AnEndWithoutDataEndsThePageAtOnce) {
  auto hw = Opened();
  // Here the end comes with 0 bytes, so that transfer already is the empty one and nothing is kept
  // back. The third call must read again and bring 7; an end remembered by mistake would give 0.
  Wrapper().reads = {
      {512, TPHARDWARE_STATUS_OK, false}, {0, TPHARDWARE_STATUS_OK, true}, {7, TPHARDWARE_STATUS_OK, false}};
  LONG written = -1;
  ASSERT_EQ(hw->Scan(TPSCAN_START, &info, sizeof buffer, buffer, &written), S_OK);
  ASSERT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 0);
  ASSERT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 7);  // no empty transfer was owed
}

// A pending page end is dropped by the next page's steps.
TEST_F(ScanCommand, TheNextPageDropsAPendingEnd) {
  for (_TPSCANCOMMAND step : {TPSCAN_CONFIG, TPSCAN_START, TPSCAN_FINISH}) {
    auto hw = Opened();
    Wrapper().reads = {{100, TPHARDWARE_STATUS_OK, true}};
    LONG written = -1;
    ASSERT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written), S_OK);
    EXPECT_EQ(written, 100);
    // Replaces the queued answers. START takes the first one itself, so the SCAN after it gets 33.
    // CONFIG and FINISH read nothing, and the SCAN gets 5. A pending end that survived would give
    // 0 in each case.
    Wrapper().reads = {{5, TPHARDWARE_STATUS_OK, false}, {33, TPHARDWARE_STATUS_OK, false}};
    hw->Scan(step, &info, sizeof buffer, buffer, &written);
    ASSERT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written), S_OK);
    EXPECT_EQ(written, step == TPSCAN_START ? 33 : 5) << std::hex << step;  // read, not the owed empty transfer
  }
}

TEST_F(ScanCommand, AFailedTransferIsTheResultAndTheLastStatus) {
  auto hw = Opened();
  Wrapper().reads = {{200, TPHARDWARE_STATUS_BACKSIDE, false}, {0, TPHARDWARE_STATUS_PAPERJAM, true}};
  LONG written = -1;
  // Sets the kept status to 0 with a command that succeeds, so that the check after the first
  // transfer does not depend on what Opened left.
  ASSERT_EQ(hw->ScanCommand(TPSCAN_GETMINWIDTH, &info, nullptr), S_OK);
  ASSERT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written), S_OK);
  EXPECT_EQ(written, 200);
  LONG error = -1;
  CComBSTR text;
  hw->GetLastError(&error, &text);
  EXPECT_EQ(error, 0);  // the back side is no failure
  // A failing read status becomes the result unchanged and is also kept for GetLastError, whereas
  // the status BACKSIDE above gave S_OK and left the kept value at 0.
  EXPECT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written),
            static_cast<HRESULT>(TPHARDWARE_STATUS_PAPERJAM));
  EXPECT_EQ(written, 0);
  hw->GetLastError(&error, &text);
  EXPECT_EQ(static_cast<std::uint32_t>(error), 0xC0000005u);
}

TEST_F(ScanCommand, FinishReportsASkewSeenWhileScanning) {
  // A skew seen during the scan replaces a plain FAIL of the finish, as it is the more exact
  // reason. When the finish is OK the skew is not reported. A paper jam is not carried over in
  // this way, and a finish status without an earlier skew is passed on as it is.
  const struct {
    _TPSTATUS duringScan, finish;
    HRESULT result;
  } cases[] = {
      {TPHARDWARE_STATUS_DOCSKEW, TPHARDWARE_STATUS_FAIL, static_cast<HRESULT>(TPHARDWARE_STATUS_DOCSKEW)},
      {TPHARDWARE_STATUS_DOCSKEW, TPHARDWARE_STATUS_OK, S_OK},
      {TPHARDWARE_STATUS_PAPERJAM, TPHARDWARE_STATUS_FAIL, static_cast<HRESULT>(TPHARDWARE_STATUS_FAIL)},
      {TPHARDWARE_STATUS_OK, TPHARDWARE_STATUS_DOUBLE_FEED, static_cast<HRESULT>(TPHARDWARE_STATUS_DOUBLE_FEED)},
  };
  for (const auto& c : cases) {
    auto hw = Opened();
    Wrapper().reads = {{0, c.duringScan, true}};
    Wrapper().finish = c.finish;
    LONG written = -1;
    hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written);
    // Set so that the reset to 0 can be seen; FINISH clears the count whether it succeeds or
    // fails.
    info.LinesScanned = 99;
    EXPECT_EQ(hw->Scan(TPSCAN_FINISH, &info, 0, nullptr, &written), c.result) << std::hex << c.duringScan;
    EXPECT_EQ(written, 0);
    EXPECT_EQ(info.LinesScanned, 0);
  }
}

TEST_F(ScanCommand, TheSkewIsForgottenAtTheNextConfig) {
  auto hw = Opened();
  Wrapper().reads = {{0, TPHARDWARE_STATUS_DOCSKEW, true}};
  Wrapper().finish = TPHARDWARE_STATUS_FAIL;
  LONG written = -1;
  hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written);
  // The skew belongs to one page. Without the reset in CONFIG, the FINISH below would answer
  // DOCSKEW for a page that had none.
  hw->Scan(TPSCAN_CONFIG, &info, 0, nullptr, &written);
  EXPECT_EQ(hw->Scan(TPSCAN_FINISH, &info, 0, nullptr, &written), static_cast<HRESULT>(TPHARDWARE_STATUS_FAIL));
}

TEST_F(ScanCommand, OtherStepsDoNothing) {
  auto hw = Opened();
  LONG written = -1;
  // These values belong to ScanCommand or are not handled as steps. Scan answers S_OK, leaves the
  // count at -1 and does not open or cancel anything, so INITIALIZE has to be sent through
  // ScanCommand.
  for (_TPSCANCOMMAND cmd : {TPSCAN_INITIALIZE, TPSCAN_GETADFSTATUS, TPSCAN_CANCELSCAN, TPSCAN_CALIBRATE})
    EXPECT_EQ(hw->Scan(cmd, &info, sizeof buffer, buffer, &written), S_OK) << std::hex << cmd;
  EXPECT_EQ(written, -1);
  EXPECT_TRUE(Wrapper().calls.empty());
}

// Before a source was opened, the scan steps fail without reaching anything.
TEST_F(ScanCommand, StepsBeforeInitializeFail) {
  auto hw = Create();
  LONG written = -1;
  // CONFIG differs from the other steps here as well: E_FAIL is the result and the status goes to
  // written, while START, SCAN and FINISH return the status as their result.
  EXPECT_EQ(hw->Scan(TPSCAN_CONFIG, &info, 0, nullptr, &written), E_FAIL);
  EXPECT_EQ(static_cast<std::uint32_t>(written), 0xC0000000u);
  EXPECT_EQ(hw->Scan(TPSCAN_START, &info, sizeof buffer, buffer, &written),
            static_cast<HRESULT>(TPHARDWARE_STATUS_FAIL));
  EXPECT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, &written),
            static_cast<HRESULT>(TPHARDWARE_STATUS_FAIL));
  EXPECT_EQ(hw->Scan(TPSCAN_FINISH, &info, 0, nullptr, &written), static_cast<HRESULT>(TPHARDWARE_STATUS_FAIL));
  _TPSTATUS st = TPHARDWARE_STATUS_FAIL;
  // Cancelling with nothing open is no error: the status becomes OK although there is no wrapper
  // to ask.
  EXPECT_EQ(hw->ScanCommand(TPSCAN_CANCELSCAN, &info, &st), S_OK);
  EXPECT_EQ(st, TPHARDWARE_STATUS_OK);
  EXPECT_EQ(Wrapper().calls, Calls{});
}

TEST_F(ScanCommand, StepsRefuseMissingRecordsAndBuffers) {
  auto hw = Opened();
  LONG written = -1;
  // The record is checked in each of the four steps, before the wrapper is used.
  for (_TPSCANCOMMAND cmd : {TPSCAN_CONFIG, TPSCAN_START, TPSCAN_SCAN, TPSCAN_FINISH})
    EXPECT_EQ(hw->Scan(cmd, nullptr, sizeof buffer, buffer, &written), E_POINTER) << std::hex << cmd;
  // Only the two steps that transfer data need a buffer; CONFIG and FINISH are called with null
  // and size 0 elsewhere. For START this is found before the source is started, so a refused call
  // leaves no page begun.
  EXPECT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, nullptr, &written), E_POINTER);
  EXPECT_EQ(hw->Scan(TPSCAN_START, &info, sizeof buffer, nullptr, &written), E_POINTER);
  EXPECT_EQ(written, -1);
  EXPECT_TRUE(Wrapper().calls.empty());
  // Without a place for the count the step still runs.
  Wrapper().reads = {{10, TPHARDWARE_STATUS_OK, false}};
  EXPECT_EQ(hw->Scan(TPSCAN_SCAN, &info, sizeof buffer, buffer, nullptr), S_OK);
  EXPECT_EQ(Wrapper().calls, Calls{"Read"});
}

}  // namespace
