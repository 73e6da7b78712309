// The colour chart and its comparator: the chart's bars, ramp and mark; pages that show it
// pass at any resolution and place; pages that show it altered fail naming the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "testsupport/ChartComparator.h"
#include "testsupport/ColourChart.h"
#include "testsupport/MachineRoot.h"
#include "testsupport/PngFile.h"

namespace testsupport {
namespace {

using plat::plx::capture::RasterImage;

TEST(ColourChart, HoldsPureBarsARampAndAMarkThatNoMirrorOrFlipKeeps) {
  const ColourChart front(ChartFace::Front), back(ChartFace::Back);
  const std::vector<std::pair<std::string, Rgb>> frontBars = {{"red", {255, 0, 0}},       {"green", {0, 255, 0}},
                                                              {"blue", {0, 0, 255}},      {"cyan", {0, 255, 255}},
                                                              {"magenta", {255, 0, 255}}, {"yellow", {255, 255, 0}}};
  ASSERT_EQ(front.bars().size(), frontBars.size());
  for (std::size_t i = 0; i < frontBars.size(); ++i) {
    const ChartPatch& bar = front.bars()[i];
    EXPECT_EQ(bar.name, frontBars[i].first);
    EXPECT_EQ(front.pixel((bar.box.left + bar.box.right) / 2, (bar.box.top + bar.box.bottom) / 2), frontBars[i].second);
    if (i > 0) {
      EXPECT_GT(bar.box.left, front.bars()[i - 1].box.left) << "left to right";
    }
  }
  // The ramp rises on the front and falls on the back.
  ASSERT_EQ(front.rampSteps().size(), 8u);
  for (std::size_t i = 1; i < 8; ++i) {
    EXPECT_GT(front.rampSteps()[i].colour[0], front.rampSteps()[i - 1].colour[0]);
    EXPECT_LT(back.rampSteps()[i].colour[0], back.rampSteps()[i - 1].colour[0]);
  }
  // A black frame.
  for (auto [x, y] : {std::pair{0u, 0u}, {479u, 299u}, {5u, 150u}, {240u, 295u}})
    EXPECT_EQ(front.pixel(x, y), (Rgb{0, 0, 0}));

  // The mark differs from its own mirror image and from itself upside down.
  const ChartBox m = front.markBox();
  bool mirrored = true, flipped = true;
  for (std::uint32_t y = m.top; y < m.bottom; ++y)
    for (std::uint32_t x = m.left; x < m.right; ++x) {
      mirrored = mirrored && front.pixel(x, y) == front.pixel(m.right - 1 - (x - m.left), y);
      flipped = flipped && front.pixel(x, y) == front.pixel(x, m.bottom - 1 - (y - m.top));
    }
  EXPECT_FALSE(mirrored);
  EXPECT_FALSE(flipped);

  // The back is another chart, and not the front mirrored, flipped or turned.
  bool same = true, mirror = true, flip = true, turn = true;
  for (std::uint32_t y = 0; y < ColourChart::kHeight; ++y)
    for (std::uint32_t x = 0; x < ColourChart::kWidth; ++x) {
      const std::uint32_t mx = ColourChart::kWidth - 1 - x, my = ColourChart::kHeight - 1 - y;
      same = same && back.pixel(x, y) == front.pixel(x, y);
      mirror = mirror && back.pixel(x, y) == front.pixel(mx, y);
      flip = flip && back.pixel(x, y) == front.pixel(x, my);
      turn = turn && back.pixel(x, y) == front.pixel(mx, my);
    }
  EXPECT_FALSE(same || mirror || flip || turn);
}

struct Placed {
  const char* what;
  ChartPlacement placement;
};

const Placed kPlaces[] = {
    {"100 dpi at the paper's corner", {100, 100, 0, 0, 200, 0}},
    {"150 dpi, the page as wide as the chart", {150, 150, 0, 0, 240, 0}},
    {"75 dpi, the window shorter than the sheet", {75, 75, 0, 0, 128, 60}},
    {"200 by 100 dpi, the window a little into the paper", {200, 100, 6, 12, 336, 0}},
};

const ChartScan kScans[] = {ChartScan::Colour, ChartScan::Gray, ChartScan::LineArt};

TEST(ChartComparator, APageThatShowsTheChartPassesAtAnyResolutionAndPlace) {
  for (const ChartFace face : {ChartFace::Front, ChartFace::Back}) {
    const ColourChart chart(face);
    for (const Placed& p : kPlaces) {
      for (const ChartScan scan : kScans) {
        SCOPED_TRACE(std::string(p.what) + ", scan " + std::to_string(static_cast<int>(scan)) +
                     (face == ChartFace::Front ? ", front" : ", back"));
        const ChartComparator comparator(chart, p.placement);
        RasterImage page = comparator.expected(scan);
        EXPECT_EQ(comparator.compare(page, scan), "");
        // A little noise on every sample is no fault.
        if (scan != ChartScan::LineArt) {
          for (std::size_t i = 0; i < page.rows.size(); ++i)
            page.rows[i] = static_cast<std::uint8_t>(std::clamp(page.rows[i] + int(i % 7) - 3, 0, 255));
          EXPECT_EQ(comparator.compare(page, scan), "");
        }
      }
    }
  }
}

TEST(ChartComparator, AChartSavedAndReadBackShowsItself) {
  TempMachineRoot root;
  const ColourChart chart(ChartFace::Back);
  std::string error;
  ASSERT_TRUE(chart.save(root.path() / "back.png", &error)) << error;
  const auto picture = readPngFile(root.path() / "back.png", &error);
  ASSERT_TRUE(picture.has_value()) << error;
  EXPECT_EQ(picture->rows, chart.picture().rows);
  // Scanned at the chart's own density, the page is the picture.
  const ChartComparator comparator(chart, {ColourChart::kDpi, ColourChart::kDpi, 0, 0, ColourChart::kWidth, 0});
  EXPECT_EQ(comparator.compare(*picture, ChartScan::Colour), "");

  // Printed at 75 dpi, the chart is 6.4 inches wide: 640 pixels at 100 dpi, the same picture
  // at its own density.
  const ColourChart larger(ChartFace::Front, 1, 75);
  ASSERT_TRUE(larger.save(root.path() / "larger.png", &error)) << error;
  const auto largerPicture = readPngFile(root.path() / "larger.png", &error);
  ASSERT_TRUE(largerPicture.has_value()) << error;
  EXPECT_EQ(largerPicture->rows, larger.picture().rows);
  EXPECT_EQ(ChartComparator(larger, {75, 75, 0, 0, ColourChart::kWidth, 0}).compare(*largerPicture, ChartScan::Colour),
            "");
  EXPECT_EQ(ChartComparator(larger, {100, 100, 0, 0, 640, 0}).pageHeight(), 400u);

  const ChartComparator at100(chart, {100, 100, 0, 0, 170, 0});
  ASSERT_TRUE(plat::plx::capture::savePng(at100.expected(ChartScan::LineArt), root.path() / "bw.png", &error)) << error;
  const auto lineArt = readPngFile(root.path() / "bw.png", &error);
  ASSERT_TRUE(lineArt.has_value()) << error;
  EXPECT_EQ(lineArt->bitDepth, 1);
  EXPECT_EQ(at100.compare(*lineArt, ChartScan::LineArt), "");
}

// --- faults laid on a right page, as a wrong path would

using Fault = std::function<RasterImage(RasterImage)>;

std::uint8_t* Pixel(RasterImage& page, std::uint32_t x, std::uint32_t y) {
  return page.rows.data() + std::size_t{y} * page.rowBytes() + std::size_t{x} * page.channels;
}

// Line art is unpacked to a byte a pixel for the geometric faults, and packed again.
RasterImage Unpacked(const RasterImage& page) {
  if (page.bitDepth != 1) return page;
  RasterImage out = page;
  out.bitDepth = 8;
  out.rows.assign(std::size_t{page.width} * page.height, 0);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x)
      out.rows[std::size_t{y} * page.width + x] = (page.rows[y * page.rowBytes() + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
  return out;
}

RasterImage Packed(const RasterImage& page, int bitDepth) {
  if (bitDepth != 1) return page;
  RasterImage out = page;
  out.bitDepth = 1;
  out.rows.assign(out.rowBytes() * page.height, 0);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x)
      if (page.rows[std::size_t{y} * page.width + x])
        out.rows[y * out.rowBytes() + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
  return out;
}

Fault Geometric(
    std::function<std::pair<std::uint32_t, std::uint32_t>(const RasterImage&, std::uint32_t, std::uint32_t)> source) {
  return [source](RasterImage in) {
    const int depth = in.bitDepth;
    RasterImage page = Unpacked(in);
    RasterImage out = page;
    std::fill(out.rows.begin(), out.rows.end(), 255);
    for (std::uint32_t y = 0; y < page.height; ++y)
      for (std::uint32_t x = 0; x < page.width; ++x) {
        const auto [sx, sy] = source(page, x, y);
        if (sx < page.width && sy < page.height) std::copy_n(Pixel(page, sx, sy), page.channels, Pixel(out, x, y));
      }
    return Packed(out, depth);
  };
}

// The sender's pixel-ordered line bytes taken by the reader as a line's three planes.
RasterImage PixelsReadAsPlanes(RasterImage page) {
  RasterImage out = page;
  const std::uint32_t w = page.width;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const std::uint8_t* sent = Pixel(page, 0, y);
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) Pixel(out, x, y)[c] = sent[c * w + x];
  }
  return out;
}

// The sender's planes taken by the reader as pixels.
RasterImage PlanesReadAsPixels(RasterImage page) {
  RasterImage out = page;
  const std::uint32_t w = page.width;
  std::vector<std::uint8_t> sent(3u * w);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) sent[c * w + x] = Pixel(page, x, y)[c];
    std::copy(sent.begin(), sent.end(), Pixel(out, 0, y));
  }
  return out;
}

