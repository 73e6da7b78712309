// The NVRAM, edge-data and flash exports as a front end calls them, on a simulated Feedlark
// 5180 plugged into the machine: the record field by field against the engine's NVRAM,
// each qualifier's SEND in the engine's command log, the initialisation and self-test as
// the engine keeps them, flash areas read in pieces of at most 32768 bytes, and the
// states in which nothing reaches the device.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devcore/exports/DriverExports.h"
#include "devcore/families/KSV.h"
#include "devcore/os/AccessCtrl.h"
#include "devcore/scanner/Flash.h"
#include "devcore/scanner/Nvram.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/tests/DeviceLockFixture.h"
#include "devcore/tests/NvramScriptedScanner.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {
namespace {

// ---- wire bytes ------------------------------------------------------------------------------

Bytes SendNvramBlock(WORD qualifier) {
  // The qualifier goes into bytes 4 and 5, high byte first, so 20 becomes 00 14. Bytes 6 to 8 are
  // the transfer length, also high byte first: 00 00 80 is 128, the size of the record.
  return {0x2A, 0x00, 0x85, 0x00, static_cast<BYTE>(qualifier >> 8), static_cast<BYTE>(qualifier),
          0x00, 0x00, 0x80, 0x00};
}
// The whole record is read with this one block, whichever export asks, so the tests compare each
// read in the log with it.
const Bytes kReadNvram = ReadBlock(0x69, 0, 128);

// Takes the record by value, because the conversion to the engine's byte order works in place and
// the caller goes on using its record in host order.
Bytes Wire(NVMData record) {
  NvmToEngineOrder(record);
  const auto* p = reinterpret_cast<const BYTE*>(&record);
  return {p, p + sizeof record};
}

// The host's record and the engine's, field by field.
void ExpectSameRecord(const NVMData& host, const sim::NvramRecord& engine) {
  EXPECT_EQ(Value(host.PadScanCount), engine.padScanCount);
  EXPECT_EQ(Value(host.ADFSingleModeScanCount), engine.adfSingleModeScanCount);
  EXPECT_EQ(Value(host.ADFDuplexModeScanCount), engine.adfDuplexModeScanCount);
  EXPECT_EQ(Value(host.FlatbedScanCount), engine.flatbedScanCount);
  EXPECT_EQ(Value(host.LeadingEdgeFlatbed), engine.leadingEdgeFlatbed);
  EXPECT_EQ(Value(host.SideEdgeFlatbed), engine.sideEdgeFlatbed);
  EXPECT_EQ(Value(host.LeadingEdgeADFFrontPage), engine.leadingEdgeAdfFront);
  EXPECT_EQ(Value(host.SideEdgeADFFrontPage), engine.sideEdgeAdfFront);
  EXPECT_EQ(Value(host.LeadingEdgeADFRearPage), engine.leadingEdgeAdfRear);
  EXPECT_EQ(Value(host.SideEdgeADFRearPage), engine.sideEdgeAdfRear);
  EXPECT_EQ(Value(host.BornMonth), engine.bornMonth);
  EXPECT_EQ(Value(host.BornDay), engine.bornDay);
  EXPECT_EQ(Value(host.BornYear), engine.bornYear);
  EXPECT_EQ(Value(host.FirstScanMonth), engine.firstScanMonth);
  EXPECT_EQ(Value(host.FirstScanDay), engine.firstScanDay);
  EXPECT_EQ(Value(host.FirstScanYear), engine.firstScanYear);
  EXPECT_EQ(Value(host.VerticalMagnification), engine.verticalMagnification);
  EXPECT_EQ(Value(host.HorizontalMagnification), engine.horizontalMagnification);
  EXPECT_EQ(Value(host.CCDType), engine.ccdType);
  EXPECT_EQ(Value(host.ScanSpeed), engine.scanSpeed);
  EXPECT_EQ(FieldText(host.SN, sizeof host.SN), engine.serialNumber);
  EXPECT_EQ(Value(host.PowerSavingTime), engine.powerSavingTime);
  EXPECT_EQ(Value(host.AutoFeed), engine.autoFeed);
  EXPECT_EQ(Value(host.RollerCount), engine.rollerCount);
  EXPECT_EQ(Value(host.MultifeedCount), engine.multifeedCount);
  EXPECT_EQ(Value(host.JamCount), engine.jamCount);
  EXPECT_EQ(Value(host.Reserved1), engine.reserved1);
  EXPECT_EQ(FieldText(host.IdentifyInfo, sizeof host.IdentifyInfo), engine.identifyInfo);
  EXPECT_EQ(FieldText(host.FormalName, sizeof host.FormalName), engine.formalName);
  EXPECT_EQ(Value(host.FunctionCode), engine.functionCode);
  EXPECT_EQ(Value(host.PowerOffTime), engine.powerOffTime);
}

// ---- the fixture -------------------------------------------------------------------------------

// The driver initialised on the plugged scanner through the export, with NVRAM in the
// engine's inquiry data unless a test plugs another engine, and the command log cleared.
class NvramExports : public UsbTransportTest {
 protected:
  // The short wait is set before the driver starts. The test with another holder makes each export
  // sit the wait out in turn, so a long one would add up.
  void SetUp() override {
    UsbTransportTest::SetUp();
    platform.SetMutexWaitForTesting(kShortMutexWaitMs);
    Plug(true);
  }
  // The scanner object, the selection and the date source outlive a test, so they are cleared
  // here. Otherwise a fixed date set for one test would be taken by the next one that initialises
  // a record.
  void TearDown() override {
    CScanner::DeleteScannerObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    SetNvmDateSource({});
    UsbTransportTest::TearDown();
  }

