// The identity a host finds by INQUIRY, what each NVRAM write qualifier stores,
// and the flash memory read in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

#include "EngineFixture.h"
#include "sim/WireBytes.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

// ------------------------------------------------------------------ identity

using IdentityTest = EngineTest;

TEST_F(IdentityTest, TwoStepInquiryGivesTheMakersVendorAndTheAbilitiesTheHostsNeed) {
  // As the device core's probe asks: 5 bytes, then 5 + byte 4.
  auto ex = host->run({proto::op::Inquiry, 0, 0, 0, 5, 0}, {}, 5);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 5u);
  // Byte 4 counts the bytes that follow the first five, so 155 there gives 160. The sum must fit
  // the single length byte of the command block.
  const std::uint8_t second = static_cast<std::uint8_t>(5 + ex.data[4]);
  EXPECT_EQ(second, 160);
  ex = host->run({proto::op::Inquiry, 0, 0, 0, second, 0}, {}, second);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 160u);
  // The device core's maker rule: the first seven characters, in any case.
  std::string vendor(ex.data.begin() + 8, ex.data.begin() + 15);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char may hold.
  std::transform(vendor.begin(), vendor.end(), vendor.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(vendor, "merrowi");
  EXPECT_EQ(ex.data[52] & 0x01, 0x01);  // NVRAM present
  EXPECT_EQ(ex.data[52] & 0x10, 0x10);  // colour matrix, as before
  // A byte of 0x06 alone would give 0 and fail, while 0x0C would leave 0x08 and pass.
  EXPECT_NE(ex.data[94] & ~0x06 & 0xFF, 0) << "nothing left of AbilityEx5 once bits 1 and 2 are masked";
  EXPECT_EQ(ex.data[94] & 0x04, 0x04);  // truncation lengths, as before
  // These two come from the USB descriptor, not from the INQUIRY data.
  EXPECT_EQ(engine->descriptor().vendorId, 0x3E8B);
  EXPECT_EQ(engine->descriptor().productId, 0x5A17);
}

// --------------------------------------------------------------------- NVRAM

class NvramWrites : public EngineTest {
 protected:
  NvramRecord readBack() {
    const auto ex = host->run(readCdb(proto::read_type::Nvram, 128), {}, 128);
    EXPECT_EQ(ex.status, st::Good);
    std::array<std::uint8_t, 128> raw{};
    // The array starts as zeros and the copy is bounded by both sizes, so a short answer neither
    // overruns nor leaves undefined bytes.
    std::copy_n(ex.data.begin(), std::min<std::size_t>(ex.data.size(), raw.size()), raw.begin());
    return NvramRecord::fromWire(raw);
  }
  // A record in which every byte of every field differs from the factory record's.
  static NvramRecord everythingChanged() {
    // A byte equal in both records would pass whether or not a qualifier stored it, so a new field
    // needs a value here that differs from the factory's in each byte.
    NvramRecord r;
    r.padScanCount = 0x0A0B0C0D;
    r.adfSingleModeScanCount = 0x1A1B1C1D;
    r.adfDuplexModeScanCount = 0x2A2B2C2D;
    r.flatbedScanCount = 0x3A3B3C3D;
    r.leadingEdgeFlatbed = 0x4142;
    r.sideEdgeFlatbed = 0x4344;
    r.leadingEdgeAdfFront = 0x4546;
    r.sideEdgeAdfFront = 0x4748;
    r.leadingEdgeAdfRear = 0x494A;
    r.sideEdgeAdfRear = 0x4B4C;
    r.bornMonth = 0x0102;
    r.bornDay = 0x0101;
    r.bornYear = 0x0103;
    r.firstScanMonth = 0x0105;
    r.firstScanDay = 0x0104;
    r.firstScanYear = 0x0106;
    r.verticalMagnification = 0x5152;
    r.horizontalMagnification = 0x5354;
    r.ccdType = 0x55;
    r.scanSpeed = 0x56;
    r.serialNumber = "NEW-SERIAL-NUMBER-0123456";
    // A value above 255 has something in its high byte too, so both bytes of the field take part
    // in the comparison; powerOffTime below does the same.
    r.powerSavingTime = 0x011E;
    r.autoFeed = 0x57;
    r.rollerCount = 0x5A5B5C5D;
    r.multifeedCount = 0x6A6B6C6D;
    r.jamCount = 0x7A7B7C7D;
    r.reserved1 = 0x58;
    // This text and formalName have 16 characters each and together fill the 32 bytes from 86 to
    // 117.
    r.identifyInfo = "ID-NEW-ABCDEFGHI";
    r.formalName = "Renamed 5180 XYZ";
    r.functionCode = 0x59;
    r.byte119 = 0x77;
    r.byte120 = 0x78;
    r.powerOffTime = 0x013C;
    return r;
  }
};

