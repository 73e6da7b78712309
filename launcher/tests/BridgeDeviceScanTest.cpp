// Two sheets, both sides, through the bridge's tuned wrapper, the installed 32-bit data
// source, the 32-bit device core beside it and the 64-bit simulated scanner that the
// machine's tool plugs in: every line of every side is the simulator's test pattern line
// of that sheet and side, in order.
#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "launcher/TWAINwrap.h"
#include "platform/os/fs/Paths.h"
#include "sim/TestPattern.h"
#include "testsupport/ScannerBench.h"

namespace {

const std::string kMachineTool = MACHINE_TOOL_OTHER;

// A grey two-sided feeder scan at 100 dots per inch of a letter-size window.
_TPSCANINFO GreyDuplexFeederScan() {
  _TPSCANINFO info{};
  info.Flatbed = 0;
  info.ADF = 2;
  info.SupportedDataTypes = 0x28200807;
  info.DataType = 2;
  info.PixelBits = 8;
  info.Intensity = 50;
  info.Contrast = 50;
  info.Threshold = 50;
  info.Xresolution = 100;
  info.Yresolution = 100;
  info.Window = {0, 0, 850, 1100};
  info.WidthPixels = 850;
  info.WidthBytes = 852;
  info.Lines = 1100;
  info.ScanHardware = TPSCANHRDW_ADF;
  info.Duplex = 1;
  return info;
}

struct ScannedSide {
  std::int32_t page = 0;
  std::int32_t side = 0;
  std::int32_t widthPixels = 0;
  std::int32_t widthBytes = 0;
  std::vector<std::uint8_t> bytes;
};

TEST(BridgeDeviceScan, TwoSheetsBothSidesArriveAsTheTestPattern) {
  static_assert(sizeof(void*) == 4, "the bridge and its data source are 32-bit");
  ASSERT_TRUE(std::filesystem::exists(kMachineTool))
      << kMachineTool << " is missing: build the 64-bit preset (default) before the i386 one";
  testsupport::ScannerBench bench(kMachineTool, BIN_OTHER);
  ASSERT_TRUE(bench.plugAndInstall("FLBRIDGE01")) << bench.output();
  const auto paper = bench.paper({"feeder", "2"});
  ASSERT_EQ(paper.status, 0) << paper.output;

  CTWAINwrapOver wrap;
  _TPSCANINFO info = GreyDuplexFeederScan();
  ASSERT_EQ(wrap.Open(&info, u"C:\\Windows\\twain_32\\Merrowind\\FL5180\\FL5180.ds"), TPHARDWARE_STATUS_OK);
  ASSERT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_PAGE) << "two sheets are in the feeder";
  ASSERT_EQ(wrap.Config(&info), TPHARDWARE_STATUS_OK);

  std::vector<ScannedSide> sides;
  std::vector<std::uint8_t> buffer(64 * 1024);
  // Each round is one side: Start, Read until the end, Finish; the source stays enabled
  // while sides are pending. Four sides are expected; six rounds bound a source that
  // never ends.
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(wrap.Start(&info), TPHARDWARE_STATUS_OK) << "side " << sides.size();
    ScannedSide side;
    side.widthPixels = info.WidthPixels;
    side.widthBytes = info.WidthBytes;
    bool end = false;
    while (!end) {
      _TPSTATUS status = TPHARDWARE_STATUS_OK;
      const long got = wrap.Read(&info, buffer.data(), static_cast<long>(buffer.size()), &status, &end);
      ASSERT_EQ(status, TPHARDWARE_STATUS_OK) << "side " << sides.size();
      ASSERT_GE(got, 0);
      side.bytes.insert(side.bytes.end(), buffer.begin(), buffer.begin() + got);
      ASSERT_LE(side.bytes.size(), std::size_t{64} << 20) << "a side without end";
    }
    side.page = info.PagesScanned;
    side.side = info.ActiveSide;
    sides.push_back(std::move(side));
    ASSERT_EQ(wrap.Finish(&info), TPHARDWARE_STATUS_OK);
    if (info.Value == 1) break;  // the batch ended normally
  }
  EXPECT_EQ(wrap.GetADFStatus(), TPHARDWARE_STATUS_ADF_EMPTY);
  wrap.Close(&info);

  ASSERT_EQ(sides.size(), 4u);
  for (std::size_t i = 0; i < sides.size(); ++i) {
    const ScannedSide& s = sides[i];
    EXPECT_EQ(s.page, static_cast<std::int32_t>(i / 2 + 1)) << "side " << i;
    EXPECT_EQ(s.side, static_cast<std::int32_t>(i % 2)) << "side " << i;
    ASSERT_GT(s.widthBytes, 0);
    ASSERT_EQ(s.bytes.size() % static_cast<std::size_t>(s.widthBytes), 0u) << "whole lines only";
    const std::size_t lines = s.bytes.size() / static_cast<std::size_t>(s.widthBytes);
    ASSERT_GT(lines, 0u);
    int wrong = 0;
    for (std::size_t y = 0; y < lines && wrong < 5; ++y) {
      const std::span<const std::uint8_t> row(s.bytes.data() + y * static_cast<std::size_t>(s.widthBytes),
                                              static_cast<std::size_t>(s.widthPixels));
      const sim::pattern::LineOrigin origin{static_cast<std::uint32_t>(s.page),
                                            s.side ? sim::Side::Back : sim::Side::Front, static_cast<std::uint32_t>(y)};
      if (!sim::pattern::lineMatches(row, origin)) {
        ++wrong;
        const auto decoded = sim::pattern::decodeLine(row);
        ADD_FAILURE() << "side " << i << " line " << y << " is "
                      << (decoded ? "sheet " + std::to_string(decoded->sheet) + " line " + std::to_string(decoded->line)
                                  : std::string("not a pattern line"));
      }
    }
  }
}

}  // namespace
