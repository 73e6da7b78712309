// The chart's page rendered as the simulated paper samples it, the checks of a scanned page
// against it, and the known faults undone one at a time to name the one that explains it.
#include "testsupport/ChartComparator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace testsupport {
namespace {

using plat::plx::capture::RasterImage;

constexpr std::uint8_t kPaper = 255;
// How far a patch's mean may lie from its colour, per channel.
constexpr double kPatchTolerance = 24;
// How far a pixel's sample may lie outside the values the sheet has under the pixel.
constexpr int kNoise = 8;
// How far the mark's centre may lie from where it was printed, in page pixels.
constexpr double kMarkTolerance = 1.5;
// Below this luminance a pixel is dark: black in line art.
constexpr unsigned kThreshold = 128;
// The largest shift named, in page pixels, and the stretches tried, in tenths of a percent.
constexpr std::int64_t kShiftReach = 8;
constexpr int kStretchReach = 30;

std::uint8_t luma(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

std::uint8_t lumaOf(const PageSamples& page, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = page.at(x, y);
  return page.channels == 3 ? luma(p[0], p[1], p[2]) : p[0];
}

std::string text(const char* format, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, values...);
  return buffer;
}

std::string samplesText(const double* values, std::uint32_t channels) {
  if (channels == 1) return text("%.0f", values[0]);
  return text("(%.0f, %.0f, %.0f)", values[0], values[1], values[2]);
}

const char* scanName(ChartScan scan) {
  switch (scan) {
    case ChartScan::Colour:
      return "colour";
    case ChartScan::Gray:
      return "gray";
    case ChartScan::LineArt:
      return "line art";
  }
  return "";
}

// The page pixels [from, to) whose centres fall on chart pixels [first, last) along one
// axis: pixel i shows the chart pixel under its centre, at origin (1/1200 inch) + (i + 1/2)
// pixels, the chart printed at `printed` dpi.
std::uint64_t chartPixelAt(std::uint64_t i, std::uint32_t origin, std::uint32_t dpi, std::uint32_t printed) {
  return (std::uint64_t{origin} * dpi + 1200ull * i + 600) * printed / (1200ull * dpi);
}

std::pair<std::uint32_t, std::uint32_t> pageSpan(std::uint32_t first, std::uint32_t last, std::uint32_t origin,
                                                 std::uint32_t dpi, std::uint32_t printed) {
  const std::uint64_t reach = std::uint64_t{last} * dpi / printed + 2;
  std::uint32_t from = 0;
  while (from < reach && chartPixelAt(from, origin, dpi, printed) < first) ++from;
  std::uint32_t to = from;
  while (to < reach && chartPixelAt(to, origin, dpi, printed) < last) ++to;
  return {from, to};
}

// The chart pixels [first, last] under page pixel i along one axis: those its width covers,
// from origin (1/1200 inch) + i pixels to one pixel further; with a margin, half a pixel
// more on either side.
std::pair<std::uint64_t, std::uint64_t> footprint(std::uint64_t i, std::uint32_t origin, std::uint32_t dpi,
                                                  std::uint32_t printed, bool margin, std::uint32_t deviceDpi = 0) {
  const std::uint64_t unit = 1200ull * dpi;
  if (margin && deviceDpi != 0 && deviceDpi < dpi) {
    // Enlarged from the device's pixels: the device pixel under the page pixel's start and
    // the next one, which the interpolation reads.
    const std::uint64_t k = (std::uint64_t{origin} * dpi + 1200ull * i) * deviceDpi / unit;
    const std::uint64_t first = k * printed / deviceDpi;
    return {first, std::max(first, ((k + 2) * printed + deviceDpi - 1) / deviceDpi - 1)};
  }
  const std::uint64_t half = margin ? 600ull * printed : 0;
  const std::uint64_t start = (std::uint64_t{origin} * dpi + 1200ull * i) * printed;
  const std::uint64_t from = start > half ? start - half : 0;
  const std::uint64_t to = start + 1200ull * printed + half;
  const std::uint64_t first = from / unit, last = (to + unit - 1) / unit - 1;
  return {first, std::max(first, last)};
}

// Means per channel over a region of a page; none for an empty region.
bool meanOver(const PageSamples& page, std::uint32_t left, std::uint32_t top, std::uint32_t right, std::uint32_t bottom,
              double* mean) {
  if (right <= left || bottom <= top) return false;
  double sums[3] = {0, 0, 0};
  for (std::uint32_t y = top; y < bottom; ++y)
    for (std::uint32_t x = left; x < right; ++x)
      for (std::uint32_t c = 0; c < page.channels; ++c) sums[c] += page.at(x, y)[c];
  const double n = double(right - left) * double(bottom - top);
  for (std::uint32_t c = 0; c < page.channels; ++c) mean[c] = sums[c] / n;
  return true;
}

// --- the faults, each undone on a page that shows it

PageSamples swapRedAndBlue(const PageSamples& page) {
  PageSamples out = page;
  for (std::size_t i = 0; i + 2 < out.samples.size(); i += 3) std::swap(out.samples[i], out.samples[i + 2]);
  return out;
}

// A line whose bytes were read as planes (red samples, then green, then blue) while they
// held pixels: the line's bytes laid back as they came, then read as pixels.
PageSamples readPlanesAsPixels(const PageSamples& page) {
  PageSamples out = page;
  const std::uint32_t w = page.width;
  std::vector<std::uint8_t> line(3u * w);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) line[c * w + x] = page.at(x, y)[c];
    std::copy(line.begin(), line.end(), out.at(0, y));
  }
  return out;
}

