// The per-model configuration of the scanner object: the behaviour flags of the device's
// model group with their report, the inquiry data read under the device lock, the per-mode
// pixel bounds and the fixed corrections of the inquiry data by model.
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "devcore/os/FixedText.h"
#include "devcore/os/Platform.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "devcore/transport/UsbObject.h"
#include "platform/os/base/Text.h"

// Decides how a device is treated from its USB ids and model name, then reads what the device
// reports about itself. SetMachineConfiguration runs the steps: KeyOf builds the key,
// SetModelFlags takes the flags of the first matching group and writes the report, and ReadInquiry
// fills InquiryData under the device lock. SetPixelBounds and the gamma tables then work from the
// data as read, and AdjustInquiry corrects it last, so a correction reaches the later readers of
// InquiryData but not the bounds already set. The flags must come before the steps that consult
// them.
const MachineFlagName kMachineFlagNames[19] = {
    {&MachineFlags::bForceNoBatchScan, "Force No BatchScan"},
    {&MachineFlags::bUShapeADF, "U-Shape ADF scanner"},
    {&MachineFlags::bForceReadAccessories, "Force read accessories"},
    {&MachineFlags::bADFIsOptional, "ADF is optional"},
    {&MachineFlags::bReadBackgroundMaxSize, "ReadBackground Max Size"},
    {&MachineFlags::bReadBackgroundLinePerLine, "Read Background Line Per Line"},
    {&MachineFlags::bBlackBackground, "Device use black background"},
    {&MachineFlags::bWhiteBackground, "Device use white background"},
    {&MachineFlags::bAlwaysPageScan, "ALWAYS_PAGE_SCAN"},
    {&MachineFlags::bMediaCheckRead2Bytes, "MEDIACHECK_READ_2BYTES"},
    {&MachineFlags::b15MDriverBuffer, "15M_DRIVER_BUFFER"},
    {&MachineFlags::bNoReadCaliFormatPerPage, "NO_READ_CALI_FORMAT_PERPAGE"},
    {&MachineFlags::bDriverNotDoPixelBound, "DRIVER_NOT_DO_PIXELBOUND"},
    {&MachineFlags::bDriverDoGamma, "DRIVER_DO_GAMMA"},
    {&MachineFlags::bMerrowind, "MERROWIND"},
    {&MachineFlags::bKSV, "KSV"},
    {&MachineFlags::bNoReadModelNameFromNVRAM, "No_READ_MODELNAME_FROM_NVRAM"},
    {&MachineFlags::bDisableSwitchStrip, "Disable SwitchStrip"},
    {&MachineFlags::bContScanEOPToNextPage, "CONT_SCAN_EOP_TO_NEXTPAGE"},
};

