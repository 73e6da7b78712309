// Pipes, block framing, the data-in length rule, sense keeping and faults.
// Every command runs to completion inside the bulk-out transfer that brings its
// block (or its data-out phase); its answer is queued for bulk-in.
#include "sim/UsbBlockFraming.h"

#include <algorithm>
#include <cstring>

#include "sim/WireBytes.h"

namespace sim {

using namespace proto;

namespace {

bool isRequestSense(std::span<const std::uint8_t> cdb) { return !cdb.empty() && cdb[0] == op::RequestSense; }

}  // namespace

// The lock is taken because powerOn() expects its caller to hold it, as plug() does too.
UsbBlockFraming::UsbBlockFraming(CommandSet& commands, const ModelProfile& profile)
    : m_commands(commands),
      m_identity(profile.usb),
      m_blockSize(profile.commandBlockSize),
      m_senseSize(profile.senseSize) {
  std::lock_guard lock(m_mu);
  powerOn();
}

// Called with m_mu held. Armed faults, the command log and the cancel generations are kept, so a
// fault injected before a replug still strikes after it.
void UsbBlockFraming::powerOn() {
  m_bulkIn.clear();
  m_bulkInOffset = 0;
  m_awaitingData.reset();
  m_awaitingLength = 0;
  m_stallIn = m_stallOut = false;
  m_reports.clear();
  m_unplugBudget.reset();
  m_sense = SenseData{};
  m_commands.powerOn();
}

// ---------------------------------------------------------------- pipes

Transfer UsbBlockFraming::bulkOut(std::span<const std::uint8_t> data) {
  std::lock_guard lock(m_mu);
  if (!m_connected) return {PipeResult::Disconnected, 0};
  if (m_stallOut) return {PipeResult::Stalled, 0};
  m_commands.activity();
  // A command set that frames its own transfers bypasses everything below: block checks, sense,
  // injected faults and the log. Each answer it returns becomes one bulk-in transfer of its own.
  if (m_commands.framesTransfers()) {
    for (auto& answer : m_commands.transfer(data)) m_bulkIn.push_back(std::move(answer));
  } else if (m_awaitingData) {
    // The wait ends before the length is checked, so data of the wrong length is used up by the
    // refusal and the next transfer is read as a new command block.
    auto cdb = std::move(*m_awaitingData);
    m_awaitingData.reset();
    if (data.size() != m_awaitingLength) {
      refuse(std::move(cdb), data, asc::ParameterListLength);
    } else {
      run(cdb, data);
    }
  } else {
    handleCommandBlock(data);
  }
  m_cv.notify_all();
  // Ok means only that the transfer was taken. A refused or failed command reports itself through
  // the status byte on bulk-in.
  return {PipeResult::Ok, data.size()};
}

Transfer UsbBlockFraming::bulkIn(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mu);
  // The count is noted before waiting, so a cancel made earlier does not end this read, while one
  // made during the wait ends every read then waiting, with no flag to clear afterwards.
  const unsigned generation = m_cancelIn;
  m_cv.wait_for(lock, timeout,
                [&] { return !m_connected || m_stallIn || !m_bulkIn.empty() || generation != m_cancelIn; });
  if (!m_connected) return {PipeResult::Disconnected, 0};
  if (m_stallIn) return {PipeResult::Stalled, 0};
  // Cancelling wins over queued data, which stays in place for the next read.
  if (generation != m_cancelIn) return {PipeResult::Cancelled, 0};
  if (m_bulkIn.empty()) return {PipeResult::TimedOut, 0};
  auto& front = m_bulkIn.front();
  // One read never crosses from one queued transfer into the next, so the status byte is not glued
  // to the data. With 512 bytes queued, a 200-byte buffer gets 200, 200 and 112, and the status on
  // a fourth read.
  const std::size_t n = std::min(front.size() - m_bulkInOffset, buffer.size());
  // With a budget of 1000 and reads of 400, two succeed and leave 200; the third needs more, so it
  // moves nothing and the device is gone. A read that exactly uses up the budget still succeeds.
  if (m_unplugBudget) {
    if (n > *m_unplugBudget) {
      m_connected = false;
      m_bulkIn.clear();
      m_bulkInOffset = 0;
      m_cv.notify_all();
      return {PipeResult::Disconnected, 0};
    }
    *m_unplugBudget -= n;
  }
  if (n != 0) std::memcpy(buffer.data(), front.data() + m_bulkInOffset, n);  // a zero-length transfer has no bytes
  m_bulkInOffset += n;
  // An empty transfer meets this at once, so it completes one read with a count of zero and is
  // gone.
  if (m_bulkInOffset == front.size()) {
    m_bulkIn.pop_front();
    m_bulkInOffset = 0;
  }
  return {PipeResult::Ok, n};
}