// A line whose bytes were read as pixels while they held planes: its bytes read as planes.
PageSamples readPixelsAsPlanes(const PageSamples& page) {
  PageSamples out = page;
  const std::uint32_t w = page.width;
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const std::uint8_t* line = page.at(0, y);
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < 3; ++c) out.at(x, y)[c] = line[c * w + x];
  }
  return out;
}

PageSamples mirror(const PageSamples& page) {
  PageSamples out = page;
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x)
      std::copy_n(page.at(page.width - 1 - x, y), page.channels, out.at(x, y));
  return out;
}

PageSamples flip(const PageSamples& page) {
  PageSamples out = page;
  for (std::uint32_t y = 0; y < page.height; ++y)
    std::copy_n(page.at(0, page.height - 1 - y), std::size_t{page.width} * page.channels, out.at(0, y));
  return out;
}

// The page moved back by (dx, dy): what comes in from outside it is taken from the right
// page, so that only the shift itself is undone.
PageSamples shiftBack(const PageSamples& page, const PageSamples& want, std::int64_t dx, std::int64_t dy) {
  PageSamples out = want;
  for (std::uint32_t y = 0; y < std::min(page.height, want.height); ++y)
    for (std::uint32_t x = 0; x < std::min(page.width, want.width); ++x) {
      const std::int64_t sx = std::int64_t{x} + dx, sy = std::int64_t{y} + dy;
      if (sx < 0 || sy < 0 || sx >= std::int64_t{page.width} || sy >= std::int64_t{page.height}) continue;
      std::copy_n(page.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy)), page.channels, out.at(x, y));
    }
  return out;
}

// The page resampled to width x height pixels, each pixel (x, y) the page's pixel at
// ((x + 1/2) * xScale, (y + 1/2) * yScale); past the page's edge, the right page's.
PageSamples resampled(const PageSamples& page, const PageSamples& want, double xScale, double yScale) {
  PageSamples out = want;
  for (std::uint32_t y = 0; y < want.height; ++y) {
    const auto sy = static_cast<std::uint64_t>((y + 0.5) * yScale);
    if (sy >= page.height) continue;
    for (std::uint32_t x = 0; x < want.width; ++x) {
      const auto sx = static_cast<std::uint64_t>((x + 0.5) * xScale);
      if (sx >= page.width) break;
      std::copy_n(page.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy)), page.channels, out.at(x, y));
    }
  }
  return out;
}

// A stretch in tenths of a percent across and down: "stretched by 0.5 % across and 1.0 % down".
std::string stretchText(int across, int down) {
  const auto part = [](int tenths, const char* direction, bool verb) {
    return text("%s%.1f %% %s", verb ? (tenths > 0 ? "stretched by " : "shrunk by ") : "", std::abs(tenths) / 10.0,
                direction);
  };
  if (down == 0) return part(across, "across", true);
  if (across == 0) return part(down, "down", true);
  return part(across, "across", true) + " and " + part(down, "down", (across > 0) != (down > 0));
}

std::string sizeText(std::int64_t by, const char* longer, const char* shorter, const char* unit) {
  return text("%lld %s %s", std::llabs(by), unit, by > 0 ? longer : shorter);
}

std::string shiftText(std::int64_t dx, std::int64_t dy) {
  std::string words;
  if (dx != 0) words += text("%lld pixel(s) %s", std::llabs(dx), dx > 0 ? "right" : "left");
  if (dx != 0 && dy != 0) words += " and ";
  if (dy != 0) words += text("%lld pixel(s) %s", std::llabs(dy), dy > 0 ? "down" : "up");
  return words;
}

}  // namespace

PageSamples samplesOf(const RasterImage& image) {
  PageSamples page;
  page.width = image.width;
  page.height = image.height;
  page.channels = image.bitDepth == 1 ? 1 : static_cast<std::uint32_t>(image.channels);
  page.samples.resize(std::size_t{page.width} * page.height * page.channels);
  for (std::uint32_t y = 0; y < page.height; ++y) {
    const std::uint8_t* row = image.rows.data() + y * image.rowBytes();
    if (image.bitDepth == 1) {
      // A set bit is white.
      for (std::uint32_t x = 0; x < page.width; ++x) *page.at(x, y) = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
    } else {
      std::copy_n(row, std::size_t{page.width} * page.channels, page.at(0, y));
    }
  }
  return page;
}

ChartComparator::ChartComparator(const ColourChart& chart, ChartPlacement placement)
    : m_chart(chart), m_placement(placement) {}

