// Pages the data source makes itself: every byte is SyntheticByte of its sheet, side, row
// and place, rows at the padded stride; faults as the script places them.
#include <algorithm>
#include <cstring>

#include "frontends/twainsource/PageSupply.h"
#include "frontends/twainsource/SyntheticPage.h"

namespace twainds {

namespace {

using namespace twain;

// m_index counts sides from 0 and is the one position the methods share. With two sides a sheet,
// index 3 is sheet 2, side 1. The owner looks at a side with current, takes its bytes with rows,
// then moves on with advance; m_ended closes the batch early.
class SyntheticPages final : public PageSupply {
 public:
  SyntheticPages(const SourceScript& script, const ScanSettings& settings)
      : m_script(script), m_sidesPerSheet(script.duplex && settings.duplex ? 2 : 1) {
    m_total = script.pages * m_sidesPerSheet;
    // The limit counts sides, not sheets, and 0 means none: 2 pages in duplex with a limit of 3
    // end after the front of sheet 2.
    if (settings.mostSides != 0) m_total = std::min(m_total, settings.mostSides);
    m_image.width = script.width;
    m_image.length = script.length;
    m_image.bitsPerPixel = static_cast<std::uint16_t>(script.bitsPerPixel);
    m_image.pixelType = script.bitsPerPixel == 1 ? TWPT_BW : script.bitsPerPixel <= 16 ? TWPT_GRAY : TWPT_RGB;
    m_image.xResolution = m_image.yResolution = settings.dpi;
  }

  std::optional<SideImage> current(std::chrono::milliseconds, TW_UINT16* why) override {
    if (m_index >= m_total || m_ended) {
      *why = TWCC_NOMEDIA;
      return std::nullopt;
    }
    SideImage side = m_image;
    side.sheet = m_index / m_sidesPerSheet + 1;
    side.side = m_index % m_sidesPerSheet;
    // No break: when two rules name the same side, the later one wins.
    for (const FaultRule& f : m_script.faults) {
      if (f.sheet != side.sheet || f.side != side.side) continue;
      side.faulted = true;
      side.faultRc = f.kind == FaultKind::Cancel ? TWRC_CANCEL : TWRC_FAILURE;
      side.faultCc = f.cc;
      // A jam or a double feed stops the feeder; a cancelled or refused side is only lost.
      side.faultEndsBatch = f.kind == FaultKind::Jam || f.kind == FaultKind::DoubleFeed;
    }
    return side;
  }

  // Fills count * stride bytes, padding included, since the pattern runs over the whole stride.
  // The range is not checked against the page length.
  void rows(std::uint32_t first, std::uint32_t count, std::uint8_t* out, std::uint32_t stride) override {
    const std::uint32_t sheet = m_index / m_sidesPerSheet + 1;
    const std::uint32_t side = m_index % m_sidesPerSheet;
    for (std::uint32_t r = 0; r < count; ++r)
      for (std::uint32_t k = 0; k < stride; ++k)
        out[std::size_t{r} * stride + k] = SyntheticByte(sheet, side, first + r, k);
  }

  TW_UINT16 pendingAfterCurrent() override {
    TW_UINT16 why = 0;
    const auto side = current(std::chrono::milliseconds(0), &why);
    // A jam reports nothing pending even with sheets left; otherwise the first of 3 sides reports
    // 3 - 0 - 1 = 2.
    if (!side || side->faultEndsBatch || m_index + 1 >= m_total) return 0;
    return static_cast<TW_UINT16>(std::min<std::uint32_t>(m_total - m_index - 1, 0xFFFE));
  }

  void advance() override {
    // Must be asked before the index moves, because it judges the fault of the side being left.
    if (pendingAfterCurrent() == 0) m_ended = true;
    ++m_index;
  }

  void stop() override { m_ended = true; }

 private:
  SourceScript m_script;
  std::uint32_t m_sidesPerSheet;
  std::uint32_t m_total = 0;
  std::uint32_t m_index = 0;
  bool m_ended = false;
  SideImage m_image;
};

}  // namespace

std::unique_ptr<PageSupply> MakeSyntheticPages(const SourceScript& script, const ScanSettings& settings) {
  // The supply keeps its own copy of the script, so the caller's may go away.
  return std::make_unique<SyntheticPages>(script, settings);
}

}  // namespace twainds
