// Pictures through the whole main path: a colour chart printed on the front of a sheet and
// another on its back, scanned by PLXCapture.exe through the installed suite in colour, gray
// and line art, two-sided, one-sided and from the flatbed. Each saved side must show its
// chart as the paper placed it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inproc/tests/InstalledSuiteFixture.h"
#include "testsupport/ChartComparator.h"
#include "testsupport/ColourChart.h"
#include "testsupport/PngFile.h"
#include "testsupport/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChartComparator;
using testsupport::ChartFace;
using testsupport::ChartScan;
using testsupport::ColourChart;

// The capture host's sources, and the sides each job saves of the one sheet.
enum class Source { TwoSided, OneSided, Flatbed };

// A frame sent in a settings document, its left edge and width in thousandths of an inch, and
// the density the charts are printed at. Width 0: the letter-wide frame the capture host's
// options give.
struct Frame {
  std::uint32_t left = 0, width = 0;
  std::uint32_t chartDpi = ColourChart::kDpi;
};

// Frames that end inside the chart, so that each line's last pixel shows. On the flatbed 1.28
// inches (128 pixels at 100 dpi) from the paper's corner: the last pixel a pixel into the
// chart's sixth bar, magenta to yellow (black to white in line art). The feeder takes no
// frame narrower than 5.5 inches and centres one at the paper's edge (Left 0): there the
// charts are printed at 75 dpi, 6.4 inches wide, and the frame from 0.01 inch is 6.24 inches
// (624 pixels), its last pixel the first of the chart's black frame on either side.
constexpr Frame kFlatbedFrame{0, 1280};
constexpr Frame kFeederFrame{10, 6240, 75};

struct ChartJob {
  const char* name;
  Source source;
  const char* mode;  // as the capture host takes it
  ChartScan scan;
  // The charts drawn this many times as long: at 5 the sheet is 5 inches, 500 lines at
  // 100 dpi, more than a raster block of 1 MiB holds (408 colour lines).
  std::uint32_t length = 1;
  Frame frame{};
};

void PrintTo(const ChartJob& job, std::ostream* out) { *out << job.name; }

// `count` columns of a picture from column `first`, as a picture of their own.
plat::plx::capture::RasterImage Columns(const plat::plx::capture::RasterImage& page, std::uint32_t first,
                                        std::uint32_t count) {
  plat::plx::capture::RasterImage part = page;
  part.width = count;
  part.rows.assign(part.rowBytes() * page.height, 0);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const std::uint8_t* from = page.rows.data() + y * page.rowBytes();
    std::uint8_t* to = part.rows.data() + y * part.rowBytes();
    if (page.bitDepth != 1) {
      const auto bytes = static_cast<std::size_t>(page.channels);
      std::copy_n(from + first * bytes, count * bytes, to);
      continue;
    }
    for (std::uint32_t x = 0; x < count; ++x)
      if ((from[(first + x) / 8] >> (7 - (first + x) % 8)) & 1)
        to[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
  }
  return part;
}

class ChartScans : public InstalledSuite {
 protected:
  // Charts drawn `length` times as long as one chart, printed at `dpi`.
  explicit ChartScans(std::uint32_t length = 1, std::uint32_t dpi = ColourChart::kDpi)
      : InstalledSuite("SN-CHART"), m_front(ChartFace::Front, length, dpi), m_back(ChartFace::Back, length, dpi) {}

  // Prints the charts as image files into the machine's root and loads them as the paper.
  void LoadCharts(Source source) {
    const fs::path front = bench.root() / "chart-front.png";
    const fs::path back = bench.root() / "chart-back.png";
    std::string error;
    ASSERT_TRUE(m_front.save(front, &error)) << error;
    ASSERT_TRUE(m_back.save(back, &error)) << error;
    const auto loaded = source == Source::Flatbed
                            ? Machine({"paper", "flatbed", "--image", front.string()})
                            : Machine({"paper", "feeder", "--image", front.string() + ":" + back.string()});
    ASSERT_EQ(loaded.status, 0) << loaded.output;
  }

  // A settings document for the job's sides at 100 dpi through its frame, 11 inches long.
  fs::path FrameSettings(const ChartJob& job) {
    const std::string kind = std::string(job.mode) == "color"  ? "Color"
                             : std::string(job.mode) == "gray" ? "Gray"
                                                               : "Mono";
    const auto side = [&](const char* source, const char* stream) {
      return std::string("<Item Name=\"ImageSource\" ID=\"") + source +
             "\" IsSet=\"true\"><Streams><List><Item Name=\"Stream\" ID=\"" + kind + stream +
             "\" IsSet=\"true\"><Frame><Top>0</Top><Left>" + std::to_string(job.frame.left) + "</Left><Width>" +
             std::to_string(job.frame.width) +
             "</Width><Length>11000</Length></Frame><Resolutions><Enum><Value IsCurrent=\"true\">100</Value>"
             "</Enum></Resolutions></Item></List></Streams></Item>";
    };
    const bool flatbed = job.source == Source::Flatbed;
    std::string sides = flatbed ? side("Front2", "3") : side("Front1", "1");
    if (job.source == Source::TwoSided) sides += side("Back1", "2");
    const std::string source = std::string("<Item Name=\"DocumentSource\" ID=\"") + (flatbed ? "Flatbed" : "ADF") +
                               "\" IsSet=\"true\"><ImageSources><List>" + sides + "</List></ImageSources></Item>";
    const fs::path file = bench.root() / "settings.xml";
    std::ofstream(file) << "<Scanner><DocumentSources><List>" << source << "<Item Name=\"DocumentSource\" ID=\""
                        << (flatbed ? "ADF" : "Flatbed") << "\"/></List></DocumentSources></Scanner>";
    return file;
  }

