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
// The mean error per channel a page may have away from the chart's edges.
constexpr double kMeanErrorBound = 6;
constexpr double kLineArtMeanErrorBound = 8;
// How far the mark's centre may lie from where it was printed, in page pixels.
constexpr double kMarkTolerance = 1.5;
// Below this luminance a pixel is dark: black in line art.
constexpr unsigned kThreshold = 128;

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
    case ChartScan::Colour: return "colour";
    case ChartScan::Gray: return "gray";
    case ChartScan::LineArt: return "line art";
  }
  return "";
}

// The page pixels [from, to) whose centres fall on chart pixels [first, last) along one
// axis: pixel i shows the chart pixel under its centre, at origin (1/1200 inch) + (i + 1/2)
// pixels.
std::uint64_t chartPixelAt(std::uint64_t i, std::uint32_t origin, std::uint32_t dpi) {
  return (std::uint64_t{origin} * dpi + 1200ull * i + 600) * ColourChart::kDpi / (1200ull * dpi);
}

std::pair<std::uint32_t, std::uint32_t> pageSpan(std::uint32_t first, std::uint32_t last, std::uint32_t origin,
                                                 std::uint32_t dpi) {
  const std::uint64_t reach = std::uint64_t{ColourChart::kWidth + ColourChart::kHeight} * dpi / ColourChart::kDpi + 2;
  std::uint32_t from = 0;
  while (from < reach && chartPixelAt(from, origin, dpi) < first) ++from;
  std::uint32_t to = from;
  while (to < reach && chartPixelAt(to, origin, dpi) < last) ++to;
  return {from, to};
}

// Means per channel over a region of a page; none for an empty region.
bool meanOver(const PageSamples& page, std::uint32_t left, std::uint32_t top, std::uint32_t right,
              std::uint32_t bottom, double* mean) {
  if (right <= left || bottom <= top) return false;
  double sums[3] = {0, 0, 0};
  for (std::uint32_t y = top; y < bottom; ++y)
    for (std::uint32_t x = left; x < right; ++x)
      for (std::uint32_t c = 0; c < page.channels; ++c) sums[c] += page.at(x, y)[c];
  const double n = double(right - left) * double(bottom - top);
  for (std::uint32_t c = 0; c < page.channels; ++c) mean[c] = sums[c] / n;
  return true;
}

// True where a pixel of the wanted page differs from a neighbour: edges, where a sample a
// fraction of a pixel off changes the value.
bool onAnEdge(const PageSamples& want, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* centre = want.at(x, y);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const std::int64_t nx = std::int64_t{x} + dx, ny = std::int64_t{y} + dy;
      if (nx < 0 || ny < 0 || nx >= std::int64_t{want.width} || ny >= std::int64_t{want.height}) continue;
      const std::uint8_t* other = want.at(static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny));
      if (!std::equal(centre, centre + want.channels, other)) return true;
    }
  return false;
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

// The page moved back by (dx, dy): paper comes in where nothing was.
PageSamples shiftBack(const PageSamples& page, std::int64_t dx, std::int64_t dy) {
  PageSamples out = page;
  std::fill(out.samples.begin(), out.samples.end(), kPaper);
  for (std::uint32_t y = 0; y < page.height; ++y)
    for (std::uint32_t x = 0; x < page.width; ++x) {
      const std::int64_t sx = std::int64_t{x} + dx, sy = std::int64_t{y} + dy;
      if (sx < 0 || sy < 0 || sx >= std::int64_t{page.width} || sy >= std::int64_t{page.height}) continue;
      std::copy_n(page.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy)), page.channels,
                  out.at(x, y));
    }
  return out;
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