std::string ChartComparator::compareDots(const RasterImage& page, std::uint32_t around) const {
  if (page.width != pageWidth() || page.height != pageHeight())
    return text("the page is %u x %u pixels where the window and the sheet give %u x %u", page.width, page.height,
                pageWidth(), pageHeight());
  const PageSamples dots = samplesOf(page);
  const PageSamples gray = expectedSamples(pageWidth(), pageHeight(), ChartScan::Gray);
  const std::int64_t reach = around;
  // Whether the gray page is value at every pixel within reach of (x, y).
  const auto solid = [&](std::uint32_t x, std::uint32_t y, std::uint8_t value) {
    for (std::int64_t dy = -reach; dy <= reach; ++dy)
      for (std::int64_t dx = -reach; dx <= reach; ++dx) {
        const std::int64_t xx = std::int64_t{x} + dx, yy = std::int64_t{y} + dy;
        if (xx < 0 || yy < 0 || xx >= gray.width || yy >= gray.height) continue;
        if (*gray.at(static_cast<std::uint32_t>(xx), static_cast<std::uint32_t>(yy)) != value) return false;
      }
    return true;
  };
  for (std::uint32_t y = 0; y < dots.height; ++y)
    for (std::uint32_t x = 0; x < dots.width; ++x)
      for (const std::uint8_t value : {std::uint8_t{0}, kPaper})
        if (*dots.at(x, y) != value && solid(x, y, value))
          return text("line %u pixel %u is not %u", y, x, unsigned{value});
  return {};
}

std::uint32_t ChartComparator::pageHeight() const {
  // The sheet is as long as the picture printed on it; the scan stops at its end.
  const std::uint64_t sheet = (std::uint64_t{m_chart.height()} * 1200 + m_chart.dpi() - 1) / m_chart.dpi();
  if (sheet <= m_placement.top) return 0;
  // A page scanned as asked has the lines that lie whole on the sheet. A resized page has
  // every line that starts on the paper its device scanned: the device gives only the lines
  // that lie whole on the sheet at its own resolution, so a page line starting beyond the last
  // of them lies on paper that no device line holds. Without the device's resolution, every
  // line that starts on the sheet.
  const std::uint64_t reach = (sheet - m_placement.top) * m_placement.yDpi;
  std::uint64_t lines = m_placement.resized ? (reach + 1199) / 1200 : reach / 1200;
  const std::uint64_t device = m_placement.deviceDpi;
  if (m_placement.resized && device != 0) {
    const std::uint64_t deviceLines = (sheet - m_placement.top) * device / 1200;
    lines = (deviceLines * m_placement.yDpi + device - 1) / device;
  }
  if (m_placement.lines != 0) lines = std::min<std::uint64_t>(lines, m_placement.lines);
  return static_cast<std::uint32_t>(lines);
}

PageSamples ChartComparator::expectedSamples(std::uint32_t width, std::uint32_t height, ChartScan scan) const {
  PageSamples page;
  page.width = width;
  page.height = height;
  page.channels = scan == ChartScan::Colour ? 3 : 1;
  page.samples.assign(std::size_t{width} * height * page.channels, kPaper);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t row = chartPixelAt(y, m_placement.top, m_placement.yDpi, m_chart.dpi());
    if (row >= m_chart.height()) continue;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t col = chartPixelAt(x, m_placement.left, m_placement.xDpi, m_chart.dpi());
      if (col >= ColourChart::kWidth) break;
      const Rgb rgb = m_chart.pixel(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
      std::uint8_t* out = page.at(x, y);
      const std::uint8_t l = luma(rgb[0], rgb[1], rgb[2]);
      switch (scan) {
        case ChartScan::Colour:
          std::copy(rgb.begin(), rgb.end(), out);
          break;
        case ChartScan::Gray:
          out[0] = l;
          break;
        case ChartScan::LineArt:
          out[0] = l < kThreshold ? 0 : 255;
          break;
      }
    }
  }
  return page;
}