RasterImage RedAndBlueSwapped(RasterImage page) {
  for (std::size_t i = 0; i + 2 < page.rows.size(); i += 3) std::swap(page.rows[i], page.rows[i + 2]);
  return page;
}

struct NamedFault {
  const char* what;
  Fault fault;
  const char* named;
  bool colourOnly;
};

const NamedFault kFaults[] = {
    {"pixels read as planes", PixelsReadAsPlanes, "the page shows the chart with its colour lines read as planes",
     true},
    {"planes read as pixels", PlanesReadAsPixels, "the page shows the chart with its colour lines read as pixels",
     true},
    {"red and blue swapped", RedAndBlueSwapped, "the page shows the chart with red and blue swapped", true},
    {"mirrored", Geometric([](const RasterImage& p, std::uint32_t x, std::uint32_t y) {
       return std::pair{p.width - 1 - x, y};
     }),
     "the page shows the chart mirrored left to right", false},
    {"flipped", Geometric([](const RasterImage& p, std::uint32_t x, std::uint32_t y) {
       return std::pair{x, p.height - 1 - y};
     }),
     "the page shows the chart flipped top to bottom", false},
    {"turned", Geometric([](const RasterImage& p, std::uint32_t x, std::uint32_t y) {
       return std::pair{p.width - 1 - x, p.height - 1 - y};
     }),
     "the page shows the chart turned half a turn", false},
    {"shifted right", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
       return std::pair{x - 5, y};
     }),
     "the page shows the chart shifted by 5 pixel(s) right", false},
    {"shifted right and down", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
       return std::pair{x - 3, y - 4};
     }),
     "the page shows the chart shifted by 3 pixel(s) right and 4 pixel(s) down", false},
};

