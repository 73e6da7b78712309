// The scan plan on its own, without a scanner object or device: from a request and the
// device's inquiry data it works out the device's parameters (line widened to the pixel
// bound or cut to the device's width, gray scans the library binarises, line groups, the
// hard length, pages and batch reading) and the library's scaling, and refuses requests it
// cannot take. The expected figures are worked by hand from the request.
#include <cstring>

#include <gtest/gtest.h>

#include "devcore/scanner/ScanPlan.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"

namespace {

// A field of the packed parameter record by value (a reference to it would be misaligned).
template <class T>
T Value(T field) {
  return field;
}

class ScanPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No model with rules of its own.
    savedDevice = pSelectedDevice;
    std::memset(&pSelectedDevice, 0, sizeof pSelectedDevice);
    inquiry.LineartPixelBound = 32;
    inquiry.HalftonePixelBound = 32;
    inquiry.ErrorDiffusionPixelBound = 32;
    inquiry.GrayPixelBound = 4;
    inquiry.ColorPixelBound = 8;
    inquiry.AbilityEx3 = 0x80;  // no green filter put on one-channel modes
    inquiry.FlatbedMaxWidth = 2550;
    inquiry.FlatbedMaxLength = 3300;
    inquiry.ADFMaxWidth = 2550;
    inquiry.ADFMaxLength = 4200;
  }
  void TearDown() override { pSelectedDevice = savedDevice; }

  // A request of width x length in 1/300 inch at resolution dpi.
  static ScanParam Request(BYTE mode, BYTE bits, WORD dpi, WORD width, WORD length, BYTE method = 0) {
    ScanParam p{};
    p.ScanMode = mode;
    p.BitsPerPixel = bits;
    p.ScanMethod = method;
    p.Xres = dpi;
    p.YRes = dpi;
    p.Width = width;
    p.Length = length;
    p.PixelNum = static_cast<WORD>(DWORD{width} * dpi / 300);
    p.LineNum = static_cast<WORD>(DWORD{length} * dpi / 300);
    return p;
  }
  // Plans a request as Set_Scan_Parameter does after the device's checks.
  void Plan(const ScanParam& request) {
    plan.StartRequest(request);
    plan.CheckScanFields(request);
    plan.TakeScanRequest(request);
    plan.DeriveDeviceParameters();
    plan.FinishDeviceParameters(1);
  }
  const ScanParam& Ap() const { return plan.State().AP.ScanParam; }
  const ScanParam& Fw() const { return plan.State().FW.ScanParam; }
  const ScanVar& Var() const { return plan.State().scanVar; }
  const ScaleVar& Scale() const { return plan.State().scaleVar; }

  ::InquiryData inquiry{};
  MachineFlags flags;
  ScanPlan plan{inquiry, flags};
  DevInfoEx savedDevice{};
};

TEST_F(ScanPlanTest, AColourRequestOnTheBoundGoesToTheDeviceAsAsked) {
  Plan(Request(SCANMODE_COLOR, 24, 200, 1500, 1500));  // 1000 x 1000 pixels
  EXPECT_EQ(Value(Fw().PixelNum), 1000);
  EXPECT_EQ(Value(Fw().Width), 1500);
  EXPECT_EQ(Value(Fw().LineNum), 1000);
  EXPECT_EQ(Value(Fw().ScanMode), SCANMODE_COLOR);
  EXPECT_EQ(Var().wPixelBoundary, 8);
  EXPECT_EQ(Var().bResize, 0u);
  EXPECT_EQ(Var().dwFWLineNum, 1000u);
  EXPECT_EQ(plan.State().historyFront, nullptr);
}