ChartComparator::Bounds ChartComparator::boundsOf(std::uint32_t width, std::uint32_t height, ChartScan scan) const {
  const std::uint32_t channels = scan == ChartScan::Colour ? 3 : 1;
  // The chart's pixels as the scan sees them.
  const std::uint32_t chartHeight = m_chart.height();
  std::vector<std::uint8_t> seen(std::size_t{ColourChart::kWidth} * chartHeight * channels);
  for (std::uint32_t y = 0; y < chartHeight; ++y)
    for (std::uint32_t x = 0; x < ColourChart::kWidth; ++x) {
      const Rgb rgb = m_chart.pixel(x, y);
      std::uint8_t* out = &seen[(std::size_t{y} * ColourChart::kWidth + x) * channels];
      const std::uint8_t l = luma(rgb[0], rgb[1], rgb[2]);
      if (scan == ChartScan::Colour) std::copy(rgb.begin(), rgb.end(), out);
      if (scan == ChartScan::Gray) out[0] = l;
      if (scan == ChartScan::LineArt) out[0] = l < kThreshold ? 0 : 255;
    }
  Bounds b;
  b.low.width = b.high.width = width;
  b.low.height = b.high.height = height;
  b.low.channels = b.high.channels = channels;
  b.low.samples.assign(std::size_t{width} * height * channels, 255);
  b.high.samples.assign(std::size_t{width} * height * channels, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cols(width);
  for (std::uint32_t x = 0; x < width; ++x)
    cols[x] =
        footprint(x, m_placement.left, m_placement.xDpi, m_chart.dpi(), m_placement.resized, m_placement.deviceDpi);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto [top, bottom] =
        footprint(y, m_placement.top, m_placement.yDpi, m_chart.dpi(), m_placement.resized, m_placement.deviceDpi);
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* lo = b.low.at(x, y);
      std::uint8_t* hi = b.high.at(x, y);
      for (std::uint64_t row = top; row <= bottom; ++row)
        for (std::uint64_t col = cols[x].first; col <= cols[x].second; ++col) {
          const bool paper = row >= chartHeight || col >= ColourChart::kWidth;
          const std::uint8_t* v = paper ? nullptr : &seen[(row * ColourChart::kWidth + col) * channels];
          for (std::uint32_t c = 0; c < channels; ++c) {
            const std::uint8_t value = paper ? kPaper : v[c];
            lo[c] = std::min(lo[c], value);
            hi[c] = std::max(hi[c], value);
          }
        }
    }
  }
  return b;
}

RasterImage ChartComparator::expected(std::uint32_t width, std::uint32_t height, ChartScan scan) const {
  const PageSamples page = expectedSamples(width, height, scan);
  RasterImage image;
  image.width = width;
  image.height = height;
  image.channels = static_cast<int>(page.channels);
  image.bitDepth = scan == ChartScan::LineArt ? 1 : 8;
  if (scan != ChartScan::LineArt) {
    image.rows = page.samples;
    return image;
  }
  image.rows.assign(image.rowBytes() * height, 0);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x)
      if (*page.at(x, y) != 0) image.rows[y * image.rowBytes() + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
  return image;
}

ChartComparator::Region ChartComparator::regionOf(const ChartBox& box) const {
  const auto [left, right] = pageSpan(box.left, box.right, m_placement.left, m_placement.xDpi, m_chart.dpi());
  const auto [top, bottom] = pageSpan(box.top, box.bottom, m_placement.top, m_placement.yDpi, m_chart.dpi());
  return {left, top, right, bottom};
}

ChartComparator::Misses ChartComparator::misses(const PageSamples& page, const Bounds& bounds,
                                                std::uint32_t step) const {
  Misses m;
  m.left = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t width = std::min(page.width, bounds.low.width);
  const std::uint32_t height = std::min(page.height, bounds.low.height);
  for (std::uint32_t y = 0; y < height; y += step) {
    bool rowMissed = false;
    for (std::uint32_t x = 0; x < width; x += step) {
      const std::uint8_t* got = page.at(x, y);
      const std::uint8_t* lo = bounds.low.at(x, y);
      const std::uint8_t* hi = bounds.high.at(x, y);
      bool miss = false;
      for (std::uint32_t c = 0; c < page.channels; ++c)
        miss = miss || int{got[c]} < int{lo[c]} - kNoise || int{got[c]} > int{hi[c]} + kNoise;
      if (!miss) continue;
      if (m.count == 0) m.x = x, m.y = y;
      ++m.count;
      rowMissed = true;
      m.left = std::min(m.left, x);
      m.right = std::max(m.right, x + 1);
    }
    if (rowMissed) m.rows.push_back(y);
  }
  if (m.count == 0) m.left = 0;
  return m;
}

std::string ChartComparator::compare(const RasterImage& image, ChartScan scan) const {
  const bool colour = image.channels == 3 && image.bitDepth == 8;
  const bool lineArt = image.channels == 1 && image.bitDepth == 1;
  const bool gray = image.channels == 1 && image.bitDepth == 8;
  if ((scan == ChartScan::Colour && !colour) || (scan == ChartScan::Gray && !gray) ||
      (scan == ChartScan::LineArt && !lineArt))
    return text("the page is not %s: %d channel(s) of %d bit(s)", scanName(scan), image.channels, image.bitDepth);
  if (pageWidth() == 0 || pageHeight() == 0) return "the window and the sheet give no page to compare with";

  const PageSamples page = samplesOf(image);
  const std::uint32_t margin = m_placement.sizeMargin;
  const auto off = [margin](std::uint32_t got, std::uint32_t want) {
    return std::uint64_t{got} > std::uint64_t{want} + margin || std::uint64_t{want} > std::uint64_t{got} + margin;
  };
  if (off(page.width, pageWidth()) || off(page.height, pageHeight())) return nameSize(page, scan);
  const Bounds bounds = boundsOf(pageWidth(), pageHeight(), scan);
  const Misses m = misses(page, bounds);
  if (m.count == 0) return {};
  return nameFault(page, bounds, expectedSamples(pageWidth(), pageHeight(), scan), scan, m);
}

