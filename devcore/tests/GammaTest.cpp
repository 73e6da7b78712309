// The gamma tables on an initialised simulated scanner: the device table's geometry by
// engine type, the sizes and table types SetGammaTable and SetGamma16BitTable take, what
// they keep (work tables, pad values, the device table), the model curves, the job states,
// and the device table as the scan job sends it.
#include <array>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/tests/ScannerProbe.h"
#include "devcore/transport/ScanModel.h"

namespace devcoretest {
namespace {

using Table = std::array<BYTE, 256>;

// A table whose every level differs from the identity: 255 - i.
Table Falling() {
  Table t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<BYTE>(255 - i);
  return t;
}
// A flat table makes the source of a pad value plain, as every level gives the same number.
Table Filled(BYTE value) {
  Table t{};
  t.fill(value);
  return t;
}
Table Identity() {
  Table t{};
  std::iota(t.begin(), t.end(), BYTE{0});
  return t;
}

// Tables go in through the public calls SetGammaTable and SetGamma16BitTable, and the results are
// read from the probe's work tables, device table and pad values. Tests choose the behaviour
// beforehand by writing the probe's flags and the AP and FW scan parameters: the drop-out curve
// and the line-art pad follow the AP mode, the engine's inversion the FW mode.
class GammaTest : public InitialisedScannerTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines after it write through probe.
    InitialisedScannerTest::SetUp();
    // Neither background, unless a test asks for one; a gray scan asked for.
    probe->m_Flags.bBlackBackground = 0;
    // Gray in both plans keeps the line-art pad rule and the engine's inversion out of tests that
    // do not ask for them.
    probe->PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_GRAY;
    probe->PlanSetUp().FW.ScanParam.ScanMode = SCANMODE_GRAY;
  }

  // The engine's gamma geometry for an engine type, as a configuration makes it.
  void Geometry(BYTE asicShadingTableType) {
    // InitGammaTable takes the engine type from the inquiry data, so the type must be written
    // before the call. Calling this again builds the device table anew or, for a type without
    // geometry, keeps the old one.
    probe->InquiryData.ASICShadingTableType = asicShadingTableType;
    ASSERT_TRUE(probe->InitGammaTable());
  }
  // The 256 bytes are copied out, so a result can still be compared after a later store.
  Table Work(std::size_t channel) const {
    Table t{};
    std::memcpy(t.data(), probe->Gamma().work.get() + channel * 256, 256);
    return t;
  }
  // Needs a device table, so call Geometry with a known type first. The length follows the engine:
  // 256, 512 or 4096 bytes.
  Bytes Device(std::size_t channel) const {
    const std::size_t bytes = probe->m_dwGammaBytesPerChannel;
    const BYTE* at = probe->m_pGammaTable.get() + channel * bytes;
    return {at, at + bytes};
  }
  // A channel table of 16-bit entries as the device wants them: each value big-endian.
  static Bytes WideEntries(const Table& t) {
    Bytes bytes;
    for (const BYTE v : t) {
      bytes.push_back(0);
      bytes.push_back(v);
    }
    return bytes;
  }
  std::array<BYTE, 6> Pads() const {
    std::array<BYTE, 6> pads{};
    for (std::size_t i = 0; i < pads.size(); ++i) pads[i] = probe->Raster().pad[i].load();
    return pads;
  }
  // The table is taken by value: SetGammaTable gets a writable pointer even when a test passes a
  // temporary, and the test's own table cannot change.
  bool Set(Table table, BYTE type, WORD size = 256) { return SetGammaTable(table.data(), type, size) != 0; }
};

// ---- the device table's geometry ------------------------------------------------------

struct GeometryRow {
  BYTE type;
  DWORD bytesPerChannel;
  DWORD bytesPerEntry;
};

