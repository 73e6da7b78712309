// The scan parameters through the SetScanParameter export on an initialised simulated
// scanner: every refusal with its status, the device's parameters and the library's scaling
// derived from a request, the job states in which a request is left alone, the commands the
// feeder checks send, the speed mode and the ultrasonic concern areas.
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/FixedText.h"
#include "devcore/tests/ScannerProbe.h"
#include "devcore/tests/ScriptedIo.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Format.h"

namespace devcoretest {
namespace {

// The commands of the feeder checks.
const Bytes kReadAccessoriesBlock = {0x28, 0x00, 0x64, 0x00, 0x0A, 0x0D, 0x00, 0x00, 0x01, 0x00};
const Bytes kMediaCheckBlock = {0x08, 0, 0, 0, 0x01, 0, 0, 0, 0, 0};

constexpr WORD kExtValid = 0x8000;
constexpr WORD kExtContinuous = 0x2000;
constexpr WORD kExtTransferBoth = 0x0800;

// A gray flatbed page of 8 x 11 inches.
ScanParam Gray(WORD dpi = 300) {
  ScanParam p{};
  p.Width = 2400;
  p.PixelNum = static_cast<WORD>(2400 * dpi / 300);
  p.Length = 3300;
  p.LineNum = static_cast<WORD>(3300 * dpi / 300);
  p.ScanMode = SCANMODE_GRAY;
  p.ScanMethod = SCANMETHOD_FLATBED;
  p.BitsPerPixel = 8;
  p.Xres = dpi;
  p.YRes = dpi;
  return p;
}
ScanParam With(ScanParam p, const std::function<void(ScanParam&)>& change) {
  change(p);
  return p;
}
// The page's length and lines, high words included.
void Page(ScanParam& p, DWORD length, DWORD lines) {
  p.Length = static_cast<WORD>(length);
  p.HiWordLength = static_cast<WORD>(length >> 16);
  p.LineNum = static_cast<WORD>(lines);
  p.HiWordLineNum = static_cast<WORD>(lines >> 16);
}
// A line of pixels at 300 dpi.
void Line(ScanParam& p, WORD pixels) {
  p.PixelNum = pixels;
  p.Width = pixels;
}

// ---- comparing records field by field --------------------------------------------------

struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
};
#define SCAN_FIELD(f) \
  Field { #f, offsetof(ScanParam, f), sizeof(ScanParam::f) }
const Field kFields[] = {
    SCAN_FIELD(Left),
    SCAN_FIELD(Top),
    SCAN_FIELD(Width),
    SCAN_FIELD(Length),
    SCAN_FIELD(PixelNum),
    SCAN_FIELD(LineNum),
    SCAN_FIELD(ScanMode),
    SCAN_FIELD(ScanMethod),
    SCAN_FIELD(BitsPerPixel),
    SCAN_FIELD(ScanSpeed),
    SCAN_FIELD(Contrast),
    SCAN_FIELD(Brightness),
    SCAN_FIELD(HTPatternNo),
    SCAN_FIELD(Highlight),
    SCAN_FIELD(Shadow),
    SCAN_FIELD(ColorFilter),
    SCAN_FIELD(Invert),
    SCAN_FIELD(IntelligentMultiFeedStyle),
    SCAN_FIELD(ExtScanParam),
    SCAN_FIELD(RExp),
    SCAN_FIELD(GExp),
    SCAN_FIELD(BExp),
    SCAN_FIELD(Xres),
    SCAN_FIELD(YRes),
    SCAN_FIELD(RGain),
    SCAN_FIELD(GGain),
    SCAN_FIELD(BGain),
    SCAN_FIELD(lensPosition),
    SCAN_FIELD(BGline),
    SCAN_FIELD(byTotalPages),
    SCAN_FIELD(CompressionArg),
    SCAN_FIELD(HiWordLength),
    SCAN_FIELD(HiWordLineNum),
    SCAN_FIELD(UltraSonicIntension),
    SCAN_FIELD(ExtScanParam2),
    SCAN_FIELD(byReserved),
    SCAN_FIELD(EnableBatchScan),
    SCAN_FIELD(wPaperLength),
    SCAN_FIELD(ExtIndex),
    SCAN_FIELD(ExtSize),
};
#undef SCAN_FIELD

unsigned long long FieldValue(const ScanParam& p, const Field& f) {
  unsigned long long value = 0;
  std::memcpy(&value, reinterpret_cast<const BYTE*>(&p) + f.offset, std::min<std::size_t>(f.size, sizeof value));
  return value;
}
// The fields in which two records differ; empty when none does.
std::string Differences(const ScanParam& expected, const ScanParam& actual) {
  std::string text;
  for (const Field& f : kFields) {
    if (std::memcmp(reinterpret_cast<const BYTE*>(&expected) + f.offset,
                    reinterpret_cast<const BYTE*>(&actual) + f.offset, f.size) == 0)
      continue;
    text += plat::format("%s: expected %llu, got %llu; ", f.name, FieldValue(expected, f), FieldValue(actual, f));
  }
  return text;
}

// Gives the selected device other ids, as a device of another model would have.
void Identify(WORD vid, WORD pid) {
  pSelectedDevice.Info.LinkIds.USB.wVendorId = vid;
  pSelectedDevice.Info.LinkIds.USB.wProductId = pid;
}
// A device of this maker that no model rule names.
void PlainDevice() { Identify(kProductVendorId, 0x7777); }

class ScanParameterTest : public InitialisedScannerTest {
 protected:
  // A feeder page with paper in the feeder.
  ScanParam Feeder(ScanParam p, BYTE method = SCANMETHOD_ADF) {
    scanner->engine->loadFeederPattern(2);
    scanner->engine->clearCommandLog();
    p.ScanMethod = method;
    return p;
  }
};

// ---------------------------------------------------------------------------------------
// The refusals: each with its status, what it sent, and whether it opened the job. The
// application's copy stays as it was.

struct RefusalRow {
  const char* name;
  std::function<void(ProbeScanner&, sim::Fl5180Engine&)> setup;
  ScanParam request;
  DWORD status;
  std::vector<Bytes> commands;
  bool jobOpened;
  // Further expectations; may be empty.
  std::function<void(const ProbeScanner&)> more = nullptr;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

void NoSetup(ProbeScanner&, sim::Fl5180Engine&) {}
void AccessoryStatusRead(ProbeScanner& s, sim::Fl5180Engine& engine) {
  s.InquiryData.AbilityEx4 |= 0x80;
  engine.loadFeederPattern(1);
}
ScanParam FeederGray() {
  return With(Gray(), [](ScanParam& p) { p.ScanMethod = SCANMETHOD_ADF; });
}
ScanParam FeederGray500() {
  return With(Gray(500), [](ScanParam& p) { p.ScanMethod = SCANMETHOD_ADF; });
}
// 1007 pixels at 500 dpi in gray at 4 bits a pixel, the Width as wide as they reach.
void Gray4Bits1007Pixels(ScanParam& p) {
  p.BitsPerPixel = 4;
  p.PixelNum = 1007;
  p.Width = 605;
}
ScanParam Zeroed(const std::function<void(ScanParam&)>& clear) { return With(Gray(), clear); }

class Refusal : public ScanParameterTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(Refusal, FailsWithItsStatus) {
  const RefusalRow& row = GetParam();
  row.setup(*probe, *scanner->engine);
  scanner->engine->clearCommandLog();
  const DWORD lockState = gCtrlState.load();
  const ScanParam before = probe->Plan().AP.ScanParam;
  ScanParam request = row.request;
  const ScanParam given = request;

  EXPECT_FALSE(SetScanParameter(&request));
  EXPECT_EQ(gErrorCode.load(), row.status);
  EXPECT_EQ(Blocks(), row.commands);
  EXPECT_EQ(probe->jobsOpened, row.jobOpened ? 1 : 0);
  EXPECT_EQ(probe->bInAPJobState.load(), row.jobOpened ? 1u : 0u);
  EXPECT_EQ(Differences(before, probe->Plan().AP.ScanParam), "") << "the application's copy stays";
  EXPECT_EQ(Differences(given, request), "") << "the caller's record is only read";
  EXPECT_EQ(gCtrlState.load(), lockState) << "the device lock is left as it was";
  if (row.more) row.more(*probe);
}

const RefusalRow kRefusals[] = {
    {"LampStatusReadFails", [](ProbeScanner& s, sim::Fl5180Engine&) { s.lampFailure = 154; }, Gray(), 154, {}, false},
    {"LampOffIsSwitchedOn",
     [](ProbeScanner& s, sim::Fl5180Engine&) { s.lampStatus = 0; },
     Gray(),
     164,
     {},
     false,
     [](const ProbeScanner& s) { EXPECT_EQ(s.lampSwitches, std::vector<BYTE>{1}); }},
    {"LampWarmingUp",
     [](ProbeScanner& s, sim::Fl5180Engine&) { s.lampStatus = 2; },
     Gray(),
     164,
     {},
     false,
     [](const ProbeScanner& s) { EXPECT_TRUE(s.lampSwitches.empty()) << "a warming lamp is left alone"; }},
    {"JpegWithoutTheDevicesJpeg",
     NoSetup,
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_FIRST_JPEG;
            p.BitsPerPixel = 24;
          }),
     116,
     {},
     false},
    {"GrayJpegWithoutTheDevicesJpeg",
     NoSetup,
     With(Gray(), [](ScanParam& p) { p.ScanMode = SCANMODE_GRAY_JPEG; }),
     116,
     {},
     false},
    {"JobCannotBeOpened", [](ProbeScanner& s, sim::Fl5180Engine&) { s.jobFailure = 250; }, Gray(), 250, {}, false},
    {"AccessoryStatusReadFails",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       AccessoryStatusRead(s, engine);
       sim::CommandFault fault = sim::CommandFault::of(sim::CommandFault::Kind::CheckCondition, 0x28);
       fault.dataType = 0x64;
       engine.injectFault(fault);
     },
     FeederGray(),
     154,
     {kReadAccessoriesBlock, kRequestSenseBlock},
     true},
    {"NoPaperByTheAccessoryStatus",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       AccessoryStatusRead(s, engine);
       engine.setAdfCableConnected(false);
     },
     FeederGray(),
     188,
     {kReadAccessoriesBlock},
     true},
    {"MediaCheckFails",
     [](ProbeScanner&, sim::Fl5180Engine& engine) {
       engine.loadFeederPattern(1);
       engine.injectFault(sim::CommandFault::of(sim::CommandFault::Kind::CheckCondition, 0x08));
     },
     FeederGray(),
     154,
     {kMediaCheckBlock, kRequestSenseBlock},
     true},
    {"NoPaperByTheMediaCheck", NoSetup, FeederGray(), 105, {kMediaCheckBlock}, true},
    {"NoPaperForTheDuplexScan",
     NoSetup,
     With(Gray(), [](ScanParam& p) { p.ScanMethod = SCANMETHOD_DUPLEX; }),
     105,
     {kMediaCheckBlock},
     true},
    {"AccessoryOfScanMethod2Missing",
     [](ProbeScanner& s, sim::Fl5180Engine&) { s.accessory[1] = 0; },
     With(Gray(), [](ScanParam& p) { p.ScanMethod = SCANMETHOD_ACCESSORY; }),
     107,
     {},
     true},
    {"AccessoryOfScanMethod2CannotBeRead",
     [](ProbeScanner& s, sim::Fl5180Engine&) { s.accessoryFailure = 129; },
     With(Gray(), [](ScanParam& p) { p.ScanMethod = SCANMETHOD_ACCESSORY; }),
     129,
     {},
     true},
    {"NoXres", NoSetup, Zeroed([](ScanParam& p) { p.Xres = 0; }), 116, {}, true},
    {"NoYRes", NoSetup, Zeroed([](ScanParam& p) { p.YRes = 0; }), 116, {}, true},
    {"NoWidth", NoSetup, Zeroed([](ScanParam& p) { p.Width = 0; }), 116, {}, true},
    {"NoPixelNum", NoSetup, Zeroed([](ScanParam& p) { p.PixelNum = 0; }), 116, {}, true},
    {"NoLength", NoSetup, Zeroed([](ScanParam& p) { p.Length = 0; }), 116, {}, true},
    {"NoLineNum", NoSetup, Zeroed([](ScanParam& p) { p.LineNum = 0; }), 116, {}, true},
    {"NoBitsPerPixel", NoSetup, Zeroed([](ScanParam& p) { p.BitsPerPixel = 0; }), 116, {}, true},
    // The simulated engine reports 600 dpi as its largest resolution, in every mode.
    {"ResolutionAboveTheDevicesLargest",
     NoSetup,
     With(Gray(), [](ScanParam& p) { p.Xres = p.YRes = 601; }),
     116,
     {},
     true},
    {"VerticalResolutionAboveTheDevicesLargest",
     NoSetup,
     With(Gray(), [](ScanParam& p) { p.YRes = 601; }),
     116,
     {},
     true},
    {"ColourResolutionAboveTheDevicesLargest",
     NoSetup,
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_COLOR;
            p.BitsPerPixel = 24;
            p.Xres = p.YRes = 1201;
          }),
     116,
     {},
     true},
    {"ScanModeTheEngineLacks", NoSetup, Zeroed([](ScanParam& p) { p.ScanMode = SCANMODE_UNUSED; }), 116, {}, true},
    {"ScanModeBeyondTheEngines", NoSetup, Zeroed([](ScanParam& p) { p.ScanMode = 12; }), 116, {}, true},
    {"LineartOffItsPixelBound",
     NoSetup,
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_LINEART;
            p.BitsPerPixel = 1;
            Line(p, 1001);
          }),
     151,
     {},
     true},
    {"HalftoneOffItsPixelBound",
     NoSetup,
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_HALFTONE;
            p.BitsPerPixel = 1;
            Line(p, 1004);
          }),
     151,
     {},
     true},
    // Gray at 4 bits a pixel holds two pixels a byte: a line of an odd pixel count would end
    // inside a byte and lose its last pixel. Refused before the device scans, from the glass
    // and from the feeder.
    {"Gray4BitsOfAnOddPixelCount", NoSetup, With(Gray(500), Gray4Bits1007Pixels), 151, {}, true},
    {"Gray4BitsOfAnOddPixelCountFromTheFeeder",
     [](ProbeScanner&, sim::Fl5180Engine& engine) { engine.loadFeederPattern(1); },
     With(FeederGray500(), Gray4Bits1007Pixels),
     151,
     {kMediaCheckBlock},
     true},
    // The resize stage takes samples of a byte: 4-bit gray the device cannot scan as asked
    // (below its least resolution, 75 dpi) is refused before it scans, from the glass and
    // from the feeder.
    {"Gray4BitsBelowTheLeastResolution",
     NoSetup,
     With(Gray(50), [](ScanParam& p) { p.BitsPerPixel = 4; }),
     151,
     {},
     true},
    {"Gray4BitsBelowTheLeastResolutionFromTheFeeder",
     [](ProbeScanner&, sim::Fl5180Engine& engine) { engine.loadFeederPattern(1); },
     With(FeederGray500(),
          [](ScanParam& p) {
            p.BitsPerPixel = 4;
            p.Xres = p.YRes = 72;
            p.PixelNum = 200;
            p.LineNum = 792;
          }),
     151,
     {kMediaCheckBlock},
     true},
    // Gray comes from the device at 8 or 4 bits a pixel only.
    {"Gray2Bits", NoSetup, With(Gray(), [](ScanParam& p) { p.BitsPerPixel = 2, p.PixelNum = 1004; }), 151, {}, true},
    {"Gray16Bits", NoSetup, With(Gray(), [](ScanParam& p) { p.BitsPerPixel = 16; }), 151, {}, true},
    {"ScanJobHoldsTheDevice",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       engine.loadFeederPattern(1);
       s.bInAPJobState = 1;
       s.jobsOpened = 1;  // the job was open before
       gCtrlState = CTRL_JOB;
     },
     FeederGray(),
     150,
     {},
     true},
};