TEST(ChartComparator, APageThatShowsTheChartAlteredNamesTheFault) {
  for (const ChartFace face : {ChartFace::Front, ChartFace::Back}) {
    const ColourChart chart(face);
    const ChartComparator comparator(chart, {100, 100, 0, 0, 200, 0});
    for (const NamedFault& f : kFaults) {
      for (const ChartScan scan : kScans) {
        if (f.colourOnly && scan != ChartScan::Colour) continue;
        SCOPED_TRACE(std::string(f.what) + ", scan " + std::to_string(static_cast<int>(scan)) +
                     (face == ChartFace::Front ? ", front" : ", back"));
        // Paper right of the chart, so that a shift across loses nothing of it.
        const RasterImage right = comparator.expected(scan);
        const RasterImage wrong = f.fault(right);
        const std::string verdict = comparator.compare(wrong, scan);
        EXPECT_EQ(verdict.rfind(f.named, 0), 0u) << verdict;
      }
    }
  }
}

// --- faults laid on a whole letter-wide page of a sheet longer than a scan's blocks

// The page resized to width x height, each pixel the right page's under its centre scaled
// back by scale: the picture stretched from the page's top left corner.
Fault Stretched(double xScale, double yScale, double sizeScale) {
  return [=](RasterImage in) {
    const int depth = in.bitDepth;
    const RasterImage page = Unpacked(in);
    RasterImage out = page;
    out.width = static_cast<std::uint32_t>(std::lround(page.width * sizeScale));
    out.height = static_cast<std::uint32_t>(std::lround(page.height * sizeScale));
    out.rows.assign(std::size_t{out.width} * out.height * page.channels, 255);
    for (std::uint32_t y = 0; y < out.height; ++y)
      for (std::uint32_t x = 0; x < out.width; ++x) {
        const auto sx = static_cast<std::uint32_t>((x + 0.5) / xScale),
                   sy = static_cast<std::uint32_t>((y + 0.5) / yScale);
        if (sx < page.width && sy < page.height)
          std::copy_n(Pixel(const_cast<RasterImage&>(page), sx, sy), page.channels, Pixel(out, x, y));
      }
    return Packed(out, depth);
  };
}