TEST_F(ScanPlanTest, ALineOffTheBoundIsWidenedAndTheExtraPixelsMarkedForDiscard) {
  ScanParam request = Request(SCANMODE_COLOR, 24, 100, 303, 300);
  ASSERT_EQ(Value(request.PixelNum), 101);
  Plan(request);
  // The next multiple of 8 above 101 is 104 pixels: 312 at 300 dpi.
  EXPECT_EQ(Value(Fw().PixelNum), 104);
  EXPECT_EQ(Value(Fw().Width), 312);
  EXPECT_EQ(Value(Ap().PixelNum), 101);
  const ModePixelBound& bound = plan.State().modeBound[SCANMODE_COLOR];
  EXPECT_EQ(bound.bDiscard, 1);
  EXPECT_EQ(bound.dwAPPixelNum, 101u);
  EXPECT_EQ(Var().bResize, 0u);
}

// The window of a widened line is as wide as the line, on every side of every job. The fronts
// of a U-shaped feeder lose the added pixels on the left, where the device adds what the line
// has beyond the window's own pixels (its width at its resolution): there the window stays as
// wide as the line while its own pixels reach the application's last one and what lies left
// of them fills whole bytes (line art) or pairs (the device's YCbCr). Only where it does not
// is the window the narrowest that holds the application's pixels, widened until that holds.
TEST_F(ScanPlanTest, AWidenedWindowIsAsWideAsTheLineUnlessAUShapedFrontWouldNotShowTheApplicationsPixels) {
  const struct {
    const char* name;
    bool uShape;
    BYTE method;
    BYTE mode;
    WORD dpi;
    WORD pixels;
    WORD width;        // as the application gives it
    WORD linePixels;   // the device's line
    WORD deviceWidth;  // the window's width sent
  } rows[] = {
      {"flatbed", true, SCANMETHOD_FLATBED, SCANMODE_COLOR, 100, 101, 303, 104, 312},
      {"straight feeder", false, SCANMETHOD_ADF, SCANMODE_COLOR, 100, 101, 303, 104, 312},
      {"straight feeder, both sides", false, SCANMETHOD_DUPLEX, SCANMODE_COLOR, 100, 101, 303, 104, 312},
      {"rear side only", true, SCANMETHOD_REAR, SCANMODE_COLOR, 100, 101, 303, 104, 312},
      // 312 / 300 inch at 100 dpi is the line's 104 pixels: nothing is added on the left.
      {"U-shaped feeder", true, SCANMETHOD_ADF, SCANMODE_COLOR, 100, 101, 303, 104, 312},
      {"U-shaped feeder, both sides", true, SCANMETHOD_DUPLEX, SCANMODE_COLOR, 100, 101, 303, 104, 312},
      {"U-shaped feeder, a width apart from the pixels", true, SCANMETHOD_ADF, SCANMODE_COLOR, 100, 101, 330, 104, 312},
      {"U-shaped feeder, a narrower width", true, SCANMETHOD_ADF, SCANMODE_COLOR, 100, 101, 276, 104, 312},
      {"U-shaped feeder at 600 dpi", true, SCANMETHOD_DUPLEX, SCANMODE_COLOR, 600, 1001, 501, 1008, 504},
      {"flatbed at 600 dpi", true, SCANMETHOD_FLATBED, SCANMODE_COLOR, 600, 1001, 501, 1008, 504},
      // 1008 pixels at 500 dpi: 604 / 300 inch holds 1006, two are added on the left.
      {"U-shaped feeder at 500 dpi", true, SCANMETHOD_ADF, SCANMODE_COLOR, 500, 1004, 603, 1008, 604},
      {"U-shaped feeder, YCbCr from the device", true, SCANMETHOD_ADF, SCANMODE_YCBCR, 500, 1004, 603, 1008, 604},
      // 604 holds 1006 of 1007 pixels: 605 holds 1008, the whole line.
      {"U-shaped feeder, the line's own width short of the pixels", true, SCANMETHOD_ADF, SCANMODE_COLOR, 500, 1007,
       605, 1008, 605},
      {"flatbed, the line's own width short of the pixels", true, SCANMETHOD_FLATBED, SCANMODE_COLOR, 500, 1007, 605,
       1008, 604},
      // 1056 pixels of line art at 500 dpi: 633 / 300 inch holds 1055 and leaves one bit on
      // the left; 620 holds 1033, which leaves 23; 624 holds 1040 and leaves two bytes.
      {"U-shaped feeder, line art at 500 dpi", true, SCANMETHOD_ADF, SCANMODE_LINEART, 500, 1032, 620, 1056, 624},
      {"flatbed, line art at 500 dpi", true, SCANMETHOD_FLATBED, SCANMODE_LINEART, 500, 1032, 620, 1056, 633},
      {"U-shaped feeder, line art at 300 dpi", true, SCANMETHOD_ADF, SCANMODE_LINEART, 300, 1000, 1000, 1024, 1024},
      // 1056 pixels of 4-bit gray at 500 dpi: 633 leaves one pixel, half a byte, on the left;
      // 630 holds 1050 and leaves six.
      {"U-shaped feeder, 4-bit gray at 500 dpi", true, SCANMETHOD_ADF, SCANMODE_GRAY, 500, 1050, 630, 1056, 630},
      {"flatbed, 4-bit gray at 500 dpi", true, SCANMETHOD_FLATBED, SCANMODE_GRAY, 500, 1050, 630, 1056, 633},
      // 1016 pixels at 500 dpi: 609 holds 1015 and leaves one pixel, half a pair, on the left;
      // 610 holds the whole line.
      {"U-shaped feeder, YCbCr from the device, half a pair", true, SCANMETHOD_ADF, SCANMODE_YCBCR, 500, 1014, 609,
       1016, 610},
      {"U-shaped feeder, YCbCr made by the library", true, SCANMETHOD_ADF, SCANMODE_YCBCR, 500, 1013, 609, 1016, 609},
  };
  inquiry.AbilityEx7 = kAbilityEx7YCbCr;
  inquiry.Gray4BitsPixelBound = 8;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    flags.bUShapeADF = row.uShape ? 1 : 0;
    // Line art of one bit a pixel, gray of four, colour of 24.
    const BYTE bits = row.mode == SCANMODE_LINEART ? 1 : row.mode == SCANMODE_GRAY ? 4 : 24;
    ScanParam request = Request(row.mode, bits, row.dpi, row.width, 300, row.method);
    request.PixelNum = row.pixels;
    if (row.mode == SCANMODE_LINEART) plan.ReduceApplicationBound(SCANMODE_LINEART, 8);
    Plan(request);
    EXPECT_EQ(Value(Fw().PixelNum), row.linePixels);
    EXPECT_EQ(Value(Fw().Width), row.deviceWidth);
    EXPECT_EQ(plan.State().modeBound[row.mode].dwAPPixelNum, row.pixels);
    EXPECT_EQ(Var().bResize, 0u);
  }
}