namespace {

using Flag = DWORD MachineFlags::*;

// One group of the table of models: the devices it is keyed by and its flags in report order.
struct ModelGroup {
  // Applies to productIds alone; the pairs carry their own vendor and the names are compared
  // whatever the ids. A group with an empty productIds, such as the last one, can therefore hold 0
  // here without matching a device that has no USB ids.
  WORD vendorId;  // of productIds
  std::span<const WORD> productIds;
  std::span<const UsbIds> pairs;       // further vendor and product id pairs
  std::span<const char* const> names;  // whole model names, compared without regard to case
  std::span<const Flag> flags;
};

// ---- the groups' keys ----
// The control byte of TEST UNIT READY that makes it the engine's unit reset.
constexpr BYTE kUnitReset = 1;
constexpr WORD kThisProduct[] = {kProductProductId};
constexpr WORD kContinuousEopModel[] = {0x1118};
// This run ends at 0x1117. The next id, 0x1118, has its own group with one more flag, and 0x1119
// onward belongs to the read-accessory group.
constexpr WORD kOptionalFeederModels[] = {0x1100, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107,
                                          0x1108, 0x1109, 0x110A, 0x110B, 0x110C, 0x110D, 0x110E, 0x110F,
                                          0x1110, 0x1111, 0x1112, 0x1113, 0x1114, 0x1115, 0x1116, 0x1117};
// The first pair is also kNoButtonPair, so that device gets this group's flags and in
// AdjustInquiry loses its button number and accessory read as well. The second gets the flags
// only.
constexpr UsbIds kOptionalFeederPairs[] = {{0x4C11, 0x2200}, {0x5D22, 0x0031}};
constexpr WORD kReadAccessoryModels[] = {0x1119, 0x111A, 0x111B, 0x111C, 0x111D, 0x111E, 0x111F, 0x1120};
// Names let a device that is not on USB be found, since KeyOf leaves its ids at 0. The whole name
// has to match apart from case, so a longer name that begins with one of these does not.
constexpr const char* kLinePerLineNames[] = {"Z3-2000", "Z3-2010", "Z3-2050", "KS-3000",
                                             "KS-3050", "KS-3100", "KS-3150", "KS-3200"};
constexpr WORD kLinePerLineModels[] = {0x1121, 0x1122, 0x1123, 0x1124, 0x1125, 0x1126, 0x1127, 0x1128};
// 0x1129 additionally loses its background bit in AdjustInquiry through kNoBackgroundRasterModel.
constexpr WORD kBlackBackgroundModels[] = {0x1129, 0x112A, 0x112B, 0x112C};
constexpr WORD kK612GModels[] = {0x1001, 0x1002, 0x1003, 0x1004};
constexpr WORD kPageScanModel[] = {0x112D};
constexpr WORD kLargeBufferModels[] = {0x2000, 0x2001, 0x2002};
constexpr UsbIds kLargeBufferPairs[] = {{0x1A2B, 0x0102}};
constexpr WORD kNoCaliFormatModels[] = {0x2003, 0x2004, 0x2005};
constexpr WORD kNoModelNameModels[] = {0x5000, 0x5001, 0x5002, 0x5003};
constexpr WORD kNoPixelBoundModel[] = {0x5004};
// Both ids are listed again in kOneErrorDiffusionModels; a change to this group does not carry
// over to that list.
constexpr WORD kWhiteMakerModels[] = {0x5A20, 0x5A21};
constexpr WORD kMakerModels[] = {0x5A22, 0x5A23};
constexpr WORD kOptionalFeederMakerModel[] = {0x5A24};
constexpr WORD kDriverGammaMakerModels[] = {0x5A25, 0x5A26};
constexpr UsbIds kKSVPair[] = {kKSVIds};

// ---- the groups' flags ----
constexpr Flag kThisProductFlags[] = {
    &MachineFlags::bForceNoBatchScan, &MachineFlags::bUShapeADF, &MachineFlags::bReadBackgroundMaxSize,
    &MachineFlags::bBlackBackground,  &MachineFlags::bMerrowind, &MachineFlags::bNoReadModelNameFromNVRAM};
// The optional-feeder flags plus bContScanEOPToNextPage.
constexpr Flag kContinuousEopFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bUShapeADF,
                                        &MachineFlags::bForceReadAccessories, &MachineFlags::bADFIsOptional,
                                        &MachineFlags::bContScanEOPToNextPage};
constexpr Flag kOptionalFeederFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bUShapeADF,
                                         &MachineFlags::bForceReadAccessories, &MachineFlags::bADFIsOptional};
// Differs from the optional-feeder flags only in lacking bADFIsOptional. On these models
// Get_ADF_Status therefore reports a missing feeder as STATUS_NO_FEEDER_PAPER instead of
// succeeding with status 0.
constexpr Flag kReadAccessoryFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bUShapeADF,
                                        &MachineFlags::bForceReadAccessories};
// bDisableSwitchStrip takes effect through AdjustInquiry, which clears the strip-colour bit that
// Switch_Strip tests. bForceNoBatchScan is not listed here, but SetMachineConfiguration sets it at
// its end all the same.
constexpr Flag kLinePerLineFlags[] = {&MachineFlags::bReadBackgroundMaxSize, &MachineFlags::bReadBackgroundLinePerLine,
                                      &MachineFlags::bDisableSwitchStrip};
constexpr Flag kBlackBackgroundFlags[] = {&MachineFlags::bReadBackgroundMaxSize, &MachineFlags::bBlackBackground,
                                          &MachineFlags::bUShapeADF};
constexpr Flag kK612GFlags[] = {&MachineFlags::bForceNoBatchScan};
constexpr Flag kPageScanFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bUShapeADF,
                                   &MachineFlags::bForceReadAccessories, &MachineFlags::bAlwaysPageScan};
