// Command blocks, data-phase pieces and automatic sense over a SCSI host adapter.
#include "sim/ScsiFraming.h"

#include <algorithm>

namespace sim {

using namespace proto;

namespace {

// The four-iterator form of std::equal also compares lengths, so a 6-byte block never passes for a
// 10-byte one that begins with the same bytes.
bool sameBlock(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

ScsiFraming::ScsiFraming(CommandSet& commands, const ModelProfile& profile)
    : m_commands(commands), m_senseSize(profile.senseSize) {}

void ScsiFraming::reset() { m_pending.reset(); }

void ScsiFraming::injectFault(const CommandFault& fault) {
  // Other kinds and spent counts are dropped here, which lets run() take any fault that isn't a
  // CheckCondition as a bare status byte.
  if (fault.times > 0 && (fault.kind == CommandFault::Kind::CheckCondition || fault.kind == CommandFault::Kind::Status))
    m_faults.push_back(fault);
}

Reply ScsiFraming::run(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut) {
  // A fault that hits stands in for the command: execute() isn't called, so the command has no
  // effect on the command set.
  const std::optional<CommandFault> fault = takeFault(m_faults, cdb);
  if (!fault) return m_commands.execute(cdb, dataOut);
  if (fault->kind == CommandFault::Kind::CheckCondition) return Reply::failure(fault->senseKey, fault->code);
  Reply reply;
  reply.status = fault->statusByte;
  return reply;
}

void ScsiFraming::log(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut,
                      const ScsiExchange& answer, const SenseData& sense, std::uint32_t transferLength) {
  // A full log drops new records and keeps the oldest ones until clearCommandLog() makes room.
  if (m_log.size() >= UsbBlockFraming::kMaxLog) return;
  CommandRecord record{{cdb.begin(), cdb.end()}, {dataOut.begin(), dataOut.end()}, {}, {}, transferLength};
  // The status stays unset when the engine gave no answer, which tells a timeout from a Good
  // status.
  if (answer.answered) record.status = answer.status;
  if (answer.status == status::CheckCondition) record.sense = sense;
  m_log.push_back(std::move(record));
}

// Answers without going through run(), so a refused block uses up no armed fault and never reaches
// the command set's execute().
ScsiExchange ScsiFraming::refuse(std::span<const std::uint8_t> cdb, proto::Asc code, std::size_t senseLength,
                                 std::optional<std::uint32_t> transfer) {
  const Reply reply = Reply::failure(key::IllegalRequest, code);
  ScsiExchange answer = finish(reply, senseLength);
  log(cdb, {}, answer, reply.sense, transfer.value_or(0));
  return answer;
}

ScsiExchange ScsiFraming::finish(const Reply& reply, std::size_t senseLength) {
  ScsiExchange answer;
  answer.answered = reply.answer;
  answer.status = reply.status;
  // The shorter of the two limits wins: an adapter that keeps 22 bytes gets 22 from a model with
  // 32-byte sense.
  if (reply.status == status::CheckCondition) answer.sense = reply.sense.toWire(std::min(senseLength, m_senseSize));
  return answer;
}

// The next piece of the pending command's data-in; its status once the last is out.
ScsiExchange ScsiFraming::servePiece(std::uint32_t transferLength, std::size_t senseLength) {
  Pending& p = *m_pending;
  // With 100 bytes pending and requests of 64, the first call sends 64 and the second the
  // remaining 36, which makes it the last. Empty data makes the first piece the last one at once.
  const std::size_t n = std::min<std::size_t>(transferLength, p.data.size() - p.offset);
  const bool last = p.offset + n >= p.data.size();
  // Earlier pieces carry the default Good status. The command's real status and sense, already
  // known since it ran, wait for the last piece.
  ScsiExchange answer = last ? finish(p.reply, senseLength) : ScsiExchange{};
  answer.data.assign(p.data.begin() + static_cast<std::ptrdiff_t>(p.offset),
                     p.data.begin() + static_cast<std::ptrdiff_t>(p.offset + n));
  answer.transferred = static_cast<std::uint32_t>(n);
  p.offset += n;
  log(p.cdb, {}, answer, p.reply.sense, transferLength);
  // This destroys what p refers to, so the offset update and the log entry have to come before it.
  if (last) m_pending.reset();
  return answer;
}

ScsiExchange ScsiFraming::execute(std::span<const std::uint8_t> cdb, DataDirection direction,
                                  std::uint32_t transferLength, std::span<const std::uint8_t> dataOut,
                                  std::size_t senseLength) {
  m_commands.activity();
  // The next piece of a command whose data phase is under way.
  if (m_pending && m_pending->direction == direction && sameBlock(cdb, m_pending->cdb)) {
    if (direction == DataDirection::In) return servePiece(transferLength, senseLength);
    // A piece that would exceed the announced total isn't appended. It falls through to the code
    // below, which drops the pending command and judges the request as a new one.
    if (direction == DataDirection::Out && m_pending->data.size() + dataOut.size() <= m_pending->total) {
      Pending& p = *m_pending;
      p.data.insert(p.data.end(), dataOut.begin(), dataOut.end());
      if (p.data.size() < p.total) {
        ScsiExchange piece;
        piece.transferred = static_cast<std::uint32_t>(dataOut.size());
        log(cdb, dataOut, piece, {}, transferLength);
        return piece;
      }
      // The data and the block are moved out first because the reset destroys p. The command then
      // runs with nothing pending.
      const std::vector<std::uint8_t> whole = std::move(p.data);
      const std::vector<std::uint8_t> block = std::move(p.cdb);
      m_pending.reset();
      const Reply reply = run(block, whole);
      ScsiExchange answer = finish(reply, senseLength);
      // Counts this request's bytes only, not the whole data phase collected over earlier
      // requests.
      answer.transferred = static_cast<std::uint32_t>(dataOut.size());
      log(block, dataOut, answer, reply.sense, transferLength);
      return answer;
    }
  }
  // Any request that doesn't continue the pending command abandons it. A data-out command cut
  // short this way is never run, while a data-in command has already run and only loses its unsent
  // bytes.
  m_pending.reset();
  if (cdb.empty()) return refuse(cdb, asc::InvalidCdbField, senseLength, transferLength);
  const BlockShape shape = m_commands.shape(cdb);
  // A shape of length 0 marks an opcode the command set doesn't know. For known ones the block's
  // length must match exactly, without padding.
  if (shape.length == 0) return refuse(cdb, asc::InvalidOpcode, senseLength, transferLength);
  if (shape.length != cdb.size()) return refuse(cdb, asc::InvalidCdbField, senseLength, transferLength);
  const DataDirection expected = shape.dataIn != 0    ? DataDirection::In
                                 : shape.dataOut != 0 ? DataDirection::Out
                                                      : DataDirection::None;
  // A data phase in the other direction than the block's, or longer than it announces.
  if ((direction != DataDirection::None && direction != expected) ||
      (direction == DataDirection::In && transferLength > shape.dataIn) ||
      (direction == DataDirection::Out && (dataOut.size() > shape.dataOut || dataOut.size() != transferLength)))
    return refuse(cdb, asc::InvalidCdbField, senseLength, transferLength);

  if (expected == DataDirection::Out) {
    // Only a request without a data phase gets this far with the wrong direction, since the check
    // above lets None pass.
    if (direction != DataDirection::Out) return refuse(cdb, asc::ParameterListLength, senseLength, transferLength);
    if (dataOut.size() < shape.dataOut) {
      // Holds the first part until the rest arrives. If the block announces 100 bytes and 64 come
      // now, the command runs when a repeat of the block brings the other 36.
      m_pending = Pending{{cdb.begin(), cdb.end()}, direction, {dataOut.begin(), dataOut.end()}, 0, shape.dataOut, {}};
      ScsiExchange piece;
      piece.transferred = static_cast<std::uint32_t>(dataOut.size());
      log(cdb, dataOut, piece, {}, transferLength);
      return piece;
    }
    const Reply reply = run(cdb, dataOut);
    ScsiExchange answer = finish(reply, senseLength);
    answer.transferred = static_cast<std::uint32_t>(dataOut.size());
    log(cdb, dataOut, answer, reply.sense, transferLength);
    return answer;
  }

  // The command runs here once, before any data moves. Later requests for the same block only read
  // the stored result through servePiece().
  Reply reply = run(cdb, {});
  // A data-in block sent without a data phase still runs, but its data is discarded and only the
  // status goes back.
  if (expected == DataDirection::None || direction == DataDirection::None || !reply.answer) {
    ScsiExchange answer = finish(reply, senseLength);
    log(cdb, {}, answer, reply.sense, transferLength);
    return answer;
  }
  // The data-in phase is as long as the block asked for, whatever the outcome: the sense
  // tells how many bytes are valid at the end of a page.
  std::vector<std::uint8_t> data = std::move(reply.data);
  // Data shorter than the block asked for is padded with the reply's fill byte: 300 bytes for a
  // request of 1000 gain 700. Longer data is cut. A zero-length reply skips the padding, so its
  // status goes out with an empty first piece.
  if (reply.zeroLengthData)
    data.clear();
  else
    data.resize(shape.dataIn, reply.fill);
  // Even data that fits one request goes through m_pending, and servePiece() clears it again when
  // that request takes everything.
  m_pending = Pending{{cdb.begin(), cdb.end()}, direction, std::move(data), 0, 0, std::move(reply)};
  return servePiece(transferLength, senseLength);
}

}  // namespace sim