// A JPEG front of a U-shaped feeder whose Width holds fewer pixels than its PixelNum keeps
// the window asked: the library cannot cut a compressed line, so nothing is widened for it.
TEST_F(ScanPlanTest, AJpegFrontWhoseWidthIsShortOfItsPixelsKeepsItsWindow) {
  flags.bUShapeADF = 1;
  ScanParam jpeg = Request(SCANMODE_FIRST_JPEG, 24, 100, 552, 300, SCANMETHOD_ADF);
  jpeg.PixelNum = 192;  // 552 / 300 inch at 100 dpi holds 184
  Plan(jpeg);
  EXPECT_EQ(Value(Fw().Width), 552);
  EXPECT_EQ(Value(Fw().PixelNum), 192);
}

TEST_F(ScanPlanTest, AWidenedLineWiderThanTheDeviceIsCutToItAndScaled) {
  inquiry.FlatbedMaxWidth = 310;
  Plan(Request(SCANMODE_COLOR, 24, 100, 303, 300));
  // 310 / 300 inch at 100 dpi is 103 pixels, 96 on the colour bound of 8.
  EXPECT_EQ(Value(Fw().Width), 310);
  EXPECT_EQ(Value(Fw().PixelNum), 96);
  EXPECT_EQ(Var().bResize, 1u);
  EXPECT_EQ(Var().bInterpolation, 1u);
  EXPECT_EQ(plan.State().modeBound[SCANMODE_COLOR].bDiscard, 0) << "the scaling delivers the width itself";
  EXPECT_EQ(Scale().dwSrcPix, 96u);
  EXPECT_EQ(Scale().dwDesPix, 101u);
  EXPECT_EQ(Scale().dwSrcBytesPerLine, 288u);
  EXPECT_EQ(Scale().dwDesBytesPerLine, 303u);
  // At the same resolutions the picture keeps its size: the pixels the device's width lacks
  // are made up at the edge.
  EXPECT_DOUBLE_EQ(Scale().dXRate, 1.0);
  EXPECT_DOUBLE_EQ(Scale().dYRate, 1.0);
  EXPECT_EQ(Scale().lXRate, 1024);
  ASSERT_NE(plan.State().historyFront, nullptr) << "the resize stage's history";
  EXPECT_EQ(plan.State().historyRear, nullptr) << "a one-sided scan";
}

