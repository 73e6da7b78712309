// Feeding, ejecting and jamming sheets, and the image bytes of a page.
#include "sim/PaperWorld.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {
// Moves sheets from the feeder or the flatbed into a page, and produces that page's image bytes
// from whatever offset is asked for. startPage builds a ScannedPage holding its own sheet and
// window; render turns a byte offset into a raw line, a YCbCr line pair or a place in a coded JPEG
// scan. The last line or pair is kept, so short reads in sequence do not render it again.
// ejectPage or jamPage ends the page. The background raster is a stream apart from the page, with
// its own running position.
constexpr std::uint8_t kBackingGray = 0xE6;

// The engine's colour matrix, RGB to Y, Cr, Cb row by row; Cr and Cb are sent about 127.
constexpr double kMatrix[3][3] = {{0.2989, 0.5866, 0.1145}, {0.5, -0.4183, -0.0816}, {-0.1687, -0.3312, 0.5}};
constexpr long kChromaZero = 127;

std::uint8_t toByte(double value) { return static_cast<std::uint8_t>(std::clamp<long>(std::lround(value), 0, 255)); }

// Two RGB lines of pixels pixels into their YCbCr groups (3 x pixels bytes): the four Y
// values rounded, Cr and Cb the rounded mean of the four pixels' chroma about 127.
void toYCbCrPair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint32_t pixels, std::uint8_t* out) {
  // Each 2 x 2 block turns 12 RGB bytes into 6, so two lines of even width fill exactly one line's
  // worth of output. An odd last pixel has no partner and is skipped.
  for (std::uint32_t x = 0; x + 1 < pixels; x += 2) {
    const std::uint8_t* px[4] = {top + 3 * x, top + 3 * x + 3, bottom + 3 * x, bottom + 3 * x + 3};
    double cr = 0;
    double cb = 0;
    for (int i = 0; i < 4; ++i) {
      const double r = px[i][0], g = px[i][1], b = px[i][2];
      out[i] = toByte(kMatrix[0][0] * r + kMatrix[0][1] * g + kMatrix[0][2] * b);
      cr += kMatrix[1][0] * r + kMatrix[1][1] * g + kMatrix[1][2] * b;
      cb += kMatrix[2][0] * r + kMatrix[2][1] * g + kMatrix[2][2] * b;
    }
    // The sums cover four pixels, hence the division. Four pixels of 255, 0, 0 give a Cr mean of
    // 127.5, rounded to 128 and sent as 255, and a Cb mean of about -43.02, sent as 84.
    out[4] = toByte(static_cast<double>(kChromaZero + std::lround(cr / 4)));
    out[5] = toByte(static_cast<double>(kChromaZero + std::lround(cb / 4)));
    out += 6;
  }
}

// A colour line of pixels (R, G, B each) as its three planes: every red sample, then every
// green, then every blue. Bytes past the last whole pixel keep their place.
void toPlanes(std::span<const std::uint8_t> pixels, std::span<std::uint8_t> planes) {
  const std::size_t count = pixels.size() / 3;
  // The two spans must not overlap, or samples would be overwritten before they are read. With two
  // pixels, the green of pixel 1 moves from byte 4 to byte 1 * 2 + 1 = 3.
  for (std::size_t x = 0; x < count; ++x)
    for (std::size_t c = 0; c < 3; ++c) planes[c * count + x] = pixels[3 * x + c];
  std::copy(pixels.begin() + static_cast<std::ptrdiff_t>(3 * count), pixels.end(),
            planes.begin() + static_cast<std::ptrdiff_t>(3 * count));
}

}  // namespace

std::uint8_t backingByte(const ScanWindow* w) {
  // A null window does not count as bi-level and gets the grey.
  if (w && (w->composition == Composition::Lineart || w->composition == Composition::Halftone)) return 0x00;
  return kBackingGray;
}

std::uint8_t backingSample(Side side, std::uint32_t line, std::uint32_t x, std::uint32_t channel) {
  // The first mark of a line is at pixel 4 to 7, so that any start of a line averages to
  // the grey; marks four levels at most and eight pixels apart keep any run of five
  // pixels or more below one level above it on average.
  constexpr std::uint32_t kSpacing = 8, kLevels = 4;
  // The offset runs from 1 to 4: at 1 the marks fall on pixels 7, 15, 23, at 4 on pixels 4, 12,
  // 20.
  const std::uint32_t offset = 1 + (channel + line + 3 * static_cast<std::uint32_t>(side)) % kLevels;
  if ((x + offset) % kSpacing != 0) return kBackingGray;
  return static_cast<std::uint8_t>(kBackingGray + 1 + (x / kSpacing + 2 * channel + line) % kLevels);
}

