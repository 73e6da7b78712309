// The device's USB face: the pipes the host's still-image driver reaches it by.
// Bulk-out carries command blocks and data-out phases, bulk-in data-in phases and
// status bytes, interrupt-in the 16-byte button reports. The engine implements
// this in-process; a transport (the stand-in device file's socket) can put the
// same calls on the far side of a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sim {

// Pipe numbers as the host names them: 1 data-in (read), 2 data-out (write).
enum class Pipe : std::uint8_t { BulkIn = 1, BulkOut = 2, InterruptIn = 3 };

enum class PipeResult : std::uint8_t {
  Ok,
  Stalled,       // the pipe is halted until the host resets it
  TimedOut,      // nothing arrived within the host's time-out
  Cancelled,     // the host cancelled the waiting transfer
  Disconnected,  // the device is unplugged
};

struct Transfer {
  PipeResult result = PipeResult::Ok;
  std::size_t count = 0;  // bytes moved
};

// The USB device descriptor fields the host asks for.
struct DeviceDescriptor {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t release = 0;  // bcdDevice
  std::uint16_t languageId = 0;
};

class UsbPipes {
 public:
  virtual ~UsbPipes() = default;

  // Host writes one transfer: a command block or a data-out phase.
  virtual Transfer bulkOut(std::span<const std::uint8_t> data) = 0;
  // Host reads one transfer: completes with what the device has queued, up to
  // buffer.size() bytes (a data phase and the status byte are separate
  // transfers); waits up to timeout when nothing is queued.
  virtual Transfer bulkIn(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
  // Waits for the next button report (16 bytes) until one arrives, the wait is
  // cancelled, the device goes away, or the optional timeout runs out.
  virtual Transfer interruptIn(std::span<std::uint8_t> buffer,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // Ends transfers waiting on the pipe with Cancelled.
  virtual void cancel(Pipe pipe) = 0;
  // Clears a halt; on bulk-in also drops queued data, on bulk-out abandons a
  // half-received command. False when the device is gone.
  virtual bool resetPipe(Pipe pipe) = 0;
  virtual DeviceDescriptor descriptor() const = 0;
};

}  // namespace sim
