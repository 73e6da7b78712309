// The ability records and the general operation on a scripted transport: each field from
// its inquiry field or flag, the accessories status that takes the feeder away, the
// NVRAM's model name, the capability words' mechanisms, the maker's withdrawn abilities,
// and the tagged values with the caller's element widths.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/records/AbilityRecords.h"
#include "devcore/tests/ScriptedScanner.h"
#include "devcore/tests/TransportFixture.h"
#include "devcore/transport/DeviceSelection.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// Tests compare whole command blocks, not just opcodes, so changing one byte of a command the
// operations send fails each test that lists it here.
const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const Bytes kReadAccessories = {0x28, 0x00, 0x64, 0x00, 0x0A, 0x0D, 0x00, 0x00, 0x08, 0x00};

// Fixture for both ability records. A test first picks the device's behaviour through the flags,
// since they decide whether the NVRAM and the accessories status are read, then sets inquiry
// fields and calls Short() or Extended(). The names put in by SetUp() are the ones the tests
// expect whenever nothing replaces them.
class Abilities : public ScriptedScannerTest {
 protected:
  // The base goes first because SetField() writes through the inherited scanner, and values set
  // here must be the last ones written before the test body.
  void SetUp() override {
    ScriptedScannerTest::SetUp();
    SetField(Data().VendorIdent, "ACME");
    SetField(Data().ProductIdent, "Model Nine X");
    SetField(Data().ProductReversion, "2.1");
  }
  // pSelectedDevice is global and outlives the fixture. Without this reset, a device chosen with
  // Select() would still be selected in the next test and could add its model's capability bits
  // there.
  void TearDown() override {
    pSelectedDevice = DevInfoEx{};
    ScriptedScannerTest::TearDown();
  }
  ::InquiryData& Data() { return scanner->Data(); }
  // The tests set flags directly on the scanner. A test that switches from one kind of device to
  // another assigns MachineFlags{} first, because the As...Device() helpers only add a flag and
  // clear none.
  MachineFlags& Flags() { return scanner->MutableFlags(); }
  // The maker's own device: no NVRAM name, no accessories status.
  void AsMakersDevice() { Flags().bMerrowind = 1; }
  // A device of another maker that keeps its model name to itself.
  void AsPlainDevice() { Flags().bNoReadModelNameFromNVRAM = 1; }
  // Starts from an empty DevInfoEx so that nothing of an earlier selection remains. The link type
  // has to be USB for the vendor and product ids to be the part of LinkIds that counts.
  void Select(WORD vid, WORD pid) {
    pSelectedDevice = DevInfoEx{};
    pSelectedDevice.Info.LinkType = LINK_USB;
    pSelectedDevice.Info.LinkIds.USB.wVendorId = vid;
    pSelectedDevice.Info.LinkIds.USB.wProductId = pid;
  }
  // The record is filled with 0xEE before the call, so a field the operation forgets shows up as
  // 0xEE and cannot pass for a zero. The check is EXPECT_TRUE because a fatal gtest assertion
  // cannot be used in a function that returns a value.
  ScannerAbility Short() {
    ScannerAbility a;
    std::memset(&a, 0xEE, sizeof a);
    EXPECT_TRUE(scanner->Get_Scanner_Ability(&a, 0)) << "status " << gErrorCode.load();
    return a;
  }
  // Works like Short(). Each call is a complete operation with its own device traffic, so a test
  // that calls both helpers has to script answers for both.
  ScannerAbilityEx Extended() {
    ScannerAbilityEx a;
    std::memset(&a, 0xEE, sizeof a);
    EXPECT_TRUE(scanner->Get_Scanner_AbilityEx(&a, 0)) << "status " << gErrorCode.load();
    return a;
  }
};

// The values differ from field to field where a mix-up is likely, such as 2400 across and 4800
// down, so that a field taken from the wrong inquiry entry does not pass by chance.
TEST_F(Abilities, TheShortRecordTakesEachFieldFromTheInquiry) {
  AsMakersDevice();
  Data().OpticalResEx = 1200;
  Data().ExtendedAbility = 0x20;  // the four exact resolutions are valid
  Data().MaxRes = 6;
  Data().MaxColorXRes = 2400;
  Data().MaxColorYRes = 4800;
  Data().ChannelsPerPixel = 0x43;  // bit 6: DataWidth 0x89
  Data().Ability = 0x10;           // image class 1: ImageType 0x40
  Data().AbilityEx7 = 0x40;        // YCbCr: ImageType 0x10
  Data().ScannerType = 0x03;
  Data().FlatbedMaxWidth = 2550;
  Data().FlatbedMaxLength = 3508;
  Data().ADFMaxWidth = 2560;
  Data().ADFMaxLength = 4200;
  Data().HalftoneNum = 4;
  Data().ErrorDiffusionNum = 1;
  Data().AbilityEx1 = 0x08;  // gamma sent: no high-shadow or invert by the library
  Data().TransparencyMaxWidth = 100;
  Data().TransparencyMaxLength = 200;
  Data().ButtonNumber = 3;

  const ScannerAbility a = Short();
  // The name fills all eight characters and leaves no room for a terminator, so the string is
  // built with an explicit length. "Model Nine X" is cut to "Model Ni".
  EXPECT_EQ(std::string(a.Model, 8), "Model Ni");
  // The length is given on both sides so that the closing zero byte takes part in the comparison;
  // a plain literal would end before it.
  EXPECT_EQ(std::string(a.FWversion, 4), std::string("2.1\0", 4));
  // The unary plus makes a promoted copy of the field. gtest then binds its reference to that copy
  // and not to a member of the record, and byte values print as numbers.
  EXPECT_EQ(+a.OpticalRes, 1200);
  EXPECT_EQ(+a.MaxXRes, 2400);
  EXPECT_EQ(+a.MaxYRes, 4800);
  EXPECT_EQ(+a.DataWidth, 0x89);
  EXPECT_EQ(+a.HasExtendAbility, 1);
  // 0xD0 is put together from three parts: 0x80, which is there for every image class, 0x40 for
  // class 1 and 0x10 for YCbCr.
  EXPECT_EQ(+a.ImageType, 0xD0);
  EXPECT_EQ(+a.ScanMethod, 0x03);
  EXPECT_EQ(+a.FlatbedMaxWidth, 2550);
  EXPECT_EQ(+a.FlatbedMaxLength, 3508);
  EXPECT_EQ(+a.ADFMaxWidth, 2560);
  EXPECT_EQ(+a.ADFMaxLength, 4200);
  EXPECT_EQ(+a.byReserved30, 0);
  // The short record has one number for both kinds of pattern: 4 halftones plus 1 error diffusion
  // give 5. The extended record keeps the two counts apart.
  EXPECT_EQ(+a.HalftoneNum, 5);
  EXPECT_EQ(+a.HighShadow, 0);
  EXPECT_EQ(+a.Invert, 0);
  EXPECT_EQ(+a.TransparencyMaxWidth, 100);
  EXPECT_EQ(+a.TransparencyMaxLength, 200);
  // The inquiry says 3 buttons, yet the short record reports 0; the number is not carried over.
  EXPECT_EQ(+a.ButtonNumber, 0);
  EXPECT_EQ(Bytes(a.byReserved39, a.byReserved39 + 5), Bytes(5, 0));
  // One Test Unit Ready is the whole traffic, because the maker's flag rules out both the
  // accessories status and the NVRAM name.
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{kTestUnitReady});
  // A successful operation also leaves a copy of the record in the scanner, and that copy has to
  // match the caller's byte for byte, reserved bytes included.
  ASSERT_NE(scanner->KeptAbility(), nullptr);
  EXPECT_EQ(std::memcmp(scanner->KeptAbility(), &a, sizeof a), 0);
  EXPECT_TRUE(Logged("===========ScannerAbility==========="));
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_Ability, out=1"));
}