  testsupport::ProgramResult Capture(const fs::path& out, const ChartJob& job, const std::string& blockSize = {}) {
    if (job.frame.width != 0)
      return testsupport::runProgram({CAPTURE_HOST, "--out", out.string(), "--settings", FrameSettings(job).string()},
                                     120000);
    std::vector<std::string> args = {CAPTURE_HOST, "--out", out.string(), "--mode", job.mode, "--dpi", "100"};
    if (!blockSize.empty()) args.insert(args.end(), {"--block-size", blockSize});
    switch (job.source) {
      case Source::TwoSided:
        args.insert(args.end(), {"--source", "feeder", "--duplex"});
        break;
      case Source::OneSided:
        args.insert(args.end(), {"--source", "feeder"});
        break;
      case Source::Flatbed:
        args.insert(args.end(), {"--source", "flatbed"});
        break;
    }
    return testsupport::runProgram(args, 120000);
  }

  // The saved side shows the chart printed on it, at 100 dpi from the paper's corner.
  // The window: the letter width of 850 pixels at 100 dpi, which the driver rounds up to the
  // engine's pixel boundary (8 pixels, 32 in line art), and 11 inches down (the sheet ends
  // first). The scanner's feeder is U-shaped: a front from the feeder passes its sensor the
  // other way round and has the added pixels on the left, left of the sheet's edge, where
  // nothing is printed; any other side has them on the right.
  void ExpectChart(const fs::path& file, const ColourChart& chart, ChartScan scan, bool feederFront) {
    SCOPED_TRACE(file.filename().string());
    std::string error;
    const auto page = testsupport::readPngFile(file, &error);
    ASSERT_TRUE(page.has_value()) << error;
    // Nothing is resized at the device's own resolution: the side holds exactly the window's
    // pixels and the sheet's lines, and the comparator allows no margin.
    const std::uint32_t pixels = scan == ChartScan::LineArt ? 864 : 856;
    const std::uint32_t lines = chart.height() * 100 / ColourChart::kDpi;
    ASSERT_EQ(page->width, pixels);
    EXPECT_EQ(page->height, lines);
    if (!feederFront) {
      EXPECT_EQ(ChartComparator(chart, {100, 100, 0, 0, pixels, 1100}).compare(*page, scan), "");
      return;
    }
    const std::uint32_t extra = pixels - kLetterPixels;
    const testsupport::PageSamples samples = testsupport::samplesOf(*page);
    for (std::uint32_t y = 0; y < samples.height; ++y)
      for (std::uint32_t x = 0; x < extra; ++x)
        for (std::uint32_t c = 0; c < samples.channels; ++c)
          ASSERT_EQ(samples.at(x, y)[c], 0xFF) << "the added column " << x << " of line " << y << " is not blank";
    EXPECT_EQ(ChartComparator(chart, {100, 100, 0, 0, kLetterPixels, 1100})
                  .compare(Columns(*page, extra, kLetterPixels), scan),
              "");
  }

  // The saved side shows the chart printed on it through the job's frame, each line exactly
  // the frame's pixels, its left edge in 1/1200 inch as the driver rounds it.
  void ExpectChartThroughTheFrame(const fs::path& file, const ColourChart& chart, const ChartJob& job) {
    SCOPED_TRACE(file.filename().string());
    std::string error;
    const auto page = testsupport::readPngFile(file, &error);
    ASSERT_TRUE(page.has_value()) << error;
    const std::uint32_t pixels = job.frame.width * 100 / 1000, left = job.frame.left * 12 / 10;
    EXPECT_EQ(ChartComparator(chart, {100, 100, left, 0, pixels, 1100}).compare(*page, job.scan), "");
  }

  static constexpr std::uint32_t kLetterPixels = 850;

  const ColourChart m_front, m_back;
};

class ChartsOnTheMainPath : public ChartScans, public ::testing::WithParamInterface<ChartJob> {
 protected:
  ChartsOnTheMainPath() : ChartScans(GetParam().length, GetParam().frame.chartDpi) {}
};