  // Plugs an engine with or without the NVRAM bits and initialises the driver on it.
  void Plug(bool nvram) {
    // The driver's side is taken down first, object, selection and then devices, and only then the
    // simulated scanner they use. SetUp has already plugged one scanner when a test calls this
    // again.
    CScanner::DeleteScannerObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    CUSBobject::DropDevices();
    scanner.reset();
    sim::EngineConfig config = MakersEngine();
    auto& inquiry = config.profile.inquiry;
    if (nvram) {
      inquiry.abilityEx3 |= 0x01;
    } else {
      // Both bits go, as either could announce NVRAM; for example an abilityEx3 of 0x05 becomes
      // 0x04. The cast is there because the complement of an int is an int. With NVRAM, abilityEx6
      // stays as the engine's configuration has it.
      inquiry.abilityEx3 &= static_cast<std::uint8_t>(~0x01);
      inquiry.abilityEx6 &= static_cast<std::uint8_t>(~0x02);
    }
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, config);
    ASSERT_TRUE(scanner->started);
    ASSERT_TRUE(InitializeDriver());
    // Initialising the driver may leave an error code and commands behind. Both are cleared so
    // that the tests can count commands from zero.
    gErrorCode = 0;
    scanner->engine->clearCommandLog();
  }

  // Plugs an OEM model of the KSV class, whose engine keeps its record as sent.
  void PlugKsv() {
    CScanner::DeleteScannerObject();
    std::memset(gSelectedDevice, 0, sizeof gSelectedDevice);
    CUSBobject::DropDevices();
    scanner.reset();
    sim::EngineConfig config = MakersEngine();
    config.profile.inquiry.abilityEx3 |= 0x01;
    config.profile.nvramKeptAsSent = true;
    scanner = std::make_unique<PluggedScanner>(root.path(), kFirstInstance, config);
    ASSERT_TRUE(scanner->started);
    // The new ids must be in the device list before the selection, which names the device by them.
    RelabelListedDevices(0x6E33, 0x7001);  // the OEM customer's ids
    ASSERT_TRUE(SelectDevice("usb:0x6e33:0x7001"));
    ASSERT_TRUE(InitializeDriver()) << gErrorCode.load();
    // The record's layout depends on the class the driver picked. With any other class the offsets
    // checked later would mean nothing.
    ASSERT_NE(dynamic_cast<CKSV*>(CScanner::ScannerObject()), nullptr);
    gErrorCode = 0;
    scanner->engine->clearCommandLog();
  }

  // Returns a copy, so a log kept by a test does not grow with later commands. Reading the
  // engine's log or record this way sends nothing to the device.
  std::vector<sim::CommandRecord> Log() const { return scanner->engine->commandLog(); }
  sim::NvramRecord Engine() const { return scanner->engine->nvram(); }
  // Goes through the export and so puts one read into the command log. A test that counts commands
  // clears the log after calling this, or counts the read.
  NVMData HostRecord() {
    NVMData record{};
    EXPECT_TRUE(ReadNVMData(&record));
    return record;
  }
};

// The log must hold exactly one command: the single HostRecord call, since the comparison takes
// the other side straight from the engine. The two literal texts guard against both sides being
// empty alike.
TEST_F(NvramExports, TheRecordIsTheEnginesFieldByField) {
  const NVMData record = HostRecord();
  ExpectSameRecord(record, Engine());
  EXPECT_EQ(FieldText(record.SN, sizeof record.SN), "FLSIM00001");
  EXPECT_EQ(FieldText(record.FormalName, sizeof record.FormalName), "Feedlark 5180");
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].commandBlock, kReadNvram);
  EXPECT_EQ(Log()[0].status, std::optional<std::uint8_t>(0));
}