TEST_F(NvramWrites, EachQualifierStoresItsPartOfTheRecord) {
  // Byte ranges [from, to) of the wire record that each qualifier takes.
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  const Ranges settings{{70, 73}, {122, 124}};      // power saving, automatic feed, power off
  const Ranges usage{{0, 16}, {34, 40}, {73, 85}};  // counters, first-scan date
  // Byte 118 lies between the two ranges. No partial qualifier takes it, only WholeRecord does.
  const Ranges identity{{86, 118}, {119, 121}};     // IdentifyInfo, FormalName, bytes 119-120
  // General is the settings and the identity together; the usage counters and the first-scan date
  // stay as they were.
  Ranges general = settings;
  general.insert(general.end(), identity.begin(), identity.end());
  struct Case {
    std::uint16_t qualifier;
    Ranges taken;
  };
  const Case cases[] = {
      {proto::nvram_write::General, general},
      {proto::nvram_write::Settings, settings},
      {proto::nvram_write::Usage, usage},
      {proto::nvram_write::Identity, identity},
      {proto::nvram_write::WholeRecord, {{0, 128}}},
  };
  const auto sent = everythingChanged().toWire();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qualifier);
    // Each round starts from what is stored, which after the first round is the factory record
    // written at the end of the one before.
    restart(config());
    const auto before = readBack().toWire();
    // The full 128 bytes are sent whatever the qualifier is, and the device has to pick out its
    // part.
    ASSERT_EQ(host->run(sendCdb(proto::send_type::Nvram, c.qualifier, 128), sent).status, st::Good);
    const auto after = readBack().toWire();
    for (std::size_t at = 0; at < 128; ++at) {
      const bool taken =
          std::any_of(c.taken.begin(), c.taken.end(), [at](auto r) { return at >= r.first && at < r.second; });
      // Checks both directions: with Settings, byte 122 must hold the sent value and byte 121 the
      // old one.
      EXPECT_EQ(after[at], taken ? sent[at] : before[at]) << "byte " << at;
    }
    // The running value must follow the record at once, before the restart. It becomes 0x013C, 316
    // minutes, where bytes 122 and 123 are taken, and keeps its old value with Usage and Identity.
    EXPECT_EQ(engine->powerOffMinutes(), wire::get16(after, 122));
    // Stored for the next power-on.
    restart(config());
    EXPECT_EQ(engine->nvram().toWire(), after);
    // Put the factory record back for the next case.
    ASSERT_EQ(host->run(sendCdb(proto::send_type::Nvram, proto::nvram_write::WholeRecord, 128),
                        NvramRecord::factoryDefault("FLSIM00001").toWire())
                  .status,
              st::Good);
  }
}

