// Drawing the two faces of the colour chart into an RGB picture.
#include "testsupport/ColourChart.h"

#include <algorithm>

#include "testsupport/PngFile.h"

namespace testsupport {
namespace {

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

constexpr std::uint32_t kFrame = 12;  // the frame's width
constexpr std::uint32_t kInset = 30;  // where the patches begin, from each edge
constexpr std::uint32_t kBarHeight = 96;
constexpr std::uint32_t kRampHeight = 66;
constexpr std::uint32_t kRampSteps = 8;
constexpr std::uint32_t kStroke = 18;  // the mark's strokes
constexpr std::uint32_t kMarkWidth = 72;
constexpr std::uint32_t kMarkHeight = 60;

struct NamedColour {
  Rgb colour;
  const char* name;
};
// The order lists given to drawBars index this table, so moving an entry recolours the bars of
// both faces.
constexpr NamedColour kColours[] = {{{255, 0, 0}, "red"},    {{0, 255, 0}, "green"},     {{0, 0, 255}, "blue"},
                                    {{0, 255, 255}, "cyan"}, {{255, 0, 255}, "magenta"}, {{255, 255, 0}, "yellow"}};

// The ramp's gray values keep clear of the middle, where line art's threshold lies.
std::uint8_t rampValue(std::uint32_t step) { return static_cast<std::uint8_t>(16 + 32 * step); }

}  // namespace

// Draws at single height and stretches last, so the drawing coordinates hold for any length; a
// length of 0 or 1 leaves the chart as drawn. drawFrame must come before the other shapes because
// it paints over the whole picture.
ColourChart::ColourChart(ChartFace face, std::uint32_t length, std::uint32_t dpi) : m_face(face), m_dpi(dpi) {
  m_picture.width = kWidth;
  m_picture.height = kHeight;
  m_picture.channels = 3;
  m_picture.bitDepth = 8;
  m_picture.rows.assign(std::size_t{kWidth} * kHeight * 3, 255);
  drawFrame();
  if (face == ChartFace::Front) {
    drawBars(kInset, {0, 1, 2, 3, 4, 5});
    drawRamp(144, true);
    drawMark(36, 222);
  } else {
    // The back swaps ramp and bars but keeps 18 rows between them: ramp 30 to 96, bars 114 to 210,
    // against bars 30 to 126 and ramp 144 to 210 on the front.
    drawRamp(kInset, false);
    drawBars(114, {5, 3, 1, 4, 0, 2});
    drawMark(360, 222);
  }
  if (length > 1) stretchDown(length);
}

void ColourChart::stretchDown(std::uint32_t length) {
  // Rows are read from a copy because the loop overwrites the picture from the top. With length 3,
  // rows 0 to 2 repeat source row 0 and row 3 starts source row 1.
  const std::vector<std::uint8_t> rows = m_picture.rows;
  const std::size_t rowBytes = std::size_t{kWidth} * 3;
  m_picture.height = kHeight * length;
  m_picture.rows.resize(rowBytes * m_picture.height);
  for (std::uint32_t y = 0; y < m_picture.height; ++y)
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(y / length * rowBytes), rowBytes,
                m_picture.rows.begin() + static_cast<std::ptrdiff_t>(y * rowBytes));
  // The recorded boxes must grow with the rows to keep matching the picture: at length 2 a front
  // bar's 30 to 126 becomes 60 to 252.
  const auto longer = [length](ChartBox& box) {
    box.top *= length;
    box.bottom *= length;
  };
  for (ChartPatch& p : m_bars) longer(p.box);
  for (ChartPatch& p : m_ramp) longer(p.box);
  longer(m_mark);
}

// Nothing is range checked: x must be below kWidth and y below the picture's height after
// stretching.
Rgb ColourChart::pixel(std::uint32_t x, std::uint32_t y) const {
  const std::uint8_t* p = m_picture.rows.data() + (std::size_t{y} * kWidth + x) * 3;
  return {p[0], p[1], p[2]};
}

bool ColourChart::save(const std::filesystem::path& file, std::string* error) const {
  if (m_dpi != kDpi) return writePngAtDensity(m_picture, m_dpi, file, error);
  return plat::plx::capture::savePng(m_picture, file, error);
}

// Right and bottom are excluded, so adjoining boxes share no pixel. Nothing is clipped, so the box
// must lie within the picture.
void ColourChart::fill(const ChartBox& box, Rgb colour) {
  for (std::uint32_t y = box.top; y < box.bottom; ++y)
    for (std::uint32_t x = box.left; x < box.right; ++x) {
      std::uint8_t* p = m_picture.rows.data() + (std::size_t{y} * kWidth + x) * 3;
      p[0] = colour[0], p[1] = colour[1], p[2] = colour[2];
    }
}

void ColourChart::drawFrame() {
  fill({0, 0, kWidth, kHeight}, kBlack);
  fill({kFrame, kFrame, kWidth - kFrame, kHeight - kFrame}, kWhite);
}

void ColourChart::drawBars(std::uint32_t top, const std::vector<std::size_t>& order) {
  // The division rounds down, so any remainder stays white right of the last bar. The order must
  // not be empty, as its size is the divisor.
  const std::uint32_t width = (kWidth - 2 * kInset) / static_cast<std::uint32_t>(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t left = kInset + static_cast<std::uint32_t>(i) * width;
    ChartPatch bar{{left, top, left + width, top + kBarHeight}, kColours[order[i]].colour, kColours[order[i]].name};
    fill(bar.box, bar.colour);
    m_bars.push_back(bar);
  }
}

void ColourChart::drawRamp(std::uint32_t top, bool ascending) {
  const std::uint32_t width = (kWidth - 2 * kInset) / kRampSteps;
  for (std::uint32_t i = 0; i < kRampSteps; ++i) {
    // Ascending steps run 16, 48, 80, 112, 144, 176, 208, 240, with the middle, 128, falling
    // between the fourth and fifth; descending takes the same values from 240 down.
    const std::uint8_t v = rampValue(ascending ? i : kRampSteps - 1 - i);
    const std::uint32_t left = kInset + i * width;
    ChartPatch step{{left, top, left + width, top + kRampHeight}, {v, v, v}, "gray " + std::to_string(v)};
    fill(step.box, step.colour);
    m_ramp.push_back(step);
  }
}

// An "F": a stem with a long arm at its top and a short one at its middle, so that no
// mirror or flip of it is itself.
void ColourChart::drawMark(std::uint32_t left, std::uint32_t top) {
  m_mark = {left, top, left + kMarkWidth, top + kMarkHeight};
  fill({left, top, left + kStroke, top + kMarkHeight}, kBlack);
  fill({left + kStroke, top, left + kMarkWidth, top + kStroke}, kBlack);
  // The short arm covers columns 18 to 54 and rows 24 to 42 of the mark, leaving 6 white rows
  // below the long arm and ending 18 columns before it.
  fill({left + kStroke, top + 24, left + kMarkWidth - kStroke, top + 24 + kStroke}, kBlack);
}

}  // namespace testsupport