// Two of these act on code nearby: bMediaCheckRead2Bytes makes Get_ADF_Status ask for two bytes,
// and bDriverNotDoPixelBound makes SetPixelBounds stop before it reduces an application bound.
constexpr Flag kLargeBufferFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bMediaCheckRead2Bytes,
                                      &MachineFlags::b15MDriverBuffer,  &MachineFlags::bNoReadCaliFormatPerPage,
                                      &MachineFlags::bWhiteBackground,  &MachineFlags::bDriverNotDoPixelBound};
constexpr Flag kNoCaliFormatFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bNoReadCaliFormatPerPage,
                                       &MachineFlags::bNoReadModelNameFromNVRAM};
constexpr Flag kNoModelNameFlags[] = {&MachineFlags::bNoReadModelNameFromNVRAM, &MachineFlags::bForceNoBatchScan};
constexpr Flag kNoPixelBoundFlags[] = {&MachineFlags::bDriverNotDoPixelBound};
// bMerrowind makes AdjustInquiry clear the strip colour, the scan-length tuning and the side
// overscan, so Switch_Strip and Tune_Scan_Length do nothing on these models.
constexpr Flag kWhiteMakerFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bUShapeADF,
                                     &MachineFlags::bMerrowind, &MachineFlags::bWhiteBackground,
                                     &MachineFlags::bNoReadModelNameFromNVRAM};
// The white-background group's flags without bWhiteBackground; apart from that the two lists have
// to be kept alike by hand.
constexpr Flag kMakerFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bUShapeADF, &MachineFlags::bMerrowind,
                                &MachineFlags::bNoReadModelNameFromNVRAM};
constexpr Flag kOptionalFeederMakerFlags[] = {
    &MachineFlags::bForceNoBatchScan,     &MachineFlags::bUShapeADF,     &MachineFlags::bMerrowind,
    &MachineFlags::bForceReadAccessories, &MachineFlags::bADFIsOptional, &MachineFlags::bNoReadModelNameFromNVRAM};
// The six large-buffer flags with bMerrowind, bNoReadModelNameFromNVRAM and bDriverDoGamma added.
// This is the only group that sets bDriverDoGamma, which ChainConfig passes on so that the image
// chain applies the gamma.
constexpr Flag kDriverGammaMakerFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bMediaCheckRead2Bytes,
                                           &MachineFlags::b15MDriverBuffer,  &MachineFlags::bNoReadCaliFormatPerPage,
                                           &MachineFlags::bWhiteBackground,  &MachineFlags::bDriverNotDoPixelBound,
                                           &MachineFlags::bMerrowind,        &MachineFlags::bNoReadModelNameFromNVRAM,
                                           &MachineFlags::bDriverDoGamma};
constexpr Flag kKSVFlags[] = {&MachineFlags::bForceNoBatchScan, &MachineFlags::bKSV, &MachineFlags::bWhiteBackground,
                              &MachineFlags::bNoReadModelNameFromNVRAM};

// In the order they are tried; the first that matches decides. The name-keyed group comes
// after the first two groups of the engine maker.
const ModelGroup kModelGroups[] = {
    {kProductVendorId, kThisProduct, {}, {}, kThisProductFlags},
    {kEngineMakerVendorId, kContinuousEopModel, {}, {}, kContinuousEopFlags},
    {kEngineMakerVendorId, kOptionalFeederModels, kOptionalFeederPairs, {}, kOptionalFeederFlags},
    {kEngineMakerVendorId, kReadAccessoryModels, {}, {}, kReadAccessoryFlags},
    {kEngineMakerVendorId, kLinePerLineModels, {}, kLinePerLineNames, kLinePerLineFlags},
    {kEngineMakerVendorId, kBlackBackgroundModels, {}, {}, kBlackBackgroundFlags},
    {kEngineMakerVendorId, kK612GModels, {}, {}, kK612GFlags},
    {kEngineMakerVendorId, kPageScanModel, {}, {}, kPageScanFlags},
    {kEngineMakerVendorId, kLargeBufferModels, kLargeBufferPairs, {}, kLargeBufferFlags},
    {kEngineMakerVendorId, kNoCaliFormatModels, {}, {}, kNoCaliFormatFlags},
    {kEngineMakerVendorId, kNoModelNameModels, {}, {}, kNoModelNameFlags},
    {kEngineMakerVendorId, kNoPixelBoundModel, {}, {}, kNoPixelBoundFlags},
    {kProductVendorId, kWhiteMakerModels, {}, {}, kWhiteMakerFlags},
    {kProductVendorId, kMakerModels, {}, {}, kMakerFlags},
    {kProductVendorId, kOptionalFeederMakerModel, {}, {}, kOptionalFeederMakerFlags},
    {kProductVendorId, kDriverGammaMakerModels, {}, {}, kDriverGammaMakerFlags},
    {0, {}, kKSVPair, {}, kKSVFlags},
};