TEST_F(GammaTest, TheDeviceTableHasTheEnginesGeometryAndStartsAsTheIdentity) {
  // The entry count is bytes per channel divided by bytes per entry: 512 / 2 = 256 for type 6, but
  // 4096 / 1 = 4096 for type 3, where a level is repeated.
  const GeometryRow rows[] = {{2, 256, 1}, {0x80, 256, 1}, {0x81, 256, 1}, {3, 4096, 1},
                              {6, 512, 2}, {7, 512, 2},    {8, 512, 2}};
  for (const GeometryRow& row : rows) {
    SCOPED_TRACE(int{row.type});
    // All rows use the same scanner, so this also shows that each known type replaces the geometry
    // of the one before it.
    Geometry(row.type);
    ASSERT_NE(probe->m_pGammaTable, nullptr);
    EXPECT_EQ(probe->m_dwGammaBytesPerChannel, row.bytesPerChannel);
    EXPECT_EQ(probe->m_dwGammaBytesPerEntry, row.bytesPerEntry);
    EXPECT_EQ(probe->m_dwGammaTableEntries, row.bytesPerChannel / row.bytesPerEntry);
    Bytes identity;
    for (std::size_t level = 0; level < 256; ++level) {
      if (row.bytesPerEntry == 2) {
        identity.push_back(0);
        identity.push_back(static_cast<BYTE>(level));
      } else {
        // The level is repeated 4096 / 256 = 16 times for type 3 and written once for the 256-byte
        // channels.
        identity.insert(identity.end(), row.bytesPerChannel / 256, static_cast<BYTE>(level));
      }
    }
    for (std::size_t channel = 0; channel < 6; ++channel) EXPECT_EQ(Device(channel), identity) << channel;
  }
}

TEST_F(GammaTest, OnEngineType3Level1FillsBytes16To31) {
  // Sixteen bytes a level: level 0 ends at byte 15 and level 2 starts at byte 32.
  Geometry(3);
  const Bytes red = Device(0);
  EXPECT_EQ(red[15], 0);
  for (std::size_t at = 16; at < 32; ++at) EXPECT_EQ(red[at], 1) << at;
  EXPECT_EQ(red[32], 2);
}

TEST_F(GammaTest, AnEngineTypeWithoutGeometryKeepsThePreviousOne) {
  // Initialising succeeds without a device table, so code that uses the table has to allow for
  // null.
  EXPECT_EQ(probe->m_pGammaTable, nullptr) << "this engine reports no gamma geometry";
  EXPECT_TRUE(Logged("*** UNKNOWN gamma size ***"));
  Geometry(6);
  // The unknown type comes after a known one: size, entry width and table all stay those of type
  // 6.
  Geometry(0x55);
  EXPECT_EQ(probe->m_dwGammaBytesPerChannel, 512u);
  EXPECT_EQ(probe->m_dwGammaBytesPerEntry, 2u);
  ASSERT_NE(probe->m_pGammaTable, nullptr);
  EXPECT_EQ(Device(1), WideEntries(Identity()));
}

// ---- sizes ----------------------------------------------------------------------------

TEST_F(GammaTest, A256EntryTableIsKept) {
  EXPECT_TRUE(Set(Falling(), 1));
  EXPECT_EQ(Work(0), Falling());
  EXPECT_FALSE(Logged("*** Set_Gamma_Table.Size != 256 ***"));
}

TEST_F(GammaTest, OfALongerTableTheFirst256EntriesAreKept) {
  // Entries 256 to 299 hold 9, a value that would show up if the copy started at the wrong end.
  // The odd length is logged but is no error.
  std::vector<BYTE> longer(300, 9);
  std::memcpy(longer.data(), Falling().data(), 256);
  EXPECT_TRUE(SetGammaTable(longer.data(), 1, 300));
  EXPECT_EQ(Work(0), Falling());
  EXPECT_TRUE(Logged("*** Set_Gamma_Table.Size != 256 ***"));
}

TEST_F(GammaTest, AShorterTableIsRefusedAndNothingIsKept) {
  for (const WORD size : {WORD{128}, WORD{255}, WORD{0}}) {
    SCOPED_TRACE(size);
    // One byte more than the size, so that size 0 still passes a real pointer and the refusal
    // comes from the size.
    std::vector<BYTE> shorter(size + 1, 0x33);
    // Cleared in each round, so that 116 must come from this call and not from the round before.
    gErrorCode = 0;
    EXPECT_FALSE(SetGammaTable(shorter.data(), 0, size));
    EXPECT_EQ(gErrorCode.load(), 116u);
    EXPECT_EQ(Work(0), Filled(0));
    EXPECT_EQ(probe->m_bGammaChanged, 0u);
    EXPECT_EQ(probe->jobsOpened, 0) << "a refused table opens no job";
  }
  EXPECT_TRUE(Logged("*** Set_Gamma_Table.Size != 256 ***"));
  // A null table fails with the same code as a short one, even though its size is right.
  EXPECT_FALSE(SetGammaTable(nullptr, 0, 256));
  EXPECT_EQ(gErrorCode.load(), 116u);
}