// With bit 0x20 of ExtendedAbility clear, the four exact fields are ignored even when filled: 1234
// must not appear anywhere, and MaxRes 6 gives 6 x 100 = 600.
TEST_F(Abilities, WithoutExactResolutionsEveryMaximumIsMaxResTimes100) {
  AsMakersDevice();
  Data().ExtendedAbility = 0x00;
  Data().MaxRes = 6;
  Data().MaxGrayXRes = Data().MaxGrayYRes = Data().MaxColorXRes = Data().MaxColorYRes = 1234;
  const ScannerAbility a = Short();
  EXPECT_EQ(+a.MaxXRes, 600);
  EXPECT_EQ(+a.MaxYRes, 600);
  const ScannerAbilityEx x = Extended();
  EXPECT_EQ(+x.MaxGrayXRes, 600);
  EXPECT_EQ(+x.MaxGrayYRes, 600);
  EXPECT_EQ(+x.MaxColorXRes, 600);
  EXPECT_EQ(+x.MaxColorYRes, 600);
}

TEST_F(Abilities, TheImageTypeFollowsTheImageClassOfTheAbilityByte) {
  AsMakersDevice();
  // Indexed by image class. Class 1 adds 0x40 to the constant 0x80, classes 2 and 5 add 0x20, and
  // the other five add nothing.
  const BYTE expected[8] = {0x80, 0xC0, 0xA0, 0x80, 0x80, 0xA0, 0x80, 0x80};
  for (BYTE imageClass = 0; imageClass < 8; ++imageClass) {
    // The class sits in bits 4 to 6. Class 2, for example, gives 0x20 | 0x8F = 0xAF; bit 7 and the
    // low four bits are set throughout to show that they have no influence.
    Data().Ability = static_cast<BYTE>(imageClass << 4 | 0x8F);  // the other bits do not count
    EXPECT_EQ(+Short().ImageType, expected[imageClass]) << "class " << int{imageClass};
    EXPECT_EQ(+Extended().ImageType, expected[imageClass]) << "class " << int{imageClass};
  }
}

