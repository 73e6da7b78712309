// The ability records of the scanner object, built from the kept inquiry data, the
// per-model behaviour flags, the accessories status and the NVRAM's model name, and the
// general operation: tagged single values derived from the inquiry data and the two JPEG
// quantisation tables.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "devcore/os/FixedText.h"
#include "devcore/records/AbilityRecords.h"
#include "devcore/scanner/DeviceCommand.h"
#include "devcore/scanner/Scanner.h"
#include "devcore/transport/DeviceSelection.h"
#include "devcore/transport/ScanModel.h"
#include "platform/os/base/Text.h"

namespace {

// ---- identities the records widen or rewrite ----------------------------------------

// Vendor texts that begin with "merrowi" (any case) name this maker.
constexpr std::string_view kMakerVendorPrefix = "merrowi";
constexpr std::string_view kMakerVendorName = "MERROWIND";
// The OEM customer whose vendor text the device cuts: its first seven letters (any case)
// stand for its full name.
constexpr std::size_t kOemVendorPrefixLength = 7;
// The engine maker's network family: a model name of this word (any case) with a digit
// as its ninth character is shown behind the family's fixed word.
constexpr std::string_view kNetworkFamilyWord = "NetScan";
// The index counts from zero, so a name must have at least nine characters to qualify. The family
// word is seven long; the character between it and the digit is not checked.
constexpr std::size_t kNetworkFamilyDigitAt = 8;
constexpr std::string_view kNetworkFamilyPrefix = "Network ";

// The engine maker's one model whose records add ScannerCapability3 0x200000.
constexpr WORD kEngineMakerImprinterModel = 0x1120;
// The models of this maker that offer ScannerCapability3 0xA00 on AbilityEx9 bit 0.
constexpr WORD kMakerEdgeModels[] = {kProductProductId, 0x5A20};

// ---- the NVRAM record's model name ----
constexpr std::size_t kNvramRecordSize = 128;
// The name fills bytes 102 to 117 of the 128-byte record and needs no terminator when all 16 are
// used, so it is read by length.
constexpr std::size_t kFormalNameOffset = 102;
constexpr std::size_t kFormalNameSize = 16;
constexpr WORD kNvramWriteQualifier = 0;

constexpr std::uintptr_t kLow32 = 0xFFFFFFFFu;
// Keeps the low 32 bits of an address so that it fits the %08X of the log lines. On a 64-bit build
// the upper half is lost, so the result is fit for logging and not for turning back into a
// pointer.
DWORD PointerText(const void* p) { return static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(p) & kLow32); }

// A blank-padded field without its trailing blanks and zeros.
std::string_view TrimmedField(const char* field, std::size_t size) {
  // The result is a view into the caller's field, not a copy, so it may not outlive the record it
  // came from. A field of blanks alone gives an empty view.
  std::string_view text = FixedText(field, size);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The length test comes first, so a text shorter than the prefix is no match and the comparison
  // runs over equal lengths.
  return text.size() >= prefix.size() && plat::iequals(text.substr(0, prefix.size()), prefix);
}

// Copies text into a field of size characters that needs no terminator when full.
void CopyField(char* to, std::size_t size, std::string_view text) {
  // A longer text is cut at size. A shorter one leaves the rest of the field as it was, so callers
  // clear the field beforehand; otherwise the tail of an older text would show behind the new one.
  std::memcpy(to, text.data(), std::min(size, text.size()));
}

// The vendor and product ids of the selected device, or zeros for a device not on USB.
UsbIds SelectedIds() {
  const DevInfo& info = pSelectedDevice.Info;
  if (info.LinkType != LINK_USB && info.LinkType != LINK_USB_AND_SCSI) return {0, 0};
  return {info.LinkIds.USB.wVendorId, info.LinkIds.USB.wProductId};
}

// A device off USB compares as ids 0 and 0, so it cannot match a model whose product id is not
// zero.
bool IsSelected(WORD vid, WORD pid) {
  const UsbIds ids = SelectedIds();
  return ids.VID == vid && ids.PID == pid;
}

// The resolution the inquiry gives in hundreds.
WORD Hundreds(BYTE value) { return static_cast<WORD>(value * 100); }

// ImageType of both records.
BYTE ImageTypeOf(const InquiryData& d) {
  // Bit 0x80 is set for every device; the image class in bits 4 to 6 of Ability adds to it. An
  // Ability of 0x10 is class 1 and gives 0xC0; 0x50 is class 5 and gives 0xA0, or 0xB0 when the
  // YCbCr flag is set too. Other classes add nothing.
  BYTE type = 0x80;
  const BYTE imageClass = (d.Ability >> 4) & 0x07;
  if (imageClass == 1) type |= 0x40;
  if (imageClass == 2 || imageClass == 5) type |= 0x20;
  if (d.AbilityEx7 & kAbilityEx7YCbCr) type |= 0x10;
  return type;
}

// Whether the scan method needs the feeder.
bool HasFeederMethods(BYTE scanMethod) { return (scanMethod & kScanMethodFeederBits) != 0; }

// The scan method of a device that reports no feeder.
template <class Method>
Method WithoutFeeder(Method scanMethod, Method kept) {
  // The bit for the lost feeder is set before the mask is applied, because the mask may remove the
  // very feeder bit that this test looks at. The type parameter lets the byte of the short record
  // and the word of the extended one share the rule.
  if (scanMethod & kScanMethodFeederBit5) scanMethod = static_cast<Method>(scanMethod | kScanMethodFeederLost);
  return static_cast<Method>(scanMethod & kept);
}

// Whether the accessories status must be read to know that the feeder is there.
bool FeederNeedsAccessories(const InquiryData& d, const MachineFlags& flags) {
  // The maker's own devices are excluded first, so for them even the forcing flag causes no read.
  return !flags.bMerrowind && ((d.AbilityEx4 & kAbilityEx4ReadAccessories) || flags.bForceReadAccessories);
}

bool ModelNameFromNvram(const MachineFlags& flags) {
  // Any one of the three flags is enough to keep the inquiry's name and to spare the device the
  // NVRAM read.
  return !flags.bMerrowind && !flags.bKSV && !flags.bNoReadModelNameFromNVRAM;
}

bool IsBlankFormalName(const BYTE* name) {
  // One byte other than 0xFF among the 16 is enough for the field to count as written.
  return std::all_of(name, name + kFormalNameSize, [](BYTE b) { return b == 0xFF; });
}

// ---- the capability words ----

struct Capabilities {
  // The member order is part of the table's format: the rows below fill these by position, as sc,
  // sc2, sc3, dfs, dfs2, scanMethod. Moving a member would silently send the bits of those rows to
  // another word.
  DWORD sc = 0;
  DWORD sc2 = 0;
  DWORD sc3 = 0;
  DWORD dfs = 0;
  DWORD dfs2 = 0;
  WORD scanMethod = 0;
};

enum class When { Set, Clear, SetWithFeeder };