void renderBackingLine(const ScanWindow& w, Side side, std::uint32_t line, bool planes, std::span<std::uint8_t> out,
                       std::uint32_t leftPixels) {
  if (w.composition == Composition::Lineart || w.composition == Composition::Halftone) {
    std::fill(out.begin(), out.end(), backingByte(&w));
    return;
  }
  const std::size_t channels = w.composition == Composition::Color ? 3 : 1;
  const std::size_t pixels = out.size() / channels;
  // A pixel left of the window's start takes the backing's column there: counted modulo
  // 2^32, the marks keep their spacing across the window's edge.
  for (std::size_t x = 0; x < pixels; ++x)
    for (std::size_t c = 0; c < channels; ++c)
      out[planes ? c * pixels + x : channels * x + c] =
          backingSample(side, line, static_cast<std::uint32_t>(x) - leftPixels, static_cast<std::uint32_t>(c));
  // Bytes too few for a whole pixel still get a defined value: 10 colour bytes hold 3 pixels and
  // leave one byte of plain grey.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(channels * pixels), out.end(), kBackingGray);
}

// ------------------------------------------------------------ ScannedPage

ScannedPage::ScannedPage(Sheet sheet, const ScanWindow& window, std::uint32_t lines, bool fromFeeder, bool backing,
                         const QuantTables& tables, bool colourPlanes)
    : m_sheet(std::move(sheet)),
      m_window(window),
      m_lines(lines),
      m_fromFeeder(fromFeeder),
      m_backing(backing),
      m_planes(colourPlanes && window.composition == Composition::Color),
      m_tables(tables),
      m_lineBuf(window.bytesPerLine) {}

std::uint64_t ScannedPage::sideBytes(std::uint32_t i) {
  // Two lines share the bytes of one RGB line, and an odd last line still takes a full pair: 5
  // lines make 3 pairs.
  if (m_window.ycbcr() && !m_backing) return std::uint64_t{(m_lines + 1) / 2} * m_window.bytesPerLine;
  // A backing page is sent raw whatever compression the window names, so every branch on the
  // format also tests m_backing.
  if (!m_window.jpeg() || m_backing) return std::uint64_t{m_lines} * m_window.bytesPerLine;
  // The length of a JPEG scan is known only after coding, so asking for the size codes the whole
  // side and keeps it for render.
  if (!m_jpeg[i]) {
    const Side side = m_window.sideAt(i);
    m_jpeg[i] = encodeJpegScan(m_window, m_lines, m_tables, [&](std::uint32_t line, std::span<std::uint8_t> out) {
      m_sheet.image->renderLine(m_sheet.number, side, line, m_window, out);
    });
  }
  return m_jpeg[i]->size();
}

std::optional<std::uint64_t> ScannedPage::jamByte() {
  if (!m_fromFeeder || !m_sheet.jamAtLine) return std::nullopt;
  // A page without lines jams at once, and the division below never sees a zero.
  if (m_lines == 0) return 0;
  // For raw lines this is the start of the jam line: 100 lines of 300 bytes jamming at 40 give
  // 12000. For a JPEG scan it is the same share of the coded bytes. A jam line past the end is cut
  // to the whole side.
  return sideBytes(0) * std::min(*m_sheet.jamAtLine, m_lines) / m_lines;
}

void ScannedPage::render(std::uint32_t i, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (m_window.jpeg() && !m_backing) {
    // Called for its effect, not its result: it makes sure that m_jpeg[i] is filled before the
    // copy. The copy itself checks no range.
    sideBytes(i);
    if (!out.empty()) std::memcpy(out.data(), m_jpeg[i]->data() + offset, out.size());
    return;
  }
  if (m_window.ycbcr() && !m_backing) {
    renderYCbCr(i, offset, out);
    return;
  }
  const std::uint32_t bpl = m_window.bytesPerLine;
  std::size_t done = 0;
  while (done < out.size()) {
    const auto line = static_cast<std::uint32_t>((offset + done) / bpl);
    const auto within = static_cast<std::size_t>((offset + done) % bpl);
    if (!m_cachedLine || *m_cachedLine != std::make_pair(i, line)) renderRawLine(i, line);
    const std::size_t n = std::min(out.size() - done, bpl - within);
    std::memcpy(out.data() + done, m_lineBuf.data() + within, n);
    done += n;
  }
}

