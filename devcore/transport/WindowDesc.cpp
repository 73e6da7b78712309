// The window descriptor of SET WINDOW: the device-side scan parameters turned into the
// engine's 71-byte big-endian record, with the vendor-specific options that depend on the
// scanner's INQUIRY data.
#include <cstring>
#include <optional>

#include "devcore/os/DebugLog.h"
#include "devcore/os/ErrorCode.h"
#include "devcore/records/CommandBlocks.h"
#include "devcore/records/InquiryBits.h"
#include "devcore/transport/IoObject.h"
#include "devcore/transport/ScanModel.h"

namespace {

// Byte offsets of the descriptor's fields.
namespace field {
// Offsets count from the start of the record. Bytes that have no name here, such as 0, 1 and 36 to
// 39, go out as zero because DescribeWindow starts from a zeroed buffer.
constexpr std::size_t XRes = 2;
constexpr std::size_t YRes = 4;
constexpr std::size_t XStart = 6;
constexpr std::size_t YStart = 10;
constexpr std::size_t Width = 14;
constexpr std::size_t Length = 18;
constexpr std::size_t Brightness = 22;
constexpr std::size_t Threshold = 23;
constexpr std::size_t Contrast = 24;
constexpr std::size_t ImageComp = 25;
constexpr std::size_t BitsPerPixel = 26;
constexpr std::size_t HalftoneNume = 27;
constexpr std::size_t RIF = 29;
constexpr std::size_t BitOrder = 30;
constexpr std::size_t CompressType = 32;
constexpr std::size_t CompressArg = 33;
constexpr std::size_t PaperLength = 34;
constexpr std::size_t VendorSP = 40;
constexpr std::size_t VSPLength = 41;
constexpr std::size_t ADF = 42;
constexpr std::size_t Highlight = 43;
constexpr std::size_t Shadow = 44;
// Despite its name this takes the low 16 bits of the line width in bytes; HiByteLineWidth takes
// the bits above them. LineNum and HiByteLineCount split the line count the same way.
constexpr std::size_t PixelNum = 45;
constexpr std::size_t LineNum = 47;
constexpr std::size_t UseTrans = 49;
constexpr std::size_t RExp = 51;
constexpr std::size_t GExp = 53;
constexpr std::size_t BExp = 55;
constexpr std::size_t SetCapEx1 = 57;
constexpr std::size_t AutoFocus = 58;
constexpr std::size_t HiByteLineWidth = 59;
constexpr std::size_t HiByteLineCount = 60;
constexpr std::size_t BGLine = 61;
constexpr std::size_t PagesPerJob = 62;
constexpr std::size_t SetCapEx2 = 63;
constexpr std::size_t UltraSonicIntension = 64;
constexpr std::size_t JPEGQuality = 65;
constexpr std::size_t MultifeedStyle = 70;
}  // namespace field

constexpr BYTE kVendorSpecific = 0xFF;
// The bytes from ADF to the end of the record: 71 - 42 = 29. The KQ4100 form replaces it with its
// own length.
constexpr BYTE kVendorSpecificLength = kWindowDescSize - field::ADF;
constexpr BYTE kThreshold = 128;
// Sent for all three colours unless the scan may use its own exposure values, see ownExposure in
// DescribeWindow.
constexpr WORD kDefaultExposure = 100;

// The INQUIRY byte with the count of built-in halftone patterns.
constexpr std::size_t kInquiryHalftoneCount = 63;

// Compositions of the ImageComp byte.
constexpr BYTE kCompLineart = 0;
constexpr BYTE kCompHalftone = 1;
constexpr BYTE kCompGray = 2;
constexpr BYTE kCompColour = 5;

// Bits of ExtScanParam.
namespace ext {
constexpr WORD JpegQualityTable = 1 << 0;
constexpr WORD CapEx2Bit1 = 1 << 1;
constexpr WORD CapEx2Bit2 = 1 << 2;
constexpr WORD MultifeedStopContinue = 1 << 3;
constexpr WORD UltraSonic = 1 << 4;
constexpr WORD CapEx2Bit5 = 1 << 5;
constexpr WORD DuplexBit7 = 1 << 7;
constexpr WORD DuplexBit8 = 1 << 8;
constexpr WORD CapEx1Bit10 = 1 << 10;
constexpr WORD CapEx1Bit13 = 1 << 13;
constexpr WORD Transparency = 1 << 14;
constexpr WORD Extended = 1 << 15;
}  // namespace ext
constexpr DWORD kExt2MultifeedStyleBit = 0x80000000u;
constexpr BYTE kMultifeedStyleExtra = 0x04;

bool HasBit(const BYTE* inquiry, std::size_t at, BYTE bit) { return (inquiry[at] & bit) != 0; }

// Modes 3 and 4 both ask for colour, three bytes a pixel: the device is told colour for
// either, in the same window, and sends the same page.
bool IsRgbMode(BYTE scanMode) { return scanMode == SCANMODE_COLOR_3 || scanMode == SCANMODE_COLOR; }

// The composition of a scan mode; none for the modes without a window form.
std::optional<BYTE> Composition(BYTE scanMode) {
  switch (scanMode) {
    case SCANMODE_LINEART:
      return kCompLineart;
    case SCANMODE_HALFTONE:
      return kCompHalftone;
    case SCANMODE_GRAY:
    case SCANMODE_GRAY_JPEG:
      return kCompGray;
    case SCANMODE_COLOR_3:
    case SCANMODE_COLOR:
    case SCANMODE_YCBCR:
      return kCompColour;
    default:
      break;
  }
  // Tested after the switch, so a mode named there keeps its own composition even if its number
  // lies in this range.
  if (scanMode >= SCANMODE_FIRST_JPEG && scanMode <= SCANMODE_LAST_COLOR_JPEG) return kCompColour;
  // DescribeWindow turns the empty result into STATUS_NO_WINDOW_FORM.
  return std::nullopt;
}

// The field holds the depth of one sample, not of the whole pixel: 24 becomes 8, and both 16 and
// 48 become 12. Other depths, such as 1 or 8, pass unchanged. The line width is still worked out
// from the host's own BitsPerPixel, so a 48-bit pixel counts as 6 bytes there.
BYTE BitsPerPixelField(const ScanParam& p) {
  if (p.ScanMode == SCANMODE_YCBCR) return 8;
  switch (p.BitsPerPixel) {
    case 24:
      return 8;
    case 16:
    case 48:
      return 12;
    default:
      return p.BitsPerPixel;
  }
}

// The halftone pattern number: the device's own pattern when it has it, else the one after
// its last; 1 for every composition but halftone.
WORD HalftonePattern(const ScanParam& p, BYTE composition, const BYTE* inquiry) {
  if (composition != kCompHalftone) return 1;
  const BYTE count = inquiry[kInquiryHalftoneCount];
  // Numbers are 1-based here and the caller subtracts 1 for the field. With 4 built-in patterns,
  // number 3 is sent as 2, while 0 or 9 falls through to 5 and is sent as 4. With a count of 0
  // each request ends as 1, sent as 0.
  if (p.HTPatternNo >= 1 && p.HTPatternNo <= count) return p.HTPatternNo;
  return static_cast<WORD>(count + 1);
}

// YCbCr gives 1, JPEG 2, and JPEG with the quality table bit 3. That bit counts here even when
// ext::Extended is not set.
BYTE CompressTypeField(const ScanParam& p) {
  if (p.ScanMode == SCANMODE_YCBCR) return 1;
  if (IsJPEG(p.ScanMode)) return (p.ExtScanParam & ext::JpegQualityTable) ? 3 : 2;
  return 0;
}

// The colour JPEG modes give the arguments 1 to 4 in their order; gray JPEG gives 4.
BYTE CompressArgField(BYTE scanMode) {
  if (scanMode >= SCANMODE_FIRST_JPEG && scanMode <= SCANMODE_LAST_COLOR_JPEG)
    return static_cast<BYTE>(scanMode - SCANMODE_FIRST_JPEG + 1);
  return scanMode == SCANMODE_GRAY_JPEG ? 4 : 0;
}

// Gives the colour part of the ADF byte. Each result fits in the low six bits, which leaves bits 6
// and 7 to the paper source that AdfField adds. The colour modes return before the filter is
// looked at, so ColorFilter matters for the others only.
BYTE ColourBits(const ScanParam& p, const BYTE* inquiry) {
  if (IsRgbMode(p.ScanMode) || p.ScanMode == SCANMODE_YCBCR ||
      (p.ScanMode >= SCANMODE_FIRST_JPEG && p.ScanMode <= SCANMODE_LAST_COLOR_JPEG))
    return 0x20;
  switch (p.ColorFilter) {
    case 0:
      // On a device without true gray, filter 0 gives the same value as filter 2.
      return HasBit(inquiry, kInquiryAbilityEx3, kAbilityEx3TrueGray) ? 0x30 : 0x10;
    case 1:
      return 0x08;
    case 2:
      return 0x10;
    case 3:
      return 0x18;
    case 4:
      return 0x38;
    default:
      return 0;
  }
}

BYTE AdfField(const ScanParam& p, const BYTE* inquiry) {
  const bool fromGlass = p.ScanMethod == SCANMETHOD_FLATBED || p.ScanMethod == SCANMETHOD_ACCESSORY ||
                         p.ScanMethod == SCANMETHOD_TRANSPARENCY;
  // Bit 6 is set for each source and bit 7 only for those not listed as glass. A duplex colour
  // scan gives 0xC0 | 0x20 = 0xE0; a flatbed gray scan with filter 3 gives 0x40 | 0x18 = 0x58.
  return static_cast<BYTE>((fromGlass ? 0x40 : 0xC0) | ColourBits(p, inquiry));
}

BYTE UseTransField(const ScanParam& p) {
  BYTE value = p.ScanMethod == SCANMETHOD_ACCESSORY ? 0x80 : 0;
  // The transparency bit needs the Extended bit beside it, but unlike the options in
  // AddExtendedOptions it is also taken for a flatbed scan.
  if ((p.ExtScanParam & ext::Extended) && (p.ExtScanParam & ext::Transparency)) value |= 0x08;
  return value;
}

// The vendor options of the extended bits (bit 15 of ExtScanParam, not on the flatbed).
struct VendorOptions {
  // Zero in a field means that none of its options is asked for. The four values go to SetCapEx1,
  // SetCapEx2, UltraSonicIntension and MultifeedStyle.
  BYTE capEx1 = 0;
  BYTE capEx2 = 0;
  BYTE ultraSonic = 0;
  BYTE multifeedStyle = 0;
};

// Adds to what Options has already put in the structure, so capEx1 and capEx2 are only ORed. The
// caller has checked the Extended bit and ruled out the flatbed.
void AddExtendedOptions(const ScanParam& p, const BYTE* inquiry, VendorOptions& options) {
  const WORD bits = p.ExtScanParam;
  // Bits 7 and 8 take effect only for a duplex scan on a device that reports three-pass duplex;
  // otherwise they are dropped without a message.
  const bool duplex =
      p.ScanMethod == SCANMETHOD_DUPLEX && HasBit(inquiry, kInquiryAbilityEx7, kAbilityEx7ThreePassDuplex);
  if (bits & ext::CapEx1Bit13) options.capEx1 |= 0x04;
  if (bits & ext::CapEx1Bit10) options.capEx1 |= 0x40;
  if (duplex && (bits & ext::DuplexBit8)) options.capEx1 |= 0x02;
  if (duplex && (bits & ext::DuplexBit7)) options.capEx1 |= 0x01;
  if (bits & ext::CapEx2Bit5) options.capEx2 |= 0x20;
  if (bits & ext::UltraSonic) {
    options.capEx2 |= 0x10;
    // The intensity is passed on only together with its enabling bit, and only its low byte is
    // sent.
    options.ultraSonic = static_cast<BYTE>(p.UltraSonicIntension);
  }
  if (bits & ext::MultifeedStopContinue) {
    // Stopping after a multifeed and the option of bit 10 exclude each other.
    if (bits & ext::CapEx1Bit10)
      DebugPrint(pDebugLog, 3, "ParamToWindowDescription.Multifeed setting error!!!");
    else
      options.capEx2 |= 0x08;
    // A missing capability is only logged here and the option stays set. The KQ4100 form is
    // stricter and leaves it out.
    if (!HasBit(inquiry, kInquiryAbilityEx8, kAbilityEx8StopAndContinue))
      DebugPrint(pDebugLog, 1,
                 "Inquiry not support BR_SCSI_MULTIFEED_STOP_AND_CONTINUE, but AP set kMultiFeedStopContNextPage bit");
  }
  if (bits & ext::CapEx2Bit2) options.capEx2 |= 0x04;
  if (bits & ext::CapEx2Bit1) options.capEx2 |= 0x02;
  // The style has no enabling bit of its own: it is taken for each scan that reaches this
  // function. The assignment must come before the extra bit is ORed in, or it would erase it.
  options.multifeedStyle = p.IntelligentMultiFeedStyle;
  if (p.ExtScanParam2 & kExt2MultifeedStyleBit) options.multifeedStyle |= kMultifeedStyleExtra;
}

VendorOptions Options(const ScanParam& p, const BYTE* inquiry, bool background) {
  VendorOptions options;
  // The source bits are assigned, not ORed, so they must be set before AddExtendedOptions adds its
  // own bits to capEx1.
  if (p.ScanMethod == SCANMETHOD_REAR) options.capEx1 = 0x08;
  if (p.ScanMethod == SCANMETHOD_DUPLEX) options.capEx1 = 0x10;
  if ((p.ExtScanParam & ext::Extended) && p.ScanMethod != SCANMETHOD_FLATBED) AddExtendedOptions(p, inquiry, options);
  // Stands outside the extended options, so a background scan is marked on the flatbed and without
  // the Extended bit too.
  if (background) options.capEx2 |= 0x40;
  return options;
}

// One dump line a named field, in the descriptor's order, at the level of its kind.
struct DumpLine {
  // The format must take exactly one integer, the field's value read as big-endian over size
  // bytes.
  const char* format;
  std::size_t offset;
  std::size_t size;
  DWORD level;
};
constexpr DWORD kGeometryLevel = 4;
constexpr DWORD kOptionLevel = 6;
// Offset and size must agree with what DescribeWindow writes: a two-byte field listed with size 1
// would show only its high byte.
constexpr DumpLine kDumpLines[] = {
    {"WindowDesc.XRes        =%u", field::XRes, 2, kGeometryLevel},
    {"WindowDesc.YRes        =%u", field::YRes, 2, kGeometryLevel},
    {"WindowDesc.XStart      =%u", field::XStart, 4, kGeometryLevel},
    {"WindowDesc.YStart      =%u", field::YStart, 4, kGeometryLevel},
    {"WindowDesc.Width       =%u", field::Width, 4, kGeometryLevel},
    {"WindowDesc.Length      =%u", field::Length, 4, kGeometryLevel},
    {"WindowDesc.Brightness  =%u", field::Brightness, 1, kOptionLevel},
    {"WindowDesc.Threshold   =%u", field::Threshold, 1, kOptionLevel},
    {"WindowDesc.Contrast    =%u", field::Contrast, 1, kOptionLevel},
    {"WindowDesc.ImageComp   =%u", field::ImageComp, 1, kOptionLevel},
    {"WindowDesc.BitsPerPixel=%u", field::BitsPerPixel, 1, kGeometryLevel},
    {"WindowDesc.HalftoneNume=%u", field::HalftoneNume, 2, kOptionLevel},
    {"WindowDesc.RIF         =%u", field::RIF, 1, kOptionLevel},
    {"WindowDesc.BitOrder    =%u", field::BitOrder, 2, kOptionLevel},
    {"WindowDesc.CompressType=%u", field::CompressType, 1, kOptionLevel},
    {"WindowDesc.CompressArg =%u", field::CompressArg, 1, kOptionLevel},
    {"WindowDesc.wPaperLength=%u", field::PaperLength, 2, kOptionLevel},
    {"WindowDesc.VendorSP    =%u", field::VendorSP, 1, kOptionLevel},
    {"WindowDesc.VSPLength   =%u", field::VSPLength, 1, kOptionLevel},
    {"WindowDesc.ADF         =%u", field::ADF, 1, kOptionLevel},
    {"WindowDesc.Highlight   =%u", field::Highlight, 1, kOptionLevel},
    {"WindowDesc.Shadow      =%u", field::Shadow, 1, kOptionLevel},
    {"WindowDesc.PixelNum    =%u", field::PixelNum, 2, kGeometryLevel},
    {"WindowDesc.LineNum     =%u", field::LineNum, 2, kGeometryLevel},
    {"WindowDesc.UseTrans    =%u", field::UseTrans, 1, kOptionLevel},
    {"WindowDesc.RExp        =%u", field::RExp, 2, kOptionLevel},
    {"WindowDesc.GExp        =%u", field::GExp, 2, kOptionLevel},
    {"WindowDesc.BExp        =%u", field::BExp, 2, kOptionLevel},
    {"WindowDesc.SetCapEx1   =%u", field::SetCapEx1, 1, kOptionLevel},
    {"WindowDesc.AutoFocus   =%u", field::AutoFocus, 1, kOptionLevel},
    {"WindowDesc.HiByteLineWidth =%u", field::HiByteLineWidth, 1, kGeometryLevel},
    {"WindowDesc.HiByteLineCount =%u", field::HiByteLineCount, 1, kGeometryLevel},
    {"WindowDesc.byBGLine    =%u", field::BGLine, 1, kGeometryLevel},
    {"WindowDesc.PagesPerJob =%u", field::PagesPerJob, 1, kGeometryLevel},
    {"WindowDesc.SetCapEx2   =%u", field::SetCapEx2, 1, kOptionLevel},
    {"WindowDesc.UltraSonicIntension =%u", field::UltraSonicIntension, 1, kOptionLevel},
    {"WindowDesc.JPEGQuality    =%d", field::JPEGQuality, 1, kOptionLevel},
};

// Called once the descriptor is final, so the log shows the KQ4100 values where that form was
// asked for.
void DumpDescriptor(const BYTE* desc) {
  for (const DumpLine& line : kDumpLines)
    DebugPrint(pDebugLog, line.level, line.format, cdb::GetBigEndian(desc + line.offset, line.size));
}

void Put(BYTE* desc, std::size_t at, DWORD value, std::size_t size) { cdb::PutBigEndian(desc + at, value, size); }

// The KQ4100 family's fields over the engine form's.
void AdjustToKQ4100Form(const ScanParam& p, const BYTE* inquiry, BYTE composition, BYTE* desc) {
  const DWORD length = (DWORD{p.HiWordLength} << 16) + p.Length;
  // The width is worked out from the pixel count and the resolution instead of p.Width; a
  // resolution of 0 gives 0 rather than a division by zero. 600 pixels at 300 give 2 *
  // kBaseResolution * 4. The division truncates before the factor 4, so the result is a multiple
  // of 4.
  Put(desc, field::Width, p.Xres == 0 ? 0 : DWORD{p.PixelNum} * kBaseResolution / p.Xres * 4, 4);
  // Equal to (length + 6) * 4: the page is asked for 6 units longer, and the line count below
  // includes the same 6. A length of 3300 gives 13224.
  Put(desc, field::Length, length * 4 + 24, 4);
  DWORD lineCount = (length + 6) * p.Xres / kBaseResolution;
  // The count was worked out afresh above, so the doubling done by DescribeWindow is lost and has
  // to be repeated here.
  if (p.ScanMethod == SCANMETHOD_DUPLEX && !HasBit(inquiry, kInquiryAbilityEx7, kAbilityEx7ThreePassDuplex))
    lineCount *= 2;
  // Both halves must be replaced together, or the high byte of the engine form's count would
  // remain. 70000 lines go as 4464 here and 1 in HiByteLineCount.
  Put(desc, field::LineNum, lineCount & 0xFFFF, 2);
  desc[field::HiByteLineCount] = static_cast<BYTE>(lineCount >> 16);
  // Only the two bi-level compositions have a halftone pattern; the others send pattern 0.
  if (composition != kCompLineart && composition != kCompHalftone) Put(desc, field::HalftoneNume, 0xFFFF, 2);
  // This form has no type 3: the quality table bit is ignored, and JPEGQuality is cleared below.
  desc[field::CompressType] = p.ScanMode == SCANMODE_YCBCR ? 1 : IsJPEG(p.ScanMode) ? 2 : 0;
  desc[field::VSPLength] = 20;
  // Colour bits: 0x20 for the RGB and YCbCr modes only; every other mode takes the filter's.
  const BYTE colour = IsRgbMode(p.ScanMode) || p.ScanMode == SCANMODE_YCBCR ? 0x20 : [&] {
    // A copy posing as a gray scan makes ColourBits skip its colour branch and go to the filter.
    // Without it the colour JPEG modes would get 0x20.
    ScanParam filtered = p;
    filtered.ScanMode = SCANMODE_GRAY;
    return static_cast<BYTE>(ColourBits(filtered, inquiry));
  }();
  // Keeps the paper source in bits 6 and 7 and replaces the colour bits: 0xE0 with a new colour of
  // 0x30 becomes 0xF0.
  desc[field::ADF] = static_cast<BYTE>((desc[field::ADF] & 0xC0) | colour);
  // The page count goes out whole, also for duplex, where the engine form halves it.
  desc[field::PagesPerJob] = p.byTotalPages;
  // Only the background, bit-5 and ultrasonic options survive. The stop-and-continue bit is
  // decided again below, this time only if the device reports the ability.
  BYTE capEx2 = desc[field::SetCapEx2] & (0x40 | 0x20 | 0x10);
  const bool stopContinue = (p.ExtScanParam & ext::Extended) && (p.ExtScanParam & ext::MultifeedStopContinue) &&
                            !(p.ExtScanParam & ext::CapEx1Bit10) && p.ScanMethod != SCANMETHOD_FLATBED;
  if (stopContinue && HasBit(inquiry, kInquiryAbilityEx8, kAbilityEx8StopAndContinue)) capEx2 |= 0x08;
  desc[field::SetCapEx2] = capEx2;
  desc[field::JPEGQuality] = 0;
  desc[field::MultifeedStyle] = 0;
}

}  // namespace