std::string ChartComparator::nameFault(const PageSamples& page, const Bounds& bounds, const PageSamples& want,
                                       ChartScan scan, const Misses& m) const {
  for (const Repair& r : repairs(scan))
    if (misses(r.undo(page), bounds).count == 0) return "the page shows the chart " + r.fault;
  if (std::string shifted = nameShift(page, bounds, want); !shifted.empty()) return shifted;
  if (std::string last = nameLastColumns(page, bounds, scan, m); !last.empty()) return last;
  if (std::string stretched = nameStretch(page, bounds, m); !stretched.empty()) return stretched;
  if (std::string band = nameBand(page, bounds, scan, m); !band.empty()) return band;
  std::string all = "the page does not show the sheet: " + describe(page, bounds, m);
  for (const std::string& f : chartChecks(page, want)) all += "; " + f;
  return all;
}

// Where the misses lie: their number, the rows and columns they span, the rows themselves
// when they are few or apart, and the first of them against what the sheet has there.
std::string ChartComparator::describe(const PageSamples& page, const Bounds& bounds, const Misses& m) const {
  std::string words = text("%llu pixel(s) differ, in rows %u-%u and columns %u-%u", (unsigned long long)m.count,
                           m.rows.front(), m.rows.back(), m.left, m.right - 1);
  if (m.rows.size() != std::size_t{m.rows.back() - m.rows.front() + 1}) {
    words += text(" (%zu row(s):", m.rows.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(m.rows.size(), 6); ++i) words += text(" %u", m.rows[i]);
    words += m.rows.size() > 6 ? " ...)" : ")";
  }
  double got[3], lo[3], hi[3];
  for (std::uint32_t c = 0; c < page.channels; ++c) {
    got[c] = page.at(m.x, m.y)[c];
    lo[c] = bounds.low.at(m.x, m.y)[c];
    hi[c] = bounds.high.at(m.x, m.y)[c];
  }
  words +=
      text("; first at x %u, y %u: %s where the sheet has %s to %s", m.x, m.y, samplesText(got, page.channels).c_str(),
           samplesText(lo, page.channels).c_str(), samplesText(hi, page.channels).c_str());
  return words;
}

std::vector<std::string> ChartComparator::chartChecks(const PageSamples& page, const PageSamples& want) const {
  std::vector<std::string> found;
  if (page.width < want.width || page.height < want.height) return found;
  checkPatches(page, want, found);
  checkRamp(page, found);
  checkMark(page, want, found);
  return found;
}

// Each bar and each step of the ramp its colour (or its gray, or black or white) at its place.
void ChartComparator::checkPatches(const PageSamples& page, const PageSamples& want,
                                   std::vector<std::string>& found) const {
  std::vector<const ChartPatch*> patches;
  for (const ChartPatch& p : m_chart.bars()) patches.push_back(&p);
  for (const ChartPatch& p : m_chart.rampSteps()) patches.push_back(&p);
  for (const ChartPatch* patch : patches) {
    Region r = regionOf(patch->box);
    r.right = std::min(r.right, want.width);
    r.bottom = std::min(r.bottom, want.height);
    if (r.empty()) continue;
    // Away from its edges by a quarter of its size.
    const std::uint32_t insetX = (r.right - r.left) / 4, insetY = (r.bottom - r.top) / 4;
    const Region inner{r.left + insetX, r.top + insetY, r.right - insetX, r.bottom - insetY};
    double got[3] = {0, 0, 0}, wanted[3] = {0, 0, 0};
    if (!meanOver(page, inner.left, inner.top, inner.right, inner.bottom, got) ||
        !meanOver(want, inner.left, inner.top, inner.right, inner.bottom, wanted))
      continue;
    bool off = false;
    for (std::uint32_t c = 0; c < page.channels; ++c) off = off || std::fabs(got[c] - wanted[c]) > kPatchTolerance;
    if (off)
      found.push_back(text("the %s patch at x %u-%u, y %u-%u reads %s instead of %s", patch->name.c_str(), r.left,
                           r.right - 1, r.top, r.bottom - 1, samplesText(got, page.channels).c_str(),
                           samplesText(wanted, page.channels).c_str()));
  }
}

// The ramp's steps lighter one after another in the face's direction.
void ChartComparator::checkRamp(const PageSamples& page, std::vector<std::string>& found) const {
  const bool ascending = m_chart.face() == ChartFace::Front;
  std::vector<double> steps;
  for (const ChartPatch& step : m_chart.rampSteps()) {
    Region r = regionOf(step.box);
    r.right = std::min(r.right, page.width);
    r.bottom = std::min(r.bottom, page.height);
    if (r.empty()) return;
    const std::uint32_t insetX = (r.right - r.left) / 4, insetY = (r.bottom - r.top) / 4;
    double sum = 0;
    std::size_t n = 0;
    for (std::uint32_t y = r.top + insetY; y < r.bottom - insetY; ++y)
      for (std::uint32_t x = r.left + insetX; x < r.right - insetX; ++x, ++n) sum += lumaOf(page, x, y);
    steps.push_back(n ? sum / double(n) : 0);
  }
  bool ramp = true;
  for (std::size_t i = 1; i < steps.size(); ++i)
    ramp = ramp && (ascending ? steps[i] >= steps[i - 1] : steps[i] <= steps[i - 1]);
  ramp = ramp && (ascending ? steps.back() > steps.front() : steps.back() < steps.front());
  if (ramp) return;
  std::string values;
  for (double v : steps) values += text(" %.0f", v);
  found.push_back(
      text("the ramp is not %s ramp: its steps read%s", ascending ? "a rising" : "a falling", values.c_str()));
}