// Counterpart of the short record's test. The four resolutions and the four paper sizes all differ
// within their group, so swapped width and length or gray and colour would be noticed.
TEST_F(Abilities, TheExtendedRecordTakesEachFieldFromTheInquiry) {
  AsMakersDevice();
  SetField(Data().VendorIdent, "ACME");
  Data().OpticalResEx = 600;
  Data().ExtendedAbility = 0x20;
  Data().MaxGrayXRes = 1200;
  Data().MaxGrayYRes = 2400;
  Data().MaxColorXRes = 600;
  Data().MaxColorYRes = 300;
  Data().ScannerType = 0x03;
  Data().ChannelsPerPixel = 3;
  Data().BitsPerChannel = 16;
  Data().HalftoneNum = 4;
  Data().ErrorDiffusionNum = 2;
  Data().Gray4BitsPixelBound = 16;
  Data().MaxShadingTarget = 0x3FFF;
  Data().ButtonNumber = 0;
  Data().YCbCrCapability = 0x08;
  Data().UltrasonicSensorCount = 3;
  // The inquiry has ten index bytes, filled 0x10 to 0x19, but the record is checked for the first
  // eight only, 0x10 to 0x17.
  for (BYTE i = 0; i < 10; ++i) Data().HalftoneIndex[i] = static_cast<BYTE>(0x10 + i);
  Data().FlatbedMaxWidth = 1;
  Data().FlatbedMaxLength = 2;
  Data().ADFMaxWidth = 3;
  Data().ADFMaxLength = 4;

  const ScannerAbilityEx x = Extended();
  EXPECT_EQ(FieldText(x.VendorName, 12), "ACME");
  EXPECT_EQ(FieldText(x.ModelName, 20), "Model Nine X");
  EXPECT_EQ(FieldText(x.FirmwareVersion, 8), "2.1");
  EXPECT_EQ(FieldText(x.PortType, 12), "Script");  // the transport's names
  EXPECT_EQ(FieldText(x.PortAddress, 8), "Script");
  EXPECT_EQ(Bytes(x.HalftoneIndex, x.HalftoneIndex + 8), (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
  EXPECT_EQ(+x.ReserveA, 0u);
  EXPECT_EQ(+x.FlatbedMaxWidth, 1);
  EXPECT_EQ(+x.FlatbedMaxLength, 2);
  EXPECT_EQ(+x.ADFMaxWidth, 3);
  EXPECT_EQ(+x.ADFMaxLength, 4);
  EXPECT_EQ(+x.OpticalRes, 600);
  EXPECT_EQ(+x.MaxGrayXRes, 1200);
  EXPECT_EQ(+x.MaxGrayYRes, 2400);
  EXPECT_EQ(+x.MaxColorXRes, 600);
  EXPECT_EQ(+x.MaxColorYRes, 300);
  EXPECT_EQ(+x.ScanMethod, 0x03);
  EXPECT_EQ(+x.ReserveB, 0);
  EXPECT_EQ(+x.ChannelsPerPixel, 3);
  EXPECT_EQ(+x.BitsPerChannel, 16);
  EXPECT_EQ(+x.HalftoneNum, 4);
  EXPECT_EQ(+x.ErrorDiffusionNum, 2);
  EXPECT_EQ(+x.Gray4bitsPixelBound, 16);
  EXPECT_EQ(+x.MaxShadingTarget, 0x3FFF);
  EXPECT_EQ(+x.ButtonNumber, 0);
  EXPECT_EQ(+x.ExtIndex, 0);
  EXPECT_EQ(+x.YCbCrCapability, 0x08);
  EXPECT_EQ(+x.UltraSonicSensorCount, 0);  // no feeder methods: no feeder, no sensor
  EXPECT_EQ(Bytes(x.Reserve, x.Reserve + 5), Bytes(5, 0));
  EXPECT_EQ(io.Blocks(), std::vector<Bytes>{kTestUnitReady});
  ASSERT_NE(scanner->KeptAbilityEx(), nullptr);
  // The extended record is kept separately from the short one, again as an exact copy of what the
  // caller received.
  EXPECT_EQ(std::memcmp(scanner->KeptAbilityEx(), &x, sizeof x), 0);
  EXPECT_TRUE(Logged("===========ScannerAbilityEx==========="));
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_AbilityEx, out=1"));
}

// Covers the rewriting of both names. The vendor is matched by a prefix of seven letters without
// regard to case and then replaced as a whole; a vendor that does not match keeps its own
// spelling.
TEST_F(Abilities, VendorAndModelNamesAreTrimmedWidenedAndRewritten) {
  AsMakersDevice();
  struct Row {
    std::string vendor, product, vendorName, modelName;
  };
  // In the last row the prefix "Network " has 8 characters and the product 12, together 20. The
  // field of 20 must also hold the terminator, so 19 characters remain and the final 0 is dropped.
  // The family's own name takes 8 characters including its separator, which is why the ninth
  // decides.
  const Row rows[] = {
      {"MERROWIN", "Feedlark 5180", "MERROWIND", "Feedlark 5180"},
      {"merrowi", "X", "MERROWIND", "X"},
      {"Merrow", "X", "Merrow", "X"},        // six letters are not the prefix
      {"KovrelTe", "X", "KOVRELTECH", "X"},  // the OEM customer's cut name
      {"KOVRELT", "X", "KOVRELTECH", "X"},
      {"ACME", "NetScan-30", "ACME", "Network NetScan-30"},  // the network family, a digit ninth
      {"ACME", "netscan 7", "ACME", "Network netscan 7"},
      {"ACME", "NetScan-X00", "ACME", "NetScan-X00"},           // no digit ninth
      {"ACME", "NetScan-3000", "ACME", "Network NetScan-300"},  // cut to the field with its terminator
  };
  for (const Row& row : rows) {
    SetField(Data().VendorIdent, row.vendor);
    SetField(Data().ProductIdent, row.product);
    const ScannerAbilityEx x = Extended();
    EXPECT_EQ(FieldText(x.VendorName, 12), row.vendorName) << row.vendor;
    EXPECT_EQ(FieldText(x.ModelName, 20), row.modelName) << row.product;
  }
}

// Shows the choice between two sources: the inquiry's bound, or the one the application asked for
// when the configuration lowered it.
TEST_F(Abilities, PixelBoundsAreTheApplicationsWhereTheConfigurationReducedThem) {
  AsMakersDevice();
  Data().LineartPixelBound = 32;
  Data().GrayPixelBound = 16;
  Data().ColorPixelBound = 3;
  Data().HalftonePixelBound = 24;
  Data().ErrorDiffusionPixelBound = 12;
  // In these entries the second number equals the device's bound and the third is the reduced one.
  // Where they differ, as 32 and 8 here, the record reports the third. The index picks the image
  // kind: 0 line art, 1 halftone, 2 gray, 4 colour.
  scanner->Bound(0) = {0, 32, 8, 0};   // line art reduced to 8
  scanner->Bound(1) = {0, 24, 24, 0};  // halftone kept
  scanner->Bound(2) = {0, 16, 1, 0};   // gray reduced to 1
  scanner->Bound(4) = {0, 3, 3, 0};
  ScannerAbilityEx x = Extended();
  EXPECT_EQ(+x.LineartPixelBound, 8);
  EXPECT_EQ(+x.GrayPixelBound, 1);
  EXPECT_EQ(+x.ColorPixelBound, 3);
  EXPECT_EQ(+x.HalftonePixelBound, 24);
  // No entry was set for error diffusion, and the record gives the inquiry's 12.
  EXPECT_EQ(+x.ErrorDiffusionPixelBound, 12);
  // YCbCr transfer doubles an odd colour bound.
  Data().AbilityEx7 = 0x40;
  // The record is read again after the inquiry changed. The colour bound 3 is odd and becomes 6,
  // and bit 0x10 of ChannelsPerPixel tells the caller about the YCbCr transfer.
  x = Extended();
  EXPECT_EQ(+x.ColorPixelBound, 6);
  EXPECT_EQ(x.ChannelsPerPixel & 0x10, 0x10);
}

// ---- the feeder ----------------------------------------------------------------------------

TEST_F(Abilities, AFeederModelWhoseAccessoriesReportNoFeederLosesTheFeederMethodsInBothRecords) {
  AsPlainDevice();
  Data().ScannerType = 0x35;  // flatbed 0x01, feeder methods 0x04, 0x10 and 0x20
  Data().AbilityEx4 = 0x80;   // the accessories status tells whether the feeder is there
  Data().UltrasonicSensorCount = 2;
  // One answer for each accessories read. The Test Unit Ready commands bring no data and use none
  // up, so two answers serve four commands. A first byte of 0x00 means no feeder, 0x01 an attached
  // one.
  io.answers = {Bytes{0x00}, Bytes{0x00}};
  // Worked out: 0x35 loses bit 5 and gains bit 7, and the mask 0x8B then leaves the flatbed's 0x01
  // and the mark 0x80, together 0x81.
  EXPECT_EQ(+Short().ScanMethod, 0x81);  // bit 5 lost marks bit 7; only 0x8B stays
  const ScannerAbilityEx x = Extended();
  EXPECT_EQ(+x.ScanMethod, 0x81);
  // These two bits are what a feeder contributes by itself to the capability words, so they must
  // disappear together with its scan methods, as must the sensor count of 2.
  EXPECT_EQ(x.DriverFunctionSupport & 0x08, 0u);
  EXPECT_EQ(x.ScannerCapability2 & 0x80000, 0u);
  EXPECT_EQ(+x.UltraSonicSensorCount, 0);
  // The status is asked for again in each operation; the second does not rely on what the first
  // one learned, since a feeder can be attached in between.
  EXPECT_EQ(io.Blocks(), (std::vector<Bytes>{kTestUnitReady, kReadAccessories, kTestUnitReady, kReadAccessories}));
}

TEST_F(Abilities, AnAttachedFeederKeepsItsMethodsAndBringsItsSensors) {
  AsPlainDevice();
  Data().ScannerType = 0x35;
  Data().AbilityEx4 = 0x80;
  Data().UltrasonicSensorCount = 2;
  io.answers = {Bytes{0x01}, Bytes{0x01}};
  // With the feeder there, the methods pass through unchanged, and bit 7 is not set because
  // nothing was lost.
  EXPECT_EQ(+Short().ScanMethod, 0x35);
  const ScannerAbilityEx x = Extended();
  EXPECT_EQ(+x.ScanMethod, 0x35);
  EXPECT_EQ(x.DriverFunctionSupport & 0x08, 0x08u);
  EXPECT_EQ(x.ScannerCapability2 & 0x80000, 0x80000u);
  EXPECT_EQ(+x.UltraSonicSensorCount, 2);
}

// Three conditions decide together: a feeder method in ScannerType, a request by the device
// (AbilityEx4 bit 7) or by the model's flag, and no maker's flag. The last one wins even when both
// requests are present.
TEST_F(Abilities, WhoReadsTheAccessoriesStatus) {
  struct Row {
    const char* device;
    bool merrowind, forceRead;
    BYTE scannerType, abilityEx4;
    bool read;
  };
  const Row rows[] = {
      {"the device asks for it", false, false, 0x04, 0x80, true},
      {"the model's flag asks for it", false, true, 0x04, 0x00, true},
      {"nobody asks", false, false, 0x04, 0x00, false},
      {"the maker's own device", true, true, 0x04, 0x80, false},
      {"no feeder methods", false, true, 0x03, 0x80, false},
  };
  for (const Row& row : rows) {
    // Flags, recorded calls and answers are all set anew for each row. Rows that read no status
    // leave their answers unused, and those would otherwise be waiting for the next row.
    Flags() = MachineFlags{};
    Flags().bNoReadModelNameFromNVRAM = 1;
    Flags().bMerrowind = row.merrowind;
    Flags().bForceReadAccessories = row.forceRead;
    Data().ScannerType = row.scannerType;
    Data().AbilityEx4 = row.abilityEx4;
    io.calls.clear();
    io.answers = {Bytes{0x01}, Bytes{0x01}};
    Short();
    Extended();
    const std::vector<Bytes> expected =
        row.read ? std::vector<Bytes>{kTestUnitReady, kReadAccessories, kTestUnitReady, kReadAccessories}
                 : std::vector<Bytes>{kTestUnitReady, kTestUnitReady};
    EXPECT_EQ(io.Blocks(), expected) << row.device;
  }
}

// Both operations return false with the same status, but at different points: the extended one has
// already filled its record when the read fails.
TEST_F(Abilities, AFailedAccessoriesReadFailsBothOperationsWithItsStatus) {
  AsPlainDevice();
  Data().ScannerType = 0x04;
  Data().AbilityEx4 = 0x80;
  ScannerAbility a{};
  // The results are used in command order: Test Unit Ready succeeds, the accessories read after it
  // fails.
  io.results = {true, false};
  EXPECT_FALSE(scanner->Get_Scanner_Ability(&a, 0));
  EXPECT_EQ(gErrorCode.load(), 154u);
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_Ability, Read accessories error, gErrorCode=154"));
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_Ability, out=0"));

  ScannerAbilityEx x{};
  // Cleared so that the 154 checked below can only come from the second operation and not be left
  // over from the first.
  gErrorCode = 0;
  io.results = {true, false};
  EXPECT_FALSE(scanner->Get_Scanner_AbilityEx(&x, 0));
  EXPECT_EQ(gErrorCode.load(), 154u);
  EXPECT_TRUE(Logged("Get_ADF_Status.Read accessories error = 154"));
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_AbilityEx, out=0"));
  // The record is whole; the feeder stays as the inquiry gives it.
  EXPECT_EQ(+x.ScanMethod, 0x04);
  EXPECT_EQ(FieldText(x.ModelName, 20), "Model Nine X");
}

// ---- failures before the records ---------------------------------------------------------

TEST_F(Abilities, ATestUnitReadyThatFailsEndsBothOperations) {
  AsMakersDevice();
  ScannerAbility a{};
  ScannerAbilityEx x{};
  // One scripted failure for each operation. It is the first command that fails, so no further one
  // may follow, as the block list below confirms with one command per operation.
  io.results = {false};
  EXPECT_FALSE(scanner->Get_Scanner_Ability(&a, 0));
  EXPECT_EQ(gErrorCode.load(), 154u);
  io.results = {false};
  EXPECT_FALSE(scanner->Get_Scanner_AbilityEx(&x, 0));
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_Ability, Test unit ready error, gErrorCode=154"));
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_AbilityEx, Test unit ready error, gErrorCode=154"));
  EXPECT_EQ(io.Blocks(), (std::vector<Bytes>{kTestUnitReady, kTestUnitReady}));
  // A failed operation must not leave a kept record behind, otherwise later users would take it
  // for a valid one.
  EXPECT_EQ(scanner->KeptAbility(), nullptr);
}

// The missing transport is noticed before any command is built, and the status 129 differs from
// the 154 of a command that was sent and failed.
TEST_F(Abilities, WithoutATransportNothingIsSentAndTheStatusIs129) {
  AsMakersDevice();
  scanner->DropTransport();
  ScannerAbility a{};
  ScannerAbilityEx x{};
  EXPECT_FALSE(scanner->Get_Scanner_Ability(&a, 0));
  EXPECT_EQ(gErrorCode.load(), 129u);
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Get_Scanner_AbilityEx(&x, 0));
  EXPECT_EQ(gErrorCode.load(), 129u);
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_AbilityEx, **NO Ctrl or IO object, gErrorCode=129"));
  EXPECT_TRUE(io.calls.empty());
}

// The null pointer is refused with 116 before Test Unit Ready goes out, so a caller's mistake
// costs no device traffic.
TEST_F(Abilities, AMissingRecordIsRefusedWithoutDeviceTraffic) {
  AsMakersDevice();
  EXPECT_FALSE(scanner->Get_Scanner_Ability(nullptr, 0));
  EXPECT_EQ(gErrorCode.load(), 116u);
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Get_Scanner_AbilityEx(nullptr, 0));
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_TRUE(io.calls.empty());
}