INSTANTIATE_TEST_SUITE_P(SetScanParameter, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

TEST_F(ScanParameterTest, ADeviceHeldByAnotherProcessIsRefusedAfterTheLocksWait) {
  ScanParam request = Feeder(Gray());
  LockHolder holder(scanner->ObjectName());
  ASSERT_TRUE(holder.Entered());
  EXPECT_FALSE(SetScanParameter(&request));
  EXPECT_EQ(gErrorCode.load(), STATUS_WAIT_FAILED);
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(ScanParameterTest, WithoutAScannerObjectTheExportAnswersFalseAndSendsNothing) {
  CScanner::DeleteScannerObject();
  gErrorCode = 77;
  ScanParam request = Gray();
  EXPECT_FALSE(SetScanParameter(&request));
  EXPECT_EQ(gErrorCode.load(), 77u) << "the status is not touched";
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(ScanParameterTest, AnObjectNotInitialisedAsksNothingOfTheDevice) {
  auto* fresh = new ProbeScanner;
  CScanner::AdoptScannerObject(fresh);
  ScanParam request = Feeder(Gray());
  EXPECT_FALSE(SetScanParameter(&request));
  EXPECT_EQ(gErrorCode.load(), STATUS_TRANSFER_FAILED);
  EXPECT_EQ(fresh->lampReads, 0);
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(ScanParameterTest, ANullRecordIsRefused) {
  EXPECT_FALSE(SetScanParameter(nullptr));
  EXPECT_EQ(gErrorCode.load(), 116u);
}

TEST_F(ScanParameterTest, AWindowOfOneLineOverAHugeLengthNeedsOnlyTheHistoryOfItsResolutions) {
  // One application line scanned over a length of many thousand inches: the rates are
  // those of the resolutions, so the interpolation history stays two lines of 75 dpi for
  // 50, not billions of lines.
  Identify(kEngineMakerVendorId, 0x5000);
  ScanParam request = With(Gray(50), [](ScanParam& p) {
    p.LineNum = 1;
    p.Length = 0xFFFF;
    p.HiWordLength = 0x00FF;
  });
  EXPECT_TRUE(SetScanParameter(&request)) << gErrorCode.load();
  EXPECT_EQ(+probe->Plan().FW.ScanParam.Xres, 75);
  EXPECT_DOUBLE_EQ(probe->Plan().scaleVar.dYRate, 1.5);
  EXPECT_EQ(probe->Plan().scaleVar.dwDesLine, 1u);
  EXPECT_NE(probe->Plan().historyFront, nullptr);
}

// ---------------------------------------------------------------------------------------
// The device's copy and the library's scaling derived from a request.

struct Derived {
  DWORD resize = 0;
  DWORD interpolation = 0;
  DWORD dropout = 0;
  DWORD lineart = 0;
  DWORD halftone = 0;
  DWORD ycc = 0;
  DWORD rgb2ycc = 0;
  DWORD jpeg = 0;
};

struct DerivationRow {
  const char* name;
  std::function<void(ProbeScanner&, sim::Fl5180Engine&)> setup;
  ScanParam request;
  // The device's copy: the request with these changes.
  std::function<void(ScanParam&)> device;
  Derived derived;
  // Further expectations; may be empty.
  std::function<void(const ProbeScanner&)> more;
  // The line count kept for the job when it is not the device copy's.
  DWORD storedLines = 0;
};

void PrintTo(const DerivationRow& row, std::ostream* os) { *os << row.name; }

void GreenFilter(ScanParam& p) { p.ColorFilter = 2; }
void ScaledTo(ScanParam& p, WORD dpi) {
  p.Xres = dpi;
  p.YRes = dpi;
}

class Derivation : public ScanParameterTest, public ::testing::WithParamInterface<DerivationRow> {};

TEST_P(Derivation, OfTheDevicesParameters) {
  const DerivationRow& row = GetParam();
  row.setup(*probe, *scanner->engine);
  ScanParam request = row.request;
  ScanParam expected = row.request;
  row.device(expected);

  ASSERT_TRUE(SetScanParameter(&request)) << "status " << gErrorCode.load();
  EXPECT_EQ(Differences(row.request, request), "") << "the caller's record is only read";
  EXPECT_EQ(Differences(expected, probe->Plan().FW.ScanParam), "");
  const ScanVar& v = probe->Plan().scanVar;
  EXPECT_EQ(v.bResize, row.derived.resize);
  EXPECT_EQ(v.bInterpolation, row.derived.interpolation);
  EXPECT_EQ(v.bColorDropout, row.derived.dropout);
  EXPECT_EQ(v.bDriverLineart, row.derived.lineart);
  EXPECT_EQ(v.bDriverHalftone, row.derived.halftone);
  EXPECT_EQ(v.bYCC, row.derived.ycc);
  EXPECT_EQ(v.bRGB2YCC, row.derived.rgb2ycc);
  EXPECT_EQ(v.bJPEGMode, row.derived.jpeg);
  const ScanParam& fw = probe->Plan().FW.ScanParam;
  const DWORD deviceLines = fw.LineNum + (DWORD{fw.HiWordLineNum} << 16);
  EXPECT_EQ(v.dwFWLineNum, row.storedLines != 0 ? row.storedLines : deviceLines) << "the stored line count";
  EXPECT_EQ(v.wFWLengthLow, row.storedLines != 0 ? WORD{row.request.Length} : WORD{fw.Length});
  if (v.bResize == 0) {
    EXPECT_EQ(probe->Plan().historyFront, nullptr) << "no work buffers without the resize stage";
  }
  if (row.more) row.more(*probe);
}

void Nothing(ProbeScanner&, sim::Fl5180Engine&) {}
void FeederPaper(ProbeScanner&, sim::Fl5180Engine& engine) { engine.loadFeederPattern(2); }
// An engine that sends duplex sides in groups of 16 lines.
void LineGroups(ProbeScanner& s, sim::Fl5180Engine& engine) {
  s.InquiryData.InterlaceLineNumber = 16;
  s.InquiryData.AbilityEx5 = 0x40;
  engine.loadFeederPattern(2);
}
// Line art of 1000 pixels.
void Lineart(ScanParam& p) {
  p.ScanMode = SCANMODE_LINEART;
  p.BitsPerPixel = 1;
  Line(p, 1000);
}
// Scanned gray for the library to binarise.
void GrayForTheLibrary(ScanParam& p) {
  p.ScanMode = SCANMODE_GRAY;
  p.BitsPerPixel = 8;
}
// The 50 dpi gray page scanned at 75 dpi.
void At75(ScanParam& p) {
  GreenFilter(p);
  ScaledTo(p, 75);
  p.PixelNum = 600;
  p.LineNum = 825;
}

ScanParam FeederPage(ScanParam p, BYTE method = SCANMETHOD_ADF) {
  p.ScanMethod = method;
  return p;
}

const DerivationRow kDerivations[] = {
    {"GrayOnItsBoundGoesThroughTheGreenFilter",
     Nothing,
     Gray(),
     GreenFilter,
     {},
     [](const ProbeScanner& s) {
       EXPECT_EQ(s.Plan().scaleVar.lXRate, 0) << "no scaling";
       EXPECT_EQ(s.PixelBound(SCANMODE_GRAY).bDiscard, 0);
     }},
    {"GrayBelowTheLowestResolutionIsScannedAt75AndScaled",
     Nothing,
     Gray(50),
     At75,
     {.resize = 1, .interpolation = 1},
     [](const ProbeScanner& s) {
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dXRate, 1.5);
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dYRate, 1.5);
       EXPECT_EQ(s.Plan().scaleVar.lXRate, 1536);
       EXPECT_EQ(s.Plan().scaleVar.lYRate, 1536);
       EXPECT_EQ(s.Plan().scaleVar.dwSrcPix, 600u);
       EXPECT_EQ(s.Plan().scaleVar.dwDesPix, 400u);
       EXPECT_EQ(s.Plan().scaleVar.dwSrcLine, 825u);
       EXPECT_EQ(s.Plan().scaleVar.dwDesLine, 550u);
       EXPECT_EQ(s.Plan().scaleVar.dwSrcBytesPerLine, 600u);
       EXPECT_EQ(s.Plan().scaleVar.dwDesBytesPerLine, 400u);
       EXPECT_EQ(s.Plan().scaleVar.dwChannels, 1u);
       EXPECT_NE(s.Plan().historyFront, nullptr) << "two source lines of history";
       EXPECT_EQ(s.Plan().historyRear, nullptr);
       EXPECT_EQ(s.m_pHalftoneState, nullptr);
     }},
    {"EachDirectionScalesByTheRatioOfItsResolutions",
     Nothing,
     With(Gray(50),
          [](ScanParam& p) {
            p.YRes = 60;
            p.LineNum = 660;
          }),
     At75,
     {.resize = 1, .interpolation = 1},
     [](const ProbeScanner& s) {
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dXRate, 1.5);
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dYRate, 1.25);
       EXPECT_EQ(s.Plan().scaleVar.lXRate, 1536);
       EXPECT_EQ(s.Plan().scaleVar.lYRate, 1280);
     }},
    {"TheEngineMakersDevicesKeepTheirRatesApart",
     [](ProbeScanner&, sim::Fl5180Engine&) { Identify(kEngineMakerVendorId, 0x5000); },
     With(Gray(50),
          [](ScanParam& p) {
            p.YRes = 60;
            p.LineNum = 660;
          }),
     At75,
     {.resize = 1, .interpolation = 1},
     [](const ProbeScanner& s) {
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dXRate, 1.5);
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dYRate, 1.25);
     }},
    {"GrayOffItsBoundIsWidenedAndTheExtraDiscarded",
     Nothing,
     With(Gray(), [](ScanParam& p) { Line(p, 1001); }),
     [](ScanParam& p) {
       GreenFilter(p);
       Line(p, 1008);
     },
     {},
     [](const ProbeScanner& s) {
       EXPECT_EQ(s.PixelBound(SCANMODE_GRAY).bDiscard, 1);
       EXPECT_EQ(s.PixelBound(SCANMODE_GRAY).dwAPPixelNum, 1001u);
     }},
    {"AWidenedLineWiderThanTheFlatbedIsCutAndScaled",
     Nothing,
     With(Gray(), [](ScanParam& p) { Line(p, 2549); }),
     [](ScanParam& p) {
       GreenFilter(p);
       p.Width = 2550;
       p.PixelNum = 2544;
     },
     {.resize = 1, .interpolation = 1},
     [](const ProbeScanner& s) {
       EXPECT_EQ(s.PixelBound(SCANMODE_GRAY).bDiscard, 0) << "the resize stage cuts instead";
       // At the same resolutions the picture keeps its size: the pixels the device's width
       // lacks are made up at the edge.
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dXRate, 1.0);
       EXPECT_DOUBLE_EQ(s.Plan().scaleVar.dYRate, 1.0);
     }},
    {"LineartOnTheApplicationsBoundIsWidenedToTheDevicesBound",
     Nothing,
     With(Gray(), Lineart),
     [](ScanParam& p) {
       GreenFilter(p);
       Line(p, 1024);
     },
     {},
     [](const ProbeScanner& s) {
       EXPECT_EQ(s.PixelBound(SCANMODE_LINEART).bDiscard, 1);
       EXPECT_EQ(s.PixelBound(SCANMODE_LINEART).dwAPPixelNum, 1000u);
     }},
    {"LineartThroughAFilterIsScannedGrayAndBinarisedByTheLibrary",
     Nothing,
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_LINEART;
            p.BitsPerPixel = 1;
            p.ColorFilter = 1;
            Line(p, 1000);
          }),
     [](ScanParam& p) {
       p.ScanMode = SCANMODE_GRAY;
       p.BitsPerPixel = 8;
     },
     {.resize = 1, .lineart = 1},
     [](const ProbeScanner& s) {
       EXPECT_EQ(s.Plan().scanVar.wPixelBoundary, 8);
       EXPECT_EQ(s.Plan().scaleVar.dwSrcBytesPerLine, 1000u);
       EXPECT_EQ(s.Plan().scaleVar.dwDesBytesPerLine, 125u);
       EXPECT_NE(s.Plan().historyFront, nullptr);
       EXPECT_EQ(s.m_pHalftoneState, nullptr);
     }},
    {"ErrorDiffusionIsMadeByTheLibrary",
     Nothing,
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_HALFTONE;
            p.BitsPerPixel = 1;
            p.HTPatternNo = 5;
            Line(p, 1000);
          }),
     [](ScanParam& p) {
       GreenFilter(p);
       GrayForTheLibrary(p);
     },
     {.resize = 1, .halftone = 1},
     [](const ProbeScanner& s) { EXPECT_NE(s.m_pHalftoneState, nullptr) << "8 bytes a pixel"; }},
    {"TheLibrarysGammaBinarisesLineartItself",
     [](ProbeScanner& s, sim::Fl5180Engine&) { s.m_Flags.bDriverDoGamma = 1; },
     With(Gray(), Lineart),
     [](ScanParam& p) {
       GreenFilter(p);
       GrayForTheLibrary(p);
     },
     {.resize = 1, .lineart = 1},
     nullptr},
    {"YCbCrFromAnRgbDeviceIsConvertedByTheLibrary",
     Nothing,
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_YCBCR;
            p.BitsPerPixel = 24;
            p.ColorFilter = 1;
            p.Length = 3301;
            p.LineNum = 3301;
          }),
     [](ScanParam& p) {
       p.ScanMode = SCANMODE_COLOR;
       p.ColorFilter = 0;
       p.LineNum = 3302;
     },
     {.rgb2ycc = 1},
     [](const ProbeScanner& s) {
       EXPECT_EQ(+s.Plan().AP.ScanParam.BitsPerPixel, 12) << "12 bits a pixel on delivery";
     }},
    {"YCbCrFromTheDeviceWidensToTwiceAnOddColourBound",
     [](ProbeScanner& s, sim::Fl5180Engine&) {
       s.InquiryData.AbilityEx7 |= 0x40;
       s.InquiryData.ColorPixelBound = 3;
       for (const std::size_t mode : {3u, 4u, 6u}) s.PlanSetUp().modeBound[mode].byFWPixelBound = 3;
     },
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_YCBCR;
            p.BitsPerPixel = 24;
            Line(p, 1000);
          }),
     [](ScanParam& p) { Line(p, 1002); },
     {.ycc = 1, .rgb2ycc = 1},
     [](const ProbeScanner& s) {
       EXPECT_EQ(s.Plan().scanVar.wPixelBoundary, 6);
       EXPECT_EQ(s.PixelBound(SCANMODE_YCBCR).bDiscard, 1);
       EXPECT_EQ(s.PixelBound(SCANMODE_YCBCR).dwAPPixelNum, 1000u);
     }},
    {"ColourJpegIsNotWidened",
     [](ProbeScanner& s, sim::Fl5180Engine&) { s.InquiryData.YCbCrCapability = 0x08; },
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_FIRST_JPEG;
            p.BitsPerPixel = 24;
            p.ColorFilter = 3;
            Line(p, 1001);
          }),
     [](ScanParam& p) { p.ColorFilter = 0; },
     {.jpeg = 1},
     nullptr},
    {"GrayJpegIsNotWidenedNorFiltered",
     [](ProbeScanner& s, sim::Fl5180Engine&) { s.InquiryData.YCbCrCapability = 0x08; },
     With(Gray(),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_GRAY_JPEG;
            Line(p, 1001);
          }),
     [](ScanParam&) {},
     {.jpeg = 1},
     nullptr},
    {"ThisProductsFeederJobKeepsAnOpenPageCount", FeederPaper, FeederPage(Gray()), GreenFilter, {}, nullptr},
    {"AlwaysPageScanMakesAnOpenFeederJobOnePage",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       s.m_Flags.bAlwaysPageScan = 1;
       engine.loadFeederPattern(2);
     },
     FeederPage(With(Gray(), [](ScanParam& p) { p.EnableBatchScan = 1; })),
     [](ScanParam& p) {
       GreenFilter(p);
       p.byTotalPages = 1;
       p.EnableBatchScan = 0;
     },
     {},
     nullptr},
    {"AnotherMakersFeederJobWithoutBatchScanIsOnePage",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       s.m_Flags.bMerrowind = 0;
       engine.loadFeederPattern(2);
     },
     FeederPage(Gray()),
     [](ScanParam& p) {
       GreenFilter(p);
       p.byTotalPages = 1;
     },
     {},
     nullptr},
    {"BatchScanKeepsTheOpenPageCountButIsNeverUsed",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       s.m_Flags.bMerrowind = 0;
       engine.loadFeederPattern(2);
     },
     FeederPage(With(Gray(), [](ScanParam& p) { p.EnableBatchScan = 1; })),
     [](ScanParam& p) {
       GreenFilter(p);
       p.EnableBatchScan = 0;
     },
     {},
     nullptr},
    {"AnOddDuplexPageCountGetsTheLastRearSide",
     FeederPaper,
     FeederPage(With(Gray(),
                     [](ScanParam& p) {
                       p.byTotalPages = 3;
                       p.ExtScanParam = kExtValid | kExtTransferBoth;
                     }),
                SCANMETHOD_DUPLEX),
     [](ScanParam& p) {
       GreenFilter(p);
       p.byTotalPages = 4;
     },
     {},
     [](const ProbeScanner& s) { EXPECT_EQ(s.Plan().scanVar.b3passDuplex, 0u); }},
    {"TheLargestDuplexPageCountIsNotWrapped",
     FeederPaper,
     FeederPage(With(Gray(), [](ScanParam& p) { p.byTotalPages = 255; }), SCANMETHOD_DUPLEX),
     GreenFilter,
     {},
     nullptr},
    {"ThreePassDuplex",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       s.InquiryData.AbilityEx7 |= 0x20;
       engine.loadFeederPattern(2);
     },
     FeederPage(Gray(), SCANMETHOD_DUPLEX),
     GreenFilter,
     {},
     [](const ProbeScanner& s) { EXPECT_EQ(s.Plan().scanVar.b3passDuplex, 1u); }},
    {"OnlyDuplexTransfersBothSidesInOneRead",
     FeederPaper,
     FeederPage(With(Gray(), [](ScanParam& p) { p.ExtScanParam = kExtValid | kExtTransferBoth; })),
     [](ScanParam& p) {
       GreenFilter(p);
       p.ExtScanParam = kExtValid;
     },
     {},
     nullptr},
    {"AFlatbedPageLongerThanTheFlatbedIsCut",
     Nothing,
     With(Gray(),
          [](ScanParam& p) {
            Page(p, 4000, 4000);
            p.byTotalPages = 5;
            p.BGline = 3;
          }),
     [](ScanParam& p) {
       GreenFilter(p);
       Page(p, 3510, 3510);
       p.byTotalPages = 0;
       p.BGline = 0;
     },
     {},
     nullptr,
     4000},
    {"AFlatbedLengthBeyond16BitsIsCutAsAWhole",
     Nothing,
     With(Gray(), [](ScanParam& p) { Page(p, 65636, 65636); }),
     [](ScanParam& p) {
       GreenFilter(p);
       Page(p, 3510, 3510);
     },
     {},
     nullptr,
     65636},
    {"AContinuousSideHoldsNoMoreThanItsWindowsLines",
     FeederPaper,
     FeederPage(With(Gray(50), [](ScanParam& p) { p.ExtScanParam = kExtValid | kExtContinuous; })),
     At75,
     {.resize = 1, .interpolation = 1},
     [](const ProbeScanner& s) {
       EXPECT_EQ(s.Plan().scanVar.bContinuousScan, 1u);
       EXPECT_EQ(s.Plan().scaleVar.dwDesLine, 550u);
     }},
    {"AFlatbedScanIsNeverContinuous",
     Nothing,
     With(Gray(), [](ScanParam& p) { p.ExtScanParam = kExtValid | kExtContinuous; }),
     GreenFilter,
     {},
     [](const ProbeScanner& s) { EXPECT_EQ(s.Plan().scanVar.bContinuousScan, 0u); }},
    // ---- the models' own ways ----
    {"AModelWithoutDeviceFilterKeepsOneChannelOfAColourScan",
     [](ProbeScanner&, sim::Fl5180Engine&) { Identify(kProductVendorId, 0x5A22); },
     With(Gray(), [](ScanParam& p) { p.ColorFilter = 1; }),
     [](ScanParam& p) {
       p.ScanMode = SCANMODE_COLOR;
       p.BitsPerPixel = 24;
       p.ColorFilter = 0;
     },
     {.resize = 1, .dropout = 1},
     [](const ProbeScanner& s) { EXPECT_EQ(s.Plan().scaleVar.dwChannels, 3u); }},
    {"AModelWhoseLineartIsAlwaysTheLibrarys",
     [](ProbeScanner&, sim::Fl5180Engine&) { Identify(kEngineMakerVendorId, 0x1119); },
     With(Gray(), Lineart),
     [](ScanParam& p) {
       GreenFilter(p);
       GrayForTheLibrary(p);
     },
     {.resize = 1, .lineart = 1},
     nullptr},
    {"AModelNamedForItsColourAt150",
     [](ProbeScanner&, sim::Fl5180Engine&) {
       PlainDevice();
       CopyFixedText(pSelectedDevice.Info.szModelName, sizeof pSelectedDevice.Info.szModelName, "ks-2150");
     },
     With(Gray(200),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_COLOR;
            p.BitsPerPixel = 24;
          }),
     [](ScanParam& p) {
       ScaledTo(p, 150);
       p.PixelNum = 1200;
       p.LineNum = 1650;
     },
     {.resize = 1, .interpolation = 1},
     nullptr},
    {"AModelOfResolutionStepsScansGrayThroughFilter3",
     [](ProbeScanner&, sim::Fl5180Engine&) { Identify(kEngineMakerVendorId, 0x2000); },
     Gray(250),
     [](ScanParam& p) {
       p.ColorFilter = 3;
       ScaledTo(p, 300);
       p.PixelNum = 2400;
       p.LineNum = 3300;
     },
     {.resize = 1, .interpolation = 1},
     nullptr},
    {"AModelOfHalftoneStepsInContinuousScan",
     [](ProbeScanner&, sim::Fl5180Engine& engine) {
       Identify(kEngineMakerVendorId, 0x112D);
       engine.loadFeederPattern(2);
     },
     FeederPage(With(Gray(150), [](ScanParam& p) { p.ExtScanParam = kExtValid | kExtContinuous; })),
     [](ScanParam& p) {
       GreenFilter(p);
       ScaledTo(p, 200);
       p.PixelNum = 1600;
       p.LineNum = 2200;
     },
     {.resize = 1, .interpolation = 1},
     nullptr},
    {"AnotherEngineOfShadingType8BinarisesLowResolutionLineart",
     [](ProbeScanner& s, sim::Fl5180Engine&) {
       PlainDevice();
       s.InquiryData.ASICShadingTableType = 8;
       s.InquiryData.InterlaceLineNumber = 16;
     },
     With(Gray(100),
          [](ScanParam& p) {
            p.ScanMode = SCANMODE_LINEART;
            p.BitsPerPixel = 1;
            p.LineNum = 1101;
          }),
     [](ScanParam& p) {
       GreenFilter(p);
       p.ScanMode = SCANMODE_GRAY;
       p.BitsPerPixel = 8;
       p.LineNum = 1104;
     },
     {.resize = 1, .lineart = 1},
     [](const ProbeScanner& s) { EXPECT_EQ(s.Plan().scaleVar.dwSrcLine, 1104u) << "the rounded line count"; }},
    {"InterleavedDuplexLinesComeInWholeGroups",
     LineGroups,
     FeederPage(With(Gray(), [](ScanParam& p) { p.LineNum = 3301; }), SCANMETHOD_DUPLEX),
     [](ScanParam& p) {
       GreenFilter(p);
       p.LineNum = 3312;
     },
     {},
     nullptr},
    {"GroupedLinesCarryIntoTheHighWord",
     LineGroups,
     FeederPage(With(Gray(),
                     [](ScanParam& p) {
                       p.Length = 65535;
                       p.LineNum = 65535;
                     }),
                SCANMETHOD_DUPLEX),
     [](ScanParam& p) {
       GreenFilter(p);
       p.LineNum = 0;
       p.HiWordLineNum = 1;
     },
     {},
     nullptr},
    {"AHardFeederLengthLimitsHighResolutions",
     [](ProbeScanner& s, sim::Fl5180Engine& engine) {
       s.InquiryData.ASICShadingTableType = 0x80;
       engine.loadFeederPattern(2);
     },
     FeederPage(With(Gray(600),
                     [](ScanParam& p) {
                       p.Length = 5000;
                       p.LineNum = 10000;
                     })),
     [](ScanParam& p) {
       GreenFilter(p);
       p.Length = 4200;
       p.LineNum = 8400;
     },
     {},
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(SetScanParameter, Derivation, ::testing::ValuesIn(kDerivations),
                         [](const ::testing::TestParamInfo<DerivationRow>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------

TEST_F(ScanParameterTest, AcceptedRequestOpensTheJobOnceAndIsKeptAsGiven) {
  ScanParam request = With(Gray(), [](ScanParam& p) {
    p.ScanSpeed = 3;
    p.Contrast = -5;
  });
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_EQ(probe->jobsOpened, 1);
  EXPECT_EQ(Differences(request, probe->Plan().AP.ScanParam), "");
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_EQ(probe->jobsOpened, 1) << "the open job is kept";
  EXPECT_TRUE(Logged("CScanner::Set_Scan_Parameter = TRUE"));
  EXPECT_TRUE(Logged("Set_Scan_Parameter.b3passDuplex = 0"));
  EXPECT_TRUE(Logged("Set_Scan_Parameter.change pFWparam->ColorFilter = 2"));
  EXPECT_TRUE(Blocks().empty()) << "a flatbed request asks nothing of the device here";
}

TEST_F(ScanParameterTest, AFeederRequestChecksThePaperWithOneMediaCheck) {
  ScanParam request = Feeder(Gray());
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_EQ(Blocks(), (std::vector<Bytes>{kMediaCheckBlock}));
}

TEST_F(ScanParameterTest, AFeederRequestReadsTheAccessoryStatusFirstWhereTheDeviceWantsIt) {
  probe->InquiryData.AbilityEx4 |= 0x80;
  ScanParam request = Feeder(Gray(), SCANMETHOD_REAR);
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_EQ(Blocks(), (std::vector<Bytes>{kReadAccessoriesBlock, kMediaCheckBlock}));
}

TEST_F(ScanParameterTest, ModelsWithTheTwoByteMediaCheckAskForTwoBytes) {
  // The simulated engine answers one byte only: a scripted transport stands in.
  ScriptedIo script;
  script.answers.push_back({1, 0});
  CIoObject* bound = probe->pScannerIO;
  probe->pScannerIO = &script;
  probe->m_Flags.bMediaCheckRead2Bytes = 1;
  ScanParam request = Feeder(Gray());
  EXPECT_TRUE(SetScanParameter(&request));
  probe->pScannerIO = bound;
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(Bytes(script.calls[0].block.begin(), script.calls[0].block.begin() + 6), (Bytes{0x08, 0, 0, 0, 0x02, 0}));
  EXPECT_EQ(script.calls[0].readLength, 2u);
}

TEST_F(ScanParameterTest, TheAccessoryOfScanMethod2IsAskedThroughTheObject) {
  ScanParam request = With(Gray(), [](ScanParam& p) { p.ScanMethod = SCANMETHOD_ACCESSORY; });
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(ScanParameterTest, WhileTheReadingThreadWorksARequestIsLeftAloneAndAnswersTrue) {
  ScanParam first = Gray();
  ASSERT_TRUE(SetScanParameter(&first));
  const ScanParam device = probe->Plan().FW.ScanParam;
  probe->bInDriverJobState = 1;
  const int lampReads = probe->lampReads;
  ScanParam other = Gray(600);
  EXPECT_TRUE(SetScanParameter(&other));
  EXPECT_EQ(Differences(first, probe->Plan().AP.ScanParam), "");
  EXPECT_EQ(Differences(device, probe->Plan().FW.ScanParam), "");
  EXPECT_EQ(probe->lampReads, lampReads) << "nothing is asked";
  EXPECT_TRUE(Blocks().empty());
  EXPECT_TRUE(
      Logged("Set_Scan_Parameter -- InJobState, just return, bInDriverJobState=1, bInAPJobState=1, return TRUE"));
}

TEST_F(ScanParameterTest, APageTheReaderHasAlreadyReadKeepsItsParameters) {
  ScanParam first = Gray();
  ASSERT_TRUE(SetScanParameter(&first));
  probe->APPage() = 0;
  probe->StagesSetUp().ioPage = 1;
  ScanParam other = Gray(600);
  EXPECT_TRUE(SetScanParameter(&other));
  EXPECT_EQ(+probe->Plan().AP.ScanParam.Xres, 300);
  // Between pages the reader has not read yet a new request is taken.
  probe->StagesSetUp().ioPage = 0;
  EXPECT_TRUE(SetScanParameter(&other));
  EXPECT_EQ(+probe->Plan().AP.ScanParam.Xres, 600);
}

TEST_F(ScanParameterTest, TheRearSideOfADuplexPageKeepsTheFrontsParameters) {
  ScanParam duplex = Feeder(Gray(), SCANMETHOD_DUPLEX);
  ASSERT_TRUE(SetScanParameter(&duplex));
  scanner->engine->clearCommandLog();
  probe->APPage() = 1;
  probe->StagesSetUp().ioPage = 1;
  ScanParam rear = Feeder(Gray(600), SCANMETHOD_DUPLEX);
  EXPECT_TRUE(SetScanParameter(&rear));
  EXPECT_EQ(+probe->Plan().AP.ScanParam.Xres, 300);
  EXPECT_TRUE(Blocks().empty());
  EXPECT_TRUE(Logged("Set_Scan_Parameter --- duplex, return TRUE"));
  // Both sides in one read: the rear side's request is a new page's.
  probe->PlanSetUp().AP.ScanParam.ExtScanParam = kExtValid | kExtTransferBoth;
  EXPECT_TRUE(SetScanParameter(&rear));
  EXPECT_EQ(+probe->Plan().AP.ScanParam.Xres, 600);
}

TEST_F(ScanParameterTest, TheParametersChangedMarkFollowsTheComparedFields) {
  ScanParam request = Gray();
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_EQ(probe->Plan().scanVar.bParamChanged, 1u);
  probe->EndPage();  // the page took them
  // Fields the device's window does not change by: no mark.
  ScanParam same = With(request, [](ScanParam& p) {
    p.Top = 30;
    p.RGain = 7;
    p.byTotalPages = 2;
  });
  ASSERT_TRUE(SetScanParameter(&same));
  EXPECT_EQ(probe->Plan().scanVar.bParamChanged, 0u);
  const std::function<void(ScanParam&)> changes[] = {
      [](ScanParam& p) { p.BitsPerPixel = 4; },
      [](ScanParam& p) { p.ColorFilter = 1; },
      [](ScanParam& p) { p.Invert = 1; },
      [](ScanParam& p) { p.Left = 8; },
      [](ScanParam& p) { Line(p, 1200); },
      [](ScanParam& p) { p.Width = 2000; },
      [](ScanParam& p) {
        p.ScanMode = SCANMODE_COLOR;
        p.BitsPerPixel = 24;
      },
      [](ScanParam& p) { p.Xres = 200; },
      [](ScanParam& p) { p.YRes = 200; },
      [](ScanParam& p) { p.Contrast = 1; },
      [](ScanParam& p) { p.Brightness = 1; },
      [](ScanParam& p) { p.Highlight = 1; },
      [](ScanParam& p) { p.Shadow = 1; },
      [](ScanParam& p) { p.ScanMethod = SCANMETHOD_ACCESSORY; },
  };
  for (const auto& change : changes) {
    ASSERT_TRUE(SetScanParameter(&same));
    probe->EndPage();
    ScanParam changed = With(same, change);
    ASSERT_TRUE(SetScanParameter(&changed));
    EXPECT_EQ(probe->Plan().scanVar.bParamChanged, 1u) << Differences(same, changed);
  }
}

TEST_F(ScanParameterTest, AnAcceptedRequestClearsTheCancelAndTheWorkBuffersOfThePreviousOne) {
  ScanParam scaled = Gray(50);
  ASSERT_TRUE(SetScanParameter(&scaled));
  ASSERT_NE(probe->Plan().historyFront, nullptr);
  probe->StagesSetUp().cancel = 1;
  ScanParam plain = Gray();
  ASSERT_TRUE(SetScanParameter(&plain));
  EXPECT_EQ(probe->Stages().cancel.load(), 0u);
  EXPECT_EQ(probe->Plan().historyFront, nullptr);
  EXPECT_EQ(probe->Plan().scanVar.bResize, 0u);
  EXPECT_EQ(probe->Plan().scaleVar.lXRate, 0) << "the scaling of the previous request is gone";
}

TEST_F(ScanParameterTest, ADuplexScanThatIsScaledKeepsAHistoryForEachSide) {
  ScanParam request = Feeder(Gray(50), SCANMETHOD_DUPLEX);
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_NE(probe->Plan().historyFront, nullptr);
  EXPECT_NE(probe->Plan().historyRear, nullptr);
}

// ---------------------------------------------------------------------------------------

TEST_F(ScanParameterTest, SpeedMode0TransfersYCbCrOnlyWhereTheDeviceCan) {
  struct Row {
    BYTE abilityEx7;
    BYTE mode;
    DWORD ycc;
  };
  for (const Row row : {Row{0x00, 0, 0}, Row{0x40, 0, 1}, Row{0x40, 1, 0}, Row{0x40, 2, 0}}) {
    probe->InquiryData.AbilityEx7 = row.abilityEx7;
    EXPECT_TRUE(SetSpeedMode(row.mode));
    EXPECT_EQ(probe->Plan().scanVar.bYCC, row.ycc) << int{row.abilityEx7} << " mode " << int{row.mode};
  }
  EXPECT_TRUE(Logged("CScanner::Set_Speed_Mode, bYCC = 1"));
  EXPECT_TRUE(Blocks().empty());
}

TEST_F(ScanParameterTest, YCbCrTransferOfTheSpeedModeTurnsAColourScanIntoYCbCr) {
  probe->InquiryData.AbilityEx7 |= 0x40;
  ASSERT_TRUE(SetSpeedMode(0));
  ScanParam colour = With(Gray(), [](ScanParam& p) {
    p.ScanMode = SCANMODE_COLOR;
    p.BitsPerPixel = 24;
  });
  ASSERT_TRUE(SetScanParameter(&colour));
  EXPECT_EQ(+probe->Plan().FW.ScanParam.ScanMode, SCANMODE_YCBCR);
  EXPECT_EQ(probe->Plan().scanVar.bYCC, 1u);
  // Below the lowest resolution the device's YCbCr does not survive.
  ScanParam low = With(colour, [](ScanParam& p) {
    ScaledTo(p, 50);
    p.PixelNum = 400;
    p.LineNum = 550;
  });
  ASSERT_TRUE(SetScanParameter(&low));
  EXPECT_EQ(probe->Plan().scanVar.bYCC, 0u);
  EXPECT_EQ(+probe->Plan().FW.ScanParam.ScanMode, SCANMODE_COLOR);
}

TEST_F(ScanParameterTest, AConcernAreaIsKeptForAKnownSensorAndRefusedForAnother) {
  ASSERT_EQ(+probe->InquiryData.UltrasonicSensorCount, 1);
  ASSERT_EQ(probe->Settings().concernAreaCount, 1u);
  // Sensor 0, two areas.
  std::array<WORD, 10> record = {0, 2, 100, 0, 200, 0, 300, 0, 400, 0};
  ASSERT_TRUE(SendUltraSonicConcernArea(record.data()));
  EXPECT_EQ(std::memcmp(probe->Settings().concernArea.get(), record.data(), 8), 0) << "the record's first 8 bytes";

  std::array<WORD, 6> other = {1, 1, 5, 0, 6, 0};
  EXPECT_FALSE(SendUltraSonicConcernArea(other.data()));
  EXPECT_EQ(gErrorCode.load(), 116u);
  EXPECT_TRUE(Logged("**** INVALID ultrasonic sensor index (1) !!! *****, just return"));
  EXPECT_EQ(std::memcmp(probe->Settings().concernArea.get(), record.data(), 8), 0) << "the kept area stays";
  EXPECT_FALSE(SendUltraSonicConcernArea(nullptr));
  EXPECT_TRUE(Blocks().empty()) << "the areas go to the device with the page";
}

TEST_F(ScanParameterTest, AConcernAreaRecordWithoutAreasIsReadNoFurtherThanItsHeader) {
  // Sensor 0, no areas: the record ends after its four bytes, whatever follows them.
  std::array<WORD, 4> record = {0, 0, 0xABCD, 0xABCD};
  std::memset(probe->Settings().concernArea.get(), 0xEE, 8);
  EXPECT_TRUE(SendUltraSonicConcernArea(record.data()));
  const std::array<BYTE, 8> expected = {};
  EXPECT_EQ(std::memcmp(probe->Settings().concernArea.get(), expected.data(), 8), 0);
}

TEST_F(ScanParameterTest, TheScalingIsLogged) {
  ScanParam request = Gray(50);
  ASSERT_TRUE(SetScanParameter(&request));
  EXPECT_TRUE(Logged("ScaleAPparamToFWparam.dXRate = 1.500000, lXRate = 1536"));
  EXPECT_TRUE(Logged("scaleVar.dwDesPix = 400"));
  EXPECT_TRUE(Logged("scaleVar.dwDesLine = 550"));
  EXPECT_TRUE(Logged("scaleVar.dwSrcPix = 600"));
  EXPECT_TRUE(Logged("scaleVar.dwSrcLine = 825"));
}

}  // namespace
}  // namespace devcoretest