// One row of the capability table: the bits it adds when (any of) the inquiry field's bits
// in mask are set, or when they are all clear, or when they are set and the feeder is there.
struct CapabilityRow {
  // A pointer to member, so that a row can name the inquiry byte it tests and one loop can serve
  // all rows.
  BYTE InquiryData::*field;
  // A mask may hold several bits, and one of them is then enough: the row with mask 0x03 applies
  // for 0x01, 0x02 and 0x03 alike.
  BYTE mask;
  When when;
  Capabilities adds;
};

// The four helpers build a row that adds to a single word; rows that touch several words, or the
// scan method, spell out all six values.
constexpr Capabilities SC(DWORD v) { return {v, 0, 0, 0, 0, 0}; }
constexpr Capabilities SC2(DWORD v) { return {0, v, 0, 0, 0, 0}; }
constexpr Capabilities SC3(DWORD v) { return {0, 0, v, 0, 0, 0}; }
constexpr Capabilities DFS2(DWORD v) { return {0, 0, 0, 0, v, 0}; }

// Rows are tested independently and their bits are ORed together, so their order does not matter.
// Some bits come from more than one row: ScannerCapability 0x10 is given by AbilityEx3 0x80 and by
// AbilityEx4 0x20, so removing one row need not remove the ability. The two Clear rows work the
// other way round: an inquiry of zeros still yields ScannerCapability 0x4C0000 and
// ScannerCapability2 0x10.
constexpr CapabilityRow kCapabilityRows[] = {
    {&InquiryData::ExtendedAbility, 0x40, When::Set, SC(0x100000)},
    {&InquiryData::ExtendedAbility, 0x10, When::Set, SC2(0x02)},
    {&InquiryData::ExtendedAbility, 0x03, When::Set, SC2(0x200)},
    {&InquiryData::AbilityEx1, 0x80, When::Set, {0x10000000, 0, 0, 0x300000, 0, 0}},
    {&InquiryData::AbilityEx1, 0x10, When::Set, {0, 0x02, 0, 0x2000, 0, 0}},
    {&InquiryData::AbilityEx1, 0x08, When::Clear, SC(0x4C0000)},
    {&InquiryData::AbilityEx1, 0x01, When::Set, SC(0x4000000)},
    {&InquiryData::AbilityEx2, 0x80, When::Set, SC(0x02)},
    {&InquiryData::AbilityEx2, 0x40, When::Set, SC(0x200)},
    {&InquiryData::AbilityEx2, 0x20, When::Set, SC(0x100)},
    {&InquiryData::AbilityEx2, 0x10, When::Set, SC(0x20000000)},
    {&InquiryData::AbilityEx2, 0x08, When::Set, SC(0x09)},
    {&InquiryData::AbilityEx2, 0x02, When::Set, {0, 0x800, 0, 0, 0x1000, 0}},
    {&InquiryData::AbilityEx2, 0x01, When::SetWithFeeder, SC2(0x08)},
    {&InquiryData::AbilityEx3, 0x80, When::Set, SC(0x10)},
    {&InquiryData::AbilityEx3, 0x40, When::Set, SC(0x80)},
    {&InquiryData::AbilityEx3, 0x08, When::Set, SC(0x2000)},
    {&InquiryData::AbilityEx3, 0x04, When::Set, SC(0x20)},
    {&InquiryData::AbilityEx3, 0x10, When::Set, {0x1000, 0, 0, 0, 0x01, 0}},
    {&InquiryData::AbilityEx3, 0x02, When::Set, {0x4000, 0, 0, 0x80000000, 0, 0}},
    {&InquiryData::AbilityEx3, 0x01, When::Set, {0, 0x80, 0, 0, 0x04, 0}},
    {&InquiryData::AbilityEx4, 0x80, When::Set, {0, 0x20, 0, 0, 0x08, 0}},
    {&InquiryData::AbilityEx4, 0x20, When::Set, SC(0x10)},
    {&InquiryData::AbilityEx4, 0x10, When::Set, DFS2(0x400)},
    {&InquiryData::AbilityEx4, 0x08, When::Set, SC2(0x40)},
    {&InquiryData::AbilityEx4, 0x04, When::Set, SC2(0x100)},
    {&InquiryData::AbilityEx4, 0x02, When::Set, SC2(0x400)},
    {&InquiryData::AbilityEx4, 0x01, When::Set, SC2(0x1000)},
    {&InquiryData::AbilityEx5, 0x80, When::Clear, SC2(0x10)},
    {&InquiryData::AbilityEx5, 0x20, When::SetWithFeeder, {0, 0x2000, 0, 0, 0, 0x04}},
    {&InquiryData::AbilityEx5, 0x10, When::SetWithFeeder, {0, 0x4000, 0, 0, 0, 0x04}},
    {&InquiryData::AbilityEx5, 0x08, When::SetWithFeeder, {0x40000000, 0x8000, 0, 0, 0, 0}},
    {&InquiryData::AbilityEx5, 0x04, When::SetWithFeeder, DFS2(0x80)},
    {&InquiryData::AbilityEx5, 0x02, When::SetWithFeeder, DFS2(0x100)},
    {&InquiryData::AbilityEx5, 0x01, When::Set, {0x8000, 0, 0, 0, 0x800, 0}},
    {&InquiryData::AbilityEx6, 0x40, When::Set, DFS2(0x4000)},
    {&InquiryData::AbilityEx6, 0x20, When::SetWithFeeder, SC2(0x20000)},
    {&InquiryData::AbilityEx6, 0x08, When::Set, SC(0x800)},
    {&InquiryData::AbilityEx6, 0x04, When::SetWithFeeder, SC2(0x40000)},
    {&InquiryData::AbilityEx6, 0x02, When::Set, DFS2(0x04)},
    {&InquiryData::AbilityEx7, 0x80, When::SetWithFeeder, SC2(0x1000000)},
    {&InquiryData::AbilityEx7, 0x20, When::SetWithFeeder, SC2(0x2000000)},
    {&InquiryData::AbilityEx7, 0x10, When::SetWithFeeder, SC2(0x400000)},
    {&InquiryData::AbilityEx7, 0x01, When::SetWithFeeder, SC2(0x4000000)},
    {&InquiryData::AbilityEx7, 0x02, When::SetWithFeeder, SC(0x400)},
    {&InquiryData::AbilityEx8, 0x80, When::SetWithFeeder, SC2(0x8000000)},
    {&InquiryData::AbilityEx8, 0x40, When::SetWithFeeder, SC2(0x10000000)},
    {&InquiryData::AbilityEx8, 0x20, When::SetWithFeeder, SC2(0x20000000)},
    {&InquiryData::AbilityEx8, 0x01, When::SetWithFeeder, SC3(0x08)},
    {&InquiryData::PaperHandlingMode, 0x80, When::SetWithFeeder, SC3(0x04)},
    {&InquiryData::AbilityEx9, 0x80, When::SetWithFeeder, SC3(0x10)},
    {&InquiryData::AbilityEx7, 0x40, When::Set, {0, 0x800000, 0, 0, 0x01, 0}},
    {&InquiryData::AbilityByte96, 0x01, When::Set, SC2(0x100000)},
    {&InquiryData::AbilityByte96, 0x02, When::Set, SC2(0x200000)},
};

