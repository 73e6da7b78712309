// The ability records, the lamp, power, LED, accessory and button operations of a scanner
// object initialised for a simulated Feedlark 5180: every field of both ability records
// with the reason it has its value, each command as the engine received it and its effect
// on the engine's state, the device's refusals, and no command at all while a scan job or
// another holder has the device.
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devcore/families/Z3.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/scanner/DeviceCommand.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/TransportFixture.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "devcore/transport/DeviceSelection.h"
#include "sim/EngineClock.h"

namespace devcoretest {
namespace {

// The scanner object of this product's family, with the job state and the kept inquiry
// within a test's reach.
class SimulatedScanner : public CZ3 {
 public:
  ::InquiryData& Data() { return InquiryData; }
  // Sets only the inherited flag; no reading thread is started. A test can so see how the status
  // calls answer during a job while the engine stays idle.
  void SetDriverJob(DWORD on) { bInDriverJobState = on; }
};

// The lamp clock's time in whole seconds, moved by hand. It outlives a single test, so SetUp puts
// it back to 5000 before installing the clock.
std::atomic<ULONGLONG> gSeconds{5000};
// SetLampClockForTesting is given a plain function pointer, which can carry no state of its own;
// that is why the time lives in a namespace variable.
ULONGLONG Seconds() { return gSeconds.load(); }

// Puts a driver object at one end of the simulated USB link and the engine at the other. A test
// calls the driver, then checks three things apart from each other: the call's result with
// gErrorCode, the command log the engine kept, and the engine's own state. The default engine
// comes from the base fixture; a derived fixture swaps it through EngineFor, which SetUp consults
// before the driver is initialised.
class DeviceOperations : public UsbTransportTest {
 protected:
  // EngineFor is asked here and not in a constructor, so a derived fixture's override is reached
  // and its members already exist. The engine must be in place before the devices are listed, and
  // the list before a device is selected and the driver initialised.
  void SetUp() override {
    UsbTransportTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this test the
    // code below would go on with a scanner that may not exist.
    if (HasFatalFailure()) return;
    if (auto config = EngineFor()) {
      // The old scanner goes first: both use the same root path and instance, and assigning the
      // new one directly would build it while the old one is still alive.
      scanner.reset();
      scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, *config);
      ASSERT_TRUE(scanner->started);
    }
    // Keeps the test with a device held elsewhere short, since each of its operations waits for
    // the lock until the time runs out. The setting belongs to the shared platform object, so
    // TearDown restores the ordinary wait.
    platform.SetMutexWaitForTesting(kShortMutexWaitMs);
    gSeconds = 5000;
    SetLampClockForTesting(&Seconds);
    const std::vector<DevInfoEx> list = GatheredList(kEveryMatchedDevice);
    ASSERT_FALSE(list.empty());
    // The selection is a global, set here straight from the first listed record and without a
    // selection string. TearDown empties it so that no later test finds this device chosen.
    pSelectedDevice = list[0];
    driver = std::make_unique<SimulatedScanner>();
    ASSERT_TRUE(driver->Initialize_Driver()) << "status " << gErrorCode.load();
    // Drops what the initialisation sent, so that ReceivedCommands() holds only the commands of
    // the test itself and can be compared as a whole.
    scanner->engine->clearCommandLog();
    gErrorCode = 0;
  }
  // Undoes SetUp from the end: the driver is destroyed while the selection, the lamp clock and the
  // base fixture's scanner are still there, and the base fixture is taken down last.
  void TearDown() override {
    driver.reset();
    pSelectedDevice = DevInfoEx{};
    SetLampClockForTesting(nullptr);
    platform.SetMutexWaitForTesting(CWinPlatform::kMutexWaitMs);
    UsbTransportTest::TearDown();
  }
  // Another engine than the maker's default, when a test needs one.
  virtual std::optional<sim::EngineConfig> EngineFor() { return std::nullopt; }

  // Lists the commands since the log was last cleared, in order, each with the bytes sent to the
  // device. Bytes read from the device are not included, so a read appears with an empty second
  // part. Comparing the whole vector also catches an extra, missing or reordered command.
  std::vector<Received> ReceivedCommands() const {
    std::vector<Received> received;
    for (const sim::CommandRecord& r : scanner->engine->commandLog()) received.push_back({r.commandBlock, r.dataOut});
    return received;
  }