// The index only reaches the log. The records are compared byte for byte, so each of them starts
// out zeroed.
TEST_F(Abilities, TheIndexDoesNotChangeTheRecords) {
  AsMakersDevice();
  ScannerAbility a0{}, a7{};
  ScannerAbilityEx x0{}, x7{};
  ASSERT_TRUE(scanner->Get_Scanner_Ability(&a0, 0));
  ASSERT_TRUE(scanner->Get_Scanner_Ability(&a7, 7));
  ASSERT_TRUE(scanner->Get_Scanner_AbilityEx(&x0, 0));
  ASSERT_TRUE(scanner->Get_Scanner_AbilityEx(&x7, 7));
  EXPECT_EQ(std::memcmp(&a0, &a7, sizeof a0), 0);
  EXPECT_EQ(std::memcmp(&x0, &x7, sizeof x0), 0);
  EXPECT_TRUE(Logged("index = 7"));
}

// A running job owns the device, and even a Test Unit Ready would come between its commands. The
// state is therefore checked before any traffic and answered with 150.
TEST_F(Abilities, WhileAScanJobHoldsTheDeviceNothingIsSent) {
  AsMakersDevice();
  gCtrlState = CTRL_JOB;
  ScannerAbility a{};
  ScannerAbilityEx x{};
  EXPECT_FALSE(scanner->Get_Scanner_Ability(&a, 0));
  EXPECT_EQ(gErrorCode.load(), 150u);
  gErrorCode = 0;
  EXPECT_FALSE(scanner->Get_Scanner_AbilityEx(&x, 0));
  EXPECT_EQ(gErrorCode.load(), 150u);
  EXPECT_TRUE(io.calls.empty());
}

// ---- the NVRAM's model name ----------------------------------------------------------------

NvramRecord WithFormalName(const Bytes& name) {
  // Each byte holds its own position, so a byte that is moved or lost shows up when the whole
  // record is compared. The name field is bytes 102 to 117; it is zeroed before the copy so that a
  // short name ends in zeros. A name may have at most 16 bytes, since a longer one would run into
  // the bytes behind the field.
  NvramRecord record{};
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<BYTE>(i);
  std::fill(record.begin() + 102, record.begin() + 118, BYTE{0});
  std::copy(name.begin(), name.end(), record.begin() + 102);
  return record;
}
// Takes the characters without a terminator. "Custom Scanner X" has exactly 16 and so fills the
// field, which tests that reading it does not depend on a closing zero.
Bytes NameBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// No device helper is called here: with the flags left alone, the NVRAM may be read. Each of the
// two records reads it once, which makes two reads and no write.
TEST_F(Abilities, TheNvramModelNameReplacesTheInquirysWhereTheModelAllowsIt) {
  scanner->nvram = WithFormalName(NameBytes("Custom Scanner X"));
  const ScannerAbility a = Short();
  EXPECT_EQ(std::string(a.Model, 8), "Custom S");
  const ScannerAbilityEx x = Extended();
  EXPECT_EQ(FieldText(x.ModelName, 20), "Custom Scanner X");
  EXPECT_EQ(scanner->nvramReads, 2);
  EXPECT_TRUE(scanner->nvramWrites.empty());
}

