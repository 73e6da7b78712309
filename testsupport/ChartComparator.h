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

// Where the chart lies under a scan: the scan's resolution, the window's top left corner on
// the paper in 1/1200 inch (the chart is printed at the paper's top left at its density, and
// the sheet is as long as the chart), and the window's size in page pixels: its pixels across and its
// lines down (0: down to the sheet's end). A path that resizes what the device scanned
// (interpolating between its pixels) may give a pixel what the chart has up to half a pixel
// beyond it on either side; any other gives what lies under the pixel. The page must be of
// exactly the size the window and the sheet give (down to the sheet's end the lines that lie
// whole on it, or for a resized page every line that starts on the paper its device scanned
// in whole lines), unless sizeMargin allows
// it that many lines and pixels more or fewer: only for a path whose resize makes the count
// uncertain.
struct ChartPlacement {
  std::uint32_t xDpi = 100, yDpi = 100;
  std::uint32_t left = 0, top = 0;
  std::uint32_t pixels = 0, lines = 0;
  bool resized = false;
  std::uint32_t sizeMargin = 0;
  // The resolution a resized page was scanned at (both ways). Enlarged from a lower one, a
  // pixel may give what the chart has under the two device pixels the interpolation reads for
  // it. Down to the sheet's end the page has the lines that start on the device's whole lines
  // of the sheet.
  std::uint32_t deviceDpi = 0;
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

  // The page's size the window and the sheet give: the window's pixels across, its lines
  // down as far as the sheet reaches.
  std::uint32_t pageWidth() const { return m_placement.pixels; }
  std::uint32_t pageHeight() const;

  // The page a scan of the given size shows: each pixel the chart's pixel under its
  // centre, white paper around the chart; gray is the chart's luminance, line art its
  // luminance thresholded at the middle. As a picture file holds it (line art in bits).
  plat::plx::capture::RasterImage expected(std::uint32_t width, std::uint32_t height, ChartScan scan) const;
  // The page of the size the window and the sheet give.
  plat::plx::capture::RasterImage expected(ChartScan scan) const { return expected(pageWidth(), pageHeight(), scan); }

  // Empty when the page shows the sheet: its size what the window and the sheet give (within
  // the placement's margin), and every pixel of it one of the values the chart (or the paper
  // around it) has under that pixel, give or take a little noise. Otherwise what is wrong: the fault by
  // name when the page is the sheet with its colour lines read as planes (or the reverse),
  // red and blue swapped, mirrored, flipped, turned, shifted, stretched or of the wrong size,
  // or a band of it read so, or when only its last columns differ (what they show when they
  // repeat the column before them or show the sheet off their place); else where it differs
  // and each check of the chart that failed.
  std::string compare(const plat::plx::capture::RasterImage& page, ChartScan scan) const;
  // Empty when a halftone page (line art made by a dither or by error diffusion, as a file
  // holds it) shows the sheet: its size what the window and the sheet give, and each pixel
  // black (white) where the gray page of the sheet is black (white) `around` pixels all
  // around it. Otherwise the size, or the first pixel that is not.
  std::string compareDots(const plat::plx::capture::RasterImage& page, std::uint32_t around = 2) const;

 private:
  struct Region {
    std::uint32_t left = 0, top = 0, right = 0, bottom = 0;  // page pixels, right and bottom excluded
    bool empty() const { return right <= left || bottom <= top; }
  };
  struct Repair {
    std::string fault;
    std::function<PageSamples(const PageSamples&)> undo;
  };
  // What each pixel of the right page may hold: per channel the least and the most value
  // of the chart pixels (or paper) under it.
  struct Bounds {
    PageSamples low, high;
  };
  // The pixels of a page outside its bounds.
  struct Misses {
    std::uint64_t count = 0;
    std::vector<std::uint32_t> rows;    // each row with a miss, top down
    std::uint32_t left = 0, right = 0;  // the columns of the misses, right excluded
    std::uint32_t x = 0, y = 0;         // the first miss
  };

  PageSamples expectedSamples(std::uint32_t width, std::uint32_t height, ChartScan scan) const;
  Bounds boundsOf(std::uint32_t width, std::uint32_t height, ChartScan scan) const;
  Region regionOf(const ChartBox& box) const;
  Misses misses(const PageSamples& page, const Bounds& bounds, std::uint32_t step = 1) const;
  std::string describe(const PageSamples& page, const Bounds& bounds, const Misses& m) const;
  std::vector<std::string> chartChecks(const PageSamples& page, const PageSamples& want) const;
  void checkPatches(const PageSamples& page, const PageSamples& want, std::vector<std::string>& found) const;
  void checkRamp(const PageSamples& page, std::vector<std::string>& found) const;
  void checkMark(const PageSamples& page, const PageSamples& want, std::vector<std::string>& found) const;
  std::vector<Repair> repairs(ChartScan scan) const;
  std::string nameFault(const PageSamples& page, const Bounds& bounds, const PageSamples& want, ChartScan scan,
                        const Misses& m) const;
  std::string nameShift(const PageSamples& page, const Bounds& bounds, const PageSamples& want) const;
  std::string nameLastColumns(const PageSamples& page, const Bounds& bounds, ChartScan scan, const Misses& m) const;
  std::string nameStretch(const PageSamples& page, const Bounds& bounds, const Misses& m) const;
  std::string nameBand(const PageSamples& page, const Bounds& bounds, ChartScan scan, const Misses& m) const;
  std::string nameSize(const PageSamples& page, ChartScan scan) const;

  const ColourChart& m_chart;
  ChartPlacement m_placement;
};

// The samples of a picture as a file holds it (8-bit RGB or gray, or 1-bit gray).
PageSamples samplesOf(const plat::plx::capture::RasterImage& image);

}  // namespace testsupport
