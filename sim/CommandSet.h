// A command set: how an engine family decodes its command blocks and answers
// them. It knows nothing of how blocks, data and status travel (the framing,
// UsbBlockFraming.h) and holds no paper (the world, PaperWorld.h). A family with
// other commands is another command set behind the same framing; another way of
// carrying the same commands is another framing around the same command set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/EngineProtocol.h"
#include "sim/SenseData.h"

namespace sim {

// The answer to one command, before the framing puts it on the wire.
struct Reply {
  // The data-in bytes. The framing sends exactly the length the block asked
  // for: a longer record is cut, a shorter one is padded with `fill`.
  std::vector<std::uint8_t> data;
  std::uint8_t fill = 0x00;
  std::uint8_t status = proto::status::Good;
  SenseData sense;              // what REQUEST SENSE reports after a CHECK CONDITION
  bool answer = true;           // false: neither data nor status (a hung engine)
  bool stallIn = false;         // the bulk-in pipe halts instead of answering
  bool zeroLengthData = false;  // the data-in phase is a zero-length transfer

  static Reply failure(SenseData sense) {
    Reply r;
    r.status = proto::status::CheckCondition;
    r.sense = sense;
    return r;
  }
  static Reply failure(std::uint8_t key, proto::Asc code) { return failure(SenseData::of(key, code)); }
};

// A reply that brings a record's bytes.
inline Reply record(std::span<const std::uint8_t> bytes) {
  Reply r;
  r.data.assign(bytes.begin(), bytes.end());
  return r;
}

// CHECK CONDITION with ILLEGAL REQUEST and the given code.
inline Reply illegal(proto::Asc code) { return Reply::failure(proto::key::IllegalRequest, code); }

// What the framing must know of a block before the command runs.
struct BlockShape {
  std::size_t length = 0;   // bytes of the block proper; 0: an opcode the engine does not know
  std::size_t dataOut = 0;  // bytes of the data-out phase that follow the block
  std::size_t dataIn = 0;   // bytes the host reads in the data-in phase
};

class CommandSet {
 public:
  virtual ~CommandSet() = default;
  // The shape of a block as it arrived (padding included; never empty).
  virtual BlockShape shape(std::span<const std::uint8_t> block) const = 0;
  // Carries out one command whose data-out phase, if any, arrived whole.
  virtual Reply execute(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut) = 0;
  // The host used the bus: the engine's idle time starts again.
  virtual void activity() = 0;
  // Power-on: the volatile state cleared (what is kept in NVRAM stays).
  virtual void powerOn() = 0;
  // A command set with a framing of its own (blocks, data and status blocks it defines)
  // takes every bulk-out transfer whole and answers with the bulk-in transfers to queue;
  // the block framing then only carries its pipes.
  virtual bool framesTransfers() const { return false; }
  virtual std::vector<std::vector<std::uint8_t>> transfer(std::span<const std::uint8_t>) { return {}; }
  // The host reset a bulk pipe: a half-done exchange of such a framing is dropped.
  virtual void pipeReset() {}
};

}  // namespace sim
