// The engine's SCSI framing, written from the device side: a host adapter hands over
// one command block (6 or 10 bytes, unpadded) with this request's part of the data
// phase and takes back the status byte and, after a CHECK CONDITION, the sense (as many
// bytes as the adapter keeps: 32 through the scanner class driver, 22 through ASPI).
// A long data phase may come as several requests that repeat the same block, each
// moving the next piece: the command runs once, at its first request for data-in and
// once its whole data-out has arrived, and its status goes with the last piece.
//
// Called with the device's lock held (the engine's).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/CommandSet.h"
#include "sim/ModelProfile.h"
#include "sim/UsbBlockFraming.h"

namespace sim {

enum class DataDirection : std::uint8_t { None, In, Out };

struct ScsiExchange {
  bool answered = true;  // false: the engine gave no answer (the adapter times out)
  std::uint8_t status = proto::status::Good;
  std::vector<std::uint8_t> data;   // data-in bytes of this request
  std::uint32_t transferred = 0;    // bytes moved (in either direction)
  std::vector<std::uint8_t> sense;  // after a CHECK CONDITION
};

class ScsiFraming {
 public:
  ScsiFraming(CommandSet& commands, const ModelProfile& profile);
  ScsiFraming(const ScsiFraming&) = delete;
  ScsiFraming& operator=(const ScsiFraming&) = delete;

  ScsiExchange execute(std::span<const std::uint8_t> cdb, DataDirection direction, std::uint32_t transferLength,
                       std::span<const std::uint8_t> dataOut, std::size_t senseLength);
  // A bus reset: a command in pieces is abandoned.
  void reset();

  // A check condition or a status byte in place of the next matching commands' answers (the
  // other kinds of fault belong to the USB pipes and are not taken here).
  void injectFault(const CommandFault& fault);
  void clearFaults() { m_faults.clear(); }

  std::vector<CommandRecord> commandLog() const { return m_log; }
  void clearCommandLog() { m_log.clear(); }

 private:
  // A command whose data phase is still moving in pieces.
  struct Pending {
    std::vector<std::uint8_t> cdb;
    DataDirection direction = DataDirection::None;
    std::vector<std::uint8_t> data;  // data-in still to send, or data-out received so far
    std::size_t offset = 0;          // data-in bytes sent
    std::size_t total = 0;           // data-out bytes the block announces
    Reply reply;                     // the command's answer (data-in)
  };

  ScsiExchange refuse(std::span<const std::uint8_t> cdb, proto::Asc code, std::size_t senseLength,
                      std::optional<std::uint32_t> transfer);
  // The command's own answer, or the armed fault's that hits it.
  Reply run(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut);
  ScsiExchange finish(const Reply& reply, std::size_t senseLength);
  ScsiExchange servePiece(std::uint32_t transferLength, std::size_t senseLength);
  void log(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut, const ScsiExchange& answer,
           const SenseData& sense, std::uint32_t transferLength);

  CommandSet& m_commands;
  const std::size_t m_senseSize;
  std::optional<Pending> m_pending;
  std::vector<CommandRecord> m_log;
  std::vector<CommandFault> m_faults;
};

}  // namespace sim