  std::unique_ptr<SimulatedScanner> driver;
};

// ---- abilities -----------------------------------------------------------------------------

struct FieldRow {
  const char* field;
  // Record fields of different widths are all widened to DWORD, so one table can hold them and a
  // BYTE field is printed as a number, not as a character.
  DWORD value;
  DWORD expected;
  const char* reason;
};

// Uses EXPECT and not ASSERT, so one run reports each wrong field with its name and reason and
// does not stop at the first.
void ExpectFields(const std::vector<FieldRow>& rows) {
  for (const FieldRow& row : rows) EXPECT_EQ(+row.value, row.expected) << row.field << " (" << row.reason << ")";
}

TEST_F(DeviceOperations, ThisProductsShortAbilityRecordFieldByField) {
  ScannerAbility a;
  // The record starts as 0xEE throughout, so a field expected to be 0 passes only if the call
  // wrote it. Reserved fields are checked for the same reason.
  std::memset(&a, 0xEE, sizeof a);
  ASSERT_TRUE(driver->Get_Scanner_Ability(&a, 0));
  // Read by length, not up to a terminator: the eight characters fill what is compared, and
  // "Feedlark 5180" is cut before its space.
  EXPECT_EQ(std::string(a.Model, 8), "Feedlark") << "the first 8 characters of the inquiry's product; no NVRAM name "
                                                    "for the maker's own device";
  EXPECT_EQ(std::string(a.FWversion, 4), "1.07") << "the inquiry's firmware revision";
  ExpectFields({
      {"OpticalRes", a.OpticalRes, 600, "OpticalResEx"},
      {"MaxXRes", a.MaxXRes, 600, "ExtendedAbility bit 5 clear: MaxRes 6 x 100"},
      {"MaxYRes", a.MaxYRes, 600, "the same"},
      {"DataWidth", a.DataWidth, 0x88, "ChannelsPerPixel 3 has no bit 6"},
      {"HasExtendAbility", a.HasExtendAbility, 1, "always"},
      {"ImageType", a.ImageType, 0x80, "image class 0 in Ability, no YCbCr in AbilityEx7"},
      {"ScanMethod", a.ScanMethod, 0x16, "ScannerType; feeder bits, kept (the maker reads no accessories status)"},
      {"FlatbedMaxWidth", a.FlatbedMaxWidth, 2550, "inquiry"},
      {"FlatbedMaxLength", a.FlatbedMaxLength, 3510, "inquiry"},
      {"ADFMaxWidth", a.ADFMaxWidth, 2550, "inquiry"},
      {"ADFMaxLength", a.ADFMaxLength, 4200, "inquiry"},
      {"reserved 30", a.byReserved30, 0, "cleared"},
      {"HalftoneNum", a.HalftoneNum, 5, "HalftoneNum 4 + ErrorDiffusionNum 1 (set to 1 for this product)"},
      {"HighShadow", a.HighShadow, 1, "AbilityEx1 0x80 has no bit 3"},
      {"Invert", a.Invert, 1, "as HighShadow"},
      {"TransparencyMaxWidth", a.TransparencyMaxWidth, 0, "inquiry"},
      {"TransparencyMaxLength", a.TransparencyMaxLength, 0, "inquiry"},
      {"ButtonNumber", a.ButtonNumber, 0, "always 0 in the short record"},
  });
  // Round brackets make five bytes of value 0; braces would make the two bytes 5 and 0.
  EXPECT_EQ(Bytes(a.byReserved39, a.byReserved39 + 5), Bytes(5, 0));
  // TEST UNIT READY only: the maker's device reads neither NVRAM nor accessories.
  EXPECT_EQ(ReceivedCommands(), (std::vector<Received>{{kTestUnitReadyBlock, {}}}));
}

TEST_F(DeviceOperations, ThisProductsExtendedAbilityRecordFieldByField) {
  ScannerAbilityEx x;
  std::memset(&x, 0xEE, sizeof x);
  ASSERT_TRUE(driver->Get_Scanner_AbilityEx(&x, 0));
  EXPECT_EQ(FieldText(x.VendorName, 12), "MERROWIND") << "the vendor \"MERROWIN\" begins with \"merrowi\"";
  EXPECT_EQ(FieldText(x.ModelName, 20), "Feedlark 5180") << "the inquiry's product, trimmed";
  EXPECT_EQ(FieldText(x.FirmwareVersion, 8), "1.07") << "the inquiry's firmware revision";
  EXPECT_EQ(FieldText(x.PortType, 12), "USB") << "the transport's interface name";
  EXPECT_EQ(FieldText(x.PortAddress, 8), "USB") << "the transport's port name";
  EXPECT_EQ(Bytes(x.HalftoneIndex, x.HalftoneIndex + 8), (Bytes{0, 1, 2, 3, 0, 0, 0, 0}))
      << "the first 8 bytes of the inquiry's halftone index";
  // Taken from the kept inquiry because two expected values below depend on it. With the bit set,
  // ScannerCapability2 is 0x80081 and DriverFunctionSupport2 is 5; with it clear they are 0x80001
  // and 1.
  const bool nvramBit = (driver->Data().AbilityEx3 & 0x01) != 0;  // AbilityEx3 bit 0: the NVRAM
  // The combined masks come out as 0x13ED1000 for ScannerCapability and 0xFA710BDF for
  // DriverFunctionSupport. In the second the order counts: 0x8020 is removed from the joined bits
  // first, turning the low word 0x8BF7 into 0x0BD7, and the feeder's 0x08 is added afterwards,
  // giving 0x0BDF.
  ExpectFields({
      {"ScannerCapability", x.ScannerCapability, 0x10000000 | 0x800000 | 0x4C0000 | 0x1000 | 0x3210000,
       "AbilityEx1 bit 7; buttons; AbilityEx1 bit 3 clear; AbilityEx3 bit 4; always"},
      {"DriverFunctionSupport", x.DriverFunctionSupport, ((0x300000 | 0x78000000 | 0x82418BF7) & ~0x8020u) | 0x08,
       "AbilityEx1 bit 7; buttons; always; less the maker's withdrawn 0x8020; feeder present 0x08"},
      {"ReserveA", x.ReserveA, 0, "cleared"},
      {"FlatbedMaxWidth", x.FlatbedMaxWidth, 2550, "inquiry"},
      {"FlatbedMaxLength", x.FlatbedMaxLength, 3510, "inquiry"},
      {"ADFMaxWidth", x.ADFMaxWidth, 2550, "inquiry"},
      {"ADFMaxLength", x.ADFMaxLength, 4200, "inquiry"},
      {"OpticalRes", x.OpticalRes, 600, "OpticalResEx"},
      {"MaxGrayXRes", x.MaxGrayXRes, 600, "ExtendedAbility bit 5 clear: MaxRes 6 x 100"},
      {"MaxGrayYRes", x.MaxGrayYRes, 600, "the same"},
      {"MaxColorXRes", x.MaxColorXRes, 600, "the same"},
      {"MaxColorYRes", x.MaxColorYRes, 600, "the same"},
      {"ImageType", x.ImageType, 0x80, "as in the short record"},
      {"ScanMethod", x.ScanMethod, 0x16, "ScannerType; the feeder present, nothing reduced"},
      {"ReserveB", x.ReserveB, 0, "cleared"},
      {"ChannelsPerPixel", x.ChannelsPerPixel, 3, "inquiry; no YCbCr"},
      {"BitsPerChannel", x.BitsPerChannel, 8, "inquiry"},
      {"HalftoneNum", x.HalftoneNum, 4, "inquiry"},
      {"ErrorDiffusionNum", x.ErrorDiffusionNum, 1, "set to 1 for this product by the configuration"},
      {"LineartPixelBound", x.LineartPixelBound, 8, "device bound 32 reduced to 8 for the application"},
      {"GrayPixelBound", x.GrayPixelBound, 8, "inquiry (not reduced)"},
      {"ColorPixelBound", x.ColorPixelBound, 8, "inquiry (not reduced)"},
      {"HalftonePixelBound", x.HalftonePixelBound, 8, "device bound 32 reduced to 8 for the application"},
      {"ErrorDiffusionPixelBound", x.ErrorDiffusionPixelBound, 8, "the halftone mode's reduced bound"},
      {"Gray4bitsPixelBound", x.Gray4bitsPixelBound, 8, "inquiry"},
      {"ScannerCapability2", x.ScannerCapability2, (nvramBit ? 0x81u : 0x01u) | 0x80000u,
       "buttons 0x01; AbilityEx3 bit 0 0x80; feeder present 0x80000; AbilityEx5 bit 7 clear gives 0x10, withdrawn for "
       "the maker"},
      {"DriverFunctionSupport2", x.DriverFunctionSupport2, nvramBit ? 0x05u : 0x01u,
       "AbilityEx3 bit 4 0x01; AbilityEx3 bit 0 0x04; always 0x8000, withdrawn for the maker"},
      {"TransparencyMaxWidth", x.TransparencyMaxWidth, 0, "0 for the maker's device"},
      {"TransparencyMaxLength", x.TransparencyMaxLength, 0, "0 for the maker's device"},
      {"MaxShadingTarget", x.MaxShadingTarget, 0x3FFF, "inquiry"},
      {"ButtonNumber", x.ButtonNumber, 2, "inquiry"},
      {"ExtIndex", x.ExtIndex, 0, "always"},
      {"YCbCrCapability", x.YCbCrCapability, 0, "inquiry"},
      {"UltraSonicSensorCount", x.UltraSonicSensorCount, 1, "the inquiry's 1, counted with the feeder present"},
      {"ScannerCapability3", x.ScannerCapability3, 0xA00, "AbilityEx9 bit 0 on this product"},
  });
  EXPECT_EQ(Bytes(x.Reserve, x.Reserve + 5), Bytes(5, 0));
  EXPECT_EQ(ReceivedCommands(), (std::vector<Received>{{kTestUnitReadyBlock, {}}}));
}

TEST_F(DeviceOperations, TheGeneralOperationReadsThisProductsValues) {
  BYTE name[12];
  // The filler is not zero, so the end of the string found below must be the terminator the call
  // wrote as its tenth byte.
  std::memset(name, 0xAB, sizeof name);
  EXPECT_TRUE(driver->General_Operation(1, 10, 1, 10, name));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name)), "Feedlark ") << "9 characters and the terminator";
  // Starts with all bits set, so the expected 0 shows that the call wrote all four bytes and not
  // just the lowest.
  DWORD value = 0xFFFFFFFF;
  // The maker's configuration withdrew the overscan bits: no overscan.
  EXPECT_TRUE(driver->General_Operation(1, 1, 8, 1, &value));
  EXPECT_EQ(value, 0u);
  // The hard maximum length equals the ordinary one: none.
  EXPECT_TRUE(driver->General_Operation(1, 11, 8, 1, &value));
  EXPECT_EQ(value, 0u);
  EXPECT_TRUE(ReceivedCommands().empty());
}