TEST_F(ScanPlanTest, AWindowScannedAtAnotherResolutionDownOnlyIsScannedOverItsWholeLength) {
  // A model that scans halftone at the next of its resolution steps: 150 x 100 asked is
  // scanned at 150 x 150.
  pSelectedDevice.Info.LinkIds.USB.wVendorId = kEngineMakerVendorId;
  pSelectedDevice.Info.LinkIds.USB.wProductId = 0x112D;
  pSelectedDevice.Info.LinkType = LINK_USB;
  ScanParam request = Request(SCANMODE_HALFTONE, 1, 150, 2048, 3300);  // 1024 pixels
  request.YRes = 100;
  request.LineNum = 1100;
  Plan(request);
  EXPECT_EQ(Value(Fw().Xres), 150);
  EXPECT_EQ(Value(Fw().YRes), 150);
  EXPECT_EQ(Value(Fw().LineNum), 1650) << "11 inches at 150 dpi";
  EXPECT_EQ(Scale().dwSrcLine, 1650u);
  EXPECT_EQ(Scale().dwDesLine, 1100u);
  EXPECT_DOUBLE_EQ(Scale().dXRate, 1.0);
  EXPECT_DOUBLE_EQ(Scale().dYRate, 1.5);
}

TEST_F(ScanPlanTest, AnEnlargedWindowsDeviceLinesReachItsBottomEdge) {
  // A model that scans colour from its feeder at 150 dpi: 600 dpi asked over 301/300 inch (602
  // lines) is scanned over 150 1/2 lines, which must reach the window's last line.
  pSelectedDevice.Info.LinkIds.USB.wVendorId = kEngineMakerVendorId;
  pSelectedDevice.Info.LinkIds.USB.wProductId = 0x2000;
  pSelectedDevice.Info.LinkType = LINK_USB;
  Plan(Request(SCANMODE_COLOR, 24, 600, 600, 301, SCANMETHOD_ADF));
  EXPECT_EQ(Value(Fw().YRes), 150);
  EXPECT_EQ(Value(Ap().LineNum), 602);
  EXPECT_EQ(Value(Fw().LineNum), 151);
  EXPECT_EQ(Var().dwFWLineNum, 151u);
  EXPECT_EQ(Scale().dwSrcLine, 151u);
}