// Rows from `from` down, or columns from `left` across, set to value.
Fault Painted(std::uint32_t left, std::uint32_t from, std::uint8_t value) {
  return [=](RasterImage in) {
    const int depth = in.bitDepth;
    RasterImage page = Unpacked(in);
    for (std::uint32_t y = from; y < page.height; ++y)
      for (std::uint32_t x = left; x < page.width; ++x) std::fill_n(Pixel(page, x, y), page.channels, value);
    return Packed(page, depth);
  };
}

// The page grown by lines more rows of the backing's gray and pixels more columns of paper.
Fault Grown(std::uint32_t pixels, std::uint32_t lines) {
  return [=](RasterImage in) {
    const int depth = in.bitDepth;
    const RasterImage page = Unpacked(in);
    RasterImage out = page;
    out.width = page.width + pixels;
    out.height = page.height + lines;
    out.rows.assign(std::size_t{out.width} * out.height * page.channels, 0xE6);
    for (std::uint32_t y = 0; y < out.height; ++y)
      for (std::uint32_t x = 0; x < out.width; ++x) {
        if (y < page.height && x < page.width)
          std::copy_n(Pixel(const_cast<RasterImage&>(page), x, y), page.channels, Pixel(out, x, y));
        else if (y < page.height)
          std::fill_n(Pixel(out, x, y), page.channels, 255);
      }
    return Packed(out, depth);
  };
}

// The page cut by lines rows at its bottom and pixels columns at its right.
Fault Cut(std::uint32_t pixels, std::uint32_t lines) {
  return [=](RasterImage in) {
    const int depth = in.bitDepth;
    const RasterImage page = Unpacked(in);
    RasterImage out = page;
    out.width = page.width - pixels;
    out.height = page.height - lines;
    out.rows.resize(std::size_t{out.width} * out.height * page.channels);
    for (std::uint32_t y = 0; y < out.height; ++y)
      std::copy_n(Pixel(const_cast<RasterImage&>(page), 0, y), std::size_t{out.width} * page.channels,
                  Pixel(out, 0, y));
    return Packed(out, depth);
  };
}

// The rows from `from` down read as planes while they held pixels.
RasterImage LowerRowsReadAsPlanes(RasterImage page) {
  const RasterImage all = PixelsReadAsPlanes(page);
  const std::size_t from = std::size_t{300} * page.rowBytes();
  std::copy(all.rows.begin() + static_cast<std::ptrdiff_t>(from), all.rows.end(),
            page.rows.begin() + static_cast<std::ptrdiff_t>(from));
  return page;
}

// The rows above `to` read as planes while they held pixels: the first block read wrong.
RasterImage UpperRowsReadAsPlanes(RasterImage page) {
  const RasterImage all = PixelsReadAsPlanes(page);
  const std::size_t to = std::size_t{200} * page.rowBytes();
  std::copy(all.rows.begin(), all.rows.begin() + static_cast<std::ptrdiff_t>(to), page.rows.begin());
  return page;
}

// Rows [from, to) set to value.
Fault PaintedRows(std::uint32_t from, std::uint32_t to, std::uint8_t value) {
  return [=](RasterImage in) {
    const int depth = in.bitDepth;
    RasterImage page = Unpacked(in);
    for (std::uint32_t y = from; y < to; ++y)
      for (std::uint32_t x = 0; x < page.width; ++x) std::fill_n(Pixel(page, x, y), page.channels, value);
    return Packed(page, depth);
  };
}

// Every eighth row a copy of the row above it.
RasterImage EveryEighthRowRepeated(RasterImage page) {
  for (std::uint32_t y = 8; y < page.height; y += 8)
    std::copy_n(page.rows.begin() + static_cast<std::ptrdiff_t>((y - 1) * page.rowBytes()), page.rowBytes(),
                page.rows.begin() + static_cast<std::ptrdiff_t>(y * page.rowBytes()));
  return page;
}

struct PageFault {
  const char* what;
  Fault fault;
  const char* named;  // how the verdict begins
  const char* names;  // what else it says (empty: nothing asked)
  bool colourOnly;
};

