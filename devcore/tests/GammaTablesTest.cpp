// The gamma tables on their own, without a scanner object: the device table's geometry and
// identity start, a table stored per channel (work table, rear copy, pad values, the
// engine's inversion, the drop-out curve, the device's other colours), the 16-bit tables and
// the byte order of a 16-bit device channel.
#include <array>
#include <atomic>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "devcore/scanner/GammaTables.h"
#include "devcore/transport/ScanModel.h"

namespace {

using Table = std::array<BYTE, 256>;

// Level i holds 255 - i. No whole i equals 255 - i, so a channel holding this table cannot pass
// for one still at the identity, and inverting the table gives the identity exactly.
Table Falling() {
  Table t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<BYTE>(255 - i);
  return t;
}

class GammaTablesTest : public ::testing::Test {
 protected:
  // Tables of an engine with 2-byte entries (type 6: 512 bytes a channel).
  void SetUp() override {
    // Both allocations belong to the starting state: StoreChannel is checked against the work
    // tables as well as the device table. Type 6 matters too, because DeviceValues counts on
    // 2-byte entries.
    gamma.AllocateWork();
    ASSERT_TRUE(gamma.Init(6));
    // Pads start at 0, so a 0 read later shows that a store left that channel alone.
    for (auto& pad : pads) pad = 0;
  }
  // The channels lie back to back, 256 bytes each: front red, green and blue at 0 to 2, the rear
  // ones in the same order at 3 to 5.
  const BYTE* Work(std::size_t channel) const { return gamma.Work() + channel * 256; }
  // The stride comes from the current geometry, so the pointer holds only until the tables are
  // built again or released.
  const BYTE* Device(std::size_t channel) const {
    return gamma.State().table.get() + channel * gamma.State().bytesPerChannel;
  }
  // The second byte of each 2-byte device entry.
  Table DeviceValues(std::size_t channel) const {
    Table t{};
    // Level i sits at bytes 2i and 2i + 1, high byte first; level 200's value is at byte 401.
    for (std::size_t i = 0; i < 256; ++i) t[i] = Device(channel)[2 * i + 1];
    return t;
  }