// ---- the fixed corrections of the inquiry data by model ----
// This product and two other models of this maker: one error-diffusion pattern of bound 8.
constexpr WORD kOneErrorDiffusionModels[] = {kProductProductId, 0x5A20, 0x5A21};
// Engine-maker models whose halftone bound is their line-art bound.
constexpr WORD kHalftoneAsLineartModels[] = {0x1119, 0x111A};
// An engine-maker model without the background raster.
constexpr WORD kNoBackgroundRasterModel[] = {0x1129};
// Engine-maker models (and an OEM pair) with the gamma on the first page only, no
// accessory-status read and no buttons; three more without the last.
constexpr WORD kNoButtonModels[] = {0x1100, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109,
                                    0x110A, 0x110B, 0x110C, 0x110D, 0x110E, 0x110F, 0x1110, 0x1111, 0x1112, 0x1113};
// Kept apart from the list above because that list is tried under the engine maker's vendor id,
// and this device has a vendor id of its own.
constexpr UsbIds kNoButtonPair = {0x4C11, 0x2200};
constexpr WORD kFirstPageGammaModels[] = {0x1114, 0x1115, 0x1116};

// The pixel bound an application is given at most when the device needs more.
constexpr BYTE kLargestApplicationBound = 8;

// The device's key in the table of models.
struct DeviceKey {
  // Both ids stay 0 for a device that is not on USB, which leaves the model name as its only key.
  DWORD vid = 0;
  DWORD pid = 0;
  std::string_view model;
};

DeviceKey KeyOf(const DevInfoEx& device) {
  DeviceKey key;
  // The USB ids are read only when the link type says that they are there. The combined USB and
  // SCSI link counts here, whereas IsK612GDevice reads the ids for a plain USB link alone.
  if (device.Info.LinkType == LINK_USB || device.Info.LinkType == LINK_USB_AND_SCSI) {
    key.vid = device.Info.LinkIds.USB.wVendorId;
    key.pid = device.Info.LinkIds.USB.wProductId;
  }
  // The key holds a view and not a copy of the name, so the characters it refers to must outlive
  // the key. The size is passed because the name sits in a field of fixed width.
  key.model = FixedText(device.Info.szModelName, sizeof device.Info.szModelName);
  return key;
}

bool HasProductId(std::span<const WORD> ids, WORD vendorId, const DeviceKey& key) {
  // Vendor and product must match together, since the same product number under another vendor is
  // another device. An empty list never matches.
  return key.vid == vendorId && std::find(ids.begin(), ids.end(), key.pid) != ids.end();
}

bool Matches(const ModelGroup& group, const DeviceKey& key) {
  // The three kinds of key are alternatives and one hit is enough. A device whose ids are unknown
  // to the table can thus still be placed by its name.
  if (HasProductId(group.productIds, group.vendorId, key)) return true;
  for (const UsbIds& pair : group.pairs)
    if (key.vid == pair.VID && key.pid == pair.PID) return true;
  for (const char* name : group.names)
    if (plat::iequals(key.model, name)) return true;
  return false;
}

const char* FlagText(Flag flag) {
  for (const MachineFlagName& named : kMachineFlagNames)
    if (named.flag == flag) return named.text;
  // A flag without a row in kMachineFlagNames is still set but shows in the report as an empty
  // entry, so a new flag needs a row there.
  return "";
}