const PageFault kPageFaults[] = {
    {"black from row 300 down (a band wrong after the first block)", Painted(0, 300, 0),
     "the page's rows 300-499 do not show the sheet (the rows above them do): ", "", false},
    {"black in rows 0-199 (the first block wrong)", PaintedRows(0, 200, 0),
     "the page's rows 0-199 do not show the sheet (the rows below them do): ", "", false},
    {"black in rows 200-299", PaintedRows(200, 300, 0),
     "the page's rows 200-299 do not show the sheet (the rows above and below them do): ", "", false},
    {"rows 0-199 read as planes", UpperRowsReadAsPlanes,
     "the page's rows 0-199 show the chart with its colour lines read as planes", "", true},
    {"rows from 300 down read as planes", LowerRowsReadAsPlanes,
     "the page's rows from 300 down show the chart with its colour lines read as planes", "", true},
    {"300 lines too long", Grown(0, 300), "the page is 300 line(s) too long, 850 x 800 pixels", "", false},
    {"40 pixels too wide", Grown(40, 0), "the page is 40 pixel(s) too wide, 890 x 500 pixels", "", false},
    // A side a line or a pixel off its size, the rest of it right.
    {"a line short", Cut(0, 1), "the page is 1 line(s) too short, 850 x 499 pixels", "", false},
    {"a line too long", Grown(0, 1), "the page is 1 line(s) too long, 850 x 501 pixels", "", false},
    {"a pixel narrow", Cut(1, 0), "the page is 1 pixel(s) too narrow, 849 x 500 pixels", "", false},
    {"a pixel too wide", Grown(1, 0), "the page is 1 pixel(s) too wide, 851 x 500 pixels", "", false},
    {"a line short and a pixel narrow", Cut(1, 1),
     "the page is 1 line(s) too short and 1 pixel(s) too narrow, 849 x 499 pixels", "", false},
    {"black right of the chart", Painted(160, 0, 0), "the page does not show the sheet: ", "columns 160-849", false},
    {"every eighth row a copy of the row above", EveryEighthRowRepeated,
     "the page does not show the sheet: ", " row(s): ", false},
    {"a pixel right", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
       return std::pair{x - 1, y};
     }),
     "the page shows the chart shifted by 1 pixel(s) right", "", false},
    {"a line down", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
       return std::pair{x, y - 1};
     }),
     "the page shows the chart shifted by 1 pixel(s) down", "", false},
    {"stretched 0.5 % down", Stretched(1, 1.005, 1), "the page shows the chart stretched by 0.5 % down", "", false},
    {"stretched 0.5 % both ways", Stretched(1.005, 1.005, 1),
     "the page shows the chart stretched by 0.5 % across and 0.5 % down", "", false},
    {"stretched 0.6 % both ways", Stretched(1.006, 1.006, 1), "the page shows the chart stretched by ", "% down",
     false},
    {"stretched 1 % both ways", Stretched(1.01, 1.01, 1), "the page shows the chart stretched by ", "1.0 % down",
     false},
    {"stretched 2 % both ways, the page with it", Stretched(1.02, 1.02, 1.02),
     "the page shows the chart stretched by 2.0 % across and 2.0 % down, 867 x 510 pixels", "", false},
};

TEST(ChartComparator, AWholePageWithAFaultAnywhereFailsNamingIt) {
  // The chart drawn five times as long: a sheet of 5 inches, scanned at 100 dpi through a
  // letter-wide window of 11 inches, gives a page of 850 x 500 pixels.
  const ColourChart chart(ChartFace::Front, 5);
  const ChartComparator comparator(chart, {100, 100, 0, 0, 850, 1100});
  ASSERT_EQ(comparator.pageHeight(), 500u);
  // Colour, and line art's packed bits; gray takes the 1-inch faults above.
  for (const ChartScan scan : {ChartScan::Colour, ChartScan::LineArt}) {
    const RasterImage right = comparator.expected(scan);
    ASSERT_EQ(comparator.compare(right, scan), "");
    for (const PageFault& f : kPageFaults) {
      if (f.colourOnly && scan != ChartScan::Colour) continue;
      SCOPED_TRACE(std::string(f.what) + ", scan " + std::to_string(static_cast<int>(scan)));
      const std::string verdict = comparator.compare(f.fault(right), scan);
      EXPECT_EQ(verdict.rfind(f.named, 0), 0u) << verdict;
      EXPECT_NE(verdict.find(f.names), std::string::npos) << verdict;
    }
  }
}

// --- faults in a page's last column, where the window ends inside the chart

// At 150 dpi a window of 120 pixels ends at 240/300 inch: its last pixel the ramp's fifth step
// where the one before it is the fourth, and a pixel further the bars change colour.
const ChartPlacement kEndingInTheChart{150, 150, 0, 0, 120, 0};

// The last column of every line a copy of the column before it, the size kept.
const Fault kLastColumnRepeated = Geometric([](const RasterImage& p, std::uint32_t x, std::uint32_t y) {
  return std::pair{x + 1 == p.width ? x - 1 : x, y};
});

