// Where the data source's pages come from: made by the source itself (synthetic) or
// scanned through the device core. The source asks for the sides one after another;
// each is known whole before it is transferred.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "frontends/twainsource/SourceScript.h"
#include "platform/os/twain/Twain.h"

namespace twainds {

// What the application asked for, from its capabilities and image layout.
struct ScanSettings {
  twain::TW_UINT16 pixelType = twain::TWPT_GRAY;
  twain::TW_UINT16 bitDepthReduction = twain::TWBR_THRESHOLD;
  double dpi = 200;  // both ways
  bool feeder = true;
  bool duplex = false;
  std::optional<twain::TW_FRAME> frameInches;  // the layout's frame in inches
  std::uint32_t mostSides = 0;                 // 0: every side there is
};

// One side of a sheet as transferred.
struct SideImage {
  std::uint32_t sheet = 0;  // from 1
  std::uint32_t side = 0;   // 0 front, 1 back
  std::uint32_t width = 0;
  std::uint32_t length = 0;
  std::uint16_t bitsPerPixel = 8;
  twain::TW_UINT16 pixelType = twain::TWPT_GRAY;
  double xResolution = 200;
  double yResolution = 200;
  // A side whose transfer fails: the answer and the condition.
  bool faulted = false;
  twain::TW_UINT16 faultRc = twain::TWRC_SUCCESS;
  twain::TW_UINT16 faultCc = twain::TWCC_SUCCESS;
  bool faultEndsBatch = false;
};

// Pending transfers when more follow but their number is not known.
inline constexpr twain::TW_UINT16 kUnknownPending = 0xFFFF;

class PageSupply {
 public:
  virtual ~PageSupply() = default;
  // Waits at most timeout for the current side; nothing when it did not come (why is
  // then the condition).
  virtual std::optional<SideImage> current(std::chrono::milliseconds timeout, twain::TW_UINT16* why) = 0;
  // Writes rows [first, first + count) of the current side at the stride.
  virtual void rows(std::uint32_t first, std::uint32_t count, std::uint8_t* out, std::uint32_t stride) = 0;
  // The transfers pending after the current side: 0 when it is the last.
  virtual twain::TW_UINT16 pendingAfterCurrent() = 0;
  // Leaves the current side; the next one (if pendingAfterCurrent said so) becomes current.
  virtual void advance() = 0;
  // Ends the job: no side comes afterwards. Waits for the work under way to stop.
  virtual void stop() = 0;
};

std::unique_ptr<PageSupply> MakeSyntheticPages(const SourceScript& script, const ScanSettings& settings);

// The device core FL5180.dll beside the source, and a scan job on it. Opening loads the
// library and initialises the driver; nothing (with the condition) when it cannot.
class DeviceCore;
struct DeviceCoreDeleter {
  void operator()(DeviceCore* core) const;
};
using DeviceCorePtr = std::unique_ptr<DeviceCore, DeviceCoreDeleter>;
DeviceCorePtr OpenDeviceCore(twain::TW_UINT16* why);
// A job on the device core, read by a thread of its own; the core must outlive it.
std::unique_ptr<PageSupply> MakeDeviceCorePages(DeviceCore& core, const ScanSettings& settings);

}  // namespace twainds
