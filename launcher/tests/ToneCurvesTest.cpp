// The tone curves, against values worked out by hand from the curves' definitions.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "launcher/ToneCurves.h"
#include "platform/os/registry/Key.h"
#include "testsupport/MachineRoot.h"

namespace {

// One sample of a curve: the input level, which is also the index into the table, and the output
// byte expected there.
struct Point {
  int level;
  int expected;
};

// Each case builds a fresh table and samples it on both sides of the points where the curve goes
// flat. Fractions round to nearest: at contrast 90, level 120 gives 128 - 8 * 6.3138 = 77.49, so
// 77, and level 136 gives 178.51, so 179. Contrast 10 uses the inverse slope 0.1584, so level 0
// gives 107.73, so 108.
TEST(ComputedToneCurve, FollowsBrightnessAndContrast) {
  struct Case {
    int intensity, contrast;
    std::vector<Point> points;
  };
  // 50/50 is the identity; brightness 90 shifts by 0.9 * 255 - 127.5 = 102; contrast 90
  // gives the slope 1 / tan(pi/20) = 6.3138 around 128, flat below 107.73 and above 148.27;
  // values outside 10..90 count as 10 or 90.
  const Case cases[] = {
      {50, 50, {{0, 0}, {1, 1}, {127, 127}, {128, 128}, {254, 254}, {255, 255}}},
      {90, 50, {{0, 102}, {100, 202}, {153, 255}, {200, 255}}},
      {100, 50, {{0, 102}, {153, 255}}},
      {10, 50, {{0, 0}, {102, 0}, {103, 1}, {255, 153}}},
      {50, 90, {{0, 0}, {107, 0}, {108, 2}, {120, 77}, {128, 128}, {136, 179}, {148, 254}, {149, 255}}},
      {50, 10, {{0, 108}, {128, 128}, {255, 148}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.intensity) + "/" + std::to_string(c.contrast));
    std::array<std::uint8_t, 256> table{};
    ASSERT_TRUE(BuildComputedToneTable(c.intensity, c.contrast, table.data(), table.size()));
    for (const Point& p : c.points) EXPECT_EQ(table[p.level], p.expected) << "level " << p.level;
  }
}

TEST(ComputedToneCurve, AShortTableIsRefusedAndAWideOneHasTwoByteEntries) {
  std::array<std::uint8_t, 255> small{};
  // The filler 7 shows that a refused call left the buffer alone; a zeroed buffer could not tell
  // that from a written level 0.
  small.fill(7);
  EXPECT_FALSE(BuildComputedToneTable(50, 50, small.data(), small.size()));
  EXPECT_EQ(small[0], 7);
  // 65536 bytes hold only 256 one-byte entries; 131072 bytes take the two-byte curve.
  std::vector<std::uint8_t> bytes(65536, 7);
  // Byte 256 must keep its filler: the one-byte curve ends after 256 entries however much room is
  // left behind them.
  ASSERT_TRUE(BuildComputedToneTable(50, 50, bytes.data(), bytes.size()));
  EXPECT_EQ(bytes[255], 255);
  EXPECT_EQ(bytes[256], 7);
  std::vector<std::uint16_t> wide(65536, 7);
  // The size is passed in bytes, hence the doubling: 65536 entries of two bytes are the 131072
  // bytes that select the wide curve. Passing wide.size() alone would select the one-byte one.
  ASSERT_TRUE(BuildComputedToneTable(50, 50, reinterpret_cast<std::uint8_t*>(wide.data()), wide.size() * 2));
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[40000], 40000);
  EXPECT_EQ(wide[65535], 65535);
}

TEST(FixedToneCurve, IsTheTunedWrappersCurve) {
  std::array<std::uint8_t, 256> table{};
  ASSERT_TRUE(BuildFixedToneTable(table.data(), table.size()));
  // The samples sit around the bends: flat at 90 up to level 34, rising from 35, and 255 from
  // level 202 on.
  const Point points[] = {{0, 90},    {34, 90},   {35, 92},   {36, 93},   {47, 114},  {64, 138},
                          {69, 144},  {127, 202}, {128, 203}, {176, 238}, {192, 249}, {200, 254},
                          {201, 254}, {202, 255}, {207, 255}, {208, 255}, {255, 255}};
  for (const Point& p : points) EXPECT_EQ(table[p.level], p.expected) << "level " << p.level;
  std::array<std::uint8_t, 200> small{};
  EXPECT_FALSE(BuildFixedToneTable(small.data(), small.size()));
}