TEST_F(ScanPlanTest, LowLineArtOnEngineType8IsScannedGrayAndBinarisedByTheLibrary) {
  inquiry.ASICShadingTableType = 8;
  Plan(Request(SCANMODE_LINEART, 1, 96, 2400, 600));  // 768 x 192
  EXPECT_EQ(Value(Fw().ScanMode), SCANMODE_GRAY);
  EXPECT_EQ(Value(Fw().BitsPerPixel), 8);
  EXPECT_EQ(Var().bDriverLineart, 1u);
  EXPECT_EQ(Var().bDriverHalftone, 0u);
  EXPECT_EQ(Var().wPixelBoundary, 4) << "the gray bound";
  EXPECT_EQ(Scale().dwSrcBytesPerLine, 768u);
  EXPECT_EQ(Scale().dwDesBytesPerLine, 96u);
  EXPECT_EQ(Scale().lXRate, 1024);
  EXPECT_NE(plan.State().historyFront, nullptr);
  EXPECT_EQ(plan.State().halftoneState, nullptr);
}

TEST_F(ScanPlanTest, HalftoneByTheLibraryKeepsItsStateBuffer) {
  inquiry.ASICShadingTableType = 8;
  Plan(Request(SCANMODE_HALFTONE, 1, 96, 2400, 600));
  EXPECT_EQ(Var().bDriverHalftone, 1u);
  EXPECT_NE(plan.State().halftoneState, nullptr);
  plan.ReleaseScanBuffers();
  EXPECT_EQ(plan.State().halftoneState, nullptr);
  EXPECT_EQ(plan.State().historyFront, nullptr);
}

TEST_F(ScanPlanTest, AResolutionBelowTheDevicesLowestIsScannedAtItAndScaled) {
  const WORD saved = gMinResolution.load();
  gMinResolution = 100;
  Plan(Request(SCANMODE_GRAY, 8, 50, 600, 600));  // 100 x 100 asked
  gMinResolution = saved;
  EXPECT_EQ(Value(Fw().Xres), 100);
  EXPECT_EQ(Value(Fw().PixelNum), 200);
  EXPECT_EQ(Value(Fw().LineNum), 200);
  EXPECT_EQ(Var().bResize, 1u);
  EXPECT_DOUBLE_EQ(Scale().dXRate, 2.0);
  EXPECT_EQ(Scale().lYRate, 2048);
}

TEST_F(ScanPlanTest, InterleavedDuplexLinesComeInWholeGroups) {
  inquiry.InterlaceLineNumber = 16;
  inquiry.AbilityEx5 = 0x04;
  Plan(Request(SCANMODE_COLOR, 24, 100, 800, 300, SCANMETHOD_DUPLEX));  // 100 lines
  EXPECT_EQ(Value(Fw().LineNum), 112);
  EXPECT_EQ(Value(Ap().LineNum), 100);
}

TEST_F(ScanPlanTest, AHighResolutionFeederScanStopsAtTheEnginesHardLength) {
  inquiry.ASICShadingTableType = 0x80;
  inquiry.ADFHardMaxLength = 6000;
  Plan(Request(SCANMODE_GRAY, 8, 600, 300, 9000, SCANMETHOD_ADF));
  EXPECT_EQ(Value(Fw().Length), 6000);
  EXPECT_EQ(Value(Fw().LineNum), 12000);
  EXPECT_EQ(Var().dwFWLineNum, 12000u);
}