// Bits every device has.
constexpr Capabilities kAlways = {0x3210000, 0, 0, 0x82418BF7, 0x8000, 0};
// A feeder whose presence is known.
constexpr DWORD kDfsFeederPresent = 0x08;
constexpr DWORD kSc2FeederPresent = 0x80000;
// Transparency unit with a size.
constexpr Capabilities kTransparency = {0x05, 0, 0, 0x1000000, 0, 0};
// Buttons.
constexpr Capabilities kButtons = {0x800000, 0x01, 0, 0x78000000, 0, 0};
// ADF length without limit.
constexpr DWORD kScUnlimitedADFLength = 0x400;
// An ADF maximum length of this value stands for no limit. Both the extended record and the hard
// maximum length of the general operation test for it, so it must not be treated as a real length.
constexpr WORD kUnlimitedLength = 0xFFFF;
// The ultrasonic sensor bits of AbilityEx8 and what they add.
constexpr BYTE kAbilityEx8Ultrasonic[] = {kAbilityEx8ConcernArea, kAbilityEx8Ultrasonic2};
// Runs parallel to kAbilityEx8Ultrasonic: entry i holds what bit i of that list adds. The loop
// takes its bound from the other list, so both must keep the same length.
constexpr DWORD kSc3Ultrasonic[] = {0x01, 0x02};
constexpr DWORD kSc3Edges = 0xA00;
constexpr DWORD kSc3Imprinter = 0x200000;
// What the maker's own devices do not offer.
constexpr DWORD kMakerWithdrawnSc2 = 0x632;
constexpr DWORD kMakerWithdrawnDfs = 0x8020;
constexpr DWORD kMakerWithdrawnDfs2 = 0x8008;

// Bits are only ever added here, so a later row cannot take back what an earlier one gave; removal
// is left to WithdrawMakerAbilities. The record must be cleared before the first call.
void Add(ScannerAbilityEx& r, const Capabilities& c) {
  r.ScannerCapability |= c.sc;
  r.ScannerCapability2 |= c.sc2;
  r.ScannerCapability3 |= c.sc3;
  r.DriverFunctionSupport |= c.dfs;
  r.DriverFunctionSupport2 |= c.dfs2;
  r.ScanMethod = static_cast<WORD>(r.ScanMethod | c.scanMethod);
}

bool RowApplies(const CapabilityRow& row, const InquiryData& d, bool feeder) {
  // The member access binds tighter than the mask, so this reads the row's byte first. A byte of
  // 0x02 under mask 0x03 counts as set.
  const bool set = (d.*row.field & row.mask) != 0;
  switch (row.when) {
    case When::Set:
      return set;
    case When::Clear:
      return !set;
    case When::SetWithFeeder:
      return set && feeder;
  }
  // A condition outside the three cases adds nothing.
  return false;
}

// Turns the inquiry bytes into capability bits in the record. The feeder argument is the answer of
// FeederPresent, not the raw scan method, so a feeder that the inquiry names but the accessories
// status reports absent brings none of the feeder rows.
void ApplyCapabilities(ScannerAbilityEx& r, const InquiryData& d, bool feeder) {
  // The flag alone is not enough: both sizes must be above zero, or the transparency unit is not
  // offered.
  if ((d.ExtendedAbility & 0x80) && d.TransparencyMaxLength > 0 && d.TransparencyMaxWidth > 0) Add(r, kTransparency);
  // Either sign is enough, so a device that gives a button count without the flag still gets the
  // button bits.
  if ((d.AbilityEx1 & kAbilityEx1Buttons) || d.ButtonNumber > 0) Add(r, kButtons);
  if (feeder) {
    r.ScannerCapability2 |= kSc2FeederPresent;
    // Without a feeder the count keeps the zero of the cleared record, whatever the inquiry says.
    // The ultrasonic test further down reads the count from the record, so this must come before
    // it.
    r.UltraSonicSensorCount = d.UltrasonicSensorCount;
  }
  for (const CapabilityRow& row : kCapabilityRows)
    if (RowApplies(row, d, feeder)) Add(r, row.adds);
  if (feeder && r.UltraSonicSensorCount > 0)
    for (std::size_t i = 0; i < std::size(kAbilityEx8Ultrasonic); ++i)
      if (d.AbilityEx8 & kAbilityEx8Ultrasonic[i]) r.ScannerCapability3 |= kSc3Ultrasonic[i];
  // The inquiry bit is not sufficient by itself; the selected device must also be one of the
  // listed USB models, since other devices may set the same bit.
  if (d.AbilityEx9 & kAbilityEx9Edges)
    for (const WORD pid : kMakerEdgeModels)
      if (IsSelected(kProductVendorId, pid)) r.ScannerCapability3 |= kSc3Edges;
  Add(r, kAlways);
  if (IsSelected(kEngineMakerVendorId, kEngineMakerImprinterModel)) r.ScannerCapability3 |= kSc3Imprinter;
}

// Must run after ApplyCapabilities, because it clears bits that are given there, some of them to
// every device. DriverFunctionSupport, for example, starts from 0x82418BF7 and keeps 0x82410BD7 of
// it once 0x8020 is withdrawn. Run earlier, it would have no lasting effect on those bits.
void WithdrawMakerAbilities(ScannerAbilityEx& r) {
  r.ScannerCapability2 &= ~kMakerWithdrawnSc2;
  r.DriverFunctionSupport &= ~kMakerWithdrawnDfs;
  r.DriverFunctionSupport2 &= ~kMakerWithdrawnDfs2;
  r.TransparencyMaxWidth = 0;
  r.TransparencyMaxLength = 0;
}

// ---- texts of the extended record ----

std::string VendorNameOf(const InquiryData& d) {
  // Both comparisons work on the trimmed text, the maker's prefix first. A vendor text that
  // matches neither is passed on as the device gave it, without its padding.
  const std::string_view vendor = TrimmedField(d.VendorIdent, sizeof d.VendorIdent);
  if (StartsWithNoCase(vendor, kMakerVendorPrefix)) return std::string(kMakerVendorName);
  if (StartsWithNoCase(vendor, std::string_view(kWidenedVendorPrefix).substr(0, kOemVendorPrefixLength)))
    return kWidenedVendorName;
  return std::string(vendor);
}

std::string ModelNameOf(const InquiryData& d) {
  const std::string_view model = TrimmedField(d.ProductIdent, sizeof d.ProductIdent);
  // The size test precedes the index, so a short name is never read past its end. A model "NetScan
  // 5000" has the digit 5 at index 8 and becomes "Network NetScan 5000"; "NetScan Pro" has a
  // letter there and stays as it is.
  if (StartsWithNoCase(model, kNetworkFamilyWord) && model.size() > kNetworkFamilyDigitAt &&
      model[kNetworkFamilyDigitAt] >= '0' && model[kNetworkFamilyDigitAt] <= '9')
    return std::string(kNetworkFamilyPrefix) + std::string(model);
  return std::string(model);
}

// The device's pixel bound for a mode, or the application's when the configuration
// reduced it.
BYTE PixelBoundOf(const ModePixelBound& mode, BYTE inquiryBound) {
  // Two equal bounds in the plan mean that nothing was reduced, and the inquiry's byte is used.
  // With an application bound of 8 and a firmware bound of 4 the result is 8, whatever the inquiry
  // holds.
  return mode.byAPPixelBound != mode.byFWPixelBound ? mode.byAPPixelBound : inquiryBound;
}