// ---- lamp ------------------------------------------------------------------------------------

const Bytes kReadLampStatus = Block({0x28, 0, 0xA0, 0, 0x0A, 0x0D, 0, 0, 0x01, 0});
// A ten-byte SCSI block: byte 0 is the opcode, 0x2A to send and 0x28 to read, byte 2 the data
// type, and bytes 6 to 8 the transfer length, high byte first. Here one byte follows, the lamp
// value.
const Bytes kSendLamp = Block({0x2A, 0, 0xA0, 0, 0, 0, 0, 0, 0x01, 0});

TEST_F(DeviceOperations, TheLampIsSwitchedAndItsStatusRead) {
  BYTE status = 0xEE;
  ASSERT_TRUE(driver->Get_Light_Status(&status));
  EXPECT_EQ(status, 0) << "the lamp is off after power-on";
  ASSERT_TRUE(driver->Lamp_On(1));
  EXPECT_TRUE(scanner->engine->lampOn());
  ASSERT_TRUE(driver->Get_Light_Status(&status));
  EXPECT_EQ(status, 1) << "an engine without warm-up is ready at once";
  ASSERT_TRUE(driver->Lamp_On(0));
  EXPECT_FALSE(scanner->engine->lampOn());
  EXPECT_EQ(
      ReceivedCommands(),
      (std::vector<Received>{{kReadLampStatus, {}}, {kSendLamp, {0x01}}, {kReadLampStatus, {}}, {kSendLamp, {0x00}}}));
}

