// The frames between a device file (one socket connection per handle) and the
// process that serves the simulated device. Private to the device file and the
// simulator host. Every frame is a fixed header and payloadSize bytes; numbers
// in host byte order (both ends run on this machine). The records hold 32-bit and
// 16-bit words only, one layout for processes of either bitness.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat::usbscan::wire {

inline constexpr std::uint32_t kMagic = 0x53555346u;  // "FSUS"
inline constexpr std::uint32_t kMaxPayload = 64u << 20;
inline constexpr std::uint32_t kInterruptReportSize = 16;

enum class Kind : std::uint16_t {
  // Device file -> device. The reply has the same kind and id.
  Hello = 1,        // arg0: Role; reply status 0, or 2 when the device is unplugged
  BulkOut = 2,      // payload: the data; arg1: time-out ms (0 none); reply arg0: bytes moved
  BulkIn = 3,       // arg0: bytes asked; arg1: time-out ms; reply payload: the data
  InterruptIn = 4,  // arg0: bytes asked; arg1: time-out ms; reply payload: the report
  ResetPipe = 5,    // arg0: pipe type
  CancelPipe = 6,   // arg0: pipe type
  Descriptor = 7,   // reply payload: 8-byte descriptor
  Cancel = 8,       // arg0: id of the request to end; no reply of its own
  // Control connection (fl5180-machine, tests) -> device.
  LoadFeeder = 20,    // arg0: count, arg1: first sheet number
  PlaceFlatbed = 21,  // arg0: 1 a test-pattern sheet, 0 empty glass
  PressButton = 22,   // arg0: button index, arg1: 1 long press
  SetCover = 23,      // arg0: 1 open
  Unplug = 24,        // arg0: 1 for good (the process ends)
  Replug = 25,
  InjectFault = 26,  // arg0: FaultCode, arg1: its argument
  ClearFaults = 27,
  Quit = 28,
  Status = 29,      // reply arg0: flags (1 plugged in, 2 paper jam), arg1: sheets in the feeder
  LoadSheets = 30,  // arg0: PaperPlace; payload: SheetRecords. All or none are loaded;
                    // reply status 13 with the reason as payload text when a sheet fails
  ClearJam = 31,    // the jammed sheet is taken out
};

enum class PaperPlace : std::uint32_t { Feeder = 0, Flatbed = 1 };

// One sheet of a LoadSheets payload, followed by frontPathSize bytes of the
// front image file's path and backPathSize bytes of the back's (UTF-8, absolute,
// no terminator). No front path: a test-pattern sheet; no back path: a white back.
struct SheetRecord {
  std::uint32_t number = 1;
  std::uint32_t flags = 0;      // SheetFlag bits
  std::uint32_t jamAtLine = 0;  // with SheetFlag::Jams
  std::uint32_t frontPathSize = 0;
  std::uint32_t backPathSize = 0;
};
static_assert(sizeof(SheetRecord) == 20 && alignof(SheetRecord) == 4);
static_assert(offsetof(SheetRecord, jamAtLine) == 8 && offsetof(SheetRecord, frontPathSize) == 12 &&
              offsetof(SheetRecord, backPathSize) == 16);

namespace SheetFlag {
inline constexpr std::uint32_t Multifeed = 1;  // pulled in together with another sheet
inline constexpr std::uint32_t Jams = 2;       // jams after jamAtLine lines of its first side
}  // namespace SheetFlag

enum class Role : std::uint32_t { DeviceFile = 0, Control = 1 };

enum class FaultCode : std::uint32_t {
  StallBulkIn = 3,  // bulk-in halts until reset
  StallBulkOut = 4,
  UnplugAfterBytes = 5,  // unplugged in the bulk-in transfer that passes arg more bytes
  NoAnswer = 6,          // the next command gets neither data nor status
  LampWarming = 7,       // arg 1: lamp held in warm-up, 0: released
  // The serving process stops itself (SIGSTOP, as a hung device does) until it is continued:
  StopAtCommand = 8,   // when a command block with the opcode arg arrives, before the engine takes it
  StopInBulkIn = 9,    // once bulk-in answers have carried arg more payload bytes: before the next
                       // answer (arg 0), or in the middle of the one that passes them
  StopAtRequest = 10,  // when a device-file request of the Kind arg arrives, before it is taken
};

struct FrameHeader {
  std::uint32_t magic = kMagic;
  Kind kind = Kind::Hello;
  std::uint16_t reserved = 0;
  std::uint32_t id = 0;
  std::uint32_t status = 0;  // reply: Win32 error value
  std::uint32_t arg0 = 0;
  std::uint32_t arg1 = 0;
  std::uint32_t payloadSize = 0;
};
static_assert(sizeof(FrameHeader) == 28 && alignof(FrameHeader) == 4);
static_assert(offsetof(FrameHeader, kind) == 4 && offsetof(FrameHeader, id) == 8 &&
              offsetof(FrameHeader, status) == 12 && offsetof(FrameHeader, arg0) == 16 &&
              offsetof(FrameHeader, payloadSize) == 24);

}  // namespace plat::usbscan::wire
