// The NVRAM operations of the scanner object against a scripted transport: the record's
// byte order, the READ and SEND blocks with every qualifier, the initialisation with an
// injected date, the self-test with its restoring write, the change of values by tag, and
// the refusals (no NVRAM, no device, a busy device, a request too short for its tag).
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/scanner/Nvram.h"
#include "devcore/tests/NvramScriptedScanner.h"
#include "devcore/tests/TransportFixture.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// Builds the expected ten-byte SEND(10) block. Bytes 4 and 5 carry the qualifier high byte first,
// so 20 becomes 00 14 and 0xABCD becomes AB CD. Bytes 6 to 8 are the transfer length, 00 00 80,
// which is the 128 bytes of the record.
Bytes SendNvramBlock(WORD qualifier) {
  return {0x2A, 0x00, 0x85, 0x00, static_cast<BYTE>(qualifier >> 8), static_cast<BYTE>(qualifier),
          0x00, 0x00, 0x80, 0x00};
}

// The record's raw bytes in memory order. The record is packed, so there are no padding bytes of
// undefined value and two records can be compared byte for byte.
Bytes BytesOf(const NVMData& record) {
  const auto* p = reinterpret_cast<const BYTE*>(&record);
  return {p, p + sizeof record};
}

// The record as the engine carries it.
Bytes Wire(const NVMData& host) {
  // Turns a copy, so the caller's record stays in host order and can still serve as the expected
  // value afterwards.
  NVMData record = host;
  NvmToEngineOrder(record);
  return BytesOf(record);
}

// The record an engine sent, in host order.
NVMData FromWire(const Bytes& wire) {
  // Copies a whole record's worth of bytes, so the wire data must be at least that long.
  NVMData record{};
  std::memcpy(&record, wire.data(), sizeof record);
  NvmToHostOrder(record);
  return record;
}