// The mark's dark pixels where it was printed: their number and their centre.
void ChartComparator::checkMark(const PageSamples& page, const PageSamples& want,
                                std::vector<std::string>& found) const {
  const Region mark = regionOf(m_chart.markBox());
  constexpr std::uint32_t kMargin = 3;
  const Region around{mark.left > kMargin ? mark.left - kMargin : 0, mark.top > kMargin ? mark.top - kMargin : 0,
                      std::min(mark.right + kMargin, want.width), std::min(mark.bottom + kMargin, want.height)};
  if (around.empty()) return;
  struct Dark {
    double n = 0, x = 0, y = 0;
  };
  const auto darkOf = [&](const PageSamples& p) {
    Dark d;
    for (std::uint32_t y = around.top; y < around.bottom; ++y)
      for (std::uint32_t x = around.left; x < around.right; ++x)
        if (lumaOf(p, x, y) < kThreshold) d.n += 1, d.x += x, d.y += y;
    if (d.n > 0) d.x /= d.n, d.y /= d.n;
    return d;
  };
  const Dark got = darkOf(page), printed = darkOf(want);
  if (got.n == 0) {
    found.push_back(
        text("the mark printed at x %u-%u, y %u-%u is missing", mark.left, mark.right - 1, mark.top, mark.bottom - 1));
    return;
  }
  if (std::fabs(got.x - printed.x) > kMarkTolerance || std::fabs(got.y - printed.y) > kMarkTolerance ||
      std::fabs(got.n - printed.n) > 0.3 * printed.n)
    found.push_back(
        text("the mark is not as printed: %.0f dark pixels centred at (%.1f, %.1f) instead of %.0f at "
             "(%.1f, %.1f)",
             got.n, got.x, got.y, printed.n, printed.x, printed.y));
}

std::vector<ChartComparator::Repair> ChartComparator::repairs(ChartScan scan) const {
  std::vector<Repair> all;
  if (scan == ChartScan::Colour) {
    all.push_back(
        {"with its colour lines read as planes (a line's red, then green, then blue samples) while they "
         "held pixels",
         readPlanesAsPixels});
    all.push_back(
        {"with its colour lines read as pixels while they held planes (a line's red, then green, then "
         "blue samples)",
         readPixelsAsPlanes});
    all.push_back({"with red and blue swapped", swapRedAndBlue});
  }
  all.push_back({"mirrored left to right", mirror});
  all.push_back({"flipped top to bottom", flip});
  all.push_back({"turned half a turn", [](const PageSamples& p) { return flip(mirror(p)); }});
  return all;
}

// The shift that brings the chart's part of the page closest to the chart, named when the
// page shifted back shows the sheet.
std::string ChartComparator::nameShift(const PageSamples& page, const Bounds& bounds, const PageSamples& want) const {
  Region chart = regionOf({0, 0, ColourChart::kWidth, m_chart.height()});
  chart.right = std::min({chart.right, page.width, want.width});
  chart.bottom = std::min({chart.bottom, page.height, want.height});
  double best = std::numeric_limits<double>::max();
  std::int64_t bestX = 0, bestY = 0;
  for (std::int64_t dy = -kShiftReach; dy <= kShiftReach; ++dy)
    for (std::int64_t dx = -kShiftReach; dx <= kShiftReach; ++dx) {
      // The mean difference over the pixels the page still holds shifted back: what a shift
      // took off the page's edge (the chart's frame, where the chart starts at the page's
      // corner) is no evidence against it.
      double error = 0, compared = 0;
      for (std::uint32_t y = chart.top; y < chart.bottom; y += 3)
        for (std::uint32_t x = chart.left; x < chart.right; x += 3) {
          const std::int64_t sx = std::int64_t{x} + dx, sy = std::int64_t{y} + dy;
          if (sx < 0 || sy < 0 || sx >= std::int64_t{page.width} || sy >= std::int64_t{page.height}) continue;
          const std::uint8_t* got = page.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy));
          for (std::uint32_t c = 0; c < page.channels; ++c) error += std::abs(int{got[c]} - int{want.at(x, y)[c]});
          compared += 1;
        }
      if (compared > 0 && error / compared < best) best = error / compared, bestX = dx, bestY = dy;
    }
  if ((bestX == 0 && bestY == 0) || misses(shiftBack(page, want, bestX, bestY), bounds).count != 0) return {};
  return "the page shows the chart shifted by " + shiftText(bestX, bestY);
}