TEST_F(NvramWrites, UnknownQualifiersAndWrongLengthsStoreNothing) {
  // A copy, not a reference, so that a change in the engine would show in the comparison at the
  // end.
  const NvramRecord before = engine->nvram();
  const auto sent = everythingChanged().toWire();
  for (const std::uint16_t qualifier : {1, 16, 21, 0x0A0D}) {
    SCOPED_TRACE(qualifier);
    ASSERT_TRUE(host->run(sendCdb(proto::send_type::Nvram, qualifier, 128), sent).checkCondition());
    EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::InvalidCdbField));
  }
  // One byte too many with a valid qualifier, so the length alone causes the refusal and the sense
  // differs from the one above.
  const std::vector<std::uint8_t> longer(129, 1);
  ASSERT_TRUE(
      host->run(sendCdb(proto::send_type::Nvram, proto::nvram_write::WholeRecord, 129), longer).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::ParameterListLength));
  // One comparison covers all five refused writes, as nothing in between puts the record back.
  EXPECT_EQ(engine->nvram(), before);
}

// --------------------------------------------------------------------- flash

class FlashReads : public EngineTest {
 protected:
  std::vector<std::uint8_t> readCdbFor(std::uint8_t area, std::uint32_t length) {
    auto cdb = readCdb(proto::read_type::FlashData, length);
    // The command names an area but no offset. Where a piece starts is therefore kept by the
    // device from one READ to the next.
    cdb[3] = area;
    return cdb;
  }
  Exchange readPiece(std::uint8_t area, std::uint32_t length) {
    return host->run(readCdbFor(area, length), {}, length);
  }
  // Reads `size` bytes of an area as the device core does: pieces of at most 32768.
  std::vector<std::uint8_t> readArea(std::uint8_t area, std::uint32_t size,
                                     std::vector<std::size_t>* pieces = nullptr) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t done = 0; done < size;) {
      // 70000 bytes come as 32768, 32768 and 4464.
      const std::uint32_t n = std::min<std::uint32_t>(32768, size - done);
      // No other command may be sent between the pieces, or the device would start the area again
      // from its first byte.
      const auto ex = readPiece(area, n);
      EXPECT_EQ(ex.status, st::Good);
      EXPECT_EQ(ex.data.size(), n);
      // The checks above do not stop the function, so a failed READ has to leave the loop here and
      // return what was collected.
      if (ex.status != st::Good) break;
      out.insert(out.end(), ex.data.begin(), ex.data.end());
      if (pieces) pieces->push_back(ex.data.size());
      // Counts what was asked, not what came, so the loop ends even if an answer is short.
      done += n;
    }
    return out;
  }
};

TEST_F(FlashReads, InformationNamesTheUnitAndTheAreaSizes) {
  const auto ex = host->run(readCdb(proto::read_type::FlashInfo, 40), {}, 40);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 40u);
  const FlashLayout& f = engine->profile().flash;
  EXPECT_EQ(ex.data[0], f.bytesPerUnit);
  EXPECT_EQ(ex.data[1], f.ability1);
  // Eight 32-bit sizes follow the two leading bytes, so area 2 is found at 2 + 4 * 2 = 10 and the
  // last size ends at byte 33.
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(wire::get32(ex.data, 2 + 4 * k), f.areaSizes[k]) << "area " << k;
  // Fixed numbers for areas 0 and 2, because the loop above compares the answer only with the
  // profile it is made from.
  EXPECT_EQ(wire::get32(ex.data, 2), 131072u);
  EXPECT_EQ(wire::get32(ex.data, 10), 30600u);
  EXPECT_TRUE(std::all_of(ex.data.begin() + 34, ex.data.end(), [](std::uint8_t b) { return b == 0; }));
  // The raw-data format read with it has the calibration format's layout.
  const auto raw = host->run(readCdb(proto::read_type::RawDataFormat, 32), {}, 32);
  const auto calibration = host->run(readCdb(proto::read_type::CalibrationFormat, 32), {}, 32);
  ASSERT_EQ(raw.status, st::Good);
  EXPECT_EQ(raw.data, calibration.data);
  // The format's first two fields times 3 must give the size of area 2, so a change to either has
  // to keep them in step.
  EXPECT_EQ(wire::get16(raw.data, 0) * raw.data[2] * 3u, 30600u);
}

