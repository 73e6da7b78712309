// Pictures through the launcher: a sheet with a colour chart on its front and another on
// its back, scanned by TapwiseLauncher.exe through the bridge, the data source, the device
// core and the 64-bit simulator in each of its modes; every saved side must show the chart
// printed on it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/ChartComparator.h"
#include "testsupport/ColourChart.h"
#include "testsupport/PngFile.h"
#include "testsupport/RunProgram.h"
#include "testsupport/ScannerBench.h"

namespace {

using testsupport::ChartComparator;
using testsupport::ChartFace;
using testsupport::ChartScan;
using testsupport::ColourChart;

class LauncherCharts : public ::testing::Test {
 protected:
  void SetUp() override {
    static_assert(sizeof(void*) == 4, "the launcher and the bridge are 32-bit");
    ASSERT_TRUE(std::filesystem::exists(MACHINE_TOOL_OTHER))
        << MACHINE_TOOL_OTHER << " is missing: build the 64-bit preset (default) before the i386 one";
  }

  testsupport::ScannerBench bench{MACHINE_TOOL_OTHER, BIN_OTHER};
};

// Two-sided in colour, gray and black and white, one-sided in colour, and two-sided in colour
// a sheet five times as long, at 100 dpi from the paper's corner; every side whole. And
// two-sided in colour and gray through a window that ends inside the chart, so that each
// line's last pixel shows: 1.3 inches asked for, 128 pixels on the data source's bound of 8,
// the last a pixel into the chart's sixth bar (front magenta to yellow, back red to blue).
TEST_F(LauncherCharts, EachSideShowsTheChartPrintedOnItInEveryMode) {
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH08")) << bench.output();
  const ColourChart front(ChartFace::Front), back(ChartFace::Back);
  // Drawn five times as long: a sheet of 5 inches, 500 lines at 100 dpi, longer than a block
  // of the device core's reads (102 colour lines of this width) and of the transfers.
  const ColourChart longFront(ChartFace::Front, 5), longBack(ChartFace::Back, 5);
  std::string error;
  for (const auto& [chart, name] : {std::pair{&front, "chart-front.png"}, std::pair{&back, "chart-back.png"},
                                    std::pair{&longFront, "long-front.png"}, std::pair{&longBack, "long-back.png"}})
    ASSERT_TRUE(chart->save(bench.root() / name, &error)) << error;
  const struct {
    const char* what;
    const char* mode;
    ChartScan scan;
    bool duplex;
    std::uint32_t length;
    // The window's width asked for (0: the feeder's 8.5 inches). 1280 mils is 128 pixels at
    // 100 dpi, which the bridge hands the source as 1.279998 inches.
    std::uint32_t widthMils = 0;
  } rows[] = {{"two-sided colour", "color", ChartScan::Colour, true, 1},
              {"two-sided gray", "gray", ChartScan::Gray, true, 1},
              {"two-sided black and white", "bw", ChartScan::LineArt, true, 1},
              {"one-sided colour", "color", ChartScan::Colour, false, 1},
              {"two-sided colour, a long sheet", "color", ChartScan::Colour, true, 5},
              {"two-sided colour, the window ending inside the chart", "color", ChartScan::Colour, true, 1, 1280},
              {"two-sided gray, the window ending inside the chart", "gray", ChartScan::Gray, true, 1, 1280}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.widthMils != 0) {
      // The data source's script says it takes windows down to an inch wide (its
      // ICAP_MINIMUMWIDTH, 0x1131, a FIX32 of 1): by default two, wider than the chart, and the
      // launcher widens a window narrower than the source's least width.
      std::filesystem::create_directories(bench.root() / "twain");
      std::ofstream(bench.root() / "twain" / "FL5180.ds.script") << "cap 0x1131 7 1\n";
    }
    const std::string prefix = r.length > 1 ? "long" : "chart";
    const auto loaded = bench.paper(
        {"feeder", "--image",
         (bench.root() / (prefix + "-front.png")).string() + ":" + (bench.root() / (prefix + "-back.png")).string()});
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    const std::filesystem::path out = bench.root() / (std::string("chart-") + r.what);
    std::vector<std::string> args = {LAUNCHER_PROGRAM, "scan", "--mode", r.mode, "--dpi", "100", out.string()};
    if (r.duplex) args.insert(args.begin() + 2, "--duplex");
    if (r.widthMils != 0) args.insert(args.begin() + 2, {"--size", std::to_string(r.widthMils) + "x11000"});
    const auto scanned = testsupport::runProgram(args);
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    for (const bool onTheBack : {false, true}) {
      if (onTheBack && !r.duplex) continue;
      const std::filesystem::path file = out / (onTheBack ? "page-0001-back.png" : "page-0001-front.png");
      SCOPED_TRACE(file.filename().string());
      const auto page = testsupport::readPngFile(file, &error);
      ASSERT_TRUE(page.has_value()) << error << "\n" << scanned.output;
      // The window: the feeder's 8.5 inches at 100 dpi, 848 pixels on the data source's bound
      // of 8, and the sheet's length: 100 lines an inch. Nothing is resized at the device's
      // own resolution, so the side holds exactly that many pixels and lines, and the
      // comparator allows no margin.
      const ColourChart& chart = onTheBack ? (r.length > 1 ? longBack : back) : (r.length > 1 ? longFront : front);
      const std::uint32_t pixels = r.widthMils != 0 ? r.widthMils / 10 / 8 * 8 : 848;
      EXPECT_EQ(page->width, pixels);
      EXPECT_EQ(page->height, 100u * r.length);
      EXPECT_EQ(ChartComparator(chart, {100, 100, 0, 0, pixels, 0}).compare(*page, r.scan), "");
    }
  }
}

}  // namespace
