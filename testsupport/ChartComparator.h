// Compares a scanned page with the colour chart as the paper placed it under the scan's
// window, and names the fault when the page shows the chart altered in a known way.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frontends/pagefiles/PageFiles.h"
#include "testsupport/ColourChart.h"

namespace testsupport {

// What the scan was asked for: RGB, gray, or line art (the chart thresholded).
enum class ChartScan { Colour, Gray, LineArt };

// Where the chart lies under a scan: the scan's resolution, and the window's top left
// corner on the paper in 1/1200 inch (the chart is printed at the paper's top left).
struct ChartPlacement {
  std::uint32_t xDpi = 100, yDpi = 100;
  std::uint32_t left = 0, top = 0;
};

// A page's samples, 8 bits each, one (gray, line art as 0 or 255) or three (RGB) a pixel.
struct PageSamples {
  std::uint32_t width = 0, height = 0, channels = 1;
  std::vector<std::uint8_t> samples;
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return &samples[(std::size_t{y} * width + x) * channels]; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &samples[(std::size_t{y} * width + x) * channels];
  }
};

class ChartComparator {
 public:
  ChartComparator(const ColourChart& chart, ChartPlacement placement);

  // The page a scan of the given size shows: each pixel the chart's pixel under its
  // centre, white paper around the chart; gray is the chart's luminance, line art its
  // luminance thresholded at the middle. As a picture file holds it (line art in bits).
  plat::plx::capture::RasterImage expected(std::uint32_t width, std::uint32_t height, ChartScan scan) const;

  // Empty when the page shows the chart: every bar its colour at its place, the ramp a
  // ramp, the mark where it was printed and a small mean error per channel (edges aside).
  // Otherwise what is wrong: the fault by name when the page is the chart with its colour
  // lines read as planes (or the reverse), red and blue swapped, mirrored, flipped, turned
  // or shifted; else each check that failed.
  std::string compare(const plat::plx::capture::RasterImage& page, ChartScan scan) const;

 private:
  struct Region {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;  // page pixels, right and bottom excluded
    bool empty() const { return right <= left || bottom <= top; }
  };
  struct Repair {
    std::string fault;
    std::function<PageSamples(const PageSamples&)> undo;
  };

  PageSamples expectedSamples(std::uint32_t width, std::uint32_t height, ChartScan scan) const;
  Region regionOf(const ChartBox& box) const;
  std::vector<std::string> problems(const PageSamples& page, const PageSamples& want, ChartScan scan) const;
  void checkPatches(const PageSamples& page, const PageSamples& want, std::vector<std::string>& found) const;
  void checkRamp(const PageSamples& page, std::vector<std::string>& found) const;
  void checkMark(const PageSamples& page, const PageSamples& want, std::vector<std::string>& found) const;
  void checkMeanError(const PageSamples& page, const PageSamples& want, ChartScan scan,
                      std::vector<std::string>& found) const;
  std::vector<Repair> repairs(ChartScan scan) const;
  std::string nameShift(const PageSamples& page, const PageSamples& want, ChartScan scan) const;

  const ColourChart& m_chart;
  ChartPlacement m_placement;
};

// The samples of a picture as a file holds it (8-bit RGB or gray, or 1-bit gray).
PageSamples samplesOf(const plat::plx::capture::RasterImage& image);

}  // namespace testsupport