// Clears the flags and sets those of the device's group, writing the report as it goes.
void SetModelFlags(const DeviceKey& key, MachineFlags& flags, std::string& report) {
  // Clearing comes first, because configuring again for another device would otherwise leave the
  // earlier model's flags set.
  flags.Reset();
  report = "SetMachineConfiguration:\r\n";
  for (const ModelGroup& group : kModelGroups) {
    // Groups are tried in table order, so a device that fits two of them gets the flags of the
    // earlier one and nothing from the later.
    if (!Matches(group, key)) continue;
    for (const Flag flag : group.flags) {
      flags.*flag = 1;
      report += "\t\t\t\t\t\t";
      report += FlagText(flag);
      report += ",\r\n";
    }
    // The flags of two groups never add up. A device that matches no group leaves the loop with
    // all flags cleared and a report made of the heading line alone.
    return;
  }
}

// The flags' and the models' fixed corrections of the inquiry data.
void AdjustInquiry(const DeviceKey& key, const MachineFlags& flags, InquiryData& d) {
  // The complement is computed as an int, so it is cast back to a byte before the other bits are
  // kept.
  if (flags.bDisableSwitchStrip) d.AbilityEx5 &= static_cast<BYTE>(~kAbilityEx5StripColor);
  if (flags.bMerrowind) {
    // Switch_Strip and Tune_Scan_Length look at these bits before they store anything. With all
    // three cleared their calls still return 1 but leave m_Page as it is.
    d.AbilityEx5 &= static_cast<BYTE>(~(kAbilityEx5StripColor | kAbilityEx5ScanLengthTuning));
    d.AbilityEx7 &= static_cast<BYTE>(~kAbilityEx7SideOverscan);
  }
  if (HasProductId(kOneErrorDiffusionModels, kProductVendorId, key)) {
    d.ErrorDiffusionNum = 1;
    d.ErrorDiffusionPixelBound = kLargestApplicationBound;
  }
  // Copies the line-art bound as the device reported it: with line art at 32 and halftone at 8,
  // halftone becomes 32.
  if (HasProductId(kHalftoneAsLineartModels, kEngineMakerVendorId, key)) d.HalftonePixelBound = d.LineartPixelBound;
  if (HasProductId(kNoBackgroundRasterModel, kEngineMakerVendorId, key))
    d.AbilityEx6 &= static_cast<BYTE>(~kAbilityEx6Background);
  // The pair is compared by itself because HasProductId looks under one vendor only.
  const bool noButtons = HasProductId(kNoButtonModels, kEngineMakerVendorId, key) ||
                         (key.vid == kNoButtonPair.VID && key.pid == kNoButtonPair.PID);
  if (noButtons || HasProductId(kFirstPageGammaModels, kEngineMakerVendorId, key)) {
    d.AbilityEx1 |= kAbilityEx1GammaOnce;
    // Without this bit Get_ADF_Status skips the accessory read and goes straight to the media
    // check, and Detect_Other_Accessories returns zeros with TRUE.
    d.AbilityEx4 &= static_cast<BYTE>(~kAbilityEx4ReadAccessories);
  }
  // Narrower than the block above: the models of kFirstPageGammaModels keep the button number they
  // reported.
  if (noButtons) d.ButtonNumber = 0;
}

void LogInquiryField(const char* name, DWORD value) { DebugPrint(pDebugLog, 1, "%-30s = %d", name, value); }
void LogInquiryText(const char* name, const char* text, std::size_t size) {
  // The identification fields have a fixed width and need not end in a zero, so the string is
  // built from the field's size and not from a terminator.
  DebugPrint(pDebugLog, 1, "%-30s = %s", name, std::string(text, size));
}

}  // namespace

bool IsK612GDevice(const DevInfoEx& device) {
  // The name is tried first and for every link type, by prefix and without regard to case, so a
  // longer model name that begins with a listed prefix counts as well.
  const std::string_view model = FixedText(device.Info.szModelName, sizeof device.Info.szModelName);
  for (const char* prefix : kK612GModelPrefixes) {
    const std::string_view p(prefix);
    if (model.size() >= p.size() && plat::iequals(model.substr(0, p.size()), p)) return true;
  }
  // The link's ids are USB ids only on a USB link; for another link type the name has already
  // decided.
  if (device.Info.LinkType != LINK_USB) return false;
  for (const UsbIds& ids : kK612GIds)
    if (device.Info.LinkIds.USB.wVendorId == ids.VID && device.Info.LinkIds.USB.wProductId == ids.PID) return true;
  return false;
}