// A status that says the device did not carry the command out is a failure with the
// device's status, not a success: the lamp stays off and its status is not made up.
TEST_F(DeviceOperations, ABusyOrReservedDeviceFailsTheCommandInsteadOfReportingSuccess) {
  for (const std::uint8_t status : {sim::proto::status::Busy, sim::proto::status::ReservationConflict}) {
    SCOPED_TRACE(int{status});
    // The fault is tied to one opcode. It first meets the send command of Lamp_On, and is then
    // aimed at 0x28 for the status read, so both directions are tried with each status byte.
    sim::CommandFault fault = sim::CommandFault::of(sim::CommandFault::Kind::Status, 0x2A);
    fault.statusByte = status;
    scanner->engine->injectFault(fault);
    gErrorCode = 0;
    EXPECT_FALSE(driver->Lamp_On(1));
    EXPECT_EQ(gErrorCode.load(), STATUS_DEVICE_ERROR);
    EXPECT_FALSE(scanner->engine->lampOn());
    fault.opcode = 0x28;
    scanner->engine->injectFault(fault);
    gErrorCode = 0;
    BYTE lamp = 0xEE;
    EXPECT_FALSE(driver->Get_Light_Status(&lamp));
    EXPECT_EQ(gErrorCode.load(), STATUS_DEVICE_ERROR);
  }
}