void ScannedPage::renderRawLine(std::uint32_t i, std::uint32_t line) {
  // There is one buffer for both sides, so the key holds the side as well as the line. Each path
  // below must fill m_lineBuf to match it.
  m_cachedLine = std::make_pair(i, line);
  if (m_backing) {
    const Side side = m_window.sideAt(i);
    renderBackingLine(m_window, side, line, m_planes, m_lineBuf, m_window.pixelsLeftOfStart(side));
    return;
  }
  if (!m_planes) {
    m_sheet.image->renderLine(m_sheet.number, m_window.sideAt(i), line, m_window, m_lineBuf);
    return;
  }
  // The image renders in pixel order into a second buffer, because toPlanes cannot rearrange in
  // place.
  m_pixelBuf.resize(m_lineBuf.size());
  m_sheet.image->renderLine(m_sheet.number, m_window.sideAt(i), line, m_window, m_pixelBuf);
  toPlanes(m_pixelBuf, m_lineBuf);
}

void ScannedPage::renderYCbCr(std::uint32_t i, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint32_t bpl = m_window.bytesPerLine;  // an RGB line, and a pair's groups
  std::size_t done = 0;
  while (done < out.size()) {
    const auto pair = static_cast<std::uint32_t>((offset + done) / bpl);
    const auto within = static_cast<std::size_t>((offset + done) % bpl);
    if (!m_cachedPair || *m_cachedPair != std::make_pair(i, pair)) {
      std::vector<std::uint8_t> top(bpl), bottom(bpl);
      const Side side = m_window.sideAt(i);
      m_sheet.image->renderLine(m_sheet.number, side, 2 * pair, m_window, top);
      // A last line without its partner is its own.
      m_sheet.image->renderLine(m_sheet.number, side, std::min(2 * pair + 1, m_lines - 1), m_window, bottom);
      // Cleared first, so that bytes the conversion does not reach are zero and not left from an
      // earlier pair.
      m_pairBuf.assign(bpl, 0);
      toYCbCrPair(top.data(), bottom.data(), bpl / 3, m_pairBuf.data());
      m_cachedPair = std::make_pair(i, pair);
    }
    const std::size_t n = std::min(out.size() - done, bpl - within);
    std::memcpy(out.data() + done, m_pairBuf.data() + within, n);
    done += n;
  }
}

std::uint64_t ScannedPage::interleavedBytes() const { return 2ull * m_lines * m_window.bytesPerLine; }

// The offset must lie below interleavedBytes(); at the end no lines are left and the side's span,
// a divisor here, would be zero.
void ScannedPage::renderInterleaved(std::uint32_t group, std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t bpl = m_window.bytesPerLine;
  const std::uint64_t groupBytes = 2ull * group * bpl;  // a whole group, both sides
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t first = at / groupBytes * group;  // the group's first line
    const std::uint64_t sideSpan = std::min<std::uint64_t>(group, m_lines - first) * bpl;
    const std::uint64_t within = at % groupBytes;
    const auto side = static_cast<std::uint32_t>(within / sideSpan);
    const std::uint64_t inSide = within % sideSpan;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, sideSpan - inSide));
    render(side, first * bpl + inSide, out.subspan(done, n));
    done += n;
  }
}

std::optional<std::uint64_t> ScannedPage::interleavedJamByte(std::uint32_t group) const {
  // Unlike jamByte, a jam line at or past the page's end counts as no jam here.
  if (!m_fromFeeder || !m_sheet.jamAtLine || *m_sheet.jamAtLine >= m_lines) return std::nullopt;
  const std::uint64_t line = *m_sheet.jamAtLine;
  const std::uint64_t bpl = m_window.bytesPerLine;
  // Whole groups before the jam count for both sides, the rest for the first side only. Groups of
  // 8, 100-byte lines and a jam at 19 give 3200 + 300 = 3500.
  return line / group * 2 * group * bpl + line % group * bpl;
}

// ------------------------------------------------------------- PaperWorld

PaperWorld::PaperWorld(std::uint32_t glassLength, bool colourPlanes)
    : m_glassLength(glassLength), m_colourPlanes(colourPlanes) {}

bool PaperWorld::loadFeeder(std::vector<Sheet> sheets) {
  // Comparing with the room left avoids a sum that could wrap. The subtraction cannot go below
  // zero, since both loaders keep the stack within the capacity.
  if (sheets.size() > kFeederCapacity - m_feeder.size()) return false;
  for (auto& s : sheets) m_feeder.push_back(std::move(s));
  return true;
}