bool CIoObject::ParamToWindowDescription(const ScanParam& p, BYTE* descriptor, bool background) {
  return DescribeWindow(p, descriptor, background, WindowForm::Engine);
}

// The descriptor must have room for kWindowDescSize bytes; it is left untouched when the result is
// false. Several fields depend on the ability bits in m_byInquiry, so the inquiry data has to be
// there before a window is built.
bool CIoObject::DescribeWindow(const ScanParam& p, BYTE* descriptor, bool background, WindowForm form) {
  const bool kq4100 = form == WindowForm::KQ4100;
  DebugPrint(pDebugLog, 6,
             kq4100 ? " =>CWinKQ4100MFP::ParamToWindowDescription, IsBackgroundScan = %d"
                    : " =>CIoObject::ParamToWindowDescription, IsBackgroundScan = %d",
             background ? 1 : 0);
  const std::optional<BYTE> composition = Composition(p.ScanMode);
  if (!composition) {
    gErrorCode = STATUS_NO_WINDOW_FORM;
    return false;
  }
  const BYTE* inquiry = m_byInquiry;
  // Bytes in one line: 2550 pixels of 24 bits give 7650.
  const DWORD lineWidth = DWORD{p.PixelNum} * p.BitsPerPixel / 8;
  DWORD lineCount = (DWORD{p.HiWordLineNum} << 16) + p.LineNum;
  // A duplex page on a device that counts each side's lines separately carries both sides.
  if (p.ScanMethod == SCANMETHOD_DUPLEX && !HasBit(inquiry, kInquiryAbilityEx7, kAbilityEx7ThreePassDuplex))
    lineCount *= 2;
  // Both are needed: the device must report the ability and the scan must be a transparency scan.
  // Otherwise the caller's RExp, GExp and BExp are ignored.
  const bool ownExposure =
      HasBit(inquiry, kInquiryAbilityEx2, kAbilityEx2OwnExposure) && p.ScanMethod == SCANMETHOD_TRANSPARENCY;
  const VendorOptions options = Options(p, inquiry, background);

  BYTE desc[kWindowDescSize] = {};
  Put(desc, field::XRes, p.Xres, 2);
  Put(desc, field::YRes, p.YRes, 2);
  // Positions and sizes are sent in quarters of the host's unit, so 300 goes out as 1200.
  Put(desc, field::XStart, DWORD{p.Left} * 4, 4);
  Put(desc, field::YStart, DWORD{p.Top} * 4, 4);
  Put(desc, field::Width, DWORD{p.Width} * 4, 4);
  Put(desc, field::Length, DWORD{p.Length} * 4, 4);
  // Moves a signed setting to the unsigned byte: -128 becomes 0, 0 becomes 128 and 127 becomes
  // 255. A value outside that range would wrap. Contrast is treated alike.
  desc[field::Brightness] = static_cast<BYTE>(p.Brightness + 128);
  desc[field::Threshold] = kThreshold;
  desc[field::Contrast] = static_cast<BYTE>(p.Contrast + 128);
  desc[field::ImageComp] = *composition;
  desc[field::BitsPerPixel] = BitsPerPixelField(p);
  // The field counts patterns from 0, so the compositions without a pattern, which get number 1,
  // send 0.
  Put(desc, field::HalftoneNume, HalftonePattern(p, *composition, inquiry) - 1u, 2);
  desc[field::RIF] = p.Invert != 0 ? 0x83 : 0x03;
  desc[field::CompressType] = CompressTypeField(p);
  desc[field::CompressArg] = CompressArgField(p.ScanMode);
  Put(desc, field::PaperLength, p.wPaperLength, 2);
  desc[field::VendorSP] = kVendorSpecific;
  desc[field::VSPLength] = kVendorSpecificLength;
  desc[field::ADF] = AdfField(p, inquiry);
  desc[field::Highlight] = p.Highlight;
  desc[field::Shadow] = p.Shadow;
  // A width of 91800 bytes goes as 26264 here and 1 in HiByteLineWidth. The two fields together
  // hold 24 bits.
  Put(desc, field::PixelNum, lineWidth & 0xFFFF, 2);
  Put(desc, field::LineNum, lineCount & 0xFFFF, 2);
  desc[field::UseTrans] = UseTransField(p);
  Put(desc, field::RExp, ownExposure ? p.RExp : kDefaultExposure, 2);
  Put(desc, field::GExp, ownExposure ? p.GExp : kDefaultExposure, 2);
  Put(desc, field::BExp, ownExposure ? p.BExp : kDefaultExposure, 2);
  desc[field::SetCapEx1] = options.capEx1;
  desc[field::HiByteLineWidth] = static_cast<BYTE>(lineWidth >> 16);
  desc[field::HiByteLineCount] = static_cast<BYTE>(lineCount >> 16);
  desc[field::BGLine] = p.BGline;
  // A duplex job sends half its page count, rounded down: 10 goes as 5, 5 as 2.
  desc[field::PagesPerJob] = static_cast<BYTE>(p.ScanMethod == SCANMETHOD_DUPLEX ? p.byTotalPages / 2 : p.byTotalPages);
  desc[field::SetCapEx2] = options.capEx2;
  desc[field::UltraSonicIntension] = options.ultraSonic;
  desc[field::JPEGQuality] = IsJPEG(p.ScanMode) ? p.CompressionArg : 0;
  desc[field::MultifeedStyle] = options.multifeedStyle;

  // Must follow the engine fields: it reads back ADF and SetCapEx2 to keep some of their bits, and
  // overwrites others.
  if (kq4100) AdjustToKQ4100Form(p, inquiry, *composition, desc);

  DumpDescriptor(desc);
  DebugPrint(pDebugLog, 6, " <=CIoObject::ParamToWindowDescription");
  std::memcpy(descriptor, desc, sizeof desc);
  return true;
}