TEST_F(ScanPlanTest, TheDevicesPagesAndBatchReading) {
  struct Row {
    const char* name;
    BYTE method;
    BYTE pages;
    BYTE batch;
    DWORD MachineFlags::*flag;
    BYTE expectedPages;
    BYTE expectedBatch;
  };
  const Row rows[] = {
      {"a feeder page at a time", SCANMETHOD_ADF, 0, 0, nullptr, 1, 0},
      {"the feeder read in a batch", SCANMETHOD_ADF, 0, 1, nullptr, 0, 1},
      {"a model that never reads ahead", SCANMETHOD_ADF, 0, 1, &MachineFlags::bForceNoBatchScan, 0, 0},
      {"a model that always scans by page", SCANMETHOD_ADF, 0, 1, &MachineFlags::bAlwaysPageScan, 1, 0},
      {"duplex sides counted in pairs", SCANMETHOD_DUPLEX, 3, 1, nullptr, 4, 1},
      {"255 duplex sides stay 255", SCANMETHOD_DUPLEX, 255, 1, nullptr, 255, 1},
      {"the flatbed has no pages", SCANMETHOD_FLATBED, 5, 1, nullptr, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    flags.Reset();
    if (row.flag != nullptr) flags.*row.flag = 1;
    ScanParam request = Request(SCANMODE_GRAY, 8, 100, 800, 300, row.method);
    request.byTotalPages = row.pages;
    request.EnableBatchScan = row.batch;
    Plan(request);
    EXPECT_EQ(Value(Fw().byTotalPages), row.expectedPages);
    EXPECT_EQ(Value(Fw().EnableBatchScan), row.expectedBatch);
  }
}

TEST_F(ScanPlanTest, AFlatbedRequestLongerThanTheGlassIsCutToIt) {
  Plan(Request(SCANMODE_GRAY, 8, 100, 800, 3600));
  EXPECT_EQ(Value(Fw().Length), 3300);
  EXPECT_EQ(Value(Fw().LineNum), 1100);
}

TEST_F(ScanPlanTest, WithoutTheTrueGrayAbilityOneChannelScansUseTheGreenFilter) {
  inquiry.AbilityEx3 = 0;
  Plan(Request(SCANMODE_GRAY, 8, 100, 800, 300));
  EXPECT_EQ(Value(Fw().ColorFilter), 2);
}

TEST_F(ScanPlanTest, TheRequestsFlagsAndWhetherItChanged) {
  ScanParam request = Request(SCANMODE_GRAY, 8, 100, 800, 300, SCANMETHOD_ADF);
  request.ExtScanParam = kExtValid | kExtScanCommand | kExtContinuous | kExtMultiFeedContinue;
  Plan(request);
  EXPECT_EQ(Var().bADFScan, 1u);
  EXPECT_EQ(Var().bScanCmdFlag, 1u);
  EXPECT_EQ(Var().bContinuousScan, 1u);
  EXPECT_EQ(Var().bMultiFeedContinueReadImage, 1u);
  EXPECT_EQ(Var().bParamChanged, 1u);

  plan.EndPage();
  Plan(request);
  EXPECT_EQ(Var().bParamChanged, 0u) << "the same request again";

  request.ScanMethod = SCANMETHOD_FLATBED;
  Plan(request);
  EXPECT_EQ(Var().bADFScan, 0u);
  EXPECT_EQ(Var().bContinuousScan, 0u) << "continuous feeding is for the feeder only";
  EXPECT_EQ(Var().bParamChanged, 1u);
}

TEST_F(ScanPlanTest, RequestsThePlanCannotTakeAreRefusedWithTheirStatus) {
  struct Row {
    const char* name;
    ScanParam request;
    DWORD status;
  };
  ScanParam noWidth = Request(SCANMODE_GRAY, 8, 100, 800, 300);
  noWidth.Width = 0;
  ScanParam unusedMode = Request(SCANMODE_UNUSED, 8, 100, 800, 300);
  ScanParam offBound = Request(SCANMODE_LINEART, 1, 100, 300, 300);  // 100 pixels, bound 32
  ScanParam oddGray4 = Request(SCANMODE_GRAY, 4, 500, 605, 300);
  oddGray4.PixelNum = 1007;
  const Row rows[] = {
      {"no width", noWidth, STATUS_INVALID_PARAMETER},
      {"mode 5", unusedMode, STATUS_INVALID_PARAMETER},
      {"line art off its bound", offBound, 151},
      {"4-bit gray whose line ends inside a byte", oddGray4, 151},
      // Gray comes from the device at 8 bits a pixel, or at 4 where it has a 4-bit bound.
      {"2-bit gray", Request(SCANMODE_GRAY, 2, 100, 1200, 300), 151},
      {"16-bit gray", Request(SCANMODE_GRAY, 16, 100, 1200, 300), 151},
  };
  inquiry.Gray4BitsPixelBound = 8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      plan.CheckScanFields(row.request);
      ADD_FAILURE() << "taken";
    } catch (const ScanError& e) {
      EXPECT_EQ(e.Status(), row.status);
    }
  }
}