BOOL CScanner::ReadInquiry(bool lockOptional) {
  // Tested before the lock is requested, so this early return has no lock to give back.
  if (pScannerIO == nullptr) {
    gErrorCode = STATUS_TRANSFER_FAILED;
    return 0;
  }
  bool locked = AccessCtrl(pAccCtrl.get(), "SetMachineConfiguration", CTRL_COMMAND, false);
  if (!locked) {
    // An ordinary model fails here when the device is held elsewhere. SetMachineConfiguration
    // passes lockOptional as true only for devices that IsK612GDevice recognises.
    if (!lockOptional) return 0;
    // These models go on without the lock they did not get, and only ask: whoever holds the
    // device may be in the middle of a page, which the resets below would end.
    gErrorCode = 0;
  } else {
    // A client that ended in the middle of a page (killed while its job held the device) left
    // the page running, and the engine refuses a new window until it ends: the unit reset
    // ends it, as the main path's scan preparation does. An engine that does not take the
    // reset is left as it is.
    if (dynamic_cast<CUSBobject*>(pScannerIO) != nullptr) CUSBobject::DropStaleData();
    // The error code is saved because a refused reset is tolerated. Without restoring it, a
    // configuration that succeeds afterwards would leave the code of the refused reset behind.
    const DWORD before = gErrorCode.load();
    if (!pScannerIO->TestUnitCmd(kUnitReset)) {
      DebugPrint(pDebugLog, 1, "SetMachineConfiguration. unit reset not taken, error = %d", gErrorCode.load());
      gErrorCode = before;
    }
  }
  // Asked with or without the lock, this time with control byte 0, which only queries readiness. A
  // device that is not ready is not sent the inquiry, and InquiryData keeps its earlier contents.
  bool done = pScannerIO->TestUnitCmd(0);
  if (done) {
    BYTE answer[kInquiryCacheSize];
    done = pScannerIO->InquiryCmd(answer, sizeof answer, 0);
    // The structure is laid over the first bytes of the answer, so its member order and packing
    // are the wire format, and kInquiryCacheSize must not be smaller than the structure.
    std::memcpy(&InquiryData, answer, sizeof InquiryData);
  }
  // Only a lock obtained above is given back. After going on without one, setting the device to
  // idle here would interfere with whoever holds it.
  if (locked) AccessCtrl(pAccCtrl.get(), "SetMachineConfiguration", CTRL_IDLE, true);
  return done ? 1 : 0;
}