// The rest of the model must be zeros. Copying just the three letters over the inquiry's name
// would leave "Abcel Ni".
TEST_F(Abilities, AShortNvramNameReplacesTheWholeModel) {
  scanner->nvram = WithFormalName(NameBytes("Abc"));
  EXPECT_EQ(std::string(Short().Model, 8), std::string("Abc\0\0\0\0\0", 8));
}

// A zeroed name field means that no name was given. It differs from a field of 0xFF bytes in that
// nothing is written back.
TEST_F(Abilities, AnEmptyNvramNameLeavesTheInquirysName) {
  scanner->nvram = WithFormalName({});
  EXPECT_EQ(std::string(Short().Model, 8), "Model Ni");
  EXPECT_EQ(FieldText(Extended().ModelName, 20), "Model Nine X");
  EXPECT_TRUE(scanner->nvramWrites.empty());
}

// Sixteen 0xFF bytes count as a name never written. Both records fall back to the inquiry's name,
// but only the extended operation also writes zeros to the field, so asking for the short record
// does not change the device.
TEST_F(Abilities, ANameNeverWrittenIsClearedInTheDeviceByTheExtendedRecord) {
  const NvramRecord blank = WithFormalName(Bytes(16, 0xFF));
  scanner->nvram = blank;
  EXPECT_EQ(std::string(Short().Model, 8), "Model Ni");
  EXPECT_TRUE(scanner->nvramWrites.empty());  // the short record only reads
  EXPECT_EQ(FieldText(Extended().ModelName, 20), "Model Nine X");
  ASSERT_EQ(scanner->nvramWrites.size(), 1u);
  EXPECT_EQ(scanner->nvramWrites[0].second, 0);
  // The write carries the complete record, so all bytes outside the name must come back as they
  // were read. The position pattern of WithFormalName() would reveal any that changed.
  EXPECT_EQ(scanner->nvramWrites[0].first, WithFormalName({}));  // the rest of the record as read
}

// Without a scripted record the NVRAM read fails. The short operation passes that on as its own
// failure, while the extended one goes on with the inquiry's name and succeeds.
TEST_F(Abilities, AFailedNvramReadFailsTheShortRecordButNotTheExtendedOne) {
  scanner->nvram.reset();
  ScannerAbility a{};
  EXPECT_FALSE(scanner->Get_Scanner_Ability(&a, 0));
  EXPECT_EQ(gErrorCode.load(), 154u);
  EXPECT_TRUE(Logged("InquiryToAbility.Read_NVM_Data fail"));
  EXPECT_TRUE(Logged("CScanner::Get_Scanner_Ability, InquirytoAbility error, gErrorCode=154"));
  EXPECT_EQ(FieldText(Extended().ModelName, 20), "Model Nine X");
}

TEST_F(Abilities, TheFlagsThatKeepTheModelNameFromNvram) {
  // Pointers to members let one loop try each flag alone, which shows that any one of the three is
  // enough to keep the NVRAM from being read.
  const std::pair<const char*, DWORD MachineFlags::*> flags[] = {
      {"MERROWIND", &MachineFlags::bMerrowind},
      {"KSV", &MachineFlags::bKSV},
      {"No_READ_MODELNAME_FROM_NVRAM", &MachineFlags::bNoReadModelNameFromNVRAM},
  };
  scanner->nvram = WithFormalName(NameBytes("Custom Scanner X"));
  for (const auto& [name, flag] : flags) {
    Flags() = MachineFlags{};
    Flags().*flag = 1;
    scanner->nvramReads = 0;
    EXPECT_EQ(std::string(Short().Model, 8), "Model Ni") << name;
    EXPECT_EQ(FieldText(Extended().ModelName, 20), "Model Nine X") << name;
    // Checks the reads as well as the names, because a name that was read and then thrown away
    // would give the same records.
    EXPECT_EQ(scanner->nvramReads, 0) << name;
  }
}

// ---- the capability words ------------------------------------------------------------------

struct CapabilityWords {
  // The five words in the order in which WordsOf() fills them: the three ScannerCapability words,
  // then the two DriverFunctionSupport words.
  DWORD sc, sc2, sc3, dfs, dfs2;
};
CapabilityWords WordsOf(const ScannerAbilityEx& x) {
  return {x.ScannerCapability, x.ScannerCapability2, x.ScannerCapability3, x.DriverFunctionSupport,
          x.DriverFunctionSupport2};
}
// The bits an empty inquiry of a device without feeder and without the maker's flag gives:
// the fixed ones, and those of clear AbilityEx1 bit 3 and clear AbilityEx5 bit 7.
constexpr CapabilityWords kEmptyDevice = {0x3210000 | 0x4C0000, 0x10, 0, 0x82418BF7, 0x8000};

// The words are compared as a whole and not through masks, so a bit that appears without cause
// fails here. The capability table further down builds on these values.
TEST_F(Abilities, AnEmptyInquiryGivesTheFixedCapabilities) {
  AsPlainDevice();
  const CapabilityWords w = WordsOf(Extended());
  EXPECT_EQ(+w.sc, kEmptyDevice.sc);
  EXPECT_EQ(+w.sc2, kEmptyDevice.sc2);
  EXPECT_EQ(+w.sc3, kEmptyDevice.sc3);
  EXPECT_EQ(+w.dfs, kEmptyDevice.dfs);
  EXPECT_EQ(+w.dfs2, kEmptyDevice.dfs2);
}

