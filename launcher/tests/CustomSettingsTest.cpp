// The launcher's custom settings text and the brightness/contrast blend.
#include <gtest/gtest.h>

#include "launcher/CustomSettings.h"

namespace {

TEST(CustomSettings, KeysAreReadWhereverTheyStand) {
  const CustomSettings s = ParseCustomSettings(
      "Profile=3;BDR=2;Despeckle=1;AutoCrop=1;AutoCrop=0;RotateImage=x;FlipBackSide=-1;ColorDropout=+2;"
      "BlankPageRemoval=7;EdgeCleanup=99999999999;AutoDeskew=-4");
  EXPECT_EQ(s.bdr, 2);
  EXPECT_EQ(s.despeckle, 1);
  EXPECT_EQ(s.autoCrop, 1);     // the first occurrence counts
  EXPECT_EQ(s.rotateImage, 0);  // no number: the default
  EXPECT_EQ(s.flipBackSide, -1);
  EXPECT_EQ(s.colorDropout, 2);
  EXPECT_EQ(s.blankPageRemoval, 7);
  EXPECT_EQ(s.edgeCleanup, 0);  // out of range: the default
  EXPECT_EQ(s.autoDeskew, -4);
  EXPECT_EQ(s.autoColorDetect, 0);
}

TEST(CustomSettings, NoTextGivesTheDefaults) {
  for (const char* text : {static_cast<const char*>(nullptr), "", "nothing here", "BDR="}) {
    const CustomSettings s = ParseCustomSettings(text);
    EXPECT_FALSE(s.bdr.has_value());
    EXPECT_FALSE(s.colorDropout.has_value());
    EXPECT_FALSE(s.flipBackSide.has_value());
    EXPECT_EQ(s.despeckle, 0);
    EXPECT_EQ(s.rotateImage, 0);
  }
}

TEST(BlendLevel, MovesTheSourcesValueTowardTheLaunchersEnd) {
  struct Case {
    int p, q, expected;
  };
  // a = p * 20 - 1000; q + (1000 - q) * a / 1000 above, q + (q + 1000) * a / 1000 below.
  const Case cases[] = {{50, 0, 0},      {75, 0, 500},      {25, 0, -500},   {50, 300, 300}, {75, 200, 600},
                        {25, 200, -400}, {100, -200, 1000}, {0, 400, -1000}, {51, 333, 346}};
  for (const Case& c : cases) EXPECT_EQ(BlendLevel(c.p, c.q), c.expected) << c.p << " " << c.q;
}

}  // namespace