// Misses only in the page's last columns, every column before them right: a line's last
// pixels lost or moved where the window ends inside the chart. Named with what they show
// when they repeat the column before them in every row, or show the sheet a few pixels
// off their place; else by where they differ.
std::string ChartComparator::nameLastColumns(const PageSamples& page, const Bounds& bounds, ChartScan scan,
                                             const Misses& m) const {
  const std::uint32_t width = std::min(page.width, bounds.low.width);
  const std::uint32_t height = std::min(page.height, bounds.low.height);
  if (m.left == 0 || m.right != width || m.left + kShiftReach < width) return {};
  const std::uint32_t count = width - m.left;
  const bool one = count == 1;
  std::string words =
      one ? std::string("the page's last column does not show the sheet (the columns before it do): ")
          : text("the page's last %u columns do not show the sheet (the columns before them do): ", count);
  const auto near = [&](const std::uint8_t* a, const std::uint8_t* b) {
    for (std::uint32_t c = 0; c < page.channels; ++c)
      if (std::abs(int{a[c]} - int{b[c]}) > kNoise) return false;
    return true;
  };
  bool repeats = true;
  for (std::uint32_t y = 0; y < height && repeats; ++y)
    for (std::uint32_t x = m.left; x < width && repeats; ++x) repeats = near(page.at(x, y), page.at(m.left - 1, y));
  if (repeats)
    return words + (one ? "it repeats the column before it; " : "they repeat the column before them; ") +
           describe(page, bounds, m);
  // The sheet as far beyond the window as a shift is named.
  const Bounds wider = boundsOf(width + static_cast<std::uint32_t>(kShiftReach), height, scan);
  const auto shows = [&](std::int64_t dx) {
    for (std::uint32_t y = 0; y < height; ++y)
      for (std::uint32_t x = m.left; x < width; ++x) {
        const std::int64_t sx = std::int64_t{x} + dx;
        if (sx < 0) return false;
        const std::uint8_t* got = page.at(x, y);
        const std::uint8_t* lo = wider.low.at(static_cast<std::uint32_t>(sx), y);
        const std::uint8_t* hi = wider.high.at(static_cast<std::uint32_t>(sx), y);
        for (std::uint32_t c = 0; c < page.channels; ++c)
          if (int{got[c]} < int{lo[c]} - kNoise || int{got[c]} > int{hi[c]} + kNoise) return false;
      }
    return true;
  };
  for (std::int64_t d = 1; d <= kShiftReach; ++d)
    for (const std::int64_t dx : {d, -d})
      if (shows(dx))
        return words +
               text("%s the sheet %lld pixel(s) %s of %s place; ", one ? "it shows" : "they show", (long long)d,
                    dx > 0 ? "right" : "left", one ? "its" : "their") +
               describe(page, bounds, m);
  return words + describe(page, bounds, m);
}

// The stretch (or shrink) from the page's top left corner that brings the page closest to
// the sheet, in tenths of a percent each way, named when it explains nearly every miss.
std::string ChartComparator::nameStretch(const PageSamples& page, const Bounds& bounds, const Misses& m) const {
  // The misses of the page scaled back, on every xStep-th pixel of every yStep-th row; past
  // the page, none.
  const auto missesAt = [&](int xTenths, int yTenths, std::uint32_t xStep, std::uint32_t yStep) {
    const double xScale = 1 + xTenths / 1000.0, yScale = 1 + yTenths / 1000.0;
    std::uint64_t n = 0;
    for (std::uint32_t y = 0; y < bounds.low.height; y += yStep) {
      const auto sy = static_cast<std::uint64_t>((y + 0.5) * yScale);
      if (sy >= page.height) break;
      for (std::uint32_t x = 0; x < bounds.low.width; x += xStep) {
        const auto sx = static_cast<std::uint64_t>((x + 0.5) * xScale);
        if (sx >= page.width) break;
        const std::uint8_t* got = page.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy));
        const std::uint8_t* lo = bounds.low.at(x, y);
        const std::uint8_t* hi = bounds.high.at(x, y);
        for (std::uint32_t c = 0; c < page.channels; ++c)
          if (int{got[c]} < int{lo[c]} - kNoise || int{got[c]} > int{hi[c]} + kNoise) {
            ++n;
            break;
          }
      }
    }
    return n;
  };
  int bestX = 0, bestY = 0;
  // The least stretch of those that fit best, tried from none outwards: across on every pixel
  // of every eighth row (an edge down the page spans rows), down on every row.
  const auto bestAlong = [&](bool across) {
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    int best = 0;
    for (int k = 0; k <= 2 * kStretchReach; ++k) {
      const int t = k % 2 == 0 ? k / 2 : -(k + 1) / 2;
      const std::uint64_t n = across ? missesAt(t, bestY, 1, 8) : missesAt(bestX, t, 8, 1);
      if (n < least) least = n, best = t;
    }
    (across ? bestX : bestY) = best;
  };
  bestAlong(true);
  bestAlong(false);
  bestAlong(true);
  if (bestX == 0 && bestY == 0) return {};
  // A stretch undone by resampling again keeps a miss here and there where an edge falls
  // between two pixels: it explains the page when it leaves at most a tenth of the misses.
  if (missesAt(bestX, bestY, 1, 1) * 10 > m.count) return {};
  // Each way's search holds the other way's stretch at its estimate: a stretch both ways is
  // settled by trying the stretches around the estimates together, on every pixel. Where
  // several explain the page equally well (an edge moves by less than a pixel between them),
  // the middle of their range is named.
  {
    constexpr int kAround = 3;
    const int x0 = bestX, y0 = bestY;
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    int xLow = x0, xHigh = x0, yLow = y0, yHigh = y0;
    for (int y = y0 - kAround; y <= y0 + kAround; ++y)
      for (int x = x0 - kAround; x <= x0 + kAround; ++x) {
        if (std::abs(x) > kStretchReach || std::abs(y) > kStretchReach) continue;
        const std::uint64_t n = missesAt(x, y, 1, 1);
        if (n < least) {
          least = n, xLow = xHigh = x, yLow = yHigh = y;
        } else if (n == least) {
          xLow = std::min(xLow, x), xHigh = std::max(xHigh, x);
          yLow = std::min(yLow, y), yHigh = std::max(yHigh, y);
        }
      }
    bestX = (xLow + xHigh) / 2;
    bestY = (yLow + yHigh) / 2;
  }
  if ((bestX == 0 && bestY == 0) || missesAt(bestX, bestY, 1, 1) * 10 > m.count) return {};
  return "the page shows the chart " + stretchText(bestX, bestY);
}