// One inquiry change at a time, on a device without feeder methods or with them (present
// without a status to read), and the bits it adds to the empty device's.
TEST_F(Abilities, EachKindOfCapabilityRuleAddsItsBits) {
  // A row changes a cleared inquiry and names the bits it expects in addition. The expected words
  // are formed by OR, so a row can only describe bits that are added. One that set AbilityEx1 bit
  // 3 or AbilityEx5 bit 7 would take bits away from the empty device and does not fit this form.
  struct Row {
    const char* what;
    void (*change)(::InquiryData&);
    CapabilityWords added;  // beyond the empty device (with a feeder: beyond the feeder's own)
    bool feeder;
  };
  const Row rows[] = {
      {"a plain bit", [](::InquiryData& d) { d.AbilityEx2 = 0x08; }, {0x09, 0, 0, 0, 0}, false},
      {"a bit to two words", [](::InquiryData& d) { d.AbilityEx3 = 0x10; }, {0x1000, 0, 0, 0, 0x01}, false},
      {"either of two bits", [](::InquiryData& d) { d.ExtendedAbility = 0x02; }, {0, 0x200, 0, 0, 0}, false},
      {"a feeder bit without feeder", [](::InquiryData& d) { d.AbilityEx5 = 0x08; }, {0, 0, 0, 0, 0}, false},
      {"a feeder bit with feeder", [](::InquiryData& d) { d.AbilityEx5 = 0x08; }, {0x40000000, 0x8000, 0, 0, 0}, true},
      {"transparency with sizes",
       [](::InquiryData& d) {
         // Transparency needs the ability bit and both dimensions; the row after this one leaves
         // out the length and gets none of the bits.
         d.ExtendedAbility = 0x80;
         d.TransparencyMaxWidth = 1;
         d.TransparencyMaxLength = 1;
       },
       {0x05, 0, 0, 0x1000000, 0},
       false},
      {"transparency without a length",
       [](::InquiryData& d) {
         d.ExtendedAbility = 0x80;
         d.TransparencyMaxWidth = 1;
       },
       {0, 0, 0, 0, 0},
       false},
      {"buttons by count", [](::InquiryData& d) { d.ButtonNumber = 1; }, {0x800000, 0x01, 0, 0x78000000, 0}, false},
      {"buttons by bit", [](::InquiryData& d) { d.AbilityEx1 = 0x40; }, {0x800000, 0x01, 0, 0x78000000, 0}, false},
      {"ultrasonic areas with sensors",
       [](::InquiryData& d) {
         // The two area bits become 0x03 in the third word only if there are sensors, and the
         // sensors only count with a feeder. That is why this row has one.
         d.AbilityEx8 = 0x06;
         d.UltrasonicSensorCount = 1;
       },
       {0, 0, 0x03, 0, 0},
       true},
      {"ultrasonic areas without sensors", [](::InquiryData& d) { d.AbilityEx8 = 0x06; }, {0, 0, 0, 0, 0}, true},
      {"inquiry byte 96", [](::InquiryData& d) { d.AbilityByte96 = 0x03; }, {0, 0x300000, 0, 0, 0}, false},
      {"an unlimited feeder length", [](::InquiryData& d) { d.ADFMaxLength = 0xFFFF; }, {0x400, 0, 0, 0, 0}, false},
      {"YCbCr transfer", [](::InquiryData& d) { d.AbilityEx7 = 0x40; }, {0, 0x800000, 0, 0, 0x01}, false},
  };
  AsPlainDevice();
  for (const Row& row : rows) {
    // Clears the whole inquiry, names included, so that the changes of earlier rows do not add up.
    Data() = ::InquiryData{};
    row.change(Data());
    // Set after the row's change, which may not touch the feeder. AbilityEx4 stays clear, so no
    // accessories status is read and the feeder counts as present.
    if (row.feeder) Data().ScannerType = 0x04;
    const CapabilityWords w = WordsOf(Extended());
    const CapabilityWords feederOwn =
        row.feeder ? CapabilityWords{0, 0x80000, 0, 0x08, 0} : CapabilityWords{0, 0, 0, 0, 0};
    EXPECT_EQ(+w.sc, kEmptyDevice.sc | feederOwn.sc | row.added.sc) << row.what;
    EXPECT_EQ(+w.sc2, kEmptyDevice.sc2 | feederOwn.sc2 | row.added.sc2) << row.what;
    EXPECT_EQ(+w.sc3, kEmptyDevice.sc3 | feederOwn.sc3 | row.added.sc3) << row.what;
    EXPECT_EQ(+w.dfs, kEmptyDevice.dfs | feederOwn.dfs | row.added.dfs) << row.what;
    EXPECT_EQ(+w.dfs2, kEmptyDevice.dfs2 | feederOwn.dfs2 | row.added.dfs2) << row.what;
  }
}

// 0x14 is the 0x10 from ScannerType with 0x04 added on account of AbilityEx5. With the flatbed
// alone the same AbilityEx5 adds nothing, and 0x01 stays as it is.
TEST_F(Abilities, ScanMethodsAddedByTheFeederBitsNeedTheFeeder) {
  AsPlainDevice();
  Data().AbilityEx5 = 0x30;
  Data().ScannerType = 0x10;
  EXPECT_EQ(+Extended().ScanMethod, 0x14);
  Data().ScannerType = 0x01;
  EXPECT_EQ(+Extended().ScanMethod, 0x01);
}

TEST_F(Abilities, TheEdgeCapabilityBelongsToTwoOfTheMakersModels) {
  AsPlainDevice();
  Data().AbilityEx9 = 0x01;
  // Vendor and product must both match: the third row has the right vendor with a neighbouring
  // product, the fourth the right product with another vendor, and neither gets the bits.
  const std::pair<UsbIds, DWORD> rows[] = {
      {{0x3E8B, 0x5A17}, 0xA00}, {{0x3E8B, 0x5A20}, 0xA00}, {{0x3E8B, 0x5A21}, 0}, {{0x2F4C, 0x5A17}, 0}};
  for (const auto& [ids, sc3] : rows) {
    Select(ids.VID, ids.PID);
    EXPECT_EQ(+Extended().ScannerCapability3, sc3) << std::hex << ids.VID << ":" << ids.PID;
  }
  // The model alone is not enough either; without the inquiry bit a matching device reports 0.
  Data().AbilityEx9 = 0x00;
  Select(0x3E8B, 0x5A17);
  EXPECT_EQ(+Extended().ScannerCapability3, 0u);
}

// This capability comes from the ids alone. No inquiry bit is set for it, and the next lower
// product id must not have it.
TEST_F(Abilities, OneEngineMakerModelHasTheImprinterCapability) {
  AsPlainDevice();
  Select(0x2F4C, 0x1120);
  EXPECT_EQ(+Extended().ScannerCapability3, 0x200000u);
  Select(0x2F4C, 0x1119);
  EXPECT_EQ(+Extended().ScannerCapability3, 0u);
}

TEST_F(Abilities, TheMakersOwnDeviceHasSomeAbilitiesWithdrawn) {
  // Everything that would set one of the withdrawn bits.
  Data().ExtendedAbility = 0x90;  // transparency (DFS 0x1000000) and SC2 0x02
  Data().TransparencyMaxWidth = 10;
  Data().TransparencyMaxLength = 20;
  Data().AbilityEx4 = 0x82;  // SC2 0x20, 0x400; DFS2 0x08
  Data().AbilityEx5 = 0x00;  // SC2 0x10
  Data().ScannerType = 0x04;
  AsPlainDevice();
  // This first pass on a plain device proves that the bits are really set by this inquiry; without
  // it, the zeros below could just mean that nothing had set them. Bit 0x200 of the mask is not
  // among them, which leaves 0x432 of 0x632.
  CapabilityWords w = WordsOf(Extended());
  EXPECT_EQ(w.sc2 & 0x632, 0x432u);
  EXPECT_EQ(w.dfs & 0x8020, 0x8020u);
  EXPECT_EQ(w.dfs2 & 0x8008, 0x8008u);

  // Removes the plain device's flag, so that the second pass differs from the first only by the
  // maker's flag.
  Flags() = MachineFlags{};
  AsMakersDevice();
  const ScannerAbilityEx x = Extended();
  w = WordsOf(x);
  EXPECT_EQ(w.sc2 & 0x632, 0u);
  EXPECT_EQ(w.dfs & 0x8020, 0u);
  EXPECT_EQ(w.dfs2 & 0x8008, 0u);
  // The extended record loses the transparency sizes too. The short record of the same kind of
  // device keeps them, as its own test shows with 100 and 200.
  EXPECT_EQ(+x.TransparencyMaxWidth, 0);
  EXPECT_EQ(+x.TransparencyMaxLength, 0);
  EXPECT_EQ(x.ScannerCapability & 0x05, 0x05u);  // only the named bits go
}