// The last column of every line what the sheet has `by` pixels beyond it.
Fault LastColumnFromFurtherOn(const ColourChart& chart, ChartScan scan, std::uint32_t by) {
  ChartPlacement wider = kEndingInTheChart;
  wider.pixels += by;
  const RasterImage beyond = Unpacked(ChartComparator(chart, wider).expected(scan));
  return [beyond, by](RasterImage in) {
    const int depth = in.bitDepth;
    RasterImage page = Unpacked(in);
    for (std::uint32_t y = 0; y < page.height; ++y)
      std::copy_n(Pixel(const_cast<RasterImage&>(beyond), page.width - 1 + by, y), page.channels,
                  Pixel(page, page.width - 1, y));
    return Packed(page, depth);
  };
}

TEST(ChartComparator, APageWhoseLastColumnIsLostOrMovedFailsNamingTheColumn) {
  for (const ChartFace face : {ChartFace::Front, ChartFace::Back}) {
    const ColourChart chart(face);
    const ChartComparator comparator(chart, kEndingInTheChart);
    for (const ChartScan scan : kScans) {
      SCOPED_TRACE(std::string("scan ") + std::to_string(static_cast<int>(scan)) +
                   (face == ChartFace::Front ? ", front" : ", back"));
      const RasterImage right = comparator.expected(scan);
      ASSERT_EQ(comparator.compare(right, scan), "");
      const struct {
        const char* what;
        Fault fault;
        const char* named;  // how the verdict begins
        const char* names;  // what else it says
      } faults[] = {
          {"the last pixel a copy of the one before", kLastColumnRepeated,
           "the page's last column does not show the sheet (the columns before it do): it repeats the column before "
           "it; ",
           "columns 119-119"},
          {"the last two pixels lost, black in their place", Painted(118, 0, 0),
           "the page's last 2 columns do not show the sheet (the columns before them do): ", "columns 118-119"},
          {"the last pixel what lies a pixel further on", LastColumnFromFurtherOn(chart, scan, 1),
           "the page's last column does not show the sheet (the columns before it do): it shows the sheet 1 pixel(s) "
           "right of its place; ",
           "columns 119-119"},
          {"the last pixel lost, white paper in its place", Painted(119, 0, 255),
           "the page's last column does not show the sheet (the columns before it do): ", "columns 119-119"},
          {"the line a pixel left, the paper beyond the window at its end",
           Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
             return std::pair{x + 1, y};
           }),
           "the page shows the chart shifted by 1 pixel(s) left", ""},
          {"the line a pixel right, its first pixel repeated",
           Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
             return std::pair{x == 0 ? 0 : x - 1, y};
           }),
           "the page shows the chart shifted by 1 pixel(s) right", ""},
      };
      for (const auto& f : faults) {
        SCOPED_TRACE(f.what);
        const std::string verdict = comparator.compare(f.fault(right), scan);
        EXPECT_EQ(verdict.rfind(f.named, 0), 0u) << verdict;
        EXPECT_NE(verdict.find(f.names), std::string::npos) << verdict;
      }
    }
  }
}

// --- faults laid on a page a path resized

// The chart as a path that scans at 300 dpi and resizes to 50 dpi gives it, in colour or
// gray: each pixel the mean of the 6 x 6 chart pixels it covers (white paper beyond the
// chart), gray the mean colour's luminance.
RasterImage Resized(const ColourChart& chart, std::uint32_t width, std::uint32_t height, ChartScan scan) {
  RasterImage page;
  page.width = width;
  page.height = height;
  page.channels = scan == ChartScan::Colour ? 3 : 1;
  page.bitDepth = 8;
  page.rows.assign(std::size_t{width} * height * page.channels, 255);
  constexpr std::uint32_t kBox = ColourChart::kDpi / 50;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      double sum[3] = {0, 0, 0};
      for (std::uint32_t cy = y * kBox; cy < (y + 1) * kBox; ++cy)
        for (std::uint32_t cx = x * kBox; cx < (x + 1) * kBox; ++cx) {
          const bool paper = cy >= chart.height() || cx >= ColourChart::kWidth;
          const Rgb rgb = paper ? Rgb{255, 255, 255} : chart.pixel(cx, cy);
          for (int c = 0; c < 3; ++c) sum[c] += rgb[c];
        }
      double rgb[3];
      for (int c = 0; c < 3; ++c) rgb[c] = sum[c] / (kBox * kBox);
      const double luma = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
      std::uint8_t* out = Pixel(page, x, y);
      if (scan == ChartScan::Colour)
        for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::lround(rgb[c]));
      else
        out[0] = static_cast<std::uint8_t>(std::lround(luma));
    }
  return page;
}