namespace {

// Called before AdjustInquiry, so the log shows what the device reported and can differ from the
// values the driver later works with.
void LogInquiry(const InquiryData& d) {
  DebugPrint(pDebugLog, 1, "============= Inquiry =============");
  LogInquiryField("ProductQualifier", d.ProductQualifier);
  LogInquiryField("RMB_DType", d.RMB_DType);
  LogInquiryField("IVersion", d.IVersion);
  LogInquiryField("AENC", d.AENC);
  LogInquiryField("AddLength", d.AddLength);
  LogInquiryText("VendorIdent", d.VendorIdent, sizeof d.VendorIdent);
  LogInquiryText("ProductIdent", d.ProductIdent, sizeof d.ProductIdent);
  LogInquiryText("ProductReversion", d.ProductReversion, sizeof d.ProductReversion);
  LogInquiryField("Ability", d.Ability);
  LogInquiryField("OpticalRes", d.OpticalRes);
  LogInquiryField("MaxRes", d.MaxRes);
  LogInquiryField("ExtendedAbility", d.ExtendedAbility);
  LogInquiryField("MaxGrayXRes", d.MaxGrayXRes);
  LogInquiryField("MaxGrayYRes", d.MaxGrayYRes);
  LogInquiryField("MaxColorXRes", d.MaxColorXRes);
  LogInquiryField("MaxColorYRes", d.MaxColorYRes);
  LogInquiryField("MaxSizeReadByDriver", d.MaxSizeReadByDriver);
  LogInquiryField("AbilityEx1", d.AbilityEx1);
  LogInquiryField("AbilityEx2", d.AbilityEx2);
  LogInquiryField("AbilityEx3", d.AbilityEx3);
  LogInquiryField("LineDif", d.LineDif);
  LogInquiryField("ColorPixelBound", d.ColorPixelBound);
  LogInquiryField("GrayPixelBound", d.GrayPixelBound);
  LogInquiryField("Gray4BitsPixelBound", d.Gray4BitsPixelBound);
  LogInquiryField("LineartPixelBound", d.LineartPixelBound);
  LogInquiryField("HalftonePixelBound", d.HalftonePixelBound);
  LogInquiryField("ErrorDiffusionPixelBound", d.ErrorDiffusionPixelBound);
  LogInquiryField("ChannelsPerPixel", d.ChannelsPerPixel);
  LogInquiryField("BitsPerChannel", d.BitsPerChannel);
  LogInquiryField("ScannerType", d.ScannerType);
  LogInquiryField("HalftoneNum", d.HalftoneNum);
  LogInquiryField("ErrorDiffusionNum", d.ErrorDiffusionNum);
  // The empty text padded to 14 keeps the columns in line: the name with a one-digit index takes
  // 16 characters, and 16 plus 14 gives the 30 that LogInquiryField uses.
  for (std::size_t i = 0; i < sizeof d.HalftoneIndex; ++i)
    DebugPrint(pDebugLog, 1, "HalftoneIndex[%d]%-14s = %d", static_cast<DWORD>(i), "", d.HalftoneIndex[i]);
  LogInquiryField("MaxShadingTarget", d.MaxShadingTarget);
  LogInquiryField("TransparencyMaxWidth", d.TransparencyMaxWidth);
  LogInquiryField("TransparencyMaxLength", d.TransparencyMaxLength);
  LogInquiryField("FlatbedMaxWidth", d.FlatbedMaxWidth);
  LogInquiryField("FlatbedMaxLength", d.FlatbedMaxLength);
  LogInquiryField("ADFMaxWidth", d.ADFMaxWidth);
  LogInquiryField("ADFMaxLength", d.ADFMaxLength);
  LogInquiryField("OpticalResEx", d.OpticalResEx);
  LogInquiryField("ASICShadingTableType", d.ASICShadingTableType);
  LogInquiryField("ButtonNumber", d.ButtonNumber);
  LogInquiryField("AbilityEx4", d.AbilityEx4);
  LogInquiryField("AbilityEx5", d.AbilityEx5);
  LogInquiryField("AbilityEx6", d.AbilityEx6);
  LogInquiryField("AbilityEx7", d.AbilityEx7);
  LogInquiryField("YCbCrCapability", d.YCbCrCapability);
  LogInquiryField("ADFHardMaxLengthHighByte", d.ADFHardMaxLengthHighByte);
  LogInquiryField("ADFHardMaxLength", d.ADFHardMaxLength);
  LogInquiryField("AbilityEx8", d.AbilityEx8);
  LogInquiryField("MaximumBottomAttachLength", d.MaximumBottomAttachLength);
  LogInquiryField("MaximumRightAttachLength", d.MaximumRightAttachLength);
  LogInquiryField("MaximumTopAttachLength", d.MaximumTopAttachLength);
  LogInquiryField("MaximumLeftAttachLength", d.MaximumLeftAttachLength);
  LogInquiryField("InterlaceLineNumber", d.InterlaceLineNumber);
  LogInquiryField("EOPtoGapLength", d.EOPtoGapLength);
  LogInquiryField("OriginalSizeOptimizationStyle", d.OriginalSizeOptimizationStyle);
  LogInquiryField("UltrasonicSensorCount", d.UltrasonicSensorCount);
  LogInquiryField("PaperHandlingMode", d.PaperHandlingMode);
  LogInquiryField("AbilityEx9", d.AbilityEx9);
  LogInquiryField("TransferImageLineFactor", d.TransferImageLineFactor);
  LogInquiryField("MaximumTopAttachLength1stPage", d.MaximumTopAttachLength1stPage);
  DebugPrint(pDebugLog, 1, "%s", std::string(35, '='));
}

}  // namespace

