// The page settings on their own: the concern areas a configured object keeps per sensor
// and what of a record each takes, the tuning records' lines, and what the end of a job and
// the release of the object's records clear.
#include <array>
#include <cstring>

#include <gtest/gtest.h>

#include "devcore/scanner/PageSettings.h"

namespace {

// Drives a fresh settings object in each test through configuring, storing, tuning, ending a job
// and releasing, and reads the outcome through State(). That state is writable, so some tests also
// plant bytes in it directly to see what a later call overwrites or clears. Configure comes before
// any concern area is stored, since it sets how many there are.
TEST(PageSettingsTest, EachSensorKeepsTheFirstEightBytesOfItsRecordAsFarAsTheRecordReaches) {
  PageSettings settings;
  settings.Configure(2);
  ASSERT_NE(settings.State().concernArea, nullptr);
  EXPECT_EQ(settings.State().concernAreaCount, 2u);

  // Sensor 1, one area: header (index 1, one item) and the area's first four bytes.
  const std::array<WORD, 6> oneArea = {1, 1, 0x1111, 0x2222, 0x3333, 0x4444};
  ASSERT_TRUE(settings.StoreConcernArea(oneArea.data(), 2));
  const BYTE* second = settings.State().concernArea.get() + kConcernAreaSize;
  EXPECT_EQ(std::memcmp(second, oneArea.data(), kConcernAreaSize), 0);

  // Sensor 0, no areas: its header alone, the rest zero.
  std::memset(settings.State().concernArea.get(), 0xEE, kConcernAreaSize);
  // With no items the record ends after its header, so 0x5555 and 0x6666 must not be copied, and
  // the 0xEE filled in beforehand must give way to zeros.
  const std::array<WORD, 4> noArea = {0, 0, 0x5555, 0x6666};
  ASSERT_TRUE(settings.StoreConcernArea(noArea.data(), 2));
  const BYTE expected[kConcernAreaSize] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(settings.State().concernArea.get(), expected, kConcernAreaSize), 0);
}

// A sensor index must be below both the count passed with the record and the count configured:
// index 1 fails against a passed 1, index 2 against a configured 2.
TEST(PageSettingsTest, ASensorBeyondTheDevicesOrTheKeptOnesIsRefused) {
  PageSettings settings;
  settings.Configure(2);
  const std::array<WORD, 2> second = {1, 0};
  EXPECT_FALSE(settings.StoreConcernArea(second.data(), 1)) << "the device names one sensor";
  const std::array<WORD, 2> third = {2, 0};
  EXPECT_FALSE(settings.StoreConcernArea(third.data(), 3)) << "two areas are kept";
  PageSettings none;
  // Zero sensors leaves no area at all, so even index 0 is refused.
  none.Configure(0);
  EXPECT_EQ(none.State().concernArea, nullptr);
  const std::array<WORD, 2> first = {0, 0};
  EXPECT_FALSE(none.StoreConcernArea(first.data(), 1));
}

TEST(PageSettingsTest, TuningSetsTheLinesOrHeadLinesBigEndianWithTheDirection) {
  PageSettings settings;
  EXPECT_EQ(settings.State().tune[0].byDataType, cdb::kDataTypeTuneA);
  EXPECT_EQ(settings.State().tune[1].byDataType, cdb::kDataTypeTuneB);
  // The last argument picks the field: false writes the lines, true the head lines, and the other
  // field stays zero. 0x0102 is kept as 0x01, 0x02.
  settings.Tune(1, 3, 0x0102, false);
  settings.Tune(0, 4, 0x0304, true);
  const TuneScanLengthRecord& b = settings.State().tune[1];
  EXPECT_EQ(b.wDirection, 3);
  EXPECT_EQ(b.byLines[0], 0x01);
  EXPECT_EQ(b.byLines[1], 0x02);
  EXPECT_EQ(b.byHeadLines[1], 0);
  const TuneScanLengthRecord& a = settings.State().tune[0];
  EXPECT_EQ(a.byHeadLines[0], 0x03);
  EXPECT_EQ(a.byHeadLines[1], 0x04);
  EXPECT_EQ(a.byLines[1], 0);
}

