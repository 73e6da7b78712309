// A model profile: the facts of one scanner model that the simulated engine's
// parts read instead of holding them as constants — its USB identity, the
// lengths of its command blocks and records, its inquiry identity and ability
// bits, its NVRAM and flash. A further model of the same engine family is a
// further profile; a family with other commands adds a command set
// (CommandSet.h) and takes its own profile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/InquiryData.h"
#include "sim/ScanWindow.h"
#include "sim/UsbPipes.h"

namespace sim {

// The device's flash memory as READ 0x6A describes it and READ 0x6B reads it,
// one area per type byte.
struct FlashLayout {
  std::uint8_t bytesPerUnit = 0;
  std::uint8_t ability1 = 0;
  std::array<std::uint32_t, 8> areaSizes{};  // bytes of each area type; 0: no such area
  std::uint32_t maxReadLength = 0;           // most bytes one READ may ask for

  // The record READ 0x6A answers: unit size, ability, the eight sizes big-endian.
  std::array<std::uint8_t, proto::kFlashInfoSize> infoRecord() const;
};

// How the host reaches the device.
enum class Link : std::uint8_t {
  Usb,   // the still-image USB driver's pipes (UsbBlockFraming)
  Scsi,  // a SCSI host adapter: the scanner class driver or ASPI (ScsiFraming)
};

// How the two sides of a raw two-sided page follow each other when the host reads the
// page by page (a continuous-feed job always interleaves them).
enum class DuplexDelivery : std::uint8_t {
  Alternating,  // one READ each side in turn while both have data
  Interleaved,  // one stream of groups of InterlaceLineNumber lines, front and rear in turn
  Sequential,   // the whole front side, then the whole rear side
};

// Which command set answers the model's blocks.
enum class CommandFamily : std::uint8_t {
  Fl5180,  // the Feedlark 5180's engine family (Fl5180CommandSet)
  Kq4100,  // the engine maker's multifunction family KQ4100 (Kq4100CommandSet)
  Kq8100,  // the engine maker's multifunction family KQ8100 (Kq8100CommandSet)
};

struct ModelProfile {
  std::string name;
  Link link = Link::Usb;
  CommandFamily commandFamily = CommandFamily::Fl5180;
  DuplexDelivery duplexDelivery = DuplexDelivery::Alternating;
  DeviceDescriptor usb;                  // the USB ids, release and language the host matches
  std::size_t commandBlockSize = 0;      // every block travels padded to this on bulk-out
  std::size_t inquirySize = 0;           // the whole inquiry record
  InquiryConfig inquiry;                 // what the record carries
  std::size_t windowDescriptorSize = 0;  // SET WINDOW descriptor after the 8-byte header
  std::size_t senseSize = 0;             // the sense record REQUEST SENSE hands out
  std::size_t nvramSize = 0;             // the NVRAM record of READ 0x69 and SEND 0x85
  FlashLayout flash;
  // KQ4100 family: the NVRAM takes writes to its calibration records only while its
  // write-enable byte (address 751) is 1.
  bool nvramWriteEnableByte = false;
  // An OEM model whose NVRAM record has a layout of its own: the device keeps the bytes of
  // SEND 0x85 as they come, whatever the qualifier, and READ 0x69 hands them back.
  bool nvramKeptAsSent = false;
  // The background raster spans the feeder's whole width at the window's resolution
  // (down to the composition's pixel bound) instead of the window's own width.
  bool backgroundFullWidth = false;
  // The feeder turns each sheet round a U before the sensor: the front passes it the other
  // way round, so a front line wider than the window (widened to a pixel bound) has its
  // extra pixels on the left (ScanWindow::pixelsLeftOfStart).
  bool uShapedFeeder = false;

  // Pixels of a line of the background raster under the window.
  std::uint32_t backgroundPixels(const ScanWindow& window) const;

  std::vector<std::uint8_t> inquiryRecord() const { return buildInquiry(inquiry, inquirySize); }

  // The Feedlark 5180.
  static ModelProfile feedlark5180();
  // The engine maker's Z3-1200 of the same engine family, attached over SCSI.
  static ModelProfile z3ScsiModel();
  // The engine maker's CQ7-100 (its own engine family): two-sided pages arrive in
  // groups of 8 lines of each side in turn, or, with interleaved false, as a whole
  // front side followed by a whole rear side. Over USB or SCSI.
  static ModelProfile cq7Model(bool interleaved, Link link = Link::Usb);
  // The engine maker's multifunction KQ4100 (its own engine family and command set):
  // a 96-byte inquiry, a 62-byte window, 22-byte sense, a 2048-byte NVRAM behind an
  // address pointer, a panel with a display, flash areas, a firmware store and faxes.
  static ModelProfile kq4100Model();
  // The engine maker's multifunction KQ8100 (its own block protocol and command set): it
  // describes itself with tag streams and keeps its NVRAM as one.
  static ModelProfile kq8100Model();
};

}  // namespace sim