  GammaTables gamma;
  std::atomic<BYTE> pads[kGammaChannelCount];
  // A colour scan for both the AP and FW modes. Tests copy this context and change just the fields
  // they are about; the fields not named here keep their defaults.
  GammaChannelContext colour{.asicShadingTableType = 6, .apScanMode = SCANMODE_COLOR, .fwScanMode = SCANMODE_COLOR};
};

TEST(GammaTablesGeometryTest, EachEngineTypeGivesItsChannelSizeAndAnIdentityTable) {
  struct Row {
    BYTE type;
    DWORD bytesPerChannel;
    DWORD bytesPerEntry;
  };
  // Type 3 has 1-byte entries but 4096 of them, so each of the 256 levels takes 4096 / 256 = 16
  // bytes.
  for (const Row row : {Row{2, 256, 1}, Row{0x80, 256, 1}, Row{0x81, 256, 1}, Row{3, 4096, 1}, Row{6, 512, 2},
                        Row{7, 512, 2}, Row{8, 512, 2}}) {
    SCOPED_TRACE(static_cast<int>(row.type));
    GammaTables gamma;
    ASSERT_TRUE(gamma.Init(row.type));
    const GammaState& s = gamma.State();
    ASSERT_NE(s.table, nullptr);
    EXPECT_EQ(s.bytesPerChannel, row.bytesPerChannel);
    EXPECT_EQ(s.bytesPerEntry, row.bytesPerEntry);
    EXPECT_EQ(s.entries, row.bytesPerChannel / row.bytesPerEntry);
    // Level 200 of the last channel: its value repeated, or the big-endian entry 0x00C8.
    const BYTE* channel = s.table.get() + 5 * s.bytesPerChannel;
    if (row.bytesPerEntry == 1) {
      // For type 3 repeat is 16, so level 200 covers bytes 3200 to 3215; with 256-byte channels it
      // is byte 200 alone.
      const std::size_t repeat = row.bytesPerChannel / 256;
      for (std::size_t i = 0; i < repeat; ++i) EXPECT_EQ(channel[200 * repeat + i], 200);
    } else {
      EXPECT_EQ(channel[400], 0);
      EXPECT_EQ(channel[401], 200);
    }
  }
}

TEST(GammaTablesGeometryTest, AnUnknownTypeKeepsThePreviousGeometryOrHasNoTable) {
  GammaTables fresh;
  // Init succeeds for a type without geometry as well, so true does not mean that a table exists:
  // users must still check it for null.
  EXPECT_TRUE(fresh.Init(0));
  EXPECT_EQ(fresh.State().table, nullptr);
  EXPECT_EQ(fresh.State().entries, 0u);

  GammaTables configured;
  ASSERT_TRUE(configured.Init(3));
  ASSERT_TRUE(configured.Init(0));
  EXPECT_EQ(configured.State().bytesPerChannel, 4096u);
  EXPECT_NE(configured.State().table, nullptr);
}

TEST(GammaTablesGeometryTest, ReleaseDropsTheTablesAndKeepsTheGeometry) {
  GammaTables gamma;
  gamma.AllocateWork();
  ASSERT_TRUE(gamma.Init(8));
  gamma.Release();
  EXPECT_EQ(gamma.Work(), nullptr);
  EXPECT_EQ(gamma.State().table, nullptr);
  EXPECT_EQ(gamma.State().bytesPerEntry, 2u);
}

TEST_F(GammaTablesTest, AFrontTableFillsItsWorkTableTheRearCopyAndTheDeviceChannel) {
  const Table t = Falling();
  // Type 2 is front green: work channel 1, with a copy in rear channel 4.
  gamma.StoreChannel(t.data(), 2, colour, pads);
  EXPECT_EQ(std::memcmp(Work(1), t.data(), 256), 0);
  EXPECT_EQ(std::memcmp(Work(4), t.data(), 256), 0) << "the rear green table follows the front one";
  EXPECT_EQ(DeviceValues(1), t);
  EXPECT_EQ(Device(1)[0], 0) << "the high byte of an 8-bit value";
  EXPECT_EQ(gamma.State().changed, 1u);
  // 255 - 220 at level 220, front and rear green.
  EXPECT_EQ(pads[1].load(), 35);
  EXPECT_EQ(pads[4].load(), 35);
  EXPECT_EQ(pads[0].load(), 0);
}

TEST_F(GammaTablesTest, ARearTableLeavesTheFrontAlone) {
  const Table t = Falling();
  // Type 19 is rear blue, channel 5; front blue is channel 2 and gets no copy.
  gamma.StoreChannel(t.data(), 19, colour, pads);
  EXPECT_EQ(std::memcmp(Work(5), t.data(), 256), 0);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(Work(2)[i], 0) << i;
  EXPECT_EQ(pads[5].load(), 35);
  EXPECT_EQ(pads[2].load(), 0);
}

TEST_F(GammaTablesTest, LineArtOnAnInvertingEngineInvertsTheWorkTableAndPadsByTheFirstEntry) {
  GammaChannelContext lineart = colour;
  lineart.apScanMode = SCANMODE_LINEART;
  lineart.fwScanMode = SCANMODE_LINEART;
  const Table t = Falling();  // first entry 255: white
  // Inversion makes work entry 0 equal 255 - 255 = 0, yet the pad is 0xFF: it follows the caller's
  // first entry, not the inverted one.
  gamma.StoreChannel(t.data(), 1, lineart, pads);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(Work(0)[i], i) << i;
  EXPECT_EQ(pads[0].load(), 0xFF);
  EXPECT_EQ(pads[3].load(), 0xFF);

  lineart.stripColor = 1;  // the inverted strip turns the pad over
  // The same table again, but the changed mark is still set from the first store, so the pads are
  // written anew.
  gamma.StoreChannel(Falling().data(), 1, lineart, pads);
  EXPECT_EQ(pads[0].load(), 0);
  EXPECT_EQ(pads[3].load(), 0);
}

TEST_F(GammaTablesTest, TheDevicesBackgroundColourIsThePadEverywhere) {
  GammaChannelContext white = colour;
  white.whiteBackground = true;
  // Type 17 is rear red alone, and still all the pads take the background; level 220 would have
  // given 35.
  gamma.StoreChannel(Falling().data(), 17, white, pads);
  for (const auto& pad : pads) EXPECT_EQ(pad.load(), 0xFF);
}

TEST_F(GammaTablesTest, WithTheLibrarysGammaTheDeviceChannelStaysTheIdentity) {
  GammaChannelContext driver = colour;
  driver.driverDoesGamma = true;
  gamma.StoreChannel(Falling().data(), 3, driver, pads);
  Table identity{};
  std::iota(identity.begin(), identity.end(), BYTE{0});
  EXPECT_EQ(DeviceValues(2), identity);
  EXPECT_EQ(Work(2)[0], 255);
}

TEST_F(GammaTablesTest, AGrayScanThroughAColourGivesTheDevicesOtherColoursItsTable) {
  GammaChannelContext gray = colour;
  gray.apScanMode = SCANMODE_GRAY;
  // The AP filter keeps green while the FW filter is 0, so the device scans in all colours. Red
  // and blue then need the table that was set for green.
  gray.apColorFilter = 2;  // green kept of a colour scan
  gray.fwColorFilter = 0;
  const Table t = Falling();
  gamma.StoreChannel(t.data(), 2, gray, pads);
  EXPECT_EQ(DeviceValues(0), t);
  EXPECT_EQ(DeviceValues(2), t);
}

TEST_F(GammaTablesTest, TheProductsDropOutCurveReadsTheTableThroughIt) {
  GammaChannelContext gray = colour;
  gray.apScanMode = SCANMODE_GRAY;
  gray.apColorFilter = 1;  // red: offset 60, white point 220
  gray.fwColorFilter = 1;
  gray.curves = GammaCurves::Product;
  const Table t = Falling();
  // The curve works in whole numbers: 100 * 255 / 220 is 115, plus 60 is 175, and the falling
  // table holds 80 there.
  gamma.StoreChannel(t.data(), 1, gray, pads);
  // Level 0 reads level 60; level 100 reads 100 * 255 / 220 + 60 = 175; from 220 on, 255.
  EXPECT_EQ(Work(0)[0], 255 - 60);
  EXPECT_EQ(Work(0)[100], 255 - 175);
  EXPECT_EQ(Work(0)[220], 0);
  EXPECT_EQ(Work(1)[0], 0) << "the product's curve is for the drop-out colour's table only";
}

TEST_F(GammaTablesTest, A16BitTableGoesBigEndianIntoItsColoursAndNoOther) {
  std::array<WORD, 256> table{};
  // The high byte is fixed and the low byte is the level, so exchanged bytes would show at once.
  // Entry 255 is 0x12FF, which puts 0xFF in byte 511.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<WORD>(0x1200 + i);
  gamma.StoreSixteenBit(table.data(), 3);
  EXPECT_EQ(Device(2)[0], 0x12);
  EXPECT_EQ(Device(2)[1], 0x00);
  EXPECT_EQ(Device(2)[511], 0xFF);
  EXPECT_EQ(Device(0)[1], 0) << "red keeps its identity";
  // Type 0 fills the three front colours. Unlike an 8-bit front table, which is copied to the rear
  // work table, nothing goes to the rear here.
  gamma.StoreSixteenBit(table.data(), 0);
  EXPECT_EQ(Device(0)[2], 0x12);
  EXPECT_EQ(Device(0)[3], 0x01);
  EXPECT_EQ(Device(3)[3], 1) << "the rear channels keep their identity";
}

TEST_F(GammaTablesTest, SwappingAChannelTurnsEachEntrysBytes) {
  // Level 1 of the identity is stored as 00 01 and becomes 01 00, so its value moves from byte 3
  // to byte 2.
  gamma.SwapEntryBytes(1);
  EXPECT_EQ(Device(1)[0], 0);
  EXPECT_EQ(Device(1)[2], 1);
  EXPECT_EQ(Device(1)[3], 0);
  EXPECT_EQ(Device(0)[3], 1) << "other channels keep their order";
}

TEST(GammaTablesGeometryTest, OneByteEntriesAreNotSwapped) {
  GammaTables gamma;
  ASSERT_TRUE(gamma.Init(2));
  // A swap here would exchange levels 0 and 1 and leave 0 in byte 1.
  gamma.SwapEntryBytes(0);
  EXPECT_EQ(gamma.State().table[1], 1);
}

}  // namespace