TEST(ChartComparator, AResizedPageWithAFaultFailsNamingIt) {
  const ColourChart chart(ChartFace::Front);
  // 96 pixels of paper with the chart at its left, 50 lines down to the sheet's end.
  const ChartComparator comparator(chart, {50, 50, 0, 0, 96, 0, true});
  const struct {
    const char* what;
    Fault fault;
    const char* named;
  } faults[] = {
      {"a pixel right", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
         return std::pair{x - 1, y};
       }),
       "the page shows the chart shifted by 1 pixel(s) right"},
      {"a pixel left", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
         return std::pair{x + 1, y};
       }),
       "the page shows the chart shifted by 1 pixel(s) left"},
      {"a line down", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
         return std::pair{x, y - 1};
       }),
       "the page shows the chart shifted by 1 pixel(s) down"},
      {"two pixels right", Geometric([](const RasterImage&, std::uint32_t x, std::uint32_t y) {
         return std::pair{x - 2, y};
       }),
       "the page shows the chart shifted by 2 pixel(s) right"},
  };
  // Colour and gray: resized line art is black or white wherever an edge falls within half a
  // pixel, so a pixel's shift of it may stay within what the sheet allows.
  for (const ChartScan scan : {ChartScan::Colour, ChartScan::Gray}) {
    SCOPED_TRACE("scan " + std::to_string(static_cast<int>(scan)));
    const RasterImage right = Resized(chart, comparator.pageWidth(), comparator.pageHeight(), scan);
    ASSERT_EQ(comparator.compare(right, scan), "");
    for (const auto& f : faults) {
      SCOPED_TRACE(f.what);
      const std::string verdict = comparator.compare(f.fault(right), scan);
      EXPECT_EQ(verdict.rfind(f.named, 0), 0u) << verdict;
    }
  }
}

// Down to the sheet's end a page scanned as asked has the lines that lie whole on the sheet,
// a resized one every line that starts on the paper its device scanned in whole lines: on a
// sheet of 4/3 inch (the chart printed at 225 dpi) 177.33 lines at 133 dpi; a device at 100
// dpi scans 133 whole lines (1.33 inch), on which 177 lines of 133 dpi start; one at 150 dpi
// 200 lines, the whole sheet, on which 178 start.
TEST(ChartComparator, AResizedPageHasEveryLineThatStartsOnThePaperItsDeviceScanned) {
  const ColourChart chart(ChartFace::Front, 1, 225);
  const struct {
    const char* what;
    ChartPlacement placement;
    std::uint32_t lines;
  } pages[] = {
      {"scanned as asked", {133, 133, 0, 0, 96, 0}, 177},
      {"resized", {133, 133, 0, 0, 96, 0, true}, 178},
      {"resized from 100 dpi", {133, 133, 0, 0, 96, 0, true, 0, 100}, 177},
      {"resized from 150 dpi", {133, 133, 0, 0, 96, 0, true, 0, 150}, 178},
      {"resized, a window of 150 lines", {133, 133, 0, 0, 96, 150, true, 0, 100}, 150},
      {"resized, the window 0.1 inch down", {133, 133, 0, 120, 96, 0, true, 0, 100}, 164},
      {"resized from 150 dpi, the window 0.1 inch down", {133, 133, 0, 120, 96, 0, true, 0, 150}, 165},
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page.what);
    const ChartComparator comparator(chart, page.placement);
    EXPECT_EQ(comparator.pageHeight(), page.lines);
    const RasterImage right = comparator.expected(ChartScan::Gray);
    EXPECT_EQ(comparator.compare(right, ChartScan::Gray), "");
    EXPECT_NE(comparator.compare(Cut(0, 1)(right), ChartScan::Gray), "");
  }
}

// A halftone page is judged by its dots where the sheet is solid around them: the chart
// thresholded passes, a white dot inside the black frame or a black one in white paper
// fails, naming it, and so does a page of another size. A dot where the gray page is neither
// all black nor all white two pixels around is the dither's to choose.
TEST(ChartComparator, AHalftonePageIsJudgedByItsDotsWhereTheSheetIsSolid) {
  const ColourChart chart(ChartFace::Front);
  const ChartComparator comparator(chart, {100, 100, 0, 0, 200, 0});
  const RasterImage dots = comparator.expected(ChartScan::LineArt);
  EXPECT_EQ(comparator.compareDots(dots), "");
  const auto flipped = [&](std::uint32_t x, std::uint32_t y) {
    RasterImage page = dots;
    page.rows[y * page.rowBytes() + x / 8] ^= static_cast<std::uint8_t>(0x80 >> (x % 8));
    return page;
  };
  // The frame is black at the chart's top left; the paper right of the chart white.
  EXPECT_EQ(comparator.compareDots(flipped(0, 0)), "line 0 pixel 0 is not 0");
  EXPECT_EQ(comparator.compareDots(flipped(190, 50)), "line 50 pixel 190 is not 255");
  EXPECT_EQ(comparator.compareDots(Cut(0, 1)(dots)),
            "the page is 200 x 99 pixels where the window and the sheet give 200 x 100");
}

