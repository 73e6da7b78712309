// The paper world around a simulated scanner: the feeder's stack, the flatbed's
// sheet, the output tray, the feeder cover, a jam in the paper path, the
// feeder's cable, and the sheet under scan with the image it shows through the
// window. The world knows nothing of commands: a command set asks it to feed a
// page, reads the page's image bytes and sends the sheet on.
//
// Not locked itself: its owner holds the device's lock around every call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sim/JpegScan.h"
#include "sim/Paper.h"
#include "sim/ScanWindow.h"

namespace sim {

// What the feeder's backing (and the lid) scans as under a window: black in the
// bi-level compositions, light grey otherwise. The rest of a block past an image's
// end is this byte.
std::uint8_t backingByte(const ScanWindow* window);

// One sample of the feeder's backing in gray or colour: the light grey, one to four
// levels lighter on every eighth pixel of each channel. Where the marks fall tells the
// side, the line and the channel; how light each is, the pixel's group of eight, the
// channel and the line. So a line laid out wrongly (channels swapped or as planes,
// mirrored, shifted, another line or side) shows, while the start of any line and any
// run of five or more pixels of a channel still average, rounded down, to the grey.
std::uint8_t backingSample(Side side, std::uint32_t line, std::uint32_t x, std::uint32_t channel);
// Line `line` of the backing under a window, out.size() bytes: bi-level black, else
// the samples pixel by pixel, colour as three planes when planes is set; the line's first
// leftPixels pixels lie left of the window's start.
void renderBackingLine(const ScanWindow& window, Side side, std::uint32_t line, bool planes,
                       std::span<std::uint8_t> out, std::uint32_t leftPixels = 0);

// One page under scan: a sheet (from the feeder or the flatbed), the empty
// glass, or the feeder's backing, seen through a window. Sides are counted in
// reading order (0 is the side the window reads first).
class ScannedPage {
 public:
  // colourPlanes: raw colour lines go out as planes (all red, all green, all blue).
  ScannedPage(Sheet sheet, const ScanWindow& window, std::uint32_t lines, bool fromFeeder, bool backing,
              const QuantTables& tables, bool colourPlanes = false);

  const ScanWindow& window() const { return m_window; }
  std::uint32_t sides() const { return m_window.sides(); }
  std::uint32_t linesPerSide() const { return m_lines; }
  bool fromFeeder() const { return m_fromFeeder; }
  bool backing() const { return m_backing; }
  std::uint32_t sheetNumber() const { return m_sheet.number; }
  std::uint8_t backingByte() const { return sim::backingByte(&m_window); }

  // Bytes of side i's image: raw lines, YCbCr line pairs, or its JPEG scan (coded on
  // first use).
  std::uint64_t sideBytes(std::uint32_t i);
  // For a sheet that jams: how many bytes of the first side's image come before
  // it stops in the paper path.
  std::optional<std::uint64_t> jamByte();
  // Side i's image bytes from `offset`, out.size() of them (within sideBytes(i)):
  // the sheet's lines, raw colour ones laid out as planes on an engine that sends them so.
  void render(std::uint32_t i, std::uint64_t offset, std::span<std::uint8_t> out);

  // A two-sided raw page as one line-interleaved stream: `group` lines (at least
  // 1) of the side read first, then the same lines of the other side, group after
  // group; the last group holds the lines left over, the same number of each side.
  std::uint64_t interleavedBytes() const;
  void renderInterleaved(std::uint32_t group, std::uint64_t offset, std::span<std::uint8_t> out);
  // For a sheet that jams: the bytes of that stream before it stops (where the
  // first side's jam line would begin).
  std::optional<std::uint64_t> interleavedJamByte(std::uint32_t group) const;

 private:
  // Renders line `line` of side i into m_lineBuf, once for reads that split it.
  void renderRawLine(std::uint32_t i, std::uint32_t line);
  // Side i's YCbCr stream from offset: each pair of lines rendered and converted.
  void renderYCbCr(std::uint32_t i, std::uint64_t offset, std::span<std::uint8_t> out);