TEST_F(FlashReads, AnAreaIsReadInConsecutivePieces) {
  std::vector<std::size_t> pieces;
  // The length is well inside the 131072 bytes of the area, so the read ends with a short piece
  // and not at the area's end.
  const auto bytes = readArea(0, 70000, &pieces);
  EXPECT_EQ(pieces, (std::vector<std::size_t>{32768, 32768, 4464}));
  const auto area = engine->flashArea(0);
  ASSERT_EQ(area.size(), 131072u);
  ASSERT_EQ(bytes.size(), 70000u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), area.begin()));
  // The pieces are not one piece repeated.
  EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + 4464, bytes.begin() + 32768));
  EXPECT_FALSE(std::equal(bytes.begin(), bytes.begin() + 4464, bytes.begin() + 65536));
  // The short last piece ended that read: the next starts again at the start.
  EXPECT_EQ(readArea(0, 70000), bytes);
  // One READ for an area smaller than a piece.
  EXPECT_EQ(readArea(2, 30600), engine->flashArea(2));
}

TEST_F(FlashReads, AnotherCommandOrAnotherAreaStartsTheReadAgain) {
  const auto area = engine->flashArea(0);
  struct Case {
    const char* name;
    // A function per row lets the same check run after quite different steps.
    std::function<void()> between;
  };
  const Case cases[] = {
      {"TEST UNIT READY", [&] { EXPECT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good); }},
      {"another area", [&] { EXPECT_EQ(readPiece(2, 100).status, st::Good); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A full piece leaves the read open at byte 32768, where the next piece would go on if nothing
    // came between.
    ASSERT_EQ(readPiece(0, 32768).status, st::Good);
    c.between();
    const auto ex = readPiece(0, 32768);
    ASSERT_EQ(ex.data.size(), 32768u);
    EXPECT_TRUE(std::equal(ex.data.begin(), ex.data.end(), area.begin()));
    // Without this the next round's first piece would go on from byte 32768.
    ASSERT_EQ(readPiece(0, 100).status, st::Good);  // ends the read
  }
}

TEST_F(FlashReads, PastTheEndReadsZerosAndTheNextReadStartsAgain) {
  // Area 2 holds 30600 bytes: a full piece brings them and zeros after.
  const auto ex = readPiece(2, 32768);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 32768u);
  const auto area = engine->flashArea(2);
  EXPECT_TRUE(std::equal(area.begin(), area.end(), ex.data.begin()));
  // 32768 - 30600 leaves 2168 bytes, which must be zeros.
  EXPECT_TRUE(std::all_of(ex.data.begin() + 30600, ex.data.end(), [](std::uint8_t b) { return b == 0; }));
  // The same READ brings the same bytes, which shows that the position went back to the start and
  // did not stay past the end.
  EXPECT_EQ(readPiece(2, 32768).data, ex.data);
}

TEST_F(FlashReads, BadAreasAndLengthsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::size_t dataIn;
  };
  // A valid NVRAM read apart from byte 3, which only the flash data uses as an area number, so
  // that byte alone is the cause of the refusal.
  auto nvramWithByte3 = readCdb(proto::read_type::Nvram, 128);
  nvramWithByte3[3] = 1;
  const Case cases[] = {
      {"an area the model lacks", readCdbFor(1, 100), 100},
      {"area type 8", readCdbFor(8, 100), 100},
      {"more than a piece", readCdbFor(0, 32769), 32769},
      {"byte 3 on another data type", nvramWithByte3, 128},
  };
  for (const auto& c : cases) {
    const auto ex = host->run(c.block, {}, c.dataIn);
    ASSERT_TRUE(ex.checkCondition()) << c.name;
    // A refused READ still delivers as many bytes as the host asked for; only the count is
    // checked, not the content.
    EXPECT_EQ(ex.data.size(), c.dataIn) << c.name;
    EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::InvalidCdbField)) << c.name;
  }
}

}  // namespace