Transfer UsbBlockFraming::interruptIn(std::span<std::uint8_t> buffer,
                                      std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock lock(m_mu);
  const unsigned generation = m_cancelInterrupt;
  auto ready = [&] { return !m_connected || !m_reports.empty() || generation != m_cancelInterrupt; };
  if (timeout) {
    m_cv.wait_for(lock, *timeout, ready);
  } else {
    m_cv.wait(lock, ready);
  }
  if (!m_connected) return {PipeResult::Disconnected, 0};
  if (generation != m_cancelInterrupt) return {PipeResult::Cancelled, 0};
  if (m_reports.empty()) return {PipeResult::TimedOut, 0};
  // The report leaves the queue whole. Unlike on bulk-in, what a smaller buffer cannot hold is
  // lost.
  const QueuedReport report = m_reports.front();
  m_reports.pop_front();
  const std::size_t n = std::min(report.length, buffer.size());
  std::memcpy(buffer.data(), report.bytes.data(), n);
  return {PipeResult::Ok, n};
}

void UsbBlockFraming::cancel(Pipe pipe) {
  std::lock_guard lock(m_mu);
  // Nothing ever waits on bulk-out, so cancelling it has no effect beyond a harmless wake-up.
  if (pipe == Pipe::InterruptIn) ++m_cancelInterrupt;
  if (pipe == Pipe::BulkIn) ++m_cancelIn;
  m_cv.notify_all();
}

bool UsbBlockFraming::resetPipe(Pipe pipe) {
  std::lock_guard lock(m_mu);
  if (!m_connected) return false;
  switch (pipe) {
    case Pipe::BulkIn:
      // The kept sense is not touched, so the host can still ask for it after clearing a halt.
      m_stallIn = false;
      m_bulkIn.clear();
      m_bulkInOffset = 0;
      break;
    case Pipe::BulkOut:
      m_stallOut = false;
      m_awaitingData.reset();
      m_awaitingLength = 0;
      m_commands.pipeReset();
      break;
    case Pipe::InterruptIn:
      break;
  }
  m_cv.notify_all();
  return true;
}

// Needs no lock: the identity is const and set at construction.
DeviceDescriptor UsbBlockFraming::descriptor() const { return m_identity; }

void UsbBlockFraming::postInterruptReport(const InterruptReport& report, std::size_t length) {
  std::lock_guard lock(m_mu);
  if (m_reports.size() == kMaxReports) m_reports.pop_front();
  m_reports.push_back({report, std::min(length, report.size())});
  m_cv.notify_all();
}

void UsbBlockFraming::returnInterruptReport(const InterruptReport& report, std::size_t length) {
  std::lock_guard lock(m_mu);
  if (m_reports.size() == kMaxReports) return;
  m_reports.push_front({report, std::min(length, report.size())});
  m_cv.notify_all();
}

std::size_t UsbBlockFraming::interruptReportsWaiting() const {
  std::lock_guard lock(m_mu);
  return m_reports.size();
}