  Sheet m_sheet;
  ScanWindow m_window;
  std::uint32_t m_lines;
  bool m_fromFeeder, m_backing;
  bool m_planes;  // raw colour lines go out as three planes
  QuantTables m_tables;
  std::array<std::optional<std::vector<std::uint8_t>>, 2> m_jpeg;
  std::vector<std::uint8_t> m_lineBuf;
  std::vector<std::uint8_t> m_pixelBuf;  // a colour line in pixel order, before its planes
  // The rendered line in m_lineBuf, so that reads that split a line render it once.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> m_cachedLine;  // side index, line
  std::vector<std::uint8_t> m_pairBuf;                                  // the converted pair of a YCbCr window
  std::optional<std::pair<std::uint32_t, std::uint32_t>> m_cachedPair;  // side index, pair
};

class PaperWorld {
 public:
  // glassLength: the flatbed's length in 1/1200 inch (what the empty glass scans as);
  // colourPlanes: the engine sends raw colour lines as three planes.
  explicit PaperWorld(std::uint32_t glassLength, bool colourPlanes = false);

  // --- Paper a test loads ---
  // Adds sheets below those already in the feeder; the first one given is fed
  // first. False, with nothing added, when the stack would pass kFeederCapacity.
  bool loadFeeder(std::vector<Sheet> sheets);
  bool loadFeederPattern(std::uint32_t count, std::uint32_t first, std::uint32_t length);
  void clearFeeder() { m_feeder.clear(); }
  std::size_t feederCount() const { return m_feeder.size(); }
  void placeOnFlatbed(std::optional<Sheet> sheet) { m_flatbed = std::move(sheet); }
  const std::vector<std::uint32_t>& outputTray() const { return m_output; }

  // --- Sensors and switches ---
  void setCoverOpen(bool open) { m_coverOpen = open; }
  bool coverOpen() const { return m_coverOpen; }
  void clearJam() { m_jammed = false; }  // the user takes the jammed sheet out
  bool jammed() const { return m_jammed; }
  void setAdfCableConnected(bool connected) { m_adfCable = connected; }
  bool adfCableConnected() const { return m_adfCable; }

  // --- The page under scan ---
  enum class Feed : std::uint8_t {
    Fed,         // a page is under scan
    NoDocument,  // the feeder is empty or its cable is off
    Multifeed,   // two sheets came in together: the sheet went to the tray
  };
  // Starts a page under the window: the feeder's next sheet, the flatbed's sheet
  // (or the empty glass), or, for a backing scan, no sheet at all. The JPEG
  // tables are those the page's JPEG scans are coded with.
  Feed startPage(const ScanWindow& window, const QuantTables& tables);
  ScannedPage* page() { return m_page.get(); }
  // The background raster the engine reads out ahead of a feeder page: lines of
  // linePixels pixels of the window's composition, the window's background lines (at
  // least one) of the side read first, then as many of the other side for a two-sided
  // window, over and over. Each read goes on where the last one stopped; a restart
  // begins again at the first line.
  std::vector<std::uint8_t> readBackgroundRaster(const ScanWindow& window, std::uint32_t linePixels,
                                                 std::uint32_t length);
  void restartBackgroundRaster() { m_rasterSent = 0; }
  // The page ends: a sheet from the feeder leaves it for the output tray.
  void ejectPage();
  // The sheet stops in the feeder's paper path: jammed until cleared, not in the tray.
  void jamPage();

 private:
  const std::uint32_t m_glassLength;
  const bool m_colourPlanes;
  std::deque<Sheet> m_feeder;
  std::optional<Sheet> m_flatbed;
  std::vector<std::uint32_t> m_output;
  bool m_coverOpen = false, m_jammed = false, m_adfCable = true;
  std::unique_ptr<ScannedPage> m_page;
  std::uint64_t m_rasterSent = 0;  // bytes of the background raster read since its restart
};

}  // namespace sim