// A path whose resize leaves its page's size uncertain by a line or a pixel says so: that
// much passes, more fails naming the size.
TEST(ChartComparator, ASizeMarginLetsThePageDifferByThatManyLinesAndPixelsAndNoMore) {
  const ColourChart chart(ChartFace::Front);
  ChartPlacement placement{100, 100, 0, 0, 200, 0};
  placement.sizeMargin = 1;
  const ChartComparator comparator(chart, placement);
  const RasterImage right = comparator.expected(ChartScan::Gray);
  EXPECT_EQ(comparator.compare(Cut(1, 1)(right), ChartScan::Gray), "");
  EXPECT_EQ(comparator.compare(Grown(1, 1)(right), ChartScan::Gray), "");
  EXPECT_EQ(comparator.compare(Cut(0, 2)(right), ChartScan::Gray),
            "the page is 2 line(s) too short, 200 x 98 pixels where the window and the sheet give 200 x 100");
  EXPECT_EQ(comparator.compare(Grown(2, 0)(right), ChartScan::Gray),
            "the page is 2 pixel(s) too wide, 202 x 100 pixels where the window and the sheet give 200 x 100");
}

TEST(ChartComparator, APageWithoutTheChartSaysWhichChecksFailed) {
  const ColourChart front(ChartFace::Front), back(ChartFace::Back);
  const ChartComparator comparator(front, {100, 100, 0, 0, 200, 0});

  RasterImage blank = comparator.expected(ChartScan::Colour);
  std::fill(blank.rows.begin(), blank.rows.end(), 255);
  const std::string white = comparator.compare(blank, ChartScan::Colour);
  EXPECT_EQ(white.rfind("the page does not show the sheet: ", 0), 0u) << white;
  EXPECT_NE(white.find("the red patch at x "), std::string::npos) << white;
  EXPECT_NE(white.find("reads (255, 255, 255) instead of (255, 0, 0)"), std::string::npos) << white;
  EXPECT_NE(white.find("the ramp is not a rising ramp"), std::string::npos) << white;
  EXPECT_NE(white.find("the mark printed at x 12-35, y 74-93 is missing"), std::string::npos) << white;

  // The other face of the sheet is not this one.
  const RasterImage other = ChartComparator(back, {100, 100, 0, 0, 200, 0}).expected(ChartScan::Gray);
  const std::string swapped = comparator.compare(other, ChartScan::Gray);
  EXPECT_EQ(swapped.rfind("the page does not show the sheet: ", 0), 0u) << swapped;

  // Colour darkened a little all over: each patch in reach, but every pixel is off.
  RasterImage dim = comparator.expected(ChartScan::Colour);
  for (std::uint8_t& v : dim.rows) v = static_cast<std::uint8_t>(std::max(0, v - 12));
  const std::string darker = comparator.compare(dim, ChartScan::Colour);
  EXPECT_NE(darker.find("pixel(s) differ, in rows 0-99 and columns "), std::string::npos) << darker;
  EXPECT_EQ(darker.find("patch"), std::string::npos) << darker;

  EXPECT_EQ(comparator.compare(comparator.expected(ChartScan::Gray), ChartScan::Colour),
            "the page is not colour: 1 channel(s) of 8 bit(s)");
  EXPECT_EQ(comparator.compare(comparator.expected(100, 100, ChartScan::Gray), ChartScan::Gray),
            "the page is 100 pixel(s) too narrow, 100 x 100 pixels where the window and the sheet give 200 x 100");
  const std::string small = comparator.compare(comparator.expected(100, 60, ChartScan::Colour), ChartScan::Gray);
  EXPECT_EQ(small.rfind("the page is not gray", 0), 0u) << small;
  RasterImage cut = comparator.expected(150, 100, ChartScan::Gray);
  std::fill(cut.rows.begin(), cut.rows.end(), 0);
  const std::string dark = comparator.compare(cut, ChartScan::Gray);
  EXPECT_EQ(dark.rfind("the page is 150 x 100 pixels where the window and the sheet give 200 x 100, and ", 0), 0u)
      << dark;
}

}  // namespace
}  // namespace testsupport