// Called with m_mu held; bulkOut() wakes the readers afterwards. A reply without an answer queues
// nothing, so the host's read times out, and a stall suppresses both data and status.
void UsbBlockFraming::queue(Reply&& reply) {
  if (!reply.answer) return;
  if (reply.stallIn) {
    m_stallIn = true;
    return;
  }
  if (!reply.data.empty() || reply.zeroLengthData) m_bulkIn.push_back(std::move(reply.data));
  m_bulkIn.push_back({reply.status});
}

// --------------------------------------------------------------- commands

BlockShape UsbBlockFraming::shapeOf(std::span<const std::uint8_t> block) const {
  // REQUEST SENSE belongs to the framing: 6 bytes, the allocation length in byte 4.
  if (isRequestSense(block)) return {6, 0, block.size() > 4 ? block[4] : 0u};
  return m_commands.shape(block);
}

void UsbBlockFraming::handleCommandBlock(std::span<const std::uint8_t> block) {
  // Copied because the block may have to outlive this transfer while it waits for its data-out
  // phase.
  std::vector<std::uint8_t> cdb(block.begin(), block.end());
  if (cdb.size() != m_blockSize) return refuse(std::move(cdb), {}, asc::InvalidCdbField);
  const BlockShape shape = shapeOf(cdb);
  if (shape.length == 0) return refuse(std::move(cdb), {}, asc::InvalidOpcode);
  // A shorter block travels padded with zeros.
  if (shape.length > cdb.size() || !wire::allZero(std::span(cdb).subspan(shape.length)))
    return refuse(std::move(cdb), {}, asc::InvalidCdbField);
  // Nothing is run, logged or answered yet; that happens when the next bulk-out transfer arrives.
  if (shape.dataOut > 0) {
    m_awaitingData = std::move(cdb);
    m_awaitingLength = shape.dataOut;
    return;
  }
  run(cdb, {});
}

// A block or data-out phase the framing cannot take: CHECK CONDITION without a
// data phase.
void UsbBlockFraming::refuse(std::vector<std::uint8_t> cdb, std::span<const std::uint8_t> dataOut, proto::Asc code) {
  // Refusals do not pass through run(), so they use up no injected fault.
  m_sense = SenseData::of(key::IllegalRequest, code);
  log({std::move(cdb), {dataOut.begin(), dataOut.end()}, status::CheckCondition, m_sense, std::nullopt});
  queue(Reply::failure(m_sense));
}

std::optional<CommandFault> UsbBlockFraming::takeFault(const std::vector<std::uint8_t>& cdb) {
  // The qualification is needed: the member of the same name hides the free function.
  return sim::takeFault(m_faults, cdb);
}

Reply UsbBlockFraming::answer(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> dataOut) {
  return isRequestSense(cdb) ? requestSense(cdb) : m_commands.execute(cdb, dataOut);
}

Reply UsbBlockFraming::requestSense(const std::vector<std::uint8_t>& cdb) {
  // Byte 4, the allocation length, is the one operand allowed. Indexing up to byte 5 is in bounds
  // because handleCommandBlock() refuses blocks shorter than the command's six bytes.
  if (!wire::allZero(std::span(cdb).subspan(1, 3)) || cdb[5] != 0)
    return Reply::failure(key::IllegalRequest, asc::InvalidCdbField);
  Reply r;
  r.data = m_sense.toWire(m_senseSize);
  // The sense is dropped even when the allocation length is 0 and run() then sends no data.
  m_sense = SenseData{};  // reported once
  return r;
}