TEST_F(NvramExports, ACountedScanIsReadBackInHostOrder) {
  // Counters the engine keeps big-endian arrive in host order.
  const DWORD pad = 0x00012345;
  ASSERT_TRUE(SetNVRAMValue(const_cast<DWORD*>(&pad), sizeof pad, 8));
  // Four different bytes make a wrong byte order visible: swapped, this would come back as
  // 0x04030201.
  const DWORD roller = 0x01020304;
  ASSERT_TRUE(SetNVRAMValue(const_cast<DWORD*>(&roller), sizeof roller, 9));
  EXPECT_EQ(Engine().padScanCount, pad);
  EXPECT_EQ(Engine().rollerCount, roller);
  const NVMData record = HostRecord();
  EXPECT_EQ(Value(record.PadScanCount), pad);
  EXPECT_EQ(Value(record.RollerCount), roller);
  ExpectSameRecord(record, Engine());
}

TEST_F(NvramExports, WriteNVMDataSendsTheRecordWithQualifierZero) {
  NVMData record = HostRecord();
  record.PowerSavingTime = 45;
  record.PowerOffTime = 120;
  record.AutoFeed = 1;
  record.PadScanCount = 999;  // the engine keeps its counters on this write
  scanner->engine->clearCommandLog();
  ASSERT_TRUE(WriteNVMData(&record));
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].commandBlock, SendNvramBlock(0));
  // The 999 does go out on the wire, as the whole record is compared here. That the count is still
  // 0 below is the engine's doing, not the driver's.
  EXPECT_EQ(log[0].dataOut, Wire(record));
  const sim::NvramRecord engine = Engine();
  EXPECT_EQ(engine.powerSavingTime, 45);
  EXPECT_EQ(engine.powerOffTime, 120);
  EXPECT_EQ(engine.autoFeed, 1);
  EXPECT_EQ(engine.padScanCount, 0u);
  EXPECT_EQ(engine.serialNumber, "FLSIM00001");
}

TEST_F(NvramExports, EveryQualifierReachesTheEngineAsItsSend) {
  const std::array<WORD, 3> date = {12, 24, 2030};
  const DWORD count = 77;
  const WORD minutes = 33;
  const BYTE byte = 0x5A;
  const char name[] = "Renamed";
  struct Row {
    const char* what;
    WORD tag;
    const void* value;
    DWORD size;
    WORD qualifier;
  };
  // Each row gives a tag, its value and the qualifier expected in the block. Several tags share a
  // qualifier: the date and both counters go out under 18, for example. Tags 3 to 6 write the
  // value at the head of the record and differ in the qualifier alone, 17 to 20. The cleared
  // record stands last, because it wipes the engine's record that the other rows read.
  const Row rows[] = {
      {"power saving time", 10, &minutes, sizeof minutes, 17},
      {"first-scan date", 7, date.data(), sizeof date, 18},
      {"pad scan count", 8, &count, sizeof count, 18},
      {"roller count", 9, &count, sizeof count, 18},
      {"formal name", 1, name, sizeof name, 19},
      {"identify info", 2, name, sizeof name, 19},
      {"byte 119", 14, &byte, 1, 19},
      {"byte 120", 15, &byte, 1, 19},
      {"record head 17", 3, name, sizeof name, 17},
      {"record head 18", 4, name, sizeof name, 18},
      {"record head 19", 5, name, sizeof name, 19},
      {"record head 20", 6, name, sizeof name, 20},
      {"cleared record", 0, nullptr, 0, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Taken before the log is cleared, so that the two entries checked below are the export's own:
    // its read of the record, then its send.
    const NVMData before = HostRecord();
    scanner->engine->clearCommandLog();
    const BOOL result = SetNVRAMValue(const_cast<void*>(row.value), row.size, row.tag);
    const auto log = Log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].commandBlock, kReadNvram);
    EXPECT_EQ(log[1].commandBlock, SendNvramBlock(row.qualifier));
    EXPECT_EQ(log[1].dataOut.size(), 128u);
    // The record sent is the one read, changed by the tag alone.
    NVMData sent{};
    // Copies no more than was sent and no more than the record holds, so a wrong length shows as a
    // failed check above and not as an overrun. The bytes are in the engine's order until the next
    // line.
    std::memcpy(&sent, log[1].dataOut.data(), std::min<std::size_t>(log[1].dataOut.size(), sizeof sent));
    NvmToHostOrder(sent);
    // The jam count stands for the fields a tag leaves alone: no row sets it, so it must go out as
    // it was read. With tag 0 the whole record goes out as zeros, and the count with it.
    EXPECT_EQ(Value(sent.JamCount), row.tag == 0 ? 0u : Value(before.JamCount));
    {
      EXPECT_TRUE(result);
      EXPECT_EQ(log.size(), 2u);
    }
  }
}