PageSamples ChartComparator::expectedSamples(std::uint32_t width, std::uint32_t height, ChartScan scan) const {
  PageSamples page;
  page.width = width;
  page.height = height;
  page.channels = scan == ChartScan::Colour ? 3 : 1;
  page.samples.assign(std::size_t{width} * height * page.channels, kPaper);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t row = chartPixelAt(y, m_placement.top, m_placement.yDpi);
    if (row >= ColourChart::kHeight) continue;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t col = chartPixelAt(x, m_placement.left, m_placement.xDpi);
      if (col >= ColourChart::kWidth) break;
      const Rgb rgb = m_chart.pixel(static_cast<std::uint32_t>(col), static_cast<std::uint32_t>(row));
      std::uint8_t* out = page.at(x, y);
      const std::uint8_t l = luma(rgb[0], rgb[1], rgb[2]);
      switch (scan) {
        case ChartScan::Colour: std::copy(rgb.begin(), rgb.end(), out); break;
        case ChartScan::Gray: out[0] = l; break;
        case ChartScan::LineArt: out[0] = l < kThreshold ? 0 : 255; break;
      }
    }
  }
  return page;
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
  const auto [left, right] = pageSpan(box.left, box.right, m_placement.left, m_placement.xDpi);
  const auto [top, bottom] = pageSpan(box.top, box.bottom, m_placement.top, m_placement.yDpi);
  return {left, top, right, bottom};
}

std::string ChartComparator::compare(const RasterImage& image, ChartScan scan) const {
  const bool colour = image.channels == 3 && image.bitDepth == 8;
  const bool lineArt = image.channels == 1 && image.bitDepth == 1;
  const bool gray = image.channels == 1 && image.bitDepth == 8;
  if ((scan == ChartScan::Colour && !colour) || (scan == ChartScan::Gray && !gray) ||
      (scan == ChartScan::LineArt && !lineArt))
    return text("the page is not %s: %d channel(s) of %d bit(s)", scanName(scan), image.channels, image.bitDepth);
  const Region chart = regionOf({0, 0, ColourChart::kWidth, ColourChart::kHeight});
  if (image.width < chart.right || image.height < chart.bottom)
    return text("the page of %u x %u pixels is too small for the chart, which reaches to %u x %u", image.width,
                image.height, chart.right, chart.bottom);

  const PageSamples page = samplesOf(image);
  const PageSamples want = expectedSamples(image.width, image.height, scan);
  const std::vector<std::string> found = problems(page, want, scan);
  if (found.empty()) return {};
  for (const Repair& r : repairs(scan))
    if (problems(r.undo(page), want, scan).empty()) return "the page shows the chart " + r.fault;
  if (std::string shifted = nameShift(page, want, scan); !shifted.empty()) return shifted;
  std::string all = "the page does not show the chart";
  for (const std::string& f : found) all += "; " + f;
  return all;
}

std::vector<std::string> ChartComparator::problems(const PageSamples& page, const PageSamples& want,
                                                   ChartScan scan) const {
  std::vector<std::string> found;
  checkPatches(page, want, found);
  checkRamp(page, found);
  checkMark(page, want, found);
  checkMeanError(page, want, scan, found);
  return found;
}

// Each bar and each step of the ramp its colour (or its gray, or black or white) at its place.
void ChartComparator::checkPatches(const PageSamples& page, const PageSamples& want,
                                   std::vector<std::string>& found) const {
  std::vector<const ChartPatch*> patches;
  for (const ChartPatch& p : m_chart.bars()) patches.push_back(&p);
  for (const ChartPatch& p : m_chart.rampSteps()) patches.push_back(&p);
  for (const ChartPatch* patch : patches) {
    const Region r = regionOf(patch->box);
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
    const Region r = regionOf(step.box);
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
  found.push_back(text("the ramp is not %s ramp: its steps read%s", ascending ? "a rising" : "a falling",
                       values.c_str()));
}

// The mark's dark pixels where it was printed: their number and their centre.
void ChartComparator::checkMark(const PageSamples& page, const PageSamples& want,
                                std::vector<std::string>& found) const {
  const Region mark = regionOf(m_chart.markBox());
  constexpr std::uint32_t kMargin = 3;
  const Region around{mark.left > kMargin ? mark.left - kMargin : 0, mark.top > kMargin ? mark.top - kMargin : 0,
                      std::min(mark.right + kMargin, page.width), std::min(mark.bottom + kMargin, page.height)};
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
    found.push_back(text("the mark printed at x %u-%u, y %u-%u is missing", mark.left, mark.right - 1, mark.top,
                         mark.bottom - 1));
    return;
  }
  if (std::fabs(got.x - printed.x) > kMarkTolerance || std::fabs(got.y - printed.y) > kMarkTolerance ||
      std::fabs(got.n - printed.n) > 0.3 * printed.n)
    found.push_back(text("the mark is not as printed: %.0f dark pixels centred at (%.1f, %.1f) instead of %.0f at "
                         "(%.1f, %.1f)",
                         got.n, got.x, got.y, printed.n, printed.x, printed.y));
}

