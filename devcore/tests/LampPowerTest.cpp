// The lamp, power, accessory, sensor, panel and button operations on a scripted
// transport: the command block and data of each, the lamp's warm-up kept for its time on a
// test clock, the job guard and the duplex rear side, the feeder status with its
// accessories, the settings kept for feeder pages, and the caller's buffers.
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/scanner/DeviceCommand.h"
#include "devcore/tests/ScriptedScanner.h"
#include "devcore/tests/TransportFixture.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// A READ(10) or SEND(10) block: data type, qualifier, length.
Bytes Read10(BYTE type, WORD qualifier, DWORD length) { return DataBlock(0x28, type, qualifier, length); }
Bytes Send10(BYTE type, WORD qualifier, DWORD length) { return DataBlock(0x2A, type, qualifier, length); }

// Seconds the lamp code sees as the present time. It starts far above zero because a scanner that
// has seen no warming lamp logs its kept light time as 0: 1000 - 0 is well past the 8 second
// warm-up, so the first status goes to the device.
std::atomic<ULONGLONG> gTestSeconds{1000};
// A plain function over a global, since the clock hook takes a function pointer and a capturing
// lambda would not convert to one.
ULONGLONG TestSeconds() { return gTestSeconds.load(); }

// Fixture that puts the lamp code on the test clock. The clock and the warm-up time are globals
// that outlive a test, so they are set on the way in and put back on the way out.
class LampPower : public ScriptedScannerTest {
 protected:
  void SetUp() override {
    ScriptedScannerTest::SetUp();
    gTestSeconds = 1000;
    SetLampClockForTesting(&TestSeconds);
  }
  // Undoes the process-wide settings, including the warm-up time that one test shortens to 1, so
  // that no later test in this program inherits them.
  void TearDown() override {
    SetLampClockForTesting(nullptr);
    gLampWarmUpTime = kDefaultLampWarmUpTime;
    ScriptedScannerTest::TearDown();
  }
  ::InquiryData& Data() { return scanner->Data(); }
  // A new scanner object in place of the test's.
  void Fresh() {
    // The old scanner is destroyed before the new one is built. With the assignment alone, both
    // would exist for a moment on the same transport and under the same device name.
    scanner.reset();
    scanner = std::make_unique<ScriptedScanner>(&io, "scripted scanner");
  }
  BYTE LightStatus() {
    // 0xEE is none of the statuses the tests expect, so a call that reports success without
    // writing its byte shows up in the comparison.
    BYTE status = 0xEE;
    EXPECT_TRUE(scanner->Get_Light_Status(&status)) << "status " << gErrorCode.load();
    return status;
  }
  // Reads the feeder status, checking that the call succeeds or fails as `expected`. The byte is
  // returned in both cases, so tests can also check what a failing call leaves in it.
  BYTE AdfStatus(bool expected = true) {
    BYTE status = 0xEE;
    EXPECT_EQ(scanner->Get_ADF_Status(&status) != 0, expected) << "status " << gErrorCode.load();
    return status;
  }
};

const Bytes kReadLamp = Read10(0xA0, 0x0A0D, 1);

// ---- one command each ----------------------------------------------------------------------