TEST_F(NvramExports, ValuesByTagAreKeptByTheEngine) {
  const WORD minutes = 33;
  ASSERT_TRUE(SetNVRAMValue(const_cast<WORD*>(&minutes), sizeof minutes, 10));
  EXPECT_EQ(Engine().powerSavingTime, 33);
  // These are 24 characters for a field of 16, so the engine ends up with the first 16,
  // "A-Rather-Long-Mo". The text is cut, not refused.
  const std::string name = "A-Rather-Long-Model-Name";
  ASSERT_TRUE(SetNVRAMValue(const_cast<char*>(name.data()), static_cast<DWORD>(name.size()), 1));
  EXPECT_EQ(Engine().formalName, "A-Rather-Long-Mo");
  ASSERT_TRUE(SetNVRAMValue(const_cast<char*>("ID"), 2, 2));
  EXPECT_EQ(Engine().identifyInfo, "ID");
  // The date is three words, month, day and year, passed as one value of 6 bytes.
  const std::array<WORD, 3> date = {12, 24, 2030};
  ASSERT_TRUE(SetNVRAMValue(const_cast<WORD*>(date.data()), sizeof date, 7));
  EXPECT_EQ(Engine().firstScanMonth, 12);
  EXPECT_EQ(Engine().firstScanDay, 24);
  EXPECT_EQ(Engine().firstScanYear, 2030);
  ExpectSameRecord(HostRecord(), Engine());
  // Tag 0 needs no value, hence the null and the size of 0. It comes last because it empties the
  // fields set above.
  ASSERT_TRUE(SetNVRAMValue(nullptr, 0, 0));
  EXPECT_EQ(Engine().serialNumber, "");
  EXPECT_EQ(Engine().bornYear, 0);
}

TEST_F(NvramExports, InitializeNVMLeavesAFreshRecordInTheEngine) {
  // The third member is the day of the week, as in the Windows structure, and the fourth the day.
  // So the record is born on day 9 of month 7, not on day 3.
  SetNvmDateSource([] { return plat::SystemTime{2031, 7, 3, 9, 0, 0, 0, 0}; });
  const DWORD pad = 500;
  // A count and feeder edges are put in first. After the initialisation the count must be gone and
  // the edges kept, which an untouched record could not show.
  ASSERT_TRUE(SetNVRAMValue(const_cast<DWORD*>(&pad), sizeof pad, 8));
  EdgeData edges{};
  edges.ADF_Leading = 31;
  edges.ADF_Side = 32;
  ASSERT_TRUE(SendEdgeData(&edges, 1));
  // Taken after the edges were sent and before the initialisation, for the flatbed edge that has
  // to survive it.
  const sim::NvramRecord old = Engine();
  NVMInitData request{};
  request.DataSize = sizeof request;
  std::memcpy(request.SN, "FLNEW00042", 10);
  request.CCDType = 7;
  request.FunctionCode = 3;
  scanner->engine->clearCommandLog();
  ASSERT_TRUE(InitializeNVM(&request));
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].commandBlock, kReadNvram);
  EXPECT_EQ(log[1].commandBlock, SendNvramBlock(20));
  const sim::NvramRecord engine = Engine();
  EXPECT_EQ(engine.serialNumber, "FLNEW00042");
  EXPECT_EQ(engine.bornMonth, 7);
  EXPECT_EQ(engine.bornDay, 9);
  EXPECT_EQ(engine.bornYear, 2031);
  // The request names neither time: 15 and 240 are what the driver puts into a fresh record.
  EXPECT_EQ(engine.powerSavingTime, 15);
  EXPECT_EQ(engine.powerOffTime, 240);
  EXPECT_EQ(engine.ccdType, 7);
  EXPECT_EQ(engine.functionCode, 3);
  EXPECT_EQ(engine.padScanCount, 0u);
  EXPECT_EQ(engine.rollerCount, 0u);
  // The edges come from the record read first, which is why that read precedes the send. The
  // formal name and the magnification are not carried over.
  EXPECT_EQ(engine.leadingEdgeAdfFront, 31);
  EXPECT_EQ(engine.sideEdgeAdfFront, 32);
  EXPECT_EQ(engine.leadingEdgeFlatbed, old.leadingEdgeFlatbed);
  EXPECT_EQ(engine.formalName, "");
  EXPECT_EQ(engine.verticalMagnification, 0);
}