// ---- table types ----------------------------------------------------------------------

struct TypeRow {
  BYTE type;
  std::vector<std::size_t> set;  // the work tables that take the table
};

TEST_F(GammaTest, EachTypeSetsItsChannels) {
  // Type 0 takes all six tables, 1 to 3 a front colour and its rear copy, 16 the three rear tables
  // and 17 to 19 one rear colour. Types beyond these are not refused: 9 acts as red with its rear
  // copy, and 20 sets front red alone.
  const TypeRow rows[] = {
      {0, {0, 1, 2, 3, 4, 5}},
      {1, {0, 3}},
      {2, {1, 4}},
      {3, {2, 5}},
      {16, {3, 4, 5}},
      {17, {3}},
      {18, {4}},
      {19, {5}},
      {9, {0, 3}},
      {20, {0}},
  };
  for (const TypeRow& row : rows) {
    SCOPED_TRACE(int{row.type});
    // Zeroed for each row; otherwise channels set by earlier rows would look as if this type had
    // set them.
    std::memset(probe->Gamma().work.get(), 0, 6 * 256);
    EXPECT_TRUE(Set(Falling(), row.type));
    for (std::size_t channel = 0; channel < 6; ++channel) {
      const bool set = std::find(row.set.begin(), row.set.end(), channel) != row.set.end();
      EXPECT_EQ(Work(channel), set ? Falling() : Filled(0)) << "work table " << channel;
    }
  }
}

// ---- pad values -----------------------------------------------------------------------

TEST_F(GammaTest, AFrontTableGivesFrontAndRearTheValueAtLevel220) {
  Table t = Falling();
  // The falling table has 35 here. The changed entry no longer fits the slope, so a pad of 240 can
  // come from level 220 alone.
  t[220] = 240;
  EXPECT_TRUE(Set(t, 1));
  EXPECT_EQ(Pads(), (std::array<BYTE, 6>{240, 0, 0, 240, 0, 0}));
  EXPECT_EQ(probe->m_bGammaChanged, 1u);
}

TEST_F(GammaTest, TheRearTablesLeaveTheFrontAndItsPadValuesAlone) {
  Table front = Falling();
  // Type 0 fills the rear tables as well, so the later type 16 has to replace them without
  // touching the front.
  ASSERT_TRUE(Set(front, 0));
  const std::array<BYTE, 6> frontPads = Pads();
  Table rear = Filled(77);
  EXPECT_TRUE(Set(rear, 16));
  for (std::size_t channel = 0; channel < 3; ++channel) EXPECT_EQ(Work(channel), front);
  const std::array<BYTE, 6> pads = Pads();
  EXPECT_EQ(pads[0], frontPads[0]);
  EXPECT_EQ(pads[1], frontPads[1]);
  EXPECT_EQ(pads[2], frontPads[2]);
  EXPECT_EQ(pads[3], 77);
  EXPECT_EQ(pads[4], 77);
  EXPECT_EQ(pads[5], 77);
}