void UsbBlockFraming::run(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> dataOut) {
  // REQUEST SENSE is exempt because it has yet to read the sense this would wipe.
  if (!isRequestSense(cdb)) m_sense = SenseData{};
  const std::size_t dataIn = shapeOf(cdb).dataIn;
  Reply reply;
  std::optional<std::size_t> cut;  // a data-in phase cut short by a fault
  // Except for ShortData, a fault replaces the command, which is then never executed.
  if (auto fault = takeFault(cdb)) {
    switch (fault->kind) {
      case CommandFault::Kind::CheckCondition:
        reply = Reply::failure(fault->senseKey, fault->code);
        break;
      case CommandFault::Kind::Status:
        reply.status = fault->statusByte;
        break;
      case CommandFault::Kind::NoAnswer:
        reply.answer = false;
        break;
      case CommandFault::Kind::StallBulkIn:
        reply.stallIn = true;
        break;
      case CommandFault::Kind::ShortData:
        reply = answer(cdb, dataOut);
        // At least one byte is kept, so a fault asking for 0 still sends a non-empty data phase.
        cut = std::max<std::size_t>(fault->dataBytes, 1);
        break;
    }
  } else {
    reply = answer(cdb, dataOut);
  }
  // Must come before the record is built below, which copies m_sense.
  if (reply.status == status::CheckCondition) m_sense = reply.sense;
  // The data-in phase carries exactly what the block asked for, whatever the
  // outcome, so that a host reading that many bytes then finds the status byte.
  // How many of them are valid, the sense tells at the end of a page.
  if (dataIn == 0 || reply.zeroLengthData) {
    reply.data.clear();
  } else {
    // Cuts as well as pads: if the block asked for 512 bytes and the command gave 300, 212 fill
    // bytes follow; if it gave 600, the last 88 are dropped.
    reply.data.resize(dataIn, reply.fill);
  }
  if (cut && reply.data.size() > *cut) reply.data.resize(*cut);

  CommandRecord rec{cdb, {dataOut.begin(), dataOut.end()}, {}, {}, std::nullopt};
  // Left empty when the host gets no status byte, whether through silence or a stall.
  if (reply.answer && !reply.stallIn) rec.status = reply.status;
  if (reply.status == status::CheckCondition) rec.sense = m_sense;
  log(std::move(rec));
  queue(std::move(reply));
}

void UsbBlockFraming::log(CommandRecord&& record) {
  // Once full, the log keeps the earliest records and drops new ones until it is cleared.
  if (m_log.size() < kMaxLog) m_log.push_back(std::move(record));
}

// ------------------------------------------------------------------ faults

void UsbBlockFraming::injectFault(const CommandFault& fault) {
  std::lock_guard lock(m_mu);
  if (fault.times > 0) m_faults.push_back(fault);
}

void UsbBlockFraming::clearFaults() {
  std::lock_guard lock(m_mu);
  m_faults.clear();
}

// The halt lasts until resetPipe() or a power-on. The interrupt pipe cannot be stalled here.
void UsbBlockFraming::stallPipe(Pipe pipe) {
  std::lock_guard lock(m_mu);
  if (pipe == Pipe::BulkIn) m_stallIn = true;
  if (pipe == Pipe::BulkOut) m_stallOut = true;
  m_cv.notify_all();
}

// Waiting button reports, the sense and a half-received command stay until plug() powers the
// framing on.
void UsbBlockFraming::unplug() {
  std::lock_guard lock(m_mu);
  m_connected = false;
  m_bulkIn.clear();
  m_bulkInOffset = 0;
  m_cv.notify_all();
}

void UsbBlockFraming::plug() {
  std::lock_guard lock(m_mu);
  // Plugging in a connected device must not power it on again, which would wipe its queued answers
  // and sense.
  if (m_connected) return;
  m_connected = true;
  powerOn();
  m_cv.notify_all();
}

bool UsbBlockFraming::connected() const {
  std::lock_guard lock(m_mu);
  return m_connected;
}

void UsbBlockFraming::unplugAfterBulkInBytes(std::size_t bytes) {
  std::lock_guard lock(m_mu);
  // Counted from now, replacing any earlier budget; a power-on cancels it.
  m_unplugBudget = bytes;
}

std::vector<CommandRecord> UsbBlockFraming::commandLog() const {
  std::lock_guard lock(m_mu);
  // Returns a copy made under the lock, so the caller can read it while commands go on arriving.
  return m_log;
}

void UsbBlockFraming::clearCommandLog() {
  std::lock_guard lock(m_mu);
  m_log.clear();
}

}  // namespace sim