// ---- dumps ----

void DumpField(const char* name, DWORD value) { DebugPrint(pDebugLog, 1, "%-26s = 0x%X (%d)", name, value, value); }
void DumpText(const char* name, const char* text, std::size_t size) {
  // The field may be full and without a terminator, so it is first turned into a string of known
  // length and not handed to %s directly.
  DebugPrint(pDebugLog, 1, "%-26s = %s", name, std::string(FixedText(text, size)));
}

void DumpAbility(const ScannerAbility& a) {
  DebugPrint(pDebugLog, 1, "===========ScannerAbility===========");
  DumpText("Model", a.Model, sizeof a.Model);
  DumpText("FWversion", a.FWversion, sizeof a.FWversion);
  DumpField("OpticalRes", a.OpticalRes);
  DumpField("MaxXRes", a.MaxXRes);
  DumpField("MaxYRes", a.MaxYRes);
  DumpField("DataWidth", a.DataWidth);
  DumpField("HasExtendAbility", a.HasExtendAbility);
  DumpField("ImageType", a.ImageType);
  DumpField("ScanMethod", a.ScanMethod);
  DumpField("FlatbedMaxWidth", a.FlatbedMaxWidth);
  DumpField("FlatbedMaxLength", a.FlatbedMaxLength);
  DumpField("ADFMaxWidth", a.ADFMaxWidth);
  DumpField("ADFMaxLength", a.ADFMaxLength);
  DumpField("HalftoneNum", a.HalftoneNum);
  DumpField("HighShadow", a.HighShadow);
  DumpField("Invert", a.Invert);
  DumpField("TransparencyMaxWidth", a.TransparencyMaxWidth);
  DumpField("TransparencyMaxLength", a.TransparencyMaxLength);
  DumpField("ButtonNumber", a.ButtonNumber);
}

void DumpAbilityEx(const ScannerAbilityEx& a) {
  DebugPrint(pDebugLog, 1, "===========ScannerAbilityEx===========");
  DumpText("VendorName", a.VendorName, sizeof a.VendorName);
  DumpText("ModelName", a.ModelName, sizeof a.ModelName);
  DumpText("FirmwareVersion", a.FirmwareVersion, sizeof a.FirmwareVersion);
  DumpText("PortType", a.PortType, sizeof a.PortType);
  DumpText("PortAddress", a.PortAddress, sizeof a.PortAddress);
  // The bound is the array's size in bytes, which equals the number of entries only as long as an
  // entry is one byte wide.
  for (std::size_t i = 0; i < sizeof a.HalftoneIndex; ++i)
    DebugPrint(pDebugLog, 1, "%-26s = %d", plat::format("HalftoneIndex[%d]", static_cast<int>(i)), a.HalftoneIndex[i]);
  DumpField("ScannerCapability", a.ScannerCapability);
  DumpField("DriverFunctionSupport", a.DriverFunctionSupport);
  DumpField("FlatbedMaxWidth", a.FlatbedMaxWidth);
  DumpField("FlatbedMaxLength", a.FlatbedMaxLength);
  DumpField("ADFMaxWidth", a.ADFMaxWidth);
  DumpField("ADFMaxLength", a.ADFMaxLength);
  DumpField("OpticalRes", a.OpticalRes);
  DumpField("MaxGrayXRes", a.MaxGrayXRes);
  DumpField("MaxGrayYRes", a.MaxGrayYRes);
  DumpField("MaxColorXRes", a.MaxColorXRes);
  DumpField("MaxColorYRes", a.MaxColorYRes);
  DumpField("ImageType", a.ImageType);
  DumpField("ScanMethod", a.ScanMethod);
  DumpField("ChannelsPerPixel", a.ChannelsPerPixel);
  DumpField("BitsPerChannel", a.BitsPerChannel);
  DumpField("HalftoneNum", a.HalftoneNum);
  DumpField("ErrorDiffusionNum", a.ErrorDiffusionNum);
  DumpField("LineartPixelBound", a.LineartPixelBound);
  DumpField("GrayPixelBound", a.GrayPixelBound);
  DumpField("ColorPixelBound", a.ColorPixelBound);
  DumpField("HalftonePixelBound", a.HalftonePixelBound);
  DumpField("ErrorDiffusionPixelBound", a.ErrorDiffusionPixelBound);
  DumpField("Gray4bitsPixelBound", a.Gray4bitsPixelBound);
  DumpField("ScannerCapability2", a.ScannerCapability2);
  DumpField("DriverFunctionSupport2", a.DriverFunctionSupport2);
  DumpField("TransparencyMaxWidth", a.TransparencyMaxWidth);
  DumpField("TransparencyMaxLength", a.TransparencyMaxLength);
  DumpField("MaxShadingTarget", a.MaxShadingTarget);
  DumpField("ButtonNumber", a.ButtonNumber);
  DumpField("ExtIndex", a.ExtIndex);
  DumpField("YCbCrCapability", a.YCbCrCapability);
  DumpField("UltraSonicSensorCount", a.UltraSonicSensorCount);
  DumpField("ScannerCapability3", a.ScannerCapability3);
}

// Keeps a copy of a record in a kept buffer of the object.
template <class Record>
void Keep(std::unique_ptr<BYTE[]>& kept, const Record& record) {
  // The buffer is made on the first call and reused afterwards, so a pointer to it stays good
  // while its content changes. Its size is that of the first record kept, so one buffer must serve
  // one record type only. The bytes are copied raw, so a record must stay free of members that own
  // memory.
  if (!kept) kept = std::make_unique<BYTE[]>(sizeof(Record));
  std::memcpy(kept.get(), &record, sizeof(Record));
}

// A failed step of an ability operation: logged with the operation's name, the step's text
// and the status, then the operation ends.
[[noreturn]] void StepFailed(const char* operation, const char* step) {
  // The status is taken from gErrorCode, so whoever calls this must have stored it there first.
  // Control does not come back from FailWith.
  DebugPrint(pDebugLog, 1, "CScanner::%s, %s, gErrorCode=%d", operation, step, gErrorCode.load());
  FailWith(gErrorCode.load());
}
// The step has already run when its result arrives here. A step that returns false must leave its
// reason in gErrorCode, because that is what the operation will end with.
void Step(bool ok, const char* operation, const char* step) {
  if (!ok) StepFailed(operation, step);
}

// TEST UNIT READY inside the device lock.
bool TestUnitReady(CIoObject& io, AccessCtrlObject* lock, const char* label) {
  try {
    // Taking the lock can throw a ScanError. It is caught here and turned into false, so that a
    // lock not had in time goes through Step and is logged like a command that failed. The scope
    // covers just this one command.
    DeviceLockScope held(lock, label);
    return io.TestUnitCmd(0);
  } catch (const ScanError&) {
    return false;  // the lock's status is in gErrorCode
  }
}