void CScanner::SetPixelBounds() {
  // The type is written with its leading :: because inside the class the plain name means the
  // member.
  const ::InquiryData& d = InquiryData;
  // Indexed by scan mode: 0 line art, 1 halftone, 2 gray, and 3, 4 and 6 colour. Halftone and
  // error diffusion share mode 1, so it takes the larger bound, which satisfies both: 8 and 32
  // give 32. Mode 5 has no bound and gets 0.
  const BYTE bounds[kScanModeCount] = {
      d.LineartPixelBound, std::max(d.HalftonePixelBound, d.ErrorDiffusionPixelBound),
      d.GrayPixelBound,    d.ColorPixelBound,
      d.ColorPixelBound,   0,
      d.ColorPixelBound,
  };
  m_Plan.SetModeBounds(bounds);
  // Models with this flag keep the bounds just set, with no reduction for the application.
  if (m_Flags.bDriverNotDoPixelBound) return;
  // The library scans with the device's bound and cuts each line to the application's.
  if (d.LineartPixelBound > kLargestApplicationBound) {
    // Only a bound above 8 is lowered: a device bound of 32 gives the application 8, while one of
    // exactly 8 stays as it is.
    m_Plan.ReduceApplicationBound(0, kLargestApplicationBound);
    DebugPrint(pDebugLog, 1, "....Lineart PixelBound to AP = %d", Plan().modeBound[0].byAPPixelBound);
  }
  if (d.HalftonePixelBound > kLargestApplicationBound || d.ErrorDiffusionPixelBound > kLargestApplicationBound) {
    m_Plan.ReduceApplicationBound(1, kLargestApplicationBound);
    DebugPrint(pDebugLog, 1, "....Halftone PixelBound to AP = %d", Plan().modeBound[1].byAPPixelBound);
  }
  if (d.GrayPixelBound > kLargestApplicationBound) {
    // The test is against 8 as for line art, but the application's gray bound then drops to 1, so
    // a device bound of 16 becomes 1 while one of 8 remains 8.
    m_Plan.ReduceApplicationBound(2, 1);
    DebugPrint(pDebugLog, 1, "....Gray PixelBound to AP = %d", Plan().modeBound[2].byAPPixelBound);
  }
  if (d.ColorPixelBound > kLargestApplicationBound) {
    // The three modes share the one colour bound and are reduced together to 2, which is why the
    // log line below shows mode 3 alone. Mode 5 is left out, as its bound is 0.
    for (const std::size_t mode : {3u, 4u, 6u}) m_Plan.ReduceApplicationBound(mode, 2);
    DebugPrint(pDebugLog, 1, "....Color PixelBound to AP = %d", Plan().modeBound[3].byAPPixelBound);
  }
}

BOOL CScanner::SetMachineConfiguration() {
  const DeviceKey key = KeyOf(pSelectedDevice);
  // Needs only the selected device's ids and name, so flags and report are already in place when a
  // later step fails, and they stay set after a return of 0.
  SetModelFlags(key, m_Flags, m_szConfigReport);
  DebugPrint(pDebugLog, 1, "%s", m_szConfigReport);
  if (!ReadInquiry(IsK612GDevice(pSelectedDevice))) {
    DebugPrint(pDebugLog, 1, "SetMachineConf. error = %d", gErrorCode.load());
    return 0;
  }
  LogInquiry(InquiryData);
  SetPixelBounds();
  // Needs the table type from the inquiry, so it cannot run earlier. A type without known geometry
  // is no failure, since Init then returns TRUE without a table.
  if (!m_Gamma.Init(InquiryData.ASICShadingTableType)) {
    gErrorCode = STATUS_OUT_OF_MEMORY;
    return 0;
  }
  // Runs after the log, the pixel bounds and the gamma tables have used the data as reported.
  // Moving it up would change the bounds of the models whose halftone or error-diffusion bound is
  // corrected here.
  AdjustInquiry(key, m_Flags, InquiryData);
  // Set for every device that gets this far, whatever its group. The report was finished earlier,
  // so it names the flag only for groups that list it.
  m_Flags.bForceNoBatchScan = 1;
  DebugPrint(pDebugLog, 1, "SetMachineConfiguration Out");
  return 1;
}
