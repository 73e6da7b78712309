// A small colour chart the picture tests print on simulated paper: six pure colour bars
// and a gray ramp in a black frame, with a mark that shows mirroring and flipping.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frontends/pagefiles/PageFiles.h"

namespace testsupport {

using Rgb = std::array<std::uint8_t, 3>;

// A rectangle of chart pixels, right and bottom excluded.
struct ChartBox {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
};

// One patch of a single colour: a bar, or a step of the ramp.
struct ChartPatch {
  ChartBox box;
  Rgb colour{};
  std::string name;
};

// The front's chart and a different one for the back of the same sheet: the bars in
// another order, the ramp the other way and the mark elsewhere, none of it a mirror image
// of the front.
enum class ChartFace { Front, Back };

class ColourChart {
 public:
  // The picture's size in pixels (of a chart of length 1) and the density it is printed at
  // unless told another (a PNG without a density is printed at 300 dpi by the simulated paper).
  static constexpr std::uint32_t kWidth = 480;
  static constexpr std::uint32_t kHeight = 300;
  static constexpr std::uint32_t kDpi = 300;

  // length > 1 draws the chart that many times as long (every row of it repeated), so that
  // a sheet printed with it is longer than the blocks a scan moves, with something to see
  // in every band of it. dpi is the density it is printed at: below kDpi the chart is larger
  // on the paper, wider than a window that must be wide.
  explicit ColourChart(ChartFace face, std::uint32_t length = 1, std::uint32_t dpi = kDpi);

  ChartFace face() const { return m_face; }
  std::uint32_t dpi() const { return m_dpi; }
  // The picture's rows: kHeight times the length asked for.
  std::uint32_t height() const { return m_picture.height; }
  // The picture: 8-bit RGB rows.
  const plat::plx::capture::RasterImage& picture() const { return m_picture; }
  Rgb pixel(std::uint32_t x, std::uint32_t y) const;

  // The six bars, red, green, blue, cyan, magenta and yellow in the face's order.
  const std::vector<ChartPatch>& bars() const { return m_bars; }
  // The ramp's steps from left to right: darker to lighter on the front, lighter to darker
  // on the back.
  const std::vector<ChartPatch>& rampSteps() const { return m_ramp; }
  // The box around the mark, an "F" in black.
  const ChartBox& markBox() const { return m_mark; }

  // Writes the picture as a PNG file, with its density unless it is kDpi; false with the
  // reason.
  bool save(const std::filesystem::path& file, std::string* error) const;

 private:
  void fill(const ChartBox& box, Rgb colour);
  void drawFrame();
  void drawBars(std::uint32_t top, const std::vector<std::size_t>& order);
  void drawRamp(std::uint32_t top, bool ascending);
  void drawMark(std::uint32_t left, std::uint32_t top);
  void stretchDown(std::uint32_t length);

  ChartFace m_face;
  std::uint32_t m_dpi;
  plat::plx::capture::RasterImage m_picture;
  std::vector<ChartPatch> m_bars, m_ramp;
  ChartBox m_mark;
};

}  // namespace testsupport
