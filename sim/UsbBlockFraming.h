// The engine's USB framing, written from the firmware side: every command block
// arrives as one bulk-out transfer padded to the profile's block size, a data-out
// phase follows as the next bulk-out transfer, and the answer goes on bulk-in as
// a data-in transfer of exactly the length the block asked for, then one status
// byte. After a CHECK CONDITION the framing keeps the sense until the host asks
// for it with REQUEST SENSE (any other command drops it). The interrupt pipe
// carries button reports. What the commands mean is the command set's business.
//
// The framing owns the device's one lock: every host transfer runs under it, and
// whoever changes the engine or its paper from outside holds it too (hold()).
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/CommandSet.h"
#include "sim/EngineFaults.h"
#include "sim/ModelProfile.h"
#include "sim/UsbPipes.h"

namespace sim {

// One command as the engine saw it, for tests that check the host's wire bytes.
struct CommandRecord {
  std::vector<std::uint8_t> commandBlock;
  std::vector<std::uint8_t> dataOut;
  std::optional<std::uint8_t> status;  // none: not answered
  SenseData sense;                     // meaningful when status is 02
  // A SCSI host adapter's request: the bytes of the data phase it carried (a long
  // transfer comes as several requests with the same block). None over USB.
  std::optional<std::uint32_t> transferLength;
};

using InterruptReport = std::array<std::uint8_t, proto::kInterruptReportSize>;

class UsbBlockFraming final : public UsbPipes {
 public:
  // Powers the command set on.
  UsbBlockFraming(CommandSet& commands, const ModelProfile& profile);
  UsbBlockFraming(const UsbBlockFraming&) = delete;
  UsbBlockFraming& operator=(const UsbBlockFraming&) = delete;

  // UsbPipes.
  Transfer bulkOut(std::span<const std::uint8_t> data) override;
  Transfer bulkIn(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
  Transfer interruptIn(std::span<std::uint8_t> buffer,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  void cancel(Pipe pipe) override;
  bool resetPipe(Pipe pipe) override;
  DeviceDescriptor descriptor() const override;

  // The device's lock, held while the engine's state or paper is read or changed
  // from outside. Never held while calling the framing's own operations.
  std::unique_lock<std::mutex> hold() const { return std::unique_lock(m_mu); }
  // Queues a button report for the interrupt pipe, of its first `length` bytes (a
  // faulty device may send fewer than a report's 16); the oldest waiting one is
  // dropped when kMaxReports already wait.
  void postInterruptReport(const InterruptReport& report, std::size_t length = proto::kInterruptReportSize);
  // A report an interrupt transfer took but could not hand on (its host's channel had
  // closed) goes back to the head of the queue, the next to be taken; when kMaxReports
  // already wait it is the oldest, and dropped.
  void returnInterruptReport(const InterruptReport& report, std::size_t length);
  // The reports queued that no interrupt transfer has taken yet.
  std::size_t interruptReportsWaiting() const;

  // --- Faults ---
  void injectFault(const CommandFault& fault);
  void clearFaults();
  void stallPipe(Pipe pipe);
  // Unplugged: every transfer fails with Disconnected and waits end at once.
  void unplug();
  // Plugged in again: a power-on of the framing and the command set.
  void plug();
  bool connected() const;
  // The device goes away in the middle of the bulk-in transfer that would take
  // the host past `bytes` more bytes.
  void unplugAfterBulkInBytes(std::size_t bytes);

  std::vector<CommandRecord> commandLog() const;
  void clearCommandLog();

  static constexpr std::size_t kMaxReports = 8;
  static constexpr std::size_t kMaxLog = 10000;

 private:
  void powerOn();
  BlockShape shapeOf(std::span<const std::uint8_t> block) const;
  void handleCommandBlock(std::span<const std::uint8_t> block);
  void refuse(std::vector<std::uint8_t> cdb, std::span<const std::uint8_t> dataOut, proto::Asc code);
  void run(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> dataOut);
  Reply answer(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> dataOut);
  Reply requestSense(const std::vector<std::uint8_t>& cdb);
  std::optional<CommandFault> takeFault(const std::vector<std::uint8_t>& cdb);
  void log(CommandRecord&& record);
  void queue(Reply&& reply);

  CommandSet& m_commands;
  const DeviceDescriptor m_identity;
  const std::size_t m_blockSize;
  const std::size_t m_senseSize;

  mutable std::mutex m_mu;
  std::condition_variable m_cv;

  bool m_connected = true;
  bool m_stallIn = false, m_stallOut = false;
  std::deque<std::vector<std::uint8_t>> m_bulkIn;
  std::size_t m_bulkInOffset = 0;  // bytes of the front transfer already read
  struct QueuedReport {
    InterruptReport bytes;
    std::size_t length;
  };
  std::deque<QueuedReport> m_reports;
  unsigned m_cancelIn = 0, m_cancelInterrupt = 0;  // cancel generations
  std::optional<std::size_t> m_unplugBudget;
  std::optional<std::vector<std::uint8_t>> m_awaitingData;  // command block waiting for its data-out
  std::size_t m_awaitingLength = 0;
  SenseData m_sense;  // of the last CHECK CONDITION, until REQUEST SENSE or another command

  std::vector<CommandFault> m_faults;
  std::vector<CommandRecord> m_log;
};

}  // namespace sim