// The mean error per channel over the chart, its edges aside.
void ChartComparator::checkMeanError(const PageSamples& page, const PageSamples& want, ChartScan scan,
                                     std::vector<std::string>& found) const {
  const Region chart = regionOf({0, 0, ColourChart::kWidth, ColourChart::kHeight});
  double sums[3] = {0, 0, 0};
  double n = 0;
  for (std::uint32_t y = chart.top; y < chart.bottom; ++y)
    for (std::uint32_t x = chart.left; x < chart.right; ++x) {
      if (onAnEdge(want, x, y)) continue;
      for (std::uint32_t c = 0; c < page.channels; ++c) sums[c] += std::abs(int{page.at(x, y)[c]} - int{want.at(x, y)[c]});
      n += 1;
    }
  if (n == 0) return;
  const double bound = scan == ChartScan::LineArt ? kLineArtMeanErrorBound : kMeanErrorBound;
  double mean[3] = {0, 0, 0};
  bool over = false;
  for (std::uint32_t c = 0; c < page.channels; ++c) {
    mean[c] = sums[c] / n;
    over = over || mean[c] > bound;
  }
  if (over)
    found.push_back(text("the mean error per channel is %s, above %.0f", samplesText(mean, page.channels).c_str(), bound));
}

std::vector<ChartComparator::Repair> ChartComparator::repairs(ChartScan scan) const {
  std::vector<Repair> all;
  if (scan == ChartScan::Colour) {
    all.push_back({"with its colour lines read as planes (a line's red, then green, then blue samples) while they "
                   "held pixels",
                   readPlanesAsPixels});
    all.push_back({"with its colour lines read as pixels while they held planes (a line's red, then green, then "
                   "blue samples)",
                   readPixelsAsPlanes});
    all.push_back({"with red and blue swapped", swapRedAndBlue});
  }
  all.push_back({"mirrored left to right", mirror});
  all.push_back({"flipped top to bottom", flip});
  all.push_back({"turned half a turn", [](const PageSamples& p) { return flip(mirror(p)); }});
  return all;
}

// The shift that brings the page closest to the chart, named when the page shifted back
// passes every check.
std::string ChartComparator::nameShift(const PageSamples& page, const PageSamples& want, ChartScan scan) const {
  const Region chart = regionOf({0, 0, ColourChart::kWidth, ColourChart::kHeight});
  // Shifts up to an eighth of the chart's size, measured on every third pixel.
  const std::int64_t reachX = std::max<std::int64_t>(4, (chart.right - chart.left) / 8);
  const std::int64_t reachY = std::max<std::int64_t>(4, (chart.bottom - chart.top) / 8);
  double best = std::numeric_limits<double>::max();
  std::int64_t bestX = 0, bestY = 0;
  for (std::int64_t dy = -reachY; dy <= reachY; ++dy)
    for (std::int64_t dx = -reachX; dx <= reachX; ++dx) {
      double error = 0;
      for (std::uint32_t y = chart.top; y < chart.bottom; y += 3)
        for (std::uint32_t x = chart.left; x < chart.right; x += 3) {
          const std::int64_t sx = std::int64_t{x} + dx, sy = std::int64_t{y} + dy;
          const bool inside = sx >= 0 && sy >= 0 && sx < std::int64_t{page.width} && sy < std::int64_t{page.height};
          for (std::uint32_t c = 0; c < page.channels; ++c) {
            const int got = inside ? page.at(static_cast<std::uint32_t>(sx), static_cast<std::uint32_t>(sy))[c] : kPaper;
            error += std::abs(got - int{want.at(x, y)[c]});
          }
        }
      if (error < best) best = error, bestX = dx, bestY = dy;
    }
  if ((bestX == 0 && bestY == 0) || !problems(shiftBack(page, bestX, bestY), want, scan).empty()) return {};
  return "the page shows the chart shifted by " + shiftText(bestX, bestY);
}

}  // namespace testsupport
