// One page through the installed 32-bit data source, the 32-bit device core beside it and
// the 64-bit simulated scanner that the machine's tool plugs in: every row of the page is
// the simulator's test pattern line of sheet 1, front, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "SourceManager.h"
#include "frontends/twainsource/SourceTrace.h"
#include "frontends/twainsource/SyntheticPage.h"
#include "platform/os/fs/Paths.h"
#include "platform/os/twain/Twain.h"
#include "sim/TestPattern.h"
#include "testsupport/ScannerBench.h"

namespace {

using namespace twain;
const std::string kMachineTool = MACHINE_TOOL_OTHER;

TEST(DeviceScan, OnePageOfThePatternComesThroughTheInstalledSource) {
  // The data source is a 32-bit library loaded into this very process, so a 64-bit build has to
  // stop at compile time.
  static_assert(sizeof(void*) == 4, "this side of the test is the 32-bit process");
  ASSERT_TRUE(std::filesystem::exists(kMachineTool))
      << kMachineTool << " is missing: build the 64-bit preset (default) before the i386 one";
  testsupport::ScannerBench bench(kMachineTool, BIN_OTHER);
  ASSERT_TRUE(bench.plugAndInstall("FLTWAIN001")) << bench.output();
  ASSERT_NE(bench.output().find("TWAIN data source installed into"), std::string::npos) << bench.output();
  // Exactly one sheet goes in the feeder before the source is enabled; the zero expected from
  // endXfer at the end depends on that count.
  const auto paper = bench.paper({"feeder", "1"});
  ASSERT_EQ(paper.status, 0) << paper.output;

  const auto dsPath = plat::fs::toHostPath(u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.ds");
  ASSERT_TRUE(std::filesystem::is_regular_file(dsPath)) << dsPath;
  ASSERT_TRUE(std::filesystem::is_regular_file(dsPath.parent_path() / "FL5180.dll"));
  twaintest::SourceManager dsm(dsPath);
  ASSERT_TRUE(dsm.loaded());
  std::string why;
  ASSERT_TRUE(dsm.open(&why)) << why;
  // Capabilities are negotiated while the source is open but not yet enabled, as TWAIN requires,
  // so these settings must stay ahead of enable().
  ASSERT_EQ(dsm.setOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY), TWRC_SUCCESS);
  ASSERT_EQ(dsm.setOne(ICAP_XRESOLUTION, TWTY_FIX32, static_cast<std::uint32_t>(Fix32Raw(Fix32FromInt(100)))),
            TWRC_SUCCESS);
  ASSERT_EQ(dsm.setOne(CAP_FEEDERENABLED, TWTY_BOOL, TW_TRUE), TWRC_SUCCESS);
  ASSERT_EQ(dsm.enable(), TWRC_SUCCESS) << "condition " << dsm.condition();
  // Image info and transfer calls are valid only once the source has announced MSG_XFERREADY,
  // hence the wait before the first DAT_IMAGEINFO.
  ASSERT_TRUE(dsm.waitForCallback(MSG_XFERREADY, std::chrono::seconds(240))) << "no MSG_XFERREADY came";

  TW_IMAGEINFO info{};
  ASSERT_EQ(dsm.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS) << "condition " << dsm.condition();
  EXPECT_EQ(info.PixelType, TWPT_GRAY);
  EXPECT_EQ(info.BitsPerPixel, 8);
  EXPECT_EQ(Fix32ToInt(info.XResolution), 100);
  ASSERT_GT(info.ImageWidth, 8);
  // TWAIN allows a length of -1 for a page of unknown height; this check keeps such a value out of
  // the unsigned casts below.
  ASSERT_GT(info.ImageLength, 0);
  const auto width = static_cast<std::uint32_t>(info.ImageWidth);
  // At 8 bits per pixel a row holds width bytes of image, and padding may follow: stride steps
  // between rows, width bounds the compare.
  const std::uint32_t stride = twainds::PaddedStride(8, width);

  const twaintest::Transfer t = dsm.transferSide(64);
  ASSERT_EQ(t.answers.back(), TWRC_XFERDONE) << "condition " << dsm.condition();
  const std::vector<std::uint8_t>& page = t.bytes;
  // The exact size keeps every row span below inside the buffer.
  ASSERT_EQ(page.size(), std::size_t{stride} * static_cast<std::uint32_t>(info.ImageLength));
  int wrong = 0;
  // ADD_FAILURE doesn't end the test, so the loop itself stops after five bad rows.
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(info.ImageLength) && wrong < 5; ++y) {
    const std::span<const std::uint8_t> row(page.data() + std::size_t{y} * stride, width);
    const sim::pattern::LineOrigin origin{1, sim::Side::Front, y};
    if (!sim::pattern::lineMatches(row, origin)) {
      ++wrong;
      const auto got = sim::pattern::decodeLine(row);
      ADD_FAILURE() << "row " << y << " is "
                    << (got ? "sheet " + std::to_string(got->sheet) + " line " + std::to_string(got->line)
                            : std::string("not a pattern line"));
    }
  }

  // Extended image info belongs to the page just transferred and must be read before endXfer
  // leaves that state.
  const twaintest::PageInfo side = dsm.pageInfo(DAT_EXTIMAGEINFO);
  EXPECT_EQ(side.page, 1u);
  EXPECT_EQ(side.side, TWCS_TOP);

  // With nothing pending the source falls back to its enabled state, from which disable and then
  // close are legal.
  EXPECT_EQ(dsm.endXfer(), 0) << "one sheet was loaded";
  EXPECT_EQ(dsm.disable(), TWRC_SUCCESS);
  EXPECT_EQ(dsm.close(), TWRC_SUCCESS);
}

}  // namespace