TEST_F(LampPower, EachSettingGoesOutAsItsSendWithItsData) {
  struct Row {
    const char* what;
    BOOL (*run)(CScanner&);
    Bytes block;
    Bytes data;
  };
  // Two-byte times travel high byte first: 0x1234 goes out as 12 34, and 240 (0x00F0) as 00 F0.
  // The LED number takes the first of eight bytes and the rest are zero.
  const Row rows[] = {
      {"lamp on", [](CScanner& s) { return s.Lamp_On(1); }, Send10(0xA0, 0, 1), {0x01}},
      {"lamp off", [](CScanner& s) { return s.Lamp_On(0); }, Send10(0xA0, 0, 1), {0x00}},
      {"power save", [](CScanner& s) { return s.Set_Power_Save_Time(0x1234); }, Send10(0xA2, 0, 2), {0x12, 0x34}},
      {"power off", [](CScanner& s) { return s.Send_Power_Off_Time(240); }, Send10(0xA9, 0, 2), {0x00, 0xF0}},
      {"LED", [](CScanner& s) { return s.Set_LED_Number(7); }, Send10(0xA4, 0, 8), {7, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    // Emptied for each row, so that call 0 is this row's command and the count shows that it sent
    // exactly one.
    io.calls.clear();
    EXPECT_TRUE(row.run(*scanner)) << row.what;
    ASSERT_EQ(io.calls.size(), 1u) << row.what;
    EXPECT_EQ(io.calls[0].block, row.block) << row.what;
    EXPECT_EQ(io.calls[0].dataOut, row.data) << row.what;
  }
  EXPECT_TRUE(Logged("CScanner::Lamp_On(1)"));
  EXPECT_TRUE(Logged("CScanner::Lamp_On out=1"));
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);  // every command left the device
}

TEST_F(LampPower, TheLedNumberIsByteSixOfItsStatus) {
  // The value 9 stands only at index 6 of the sixteen bytes; reading a neighbour by mistake would
  // give 6 or 8.
  io.answers = {Bytes{1, 2, 3, 4, 5, 6, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
  BYTE number = 0;
  EXPECT_TRUE(scanner->Get_LED_Number(&number));
  EXPECT_EQ(number, 9);
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{Read10(0xA1, 0, 16)});
  EXPECT_TRUE(Logged("CScanner::Get_LED_Number out=1, *pbyLEDnumber=9"));
}

TEST_F(LampPower, AFailedCommandKeepsTheTransportsStatus) {
  io.results = {false};
  EXPECT_FALSE(scanner->Lamp_On(1));
  EXPECT_EQ(gErrorCode.load(), 154u);
  EXPECT_TRUE(Logged("CScanner::Lamp_On out=0"));
  // A scripted result serves one transfer, so the second failure needs its own.
  io.results = {false};
  BYTE number = 0x5A;
  EXPECT_FALSE(scanner->Get_LED_Number(&number));
  // A failed read leaves the caller's byte as it was.
  EXPECT_EQ(number, 0x5A);
}

TEST_F(LampPower, WithoutATransportOrABufferNothingIsSent) {
  BYTE b = 0;
  EXPECT_FALSE(scanner->Get_LED_Number(nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_FALSE(scanner->Get_Light_Status(nullptr));
  EXPECT_FALSE(scanner->Get_ADF_Status(nullptr));
  scanner->DropTransport();
  // Type 0x04 takes Get_ADF_Status on to the device. A feederless type is answered with success
  // and no command, which would hide the lack of a transport.
  Data().ScannerType = 0x04;
  // The braced list runs all seven calls, left to right, before the first check; the status tested
  // after the loop is the one left when they have all finished.
  for (BOOL result : {scanner->Lamp_On(1), scanner->Set_Power_Save_Time(1), scanner->Send_Power_Off_Time(1),
                      scanner->Set_LED_Number(1), scanner->Get_LED_Number(&b), scanner->Get_Light_Status(&b),
                      scanner->Get_ADF_Status(&b)}) {
    EXPECT_FALSE(result);
  }
  EXPECT_EQ(gErrorCode.load(), 129u);
  EXPECT_TRUE(io.calls.empty());
}

// ---- the device lock -------------------------------------------------------------------

TEST_F(LampPower, WhileAScanJobHoldsTheDeviceEveryCommandIsRefusedWith150) {
  // The accessories bit and the feeder type are set because, without them, those two calls may
  // succeed with no command and would never reach the refusal tested here.
  Data().AbilityEx4 = 0x80;
  Data().ScannerType = 0x04;
  gCtrlState = CTRL_JOB;
  BYTE b[16] = {};
  struct Row {
    const char* what;
    BOOL result;
  };
  // The commands run while this array is being filled, all of them under CTRL_JOB; the loop below
  // only looks at their results.
  const Row rows[] = {
      {"lamp", scanner->Lamp_On(1)},
      {"power save", scanner->Set_Power_Save_Time(15)},
      {"power off", scanner->Send_Power_Off_Time(240)},
      {"set LED", scanner->Set_LED_Number(1)},
      {"get LED", scanner->Get_LED_Number(b)},
      {"light status", scanner->Get_Light_Status(b)},
      {"accessories", scanner->Detect_Other_Accessories(b, 8)},
      {"feeder status", scanner->Get_ADF_Status(b)},
  };
  for (const Row& row : rows) EXPECT_FALSE(row.result) << row.what;
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_TRUE(io.calls.empty());
  // A refused command must not release the device: the job's state is still in place after eight
  // refusals.
  EXPECT_EQ(gCtrlState.load(), CTRL_JOB);
}

TEST_F(LampPower, WithTheDeviceHeldElsewhereEveryCommandFailsWith150AfterTheWait) {
  // A second access object under the scanner's own device name, standing in for another holder of
  // the same device.
  AccessCtrlObject other;
  ASSERT_TRUE(InitialAccessCtrl(&other, "scripted scanner"));
  ASSERT_TRUE(AccessCtrl(&other, "Elsewhere", CTRL_COMMAND, false));
  // Preset to success, so a call that never stored its result fails the check below.
  BOOL results[4] = {1, 1, 1, 1};
  DWORD status = 0;
  // The commands run on a thread other than the one holding the access. Joining at once lets this
  // thread read the results and the status without further locking.
  std::thread([&] {
    BYTE b = 0;
    results[0] = scanner->Lamp_On(1);
    results[1] = scanner->Set_Power_Save_Time(1);
    results[2] = scanner->Get_LED_Number(&b);
    results[3] = scanner->Get_Light_Status(&b);
    status = gErrorCode.load();
  }).join();
  for (BOOL r : results) EXPECT_FALSE(r);
  EXPECT_EQ(status, 150u);
  EXPECT_TRUE(io.calls.empty());
  // Access is given back on the thread that took it, before the object itself is released.
  AccessCtrl(&other, "Elsewhere", CTRL_IDLE, true);
  ReleaseAccessCtrl(&other);
}

// ---- the lamp's status -------------------------------------------------------------------

TEST_F(LampPower, TheLampStatusIsReadFromTheDevice) {
  io.answers = {Bytes{1}};
  EXPECT_EQ(LightStatus(), 1);
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{kReadLamp});
  EXPECT_TRUE(Logged("GetLightTime=0, Current=1000"));
  EXPECT_TRUE(Logged("CScanner::Get_Light_Status out, status=1"));
}

TEST_F(LampPower, AWarmingLampIsReportedWithoutAskingTheDeviceUntilItsWarmUpTimeHasPassed) {
  ASSERT_EQ(gLampWarmUpTime.load(), 8u);  // this product's engine family
  io.answers = {Bytes{2}};
  EXPECT_EQ(LightStatus(), 2);
  ASSERT_EQ(io.calls.size(), 1u);
  // Seven of the eight seconds since 1000 have passed, so the kept 2 is returned. No answer is
  // scripted for this call.
  gTestSeconds = 1007;
  EXPECT_EQ(LightStatus(), 2);
  EXPECT_EQ(io.calls.size(), 1u);  // from the kept warm-up
  EXPECT_TRUE(Logged("GetLightTime=1000, Current=1007"));
  // 1008 - 1000 is exactly the warm-up time, and that already counts as passed: the device is
  // asked again.
  gTestSeconds = 1008;
  io.answers = {Bytes{1}};
  EXPECT_EQ(LightStatus(), 1);
  EXPECT_EQ(io.calls.size(), 2u);
  // Ready: the next call asks the device again.
  io.answers = {Bytes{1}};
  EXPECT_EQ(LightStatus(), 1);
  EXPECT_EQ(io.calls.size(), 3u);
}

TEST_F(LampPower, AStillWarmingLampStartsTheWarmUpTimeAgain) {
  // The second 2, read at 1008, becomes the new start. At 1015 only 7 seconds have passed since
  // then, though 15 since the first reading, so the third call sends no command.
  io.answers = {Bytes{2}, Bytes{2}};
  LightStatus();
  gTestSeconds = 1008;
  EXPECT_EQ(LightStatus(), 2);
  gTestSeconds = 1015;
  EXPECT_EQ(LightStatus(), 2);
  EXPECT_EQ(io.calls.size(), 2u);
}

TEST_F(LampPower, AShorterWarmUpTimeAsksTheDeviceSooner) {
  // With one second kept, 1001 - 1000 reaches the limit; under the default of 8 this call would
  // still have returned 2 from the kept warm-up.
  gLampWarmUpTime = 1;
  io.answers = {Bytes{2}, Bytes{1}};
  LightStatus();
  gTestSeconds = 1001;
  EXPECT_EQ(LightStatus(), 1);
  EXPECT_EQ(io.calls.size(), 2u);
}

TEST_F(LampPower, AFailedStatusReadKeepsTheWarmUp) {
  io.answers = {Bytes{2}};
  LightStatus();
  // Ten seconds on, the device is asked again and the read fails. Had the failure started a new
  // warm-up at 1010, the call at 1011 would return 2 without a command instead of the device's 1.
  gTestSeconds = 1010;
  io.results = {false};
  BYTE status = 0;
  EXPECT_FALSE(scanner->Get_Light_Status(&status));
  EXPECT_EQ(gErrorCode.load(), 154u);
  gTestSeconds = 1011;
  io.answers = {Bytes{1}};
  EXPECT_EQ(LightStatus(), 1);
}

// ---- the job guard and the duplex rear side ------------------------------------------------

struct JobState {
  const char* what;
  // Whether the application has a job open, and whether the driver's reading thread is at work.
  // The second alone is enough for the guard.
  DWORD apJob, driverJob;
  // The application's page and the reader's page. The application's is -2 before its first page,
  // which does not count as being behind the reader.
  LONG apPage, ioPage;
  BYTE scanMethod;
  WORD extScanParam;
  bool guarded;  // a fixed answer instead of the device's
};
// Three cases hold the guard: the reader works; the application's page is behind the reader's (0
// against 1, but not 1 against 1); or a duplex scan, method 4, is at page 1, where page 2 is free
// again. Both bits of 0x8800 in the extended parameter lift the duplex case, while 0x0800 alone
// does not.
const JobState kJobStates[] = {
    {"no job", 0, 0, -2, 0, 0, 0, false},
    {"the reading thread works", 0, 1, -2, 0, 0, 0, true},
    {"a page already read", 1, 0, 0, 1, 1, 0, true},
    {"the application ahead of the reader", 1, 0, 1, 1, 1, 0, false},
    {"an open job before its first page", 1, 0, -2, 0, 1, 0, false},
    {"the duplex rear side", 1, 0, 1, 1, 4, 0, true},
    {"the duplex front side", 1, 0, 2, 2, 4, 0, false},
    {"the duplex rear side taken with its front", 1, 0, 1, 1, 4, 0x8800, false},
    {"the duplex rear side with one of the two bits", 1, 0, 1, 1, 4, 0x0800, true},
};

// Puts the scanner in each job state and reads a status: the fixed 1 without a command
// where the guard holds, else the device's 0.
void ExpectGuardedStatus(ScriptedScanner& scanner, ScriptedDevice& io, const std::function<BYTE()>& status) {
  // One scanner goes through all the states, so each row sets every field the guard looks at.
  for (const JobState& s : kJobStates) {
    scanner.SetJob(s.apJob, s.driverJob, s.apPage, s.ioPage);
    scanner.APParam().ScanMethod = s.scanMethod;
    scanner.APParam().ExtScanParam = s.extScanParam;
    io.calls.clear();
    // Replaced for each state, since a guarded one leaves its answer unused. A status of 0 also
    // starts no warm-up, which would otherwise answer the following states without a command.
    io.answers = {Bytes{0}};
    EXPECT_EQ(status(), s.guarded ? 1 : 0) << s.what;
    EXPECT_EQ(io.calls.size(), s.guarded ? 0u : 1u) << s.what;
  }
}

TEST_F(LampPower, InsideAJobAndOnADuplexRearSideTheLampIsReportedReady) {
  ExpectGuardedStatus(*scanner, io, [this] { return LightStatus(); });
  EXPECT_TRUE(Logged("Get_Light_Status --- bInDriverJobState=1, bInAPJobState=0, return TRUE"));
  EXPECT_TRUE(Logged("Get_Light_Status --- duplex, return TRUE"));
}

TEST_F(LampPower, InsideAJobAndOnADuplexRearSideTheFeederIsReportedReady) {
  Data().ScannerType = 0x04;
  ExpectGuardedStatus(*scanner, io, [this] { return AdfStatus(); });
  EXPECT_TRUE(Logged("Get_ADF_Status --- bInDriverJobState=1, bInAPJobState=0, return TRUE"));
  EXPECT_TRUE(Logged("Get_ADF_Status --- duplex, return TRUE"));
}

TEST_F(LampPower, TheStripColourAndTheScanLengthStayUntouchedInsideAJob) {
  for (const JobState& s : kJobStates) {
    // A new scanner for each state, because a strip colour or tuning kept in an earlier row would
    // look like one kept in this row.
    Fresh();
    // 0x06 joins the two abilities needed: 0x02 for switching strips and 0x04 for tuning portions
    // 0 and 1.
    Data().AbilityEx5 = 0x06;
    scanner->SetJob(s.apJob, s.driverJob, s.apPage, s.ioPage);
    // Tuning is kept only for feeder scans, so method 0 becomes 1; otherwise the row without a job
    // would keep nothing for a reason other than the guard.
    scanner->APParam().ScanMethod = s.scanMethod == 0 ? 1 : s.scanMethod;
    scanner->APParam().ExtScanParam = s.extScanParam;
    // Both calls return TRUE even when they keep nothing, so only the kept values below tell a
    // guarded state from a free one.
    EXPECT_TRUE(scanner->Switch_Strip(3));
    EXPECT_TRUE(scanner->Tune_Scan_Length(7, 100, 1));
    EXPECT_EQ(scanner->StripColor(), s.guarded ? 0 : 3) << s.what;
    EXPECT_EQ(scanner->Tune(0).wDirection, s.guarded ? 0 : 7) << s.what;
  }
  EXPECT_TRUE(Logged("SwitchStrip --- InDriverJobState=1, bInAPJobState=0, return TRUE"));
  EXPECT_TRUE(Logged("Switch_Strip --- duplex, return TRUE"));
  EXPECT_TRUE(Logged("TuneScanLen --- bInDriverJobState=1, bInAPJobState=0, return TRUE"));
  EXPECT_TRUE(Logged("TuneScanLen --- duplex, return TRUE"));
}

// ---- accessories and the feeder --------------------------------------------------------------

TEST_F(LampPower, OtherAccessoriesAreReadOnlyWhenTheDeviceOffersTheirStatus) {
  // Filled with 0xAB to show that the zeros are written by the call, even though it asks the
  // device nothing.
  Bytes b(8, 0xAB);
  EXPECT_TRUE(scanner->Detect_Other_Accessories(b.data(), 8));
  EXPECT_EQ(b, Bytes(8, 0));
  EXPECT_TRUE(io.calls.empty());
}

TEST_F(LampPower, OtherAccessoriesGiveBitZeroOfTheFirstTwoStatusBytes) {
  Data().AbilityEx4 = 0x80;
  struct Row {
    WORD length;
    DWORD read;
    Bytes expected;  // the caller's buffer of length + 2 bytes afterwards
  };
  // The command asks for the caller's length, but never more than 8 bytes. 0xFF and 0x03 are both
  // reduced to bit zero, giving 01 01; the rest of the caller's length is zeroed whatever the
  // device sent, and for 12 that includes the four bytes beyond the answer.
  const Row rows[] = {
      {2, 2, {0x01, 0x01, 0xAB, 0xAB}},
      {1, 1, {0x01, 0xAB, 0xAB}},  // the second byte is beyond the caller's buffer
      {8, 8, {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0xAB, 0xAB}},
      {12, 8, {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xAB}},
  };
  for (const Row& row : rows) {
    io.calls.clear();
    io.answers = {Bytes{0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    // Two bytes more than the call is told of, so a write past the caller's length changes an
    // 0xAB.
    Bytes b(row.length + 2u, 0xAB);
    EXPECT_TRUE(scanner->Detect_Other_Accessories(b.data(), row.length)) << row.length;
    EXPECT_EQ(b, row.expected) << row.length;
    EXPECT_EQ(io.Blocks(), std::vector<Bytes>{Read10(0x64, 0x0A0D, row.read)}) << row.length;
  }
  // A null buffer is accepted when its length is zero; with a length of 2 it is refused with 116.
  EXPECT_TRUE(scanner->Detect_Other_Accessories(nullptr, 0));
  EXPECT_FALSE(scanner->Detect_Other_Accessories(nullptr, 2));
  EXPECT_EQ(gErrorCode.load(), 116u);
}

TEST_F(LampPower, AFeederlessDeviceReportsNoPaperWithoutAsking) {
  Data().ScannerType = 0x03;
  EXPECT_EQ(AdfStatus(), 0);
  EXPECT_TRUE(io.calls.empty());
}

TEST_F(LampPower, TheFeederStatusIsTheMediaCheck) {
  Data().ScannerType = 0x04;
  io.answers = {Bytes{0x01}};
  EXPECT_EQ(AdfStatus(), 1);
  EXPECT_EQ(io.Blocks(), (std::vector<Bytes>{{0x08, 0, 0, 0, 0x01, 0}}));
  EXPECT_TRUE(Logged("CScanner::Get_ADF_Status, pStatus=1, out=1"));
}

TEST_F(LampPower, ATwoByteMediaCheckFillsOnlyTheCallersByte) {
  Data().ScannerType = 0x04;
  // The flag raises the length in the command block to 2, while callers still pass room for a
  // single byte. The second answered byte, 0x20, must therefore be dropped.
  scanner->MutableFlags().bMediaCheckRead2Bytes = 1;
  io.answers = {Bytes{0x01, 0x20}};
  BYTE status[2] = {0xEE, 0xEE};
  EXPECT_TRUE(scanner->Get_ADF_Status(status));
  EXPECT_EQ(status[0], 0x01);
  EXPECT_EQ(status[1], 0xEE);
  EXPECT_EQ(io.Blocks(), (std::vector<Bytes>{{0x08, 0, 0, 0, 0x02, 0}}));
}

TEST_F(LampPower, AFeederTheAccessoriesDoNotReportIsMissingUnlessOptional) {
  Data().ScannerType = 0x04;
  Data().AbilityEx4 = 0x80;
  const Bytes accessories = Read10(0x64, 0x0A0D, 8);
  const Bytes mediaCheck = {0x08, 0, 0, 0, 0x01, 0};

  // The accessories come first; with bit zero set the feeder is there and the media check follows.
  io.answers = {Bytes{0x01}, Bytes{0x01}};
  EXPECT_EQ(AdfStatus(), 1);
  EXPECT_EQ(io.Blocks(), (std::vector<Bytes>{accessories, mediaCheck}));

  // Bit zero clear means no feeder: the call fails with 188 and the media check is not sent.
  io.calls.clear();
  io.answers = {Bytes{0x00}};
  EXPECT_EQ(AdfStatus(false), 0);
  EXPECT_EQ(gErrorCode.load(), 188u);
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{accessories});

  io.calls.clear();
  // Cleared because 188 still stands from the step above. An optional feeder that is absent gives
  // success with status 0 and must set no error.
  gErrorCode = 0;
  scanner->MutableFlags().bADFIsOptional = 1;
  io.answers = {Bytes{0x00}};
  EXPECT_EQ(AdfStatus(), 0);
  EXPECT_EQ(gErrorCode.load(), 0u);
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{accessories});

  // The optional flag is still on: it excuses an absent feeder, but not a failed read of the
  // accessories.
  io.calls.clear();
  io.results = {false};
  EXPECT_EQ(AdfStatus(false), 0);
  EXPECT_EQ(gErrorCode.load(), 154u);
  EXPECT_TRUE(Logged("Get_ADF_Status.Read accessories error = 154"));
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{accessories});
}

// ---- intelligent multifeed and ultrasonic data ---------------------------------------------

TEST_F(LampPower, MultifeedDataIsMovedOnlyWhenTheDeviceOffersIt) {
  std::vector<DWORD> data = {0x11223344, 0x55667788};
  // The first argument chooses the direction, 1 to send and 0 to read. The length is in bytes, so
  // 8 covers the two DWORDs.
  EXPECT_TRUE(scanner->Manage_Intelligent_MultiFeed_Data(1, 8, data.data()));
  EXPECT_TRUE(scanner->Reset_Intelligent_MultiFeed_Data());
  EXPECT_TRUE(io.calls.empty());

  Data().AbilityEx9 = 0x80;
  EXPECT_TRUE(scanner->Manage_Intelligent_MultiFeed_Data(1, 8, data.data()));
  io.answers = {Bytes{1, 2, 3, 4, 5, 6, 7, 8}};
  std::vector<DWORD> back(2, 0);
  EXPECT_TRUE(scanner->Manage_Intelligent_MultiFeed_Data(0, 8, back.data()));
  EXPECT_TRUE(scanner->Reset_Intelligent_MultiFeed_Data());
  ASSERT_EQ(io.calls.size(), 3u);
  EXPECT_EQ(io.calls[0].block, Send10(0x8D, 0x0A0D, 8));
  Bytes sent(8);
  // The DWORDs are compared as they lie in memory: they go out without any change of byte order.
  std::memcpy(sent.data(), data.data(), 8);
  EXPECT_EQ(io.calls[0].dataOut, sent);
  EXPECT_EQ(io.calls[1].block, Read10(0x8D, 0x0A0D, 8));
  EXPECT_EQ(std::memcmp(back.data(), Bytes{1, 2, 3, 4, 5, 6, 7, 8}.data(), 8), 0);
  // A reset is a send of its own data type, 0xA5, with eight zero bytes, not a send of zeroed
  // multifeed data under 0x8D.
  EXPECT_EQ(io.calls[2].block, Send10(0xA5, 0x0A0D, 8));
  EXPECT_EQ(io.calls[2].dataOut, Bytes(8, 0));
}

TEST_F(LampPower, UltrasonicRawDataIsReadOnlyWhenTheDeviceOffersIt) {
  Bytes b(32, 0xAB);
  EXPECT_TRUE(scanner->Read_UltraSonic_Raw_Data(b.data(), 32));
  EXPECT_TRUE(io.calls.empty());
  Data().AbilityEx7 = 0x01;
  io.answers = {Bytes(32, 0x5C)};
  EXPECT_TRUE(scanner->Read_UltraSonic_Raw_Data(b.data(), 32));
  EXPECT_EQ(b, Bytes(32, 0x5C));
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{Read10(0x9C, 0x0A0D, 32)});
  EXPECT_TRUE(Logged("CScanner::Read_UltraSonic_Raw_Data = 1"));
}

TEST_F(LampPower, SensorDataBeyondTheCommandsLengthFieldOrWithoutABufferIsRefused) {
  // Both abilities are offered, because a device without them gets success and no command, and the
  // bad arguments would go unnoticed.
  Data().AbilityEx7 = 0x01;
  Data().AbilityEx9 = 0x80;
  BYTE b[4] = {};
  // The block's length field has three bytes, so 0xFFFFFF is the largest it can carry and
  // 0x1000000 would be cut to 0. The refusal must also come before any write, as the buffer has
  // only 4 bytes.
  const BOOL results[] = {
      scanner->Read_UltraSonic_Raw_Data(b, 0x1000000),
      scanner->Manage_Intelligent_MultiFeed_Data(0, 0x1000000, reinterpret_cast<DWORD*>(b)),
      scanner->Read_UltraSonic_Raw_Data(nullptr, 4),
      scanner->Manage_Intelligent_MultiFeed_Data(1, 4, nullptr),
  };
  for (BOOL r : results) EXPECT_FALSE(r);
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_TRUE(io.calls.empty());
}

// ---- settings kept for feeder pages --------------------------------------------------------

TEST_F(LampPower, TheStripColourIsKeptOnlyWhenTheDeviceSwitchesStrips) {
  // Success is returned although nothing is kept: a missing ability is not an error to the caller.
  EXPECT_TRUE(scanner->Switch_Strip(2));
  EXPECT_EQ(scanner->StripColor(), 0);
  Data().AbilityEx5 = 0x02;
  EXPECT_TRUE(scanner->Switch_Strip(2));
  EXPECT_EQ(scanner->StripColor(), 2);
  EXPECT_TRUE(io.calls.empty());
}

TEST_F(LampPower, EachTuningPortionSetsItsRecordsField) {
  struct Row {
    BYTE portion;
    BYTE ex5, ex7;
    int record;  // -1: nothing kept
    bool headLines;
  };
  // Portions 0 and 1 need bit 0x04 of AbilityEx5 and set the lines; 2 and 3 need bit 0x10 of
  // AbilityEx7 and set the head lines. Portions 1 and 2 go to record 0, 0 and 3 to record 1. The
  // last four rows have the wrong ability bit or a portion out of range.
  const Row rows[] = {
      {0, 0x04, 0, 1, false},  {1, 0x04, 0, 0, false},  {2, 0, 0x10, 0, true},      {3, 0, 0x10, 1, true},
      {0, 0, 0x10, -1, false}, {2, 0x04, 0, -1, false}, {4, 0x04, 0x10, -1, false}, {255, 0x04, 0x10, -1, false},
  };
  for (const Row& row : rows) {
    Fresh();
    scanner->Data().AbilityEx5 = row.ex5;
    scanner->Data().AbilityEx7 = row.ex7;
    scanner->APParam().ScanMethod = 1;
    // The direction is kept as a number, while the line count 0x0304 is stored high byte first, as
    // 03 04.
    EXPECT_TRUE(scanner->Tune_Scan_Length(0x0102, 0x0304, row.portion));
    for (int r = 0; r < 2; ++r) {
      // Both records are checked in each row, so a value put into the wrong one is caught; a
      // record of -1 matches neither, and both must then be zero.
      const TuneScanLengthRecord& t = scanner->Tune(static_cast<std::size_t>(r));
      const bool set = r == row.record;
      // The unary plus hands the check a value, so it binds no reference to the record's field.
      EXPECT_EQ(+t.wDirection, set ? 0x0102 : 0) << "portion " << int{row.portion} << " record " << r;
      const Bytes lines(t.byLines, t.byLines + 2), head(t.byHeadLines, t.byHeadLines + 2);
      EXPECT_EQ(lines, set && !row.headLines ? (Bytes{0x03, 0x04}) : (Bytes{0, 0})) << "portion " << int{row.portion};
      EXPECT_EQ(head, set && row.headLines ? (Bytes{0x03, 0x04}) : (Bytes{0, 0})) << "portion " << int{row.portion};
    }
  }
}

TEST_F(LampPower, ScanLengthTuningNeedsLinesAndAFeederScan) {
  Data().AbilityEx5 = 0x04;
  // Zero lines with a feeder scan, then lines with methods 0 and 2: each returns TRUE and keeps
  // nothing. Method 5, further down, is accepted as method 1 is.
  const std::pair<BYTE, WORD> rows[] = {{1, 0}, {0, 100}, {2, 100}};
  for (const auto& [method, lines] : rows) {
    scanner->APParam().ScanMethod = method;
    EXPECT_TRUE(scanner->Tune_Scan_Length(5, lines, 1));
    EXPECT_EQ(scanner->Tune(0).wDirection, 0) << int{method} << " " << lines;
  }
  scanner->APParam().ScanMethod = 5;
  EXPECT_TRUE(scanner->Tune_Scan_Length(5, 100, 1));
  EXPECT_EQ(scanner->Tune(0).wDirection, 5);
}

// ---- buttons -------------------------------------------------------------------------------

TEST_F(LampPower, AButtonPressIsReadFromTheButtonChannelWithoutTheLock) {
  Data().ButtonNumber = 2;
  io.buttonState = {0x81, 0x01, 0, 0, 0, 0, 0, 0};
  gCtrlState = CTRL_JOB;  // the lock is not consulted: another job may hold the device
  // The call fills 16 bytes: the 8 read from the channel, then 8 zeros. The 17th byte shows that
  // it stops there.
  Bytes b(17, 0xAB);
  EXPECT_TRUE(scanner->Read_Push_Button(b.data()));
  EXPECT_EQ(+io.buttonReads, 1);
  EXPECT_EQ(+io.buttonReadLength, 8u);
  EXPECT_EQ(b, (Bytes{0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB}));
  EXPECT_TRUE(Logged("CScanner::Read_Push_Button has pushed button"));
  EXPECT_TRUE(io.calls.empty());
}

TEST_F(LampPower, ButtonsAreNotPolledWithoutButtonsOrWhileTheReaderWorks) {
  Bytes b(16, 0xAB);
  EXPECT_TRUE(scanner->Read_Push_Button(b.data()));
  EXPECT_EQ(b, Bytes(16, 0));
  Data().AbilityEx1 = 0x40;  // buttons by the ability bit alone
  scanner->SetJob(1, 1, 0, 0);
  EXPECT_TRUE(scanner->Read_Push_Button(b.data()));
  EXPECT_EQ(+io.buttonReads, 0);
  // With the job gone, the same ability bit lets the poll reach the channel. This shows that the
  // reader's work held it back before, and a failure of the channel becomes the call's own.
  scanner->SetJob(0, 0, -2, 0);
  io.buttonResult = false;
  EXPECT_FALSE(scanner->Read_Push_Button(b.data()));
  EXPECT_EQ(+io.buttonReads, 1);
}

TEST_F(LampPower, TheButtonRecordNamesTheButtonsAndOpensTheChannel) {
  ButtonInfo info;
  // Filled with 0xAB so that zero fields prove the record was written; a device without buttons
  // still gets success, with its channel left unopened.
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_TRUE(scanner->Initial_Button(&info));
  EXPECT_EQ(+info.dwFlags, 0u);
  EXPECT_EQ(+info.wButtonCount, 0);
  EXPECT_EQ(+io.buttonInits, 0);
  Data().ButtonNumber = 2;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_TRUE(scanner->Initial_Button(&info));
  EXPECT_EQ(+info.dwFlags, 3u);
  EXPECT_EQ(+info.wButtonCount, 2);
  EXPECT_EQ(Bytes(info.byReserved, info.byReserved + 18), Bytes(18, 0));
  EXPECT_EQ(+io.buttonInits, 1);
  EXPECT_TRUE(Logged("CScanner::Initial_Button out = 1"));
  // The record can be filled in, yet the call fails when the button channel does not open.
  io.initButtonResult = false;
  EXPECT_FALSE(scanner->Initial_Button(&info));
}

}  // namespace
}  // namespace devcoretest