TEST_F(GammaTest, TheDevicesBackgroundDecidesThePadValues) {
  probe->m_Flags.bBlackBackground = 1;
  // The pads start at 5, so a 0 afterwards has really been written. Type 2 names green, yet the
  // background goes to all six.
  for (auto& pad : probe->RasterSetUp().pad) pad = 5;
  EXPECT_TRUE(Set(Falling(), 2));
  EXPECT_EQ(Pads(), (std::array<BYTE, 6>{0, 0, 0, 0, 0, 0}));
  probe->m_Flags.bBlackBackground = 0;
  probe->m_Flags.bWhiteBackground = 1;
  // Level 220 of this table is 1, so 0xFF must come from the white background flag.
  EXPECT_TRUE(Set(Filled(1), 2));
  EXPECT_EQ(Pads(), (std::array<BYTE, 6>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(GammaTest, InLineartThePadIsBlackOrWhiteByTheFirstEntry) {
  struct Row {
    BYTE first;
    DWORD black;
    WORD strip;
    BYTE type;
    std::array<BYTE, 6> pads;
  };
  // A first entry of 0x90 counts as white and 0x10 as black. Inversion by the background or the
  // strip colour turns 0x90 into pad 0x00, and 0x10 into 0xFF.
  const Row rows[] = {
      {0x90, 0, 0, 1, {0xFF, 0, 0, 0xFF, 0, 0}},
      {0x10, 0, 0, 1, {0x00, 0, 0, 0x00, 0, 0}},
      // Behind a black background, or with strip colour 1, the red value is inverted.
      {0x90, 1, 0, 1, {0x00, 0, 0, 0x00, 0, 0}},
      {0x10, 0, 1, 1, {0xFF, 0, 0, 0xFF, 0, 0}},
      // A rear table sets the rear red value only.
      {0x90, 0, 0, 17, {0x00, 0, 0, 0xFF, 0, 0}},
  };
  // Setting the AP mode alone is enough for the first-entry rule; the FW mode stays gray.
  probe->PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_LINEART;
  for (const Row& row : rows) {
    // Packs the row into one number: first entry 0x10 with strip colour 1 gives 16 + 1000 * 10 =
    // 10016.
    SCOPED_TRACE(int{row.first} + 1000 * (row.black + 10 * row.strip));
    for (auto& pad : probe->RasterSetUp().pad) pad = 0;
    // None of the rows' tables contains 0xAA, so each store really changes the work tables. That
    // matters because pads are written only while the changed mark is set, and some rows use the
    // same table.
    std::memset(probe->Gamma().work.get(), 0xAA, 6 * 256);
    probe->m_Flags.bBlackBackground = row.black;
    probe->SettingsSetUp().stripColor = row.strip;
    Table t = Filled(0);
    t[0] = row.first;
    // Level 220 is black in each row, so a pad of 0xFF cannot come from the rule for gray and
    // colour.
    t[220] = 0;
    EXPECT_TRUE(Set(t, row.type));
    EXPECT_EQ(Pads(), row.pads);
  }
}

TEST_F(GammaTest, PadValuesChangeOnlyWhileTheGammaChangedMarkIsSet) {
  Table t = Falling();
  ASSERT_TRUE(Set(t, 1));
  // From here a store has to set the mark again by itself, and it does so only if the table
  // differs from the one kept.
  probe->m_bGammaChanged = 0;  // the job sent it
  for (auto& pad : probe->RasterSetUp().pad) pad = 7;
  EXPECT_TRUE(Set(t, 1));
  EXPECT_EQ(probe->m_bGammaChanged, 0u) << "the same table again";
  EXPECT_EQ(Pads(), (std::array<BYTE, 6>{7, 7, 7, 7, 7, 7}));
  // One level, 252 before, is enough to count as a change. The pad then comes from level 220,
  // which is still 35.
  t[3] = 0;
  EXPECT_TRUE(Set(t, 1));
  EXPECT_EQ(probe->m_bGammaChanged, 1u);
  EXPECT_EQ(Pads()[0], t[220]);
}

// ---- engine inversion and model curves ------------------------------------------------

TEST_F(GammaTest, EnginesThatWantItGetLineartGammaInverted) {
  Geometry(2);
  // The FW mode alone brings the inversion, for halftone as for line art; the AP mode is still
  // gray.
  probe->PlanSetUp().FW.ScanParam.ScanMode = SCANMODE_HALFTONE;
  ASSERT_TRUE(Set(Falling(), 1));
  EXPECT_EQ(Work(0), Identity()) << "255 - (255 - i)";
  EXPECT_EQ(Work(3), Identity());
  const Table identity = Identity();
  // The device channel takes the inverted work table, not the table as the caller gave it.
  EXPECT_EQ(Device(0), Bytes(identity.begin(), identity.end()));
  probe->PlanSetUp().FW.ScanParam.ScanMode = SCANMODE_GRAY;
  ASSERT_TRUE(Set(Falling(), 1));
  EXPECT_EQ(Work(0), Falling());
  // The inversion depends on the engine type and not on the geometry, so line art is now stored as
  // given although the type 2 layout is still in use.
  Geometry(0x55);  // the geometry is kept; this engine type does not invert
  probe->PlanSetUp().FW.ScanParam.ScanMode = SCANMODE_LINEART;
  ASSERT_TRUE(Set(Falling(), 1));
  EXPECT_EQ(Work(0), Falling());
}

TEST_F(GammaTest, ThisProductReadsAOneChannelGammaThroughItsDropOutCurve) {
  struct Row {
    BYTE dropout;
    std::size_t level;
    std::size_t read;  // the level of the caller's table it reads
  };
  // The level read is level * 255 / white point + offset, in whole numbers and at most 255.
  // Drop-out 1 has white point 220 and offset 60, drop-out 2 has 60 and 5, drop-out 3 has 70 and
  // 5. Level 30 of drop-out 2 reads 30 * 255 / 60 + 5 = 132; level 219 of drop-out 1 would reach
  // 253 + 60 = 313 and is held at 255.
  const Row rows[] = {
      {1, 0, 60},   {1, 100, 175}, {1, 219, 255}, {1, 220, 255}, {2, 0, 5},    {2, 30, 132},
      {2, 59, 255}, {2, 60, 255},  {3, 0, 5},     {3, 35, 132},  {3, 70, 255}, {3, 255, 255},
  };
  probe->PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_GRAY;
  const Table t = Falling();
  for (const Row& row : rows) {
    SCOPED_TRACE(int{row.dropout} * 1000 + static_cast<int>(row.level));
    probe->PlanSetUp().AP.ScanParam.ColorFilter = row.dropout;
    ASSERT_TRUE(Set(t, 1));
    // The curve picks which entry of the caller's table is read; it does not change the entry's
    // value. Level 100 of drop-out 1 holds t[175], which is 80.
    EXPECT_EQ(Work(0)[row.level], t[row.read]);
    EXPECT_EQ(Work(3)[row.level], t[row.read]) << "the rear copy is the curved table";
    EXPECT_EQ(Work(1), Filled(0)) << "the other front tables are left";
  }
}

TEST_F(GammaTest, TheCurvesOfOtherModels) {
  probe->PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_GRAY;
  probe->PlanSetUp().AP.ScanParam.ColorFilter = 1;
  const Table t = Falling();
  // The sibling model reads the same curves.
  pSelectedDevice.Info.LinkIds.USB.wProductId = 0x5A20;
  ASSERT_TRUE(Set(t, 1));
  EXPECT_EQ(Work(0)[0], t[60]);
  EXPECT_EQ(Work(1), Filled(0));
  // Models with curves of their own give them to all three front tables.
  pSelectedDevice.Info.LinkIds.USB.wProductId = 0x5A22;
  // Type 1 normally sets front red and its rear copy. With these models the curved table goes to
  // front green and blue as well.
  ASSERT_TRUE(Set(t, 1));
  EXPECT_NE(Work(0), t);
  EXPECT_EQ(Work(1), Work(0));
  EXPECT_EQ(Work(2), Work(0));
  // A model without curves keeps the table as given.
  pSelectedDevice.Info.LinkIds.USB.wProductId = 0x7777;
  ASSERT_TRUE(Set(t, 1));
  EXPECT_EQ(Work(0), t);
}

TEST_F(GammaTest, NoCurveForColourOrWithoutADropOutColour) {
  const Table t = Falling();
  // The curve needs two things together, a gray AP scan and a drop-out colour. Each half of this
  // test takes one of them away.
  probe->PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_COLOR;
  probe->PlanSetUp().AP.ScanParam.ColorFilter = 1;
  ASSERT_TRUE(Set(t, 1));
  EXPECT_EQ(Work(0), t);
  probe->PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_GRAY;
  probe->PlanSetUp().AP.ScanParam.ColorFilter = 0;
  ASSERT_TRUE(Set(t, 1));
  EXPECT_EQ(Work(0), t);
}

// ---- the device table -----------------------------------------------------------------

TEST_F(GammaTest, TheDeviceTableTakesTheWorkTablesInTheEnginesLayout) {
  Geometry(6);
  ASSERT_TRUE(Set(Falling(), 0));
  // A front table reaches only the front device channels, although its rear work copies are made
  // too. The rear device channels wait for a rear type such as 16 below.
  for (std::size_t channel = 0; channel < 3; ++channel) EXPECT_EQ(Device(channel), WideEntries(Falling()));
  for (std::size_t channel = 3; channel < 6; ++channel) EXPECT_EQ(Device(channel), WideEntries(Identity()));
  ASSERT_TRUE(Set(Filled(9), 16));
  EXPECT_EQ(Device(4), WideEntries(Filled(9)));
  // A new geometry builds the device table again in the other layout, so green has to be stored
  // once more before it can be checked.
  Geometry(3);
  ASSERT_TRUE(Set(Falling(), 2));
  const Bytes green = Device(1);
  // Level 0 holds 255 and fills bytes 0 to 15; level 1 holds 254 and starts at byte 16.
  EXPECT_EQ(green[0], 255);
  EXPECT_EQ(green[15], 255);
  EXPECT_EQ(green[16], 254);
}

TEST_F(GammaTest, WhenTheLibraryAppliesTheGammaTheDeviceKeepsTheIdentity) {
  Geometry(6);
  // The work tables still take the caller's gamma. The device must keep the identity, or the gamma
  // would be applied twice.
  probe->m_Flags.bDriverDoGamma = 1;
  ASSERT_TRUE(Set(Falling(), 0));
  EXPECT_EQ(Work(0), Falling()) << "the library's own tables";
  EXPECT_EQ(Device(0), WideEntries(Identity()));
}

TEST_F(GammaTest, OneChannelOfAColourScanGivesItsTableToTheDevicesOtherColours) {
  Geometry(6);
  pSelectedDevice.Info.LinkIds.USB.wProductId = 0x7777;  // no model curve
  probe->PlanSetUp().AP.ScanParam.ScanMode = SCANMODE_GRAY;
  probe->PlanSetUp().AP.ScanParam.ColorFilter = 2;
  probe->PlanSetUp().FW.ScanParam.ColorFilter = 0;
  // The table is given as type 1 while green is the colour kept. Red and blue take it, and green's
  // device channel is not written.
  ASSERT_TRUE(Set(Falling(), 1));
  EXPECT_EQ(Device(0), WideEntries(Falling()));
  EXPECT_EQ(Device(1), WideEntries(Identity())) << "the drop-out colour's own table stays";
  EXPECT_EQ(Device(2), WideEntries(Falling()));
  // The device filtering itself: no copies.
  probe->PlanSetUp().FW.ScanParam.ColorFilter = 2;
  // With the FW filter equal to the AP one, blue is not written, so it still holds the falling
  // table from the store before and not 3.
  ASSERT_TRUE(Set(Filled(3), 1));
  EXPECT_EQ(Device(2), WideEntries(Falling()));
}

TEST_F(GammaTest, TheJobSendsTheDeviceTableForTheDevicesDropOutColour) {
  Geometry(6);
  ASSERT_TRUE(Set(Falling(), 0));
  EXPECT_TRUE(Blocks().empty()) << "setting a table sends nothing";
  // FW filter 0 means that all three colours are sent, one block each. The sixth byte runs from 0
  // to 2, and the length 0x0200 is the 512 bytes of a type 6 channel.
  probe->PlanSetUp().FW.ScanParam.ColorFilter = 0;
  ASSERT_TRUE(probe->SendGammaTable());
  const std::vector<Bytes> all = {
      {0x2A, 0, 0x81, 0, 0, 0, 0, 0x02, 0x00, 0},
      {0x2A, 0, 0x81, 0, 0, 1, 0, 0x02, 0x00, 0},
      {0x2A, 0, 0x81, 0, 0, 2, 0, 0x02, 0x00, 0},
  };
  EXPECT_EQ(Blocks(), all);
  std::vector<std::uint16_t> levels(256);
  for (std::size_t i = 0; i < 256; ++i) levels[i] = static_cast<std::uint16_t>(255 - i);
  // Checks the values as the simulated engine took them in, so a wrong byte order would fail here
  // even with correct command blocks.
  for (unsigned colour = 0; colour < 3; ++colour) EXPECT_EQ(scanner->engine->gammaLevels(colour), levels);

  // Without clearing the log, the three blocks of the first send would be counted again.
  scanner->engine->clearCommandLog();
  // The filter counts from 1 and the channel from 0, so filter 2 sends channel 1, green.
  probe->PlanSetUp().FW.ScanParam.ColorFilter = 2;
  ASSERT_TRUE(probe->SendGammaTable());
  EXPECT_EQ(Blocks(), (std::vector<Bytes>{{0x2A, 0, 0x81, 0, 0, 1, 0, 0x02, 0x00, 0}}));

  scanner->engine->clearCommandLog();
  // A filter past the three colours is refused before any block goes out.
  probe->PlanSetUp().FW.ScanParam.ColorFilter = 4;
  EXPECT_FALSE(probe->SendGammaTable());
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(GammaTest, WithoutAGeometryThereIsNoDeviceTableToSend) {
  ASSERT_EQ(probe->m_pGammaTable, nullptr);
  // A missing table counts as success, so an engine without gamma geometry does not fail its job
  // here.
  EXPECT_TRUE(probe->SendGammaTable());
  EXPECT_TRUE(Blocks().empty());
}

// ---- job states -----------------------------------------------------------------------

TEST_F(GammaTest, ATableOutsideAJobOpensOne) {
  ASSERT_TRUE(Set(Falling(), 0));
  EXPECT_EQ(probe->jobsOpened, 1);
  // The second table finds the job open and uses it; the count stays at 1.
  ASSERT_TRUE(Set(Falling(), 1));
  EXPECT_EQ(probe->jobsOpened, 1);
}

TEST_F(GammaTest, AJobThatCannotBeOpenedFailsTheTable) {
  // Makes opening a job fail with 250. The caller gets that code unchanged, and since the job is
  // opened before anything is stored, the work table stays empty.
  probe->jobFailure = 250;
  EXPECT_FALSE(Set(Falling(), 0));
  EXPECT_EQ(gErrorCode.load(), 250u);
  EXPECT_TRUE(Logged("Set_Gamma_Table.fail in Start_Scan_Job"));
  EXPECT_EQ(Work(0), Filled(0));
  std::vector<WORD> wide(256, 1);
  EXPECT_FALSE(SetGamma16BitTable(wide.data(), 0, 256));
  EXPECT_TRUE(Logged("Set_Gamma_16Bit_Table.fail in Start_Scan_Job"));
}

TEST_F(GammaTest, WhileTheReadingThreadWorksTablesAreLeftAloneAndNothingIsSent) {
  Geometry(6);
  ASSERT_TRUE(Set(Filled(1), 0));
  // Cleared so that the check below can tell an ignored table from a stored one.
  probe->m_bGammaChanged = 0;
  probe->bInDriverJobState = 1;
  gCtrlState = CTRL_JOB;
  // The call reports success although the table is dropped; the log is where the difference shows.
  EXPECT_TRUE(Set(Falling(), 0));
  std::vector<WORD> wide(256, 0x1234);
  EXPECT_TRUE(SetGamma16BitTable(wide.data(), 0, 256));
  // The control state is global, so it is put back before the checks. The calls above use EXPECT,
  // not ASSERT, so a failure there still reaches this line.
  gCtrlState = CTRL_IDLE;
  EXPECT_EQ(Work(0), Filled(1));
  EXPECT_EQ(Device(0), WideEntries(Filled(1)));
  EXPECT_EQ(probe->m_bGammaChanged, 0u);
  EXPECT_TRUE(Blocks().empty());
  EXPECT_TRUE(Logged("Set_Gamma_Table.In Job state, -- just return"));
  EXPECT_TRUE(Logged("Set_Gamma_16Bit_Table.In Job state, -- just return"));
}

TEST_F(GammaTest, BetweenPagesOfAJobHoldingTheDeviceATableIsKeptAndNotSent) {
  // A job held by the caller, unlike the driver's job state, still lets a table be stored. It is
  // kept in the open job, without a new one being started.
  probe->bInAPJobState = 1;
  gCtrlState = CTRL_JOB;
  EXPECT_TRUE(Set(Falling(), 0));
  gCtrlState = CTRL_IDLE;
  EXPECT_EQ(Work(0), Falling());
  EXPECT_EQ(probe->jobsOpened, 0) << "the open job is kept";
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(GammaTest, AnObjectNotInitialisedHasNoTablesToSet) {
  // The public calls work on the adopted scanner object, so this bare one, which has not been
  // through initialisation, now receives them.
  CScanner::AdoptScannerObject(new ProbeScanner);
  EXPECT_FALSE(Set(Falling(), 0));
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  std::vector<WORD> wide(256, 1);
  // Cleared so that the second failure has to set the code itself.
  gErrorCode = 0;
  EXPECT_FALSE(SetGamma16BitTable(wide.data(), 0, 256));
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
}

// ---- 16-bit tables --------------------------------------------------------------------

std::vector<WORD> Ramp(std::size_t count) {
  std::vector<WORD> entries(count);
  for (std::size_t i = 0; i < count; ++i) entries[i] = static_cast<WORD>(0x0100 * i + 0x11);
  return entries;
}
// Count may be smaller than the list, which gives the part of a longer table that fits one device
// channel.
Bytes BigEndian(const std::vector<WORD>& entries, std::size_t count) {
  Bytes bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(static_cast<BYTE>(entries[i] >> 8));
    bytes.push_back(static_cast<BYTE>(entries[i]));
  }
  return bytes;
}

TEST_F(GammaTest, A16BitTableGoesBigEndianIntoTheDeviceTablesOfItsColours) {
  Geometry(6);
  const std::vector<WORD> entries = Ramp(256);
  // A separate copy is handed over and compared afterwards: the bytes must be turned on the way
  // into the device table, not in the caller's memory.
  std::vector<WORD> given = entries;
  const std::array<BYTE, 6> pads = Pads();
  EXPECT_TRUE(SetGamma16BitTable(given.data(), 0, 256));
  for (std::size_t channel = 0; channel < 3; ++channel) EXPECT_EQ(Device(channel), BigEndian(entries, 256));
  EXPECT_EQ(Device(3), WideEntries(Identity())) << "the rear tables stay";
  EXPECT_EQ(given, entries) << "the caller's table stays as given";
  EXPECT_EQ(Work(0), Filled(0)) << "no work table";
  EXPECT_EQ(Pads(), pads) << "no pad value";
  EXPECT_EQ(probe->jobsOpened, 1);
  EXPECT_TRUE(Logged("CScanner::Set_Gamma_16Bit_Table = 1"));

  std::vector<WORD> green = Ramp(300);
  // 300 entries are given, but a 512-byte channel holds 256; the other 44 are ignored, and red
  // next to it is unchanged.
  EXPECT_TRUE(SetGamma16BitTable(green.data(), 2, 300));
  EXPECT_EQ(Device(1), BigEndian(green, 256)) << "one channel table's worth";
  EXPECT_EQ(Device(0), BigEndian(entries, 256));
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(GammaTest, A16BitTableShorterThanTheDevicesChannelOrOfAnotherColourIsRefused) {
  // The minimum follows the channel's size in bytes, 4096 / 2 = 2048 words, and not the 1-byte
  // entry width of this engine.
  Geometry(3);  // 4096 bytes a channel: 2048 entries
  std::vector<WORD> entries = Ramp(2048);
  EXPECT_FALSE(SetGamma16BitTable(entries.data(), 1, 2047));
  EXPECT_EQ(gErrorCode.load(), 116u);
  // Byte 16 is the high byte of word 8 and would be 0x08 if the refused table had been written.
  EXPECT_EQ(Device(0)[16], 1) << "the identity stays";
  // Type 4 names no colour, so it is refused even with the full size.
  EXPECT_FALSE(SetGamma16BitTable(entries.data(), 4, 2048));
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_FALSE(SetGamma16BitTable(nullptr, 1, 2048));
  // All three refusals come before a job is opened.
  EXPECT_EQ(probe->jobsOpened, 0);
  gErrorCode = 0;
  EXPECT_TRUE(SetGamma16BitTable(entries.data(), 1, 2048));
  EXPECT_EQ(Device(0), BigEndian(entries, 2048));
}

TEST_F(GammaTest, WithoutAGeometryA16BitTableHasNothingToFill) {
  ASSERT_EQ(probe->m_pGammaTable, nullptr);
  std::vector<WORD> entries = Ramp(4);
  // Four entries are accepted because there is no device channel they could be too short for.
  EXPECT_TRUE(SetGamma16BitTable(entries.data(), 0, 4));
}

}  // namespace
}  // namespace devcoretest