TEST_F(NvramExports, TestNVMPassesAndLeavesTheEnginesRecordAsItWas) {
  const sim::NvramRecord before = Engine();
  // The test overwrites the record in the engine and has to put it back: the second command sends
  // the test record, the fourth the old one. The comparison with the copy taken before proves the
  // restoring.
  ASSERT_TRUE(TestNVM());
  EXPECT_EQ(Engine(), before);
  const auto log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].commandBlock, SendNvramBlock(20));
  NVMData test{};
  std::memcpy(&test, log[1].dataOut.data(), sizeof test);
  NvmToHostOrder(test);
  // The six date fields each carry a different number, so two fields swapped on the way would not
  // pass for each other.
  EXPECT_EQ((std::array<WORD, 6>{test.BornMonth, test.BornDay, test.BornYear, test.FirstScanMonth, test.FirstScanDay,
                                 test.FirstScanYear}),
            (std::array<WORD, 6>{2, 1, 3, 5, 4, 6}));
  EXPECT_EQ(log[3].commandBlock, SendNvramBlock(20));
}

// Each change of the record is one step from its read to its write: another program that
// waits for the device gets it only once the step is done, so its own write (here the feeder
// edges, written the moment the device is free) is never undone by a stale record.
TEST_F(NvramExports, EveryChangeOfTheRecordHoldsTheDeviceFromItsReadToItsWrite) {
  struct Change {
    const char* name;
    BOOL (*call)();
  };
  static const Change kChanges[] = {
      {"SetNVRAMValue",
       [] {
         const DWORD pad = 500;  // tag 6: the record's first bytes, the whole record written
         return SetNVRAMValue(const_cast<DWORD*>(&pad), sizeof pad, 6);
       }},
      {"TestNVM", [] { return TestNVM(); }},
      {"InitializeNVM",
       [] {
         NVMInitData request{};
         request.DataSize = sizeof request;
         std::memcpy(request.SN, "FLNEW00042", 10);
         return InitializeNVM(&request);
       }},
      {"SendEdgeData",
       [] {
         // Sets the flatbed edges only, fields apart from the feeder edges the other program
         // writes. Both writes can therefore be seen in the record at the end.
         EdgeData flatbed{};
         flatbed.FBLeading = 11;
         flatbed.FBLeftSide = 12;
         return SendEdgeData(&flatbed, 0);
       }},
  };
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    // Sets the feeder edges to zero before each change, so the 31 and 32 found afterwards can only
    // come from this round.
    EdgeData none{};
    ASSERT_TRUE(SendEdgeData(&none, 1));
    int otherWrites = 0;
    // Runs when the change lets go of the device and plays the other program. The hook is removed
    // first because SendEdgeData releases the device itself and would set it off again. Were the
    // device released between a change's read and its write, the edges 31 and 32 would land in
    // between and the stale zeros would overwrite them.
    platform.afterUnlock = [&] {
      platform.afterUnlock = nullptr;  // the other program writes once
      EdgeData feeder{};
      feeder.ADF_Leading = 31;
      feeder.ADF_Side = 32;
      if (SendEdgeData(&feeder, 1)) ++otherWrites;
    };
    EXPECT_TRUE(change.call()) << gErrorCode.load();
    // A change that failed before it took the device would leave the hook set, and it would then
    // fire in the next round.
    platform.afterUnlock = nullptr;
    EXPECT_EQ(otherWrites, 1);
    EXPECT_EQ(Engine().leadingEdgeAdfFront, 31) << "the other program's write was undone";
    EXPECT_EQ(Engine().sideEdgeAdfFront, 32);
  }
}