// Clears the whole field before copying, so a short text is padded with zeros. A text as long as
// the field, or longer, fills it to the last byte and leaves no terminator.
void PutText(char* field, std::size_t width, const std::string& text) {
  std::memset(field, 0, width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// A record whose every field has a value of its own.
NVMData SampleRecord() {
  // The bytes within each of these numbers differ, so a number turned once too often or not at all
  // compares unequal: 0x01020304 would come out as 0x04030201.
  NVMData r{};
  r.PadScanCount = 0x01020304;
  r.ADFSingleModeScanCount = 0x05060708;
  r.ADFDuplexModeScanCount = 0x090A0B0C;
  r.FlatbedScanCount = 0x0D0E0F10;
  r.LeadingEdgeFlatbed = 0x1112;
  r.SideEdgeFlatbed = 0x1314;
  r.LeadingEdgeADFFrontPage = 0x1516;
  r.SideEdgeADFFrontPage = 0x1718;
  r.LeadingEdgeADFRearPage = 0x191A;
  r.SideEdgeADFRearPage = 0x1B1C;
  r.BornMonth = 3;
  r.BornDay = 14;
  r.BornYear = 2023;
  r.FirstScanMonth = 4;
  r.FirstScanDay = 15;
  r.FirstScanYear = 2024;
  r.VerticalMagnification = 1000;
  r.HorizontalMagnification = 1001;
  r.CCDType = 0x21;
  r.ScanSpeed = 0x22;
  PutText(r.SN, sizeof r.SN, "SAMPLE-SERIAL-0000000001");  // all 24 characters, no terminator
  r.PowerSavingTime = 0x2324;
  r.AutoFeed = 0x25;
  r.RollerCount = 0x26272829;
  r.MultifeedCount = 0x2A2B2C2D;
  r.JamCount = 0x2E2F3031;
  r.Reserved1 = 0x32;
  PutText(r.IdentifyInfo, sizeof r.IdentifyInfo, "IDENT");
  PutText(r.FormalName, sizeof r.FormalName, "Feedlark 5180");
  r.FunctionCode = 0x33;
  r.byValue119 = 0x34;
  r.byValue120 = 0x35;
  r.PowerOffTime = 0x3637;
  return r;
}

bool SameRecord(const NVMData& a, const NVMData& b) { return BytesOf(a) == BytesOf(b); }

// ---- the record's byte order -------------------------------------------------------------

TEST(NvmByteOrder, EveryNumberIsTurnedAndEverythingElseStays) {
  struct Field {
    std::size_t offset;
    std::size_t width;
  };
  // Offset and width of each number in the packed record. The byte at 72 belongs to no number,
  // which is why the four-byte numbers after it start at the odd offsets 73, 77 and 81. Whatever
  // the table leaves out must pass through unturned.
  const Field numbers[] = {{0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 2}, {18, 2}, {20, 2}, {22, 2},
                           {24, 2}, {26, 2}, {28, 2}, {30, 2}, {32, 2}, {34, 2}, {36, 2}, {38, 2},
                           {40, 2}, {42, 2}, {70, 2}, {73, 4}, {77, 4}, {81, 4}, {122, 2}};
  Bytes host(sizeof(NVMData));
  // Each byte holds its own position plus one, so a byte that ends up anywhere else is noticed.
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<BYTE>(i + 1);
  NVMData record{};
  std::memcpy(&record, host.data(), host.size());
  NvmToEngineOrder(record);
  Bytes expected = host;
  // Reverses just the listed ranges in the expected bytes. At offset 70 the bytes 47 48 become 48
  // 47, while byte 72 keeps its 49. The comparison thus catches a number left unturned as well as
  // a text byte turned by mistake.
  for (const Field& f : numbers) std::reverse(expected.begin() + f.offset, expected.begin() + f.offset + f.width);
  EXPECT_EQ(BytesOf(record), expected);
  // Turning back must give the starting bytes exactly, so the two conversions are inverses over
  // the whole record.
  NvmToHostOrder(record);
  EXPECT_EQ(BytesOf(record), host);
}

// Pins absolute byte positions, where the test above shows only that ranges are reversed. 240 is
// 0x00F0, so offset 122 must hold 00 and offset 123 F0.
TEST(NvmByteOrder, TheEngineCarriesNumbersBigEndian) {
  NVMData r{};
  r.PadScanCount = 0x11223344;
  r.RollerCount = 0xA1B2C3D4;
  r.PowerOffTime = 240;
  const Bytes wire = Wire(r);
  EXPECT_EQ((Bytes{wire[0], wire[1], wire[2], wire[3]}), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ((Bytes{wire[73], wire[74], wire[75], wire[76]}), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ((Bytes{wire[122], wire[123]}), (Bytes{0x00, 0xF0}));
}

// ---- read and write ---------------------------------------------------------------------

class NvramOperation : public NvramScannerTest {};

TEST_F(NvramOperation, ReadIsOneReadOfTheRecordTurnedIntoHostOrder) {
  const NVMData sample = SampleRecord();
  io.answers.push_back(Wire(sample));
  NVMData record;
  // Fills the record with a pattern first, so bytes the read failed to store would differ from the
  // sample.
  std::memset(&record, 0xEE, sizeof record);
  ASSERT_TRUE(scanner->Read_NVM_Data(&record));
  ASSERT_EQ(io.calls.size(), 1u);
  EXPECT_EQ(io.calls[0].block, kReadNvramBlock);
  EXPECT_EQ(io.calls[0].readLength, 128u);
  EXPECT_TRUE(SameRecord(record, sample));
  EXPECT_EQ(Value(record.RollerCount), 0x26272829u);
  EXPECT_EQ(Value(record.PowerOffTime), 0x3637);
  EXPECT_TRUE(Logged("CScanner::Read_NVM_Data=1"));
  EXPECT_TRUE(Logged("============= Read NVM Data ============"));
  // The log pads the field name to 24 columns: two letters and 22 spaces. The serial fills all 24
  // bytes of its field, so the log cannot rely on a terminator to find its end.
  EXPECT_TRUE(Logged("SN" + std::string(22, ' ') + " = SAMPLE-SERIAL-0000000001"));
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);
}

TEST_F(NvramOperation, WriteSendsTheRecordBigEndianWithTheCallersQualifier) {
  const NVMData sample = SampleRecord();
  // The qualifier goes out as given, without a check against known values. 0xABCD is the one with
  // a high byte that is not zero, so it shows both that this byte is sent and that the two are not
  // swapped.
  for (const WORD qualifier : {WORD{0}, WORD{17}, WORD{18}, WORD{19}, WORD{20}, WORD{0xABCD}}) {
    SCOPED_TRACE(qualifier);
    io.calls.clear();
    const NVMData before = sample;
    ASSERT_TRUE(scanner->Write_NVM_Data(&sample, qualifier));
    ASSERT_EQ(io.calls.size(), 1u);
    EXPECT_EQ(io.calls[0].block, SendNvramBlock(qualifier));
    EXPECT_EQ(io.calls[0].writeLength, 128u);
    EXPECT_EQ(io.calls[0].dataOut, Wire(sample));
    EXPECT_TRUE(SameRecord(sample, before));  // the caller's record is not turned
  }
  EXPECT_TRUE(Logged("============= Write NVM Data ============"));
  // 0x0013 is the qualifier 19 from the loop, logged as four hexadecimal digits.
  EXPECT_TRUE(Logged("DTQ=0x0013"));
}

TEST_F(NvramOperation, AFailedCommandKeepsTheTransportsStatus) {
  io.failStatus = 154;
  // The scripted transport sets the status itself when a command fails. Using 154 for the read and
  // 159 for the write shows that neither operation replaces it with a constant of its own.
  io.results = {false};
  NVMData record;
  EXPECT_FALSE(scanner->Read_NVM_Data(&record));
  EXPECT_EQ(gErrorCode.load(), 154u);
  io.results = {false};
  io.failStatus = 159;
  EXPECT_FALSE(scanner->Write_NVM_Data(&record, 0));
  EXPECT_EQ(gErrorCode.load(), 159u);
  EXPECT_EQ(gCtrlState.load(), CTRL_IDLE);  // the lock is left however the command ended
}

// Every operation of the record in one table, for the states in which none reaches the device.
struct NvramCall {
  // Plain function pointers give five methods with different parameters one signature, so a single
  // loop can put them all through the same device state.
  const char* name;
  BOOL (*call)(CScanner&);
};
BOOL CallRead(CScanner& s) {
  NVMData r;
  return s.Read_NVM_Data(&r);
}
BOOL CallWrite(CScanner& s) {
  const NVMData r{};
  return s.Write_NVM_Data(&r, 0);
}
BOOL CallInitialize(CScanner& s) {
  NVMInitData request{};
  // The request states its full size, so a refusal seen through this call comes from the device's
  // state and not from the request.
  request.DataSize = sizeof request;
  return s.Initialize_NVM(&request);
}
BOOL CallTest(CScanner& s) { return s.Test_NVM(); }
BOOL CallSet(CScanner& s) {
  const WORD value = 30;
  // Tag 10 takes a WORD, and two bytes are just enough. The value passes the size check, so the
  // outcome depends on the device's state alone.
  return s.Set_NVRAM_Value(&value, sizeof value, 10);
}
const NvramCall kNvramCalls[] = {{"Read_NVM_Data", CallRead},
                                 {"Write_NVM_Data", CallWrite},
                                 {"Initialize_NVM", CallInitialize},
                                 {"Test_NVM", CallTest},
                                 {"Set_NVRAM_Value", CallSet}};

TEST_F(NvramOperation, WithoutNvramEveryOperationSucceedsWithoutTraffic) {
  scanner->Inquiry().AbilityEx3 = 0;
  // Both bits have to be clear, because reading, writing and setting by tag accept either of them.
  scanner->Inquiry().AbilityEx6 = 0;
  for (const NvramCall& op : kNvramCalls) {
    SCOPED_TRACE(op.name);
    // The status word belongs to the process and not to the call, so it is reset before each
    // operation to keep one result from passing for the next.
    gErrorCode = 0;
    EXPECT_TRUE(op.call(*scanner));
    EXPECT_EQ(gErrorCode.load(), 0u);
  }
  EXPECT_TRUE(io.calls.empty());
  EXPECT_TRUE(Logged("NVM not supported"));
  EXPECT_TRUE(Logged("NVM not supported, return TRUE"));
}

TEST_F(NvramOperation, WithoutNvramTheReadGivesAClearedRecord) {
  scanner->Inquiry().AbilityEx3 = 0;
  NVMData record;
  // The pattern proves that the read clears the caller's record itself. A caller that sees TRUE
  // therefore never works on leftover bytes, even though nothing came from a device.
  std::memset(&record, 0xAA, sizeof record);
  ASSERT_TRUE(scanner->Read_NVM_Data(&record));
  EXPECT_TRUE(SameRecord(record, NVMData{}));
}

TEST_F(NvramOperation, TheSecondNvramBitServesReadWriteAndTagsButNotInitialisationOrTest) {
  scanner->Inquiry().AbilityEx3 = 0;
  scanner->Inquiry().AbilityEx6 = kAbilityEx6Nvram;
  const struct {
    const char* name;
    BOOL (*call)(CScanner&);
    // Commands expected on the transport. Setting a value takes two, a read and then a write of
    // the whole record. The last two operations test the first bit only, so here they return TRUE
    // with no command, just as they do without NVRAM.
    std::size_t commands;
  } rows[] = {{"Read_NVM_Data", CallRead, 1},
              {"Write_NVM_Data", CallWrite, 1},
              {"Set_NVRAM_Value", CallSet, 2},
              {"Initialize_NVM", CallInitialize, 0},
              {"Test_NVM", CallTest, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts the count again for each row, since the script records every command of the loop in
    // one list.
    io.calls.clear();
    EXPECT_TRUE(row.call(*scanner));
    EXPECT_EQ(io.calls.size(), row.commands);
  }
}

TEST_F(NvramOperation, ABusyDeviceRefusesEveryOperationAtOnce) {
  gCtrlState = CTRL_JOB;  // a scan job holds the device
  for (const NvramCall& op : kNvramCalls) {
    SCOPED_TRACE(op.name);
    gErrorCode = 0;
    EXPECT_FALSE(op.call(*scanner));
    // A busy device gives the wait status, while an object with no device gives the transfer
    // status, so a caller can tell the two refusals apart.
    EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);
  }
  EXPECT_TRUE(io.calls.empty());
  // A refused operation must leave the state as it found it. Setting it to idle here would release
  // the device while the scan job still holds it.
  EXPECT_EQ(gCtrlState.load(), CTRL_JOB);
}

TEST_F(NvramOperation, AnObjectWithoutADeviceRefusesEveryOperation) {
  scanner->Unbind();
  for (const NvramCall& op : kNvramCalls) {
    SCOPED_TRACE(op.name);
    gErrorCode = 0;
    EXPECT_FALSE(op.call(*scanner));
    EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  }
  EXPECT_TRUE(io.calls.empty());
}

TEST_F(NvramOperation, MissingRecordsAreRefusedWithoutTraffic) {
  EXPECT_FALSE(scanner->Read_NVM_Data(nullptr));
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  // Cleared between calls, because the status left by the previous refusal would satisfy the next
  // check by itself.
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Write_NVM_Data(nullptr, 0));
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Initialize_NVM(nullptr));
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(io.calls.empty());
}

// ---- initialisation ------------------------------------------------------------------------

class NvramInitialisation : public NvramScannerTest {
 protected:
  void SetUp() override {
    NvramScannerTest::SetUp();
    // The fields run year, month, day of the week, day, so this is 9 July 2031, a Wednesday. The 3
    // must not end up as the day of birth.
    SetNvmDateSource([] { return plat::SystemTime{2031, 7, 3, 9, 10, 11, 12, 13}; });
  }
  void TearDown() override {
    // The date source outlives the scanner object and the test, so it is emptied here. Otherwise
    // later tests would still see the year 2031.
    SetNvmDateSource({});
    NvramScannerTest::TearDown();
  }

  static NVMInitData Request() {
    NVMInitData request{};
    request.DataSize = sizeof request;
    PutText(request.SN, sizeof request.SN, "NEW-SERIAL-0001");
    // This text is checked through the log only; the record expected after an initialisation has
    // no field filled from it.
    PutText(request.EN, sizeof request.EN, "ENGINE-7");
    request.CCDType = 0x05;
    request.FunctionCode = 0x09;
    request.RegionCode = 0x77;  // not taken by this class
    return request;
  }
  // The record the initialisation writes, from the SEND it made.
  NVMData Written() {
    EXPECT_EQ(io.calls.size(), 2u);
    // The checks above do not stop the function, because a fatal assertion cannot be used where a
    // value is returned. This return keeps the indexing below within the list when a command is
    // absent or there is one too many.
    if (io.calls.size() != 2) return {};
    EXPECT_EQ(io.calls[0].block, kReadNvramBlock);
    EXPECT_EQ(io.calls[1].block, SendNvramBlock(20));
    return FromWire(io.calls[1].dataOut);
  }
};

TEST_F(NvramInitialisation, ThisProductGetsAFreshRecordKeepingItsEdges) {
  SelectUsbDevice(kProductVendorId, kProductProductId);
  io.answers.push_back(Wire(SampleRecord()));
  const NVMInitData request = Request();
  ASSERT_TRUE(scanner->Initialize_NVM(&request));
  const NVMData old = SampleRecord();
  // Starts from zeros, so the comparison also demands that the old counters, first scan date,
  // magnifications and names are gone. Only the six edges are carried over from the record that
  // was read.
  NVMData expected{};
  expected.BornMonth = 7;
  expected.BornDay = 9;
  expected.BornYear = 2031;
  expected.LeadingEdgeFlatbed = old.LeadingEdgeFlatbed;
  expected.SideEdgeFlatbed = old.SideEdgeFlatbed;
  expected.LeadingEdgeADFFrontPage = old.LeadingEdgeADFFrontPage;
  expected.SideEdgeADFFrontPage = old.SideEdgeADFFrontPage;
  expected.LeadingEdgeADFRearPage = old.LeadingEdgeADFRearPage;
  expected.SideEdgeADFRearPage = old.SideEdgeADFRearPage;
  PutText(expected.SN, sizeof expected.SN, "NEW-SERIAL-0001");
  expected.PowerSavingTime = 15;
  expected.CCDType = 0x05;
  expected.FunctionCode = 0x09;
  expected.PowerOffTime = 240;
  EXPECT_TRUE(SameRecord(Written(), expected));
  EXPECT_TRUE(Logged("pNvmData->DataSize=55"));
  EXPECT_TRUE(Logged("pNvmData->SN=NEW-SERIAL-0001"));
  EXPECT_TRUE(Logged("pNvmData->EN=ENGINE-7"));
  // 5398 is 0x1516, the sample's value in host order. Logging the bytes unturned would give
  // 0x1615, which is 5653.
  EXPECT_TRUE(Logged("oldNvm.LeadingEdgeADFFrontPage=5398"));
  EXPECT_TRUE(Logged("CScanner::Initialize_NVM=1"));
}

TEST_F(NvramInitialisation, ThePowerOffTimeIsSetOnlyForThisMakersTwoModels) {
  const struct {
    DWORD link;
    WORD vid, pid;
    // Expected result of a rule with three conditions: a link that includes USB, this maker's
    // vendor number, and one of two product numbers. Each row with 0 breaks exactly one of them;
    // the last has matching numbers but a link of SCSI alone.
    WORD powerOff;
  } rows[] = {{LINK_USB, kProductVendorId, kProductProductId, 240},
              {LINK_USB_AND_SCSI, kProductVendorId, kProductProductId, 240},
              {LINK_USB, kProductVendorId, 0x5A20, 240},
              {LINK_USB, kProductVendorId, 0x5A21, 0},
              {LINK_USB, 0x2F4C, kProductProductId, 0},
              {LINK_SCSI, kProductVendorId, kProductProductId, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pid);
    // Written() insists on exactly two commands, so those of the previous row have to go first.
    io.calls.clear();
    SelectUsbDevice(row.vid, row.pid);
    // Has to follow SelectUsbDevice, which sets the link to USB and would overwrite the row's
    // value.
    pSelectedDevice.Info.LinkType = row.link;
    io.answers.push_back(Wire(SampleRecord()));
    const NVMInitData request = Request();
    ASSERT_TRUE(scanner->Initialize_NVM(&request));
    EXPECT_EQ(Value(Written().PowerOffTime), row.powerOff);
  }
}

TEST_F(NvramInitialisation, OnlyTheBytesTheRequestSaysItHasAreTaken) {
  // A request of 28 bytes ends after the serial number: the type and function code are 0,
  // and nothing beyond the caller's 28 bytes is read.
  const NVMInitData full = Request();
  // 28 bytes are the four of the size plus the 24 of the serial number. The block is allocated at
  // exactly that length, so a memory checker can notice a read beyond it.
  auto shortRequest = std::make_unique<BYTE[]>(28);
  std::memcpy(shortRequest.get(), &full, 28);
  const DWORD size = 28;
  // Replaces the size copied from the full request, 55, with 28. The size is the first DWORD of
  // the request, so it can be written at the start of the block.
  std::memcpy(shortRequest.get(), &size, sizeof size);
  io.answers.push_back(Wire(SampleRecord()));
  ASSERT_TRUE(scanner->Initialize_NVM(reinterpret_cast<const NVMInitData*>(shortRequest.get())));
  const NVMData written = Written();
  EXPECT_EQ(std::string(written.SN, 15), "NEW-SERIAL-0001");
  EXPECT_EQ(written.CCDType, 0);
  EXPECT_EQ(written.FunctionCode, 0);
  EXPECT_TRUE(Logged("pNvmData->EN="));
}

TEST_F(NvramInitialisation, ALargerSizeTakesNoMoreThanTheRequestsOwnBytes) {
  // The caller's block is exactly the request; a size of 4096 reads nothing beyond it.
  auto block = std::make_unique<NVMInitData>(Request());
  // The stated size is limited to that of the request structure, 55 bytes, and the function code
  // within it still arrives.
  block->DataSize = 4096;
  io.answers.push_back(Wire(SampleRecord()));
  ASSERT_TRUE(scanner->Initialize_NVM(block.get()));
  EXPECT_EQ(Written().FunctionCode, 0x09);
}

TEST_F(NvramInitialisation, AnUnterminatedSerialIsLoggedWithinItsField) {
  NVMInitData request = Request();
  // With all 24 bytes set there is no terminator, so the log has to stop at the width of the
  // field. The same holds for the 16 bytes below.
  std::memset(request.SN, 'S', sizeof request.SN);
  std::memset(request.EN, 'E', sizeof request.EN);
  io.answers.push_back(Wire(SampleRecord()));
  ASSERT_TRUE(scanner->Initialize_NVM(&request));
  EXPECT_TRUE(Logged("pNvmData->SN=" + std::string(24, 'S')));
  EXPECT_FALSE(Logged("pNvmData->SN=" + std::string(25, 'S')));
  EXPECT_TRUE(Logged("pNvmData->EN=" + std::string(16, 'E')));
  EXPECT_EQ(std::string(Written().SN, 24), std::string(24, 'S'));
}

TEST_F(NvramInitialisation, AFailedReadWritesNothing) {
  io.results = {false};
  io.failStatus = 154;
  const NVMInitData request = Request();
  EXPECT_FALSE(scanner->Initialize_NVM(&request));
  EXPECT_EQ(gErrorCode.load(), 154u);
  // One command means the read alone. The edges to be kept come from that read, so without it a
  // write would replace them with values nobody measured.
  ASSERT_EQ(io.calls.size(), 1u);
}

TEST_F(NvramInitialisation, TheMachinesLocalDateIsTheDefault) {
  // Drops the fixed date installed by SetUp; with an empty source the date comes from the
  // machine's clock again.
  SetNvmDateSource({});
  const plat::SystemTime now = plat::localTime();
  const plat::SystemTime date = NvmLocalDate();
  EXPECT_EQ(date.year, now.year);
  EXPECT_GE(date.year, 2000);
  EXPECT_GE(date.month, 1);
  EXPECT_LE(date.month, 12);
}

// ---- the self-test ------------------------------------------------------------------------

class NvramSelfTest : public NvramScannerTest {
 protected:
  // Takes the record by value and changes the copy. The six values run from 1 to 6 without a
  // repeat, so two date fields exchanged by mistake cannot compare equal, and everything else
  // stays as the device held it.
  static NVMData WithTestDates(NVMData r) {
    r.BornMonth = 2;
    r.BornDay = 1;
    r.BornYear = 3;
    r.FirstScanMonth = 5;
    r.FirstScanDay = 4;
    r.FirstScanYear = 6;
    return r;
  }
};

TEST_F(NvramSelfTest, TheTestDatesAreWrittenReadBackAndTheRecordRestored) {
  const NVMData held = SampleRecord();
  // Answers for the two reads: first the record the device holds, then the one it should hold
  // after the test write.
  io.answers = {Wire(held), Wire(WithTestDates(held))};
  ASSERT_TRUE(scanner->Test_NVM());
  ASSERT_EQ(io.calls.size(), 4u);
  EXPECT_EQ(io.calls[0].block, kReadNvramBlock);
  EXPECT_EQ(io.calls[1].block, SendNvramBlock(20));
  EXPECT_EQ(io.calls[1].dataOut, Wire(WithTestDates(held)));
  EXPECT_EQ(io.calls[2].block, kReadNvramBlock);
  EXPECT_EQ(io.calls[3].block, SendNvramBlock(20));
  // The last write must carry the record from the first read, not the one read back, or the device
  // would keep the test dates.
  EXPECT_EQ(io.calls[3].dataOut, Wire(held));
  EXPECT_TRUE(Logged("CScanner::Test_NVM =1"));
}

TEST_F(NvramSelfTest, ADifferentReadBackFailsButStillRestores) {
  const NVMData held = SampleRecord();
  NVMData wrong = WithTestDates(held);
  // One field off by one, 7 where 6 was written, is enough to fail the test. The restoring write
  // still has to follow, as the device may hold the test dates by then.
  wrong.FirstScanYear = 7;
  io.answers = {Wire(held), Wire(wrong)};
  EXPECT_FALSE(scanner->Test_NVM());
  ASSERT_EQ(io.calls.size(), 4u);
  EXPECT_EQ(io.calls[3].dataOut, Wire(held));
}

TEST_F(NvramSelfTest, AFailedReadBackFailsWithItsStatusAndStillRestores) {
  const NVMData held = SampleRecord();
  io.answers = {Wire(held)};
  // One result per command, in order: read, test write, read-back, restoring write. The third
  // fails and the fourth succeeds, so the check for 154 also shows that a successful restore does
  // not wipe out the earlier status.
  io.results = {true, true, false, true};
  io.failStatus = 154;
  EXPECT_FALSE(scanner->Test_NVM());
  EXPECT_EQ(gErrorCode.load(), 154u);
  ASSERT_EQ(io.calls.size(), 4u);
  EXPECT_EQ(io.calls[3].dataOut, Wire(held));
}

TEST_F(NvramSelfTest, AFailedTestWriteEndsTheTest) {
  io.answers = {Wire(SampleRecord())};
  io.results = {true, false};
  EXPECT_FALSE(scanner->Test_NVM());
  // Two commands: when the test write fails there is neither a read-back nor a restoring write.
  EXPECT_EQ(io.calls.size(), 2u);
}

TEST_F(NvramSelfTest, AFailedRestoreFailsTheTest) {
  const NVMData held = SampleRecord();
  io.answers = {Wire(held), Wire(WithTestDates(held))};
  // The read-back matches and only the restoring write fails. The result must still be FALSE,
  // because the device may be left with the test dates in place of its own.
  io.results = {true, true, true, false};
  io.failStatus = 129;
  EXPECT_FALSE(scanner->Test_NVM());
  EXPECT_EQ(gErrorCode.load(), 129u);
}

// ---- values by tag ---------------------------------------------------------------------------

class NvramValue : public NvramScannerTest {
 protected:
  // Runs the tag on a device holding the sample record; the record written, or none.
  bool Run(WORD tag, const Bytes& value, WORD& qualifier, NVMData& written) {
    io.calls.clear();
    // Replaces the whole list of answers, so each run starts from the untouched sample and not
    // from what an earlier run wrote.
    io.answers = {Wire(SampleRecord())};
    const BOOL result =
        scanner->Set_NVRAM_Value(value.empty() ? nullptr : value.data(), static_cast<DWORD>(value.size()), tag);
    // The call itself must succeed for every tag given here. The return value of this helper says
    // something else, namely whether a write followed the read; if none did, the output parameters
    // keep what the caller put in them.
    EXPECT_TRUE(result);
    EXPECT_GE(io.calls.size(), 1u);
    if (io.calls.empty()) return false;
    EXPECT_EQ(io.calls[0].block, kReadNvramBlock);
    if (io.calls.size() != 2) return false;
    // Joins bytes 4 and 5 of the block, high byte first: 00 13 gives 19. The next check rebuilds
    // the whole block from that number, so the remaining eight bytes are verified too.
    qualifier = static_cast<WORD>((io.calls[1].block[4] << 8) | io.calls[1].block[5]);
    EXPECT_EQ(io.calls[1].block, SendNvramBlock(qualifier));
    written = FromWire(io.calls[1].dataOut);
    return true;
  }
};

// Bytes of a value in host order, as a caller passes them. A string literal arrives as an array
// and keeps its terminator, so "Model-X" gives eight bytes.
template <class T>
Bytes ValueBytes(const T& v) {
  const auto* p = reinterpret_cast<const BYTE*>(&v);
  return {p, p + sizeof v};
}

TEST_F(NvramValue, EachTagChangesItsFieldAndWritesWithItsQualifier) {
  const std::array<WORD, 3> date = {12, 24, 2030};
  // Two bytes longer than the record, to show that tag 6 copies no more than the 128 that fit. The
  // fill runs from 0x80 to 0xFF over those 128 and starts again at 0x00 for the two extra ones.
  Bytes head(130);
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<BYTE>(0x80 + i);
  struct Row {
    WORD tag;
    Bytes value;
    WORD qualifier;
    // Applies to the sample the change the tag should make. Comparing whole records then shows
    // that the field changed and that nothing around it did.
    void (*change)(NVMData&, const Bytes&);
  };
  // Tags 3, 4 and 5 copy the same bytes to the start of the record and differ in qualifier only:
  // 17, 18 and 19. Their ten bytes cover the first two counters and half of the third. Tag 14 is
  // given two bytes and uses the first.
  const Row rows[] = {
      {0, {}, 20, [](NVMData& r, const Bytes&) { r = NVMData{}; }},
      {1, ValueBytes("Model-X"), 19,
       [](NVMData& r, const Bytes& v) { PutText(r.FormalName, 16, std::string(v.begin(), v.end())); }},
      {2, ValueBytes("Ident-Y"), 19,
       [](NVMData& r, const Bytes& v) { PutText(r.IdentifyInfo, 16, std::string(v.begin(), v.end())); }},
      {3, Bytes(head.begin(), head.begin() + 10), 17,
       [](NVMData& r, const Bytes& v) { std::memcpy(&r, v.data(), v.size()); }},
      {4, Bytes(head.begin(), head.begin() + 10), 18,
       [](NVMData& r, const Bytes& v) { std::memcpy(&r, v.data(), v.size()); }},
      {5, Bytes(head.begin(), head.begin() + 10), 19,
       [](NVMData& r, const Bytes& v) { std::memcpy(&r, v.data(), v.size()); }},
      {6, head, 20, [](NVMData& r, const Bytes& v) { std::memcpy(&r, v.data(), sizeof r); }},
      {7, ValueBytes(date), 18,
       [](NVMData& r, const Bytes&) {
         // The value is three WORDs in the order month, day, year, six bytes in all.
         r.FirstScanMonth = 12;
         r.FirstScanDay = 24;
         r.FirstScanYear = 2030;
       }},
      {8, ValueBytes(DWORD{123456}), 18, [](NVMData& r, const Bytes&) { r.PadScanCount = 123456; }},
      {9, ValueBytes(DWORD{654321}), 18, [](NVMData& r, const Bytes&) { r.RollerCount = 654321; }},
      {10, ValueBytes(WORD{45}), 17, [](NVMData& r, const Bytes&) { r.PowerSavingTime = 45; }},
      {14, {0x5A, 0x99}, 19, [](NVMData& r, const Bytes&) { r.byValue119 = 0x5A; }},
      {15, {0xA5}, 19, [](NVMData& r, const Bytes&) { r.byValue120 = 0xA5; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    WORD qualifier = 0;
    NVMData written{};
    ASSERT_TRUE(Run(row.tag, row.value, qualifier, written));
    EXPECT_EQ(qualifier, row.qualifier);
    // Built in host order, which matches because Run() has already turned the written record back.
    NVMData expected = SampleRecord();
    row.change(expected, row.value);
    EXPECT_TRUE(SameRecord(written, expected));
  }
}

TEST_F(NvramValue, ANameKeepsAtMostSixteenBytesAndAShortOneIsPaddedWithZeros) {
  WORD qualifier = 0;
  NVMData written{};
  const std::string longName = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes
  ASSERT_TRUE(Run(1, Bytes(longName.begin(), longName.end()), qualifier, written));
  EXPECT_EQ(std::string(written.FormalName, 16), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(written.FunctionCode, SampleRecord().FunctionCode);  // the next field is untouched
  // The sample's name is "Feedlark 5180", so without the padding the field would read "XYZdlark
  // 5180".
  ASSERT_TRUE(Run(1, {'X', 'Y', 'Z'}, qualifier, written));
  EXPECT_EQ(std::string(written.FormalName, 16), std::string("XYZ") + std::string(13, '\0'));
}

TEST_F(NvramValue, AnUnlistedTagReadsTheRecordAndWritesNothing) {
  for (const WORD tag : {WORD{11}, WORD{12}, WORD{13}, WORD{16}, WORD{0xFFFF}}) {
    SCOPED_TRACE(tag);
    WORD qualifier = 0;
    NVMData written{};
    // FALSE here means that no write followed. The operation itself still reports success, which
    // Run() checks.
    EXPECT_FALSE(Run(tag, {1, 2, 3, 4, 5, 6}, qualifier, written));
    EXPECT_EQ(io.calls.size(), 1u);
  }
}

TEST_F(NvramValue, AValueShorterThanItsTagTakesIsRefusedWithoutTraffic) {
  const struct {
    WORD tag;
    // Each size is below what its tag needs: six bytes for 7, four for 8 and 9, two for 10, and
    // one for 14 and 15. The buffer really holds eight, so it is the stated size that leads to the
    // refusal.
    DWORD size;
  } rows[] = {{7, 5}, {8, 3}, {9, 0}, {10, 1}, {14, 0}, {15, 0}};
  const Bytes value(8, 0x11);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tag);
    gErrorCode = 0;
    EXPECT_FALSE(scanner->Set_NVRAM_Value(value.data(), row.size, row.tag));
    EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  }
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Set_NVRAM_Value(nullptr, 4, 1));  // bytes said to be there are not
  EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
  // No command at all, so the size is checked before the record is read and not just before it is
  // written.
  EXPECT_TRUE(io.calls.empty());
}

TEST_F(NvramValue, AFailedReadIsTheResultAndNothingIsWritten) {
  io.results = {false};
  io.failStatus = 154;
  const WORD minutes = 30;
  EXPECT_FALSE(scanner->Set_NVRAM_Value(&minutes, sizeof minutes, 10));
  EXPECT_EQ(gErrorCode.load(), 154u);
  // The write sends the whole record, so after a failed read there is nothing valid to put the new
  // value into, and the operation ends at the first command.
  EXPECT_EQ(io.calls.size(), 1u);
  EXPECT_TRUE(Logged("CScanner::Set_NVRAM_Value =0"));
}

}  // namespace
}  // namespace devcoretest