// ---- the general operation -----------------------------------------------------------------

constexpr BYTE kRead = 1;
// Operation codes as the caller passes them. A code other than these two is accepted but only
// turns the elements' bytes.
constexpr BYTE kSend = 2;
// Type codes, not sizes. An element takes 1 byte for kByteType, 2 for kShort, 4 for kLong and
// kDword, and 8 for kRational; that width times the count is the room the caller offers.
constexpr DWORD kByteType = 1;
constexpr DWORD kShort = 3;
constexpr DWORD kLong = 4;
constexpr DWORD kRational = 5;
constexpr DWORD kDword = 8;

class GeneralOperation : public Abilities {
 protected:
  // The caller's buffer of bytes, filled with a pattern.
  Bytes Buffer(std::size_t n) { return Bytes(n, 0xAB); }
  // Copies the bytes out in host order, without assuming that the buffer is aligned for a WORD.
  // The caller must see to it that two bytes remain from the given position.
  WORD WordAt(const Bytes& b, std::size_t at = 0) {
    WORD v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
  }
  DWORD DwordAt(const Bytes& b) {
    DWORD v;
    std::memcpy(&v, b.data(), sizeof v);
    return v;
  }
};

// A count of zero ends the operation before the buffer is looked at, so even a null pointer
// succeeds. The four sends use tags from outside the JPEG table tags and are accepted without
// effect.
TEST_F(GeneralOperation, ACountOfZeroAndASendOfAPlainTagDoNothing) {
  Bytes b = Buffer(8);
  EXPECT_TRUE(scanner->General_Operation(kRead, 1, kDword, 0, b.data()));
  EXPECT_TRUE(scanner->General_Operation(kRead, 1, kDword, 0, nullptr));
  EXPECT_TRUE(scanner->General_Operation(kSend, 1, kDword, 2, b.data()));
  EXPECT_TRUE(scanner->General_Operation(kSend, 0x3FFF, kDword, 2, b.data()));
  EXPECT_TRUE(scanner->General_Operation(kSend, 0x8000, kDword, 2, b.data()));
  EXPECT_TRUE(scanner->General_Operation(kSend, 0xBFFF, kDword, 2, b.data()));
  EXPECT_EQ(b, Buffer(8));
  EXPECT_TRUE(io.calls.empty());
}

// 0x0155 is 341 and appears as 55 01 in host order. The element's upper two bytes are cleared,
// while the two bytes beyond it keep the 0xAB pattern, so exactly one element is written.
TEST_F(GeneralOperation, AReadOfTag1AsDwordClearsFourBytesAndWritesASixteenBitValue) {
  Data().AbilityEx5 = 0x04;
  Data().MaximumTopAttachLength = 0x0155;
  Bytes b = Buffer(6);
  EXPECT_TRUE(scanner->General_Operation(kRead, 1, kDword, 1, b.data()));
  EXPECT_EQ(b, (Bytes{0x55, 0x01, 0x00, 0x00, 0xAB, 0xAB}));
  EXPECT_TRUE(
      Logged("CScanner::General_Operation, Tag=TAG_OVERSCAN_MAX_HEAD_ATTACH, Datatype=BR_DWORD, "
             "return value = 341, out = 1"));
}

TEST_F(GeneralOperation, EachTagReadsItsValue) {
  ::InquiryData& d = Data();
  d.MaximumTopAttachLength = 11;
  d.MaximumBottomAttachLength = 12;
  d.MaximumLeftAttachLength = 13;
  d.MaximumRightAttachLength = 14;
  d.EOPtoGapLength = 0x1234;
  d.OriginalSizeOptimizationStyle = 5;
  d.MaximumTopAttachLength1stPage = 77;
  d.ADFMaxLength = 4200;
  d.ADFHardMaxLengthHighByte = 1;
  // The high byte 1 and the low word 0x0010 make 0x10010, which is 65552, more than a 16-bit field
  // could hold.
  d.ADFHardMaxLength = 0x0010;  // 65552
  struct Row {
    WORD tag;
    BYTE ex5, ex7;
    DWORD value;
  };
  // Tags 1 to 4 depend on AbilityEx5 bit 0x04 and tags 5 to 8 on AbilityEx7 bit 0x10. Rows with
  // the other group's bit expect 0, and so does tag 11 once AbilityEx7 bit 0x02 is set.
  const Row rows[] = {
      {1, 0x04, 0, 11}, {2, 0x04, 0, 11}, {3, 0x04, 0, 12},   {4, 0x04, 0, 12}, {1, 0, 0, 0},    {3, 0, 0x10, 0},
      {5, 0, 0x10, 13}, {6, 0, 0x10, 13}, {7, 0, 0x10, 14},   {8, 0, 0x10, 14}, {5, 0x04, 0, 0}, {11, 0, 0, 65552},
      {11, 0, 0x02, 0}, {12, 0, 0, 0},    {13, 0, 0, 0x1234}, {14, 0, 0, 5},    {19, 0, 0, 77},  {20, 0, 0, 0},
      {21, 0, 0, 0},    {9, 0, 0, 0},     {0x4003, 0, 0, 0},
  };
  for (const Row& row : rows) {
    d.AbilityEx5 = row.ex5;
    d.AbilityEx7 = row.ex7;
    Bytes b = Buffer(8);
    ASSERT_TRUE(scanner->General_Operation(kRead, row.tag, kRational, 1, b.data()));
    // An eight-byte element is cleared as a whole and the value goes into its first four bytes, so
    // the last four must be zero and not 0xAB.
    Bytes expected(8, 0);
    const DWORD v = row.value;
    std::memcpy(expected.data(), &v, sizeof v);
    EXPECT_EQ(b, expected) << "tag " << row.tag;
  }
}

// Here the overscan bits are set but the lengths are zero, which gives 120 for top and bottom and
// 40 for the sides. With the bits clear the answer is 0 and no default, as the table of tags
// shows.
TEST_F(GeneralOperation, OverscanWithoutALengthHasItsDefault) {
  Data().AbilityEx5 = 0x04;
  Data().AbilityEx7 = 0x10;
  const std::pair<WORD, WORD> rows[] = {{1, 120}, {3, 120}, {5, 40}, {7, 40}};
  for (const auto& [tag, value] : rows) {
    Bytes b = Buffer(2);
    ASSERT_TRUE(scanner->General_Operation(kRead, tag, kShort, 1, b.data()));
    EXPECT_EQ(WordAt(b), value) << "tag " << tag;
  }
}

