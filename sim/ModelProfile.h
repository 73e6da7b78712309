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
#include "sim/UsbPipes.h"

namespace sim {

// The device's flash memory as READ 0x6A describes it and READ 0x6B reads it,
// one area per type byte.
struct FlashLayout {
  std::uint8_t bytesPerUnit = 0;
  std::uint8_t ability1 = 0;
  std::array<std::uint32_t, 8> areaSizes{};  // bytes of each area type; 0: no such area
  std::uint32_t maxReadLength = 0;           // most bytes one READ may ask for
};

struct ModelProfile {
  std::string name;
  DeviceDescriptor usb;  // the USB ids, release and language the host matches
  std::size_t commandBlockSize = 0;      // every block travels padded to this on bulk-out
  std::size_t inquirySize = 0;           // the whole inquiry record
  InquiryConfig inquiry;                 // what the record carries
  std::size_t windowDescriptorSize = 0;  // SET WINDOW descriptor after the 8-byte header
  std::size_t senseSize = 0;             // the sense record REQUEST SENSE hands out
  std::size_t nvramSize = 0;             // the NVRAM record of READ 0x69 and SEND 0x85
  FlashLayout flash;

  std::vector<std::uint8_t> inquiryRecord() const { return buildInquiry(inquiry, inquirySize); }

  // The Feedlark 5180.
  static ModelProfile feedlark5180();
};

}  // namespace sim