TEST_F(ScanPlanTest, GrayLinesOfWholeBytesAreTakenAtAnyPixelCount) {
  inquiry.Gray4BitsPixelBound = 8;
  ScanParam even = Request(SCANMODE_GRAY, 4, 500, 605, 300);
  even.PixelNum = 1006;  // off the device's bound of 8: the library widens it
  ScanParam odd = Request(SCANMODE_GRAY, 8, 500, 605, 300);
  odd.PixelNum = 1007;
  EXPECT_NO_THROW(plan.CheckScanFields(even));
  EXPECT_NO_THROW(plan.CheckScanFields(odd));
}

// 4-bit gray only from a device with a 4-bit pixel bound; a family whose window has no depth
// says it scans none.
TEST_F(ScanPlanTest, FourBitGrayIsTakenOnlyFromADeviceThatScansIt) {
  const ScanParam gray4 = Request(SCANMODE_GRAY, 4, 100, 1200, 300);
  EXPECT_THROW(plan.CheckScanFields(gray4), ScanError) << "no 4-bit bound";
  inquiry.Gray4BitsPixelBound = 8;
  EXPECT_NO_THROW(plan.CheckScanFields(gray4));
  EXPECT_NO_THROW(ScanPlan::CheckGrayDepth(gray4, true));
  EXPECT_THROW(ScanPlan::CheckGrayDepth(gray4, false), ScanError);
  EXPECT_NO_THROW(ScanPlan::CheckGrayDepth(Request(SCANMODE_GRAY, 8, 100, 1200, 300), false));
}

// The resize stage takes samples of a byte: a plan that would put 4-bit gray through it says
// so, one the device scans as asked does not; 8-bit gray goes through it either way.
TEST_F(ScanPlanTest, FourBitGrayThroughTheResizeStageIsTold) {
  inquiry.Gray4BitsPixelBound = 8;
  const struct {
    const char* name;
    BYTE bits;
    WORD dpi;
    bool packedThroughResize;
  } rows[] = {
      {"4 bits at 100 dpi", 4, 100, false},
      {"4 bits at 50 dpi, below the least resolution", 4, 50, true},
      {"8 bits at 50 dpi", 8, 50, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Plan(Request(SCANMODE_GRAY, row.bits, row.dpi, 1200, 300));
    EXPECT_EQ(plan.ResizesPackedGray(), row.packedThroughResize);
  }
}

TEST_F(ScanPlanTest, LineArtOnTheApplicationsReducedBoundIsTaken) {
  const BYTE deviceBounds[kScanModeCount] = {32};  // line art only
  plan.SetModeBounds(deviceBounds);
  plan.ReduceApplicationBound(SCANMODE_LINEART, 4);
  EXPECT_NO_THROW(plan.CheckScanFields(Request(SCANMODE_LINEART, 1, 100, 300, 300)));
}

TEST_F(ScanPlanTest, TheYCbCrCoefficientsAreTheStandardOnesAndTheirFixedPointIsCutTowardZero) {
  plan.ResetYCbCr();
  // Worked by hand: 0.2989 x 1024 = 306.07, -0.4183 x 1024 = -428.34, -0.0816 x 1024 = -83.56.
  const double ycbcr[9] = {0.2989, 0.5866, 0.1145, 0.5, -0.4183, -0.0816, -0.1687, -0.3312, 0.5};
  const LONG fixed[9] = {306, 600, 117, 512, -428, -83, -172, -339, 512};
  for (std::size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(plan.State().ycbcr[i], ycbcr[i]);
    EXPECT_EQ(plan.State().ycbcrFixed[i], fixed[i]);
  }
}

}  // namespace