TEST(TuneGammaEntry, ReMapsALevel) {
  // 128 for u and w with gamma 1.0 is the neutral setting, so each of the 256 levels must come
  // back unchanged; a rounding slip at a single level would show here.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(TuneGammaEntry(static_cast<std::uint8_t>(v), 128, 128, 1.0), v) << v;
  struct Case {
    int level, u, w;
    double g;
    int expected;
  };
  // u 255: x' = x + (127/128)(1 - x); u 0: x' = 0; w 0: exponent 0, every level 0.5;
  // gamma 2: the square root (64 -> sqrt(64/255) * 255 = 127.75).
  const Case cases[] = {{0, 255, 128, 1.0, 253}, {255, 255, 128, 1.0, 255}, {200, 0, 128, 1.0, 0},
                        {30, 128, 0, 1.0, 127},  {220, 128, 0, 1.0, 127},   {64, 128, 128, 2.0, 127},
                        {64, 64, 128, 1.0, 32}};
  // Below 128, u scales the level down: u 64 is a factor of 64/128, so level 64 becomes 32.
  // Results are cut, not rounded: 127.75 gives 127.
  for (const Case& c : cases)
    EXPECT_EQ(TuneGammaEntry(static_cast<std::uint8_t>(c.level), static_cast<std::uint8_t>(c.u),
                             static_cast<std::uint8_t>(c.w), c.g),
              c.expected)
        << c.level << " " << c.u << " " << c.w << " " << c.g;
}

class VRSGammaTuning : public ::testing::Test {
 protected:
  // The ASSERT lines return from this helper only, so after a failed write the test body still
  // runs on.
  void SetValue(DWORD type, const std::vector<BYTE>& data) {
    using namespace plat::registry;
    Key key;
    ASSERT_EQ(Key::create(Hive::LocalMachine, u"SOFTWARE\\Merrowind\\Tapwise 4.0\\Global\\TuneGammaForVRS",
                          KEY_ALL_ACCESS | KEY_WOW64_64KEY, key),
              0u);
    ASSERT_EQ(key.setValue(u"Enabled", type, data.data(), static_cast<DWORD>(data.size())), 0u);
  }
  testsupport::TempMachineRoot root;
};

TEST_F(VRSGammaTuning, RunsOnlyWhenTheSettingIsTheNumberOne) {
  using namespace plat::registry;
  struct Case {
    const char* what;
    bool set;
    DWORD type;
    std::vector<BYTE> data;
    bool tuned;
  };
  // Order matters: the absent case has to come first, because the later ones write the value and
  // nothing removes it between cases.
  const Case cases[] = {
      {"absent", false, 0, {}, false},
      {"DWORD 2", true, REG_DWORD, {2, 0, 0, 0}, false},
      {"a string", true, REG_SZ, {'1', 0, 0, 0}, false},
      {"DWORD 1", true, REG_DWORD, {1, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.set) SetValue(c.type, c.data);
    std::array<std::uint8_t, 256> table{};
    ApplyVRSGammaTuning(table.data(), 75, 50);  // u = 192: level 0 becomes 0.5 -> 127
    // The table starts as zeros, so an untouched level 0 stays 0 and only a tuned table shows 127.
    EXPECT_EQ(table[0], c.tuned ? 127 : 0);
  }
}

// Intensity and contrast at the top of their range give the top byte, not a wrapped 0.
TEST_F(VRSGammaTuning, TheTopOfTheRangeDoesNotWrap) {
  SetValue(plat::registry::REG_DWORD, {1, 0, 0, 0});
  std::array<std::uint8_t, 256> table{};
  ApplyVRSGammaTuning(table.data(), 100, 50);
  // With u = 255 level 0 becomes 127/128, and 0.992 * 255 gives 253. Had u wrapped to 0, the
  // result would be 0.
  EXPECT_EQ(table[0], 253);
  table.fill(64);
  ApplyVRSGammaTuning(table.data(), 50, 100);  // w = 255: the steepest contrast
  // A w wrapped to 0 would turn every level into 127, so the 0 expected from level 64 tells the
  // two apart.
  EXPECT_EQ(table[0], 0);
}

}  // namespace