// The accessories status inside the device lock.
bool ReadAccessories(CIoObject& io, AccessCtrlObject* lock, const char* label, BYTE* status) {
  try {
    DeviceLockScope held(lock, label);
    // The status bytes may be used only when this returns true; the callers clear them beforehand.
    return ReadAccessoriesStatus(io, status, kAccessoriesSize);
  } catch (const ScanError&) {
    return false;
  }
}

// Whether the feeder counts as present for the extended record; a device that reports
// it absent loses its feeder scan methods. A failed read of the accessories status leaves
// the feeder as the inquiry gives it and clears statusRead.
bool FeederPresent(ScannerAbilityEx& r, const InquiryData& d, const MachineFlags& flags, CIoObject* io,
                   AccessCtrlObject* lock, bool& statusRead) {
  // Set at the start so that the paths without a read, such as a device with no feeder methods, do
  // not count as a failed read.
  statusRead = true;
  // The feeder bits lie in the low byte of the scan method, which is why the extended record's
  // word may be narrowed for this test.
  if (!HasFeederMethods(static_cast<BYTE>(r.ScanMethod))) return false;
  if (FeederNeedsAccessories(d, flags)) {
    BYTE status[kAccessoriesSize] = {};
    // With no IO object no command runs that could leave a status, so one is stored here for the
    // log line below.
    if (io == nullptr) gErrorCode = STATUS_TRANSFER_FAILED;
    // The null test must stay first; it keeps the right-hand side from using the missing object.
    if (io == nullptr || !ReadAccessories(*io, lock, "Get_Scanner_AbilityEx", status)) {
      DebugPrint(pDebugLog, 1, "Get_ADF_Status.Read accessories error = %d", gErrorCode.load());
      // After a failed read control runs on to the end: the feeder counts as present and its
      // capability rows apply, while the cleared flag makes InquiryToAbilityEx return 0.
      statusRead = false;
    } else if (!(status[0] & kAccessoryPresent)) {
      // The mask keeps the whole high byte of the word and trims just the low byte, in which the
      // feeder methods are coded.
      r.ScanMethod = WithoutFeeder<WORD>(r.ScanMethod, 0xFF00 | kScanMethodKeptWithoutFeeder);
      return false;
    }
  }
  // Reached when the status confirms the feeder, when no status had to be read, and when the read
  // failed.
  r.DriverFunctionSupport |= kDfsFeederPresent;
  return true;
}

// Puts the NVRAM's model name in place of the inquiry's when the record has one. A record
// whose name was never written (all 0xFF) gets a cleared name written back. A failed read
// leaves the inquiry's name.
void TakeNvramModelName(CScanner& scanner, char* modelName, std::size_t size) {
  BYTE record[kNvramRecordSize] = {};
  if (!scanner.Read_NVM_Data(reinterpret_cast<NVMData*>(record))) return;
  BYTE* name = record + kFormalNameOffset;
  // A blank name is cleared in the local copy and the record is handed back with its other bytes
  // as they were read. The name then begins with a zero, so the test below ends the function and
  // the inquiry's name stays.
  if (IsBlankFormalName(name)) {
    std::memset(name, 0, kFormalNameSize);
    scanner.Write_NVM_Data(reinterpret_cast<const NVMData*>(record), kNvramWriteQualifier);
  }
  if (name[0] == 0) return;
  // The field already holds the inquiry's name, so it is cleared first; a shorter NVRAM name
  // leaves no remains of the old one behind it.
  std::memset(modelName, 0, size);
  CopyFixedText(modelName, size, FixedText(reinterpret_cast<const char*>(name), kFormalNameSize));
}

}  // namespace

// ---- the short record ------------------------------------------------------------------

