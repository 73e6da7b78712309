// The profiles of the simulated models.
#include "sim/ModelProfile.h"

#include "sim/WireBytes.h"

namespace sim {

std::array<std::uint8_t, proto::kFlashInfoSize> FlashLayout::infoRecord() const {
  std::array<std::uint8_t, proto::kFlashInfoSize> b{};
  b[0] = bytesPerUnit;
  b[1] = ability1;
  for (std::size_t k = 0; k < areaSizes.size(); ++k) wire::put32(b, 2 + 4 * k, areaSizes[k]);
  return b;
}

std::uint32_t ModelProfile::backgroundPixels(const ScanWindow& w) const {
  if (!backgroundFullWidth) return w.pixelsPerLine();
  const std::uint32_t pixels = std::uint32_t{w.xRes} * inquiry.adfMaxWidth / 300;
  std::uint32_t bound = inquiry.grayPixelBound;
  if (w.composition == Composition::Color) bound = inquiry.colorPixelBound;
  if (w.composition == Composition::Lineart || w.composition == Composition::Halftone)
    bound = inquiry.lineartPixelBound;
  return bound == 0 ? pixels : pixels - pixels % bound;
}

ModelProfile ModelProfile::feedlark5180() {
  ModelProfile p;
  p.name = "Feedlark 5180";
  p.usb = {0x3E8B, 0x5A17, 0x0107, 0x0409};
  p.commandBlockSize = proto::kCommandBlockSize;
  p.inquirySize = proto::kInquirySize;  // byte 4 = 155: a host's second INQUIRY asks for 160
  p.windowDescriptorSize = proto::kWindowDescriptorSize;
  p.senseSize = proto::kSenseSize;
  p.nvramSize = proto::kNvramSize;

  InquiryConfig& q = p.inquiry;
  // The device core names the maker "Merrowind" for any vendor text whose first
  // seven characters are "Merrowi" (in any case); the low-level driver does not
  // read the vendor.
  q.vendor = "MERROWIN";
  q.product = "Feedlark 5180";
  q.firmwareRevision = "1.07";
  // AbilityEx1 0x80: the lamp is switched on at the start of each job (the
  // low-level driver sends the lamp command). No 0x02: the window goes with every page.
  q.abilityEx1 = 0x80;
  // AbilityEx2 0x04: the buttons are reported on the interrupt pipe.
  q.abilityEx2 = 0x04;
  // AbilityEx3 0x10: the engine takes a colour matrix (SEND 0x83).
  // AbilityEx3 0x01: NVRAM present; the device core reads and writes the record
  // (READ 0x69, SEND 0x85) only with this bit (or AbilityEx6 0x02, which would
  // also mean a background raster by READ, which this engine does not offer).
  // The low-level driver gives bit 0 no meaning.
  q.abilityEx3 = 0x11;
  // AbilityEx5 0x04: the engine takes head and tail truncation lengths (SEND
  // 0x95/0x96); the low-level driver sends them and reports overscan. The device
  // core's maker rule clears this bit (and 0x02) after its INQUIRY.
  // AbilityEx5 0x80: no meaning to the low-level driver; to the device core a
  // clear bit 7 would offer one capability that the maker rule withdraws again,
  // so setting it changes no ability there. It keeps AbilityEx5 non-zero after
  // the maker rule, which tells the device core that the two sides of a duplex
  // page arrive in alternating blocks — as this engine sends them: one READ for
  // each side in turn. (InterlaceLineNumber is 0, so no line boundary applies.)
  // AbilityEx5 0x40: raw colour arrives line by line, each line as its red, green
  // and blue planes, as the low-level driver declares its colour ("Line"); the
  // device core packs the planes into pixels.
  q.abilityEx5 = 0x84 | kColourPlanes;
  // AbilityEx6 0: no background raster by READ 0x9B offered; the hosts scan the
  // backing instead (the READ still answers).
  q.abilityEx6 = 0x00;
  // YCbCrCapability 0: the device core offers no JPEG modes on this model, though
  // the engine codes the JPEG windows the low-level driver sends.
  q.ycbcrCapability = 0x00;
  // ScannerType 0x16: bit 1 as the engine has always reported it, and the feeder's
  // scan methods (bits 2 and 4: one- and two-sided feeding), which the device core
  // reads as "a feeder is attached" (its feeder methods are bits 0x74). This engine
  // has no flatbed glass to offer as a method of its own. The low-level driver only
  // dumps the byte.
  q.scannerType = 0x16;
  // AbilityEx9 0x01|0x04: the power-off time is supported (SEND 0xA9).
  q.abilityEx9 = 0x05;
  q.asicShadingTableType = 0x00;
  q.adfMaxWidth = 2550;  // 1/300 inch
  q.adfMaxLength = 4200;
  q.flatbedMaxWidth = 2550;
  q.flatbedMaxLength = 3510;
  q.maxResolution = 600;
  q.colorPixelBound = 8;
  q.grayPixelBound = 8;
  q.lineartPixelBound = 32;
  q.halftoneNum = 4;
  q.buttonNumber = 2;
  q.ultrasonicSensorCount = 1;
  // InterlaceLineNumber 0: a two-sided continuous-feed stream alternates the
  // sides line by line (one front line, one rear line), and the device core adds
  // no line boundary of its own to the window's line count.
  q.interlaceLineNumber = 0;

  // Flash: area 0 holds the firmware image, area 2 the raw calibration data of
  // one line (2 bytes per channel x 5100 pixels at 600 dpi x 3 channels, as the
  // calibration format describes it).
  p.flash.bytesPerUnit = 2;
  p.flash.ability1 = 0x00;
  p.flash.areaSizes = {131072, 0, 2u * 5100 * 3, 0, 0, 0, 0, 0};
  p.flash.maxReadLength = 32768;
  // The background raster is read over the feeder's whole width.
  p.backgroundFullWidth = true;
  // A U-shaped paper path: fronts pass the sensor the other way round.
  p.uShapedFeeder = true;
  return p;
}

// The engine maker's models carry its vendor text, which the device core's maker rule
// leaves alone; their inquiry keeps the family's record otherwise.
namespace {

ModelProfile makersModel(const char* name, const char* product, std::uint16_t productId) {
  ModelProfile p = ModelProfile::feedlark5180();
  p.name = name;
  p.usb = {0x2F4C, productId, 0x0100, 0x0409};
  p.inquiry.vendor = "Kovrel";
  p.inquiry.product = product;
  p.inquiry.firmwareRevision = "1.00";
  // The maker's engines send raw colour pixel by pixel, and the background raster at
  // the window's width.
  p.inquiry.abilityEx5 = 0x84;
  p.backgroundFullWidth = false;
  // These engines' paper paths are straight.
  p.uShapedFeeder = false;
  return p;
}

}  // namespace

ModelProfile ModelProfile::z3ScsiModel() {
  // The device table's SCSI-reachable row "Kovrel" "Z3-1200" (family 1).
  ModelProfile p = makersModel("Kovrel Z3-1200", "Z3-1200", 0x1100);
  p.link = Link::Scsi;
  // AbilityEx5 0x80 only: two-sided pages alternate one READ per side, as this
  // family's page reader expects when the byte is non-zero.
  p.inquiry.abilityEx5 = 0x80;
  return p;
}

ModelProfile ModelProfile::cq7Model(bool interleaved, Link link) {
  // The device table's row "Kovrel" "CQ7-100" (family 5), reachable over USB and SCSI.
  ModelProfile p = makersModel(interleaved ? "Kovrel CQ7-100" : "Kovrel CQ7-100 (sequential)", "CQ7-100", 0x5000);
  p.link = link;
  // AbilityEx5 non-zero tells the host that a raw two-sided page comes interleaved in
  // groups of InterlaceLineNumber lines; zero, that the front side comes whole first.
  p.inquiry.abilityEx5 = interleaved ? 0x80 : 0x00;
  p.inquiry.interlaceLineNumber = interleaved ? 8 : 0;
  p.duplexDelivery = interleaved ? DuplexDelivery::Interleaved : DuplexDelivery::Sequential;
  return p;
}

ModelProfile ModelProfile::kq4100Model() {
  // The device table's row "Kovrel" "KQ4100" (family 4), over USB only.
  ModelProfile p = makersModel("Kovrel KQ4100", "KQ4100", 0x4000);
  p.commandFamily = CommandFamily::Kq4100;
  p.inquirySize = 96;
  p.windowDescriptorSize = 62;
  p.senseSize = proto::kShortSenseSize;
  p.nvramSize = 2048;
  p.nvramWriteEnableByte = true;
  p.inquiry.firmwareRevision = "1.20";
  // NVRAM (AbilityEx3 bit 0); no accessory status to read; AbilityEx5 0x80: the
  // sides of a two-sided page come one READ each in turn.
  p.inquiry.abilityEx1 = 0x00;
  p.inquiry.abilityEx2 = 0x00;
  p.inquiry.abilityEx3 = 0x01;
  p.inquiry.abilityEx5 = 0x80;
  p.inquiry.abilityEx9 = 0x00;
  p.inquiry.buttonNumber = 0;
  p.inquiry.ultrasonicSensorCount = 0;
  // Flash: area 0 the firmware's own, 1 the phone book, 2 the control-panel
  // parameters (16 bytes) and the display text (80 bytes) after them, 3 a raw line
  // (the length READ 0x71 reads), 5 a scratch area, 7 the fax store.
  p.flash.bytesPerUnit = 1;
  p.flash.ability1 = 0x01;
  p.flash.areaSizes = {16, 80, 2550 * 3, 0, 0, 70000, 0, 65536};
  p.flash.maxReadLength = 32768;
  return p;
}

ModelProfile ModelProfile::kq8100Model() {
  // The device table's row "Kovrel" "KQ8100" (family 3), over USB only.
  ModelProfile p = makersModel("Kovrel KQ8100", "KQ8100", 0x3000);
  p.commandFamily = CommandFamily::Kq8100;
  p.inquiry.firmwareRevision = "2.10";
  return p;
}

}  // namespace sim
