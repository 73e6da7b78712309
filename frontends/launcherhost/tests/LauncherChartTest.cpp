// Pictures through the launcher: a sheet with a colour chart on its front and another on
// its back, scanned by TapwiseLauncher.exe through the bridge, the data source, the device
// core and the 64-bit simulator in each of its modes; every saved side must show the chart
// printed on it.
#include <gtest/gtest.h>

#include <filesystem>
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

// Two-sided in colour, gray and black and white, and one-sided in colour, at 100 dpi from
// the paper's corner.
TEST_F(LauncherCharts, EachSideShowsTheChartPrintedOnItInEveryMode) {
  ASSERT_TRUE(bench.plugAndInstall("FLLAUNCH08")) << bench.output();
  const ColourChart front(ChartFace::Front), back(ChartFace::Back);
  const std::filesystem::path frontFile = bench.root() / "chart-front.png";
  const std::filesystem::path backFile = bench.root() / "chart-back.png";
  std::string error;
  ASSERT_TRUE(front.save(frontFile, &error)) << error;
  ASSERT_TRUE(back.save(backFile, &error)) << error;
  const struct {
    const char* what;
    const char* mode;
    ChartScan scan;
    bool duplex;
  } rows[] = {{"two-sided colour", "color", ChartScan::Colour, true},
              {"two-sided gray", "gray", ChartScan::Gray, true},
              {"two-sided black and white", "bw", ChartScan::LineArt, true},
              {"one-sided colour", "color", ChartScan::Colour, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto loaded = bench.paper({"feeder", "--image", frontFile.string() + ":" + backFile.string()});
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    const std::filesystem::path out = bench.root() / (std::string("chart-") + r.what);
    std::vector<std::string> args = {LAUNCHER_PROGRAM, "scan", "--mode", r.mode, "--dpi", "100", out.string()};
    if (r.duplex) args.insert(args.begin() + 2, "--duplex");
    const auto scanned = testsupport::runProgram(args);
    ASSERT_EQ(scanned.status, 0) << scanned.output;
    for (const bool onTheBack : {false, true}) {
      if (onTheBack && !r.duplex) continue;
      const std::filesystem::path file = out / (onTheBack ? "page-0001-back.png" : "page-0001-front.png");
      SCOPED_TRACE(file.filename().string());
      const auto page = testsupport::readPngFile(file, &error);
      ASSERT_TRUE(page.has_value()) << error << "\n" << scanned.output;
      EXPECT_EQ(ChartComparator(onTheBack ? back : front, {100, 100, 0, 0}).compare(*page, r.scan), "");
    }
  }
}

}  // namespace