// A KSV-class scanner keeps a record of its own layout: a value set by tag goes where that
// record keeps it, and the region, country and shipment edges beside it stay as they were; a
// value its record has no field for is refused before the device.
TEST_F(NvramExports, AnOemRecordIsChangedAtItsOwnOffsets) {
  PlugKsv();
  KSVNVMData record{};
  record.PadScanCount = 70;
  std::memcpy(record.SN, "KSV-SERIAL", 10);
  record.RegionCode = 7;
  record.CountryCode = 9;
  record.KSVReserved2 = 0x33;
  record.LeadingEdgeFletbedShipment = 501;
  record.SideEdgeFletbedShipment = 502;
  record.LeadingEdgeADFFrontPageShipment = 503;
  record.SideEdgeADFFrontPageShipment = 504;
  record.PickRollerScanCount = 1000;
  record.MultiPageDetec = 1;
  record.ADFExtraLength = 6515;
  // The export takes the common record type, so the KSV record goes through a cast. The engine
  // keeps the bytes as sent, which makes its raw bytes the measure for the checks below.
  ASSERT_TRUE(WriteNVMData(reinterpret_cast<NVMData*>(&record))) << gErrorCode.load();
  const auto engineBytes = [&] { return scanner->engine->nvramBytes(); };
  const auto sent = engineBytes();

  const DWORD rollers = 4242;
  ASSERT_TRUE(SetNVRAMValue(const_cast<DWORD*>(&rollers), sizeof rollers, 9)) << gErrorCode.load();
  KSVNVMData back{};
  ASSERT_TRUE(ReadNVMData(reinterpret_cast<NVMData*>(&back)));
  // Expects the record as written with just the roller count replaced, and compares it whole, so a
  // value landing in any other field shows up.
  KSVNVMData expected = record;
  expected.PickRollerScanCount = rollers;
  EXPECT_EQ(std::memcmp(&back, &expected, sizeof back), 0);
  const auto changed = engineBytes();
  for (std::size_t at = 0; at < changed.size(); ++at) {
    // Bytes 84 to 87 are the roller count in this layout; all others must equal what was sent
    // before.
    if (at < 84 || at >= 88) {
      EXPECT_EQ(changed[at], sent[at]) << "byte " << at;
    }
  }
  // The count is kept high byte first. 4242 is 0x1092, so byte 86 holds 0x10 and byte 87 holds
  // 0x92: 4096 and 146.
  EXPECT_EQ(changed[86] << 8 | changed[87], 4242);

  // These tags are the formal name, the identify info and bytes 119 and 120. The empty log shows
  // that the refusal comes even before the record is read.
  for (const WORD tag : {WORD{1}, WORD{2}, WORD{14}, WORD{15}}) {
    SCOPED_TRACE(tag);
    scanner->engine->clearCommandLog();
    gErrorCode = 0;
    EXPECT_FALSE(SetNVRAMValue(const_cast<char*>("NAME"), 4, tag));
    EXPECT_EQ(gErrorCode.load(), STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(Log().empty());
    EXPECT_EQ(engineBytes(), changed);
  }
}

TEST_F(NvramExports, EdgesGoIntoTheEnginesRecord) {
  EdgeData edges{};
  edges.FBLeading = 11;
  edges.FBLeftSide = 12;
  edges.ADF_ReverseLeading = 21;
  edges.ADF_ReverseSide = 22;
  // The same structure is sent twice and the number picks the pair used: 0 takes the flatbed
  // edges, 5 the reverse ones. An unknown number such as 2 is noticed only after the read, so that
  // one command does reach the device.
  ASSERT_TRUE(SendEdgeData(&edges, 0));
  ASSERT_TRUE(SendEdgeData(&edges, 5));
  EXPECT_EQ(Engine().leadingEdgeFlatbed, 11);
  EXPECT_EQ(Engine().sideEdgeFlatbed, 12);
  EXPECT_EQ(Engine().leadingEdgeAdfRear, 21);
  EXPECT_EQ(Engine().sideEdgeAdfRear, 22);
  scanner->engine->clearCommandLog();
  EXPECT_FALSE(SendEdgeData(&edges, 2));
  EXPECT_EQ(gErrorCode.load(), STATUS_BAD_ARGUMENT);
  ASSERT_EQ(Log().size(), 1u);  // the record is read, nothing is written
}

TEST_F(NvramExports, WithoutTheNvramBitsNothingReachesTheDevice) {
  Plug(false);
  NVMData record;
  // Filled with 0xAA so that the zeros expected below must have been written by the export and are
  // not left from before.
  std::memset(&record, 0xAA, sizeof record);
  EXPECT_TRUE(ReadNVMData(&record));
  const Bytes zero(sizeof record, 0);
  EXPECT_EQ(Bytes(reinterpret_cast<BYTE*>(&record), reinterpret_cast<BYTE*>(&record) + sizeof record), zero);
  // Without NVRAM the calls report success and leave the error code at 0, though nothing is sent.
  // A caller cannot tell from the result that nothing was stored.
  EXPECT_TRUE(WriteNVMData(&record));
  NVMInitData request{};
  request.DataSize = sizeof request;
  EXPECT_TRUE(InitializeNVM(&request));
  EXPECT_TRUE(TestNVM());
  const WORD minutes = 5;
  EXPECT_TRUE(SetNVRAMValue(const_cast<WORD*>(&minutes), sizeof minutes, 10));
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(gErrorCode.load(), 0u);
}

TEST_F(NvramExports, AValueTooShortForItsTagIsRefusedBeforeTheDevice) {
  // One byte is less than each of these tags takes: 6 for the date, 4 for a counter, 2 for the
  // minutes. The size is checked before the read, so the log stays empty.
  const BYTE one = 1;
  for (const WORD tag : {WORD{7}, WORD{8}, WORD{9}, WORD{10}}) {
    SCOPED_TRACE(tag);
    gErrorCode = 0;
    EXPECT_FALSE(SetNVRAMValue(const_cast<BYTE*>(&one), 1, tag));
    EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  }
  EXPECT_TRUE(Log().empty());
}

// Every export of these operations, for the states in which none may reach the device.
struct ExportCall {
  const char* name;
  BOOL (*call)();
};
BOOL CallRead() {
  NVMData r;
  return ReadNVMData(&r);
}
BOOL CallWrite() {
  NVMData r{};
  return WriteNVMData(&r);
}
BOOL CallInitialize() {
  NVMInitData r{};
  r.DataSize = sizeof r;
  return InitializeNVM(&r);
}
BOOL CallSet() {
  WORD minutes = 5;
  return SetNVRAMValue(&minutes, sizeof minutes, 10);
}
BOOL CallEdges() {
  EdgeData e{};
  return SendEdgeData(&e, 0);
}
BOOL CallFlashInfo() {
  FlashRAMInfo info;
  return ReadFlashRAMInfo(&info);
}
BOOL CallFlashData() {
  BYTE data[16];
  return ReadFlashRAMData(data, sizeof data, 0);
}
// The calls pass well-formed arguments, so a failure in the tests below comes from the driver's
// state and not from the request. The flash write is left out, since it is refused in every state
// and has a test of its own.
const ExportCall kDeviceExports[] = {{"ReadNVMData", CallRead},           {"WriteNVMData", CallWrite},
                                     {"InitializeNVM", CallInitialize},   {"TestNVM", [] { return TestNVM(); }},
                                     {"SetNVRAMValue", CallSet},          {"SendEdgeData", CallEdges},
                                     {"ReadFlashRAMInfo", CallFlashInfo}, {"ReadFlashRAMData", CallFlashData}};

TEST_F(NvramExports, WithoutAScannerObjectTheExportsFailAndSendNothing) {
  CScanner::DeleteScannerObject();
  for (const ExportCall& e : kDeviceExports) {
    SCOPED_TRACE(e.name);
    EXPECT_FALSE(e.call());
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(NvramExports, ATerminatedObjectRefusesWithoutTheDevice) {
  // The object still exists here, unlike in the test before. The exports get as far as the object
  // and fail with a transfer error.
  CScanner::ScannerObject()->Terminate_Driver();
  for (const ExportCall& e : kDeviceExports) {
    SCOPED_TRACE(e.name);
    gErrorCode = 0;
    EXPECT_FALSE(e.call());
    EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  }
  EXPECT_TRUE(Log().empty());
}

TEST_F(NvramExports, WhileAScanJobHoldsTheDeviceEveryExportFailsAtOnce) {
  // The state is set by hand, with no job running. It is put back after the loop, whose checks do
  // not leave the test early, so that the teardown finds the device idle.
  gCtrlState = CTRL_JOB;
  for (const ExportCall& e : kDeviceExports) {
    SCOPED_TRACE(e.name);
    gErrorCode = 0;
    EXPECT_FALSE(e.call());
    EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);
  }
  gCtrlState = CTRL_IDLE;
  EXPECT_TRUE(Log().empty());
}

TEST_F(NvramExports, WhileAnotherHolderHasTheDeviceTheExportsFailAfterTheWait) {
  // Another holder of the device's lock, on a thread of its own, until the test is done.
  std::mutex guard;
  std::condition_variable changed;
  bool held = false, done = false;
  // The holder needs its own thread because a Windows mutex lets the thread that owns it in again:
  // held by the test's thread, it would keep nothing out. It opens the lock under the driver's
  // current object name, so both contend for the same one.
  std::thread holder([&] {
    AccessCtrlObject other;
    const bool entered =
        InitialAccessCtrl(&other, CurrentObjectName().c_str()) && AccessCtrl(&other, "Elsewhere", CTRL_COMMAND, false);
    std::unique_lock lock(guard);
    held = entered;
    changed.notify_all();
    // Keeps the device until the test says it is done. The limit of 30 seconds ends the thread in
    // any case, so the exports below have to get through their waits within it.
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    if (entered) AccessCtrl(&other, "Elsewhere", CTRL_IDLE, true);
    ReleaseAccessCtrl(&other);
  });
  {
    std::unique_lock lock(guard);
    // The condition is checked before sleeping, so a holder that entered and notified earlier is
    // not missed.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; })) << "the holder did not enter";
  }
  for (const ExportCall& e : kDeviceExports) {
    SCOPED_TRACE(e.name);
    gErrorCode = 0;
    EXPECT_FALSE(e.call());
    EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);
  }
  {
    // Set under the mutex, so the holder cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(guard);
    done = true;
  }
  changed.notify_all();
  holder.join();
  gCtrlState = CTRL_IDLE;
  EXPECT_TRUE(Log().empty());
  // Afterwards the device is free again.
  NVMData record{};
  EXPECT_TRUE(ReadNVMData(&record));
}

// ---- flash --------------------------------------------------------------------------------------

TEST_F(NvramExports, FlashInformationOffersTheRawCalibrationLine) {
  FlashRAMInfo info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_TRUE(ReadFlashRAMInfo(&info));
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].commandBlock, ReadBlock(0x6A, 0, 40));
  EXPECT_EQ(log[1].commandBlock, ReadBlock(0x70, 0, 32));
  DWORD sizes[8];
  // The eight sizes start at byte 2 of the structure, which is no place to read a DWORD from
  // directly, so they are copied out.
  std::memcpy(sizes, reinterpret_cast<const BYTE*>(&info) + 2, sizeof sizes);
  EXPECT_EQ(sizes[0], 131072u);
  EXPECT_EQ(sizes[1], 0u);
  // That makes 30600 bytes, the length the raw line area is read with further down.
  EXPECT_EQ(sizes[2], 2u * 5100 * 3);  // 2 bytes a channel, 5100 pixels, three channels
  EXPECT_EQ(info.BytesPerUnit, 2);
  EXPECT_EQ(info.Ability1 & 0x04, 0x04);
}

