// One page through the installed 32-bit data source, the 32-bit device core beside it and
// the 64-bit simulated scanner that the machine's tool plugs in: every row of the page is
// the simulator's test pattern line of sheet 1, front, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "SourceManager.h"
#include "platform/fs/Paths.h"
#include "platform/twain/SourceTrace.h"
#include "platform/twain/SyntheticPage.h"
#include "platform/twain/Twain.h"
#include "sim/TestPattern.h"
#include "testsupport/InstalledSuite.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/RunProgram.h"

namespace {

using namespace twain;
using testsupport::runProgram;

// The build passes this path in. It names the tool of the other, 64-bit build, which this process
// runs as a separate program.
const std::string kMachineTool = MACHINE_TOOL_OTHER;

TEST(DeviceScan, OnePageOfThePatternComesThroughTheInstalledSource) {
  // A 32-bit data source can only be loaded into a 32-bit process, so a 64-bit build of this test
  // stops at compile time.
  static_assert(sizeof(void*) == 4, "this side of the test is the 32-bit process");
  ASSERT_TRUE(std::filesystem::exists(kMachineTool))
      << kMachineTool << " is missing: build the 64-bit preset (default) before the i386 one";
  // Locals are destroyed in reverse order, so the suite goes before the root it was set up under.
  testsupport::TempMachineRoot root;
  testsupport::InstalledSuite suite(kMachineTool, BIN_OTHER, "FLTWAIN001");
  ASSERT_TRUE(suite.ready()) << suite.output();
  ASSERT_NE(suite.output().find("TWAIN data source installed into"), std::string::npos) << suite.output();
  // Exactly one sheet is loaded. The page number 1 and the pending count of 0 checked further down
  // both depend on it.
  const auto paper = runProgram({kMachineTool, "paper", "feeder", "1"});
  ASSERT_EQ(paper.status, 0) << paper.output;

  const auto dsPath = plat::fs::toHostPath(u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.ds");
  ASSERT_TRUE(std::filesystem::is_regular_file(dsPath)) << dsPath;
  ASSERT_TRUE(std::filesystem::is_regular_file(dsPath.parent_path() / "FL5180.dll"));
  twaintest::SourceManager dsm(dsPath);
  ASSERT_TRUE(dsm.loaded());
  std::string why;
  ASSERT_TRUE(dsm.open(&why)) << why;
  // Capabilities are negotiated while the source is open but not yet enabled. The resolution goes
  // in as the raw 32 bits of a FIX32.
  ASSERT_EQ(dsm.setOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY), TWRC_SUCCESS);
  ASSERT_EQ(dsm.setOne(ICAP_XRESOLUTION, TWTY_FIX32, static_cast<std::uint32_t>(Fix32Raw(Fix32FromInt(100)))),
            TWRC_SUCCESS);
  ASSERT_EQ(dsm.setOne(CAP_FEEDERENABLED, TWTY_BOOL, TW_TRUE), TWRC_SUCCESS);
  ASSERT_EQ(dsm.enable(), TWRC_SUCCESS) << "condition " << dsm.condition();
  // Enabling only starts the session. The image info and the transfer may be asked for once the
  // source has announced a ready page.
  ASSERT_TRUE(dsm.waitForCallback(MSG_XFERREADY, std::chrono::seconds(240))) << "no MSG_XFERREADY came";

  TW_IMAGEINFO info{};
  ASSERT_EQ(dsm.call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS) << "condition " << dsm.condition();
  EXPECT_EQ(info.PixelType, TWPT_GRAY);
  EXPECT_EQ(info.BitsPerPixel, 8);
  EXPECT_EQ(Fix32ToInt(info.XResolution), 100);
  // Both sizes are signed in TW_IMAGEINFO. Checking them here keeps a negative value from turning
  // into a huge unsigned one in the casts below.
  ASSERT_GT(info.ImageWidth, 8);
  ASSERT_GT(info.ImageLength, 0);
  const auto width = static_cast<std::uint32_t>(info.ImageWidth);
  const std::uint32_t stride = twainds::PaddedStride(8, width);

  std::vector<std::uint8_t> page;
  // Room for 64 whole padded rows per call. The page is put together from as many such strips as
  // it takes.
  std::vector<std::uint8_t> buffer(std::size_t{stride} * 64);
  TW_UINT16 rc = TWRC_SUCCESS;
  // The cap ends the loop if the source keeps answering TWRC_SUCCESS. The result is then still
  // TWRC_SUCCESS, and the check after the loop fails instead of the test hanging.
  for (int calls = 0; calls < 100000 && rc == TWRC_SUCCESS; ++calls) {
    TW_IMAGEMEMXFER x{};
    x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    x.Memory.Length = static_cast<TW_UINT32>(buffer.size());
    x.Memory.TheMem = buffer.data();
    rc = dsm.call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    // The call that returns TWRC_XFERDONE brings the last strip, so its bytes are appended too.
    if (rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) page.insert(page.end(), buffer.begin(), buffer.begin() + x.BytesWritten);
  }
  ASSERT_EQ(rc, TWRC_XFERDONE) << "condition " << dsm.condition();
  // With exactly stride times length bytes, no row pointer formed below can run past the page.
  ASSERT_EQ(page.size(), std::size_t{stride} * static_cast<std::uint32_t>(info.ImageLength));
  int wrong = 0;
  for (std::uint32_t y = 0; y < static_cast<std::uint32_t>(info.ImageLength) && wrong < 5; ++y) {
    // Rows start a stride apart, but only the first width bytes are pixels. The padding is left
    // out of the comparison.
    const std::span<const std::uint8_t> row(page.data() + std::size_t{y} * stride, width);
    const sim::pattern::LineOrigin origin{1, sim::Side::Front, y};
    if (!sim::pattern::lineMatches(row, origin)) {
      ++wrong;
      // Decoding the row tells a line that arrived out of place from one that is no pattern at
      // all. The loop gives up after five bad rows.
      const auto got = sim::pattern::decodeLine(row);
      ADD_FAILURE() << "row " << y << " is "
                    << (got ? "sheet " + std::to_string(got->sheet) + " line " + std::to_string(got->line)
                            : std::string("not a pattern line"));
    }
  }

  // TW_EXTIMAGEINFO declares room for a single entry, so this struct repeats its layout with two.
  // Packing keeps the entries directly behind the 4-byte count.
  struct {
    TW_UINT32 NumInfos;
    TW_INFO Info[2];
  } __attribute__((packed)) ext{};
  ext.NumInfos = 2;
  ext.Info[0].InfoID = TWEI_PAGENUMBER;
  ext.Info[1].InfoID = TWEI_PAGESIDE;
  ASSERT_EQ(dsm.call(DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, &ext), TWRC_SUCCESS);
  TW_INFO pageNumber;
  TW_INFO pageSide;
  // Entries inside a packed struct may be misaligned, so they are copied out before their fields
  // are used.
  std::memcpy(&pageNumber, &ext.Info[0], sizeof pageNumber);
  std::memcpy(&pageSide, &ext.Info[1], sizeof pageSide);
  EXPECT_EQ(pageNumber.Item, 1u);
  EXPECT_EQ(pageSide.Item, TWCS_TOP);

  TW_PENDINGXFERS pending{};
  // Ending the transfer comes before disabling, and disabling before closing, as the TWAIN states
  // require.
  ASSERT_EQ(dsm.call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0) << "one sheet was loaded";
  EXPECT_EQ(dsm.disable(), TWRC_SUCCESS);
  EXPECT_EQ(dsm.close(), TWRC_SUCCESS);
}

}  // namespace