TEST_P(ChartsOnTheMainPath, EachSideShowsTheChartPrintedOnIt) {
  const ChartJob& job = GetParam();
  LoadCharts(job.source);
  const fs::path out = bench.root() / "pages";
  const auto scanned = Capture(out, job);
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  if (job.frame.width != 0) {
    ExpectChartThroughTheFrame(out / "page-0001-front.png", m_front, job);
    if (job.source == Source::TwoSided) ExpectChartThroughTheFrame(out / "page-0001-back.png", m_back, job);
    return;
  }
  ExpectChart(out / "page-0001-front.png", m_front, job.scan, job.source != Source::Flatbed);
  if (job.source == Source::TwoSided) ExpectChart(out / "page-0001-back.png", m_back, job.scan, false);
}

// The smallest block a refusal names, read from its words; 0 when they name none.
unsigned long SmallestNamed(const std::string& output) {
  const std::string words = "it takes blocks of at least ";
  const auto at = output.find(words);
  return at == std::string::npos ? 0 : std::stoul(output.substr(at + words.size()));
}

// A raster block too small for the two-sided colour scan is refused before the sheet moves,
// naming the block and the smallest the scan takes; a block of exactly that size scans the
// same sheet, and each side shows its chart.
TEST_F(ChartScans, ABlockTooSmallIsRefusedBeforeTheSheetMovesAndTheSmallestScansRight) {
  const ChartJob job{"TwoSidedColour", Source::TwoSided, "color", ChartScan::Colour};
  LoadCharts(job.source);
  const fs::path out = bench.root() / "pages";
  const auto refused = Capture(out, job, "4000");
  EXPECT_EQ(refused.status, 2) << refused.output;
  EXPECT_NE(refused.output.find("a raster block of 4000 bytes (--block-size) is too small for this scan"),
            std::string::npos)
      << refused.output;
  const unsigned long smallest = SmallestNamed(refused.output);
  // Two lines of the widest window the driver may make of a letter-wide frame at 100 dpi.
  EXPECT_GE(smallest, 2ul * 3 * 850) << refused.output;
  EXPECT_NE(refused.output.find("(2 lines of " + std::to_string(smallest / 2) + " bytes)"), std::string::npos)
      << refused.output;
  EXPECT_FALSE(fs::exists(out));

  const auto oneShort = Capture(out, job, std::to_string(smallest - 1));
  EXPECT_EQ(oneShort.status, 2) << oneShort.output;
  EXPECT_EQ(SmallestNamed(oneShort.output), smallest) << oneShort.output;

  const auto scanned = Capture(out, job, std::to_string(smallest));
  ASSERT_EQ(scanned.status, 0) << scanned.output;
  EXPECT_NE(scanned.output.find("scanned 1 page (2 sides)"), std::string::npos) << scanned.output;
  ExpectChart(out / "page-0001-front.png", m_front, job.scan, true);
  ExpectChart(out / "page-0001-back.png", m_back, job.scan, false);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, ChartsOnTheMainPath,
    ::testing::Values(
        ChartJob{"TwoSidedColour", Source::TwoSided, "color", ChartScan::Colour},
        ChartJob{"TwoSidedGray", Source::TwoSided, "gray", ChartScan::Gray},
        ChartJob{"TwoSidedLineArt", Source::TwoSided, "lineart", ChartScan::LineArt},
        ChartJob{"OneSidedColour", Source::OneSided, "color", ChartScan::Colour},
        ChartJob{"OneSidedGray", Source::OneSided, "gray", ChartScan::Gray},
        ChartJob{"OneSidedLineArt", Source::OneSided, "lineart", ChartScan::LineArt},
        ChartJob{"FlatbedColour", Source::Flatbed, "color", ChartScan::Colour},
        ChartJob{"FlatbedGray", Source::Flatbed, "gray", ChartScan::Gray},
        ChartJob{"FlatbedLineArt", Source::Flatbed, "lineart", ChartScan::LineArt},
        ChartJob{"TwoSidedColourLongSheet", Source::TwoSided, "color", ChartScan::Colour, 5},
        ChartJob{"FlatbedColourEndingInTheChart", Source::Flatbed, "color", ChartScan::Colour, 1, kFlatbedFrame},
        ChartJob{"FlatbedGrayEndingInTheChart", Source::Flatbed, "gray", ChartScan::Gray, 1, kFlatbedFrame},
        ChartJob{"FlatbedLineArtEndingInTheChart", Source::Flatbed, "lineart", ChartScan::LineArt, 1, kFlatbedFrame},
        ChartJob{"TwoSidedColourEndingInTheChart", Source::TwoSided, "color", ChartScan::Colour, 1, kFeederFrame},
        ChartJob{"TwoSidedGrayEndingInTheChart", Source::TwoSided, "gray", ChartScan::Gray, 1, kFeederFrame}),
    [](const ::testing::TestParamInfo<ChartJob>& info) { return std::string(info.param.name); });

}  // namespace