class WarmingLamp : public DeviceOperations {
 protected:
  // Gives the engine a clock of its own, separate from the library's lamp clock. The test can so
  // let the lamp become ready in the engine while the library still believes it is warming.
  std::optional<sim::EngineConfig> EngineFor() override {
    sim::EngineConfig config = MakersEngine();
    config.lampWarmup = std::chrono::seconds(10);
    config.clock = engineClock;
    return config;
  }
  // Shared with the engine's configuration, so the test can advance the time the engine sees. As a
  // member it exists before SetUp calls EngineFor.
  std::shared_ptr<sim::ManualClock> engineClock = std::make_shared<sim::ManualClock>();
};

TEST_F(WarmingLamp, AWarmingLampIsNotAskedAgainForEightSeconds) {
  ASSERT_TRUE(driver->Lamp_On(1));
  scanner->engine->clearCommandLog();
  BYTE status = 0;
  ASSERT_TRUE(driver->Get_Light_Status(&status));
  EXPECT_EQ(status, 2);
  engineClock->advance(std::chrono::seconds(10));  // the engine's lamp is ready now ...
  // Seven seconds after 5000 the kept answer still holds, and the log stays at one read. At 5008
  // the eight seconds are over, so the next call asks the engine and gets 1.
  gSeconds = 5007;
  ASSERT_TRUE(driver->Get_Light_Status(&status));
  EXPECT_EQ(status, 2) << "... but the library keeps the warm-up for 8 seconds";
  EXPECT_EQ(ReceivedCommands().size(), 1u);
  gSeconds = 5008;
  ASSERT_TRUE(driver->Get_Light_Status(&status));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReceivedCommands(), (std::vector<Received>{{kReadLampStatus, {}}, {kReadLampStatus, {}}}));
}

// ---- power and LED ---------------------------------------------------------------------------

TEST_F(DeviceOperations, ThePowerTimesReachTheEngineAndItsNvram) {
  ASSERT_TRUE(driver->Set_Power_Save_Time(30));
  ASSERT_TRUE(driver->Send_Power_Off_Time(240));
  EXPECT_EQ(ReceivedCommands(),
            (std::vector<Received>{{Block({0x2A, 0, 0xA2, 0, 0, 0, 0, 0, 0x02, 0}), {0x00, 0x1E}},
                                   {Block({0x2A, 0, 0xA9, 0, 0, 0, 0, 0, 0x02, 0}), {0x00, 0xF0}}}));
  EXPECT_EQ(scanner->engine->powerSavingMinutes(), 30);
  EXPECT_EQ(scanner->engine->nvram().powerSavingTime, 30);
  EXPECT_EQ(scanner->engine->powerOffMinutes(), 240);
  EXPECT_EQ(scanner->engine->nvram().powerOffTime, 240);
  // Both bytes differ and neither is 0, so a lost or swapped half would show. The times 30 and 240
  // leave the high byte at 0.
  ASSERT_TRUE(driver->Set_Power_Save_Time(0x0102));
  EXPECT_EQ(scanner->engine->nvram().powerSavingTime, 0x0102) << "the word goes big-endian";
}

