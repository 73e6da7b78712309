// The scan set-up: the data source's capabilities reset and set again from the
// launcher's record and its custom settings text, one step after another.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "launcher/CustomSettings.h"
#include "launcher/TWAINwrap.h"
#include "launcher/ToneCurves.h"

namespace {

using namespace twain;

// What a step decides: nothing (go on) or the status the set-up ends with.
using Outcome = std::optional<_TPSTATUS>;

// A size worked out in 64 bits as a member of the launcher's record; nothing when the
// record's 32 bits cannot hold it.
std::optional<std::int32_t> RecordMember(std::int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Lives for one Config call. The steps share the launcher's record, the parsed settings and the
// choices ReadSettings derives from both. Several steps write back into the record, so a later
// step sees the sizes an earlier one changed.
class ScanSetup {
 public:
  // m_info refers to the launcher's own record while m_given is a copy taken before any step runs;
  // RefuseRecord depends on that copy being untouched.
  ScanSetup(CTWAINwrap& wrap, TwainSession& session, _TPSCANINFO& info)
      : m_wrap(wrap), m_s(session), m_info(info), m_given(info) {}

  _TPSTATUS Run() {
    using Step = Outcome (ScanSetup::*)();
    // The order carries meaning. The reset comes first because it would undo anything set before
    // it, and ReadSettings fills the members the later steps test. Black and white is set up
    // before the final pixel type is chosen. The window is brought up to the source's minimum,
    // then moved to the corner, and only then sent as the image area.
    static constexpr Step kSteps[] = {
        &ScanSetup::ResetCapabilities,
        &ScanSetup::ReadSettings,
        &ScanSetup::HideIndicators,
        &ScanSetup::UseMemoryTransfers,
        &ScanSetup::SenseMedium,
        &ScanSetup::ChooseFeeder,
        &ScanSetup::TransferAllPages,
        &ScanSetup::SetDuplex,
        &ScanSetup::SetUpBlackAndWhite,
        &ScanSetup::SetPixelType,
        &ScanSetup::SetCompression,
        &ScanSetup::SetResolution,
        &ScanSetup::ChooseToneLevels,
        &ScanSetup::MarkLongDocument,
        &ScanSetup::RoundLineBytes,
        &ScanSetup::WidenToMinimumWidth,
        &ScanSetup::HeightenToMinimumHeight,
        &ScanSetup::MoveWindowToOrigin,
        &ScanSetup::SetImageArea,
        &ScanSetup::SetMirror,
        &ScanSetup::SetDoubleFeedDetection,
        &ScanSetup::SetEndorser,
        &ScanSetup::SetAutomaticCropAndDeskew,
        &ScanSetup::SetBlankPagesAndEdges,
        &ScanSetup::SetRotation,
        &ScanSetup::SetBackSideFlip,
        &ScanSetup::SetBrightnessAndContrast,
        &ScanSetup::SetToneCurves,
    };
    for (const Step step : kSteps) {
      if (const Outcome end = (this->*step)()) return *end;
    }
    return FinalFeederChoice();
  }

 private:
  // --- Failure handling -------------------------------------------------------------
  // Any result but 0 ends the set-up with its translation.
  Outcome Stop(TwainResult r) {
    if (r != 0) return m_wrap.MapTwainResult(r);
    return std::nullopt;
  }
  // A result that translates into a failure ends the set-up with it.
  Outcome Hard(TwainResult r) {
    // A non-zero result can still pass: TWRC_CHECKSTATUS translates to TPHARDWARE_STATUS_OK, so a
    // value the source accepted with an adjustment lets the set-up go on, whereas Stop would end
    // on it.
    const _TPSTATUS status = m_wrap.MapTwainResult(r);
    if (status != TPHARDWARE_STATUS_OK) return status;
    return std::nullopt;
  }
  // Only a failure without a readable condition ends the set-up.
  static Outcome Soft(TwainResult r) {
    // A refusal with a condition code, such as an unsupported capability, is passed over, so
    // optional features do not keep a simpler source from scanning.
    if (r == kTwainBummer) return TPHARDWARE_STATUS_FAIL;
    return std::nullopt;
  }
  // A record whose sizes the set-up would carry past what it holds: refused, given back
  // as it came.
  Outcome RefuseRecord(const char16_t* why) {
    // Undoes every change the steps made to the record, including a Duplex cleared by SetDuplex.
    // Capabilities already sent to the source are not taken back.
    m_info = m_given;
    m_wrap.ErrorLine(u"CTWAINwrap::Config: %s; the record is refused", why);
    return TPHARDWARE_STATUS_FAIL;
  }

  // --- Capability values -------------------------------------------------------------
  TwainResult Set(TW_UINT16 cap, TW_UINT16 itemType, std::int64_t value) {
    return SetCapability(m_s, cap, itemType, TWON_ONEVALUE, false, Fix32Value::Integer(value));
  }
  TwainResult SetBool(TW_UINT16 cap, bool value) { return Set(cap, TWTY_BOOL, value ? 1 : 0); }
  TwainResult SetUint16(TW_UINT16 cap, std::int64_t value) { return Set(cap, TWTY_UINT16, value); }
  TwainResult SetInt32(TW_UINT16 cap, std::int64_t value) { return Set(cap, TWTY_INT32, value); }
  TwainResult SetFix32(TW_UINT16 cap, std::int64_t value) { return Set(cap, TWTY_FIX32, value); }
  // The current value of a capability; a failed read ends the set-up with its result.
  Outcome Read(TW_UINT16 cap, Fix32Value& value) {
    std::uint16_t itemType = 0;
    const TwainResult r = GetCapability(m_s, cap, itemType, value);
    if (r != 0) return m_wrap.MapTwainResult(r);
    return std::nullopt;
  }
  // A length the source answered in inches, as a 16.16 value whatever its item type.
  static Fix32Value Inches(Fix32Value v) { return v.fixed ? v : v.AsFixed(); }
  static double InchesAsDouble(Fix32Value v) {
    // A fixed value counts 65536ths of an inch: 557056 / 65536 gives 8.5. A value that is not
    // fixed is already whole inches.
    return v.fixed ? static_cast<double>(v.value) / 65536.0 : static_cast<double>(v.value);
  }

  // The range 0 to 4 matches the five entries of kReductions, so ReadSettings may use the setting
  // as an index only after this test.
  bool BdrUsable() const { return m_settings.bdr && *m_settings.bdr >= 0 && *m_settings.bdr <= 4; }
  bool UsesVrsGamma() const { return (m_info.SupportedDataTypes & TPSCANMODE_USE_VRS_GAMMA) != 0; }
  bool FromFeeder() const {
    return m_info.ScanHardware == TPSCANHRDW_ADF || m_info.ScanHardware == TPSCANHRDW_SHEETFED;
  }

  // --- Steps ---------------------------------------------------------------------------
  Outcome ResetCapabilities() { return Stop(ResetAllCapabilities(m_s)); }

  Outcome ReadSettings() {
    // Value carries the address of the settings text on the way in, with 0 meaning there is none.
    // Finish later uses the same member for its end-of-batch flag.
    const char* text = m_info.Value ? static_cast<const char*>(TPAddressOf(m_info.Value)) : nullptr;
    m_textEmpty = !text || *text == '\0';
    m_settings = ParseCustomSettings(text);
    switch (m_info.DataType) {
      case TPSCANMODE_GREY:
      case TPSCANMODE_GREY16:
        m_pixelType = TWPT_GRAY;
        break;
      case TPSCANMODE_COLOR:
      case TPSCANMODE_COLOR48:
        m_pixelType = TWPT_RGB;
        break;
      // Any data type that is neither grey nor colour is scanned as black and white.
      default:
        m_pixelType = TWPT_BW;
    }
    if (BdrUsable()) {
      // Settings 3 and 4 both select a halftone and differ only in the name sent with it: 3 gives
      // "Bayer", 4 gives "Halftone".
      static constexpr TW_UINT16 kReductions[] = {TWBR_THRESHOLD, TWBR_DIFFUSION, TWBR_DYNAMICTHRESHOLD, TWBR_HALFTONE,
                                                  TWBR_HALFTONE};
      m_bitDepthReduction = kReductions[*m_settings.bdr];
      m_halftone = *m_settings.bdr == 3 ? "Bayer" : "Halftone";
      m_dynamic = *m_settings.bdr == 2;
    }
    // The lowest byte is red. Only the three pure colours match; a mixed one such as 0x00FFFF sets
    // no filter.
    switch (m_info.ColorDropOut) {
      case 0x0000FF:
        m_filter = TWFT_RED;
        break;
      case 0x00FF00:
        m_filter = TWFT_GREEN;
        break;
      case 0xFF0000:
        m_filter = TWFT_BLUE;
        break;
      default:
        m_filter = TWFT_NONE;
    }
    // A dropout in the settings text overrides the record's colour, even when its number is
    // outside 1 to 3; the filter is then switched off.
    if (m_settings.colorDropout) {
      const int d = *m_settings.colorDropout;
      m_filter = d == 1 ? TWFT_RED : d == 2 ? TWFT_GREEN : d == 3 ? TWFT_BLUE : TWFT_NONE;
    }
    return std::nullopt;
  }

  Outcome HideIndicators() { return Stop(SetBool(CAP_INDICATORS, false)); }

  // The wrapper's Read fetches the image with ImageMemXfer, so a source that refuses memory
  // transfers ends the set-up.
  Outcome UseMemoryTransfers() { return Hard(SetUint16(ICAP_XFERMECH, TWSX_MEMORY)); }

  Outcome SenseMedium() {
    // A scan from the flatbed alone has no second medium to detect, so sensing is switched off
    // without asking for the feeder's values.
    if (m_info.Flatbed != 0 && m_info.ADF == 0) return Soft(SetBool(CAP_AUTOMATICSENSEMEDIUM, false));
    std::vector<Fix32Value> allowed;
    if (GetFeederEnabledValues(m_s, allowed) == kTwainBummer) return TPHARDWARE_STATUS_FAIL;
    // A source that cannot switch its feeder off senses the medium itself.
    return Soft(SetBool(CAP_AUTOMATICSENSEMEDIUM, allowed.size() < 2));
  }

  // A sheet-fed scanner gets false here, although FromFeeder counts it as a feeder for duplex and
  // the endorser.
  Outcome ChooseFeeder() { return Soft(SetBool(CAP_FEEDERENABLED, m_info.ScanHardware == TPSCANHRDW_ADF)); }

  // In TWAIN a transfer count of -1 means as many images as the source can deliver, so the batch
  // is not cut off after a fixed number.
  Outcome TransferAllPages() { return Hard(Set(CAP_XFERCOUNT, TWTY_INT16, -1)); }

  Outcome SetDuplex() {
    if (!FromFeeder()) {
      // Start flips ActiveSide between pages while Duplex is set, so the member is cleared for a
      // scan that has no feeder to turn pages.
      m_info.Duplex = 0;
      return std::nullopt;
    }
    if (m_info.ADF > 1 || m_info.Sheetfed > 1) return Hard(SetBool(CAP_DUPLEXENABLED, m_info.Duplex != 0));
    return std::nullopt;
  }

  Outcome SetUpBlackAndWhite() {
    // Automatic colour detection brings grey and colour scans through this step too; without it,
    // or with the VRS gamma flag set, they skip it. m_dynamic is cleared on the way out so that
    // SetBrightnessAndContrast does not take the levels as already set.
    if (UsesVrsGamma() || (m_pixelType != TWPT_BW && m_settings.autoColorDetect == 0)) {
      m_dynamic = false;
      return std::nullopt;
    }
    // The reduction, noise filter and threshold below are set while the source is in black and
    // white; SetPixelType then selects the type the scan really uses.
    if (const Outcome end = Hard(SetUint16(ICAP_PIXELTYPE, TWPT_BW))) return end;
    // With no usable setting the source's current reduction decides. A failed read counts as not
    // dynamic, so the plain threshold is sent.
    if (!BdrUsable()) {
      std::uint16_t itemType = 0;
      Fix32Value current;
      m_dynamic = GetCapability(m_s, ICAP_BITDEPTHREDUCTION, itemType, current) == 0 &&
                  current.ToInteger() == TWBR_DYNAMICTHRESHOLD;
    }
    if (m_dynamic) {
      if (const Outcome end = SetDynamicThreshold()) return end;
    }
    if (BdrUsable()) {
      if (const Outcome end = SetBitDepthReduction()) return end;
    }
    // Without a settings text the parsed value is only a default, so the source keeps its own
    // noise filter.
    if (!m_textEmpty) {
      if (const Outcome end = Soft(SetInt32(ICAP_NOISEFILTER, m_settings.despeckle != 0))) return end;
    }
    if (const Outcome end = Soft(SetUint16(ICAP_FILTER, m_filter))) return end;
    // A percentage becomes a level from 0 to 255, cut to a whole number: 50 * 255 / 100 gives 127
    // and 100 gives 255. A dynamic threshold works out its own, so none is sent for it.
    if (!m_dynamic) return Soft(SetFix32(ICAP_THRESHOLD, std::int64_t{m_info.Threshold} * 255 / 100));
    return std::nullopt;
  }

  // The dynamic threshold with the launcher's levels blended into the source's own.
  Outcome SetDynamicThreshold() {
    // The reduction is switched before the levels are read, so the blend starts from what the
    // source reports in that mode. A failed read ends the set-up, while a refused write does not.
    if (const Outcome end = Soft(SetUint16(ICAP_BITDEPTHREDUCTION, TWBR_DYNAMICTHRESHOLD))) return end;
    Fix32Value brightness, contrast;
    if (const Outcome end = Read(ICAP_BRIGHTNESS, brightness)) return end;
    if (const Outcome end = Read(ICAP_CONTRAST, contrast)) return end;
    const int b = BlendLevel(m_info.Intensity, static_cast<int>(brightness.ToInteger()));
    if (const Outcome end = Soft(SetFix32(ICAP_BRIGHTNESS, b))) return end;
    const int c = BlendLevel(m_info.Contrast, static_cast<int>(contrast.ToInteger()));
    return Soft(SetFix32(ICAP_CONTRAST, c));
  }

  Outcome SetBitDepthReduction() {
    const TwainResult r = SetUint16(ICAP_BITDEPTHREDUCTION, m_bitDepthReduction);
    if (const Outcome end = Soft(r)) return end;
    // The halftone's name is sent only once the source has fully accepted the halftone reduction.
    if (r == 0 && m_bitDepthReduction == TWBR_HALFTONE) return Soft(SetStringCapability(m_s, m_halftone, TWTY_STR32));
    return std::nullopt;
  }

  Outcome SetPixelType() {
    // Detection forces RGB on the source but leaves m_pixelType alone, so later steps such as
    // SetToneCurves still go by the type the record asked for.
    return Hard(SetUint16(ICAP_PIXELTYPE, m_settings.autoColorDetect != 0 ? TWPT_RGB : m_pixelType));
  }

  Outcome SetCompression() {
    const bool jpeg = m_info.Compression == 1;
    if (const Outcome end = Hard(SetUint16(ICAP_COMPRESSION, jpeg ? TWCP_JPEG : TWCP_NONE))) return end;
    // Bit 4 asks for the private JPEG mode without JPEG as the transfer compression: a Compression
    // of 4 sends TWCP_NONE above and still goes on to CAP_PRIVATE_JPEG.
    if (!jpeg && (m_info.Compression & 4) == 0) return std::nullopt;
    const TwainResult r = SetBool(CAP_PRIVATE_JPEG, true);
    // The condition code sits in the upper 16 bits and the return code in the lower. Neither
    // condition tested here has a row in the wrapper's table, so Hard would turn both into a
    // general failure.
    const TwainResult condition = r >> 16;
    // A source without the capability, or not taking it now, scans JPEG all the same.
    if ((r & 0xFFFF) == TWRC_FAILURE && (condition == TWCC_CAPUNSUPPORTED || condition == TWCC_CAPSEQERROR)) {
      return std::nullopt;
    }
    return Hard(r);
  }

  Outcome SetResolution() { return Hard(SetFix32(ICAP_XRESOLUTION, m_info.Xresolution)); }

  Outcome ChooseToneLevels() {
    m_brightness = m_info.Intensity;
    m_contrast = m_info.Contrast;
    if (!UsesVrsGamma()) return std::nullopt;
    // A level of 50 becomes 0 in SetBrightnessAndContrast, which leaves the source neutral. The
    // record's real levels go into the tone curves instead, so they are not applied twice.
    m_brightness = 50;
    m_contrast = 50;
    if (const Outcome end = Soft(SetUint16(CAP_PRIVATE_VRSGAMMAMODE, 2))) return end;
    return Soft(SetBool(CAP_PRIVATE_VRSGAMMA, true));
  }

  Outcome MarkLongDocument() {
    // Pixels divided by dots per inch: 4200 / 300 is 14 inches, which a source 11 inches long must
    // treat as a long document. This takes the window's bottom edge before MoveWindowToOrigin
    // subtracts the offset; a length equal to the physical height is not long.
    const Fix32Value requested = Fix32Value::Integer(m_info.Window.yExtent).DivInt(m_info.Yresolution);
    Fix32Value physical;
    if (const Outcome end = Read(ICAP_PHYSICALHEIGHT, physical)) return end;
    if (!(requested > Inches(physical))) return std::nullopt;
    if (const Outcome end = Soft(SetBool(CAP_PRIVATE_LONGDOCUMENT, true))) return end;
    return Soft(SetBool(CAP_PRIVATE_LONGDOCUMENTOFF, false));
  }

  // Sizes are worked out in 64 bits: the record's members may be anything it holds.
  Outcome RoundLineBytes() {
    // Rounds up to a multiple of four: 637 becomes 640, and 640 stays. A value of 2147483647 would
    // become 2147483648, which no longer fits, so the record is refused.
    const auto rounded = RecordMember((std::int64_t{m_info.WidthBytes} + 3) / 4 * 4);
    if (!rounded) return RefuseRecord(u"the line bytes rounded up do not fit the record");
    m_info.WidthBytes = *rounded;
    return std::nullopt;
  }

  // The smallest size the source scans, in pixels at the resolution; nullopt when unread.
  // One beyond any record stays beyond it.
  std::optional<std::int64_t> MinimumPixels(TW_UINT16 cap, std::int32_t resolution) {
    std::uint16_t itemType = 0;
    Fix32Value inches;
    if (GetCapability(m_s, cap, itemType, inches) != 0) return std::nullopt;
    constexpr double kBeyondAnyRecord = 1e12;
    // Converting a double beyond the 64-bit range to an integer is undefined, hence the clamp; its
    // limit is still far above 32 bits, so RecordMember rejects it later. The fraction is cut off:
    // 2.5 inches at 300 dpi give 750.
    return static_cast<std::int64_t>(
        std::clamp(InchesAsDouble(inches) * resolution, -kBeyondAnyRecord, kBeyondAnyRecord));
  }

  Outcome WidenToMinimumWidth() {
    const auto w = MinimumPixels(ICAP_MINIMUMWIDTH, m_info.Xresolution);
    _TPSCANWINDOW& window = m_info.Window;
    // xExtent is the right edge, not the width. With xPos 100, xExtent 400 and a minimum of 600,
    // the width of 300 is too small and the right edge moves to 700. An unread minimum leaves the
    // window as it is.
    if (!w || std::int64_t{window.xExtent} - window.xPos >= *w) return std::nullopt;
    const auto pixels = RecordMember(*w);
    const auto right = RecordMember(window.xPos + *w);
    if (!pixels || !right) return RefuseRecord(u"the window widened to the source's minimum does not fit the record");
    // Bits are rounded up to bytes, then to a multiple of four: 600 pixels of 1 bit are 75 bytes,
    // padded to 76. The product of two 32-bit values cannot overflow 64 bits.
    const auto bytes = RecordMember(((std::int64_t{*pixels} * m_info.PixelBits + 7) / 8 + 3) / 4 * 4);
    if (!bytes) return RefuseRecord(u"the line bytes of the widened window do not fit the record");
    window.xExtent = *right;
    m_info.WidthBytes = *bytes;
    m_info.WidthPixels = *pixels;
    return std::nullopt;
  }

  Outcome HeightenToMinimumHeight() {
    const auto h = MinimumPixels(ICAP_MINIMUMHEIGHT, m_info.Yresolution);
    _TPSCANWINDOW& window = m_info.Window;
    // Works like the width, but only Lines has to follow, since the size of a line does not depend
    // on the height.
    if (!h || std::int64_t{window.yExtent} - window.yPos >= *h) return std::nullopt;
    const auto lines = RecordMember(*h);
    const auto bottom = RecordMember(window.yPos + *h);
    if (!lines || !bottom)
      return RefuseRecord(u"the window heightened to the source's minimum does not fit the record");
    window.yExtent = *bottom;
    m_info.Lines = *lines;
    return std::nullopt;
  }

  // The source scans from its corner: the offsets are dropped.
  Outcome MoveWindowToOrigin() {
    _TPSCANWINDOW& window = m_info.Window;
    const auto right = RecordMember(std::int64_t{window.xExtent} - window.xPos);
    const auto bottom = RecordMember(std::int64_t{window.yExtent} - window.yPos);
    if (!right || !bottom) return RefuseRecord(u"the window moved to the corner does not fit the record");
    // From here on the extents are the width and height themselves: a window from 100 to 700
    // becomes 0 to 600. SetImageArea relies on this, as it sends them as distances from a zero
    // corner.
    window.xExtent = *right;
    window.yExtent = *bottom;
    window.xPos = 0;
    window.yPos = 0;
    return std::nullopt;
  }

  Outcome SetImageArea() {
    const Fix32Value zero = Fix32Value::Integer(0).AsFixed();
    const Fix32Value right = Fix32Value::Integer(m_info.Window.xExtent).DivInt(m_info.Xresolution);
    const Fix32Value bottom = Fix32Value::Integer(m_info.Window.yExtent).DivInt(m_info.Yresolution);
    // The source may adjust or refuse the area and the set-up goes on; Start later takes the real
    // dimensions from GetImageInfo.
    if (SetImageLayout(m_s, zero, zero, right, bottom, 1, 1, 1) == kTwainBummer) return TPHARDWARE_STATUS_FAIL;
    return std::nullopt;
  }

  Outcome SetMirror() { return Soft(SetBool(CAP_PRIVATE_MIRROR, m_info.Mirror != 0)); }

  Outcome SetDoubleFeedDetection() {
    if ((m_info.AutoBack & 0x300) == 0) {
      return Soft(SetCapability(m_s, CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, true, Fix32Value::Integer(0)));
    }
    if (const Outcome end = Soft(SetUint16(CAP_DOUBLEFEEDDETECTION, TWDF_ULTRASONIC))) return end;
    // Any non-zero ScanDirection, whether a plain flag or an address, makes the source stop and
    // wait on a double feed.
    return Soft(SetUint16(CAP_DOUBLEFEEDDETECTIONRESPONSE, m_info.ScanDirection != 0 ? TWDP_STOPANDWAIT : TWDP_STOP));
  }

  Outcome SetEndorser() {
    if (m_info.Endorser == 0) return std::nullopt;
    if (const Outcome end = Soft(SetBool(CAP_AUTOFEED, !FromFeeder()))) return end;
    return Soft(SetUint16(CAP_PRIVATE_ENDORSER, m_info.Endorser));
  }

  Outcome SetAutomaticCropAndDeskew() {
    const bool crop = m_settings.autoCrop != 0;
    if (const Outcome end = Soft(SetBool(ICAP_AUTOMATICBORDERDETECTION, crop))) return end;
    if (const Outcome end = Soft(SetBool(ICAP_AUTOMATICLENGTHDETECTION, crop))) return end;
    if (const Outcome end = Soft(SetBool(ICAP_AUTOMATICDESKEW, m_settings.autoDeskew != 0))) return end;
    return Soft(SetBool(ICAP_AUTOMATICCOLORENABLED, m_settings.autoColorDetect != 0));
  }

  Outcome SetBlankPagesAndEdges() {
    const TW_INT32 blank = m_settings.blankPageRemoval != 0 ? TWBP_AUTO : TWBP_DISABLE;
    if (const Outcome end = Soft(SetInt32(ICAP_AUTODISCARDBLANKPAGES, blank))) return end;
    if (const Outcome end = Soft(SetInt32(CAP_PRIVATE_EDGECLEANUP, m_settings.edgeCleanup != 0))) return end;
    // Sent again because SetUpBlackAndWhite can return before its filter line, and because the
    // final pixel type is now in force.
    return Soft(SetUint16(ICAP_FILTER, m_filter));
  }

  Outcome SetRotation() {
    const int rotate = m_settings.rotateImage;
    if (rotate == 4) return Soft(SetBool(ICAP_AUTOMATICROTATE, true));
    // 1 to 3 are quarter turns, so 3 gives 270 degrees. Any other number sends 0 explicitly.
    const int degrees = rotate >= 1 && rotate <= 3 ? rotate * 90 : 0;
    return Soft(SetFix32(ICAP_ROTATION, degrees));
  }

  Outcome SetBackSideFlip() {
    // A missing or negative setting leaves the source's own choice, and automatic rotation takes
    // precedence over a flip.
    if (m_settings.rotateImage == 4 || !m_settings.flipBackSide || *m_settings.flipBackSide < 0) {
      return std::nullopt;
    }
    return Soft(SetBool(CAP_PRIVATE_FLIPBACKSIDE, *m_settings.flipBackSide != 0));
  }

  // Levels 0 to 100 as -1000 to +1000; the dynamic threshold of a black-and-white scan
  // has set its own.
  Outcome SetBrightnessAndContrast() {
    if (m_dynamic && m_pixelType == TWPT_BW && m_settings.autoColorDetect == 0) return std::nullopt;
    // A level of 75 gives 75 * 20 - 1000 = 500. The product is formed in 64 bits, so an extreme
    // level in the record cannot overflow it.
    if (const Outcome end = Soft(SetFix32(ICAP_BRIGHTNESS, std::int64_t{m_brightness} * 20 - 1000))) return end;
    return Soft(SetFix32(ICAP_CONTRAST, std::int64_t{m_contrast} * 20 - 1000));
  }

  Outcome SetToneCurves() {
    if (!UsesVrsGamma()) return std::nullopt;
    // Bit 11 of AutoBack, 0x800, switches overscan; it is sent only for scans with the VRS gamma
    // flag.
    if (const Outcome end = Soft(SetUint16(ICAP_OVERSCAN, (m_info.AutoBack >> 11) & 1))) return end;
    if (m_pixelType != TWPT_GRAY && m_pixelType != TWPT_RGB) return std::nullopt;
    constexpr unsigned kLevels = 256;
    const int channels = m_pixelType == TWPT_GRAY ? 1 : 3;
    std::array<std::array<std::uint8_t, kLevels>, 3> tables{};
    for (int c = 0; c < channels; ++c) {
      // Channel 0 stands for the single grey curve, 1 to 3 for the colour channels. BuildToneTable
      // is virtual, so a CTWAINwrapOver supplies its fixed curve here.
      const int channel = m_pixelType == TWPT_GRAY ? 0 : c + 1;
      m_wrap.BuildToneTable(channel, &m_info, tables[c].data(), kLevels);
      // The tuning takes the record's own levels, not m_brightness and m_contrast, which
      // ChooseToneLevels has set to 50 in this case.
      ApplyVRSGammaTuning(tables[c].data(), m_info.Intensity, m_info.Contrast);
    }
    // A grey curve goes to all three channels.
    const auto& first = tables[0];
    const auto& second = tables[channels == 3 ? 1 : 0];
    const auto& third = tables[channels == 3 ? 2 : 0];
    std::vector<TW_ELEMENT8> response(kLevels);
    for (unsigned i = 0; i < kLevels; ++i) {
      response[i] = TW_ELEMENT8{static_cast<TW_UINT8>(i), first[i], second[i], third[i]};
    }
    if (m_pixelType == TWPT_GRAY) return Soft(SetGrayResponse(m_s, response.data()));
    return Soft(SetRGBResponse(m_s, response.data()));
  }

  _TPSTATUS FinalFeederChoice() {
    // Repeats ChooseFeeder's setting after all other capabilities, so the feeder choice is the
    // last thing the source is told.
    if (SetBool(CAP_FEEDERENABLED, m_info.ScanHardware == TPSCANHRDW_ADF) == kTwainBummer) {
      return TPHARDWARE_STATUS_FAIL;
    }
    return TPHARDWARE_STATUS_OK;
  }

  CTWAINwrap& m_wrap;
  TwainSession& m_s;
  // Changes to Duplex, the line size, the line count and the window reach the launcher through
  // this reference.
  _TPSCANINFO& m_info;
  const _TPSCANINFO m_given;  // the record as the launcher gave it
  CustomSettings m_settings;
  bool m_textEmpty = true;
  TW_UINT16 m_pixelType = TWPT_BW;
  TW_UINT16 m_bitDepthReduction = TWBR_THRESHOLD;
  const char* m_halftone = "";
  // First taken from the settings text, then settled by SetUpBlackAndWhite, which may clear it or
  // ask the source. Its value is final only after that step.
  bool m_dynamic = false;
  TW_UINT16 m_filter = TWFT_NONE;
  int m_brightness = 50;
  int m_contrast = 50;
};

}  // namespace

// Belongs between Open and Start: it needs an open session, and TWAIN expects capabilities to be
// set before the source is enabled.
_TPSTATUS CTWAINwrap::Config(_TPSCANINFO* info) {
  TwainSession* s = Session();
  // The area is turned into inches by the resolutions: none can be zero.
  if (!s || !info || info->Xresolution == 0 || info->Yresolution == 0) return TPHARDWARE_STATUS_FAIL;
  // The set-up object is a temporary, so nothing carries over to the next call except what was
  // written into the record and the source.
  return ScanSetup(*this, *s, *info).Run();
}