BOOL CScanner::Get_Scanner_Ability(ScannerAbility* pAbility, BYTE byIndex) {
  static constexpr const char* kOp = "Get_Scanner_Ability";
  DebugPrint(pDebugLog, 1, "CScanner::Get_Scanner_Ability, pAbility = 0x%08X, index = %d", PointerText(pAbility),
             byIndex);
  const BOOL result = RunOperation([&] {
    if (pAbility == nullptr) {
      // The status is stored before StepFailed is called, since that function reads it from there.
      gErrorCode = STATUS_INVALID_PARAMETER;
      StepFailed(kOp, "no record");
    }
    if (pScannerIO == nullptr) {
      gErrorCode = STATUS_TRANSFER_FAILED;
      StepFailed(kOp, "**NO Ctrl or IO object");
    }
    // The device is asked before the caller's record is touched, so a device that is not ready
    // leaves the record unchanged.
    Step(TestUnitReady(*pScannerIO, pAccCtrl.get(), kOp), kOp, "Test unit ready error");
    Step(InquiryToAbility(pAbility, InquiryData), kOp, "InquirytoAbility error");
    // Needs the scan method that InquiryToAbility has just filled in. In contrast to the extended
    // record, a failed read of the accessories status fails the whole operation here.
    if (HasFeederMethods(pAbility->ScanMethod) && FeederNeedsAccessories(InquiryData, m_Flags)) {
      BYTE status[kAccessoriesSize] = {};
      Step(ReadAccessories(*pScannerIO, pAccCtrl.get(), kOp, status), kOp, "Read accessories error");
      if (!(status[0] & kAccessoryPresent))
        pAbility->ScanMethod = WithoutFeeder<BYTE>(pAbility->ScanMethod, kScanMethodKeptWithoutFeeder);
    }
    // Kept after the feeder correction, so that the copy equals what the caller receives. If an
    // earlier step fails, the copy of the last successful call remains.
    Keep(m_pAbility, *pAbility);
    return true;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Get_Scanner_Ability, out=%d", result);
  return result;
}

// The parameter's type is written with a leading :: because the class has a member of the same
// name, which would otherwise be found first.
BOOL CScanner::InquiryToAbility(ScannerAbility* pAbility, const ::InquiryData& d) {
  ScannerAbility& a = *pAbility;
  // Clearing the record is needed for the texts as well: CopyField writes neither padding nor a
  // terminator.
  a = ScannerAbility{};
  CopyField(a.Model, sizeof a.Model, TrimmedField(d.ProductIdent, sizeof a.Model));
  CopyField(a.FWversion, sizeof a.FWversion, TrimmedField(d.ProductReversion, sizeof d.ProductReversion));
  a.OpticalRes = d.OpticalResEx;
  // With bit 0x20 the inquiry carries separate resolutions for both axes. Without it the one value
  // in hundreds serves both, so a MaxRes of 6 reports 600 by 600.
  const bool exactResolutions = (d.ExtendedAbility & 0x20) != 0;
  a.MaxXRes = exactResolutions ? d.MaxColorXRes : Hundreds(d.MaxRes);
  a.MaxYRes = exactResolutions ? d.MaxColorYRes : Hundreds(d.MaxRes);
  a.DataWidth = (d.ChannelsPerPixel & 0x40) ? 0x89 : 0x88;
  a.HasExtendAbility = 1;
  a.ImageType = ImageTypeOf(d);
  a.ScanMethod = d.ScannerType;
  a.FlatbedMaxWidth = d.FlatbedMaxWidth;
  a.FlatbedMaxLength = d.FlatbedMaxLength;
  a.ADFMaxWidth = d.ADFMaxWidth;
  a.ADFMaxLength = d.ADFMaxLength;
  // The short record has one count for both kinds of pattern: 3 halftones and 2 error diffusions
  // are reported as 5. The sum is narrowed to a byte.
  a.HalftoneNum = static_cast<BYTE>(d.HalftoneNum + d.ErrorDiffusionNum);
  // Both fields are the opposite of the send-gamma flag: 0 when the device has it, 1 when it does
  // not.
  a.HighShadow = (d.AbilityEx1 & kAbilityEx1SendGamma) ? 0 : 1;
  a.Invert = a.HighShadow;
  a.TransparencyMaxWidth = d.TransparencyMaxWidth;
  a.TransparencyMaxLength = d.TransparencyMaxLength;
  if (ModelNameFromNvram(m_Flags)) {
    BYTE record[kNvramRecordSize] = {};
    if (!Read_NVM_Data(reinterpret_cast<NVMData*>(record))) {
      DebugPrint(pDebugLog, 1, "InquiryToAbility.Read_NVM_Data fail");
      // A failed NVRAM read ends the conversion with 0, although the inquiry's values are already
      // in the record. The extended record keeps the inquiry's name in this case and goes on.
      return 0;
    }
    const BYTE* name = record + kFormalNameOffset;
    // A leading zero and a field of 0xFF alone both mean that no name is stored, and the inquiry's
    // name stays. Nothing is written back to the NVRAM on this path.
    if (name[0] != 0 && !IsBlankFormalName(name)) {
      std::memset(a.Model, 0, sizeof a.Model);
      CopyField(a.Model, sizeof a.Model, FixedText(reinterpret_cast<const char*>(name), sizeof a.Model));
    }
  }
  DumpAbility(a);
  return 1;
}

// ---- the extended record ---------------------------------------------------------------

BOOL CScanner::Get_Scanner_AbilityEx(ScannerAbilityEx* pAbilityEx, BYTE byIndex) {
  static constexpr const char* kOp = "Get_Scanner_AbilityEx";
  DebugPrint(pDebugLog, 1, "CScanner::Get_Scanner_AbilityEx, pAbilityEx = 0x%08X, index = %d", PointerText(pAbilityEx),
             byIndex);
  const BOOL result = RunOperation([&] {
    if (pAbilityEx == nullptr) {
      gErrorCode = STATUS_INVALID_PARAMETER;
      StepFailed(kOp, "no record");
    }
    if (pScannerIO == nullptr) {
      gErrorCode = STATUS_TRANSFER_FAILED;
      StepFailed(kOp, "**NO Ctrl or IO object");
    }
    Step(TestUnitReady(*pScannerIO, pAccCtrl.get(), kOp), kOp, "Test unit ready error");
    // A result of 0 does not mean an empty record: it reports a failed accessories read after the
    // record was filled.
    return InquiryToAbilityEx(pAbilityEx, InquiryData) != 0;
  });
  DebugPrint(pDebugLog, 1, "CScanner::Get_Scanner_AbilityEx, out=%d", result);
  return result;
}

BOOL CScanner::InquiryToAbilityEx(ScannerAbilityEx* pAbilityEx, const ::InquiryData& d) {
  ScannerAbilityEx& r = *pAbilityEx;
  // The capability words are built by ORing bits in, so they have to start from zero; what the
  // caller left in the record would otherwise be reported as abilities.
  r = ScannerAbilityEx{};
  CopyFixedText(r.VendorName, sizeof r.VendorName, VendorNameOf(d));
  CopyFixedText(r.ModelName, sizeof r.ModelName, ModelNameOf(d));
  // Follows the inquiry's name on purpose: the NVRAM name replaces it if there is one, and a
  // failed read leaves a usable name in place.
  if (ModelNameFromNvram(m_Flags)) TakeNvramModelName(*this, r.ModelName, sizeof r.ModelName);
  CopyFixedText(r.FirmwareVersion, sizeof r.FirmwareVersion,
                TrimmedField(d.ProductReversion, sizeof d.ProductReversion));
  // The object may be absent here, in which case both port texts stay empty. FeederPresent also
  // accepts a null object.
  if (pScannerIO != nullptr) {
    CopyFixedText(r.PortType, sizeof r.PortType, pScannerIO->GetInterfaceName());
    CopyFixedText(r.PortAddress, sizeof r.PortAddress, pScannerIO->GetPortName());
  }
  // The length is that of the destination, so the inquiry's array must be at least as long.
  std::memcpy(r.HalftoneIndex, d.HalftoneIndex, sizeof r.HalftoneIndex);
  r.FlatbedMaxWidth = d.FlatbedMaxWidth;
  r.FlatbedMaxLength = d.FlatbedMaxLength;
  r.ADFMaxWidth = d.ADFMaxWidth;
  r.ADFMaxLength = d.ADFMaxLength;
  r.OpticalRes = d.OpticalResEx;
  const bool exactResolutions = (d.ExtendedAbility & 0x20) != 0;
  r.MaxGrayXRes = exactResolutions ? d.MaxGrayXRes : Hundreds(d.MaxRes);
  r.MaxGrayYRes = exactResolutions ? d.MaxGrayYRes : Hundreds(d.MaxRes);
  r.MaxColorXRes = exactResolutions ? d.MaxColorXRes : Hundreds(d.MaxRes);
  r.MaxColorYRes = exactResolutions ? d.MaxColorYRes : Hundreds(d.MaxRes);
  r.ImageType = ImageTypeOf(d);
  r.ScanMethod = d.ScannerType;
  r.ChannelsPerPixel = static_cast<BYTE>(d.ChannelsPerPixel | ((d.AbilityEx7 & kAbilityEx7YCbCr) ? 0x10 : 0));
  r.BitsPerChannel = d.BitsPerChannel;
  r.HalftoneNum = d.HalftoneNum;
  r.ErrorDiffusionNum = d.ErrorDiffusionNum;
  // The plan's bounds are indexed by scan mode: 0 is used for lineart, 1 for halftone and error
  // diffusion together, 2 for gray and 4 for colour. The 4-bit gray bound below has no entry
  // consulted and comes straight from the inquiry.
  r.LineartPixelBound = PixelBoundOf(Plan().modeBound[0], d.LineartPixelBound);
  r.GrayPixelBound = PixelBoundOf(Plan().modeBound[2], d.GrayPixelBound);
  r.ColorPixelBound = PixelBoundOf(Plan().modeBound[4], d.ColorPixelBound);
  // Applies to whichever bound was chosen on the line before. With the YCbCr flag an odd bound is
  // doubled, so 1 becomes 2; an even one such as 4 stays.
  if ((r.ColorPixelBound & 1) && (d.AbilityEx7 & kAbilityEx7YCbCr))
    r.ColorPixelBound = static_cast<BYTE>(r.ColorPixelBound * 2);
  r.HalftonePixelBound = PixelBoundOf(Plan().modeBound[1], d.HalftonePixelBound);
  r.ErrorDiffusionPixelBound = PixelBoundOf(Plan().modeBound[1], d.ErrorDiffusionPixelBound);
  r.Gray4bitsPixelBound = d.Gray4BitsPixelBound;
  r.TransparencyMaxWidth = d.TransparencyMaxWidth;
  r.TransparencyMaxLength = d.TransparencyMaxLength;
  r.MaxShadingTarget = d.MaxShadingTarget;
  r.ButtonNumber = d.ButtonNumber;
  r.YCbCrCapability = d.YCbCrCapability;
  // Depends on the length alone and not on the feeder's presence. The same bit can also come from
  // the AbilityEx7 0x02 row, which does require the feeder.
  if (d.ADFMaxLength == kUnlimitedLength) r.ScannerCapability |= kScUnlimitedADFLength;

  bool statusRead = true;
  // The order of these calls matters. FeederPresent reads the scan method set above and may strip
  // its feeder bits; ApplyCapabilities then uses the answer and may add scan method bits again;
  // the maker's withdrawal works on the finished words. Only then is the record kept, so the copy
  // matches what the caller gets.
  const bool feeder = FeederPresent(r, d, m_Flags, pScannerIO, pAccCtrl.get(), statusRead);
  ApplyCapabilities(r, d, feeder);
  if (m_Flags.bMerrowind) WithdrawMakerAbilities(r);
  Keep(m_pAbilityEx, r);
  DumpAbilityEx(r);
  // The record is complete and kept even when 0 is returned; the 0 only says that the feeder's
  // presence could not be checked.
  return statusRead ? 1 : 0;
}

// ---- the general operation -------------------------------------------------------------

namespace {

constexpr BYTE kOpRead = 1;
constexpr BYTE kOpSend = 2;

struct DataType {
  DWORD code;
  const char* name;
  DWORD width;
};
// Codes not listed here, such as 6 or 9, fall back to kByteType, so the caller's count is then
// taken as a number of bytes.
constexpr DataType kDataTypes[] = {
    {3, "BR_SHORT", 2},   {4, "BR_LONG", 4},   {5, "BR_RATIONAL", 8},   {7, "BR_WORD", 2},   {8, "BR_DWORD", 4},
    {11, "BR_SSHORT", 2}, {12, "BR_SLONG", 4}, {13, "BR_SRATIONAL", 8}, {14, "BR_FLOAT", 4}, {15, "BR_DOUBLE", 8},
};
constexpr DataType kByteType = {0, "1 Byte type", 1};

const DataType& DataTypeOf(DWORD code) {
  for (const DataType& t : kDataTypes)
    if (t.code == code) return t;
  return kByteType;
}

// The tags and the width of the value each reads.
enum class TagValue { Word, Dword, Byte, Text, JpegTable, None, Other };
struct Tag {
  WORD tag;
  const char* name;
  TagValue value;
};
constexpr WORD kTagJpegLuma = 0x4001;
constexpr WORD kTagJpegChroma = 0x4002;
// The third column decides how large the buffer must be and how the value is written. Tags 15 to
// 18 are accepted but carry no value, and have no name, so a log line must not print theirs
// unchecked. A number missing from the list, such as 9, is handled as kOtherTag.
constexpr Tag kTags[] = {
    {1, "TAG_OVERSCAN_MAX_HEAD_ATTACH", TagValue::Word},
    {2, "TAG_OVERSCAN_MAX_HEAD_TRUNCATE", TagValue::Word},
    {3, "TAG_OVERSCAN_MAX_TAIL_ATTACH", TagValue::Word},
    {4, "TAG_OVERSCAN_MAX_TAIL_TRUNCATE", TagValue::Word},
    {5, "TAG_OVERSCAN_MAX_LEFT_ATTACH", TagValue::Word},
    {6, "TAG_OVERSCAN_MAX_LEFT_TRUNCATE", TagValue::Word},
    {7, "TAG_OVERSCAN_MAX_RIGHT_ATTACH", TagValue::Word},
    {8, "TAG_OVERSCAN_MAX_RIGHT_TRUNCATE", TagValue::Word},
    {10, "TAG_DEVICE_INTERNEL_NAME", TagValue::Text},
    {11, "TAG_ADF_HARD_MAXIMUM_LENGTH", TagValue::Dword},
    {12, "TAG_MICR_STATUS", TagValue::Byte},
    {13, "TAG_ADF_EOP_TO_GAP_LENGTH", TagValue::Word},
    {14, "TAG_ORIGINAL_SIZE_OPTIMIZATIION_STYLE", TagValue::Byte},
    {15, nullptr, TagValue::None},
    {16, nullptr, TagValue::None},
    {17, nullptr, TagValue::None},
    {18, nullptr, TagValue::None},
    {19, "TAG_OVERSCAN_MAX_HEAD_ATTACH_1ST_PAGE", TagValue::Word},
    {20, "TAG_AVAILABLE_ADF_TRAYS", TagValue::Dword},
    {21, "TAG_ADF_PAPER_ALIGNMENT", TagValue::Byte},
    {kTagJpegLuma, "TAG_JPEG_QT_Y (LumaTable)", TagValue::JpegTable},
    {kTagJpegChroma, "TAG_JPEG_QT_C (ChromaTable)", TagValue::JpegTable},
};
constexpr Tag kOtherTag = {0, "other", TagValue::Other};

const Tag& TagOf(WORD tag) {
  for (const Tag& t : kTags)
    if (t.tag == tag) return t;
  // Both this and the table entries have static lifetime, so returning a reference is sound.
  return kOtherTag;
}

// Tags the SEND takes no value for.
bool SendIgnored(WORD tag) { return tag < 0x4000 || (tag >= 0x8000 && tag <= 0xBFFF); }

constexpr std::size_t kJpegTableSize = 64;
constexpr std::size_t kDeviceNameChars = 16;

// Overscan limits: the inquiry's length, or its default when the device gives none.
WORD Overscan(bool offered, WORD length, WORD fallback) {
  // Three outcomes: 0 when the ability flag is missing, the device's own length when it gives one,
  // and the default when the flag is set but the length is 0. A side limit offered with length 0
  // thus reads as 40.
  if (!offered) return 0;
  return length != 0 ? length : fallback;
}
constexpr WORD kDefaultHeadTailOverscan = 120;
constexpr WORD kDefaultSideOverscan = 40;

// The ADF's hard maximum length, or 0 when the ordinary maximum is the limit.
DWORD HardMaximumLength(const InquiryData& d) {
  // The length is split over a byte and a word: a high byte of 1 with a low part of 4464 gives
  // 65536 + 4464 = 70000. The high byte is widened first so that the product is formed in 32 bits.
  const DWORD value = DWORD{d.ADFHardMaxLengthHighByte} * 65536 + d.ADFHardMaxLength;
  // With an ordinary maximum of 14000 a hard maximum of 70000 is returned, while one of 12000
  // gives 0 because it adds nothing to the ordinary one.
  if ((d.AbilityEx7 & kAbilityEx7NoHardMaxLength) || d.ADFMaxLength == kUnlimitedLength || d.ADFMaxLength >= value)
    return 0;
  return value;
}

// The number value of a tag.
DWORD NumberOf(WORD tag, const InquiryData& d) {
  // Head and tail limits depend on one inquiry flag, left and right limits on another. The attach
  // tag and the truncate tag of an edge share one case, so they report the same length.
  const bool headTail = (d.AbilityEx5 & kAbilityEx5ScanLengthTuning) != 0;
  const bool sides = (d.AbilityEx7 & kAbilityEx7SideOverscan) != 0;
  switch (tag) {
    case 1:
    case 2:
      return Overscan(headTail, d.MaximumTopAttachLength, kDefaultHeadTailOverscan);
    case 3:
    case 4:
      return Overscan(headTail, d.MaximumBottomAttachLength, kDefaultHeadTailOverscan);
    case 5:
    case 6:
      return Overscan(sides, d.MaximumLeftAttachLength, kDefaultSideOverscan);
    case 7:
    case 8:
      return Overscan(sides, d.MaximumRightAttachLength, kDefaultSideOverscan);
    case 11:
      return HardMaximumLength(d);
    case 13:
      return d.EOPtoGapLength;
    case 14:
      return d.OriginalSizeOptimizationStyle;
    case 19:
      return d.MaximumTopAttachLength1stPage;
    default:
      return 0;  // 12, 20, 21
  }
}

// Gives the smallest buffer in bytes that a tag can work with. Text needs none, since the name is
// cut to the room there is, and tags without a value write nothing.
std::size_t ValueSize(TagValue value) {
  switch (value) {
    case TagValue::Word:
      return 2;
    case TagValue::Dword:
      return 4;
    case TagValue::Byte:
      return 1;
    case TagValue::JpegTable:
      return kJpegTableSize;
    default:
      return 0;
  }
}

// The caller's elements from host order into big-endian order, in place.
void ToBigEndian(BYTE* buffer, std::size_t count, std::size_t width) {
  if (width == 1) return;
  // The bytes of an element are reversed while the elements keep their places: with a width of 2,
  // the bytes 34 12 78 56 become 12 34 56 78.
  for (std::size_t i = 0; i < count; ++i) std::reverse(buffer + i * width, buffer + (i + 1) * width);
}

void DumpJpegTable(const BYTE* table) {
  for (std::size_t row = 0; row < 8; ++row) {
    const BYTE* v = table + row * 8;
    DebugPrint(pDebugLog, 1, "0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x 0x%02x", v[0], v[1], v[2], v[3], v[4],
               v[5], v[6], v[7]);
  }
}

// Writes the device's internal name into a buffer of count characters, terminated.
void WriteDeviceName(char* buffer, std::size_t count, const InquiryData& d) {
  const std::string_view name = TrimmedField(d.ProductIdent, sizeof d.ProductIdent);
  // The count must be at least 1, or count - 1 would wrap to a huge number; General_Operation
  // ensures this by returning early on a zero count. The name is limited by its own length, by 16
  // characters and by the room left for the terminator, so a count of 5 stores four characters.
  const std::size_t n = std::min({name.size(), kDeviceNameChars, count - 1});
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
}

}  // namespace

// Reads or sends one tagged value. The checks come first, then the byte order step and the
// clearing, and then the branch for the kind of value. On a read the values come from the kept
// inquiry data or the plan, so this code issues no device command for them.
BOOL CScanner::General_Operation(BYTE byOp, WORD wTag, DWORD dwDataType, WORD wCount, void* pBuffer) {
  // A zero count succeeds before the buffer is looked at, even if the pointer is null.
  if (wCount == 0) return 1;
  // Such a send succeeds without examining the buffer. Of the tags in kTags only the two JPEG
  // tables get past this line on a send.
  if (byOp == kOpSend && SendIgnored(wTag)) return 1;
  const DataType& type = DataTypeOf(dwDataType);
  const Tag& tag = TagOf(wTag);
  // The product cannot overflow: the largest count, 65535, times the widest type, 8 bytes, is
  // 524280.
  const std::size_t bytes = std::size_t{wCount} * type.width;
  auto* buffer = static_cast<BYTE*>(pBuffer);
  // The size is compared in bytes, not in elements. Tag 11 needs four: one BR_WORD is refused and
  // two are enough. For an operation that is neither read nor send, only the null pointer is
  // refused.
  if (buffer == nullptr || ((byOp == kOpRead || byOp == kOpSend) && bytes < ValueSize(tag.value))) {
    // The value would not fit the caller's elements: nothing is written or taken.
    DebugPrint(pDebugLog, 1, "CScanner::General_Operation, Tag = %s, Datatype=%s, count = %d: buffer too small",
               tag.name ? tag.name : "", type.name, wCount);
    gErrorCode = STATUS_INVALID_PARAMETER;
    return 0;
  }
  // Runs before the operations are told apart. On a read the result is wiped by the next line, so
  // the values handed back are in host order; on a send the caller's own buffer is changed.
  ToBigEndian(buffer, wCount, type.width);
  // The entire buffer is cleared, so elements beyond the value, and tags that yield nothing, read
  // as zero.
  if (byOp == kOpRead) std::memset(buffer, 0, bytes);
  if (byOp != kOpRead && byOp != kOpSend) return 1;

  if (tag.value == TagValue::None) return 1;
  if (tag.value == TagValue::JpegTable) {
    // The plan holds the two 64-byte tables one behind the other, luma first, so chroma begins at
    // byte 64.
    const BYTE* table = Plan().jpegTables + (wTag == kTagJpegLuma ? 0 : kJpegTableSize);
    if (byOp == kOpRead) {
      std::memcpy(buffer, table, kJpegTableSize);
    } else {
      // The first argument is true for the chroma table. The earlier size check guarantees that
      // the buffer holds the 64 bytes to be taken.
      m_Plan.KeepJpegTable(wTag != kTagJpegLuma, buffer);
    }
    DebugPrint(pDebugLog, 1, "CScanner::General_Operation, Tag = %s, Datatype=%s, out = %d", tag.name, type.name, 1);
    DumpJpegTable(table);
    return 1;
  }
  // Stays 0 for text, for unknown tags and for a send, and is then used just for the log line.
  DWORD value = 0;
  if (byOp == kOpRead) {
    if (tag.value == TagValue::Text) {
      WriteDeviceName(reinterpret_cast<char*>(buffer), wCount, InquiryData);
    } else if (tag.value != TagValue::Other) {
      value = NumberOf(wTag, InquiryData);
      // The value is narrowed before it is copied, so the right bytes are taken whatever the
      // host's byte order is. Copying with memcpy also spares the caller's buffer any alignment
      // requirement.
      const WORD word = static_cast<WORD>(value);
      const BYTE byte = static_cast<BYTE>(value);
      if (tag.value == TagValue::Word) std::memcpy(buffer, &word, sizeof word);
      if (tag.value == TagValue::Dword) std::memcpy(buffer, &value, sizeof value);
      if (tag.value == TagValue::Byte) std::memcpy(buffer, &byte, sizeof byte);
    }
  }
  // Both formats take the same four arguments in the same order and must be changed together. The
  // name is not null here, because the nameless tags have already returned.
  const char* format = (wTag == 1 || wTag == 2)
                           ? "CScanner::General_Operation, Tag=%s, Datatype=%s, return value = %d, out = %d"
                           : "CScanner::General_Operation, Tag = %s, Datatype=%s, return value = %d, out = %d";
  DebugPrint(pDebugLog, 1, format, tag.name, type.name, value, 1);
  return 1;
}