TEST_F(GeneralOperation, TheHardMaximumLengthCountsOnlyWhenItIsBeyondTheOrdinaryOne) {
  Data().ADFHardMaxLengthHighByte = 0;
  Data().ADFHardMaxLength = 5000;
  // Only 4200 lies below the hard maximum of 5000. An equal ordinary length already gives 0, and
  // so does 0xFFFF, which stands for an unlimited length and is larger as a number too.
  const std::pair<WORD, DWORD> rows[] = {{4200, 5000}, {5000, 0}, {6000, 0}, {0xFFFF, 0}};
  for (const auto& [ordinary, value] : rows) {
    Data().ADFMaxLength = ordinary;
    Bytes b = Buffer(4);
    ASSERT_TRUE(scanner->General_Operation(kRead, 11, kLong, 1, b.data()));
    EXPECT_EQ(DwordAt(b), value) << "ordinary " << ordinary;
  }
}

// The count includes the terminator: of 8 bytes, 7 carry characters. The byte right behind the
// count must keep its pattern, both when the name is cut and when it fits.
TEST_F(GeneralOperation, TheDeviceNameIsCutToTheCountAndTerminated) {
  SetField(Data().ProductIdent, "Feedlark 5180 XL");  // 16 characters
  Bytes b = Buffer(10);
  ASSERT_TRUE(scanner->General_Operation(kRead, 10, kByteType, 8, b.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "Feedlar");
  EXPECT_EQ(b[8], 0xAB);
  b = Buffer(24);
  ASSERT_TRUE(scanner->General_Operation(kRead, 10, kByteType, 20, b.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "Feedlark 5180 XL");
  EXPECT_EQ(b[20], 0xAB);
  SetField(Data().ProductIdent, "Short");
  b = Buffer(24);
  ASSERT_TRUE(scanner->General_Operation(kRead, 10, kByteType, 20, b.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "Short");
}

TEST_F(GeneralOperation, TheJpegTablesAreSentAndReadBack) {
  Bytes luma(64), chroma(64);
  for (int i = 0; i < 64; ++i) {
    // Luma runs from 1 to 64 and chroma from 200 down to 137, so the two tables share no value and
    // storing one in the other's place is noticed.
    luma[i] = static_cast<BYTE>(i + 1);
    chroma[i] = static_cast<BYTE>(200 - i);
  }
  EXPECT_TRUE(scanner->General_Operation(kSend, 0x4001, kByteType, 64, luma.data()));
  EXPECT_TRUE(scanner->General_Operation(kSend, 0x4002, kByteType, 64, chroma.data()));
  // Both tables lie in one block of 128 bytes: tag 0x4001 fills the first 64 and tag 0x4002 the
  // second.
  EXPECT_EQ(Bytes(scanner->JpegTables(), scanner->JpegTables() + 64), luma);
  EXPECT_EQ(Bytes(scanner->JpegTables() + 64, scanner->JpegTables() + 128), chroma);
  Bytes b = Buffer(64);
  EXPECT_TRUE(scanner->General_Operation(kRead, 0x4002, kByteType, 64, b.data()));
  EXPECT_EQ(b, chroma);
  EXPECT_TRUE(Logged("0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08"));
  EXPECT_TRUE(Logged("Tag = TAG_JPEG_QT_C (ChromaTable)"));
}

TEST_F(GeneralOperation, ElementsWiderThanAByteAreTurnedBigEndianInPlace) {
  // A table given as 32 host-order 16-bit elements arrives as their big-endian bytes.
  std::vector<WORD> words(32);
  // Word 0 is 0x0001 and word 1 is 0x0101, so the table must begin 00 01 01 01. In a little-endian
  // host's own order it would begin 01 00.
  for (int i = 0; i < 32; ++i) words[i] = static_cast<WORD>(0x0100 * i + 1);
  EXPECT_TRUE(scanner->General_Operation(kSend, 0x4001, kShort, 32, words.data()));
  EXPECT_EQ(scanner->JpegTables()[0], 0x00);
  EXPECT_EQ(scanner->JpegTables()[1], 0x01);
  EXPECT_EQ(scanner->JpegTables()[2], 0x01);
  EXPECT_EQ(scanner->JpegTables()[3], 0x01);
  // An operation other than READ and SEND turns the elements and stops.
  Bytes b = {1, 2, 3, 4, 5, 6, 7, 8};
  // Operation 3 neither reads nor sends, so the caller's buffer shows the turning by itself: each
  // group of four bytes is reversed within itself, and the two groups keep their places.
  EXPECT_TRUE(scanner->General_Operation(3, 1, kLong, 2, b.data()));
  EXPECT_EQ(b, (Bytes{4, 3, 2, 1, 8, 7, 6, 5}));
}

TEST_F(GeneralOperation, TagsWithoutANameLogNothing) {
  // The log is judged by the number of its texts, because a missing text cannot be looked for by
  // its wording. The reads still succeed and give 0.
  const std::size_t before = Texts().size();
  for (WORD tag = 15; tag <= 18; ++tag) {
    Bytes b = Buffer(4);
    EXPECT_TRUE(scanner->General_Operation(kRead, tag, kLong, 1, b.data()));
    EXPECT_EQ(b, Bytes(4, 0));
  }
  EXPECT_EQ(Texts().size(), before);
  Bytes b = Buffer(4);
  // Tag 9 also gives 0 but does log, under the name "other"; this shows that the silence belongs
  // to tags 15 to 18 and not to unknown values in general.
  EXPECT_TRUE(scanner->General_Operation(kRead, 9, kLong, 1, b.data()));
  EXPECT_TRUE(Logged("CScanner::General_Operation, Tag = other, Datatype=BR_LONG, return value = 0, out = 1"));
}

// The room is the count times the element width and is compared with the width of the value, not
// with its size. Both read values are 0 here and are refused all the same.
TEST_F(GeneralOperation, AValueThatWouldNotFitTheCallersElementsIsRefused) {
  struct Row {
    const char* what;
    BYTE op;
    WORD tag;
    DWORD type;
    WORD count;
  };
  const Row rows[] = {
      {"a 16-bit value into one byte", kRead, 1, kByteType, 1},
      {"a 32-bit value into two bytes", kRead, 11, kShort, 1},
      {"a JPEG table into 63 bytes", kRead, 0x4001, kByteType, 63},
      {"a JPEG table from 62 bytes", kSend, 0x4002, kShort, 31},
  };
  for (const Row& row : rows) {
    gErrorCode = 0;
    // At 80 bytes the buffer is larger than any room claimed in the rows, so a value written in
    // spite of the refusal lands inside it and is found by the comparison.
    Bytes b = Buffer(80);
    EXPECT_FALSE(scanner->General_Operation(row.op, row.tag, row.type, row.count, b.data())) << row.what;
    EXPECT_EQ(gErrorCode.load(), 116u) << row.what;
    EXPECT_EQ(b, Buffer(80)) << row.what;
  }
  // The refused send of 31 x 2 = 62 bytes must not have stored part of a table either; all 128
  // bytes are still zero.
  EXPECT_EQ(Bytes(scanner->JpegTables(), scanner->JpegTables() + 128), Bytes(128, 0));
  gErrorCode = 0;
  // With a count above zero a null buffer is an error, unlike the same pointer with a count of
  // zero.
  EXPECT_FALSE(scanner->General_Operation(kRead, 1, kShort, 1, nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
}

}  // namespace
}  // namespace devcoretest