// Misses in one band of rows, from the page's top, to its bottom or between: named with the
// fault that explains the band when one does, else by its rows.
std::string ChartComparator::nameBand(const PageSamples& page, const Bounds& bounds, ChartScan scan,
                                      const Misses& m) const {
  const std::uint32_t height = std::min(page.height, bounds.low.height);
  const std::uint32_t first = m.rows.front(), last = m.rows.back();
  const bool fromTop = first == 0, toBottom = last + 1 >= height;
  if (fromTop && toBottom) return {};
  // The rows [from, to) taken as a page of their own, undone, and put back.
  const auto undoneRows = [&](const Repair& r, std::uint32_t from, std::uint32_t to) {
    const std::size_t rowSamples = std::size_t{page.width} * page.channels;
    PageSamples band = page;
    band.height = to - from;
    band.samples.assign(page.samples.begin() + static_cast<std::ptrdiff_t>(from * rowSamples),
                        page.samples.begin() + static_cast<std::ptrdiff_t>(to * rowSamples));
    const PageSamples undone = r.undo(band);
    PageSamples whole = page;
    std::copy(undone.samples.begin(), undone.samples.end(),
              whole.samples.begin() + static_cast<std::ptrdiff_t>(from * rowSamples));
    return whole;
  };
  for (const Repair& r : repairs(scan)) {
    if (!fromTop && misses(undoneRows(r, first, page.height), bounds).count == 0)
      return text("the page's rows from %u down show the chart ", first) + r.fault;
    if (!toBottom && misses(undoneRows(r, first, last + 1), bounds).count == 0)
      return text("the page's rows %u-%u show the chart ", first, last) + r.fault;
  }
  if (m.rows.size() != std::size_t{last - first + 1}) return {};
  const char* others = fromTop ? "below" : toBottom ? "above" : "above and below";
  return text("the page's rows %u-%u do not show the sheet (the rows %s them do): ", first, last, others) +
         describe(page, bounds, m);
}

// A page whose size is not what the window and the sheet give: too long or short, too wide
// or narrow where the rest shows the sheet, stretched, or else where it differs.
std::string ChartComparator::nameSize(const PageSamples& page, ChartScan scan) const {
  const std::uint32_t width = pageWidth(), height = pageHeight();
  const std::string sizes =
      text("%u x %u pixels where the window and the sheet give %u x %u", page.width, page.height, width, height);
  const Bounds bounds = boundsOf(width, height, scan);
  const Misses overlap = misses(page, bounds);
  if (overlap.count == 0) {
    std::string words = "the page is ";
    const std::int64_t longer = std::int64_t{page.height} - height, wider = std::int64_t{page.width} - width;
    if (longer != 0) words += sizeText(longer, "too long", "too short", "line(s)");
    if (longer != 0 && wider != 0) words += " and ";
    if (wider != 0) words += sizeText(wider, "too wide", "too narrow", "pixel(s)");
    return words + ", " + sizes;
  }
  PageSamples like = bounds.low;
  const PageSamples back = resampled(page, like, double(page.width) / width, double(page.height) / height);
  const Misses stretched = misses(back, bounds);
  if (stretched.count * 10 <= overlap.count) {
    const auto tenths = [](std::uint32_t got, std::uint32_t want) {
      return static_cast<int>(std::lround((double(got) / want - 1) * 1000));
    };
    return "the page shows the chart " + stretchText(tenths(page.width, width), tenths(page.height, height)) + ", " +
           sizes;
  }
  return "the page is " + sizes + ", and " + describe(page, bounds, overlap);
}

}  // namespace testsupport