TEST_F(DeviceOperations, TheLedNumberIsSetAndReadBack) {
  ASSERT_TRUE(driver->Set_LED_Number(7));
  EXPECT_EQ(scanner->engine->indicator(), 7);
  BYTE number = 0;
  ASSERT_TRUE(driver->Get_LED_Number(&number));
  EXPECT_EQ(number, 7);
  // Writing and reading use different data types and lengths: 8 bytes go out under 0xA4 with the
  // number first and zeros after it, while 16 bytes are read under 0xA1, of which the caller gets
  // one.
  EXPECT_EQ(ReceivedCommands(),
            (std::vector<Received>{{Block({0x2A, 0, 0xA4, 0, 0, 0, 0, 0, 0x08, 0}), {7, 0, 0, 0, 0, 0, 0, 0}},
                                   {Block({0x28, 0, 0xA1, 0, 0, 0, 0, 0, 0x10, 0}), {}}}));
}

// ---- refusals --------------------------------------------------------------------------------

TEST_F(DeviceOperations, ValuesTheDeviceRefusesAndBuffersTooSmallFailEachWithItsStatus) {
  const Bytes kRequestSense = kRequestSenseBlock;
  BYTE one = 0;
  struct Row {
    const char* what;
    std::function<BOOL()> run;
    DWORD status;
    // Tells the two kinds of refusal apart. A value the device itself rejects shows the command
    // followed by REQUEST SENSE, which fetches the reason; a bad argument caught by the library
    // leaves the list empty.
    std::vector<Received> received;
  };
  const Row rows[] = {
      {"lamp value 2",
       [&] { return driver->Lamp_On(2); },
       STATUS_ILLEGAL_REQUEST,
       {{kSendLamp, {0x02}}, {kRequestSense, {}}}},
      {"LED number 10",
       [&] { return driver->Set_LED_Number(10); },
       STATUS_ILLEGAL_REQUEST,
       {{Block({0x2A, 0, 0xA4, 0, 0, 0, 0, 0, 0x08, 0}), {10, 0, 0, 0, 0, 0, 0, 0}}, {kRequestSense, {}}}},
      {"a 16-bit value into one byte",
       [&] { return driver->General_Operation(1, 13, 1, 1, &one); },
       STATUS_INVALID_PARAMETER,
       {}},
      {"a JPEG table from 32 bytes",
       [&] {
         Bytes table(32, 1);
         return driver->General_Operation(2, 0x4001, 1, 32, table.data());
       },
       STATUS_INVALID_PARAMETER,
       {}},
      {"no status byte", [&] { return driver->Get_Light_Status(nullptr); }, STATUS_INVALID_PARAMETER, {}},
      {"no ability record", [&] { return driver->Get_Scanner_AbilityEx(nullptr, 0); }, STATUS_INVALID_PARAMETER, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scanner->engine->clearCommandLog();
    gErrorCode = 0;
    EXPECT_FALSE(row.run());
    EXPECT_EQ(gErrorCode.load(), row.status);
    EXPECT_EQ(ReceivedCommands(), row.received);
  }
  // The refused values 2 and 10 must leave no trace in the engine, whatever the calls returned.
  EXPECT_FALSE(scanner->engine->lampOn());
  EXPECT_EQ(scanner->engine->indicator(), 0);
}

// ---- the device held by a job or elsewhere ---------------------------------------------------

// Every operation here that talks to the device through the lock.
std::vector<std::pair<const char*, std::function<BOOL(CScanner&)>>> LockedOperations() {
  // Each entry passes usable arguments, so a failure in the tests below comes from the lock and
  // not from a parameter check. The list is kept by hand: an operation that is not added here is
  // not covered by either of those tests.
  return {
      {"Lamp_On", [](CScanner& s) { return s.Lamp_On(1); }},
      {"Set_Power_Save_Time", [](CScanner& s) { return s.Set_Power_Save_Time(15); }},
      {"Send_Power_Off_Time", [](CScanner& s) { return s.Send_Power_Off_Time(240); }},
      {"Set_LED_Number", [](CScanner& s) { return s.Set_LED_Number(3); }},
      {"Get_LED_Number",
       [](CScanner& s) {
         BYTE b = 0;
         return s.Get_LED_Number(&b);
       }},
      {"Get_Light_Status",
       [](CScanner& s) {
         BYTE b = 0;
         return s.Get_Light_Status(&b);
       }},
      {"Get_Scanner_Ability",
       [](CScanner& s) {
         ScannerAbility a{};
         return s.Get_Scanner_Ability(&a, 0);
       }},
      {"Get_Scanner_AbilityEx",
       [](CScanner& s) {
         ScannerAbilityEx a{};
         return s.Get_Scanner_AbilityEx(&a, 0);
       }},
  };
}

TEST_F(DeviceOperations, WhileAScanJobHoldsTheDeviceNothingIsSentAndTheStatusIs150) {
  gCtrlState = CTRL_JOB;
  for (const auto& [name, run] : LockedOperations()) {
    gErrorCode = 0;
    EXPECT_FALSE(run(*driver)) << name;
    EXPECT_EQ(gErrorCode.load(), 150u) << name;
  }
  EXPECT_TRUE(ReceivedCommands().empty());
  EXPECT_FALSE(scanner->engine->lampOn());
  // The state is global and must be idle again before TearDown destroys the driver. The loop uses
  // EXPECT, so a failed check does not skip this line.
  gCtrlState = CTRL_IDLE;
}

TEST_F(DeviceOperations, WhileTheReadingThreadWorksLampAndFeederAreReportedReadyWithoutAsking) {
  driver->SetDriverJob(1);
  BYTE status = 0;
  EXPECT_TRUE(driver->Get_Light_Status(&status));
  EXPECT_EQ(status, 1);
  // Cleared again so that the feeder's 1 cannot be the value left by the lamp call.
  status = 0;
  EXPECT_TRUE(driver->Get_ADF_Status(&status));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(ReceivedCommands().empty());
  driver->SetDriverJob(0);
}

TEST_F(DeviceOperations, WithTheDeviceHeldElsewhereEachOperationFailsWith150AfterTheWait) {
  // A second access object opened under the driver's object name plays the other holder; it
  // contends for the same lock as the driver does.
  AccessCtrlObject elsewhere;
  ASSERT_TRUE(InitialAccessCtrl(&elsewhere, CurrentObjectName().c_str()));
  ASSERT_TRUE(AccessCtrl(&elsewhere, "Elsewhere", CTRL_COMMAND, false));
  for (const auto& [name, run] : LockedOperations()) {
    BOOL result = 1;
    DWORD status = 0;
    // Runs on another thread because a Windows mutex lets the thread that owns it in again, and
    // this test's thread is the holder. The join makes the operations run one at a time and keeps
    // the captured locals alive. The copy of run is needed since C++17 lambdas cannot capture a
    // structured binding.
    std::thread([&, run = run] {
      result = run(*driver);
      status = gErrorCode.load();
    }).join();
    EXPECT_FALSE(result) << name;
    EXPECT_EQ(status, 150u) << name;
  }
  EXPECT_TRUE(ReceivedCommands().empty());
  AccessCtrl(&elsewhere, "Elsewhere", CTRL_IDLE, true);
  ReleaseAccessCtrl(&elsewhere);
  EXPECT_TRUE(driver->Lamp_On(1)) << "the device is free again";
}

// ---- feeder and accessories --------------------------------------------------------------------

TEST_F(DeviceOperations, ADeviceWithoutFeederMethodsNeedsNoCommandForItsFeederStatus) {
  // The product's own type 0x16 shares 0x14 with the mask 0x74, so it counts as having a feeder;
  // 0x02 shares nothing. Paper is loaded all the same, so the 0 below comes from the type and not
  // from an empty feeder.
  driver->Data().ScannerType = 0x02;  // none of the feeder bits 0x74
  scanner->engine->loadFeederPattern(1);
  BYTE status = 0xEE;
  EXPECT_TRUE(driver->Get_ADF_Status(&status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ReceivedCommands().empty());
}

TEST_F(DeviceOperations, ThisProductsFeederReportsPaperByTheMediaCheck) {
  const Received mediaCheck = {Block({0x08, 0, 0, 0, 0x01, 0, 0, 0, 0, 0}), {}};
  BYTE status = 0xEE;
  EXPECT_TRUE(driver->Get_ADF_Status(&status));
  EXPECT_EQ(status, 0) << "empty feeder";
  scanner->engine->loadFeederPattern(2);
  EXPECT_TRUE(driver->Get_ADF_Status(&status));
  EXPECT_EQ(status, 1) << "paper in the feeder";
  // Two calls give two commands: the paper status is asked for each time and not kept, so the
  // newly loaded sheets are noticed.
  EXPECT_EQ(ReceivedCommands(), (std::vector<Received>{mediaCheck, mediaCheck}));
}

TEST_F(DeviceOperations, OtherAccessoriesComeFromTheAccessoriesStatus) {
  // Longer than any count asked for, so the untouched 0xAB bytes show that the call stays within
  // the caller's length.
  Bytes b(4, 0xAB);
  EXPECT_TRUE(driver->Detect_Other_Accessories(b.data(), 2));
  EXPECT_EQ(b, (Bytes{0, 0, 0xAB, 0xAB})) << "this product does not offer the status";
  EXPECT_TRUE(ReceivedCommands().empty());

  driver->Data().AbilityEx4 = 0x80;  // as a device that offers it
  scanner->engine->loadFeederPattern(1);
  EXPECT_TRUE(driver->Detect_Other_Accessories(b.data(), 2));
  EXPECT_EQ(b, (Bytes{1, 1, 0xAB, 0xAB})) << "feeder cable and paper";
  scanner->engine->setAdfCableConnected(false);
  scanner->engine->clearFeeder();
  EXPECT_TRUE(driver->Detect_Other_Accessories(b.data(), 1));
  // The second byte is still the 1 of the previous call, not a fresh status: the feeder is empty
  // by now, but only the cable byte was asked for. The length in the command follows the count, 2
  // and then 1.
  EXPECT_EQ(b, (Bytes{0, 1, 0xAB, 0xAB})) << "one byte asked, one byte written";
  const Bytes read2 = Block({0x28, 0, 0x64, 0, 0x0A, 0x0D, 0, 0, 0x02, 0});
  const Bytes read1 = Block({0x28, 0, 0x64, 0, 0x0A, 0x0D, 0, 0, 0x01, 0});
  EXPECT_EQ(ReceivedCommands(), (std::vector<Received>{{read2, {}}, {read1, {}}}));
}

// ---- buttons ---------------------------------------------------------------------------------

TEST_F(DeviceOperations, AButtonPressOnTheEngineIsReadWithoutACommand) {
  ButtonInfo info;
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_TRUE(driver->Initial_Button(&info));
  EXPECT_EQ(+info.dwFlags, 3u);
  // The unary plus hands the check a copy of the field, so no reference to the record's member is
  // taken.
  EXPECT_EQ(+info.wButtonCount, 2);
  scanner->engine->pressButton(1);
  // A first byte of 0 means that no press has arrived yet. The polls are limited to 100, so a lost
  // press fails the checks below and does not hang the test.
  BYTE state[16] = {};
  // The press arrives on the interrupt pipe; each poll waits a short while for it.
  for (int poll = 0; poll < 100 && state[0] == 0; ++poll) ASSERT_TRUE(driver->Read_Push_Button(state));
  EXPECT_EQ(state[0], 0x81) << "one button, a short press";
  EXPECT_EQ(state[1], 1) << "the simplex button";
  EXPECT_TRUE(ReceivedCommands().empty());
}

}  // namespace
}  // namespace devcoretest
