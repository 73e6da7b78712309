// The models by their role in the derivation of the scan parameters and gamma curves.
#include "devcore/transport/ScanModel.h"

#include <span>
#include <string_view>

#include "devcore/os/DebugLog.h"
#include "devcore/os/FixedText.h"
#include "platform/os/base/Text.h"

namespace {

// The engine maker's model of the third role below, named by its model name.
constexpr const char* kColour150ModelNames[] = {"KS-2150"};

// The lists down to kHalftoneStepModels choose the scale rule and the two after them the gamma
// curves. The lookups are independent, so a model that needs both stands in two lists, as 0x5A20
// does here and in kProductCurveModels.
constexpr UsbIds kFilteredBinaryModels[] = {{kProductVendorId, kProductProductId}, {kProductVendorId, 0x5A20}};
constexpr UsbIds kNoDeviceFilterModels[] = {{kProductVendorId, 0x5A22}, {kProductVendorId, 0x5A23}};
constexpr UsbIds kBinaryByDriverModels[] = {
    {kEngineMakerVendorId, 0x1119}, {kEngineMakerVendorId, 0x111A}, {kEngineMakerVendorId, 0x111B}, {0x4C11, 0x2200}};
constexpr UsbIds kColour150Models[] = {{kEngineMakerVendorId, 0x1121}, {0x1A2B, 0x0101}};
constexpr UsbIds kResolutionStepModels[] = {
    {kEngineMakerVendorId, 0x2000}, {kEngineMakerVendorId, 0x2001}, {kEngineMakerVendorId, 0x2002}};
constexpr UsbIds kHalftoneStepModels[] = {{kEngineMakerVendorId, 0x112D}};

constexpr UsbIds kProductCurveModels[] = {{kProductVendorId, kProductProductId}, {kProductVendorId, 0x5A20}};
constexpr UsbIds kOwnCurveModels[] = {{kProductVendorId, 0x5A22}, {kProductVendorId, 0x5A23}};

// The device's USB ids; none for other links.
UsbIds IdsOf(const DevInfoEx& device) {
  // LinkIds is read as USB ids only for these two link types. A record of another link gets the
  // pair 0, 0, so whatever it keeps there is not compared as a vendor and product id.
  if (device.Info.LinkType != LINK_USB && device.Info.LinkType != LINK_USB_AND_SCSI) return {0, 0};
  return {device.Info.LinkIds.USB.wVendorId, device.Info.LinkIds.USB.wProductId};
}

bool IsOneOf(std::span<const UsbIds> models, const DevInfoEx& device) {
  const UsbIds ids = IdsOf(device);
  for (const UsbIds& model : models)
    if (model.VID == ids.VID && model.PID == ids.PID) return true;
  return false;
}

bool IsNamed(std::span<const char* const> names, const DevInfoEx& device) {
  // The match uses the record's model text and no ids, so it can also find a model on a SCSI link,
  // where IdsOf gives 0, 0.
  const std::string_view model = FixedText(device.Info.szModelName, sizeof device.Info.szModelName);
  for (const char* name : names)
    if (plat::iequals(model, name)) return true;
  return false;
}

}  // namespace

ScaleRule ScaleRuleOf(const DevInfoEx& device) {
  // The first match wins, so the order matters for a device that fits two tests. One named KS-2150
  // with the engine maker's id 0x1119 gets BinaryByDriver, because that list is asked before the
  // name.
  if (IsOneOf(kFilteredBinaryModels, device)) return ScaleRule::FilteredBinary;
  if (IsOneOf(kNoDeviceFilterModels, device)) return ScaleRule::NoDeviceFilter;
  if (IsOneOf(kBinaryByDriverModels, device)) return ScaleRule::BinaryByDriver;
  if (IsNamed(kColour150ModelNames, device) || IsOneOf(kColour150Models, device)) return ScaleRule::Colour150;
  if (IsOneOf(kResolutionStepModels, device)) return ScaleRule::ResolutionSteps;
  if (IsOneOf(kHalftoneStepModels, device)) return ScaleRule::HalftoneSteps;
  return ScaleRule::None;
}

GammaCurves GammaCurvesOf(const DevInfoEx& device) {
  // A model in neither list gets None, whatever its scale rule is.
  if (IsOneOf(kProductCurveModels, device)) return GammaCurves::Product;
  if (IsOneOf(kOwnCurveModels, device)) return GammaCurves::OwnForAllFront;
  return GammaCurves::None;
}

void LogScanParamFields(const ScanParam& p, const char* prefix, DWORD level) {
  // Widening each value to 64 bits lets one format serve fields of different sizes. Names are
  // padded to 15 characters to line up the equals signs, which is why some labels are shorter than
  // their members.
  auto field = [&](const char* name, LONGLONG value) {
    DebugPrint(pDebugLog, level, "%s%-15s=%I64d", prefix, name, value);
  };
  field("Left", p.Left);
  field("Top", p.Top);
  field("Width", p.Width);
  // This is the low half only. LengthOf joins it with HiWordLength, logged further down: a high
  // word of 1 and a low word of 4464 mean 65536 + 4464 = 70000. LineNum and HiWordLineNum pair up
  // in the same way.
  field("Length", p.Length);
  field("PixelNum", p.PixelNum);
  field("LineNum", p.LineNum);
  field("ScanMode", p.ScanMode);
  field("ScanMethod", p.ScanMethod);
  field("BitsPerPixel", p.BitsPerPixel);
  field("ScanSpeed", p.ScanSpeed);
  field("Contrast", p.Contrast);
  field("Brightness", p.Brightness);
  field("HTPatternNo", p.HTPatternNo);
  field("Highlight", p.Highlight);
  field("Shadow", p.Shadow);
  field("ColorFilter", p.ColorFilter);
  field("Invert", p.Invert);
  field("IntelligentMFS", p.IntelligentMultiFeedStyle);
  field("ExtScanParam", p.ExtScanParam);
  field("RExp", p.RExp);
  field("GExp", p.GExp);
  field("BExp", p.BExp);
  field("Xres", p.Xres);
  field("YRes", p.YRes);
  field("RGain", p.RGain);
  field("GGain", p.GGain);
  field("BGain", p.BGain);
  field("lensPosition", p.lensPosition);
  field("BGline", p.BGline);
  field("byTotalPages", p.byTotalPages);
  field("CompressionArg", p.CompressionArg);
  field("HiWordLength", p.HiWordLength);
  field("HiWordLineNum", p.HiWordLineNum);
  field("UltraSonicInt", p.UltraSonicIntension);
  field("ExtScanParam2", p.ExtScanParam2);
  field("EnableBatchScan", p.EnableBatchScan);
  field("wPaperLength", p.wPaperLength);
  field("ExtIndex", p.ExtIndex);
  field("ExtSize", p.ExtSize);
}