bool PaperWorld::loadFeederPattern(std::uint32_t count, std::uint32_t first, std::uint32_t length) {
  if (count > kFeederCapacity - m_feeder.size()) return false;
  for (std::uint32_t k = 0; k < count; ++k) m_feeder.push_back(Sheet::testPattern(first + k, length));
  return true;
}

PaperWorld::Feed PaperWorld::startPage(const ScanWindow& w, const QuantTables& tables) {
  if (w.backingScan()) {
    Sheet none;
    none.number = 0;
    // At least one line is scanned, even if the window's lines per side come to zero.
    m_page = std::make_unique<ScannedPage>(std::move(none), w, std::max<std::uint32_t>(1, w.linesPerSide()), false,
                                           true, tables, m_colourPlanes);
    return Feed::Fed;
  }
  if (w.fromFeeder()) {
    // Nothing is taken from the stack here, and m_page stays as it was.
    if (m_feeder.empty() || !m_adfCable) return Feed::NoDocument;
    Sheet sheet = std::move(m_feeder.front());
    m_feeder.pop_front();
    // The sheet has already left the stack, so it goes to the tray and no new page starts. With
    // detection off in the window, the same sheet scans as a normal page.
    if (sheet.multifeed && w.multifeedDetection()) {
      m_output.push_back(sheet.number);
      return Feed::Multifeed;
    }
    // Must be worked out before the sheet is moved into the page.
    const std::uint32_t lines = sheet.linesUnder(w);
    m_page = std::make_unique<ScannedPage>(std::move(sheet), w, lines, true, false, tables, m_colourPlanes);
    return Feed::Fed;
  }
  Sheet sheet;
  if (m_flatbed) {
    // A copy, so the sheet stays on the glass for the next scan.
    sheet = *m_flatbed;
  } else {
    sheet.number = 0;
    sheet.length = m_glassLength;
    sheet.image = std::make_shared<BlankImage>();
  }
  const std::uint32_t lines = sheet.linesUnder(w);
  m_page = std::make_unique<ScannedPage>(std::move(sheet), w, lines, false, false, tables, m_colourPlanes);
  return Feed::Fed;
}

std::vector<std::uint8_t> PaperWorld::readBackgroundRaster(const ScanWindow& w, std::uint32_t linePixels,
                                                           std::uint32_t length) {
  std::vector<std::uint8_t> out(length);
  const std::uint64_t offset = m_rasterSent;
  // The position moves on by the full length before any return, so it also counts reads that yield
  // only filler.
  m_rasterSent += length;
  std::uint64_t bpl = linePixels;
  if (w.composition == Composition::Color) bpl *= 3;
  // Bi-level lines round up to whole bytes: 1001 pixels take 126.
  if (w.composition == Composition::Lineart || w.composition == Composition::Halftone) bpl = (bpl + 7) / 8;
  if (bpl == 0) {
    std::fill(out.begin(), out.end(), backingByte(&w));
    return out;
  }
  const std::uint64_t linesPerSide = std::max<std::uint32_t>(1, w.backgroundLines);
  const bool planes = m_colourPlanes && w.composition == Composition::Color;
  std::vector<std::uint8_t> lineBuf(static_cast<std::size_t>(bpl));
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = offset + done;
    const std::uint64_t streamLine = at / bpl;
    const auto within = static_cast<std::size_t>(at % bpl);
    const std::uint64_t sideIndex = streamLine / linesPerSide % w.sides();
    const Side side = w.sideAt(static_cast<std::uint32_t>(sideIndex));
    // A raster at the window's own line lies as the window's lines do; one over the
    // feeder's whole width starts at its edge.
    const std::uint32_t left = linePixels == w.pixelsPerLine() ? w.pixelsLeftOfStart(side) : 0;
    renderBackingLine(w, side, static_cast<std::uint32_t>(streamLine % linesPerSide), planes, lineBuf, left);
    const std::size_t n = std::min<std::size_t>(out.size() - done, lineBuf.size() - within);
    std::memcpy(out.data() + done, lineBuf.data() + within, n);
    done += n;
  }
  return out;
}

void PaperWorld::ejectPage() {
  // The number must be read before the page is released. A flatbed or backing page ends without
  // adding to the tray, and with no page nothing happens.
  if (m_page && m_page->fromFeeder()) m_output.push_back(m_page->sheetNumber());
  m_page.reset();
}

void PaperWorld::jamPage() {
  // The flag outlives the page and stays set until clearJam.
  m_jammed = true;
  m_page.reset();
}

}  // namespace sim