TEST(PageSettingsTest, AJobsEndClearsTuningAndFilterAndTheReleaseTheAreas) {
  PageSettings settings;
  settings.Configure(1);
  settings.Tune(0, 1, 9, false);
  settings.State().convolution[3] = 7;
  settings.State().convolutionEnable = 1;
  settings.State().stripColor = 1;
  settings.EndJob();
  EXPECT_EQ(settings.State().tune[0].byLines[1], 0);
  // The record is reset, not just zeroed: its data-type code has to be there for the next job.
  EXPECT_EQ(settings.State().tune[0].byDataType, cdb::kDataTypeTuneA);
  EXPECT_EQ(settings.State().convolution[3], 0);
  EXPECT_EQ(settings.State().convolutionEnable, 0u);
  EXPECT_EQ(settings.State().stripColor, 1) << "the strip colour outlives the job";
  EXPECT_NE(settings.State().concernArea, nullptr);
  // The count drops to zero together with the areas, so it never promises memory that is gone.
  settings.Release();
  EXPECT_EQ(settings.State().concernArea, nullptr);
  EXPECT_EQ(settings.State().concernAreaCount, 0u);
}

TEST(PageSettingsTest, TuningIsPendingWhileEitherRecordHoldsLinesOrHeadLines) {
  PageSettings settings;
  EXPECT_FALSE(settings.TuningPending()) << "the data-type codes alone are nothing to send";
  settings.Tune(0, 5, 0, false);
  EXPECT_FALSE(settings.TuningPending()) << "a direction without lines";
  // 0x0100 has a zero low byte, so a test of that byte alone would miss it; the value 1 further
  // down covers the opposite case.
  settings.Tune(1, 1, 0x0100, true);
  EXPECT_TRUE(settings.TuningPending()) << "head lines, high byte";
  settings.EndJob();
  EXPECT_FALSE(settings.TuningPending());
  settings.Tune(0, 1, 1, false);
  EXPECT_TRUE(settings.TuningPending()) << "lines, low byte";
}

// Two coefficients share a byte, the first in the high nibble; bit 3 of a nibble is the sign and
// the lower three the magnitude, so 24 coefficients fill 12 bytes.
TEST(PageSettingsTest, TheConvolutionFilterPacksSignAndMagnitudeNibblesAndOnlyAnEnabledFilterReplacesTheKeptOne) {
  PageSettings settings;
  // Worked by hand: 1 -> 0x1, -1 -> 0x9, 7 -> 0x7, -7 -> 0xF, 9 -> 0x1 (magnitude cut to three
  // bits), -9 -> 0x9; 3 and -2 -> 0x3A.
  const signed char first[24] = {1, -1, 7, -7, 9, -9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const signed char second[24] = {3, -2};
  const auto* firstBytes = reinterpret_cast<const BYTE*>(first);
  const auto* secondBytes = reinterpret_cast<const BYTE*>(second);
  settings.SetConvolution(1, firstBytes);
  const BYTE packed[kConvolutionSize] = {0x19, 0x7F, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0x05};
  EXPECT_EQ(std::memcmp(settings.State().convolution, packed, kConvolutionSize), 0);
  EXPECT_EQ(settings.State().convolutionEnable, 1u);

  settings.SetConvolution(2, secondBytes);
  EXPECT_EQ(settings.State().convolutionEnable, 0u) << "only 1 turns the filter on";
  EXPECT_EQ(std::memcmp(settings.State().convolution, packed, kConvolutionSize), 0) << "an off filter keeps the bytes";
  // A null filter with enable 1 still switches the filter on, using the bytes kept from before.
  settings.SetConvolution(1, nullptr);
  EXPECT_EQ(settings.State().convolutionEnable, 1u);
  EXPECT_EQ(std::memcmp(settings.State().convolution, packed, kConvolutionSize), 0) << "no filter keeps the bytes";

  // The new bytes must replace the old ones, not be merged in: 0x19 combined with 0x3A would give
  // 0x3B, and 0x7F would remain in the second byte.
  settings.SetConvolution(1, secondBytes);
  const BYTE replaced[kConvolutionSize] = {0x3A};
  EXPECT_EQ(std::memcmp(settings.State().convolution, replaced, kConvolutionSize), 0) << "nothing of the first is left";
}

}  // namespace
