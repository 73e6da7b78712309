// Faults a test can arm on the engine's commands: a chosen answer in place of
// the command's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/EngineProtocol.h"

namespace sim {

struct CommandFault {
  enum class Kind : std::uint8_t {
    CheckCondition,  // status 02 with the given sense
    Status,          // the given status byte, command not carried out
    NoAnswer,        // neither data nor status: the host's wait runs out
    StallBulkIn,     // the bulk-in pipe halts instead of answering
    ShortData,       // carried out, but its data-in phase brings only dataBytes bytes
  };
  // Which commands it hits: the opcode (any command but REQUEST SENSE when
  // empty) and, for READ(10) and SEND(10), the data type.
  std::optional<std::uint8_t> opcode;
  std::optional<std::uint8_t> dataType;
  Kind kind = Kind::CheckCondition;
  std::uint8_t senseKey = proto::key::HardwareError;
  proto::Asc code{0x44, 0x00};  // internal target failure
  std::uint8_t statusByte = proto::status::Busy;
  std::size_t dataBytes = 1;  // ShortData: at least 1, so that the status byte stays apart
  unsigned skip = 0;          // matching commands let through first
  unsigned times = 1;         // matching commands hit after that

  // Whether the fault aims at this command block (skip and times aside).
  bool matches(std::span<const std::uint8_t> cdb) const {
    const bool opMatch = opcode ? *opcode == cdb[0] : cdb[0] != proto::op::RequestSense;
    const bool typeMatch = !dataType || ((cdb[0] == proto::op::Read10 || cdb[0] == proto::op::Send10) &&
                                         cdb.size() > 2 && cdb[2] == *dataType);
    return opMatch && typeMatch;
  }

  static CommandFault checkCondition(std::uint8_t opcode, std::uint8_t key, proto::Asc code) {
    CommandFault f;
    f.opcode = opcode;
    f.senseKey = key;
    f.code = code;
    return f;
  }
  // A READ(10) of the data type whose answer is cut after `bytes` bytes.
  static CommandFault shortRead(std::uint8_t dataType, std::size_t bytes) {
    CommandFault f = of(Kind::ShortData, proto::op::Read10);
    f.dataType = dataType;
    f.dataBytes = bytes;
    return f;
  }
  static CommandFault of(Kind kind, std::optional<std::uint8_t> opcode = std::nullopt) {
    CommandFault f;
    f.kind = kind;
    f.opcode = opcode;
    return f;
  }
};

// The first armed fault that hits this command block, its skip and times counted; a fault
// whose times are spent is dropped.
inline std::optional<CommandFault> takeFault(std::vector<CommandFault>& faults, std::span<const std::uint8_t> cdb) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->matches(cdb)) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    CommandFault hit = *it;
    if (--it->times == 0) faults.erase(it);
    return hit;
  }
  return std::nullopt;
}

}  // namespace sim