TEST_F(NvramExports, SeventyThousandBytesOfFlashAreThreeReadsAndNoByteMore) {
  // The device reports 131072 bytes in area 0; the caller's buffer holds 70000.
  std::vector<BYTE> buffer(70000 + 256, 0xCD);
  // The 256 bytes behind the 70000 keep their 0xCD unless a read runs over, for example one that
  // rounds the last piece up to 32768.
  ASSERT_TRUE(ReadFlashRAMData(buffer.data(), 70000, 0));
  const auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].commandBlock, ReadBlock(0x6B, 0, 32768));
  // The first two blocks are the same and carry no offset: each read goes on where the last one
  // ended, and their order matters. The rest is 70000 less 65536, or 4464 bytes. The comparison
  // with the engine's area proves that the pieces join up.
  EXPECT_EQ(log[1].commandBlock, ReadBlock(0x6B, 0, 32768));
  EXPECT_EQ(log[2].commandBlock, ReadBlock(0x6B, 0, 4464));
  const std::vector<std::uint8_t> area = scanner->engine->flashArea(0);
  ASSERT_GE(area.size(), 70000u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 70000, area.begin()));
  EXPECT_EQ(Bytes(buffer.begin() + 70000, buffer.end()), Bytes(256, 0xCD));
}

TEST_F(NvramExports, TheRawLineAreaIsReadWhole) {
  std::vector<BYTE> buffer(30600);
  // 30600 is below the 32768 of one piece, so a single read must do. The area number 2 goes into
  // the block as its qualifier.
  ASSERT_TRUE(ReadFlashRAMData(buffer.data(), 30600, 2));
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].commandBlock, ReadBlock(0x6B, 2, 30600));
  const std::vector<std::uint8_t> area = scanner->engine->flashArea(2);
  EXPECT_EQ(Bytes(area.begin(), area.end()), buffer);
}

TEST_F(NvramExports, AFlashWriteIsRefusedWithoutTraffic) {
  BYTE data[16] = {};
  EXPECT_FALSE(WriteFlashRAMData(data, sizeof data, 0));
  EXPECT_EQ(gErrorCode.load(), STATUS_NOT_SUPPORTED);
  EXPECT_TRUE(Log().empty());
}

TEST_F(NvramExports, ALineArtBackgroundIsMadeWithoutTheDevice) {
  // This product's backing is black.
  std::vector<BYTE> buffer(64, 0x42);
  // The buffer starts as 0x42, so the zeros must come from the export, over all 64 bytes.
  ASSERT_TRUE(GetBackgroundRaster(buffer.data(), static_cast<DWORD>(buffer.size())));
  EXPECT_EQ(buffer, Bytes(64, 0x00));
  EXPECT_TRUE(Log().empty());
}

}  // namespace
}  // namespace devcoretest
