// The engine's command loop and state. Every command runs to completion inside
// the bulk-out transfer that brings its block (or its data-out phase); its
// answer is queued for bulk-in as a data transfer followed by the status byte.
#include "sim/Fl5180Engine.h"

#include <algorithm>
#include <cstring>

#include "sim/WireBytes.h"

namespace sim {

using namespace proto;

namespace {

constexpr std::size_t kMaxLog = 10000;
constexpr std::size_t kMaxReports = 8;
constexpr std::uint8_t kBackingGray = 0xE6;

std::optional<std::filesystem::path> nvramFileFor(const EngineConfig& cfg) {
  if (!cfg.persistNvram) return std::nullopt;
  std::string name = cfg.serialNumber.empty() ? std::string("unnamed") : cfg.serialNumber;
  for (char& c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) c = '_';
  }
  return nvramPath(name);
}

bool isKnownOpcode(std::uint8_t op) {
  switch (op) {
    case op::TestUnitReady: case op::RequestSense: case op::MediaCheck: case op::Inquiry:
    case op::ReserveUnit: case op::ReleaseUnit: case op::Scan: case op::SetWindow:
    case op::Read10: case op::Send10: case op::ObjectPosition:
      return true;
    default:
      return false;
  }
}

bool hasDataOut(std::uint8_t op) { return op == op::SetWindow || op == op::Send10; }

// Whether the host reads a data-in phase for this block.
bool expectsDataIn(const std::vector<std::uint8_t>& cdb) {
  switch (cdb[0]) {
    case op::RequestSense: case op::MediaCheck: case op::Inquiry: return cdb[4] != 0;
    case op::Read10: return wire::get24(cdb, 6) != 0;
    default: return false;
  }
}

std::vector<std::uint8_t> truncated(std::span<const std::uint8_t> record, std::size_t allocation) {
  return {record.begin(), record.begin() + static_cast<std::ptrdiff_t>(std::min(record.size(), allocation))};
}

bool allZero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 0; });
}

}  // namespace

struct Fl5180Engine::Reply {
  std::vector<std::uint8_t> data;
  std::uint8_t status = status::Good;
  bool answer = true;
  bool stallIn = false;
  bool zeroLengthData = false;  // the data-in phase is a zero-length transfer
};

struct Fl5180Engine::PageScan {
  Sheet sheet;
  ScanWindow window;
  bool fromFeeder = false;
  bool backing = false;
  std::uint32_t lines = 0;  // lines of each side's image
  std::uint32_t sideCount = 1;
  std::uint32_t current = 0;  // the side (by reading order) the next READ serves
  std::array<std::uint64_t, 2> sent{};
  std::array<bool, 2> done{};
  std::array<std::optional<std::vector<std::uint8_t>>, 2> jpeg;
  std::uint32_t pageValue = 0;
  std::vector<std::uint8_t> lineBuf;
  // Cached rendered line, so that reads that split a line render it once.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cachedLine;  // side index, line

  std::uint64_t total(std::uint32_t i) const {
    if (window.jpeg() && !backing) return jpeg[i] ? jpeg[i]->size() : 0;
    return std::uint64_t{lines} * window.bytesPerLine;
  }
};

Fl5180Engine::Fl5180Engine(EngineConfig config)
    : m_config(std::move(config)),
      m_clock(m_config.clock ? m_config.clock : std::make_shared<SteadyEngineClock>()),
      m_inquiry(buildInquiry(m_config.inquiry)),
      m_nvramFile(nvramFileFor(m_config)) {
  std::optional<NvramRecord> stored;
  if (m_nvramFile) stored = loadNvram(*m_nvramFile);
  if (stored) {
    m_nvram = *stored;
  } else {
    m_nvram = NvramRecord::factoryDefault(m_config.serialNumber);
    saveNvramLocked();
  }
  std::lock_guard lock(m_mu);
  powerOn();
}

Fl5180Engine::~Fl5180Engine() = default;

// ---------------------------------------------------------------- USB side

void Fl5180Engine::powerOn() {
  m_bulkIn.clear();
  m_bulkInOffset = 0;
  m_awaitingData.reset();
  m_awaitingLength = 0;
  m_stallIn = m_stallOut = false;
  m_reports.clear();
  m_unplugBudget.reset();
  m_sense = SenseData{};
  m_reserved = false;
  m_window.reset();
  abortPage();
  m_pagesInJob = 0;
  for (auto& g : m_gamma) g.clear();
  m_matrix = {};
  m_jpegTables = standardQuantTables();
  m_truncHead = m_truncTail = 0;
  m_lampOn = false;
  m_lastActivity = now();
  m_powerOffMinutes = m_nvram.powerOffTime;
  m_indicator = 0;
  m_buttonLatch = {};
}

EngineClock::time_point Fl5180Engine::now() const { return m_clock->now(); }

Transfer Fl5180Engine::bulkOut(std::span<const std::uint8_t> data) {
  std::lock_guard lock(m_mu);
  if (!m_connected) return {PipeResult::Disconnected, 0};
  if (m_stallOut) return {PipeResult::Stalled, 0};
  touch();
  if (m_awaitingData) {
    auto cdb = std::move(*m_awaitingData);
    m_awaitingData.reset();
    if (data.size() != m_awaitingLength) {
      m_sense = SenseData::of(key::IllegalRequest, asc::ParameterListLength);
      if (m_log.size() < kMaxLog) m_log.push_back({cdb, {data.begin(), data.end()}, status::CheckCondition, m_sense});
      queueReply(Reply{{}, status::CheckCondition});
    } else {
      execute(cdb, data);
    }
  } else {
    handleCommandBlock(data);
  }
  m_cv.notify_all();
  return {PipeResult::Ok, data.size()};
}

Transfer Fl5180Engine::bulkIn(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mu);
  const unsigned generation = m_cancelIn;
  m_cv.wait_for(lock, timeout, [&] {
    return !m_connected || m_stallIn || !m_bulkIn.empty() || generation != m_cancelIn;
  });
  if (!m_connected) return {PipeResult::Disconnected, 0};
  if (m_stallIn) return {PipeResult::Stalled, 0};
  if (generation != m_cancelIn) return {PipeResult::Cancelled, 0};
  if (m_bulkIn.empty()) return {PipeResult::TimedOut, 0};
  auto& front = m_bulkIn.front();
  const std::size_t n = std::min(front.size() - m_bulkInOffset, buffer.size());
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
  if (m_bulkInOffset == front.size()) {
    m_bulkIn.pop_front();
    m_bulkInOffset = 0;
  }
  return {PipeResult::Ok, n};
}

Transfer Fl5180Engine::interruptIn(std::span<std::uint8_t> buffer, std::optional<std::chrono::milliseconds> timeout) {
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
  const auto report = m_reports.front();
  m_reports.pop_front();
  const std::size_t n = std::min(report.size(), buffer.size());
  std::memcpy(buffer.data(), report.data(), n);
  return {PipeResult::Ok, n};
}

void Fl5180Engine::cancel(Pipe pipe) {
  std::lock_guard lock(m_mu);
  if (pipe == Pipe::InterruptIn) ++m_cancelInterrupt;
  if (pipe == Pipe::BulkIn) ++m_cancelIn;
  m_cv.notify_all();
}

bool Fl5180Engine::resetPipe(Pipe pipe) {
  std::lock_guard lock(m_mu);
  if (!m_connected) return false;
  switch (pipe) {
    case Pipe::BulkIn:
      m_stallIn = false;
      m_bulkIn.clear();
      m_bulkInOffset = 0;
      break;
    case Pipe::BulkOut:
      m_stallOut = false;
      m_awaitingData.reset();
      m_awaitingLength = 0;
      break;
    case Pipe::InterruptIn:
      break;
  }
  m_cv.notify_all();
  return true;
}

DeviceDescriptor Fl5180Engine::descriptor() const {
  return {kVendorId, kProductId, m_config.release, 0x0409};
}

void Fl5180Engine::queueReply(Reply&& reply) {
  if (!reply.answer) return;
  if (reply.stallIn) {
    m_stallIn = true;
    return;
  }
  if (!reply.data.empty() || reply.zeroLengthData) m_bulkIn.push_back(std::move(reply.data));
  m_bulkIn.push_back({reply.status});
}

// --------------------------------------------------------- command handling

void Fl5180Engine::touch() {
  const auto t = now();
  // An idle lamp goes out after the power-saving time.
  if (m_lampOn && m_nvram.powerSavingTime != 0 &&
      t - m_lastActivity >= std::chrono::minutes(m_nvram.powerSavingTime))
    m_lampOn = false;
  m_lastActivity = t;
}

void Fl5180Engine::handleCommandBlock(std::span<const std::uint8_t> block) {
  std::vector<std::uint8_t> cdb(block.begin(), block.end());
  auto refuse = [&](proto::Asc code) {
    if (m_log.size() < kMaxLog) m_log.push_back({cdb, {}, status::CheckCondition, SenseData::of(key::IllegalRequest, code)});
    m_sense = SenseData::of(key::IllegalRequest, code);
    queueReply(Reply{{}, status::CheckCondition});
  };
  if (cdb.size() != kCommandBlockSize) return refuse(asc::InvalidCdbField);
  if (!isKnownOpcode(cdb[0])) return refuse(asc::InvalidOpcode);
  // A 6-byte block travels padded with zeros.
  if (commandLength(cdb[0]) == 6 && !allZero(std::span(cdb).subspan(6))) return refuse(asc::InvalidCdbField);
  if (hasDataOut(cdb[0])) {
    const std::size_t length = wire::get24(cdb, 6);
    if (length > 0) {
      m_awaitingData = std::move(cdb);
      m_awaitingLength = length;
      return;
    }
  }
  execute(cdb, {});
}

std::optional<CommandFault> Fl5180Engine::takeFault(const std::vector<std::uint8_t>& cdb) {
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    const bool opMatch = it->opcode ? *it->opcode == cdb[0] : cdb[0] != op::RequestSense;
    const bool typeMatch =
        !it->dataType || ((cdb[0] == op::Read10 || cdb[0] == op::Send10) && cdb[2] == *it->dataType);
    if (!opMatch || !typeMatch) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    CommandFault hit = *it;
    if (--it->times == 0) m_faults.erase(it);
    return hit;
  }
  return std::nullopt;
}

void Fl5180Engine::execute(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> dataOut) {
  if (cdb[0] != op::RequestSense) m_sense = SenseData{};
  const bool dataIn = expectsDataIn(cdb);
  Reply reply;
  if (auto fault = takeFault(cdb)) {
    switch (fault->kind) {
      case CommandFault::Kind::CheckCondition:
        m_sense = SenseData::of(fault->senseKey, fault->code);
        reply.status = status::CheckCondition;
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
        reply = dispatch(cdb, dataOut);
        if (reply.data.size() > fault->dataBytes) reply.data.resize(std::max<std::size_t>(fault->dataBytes, 1));
        break;
    }
  } else {
    reply = dispatch(cdb, dataOut);
  }
  // A data-in command always has its data phase, so that the status byte is
  // read as the status: a failed one sends a single zero byte.
  if (reply.answer && !reply.stallIn && dataIn && reply.data.empty() && !reply.zeroLengthData &&
      reply.status != status::Good)
    reply.data.push_back(0);
  if (m_log.size() < kMaxLog) {
    CommandRecord rec{cdb, {dataOut.begin(), dataOut.end()}, {}, {}};
    if (reply.answer && !reply.stallIn) rec.status = reply.status;
    if (reply.status == status::CheckCondition) rec.sense = m_sense;
    m_log.push_back(std::move(rec));
  }
  queueReply(std::move(reply));
}

Fl5180Engine::Reply Fl5180Engine::dispatch(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> data) {
  switch (cdb[0]) {
    case op::TestUnitReady: return testUnitReady(cdb);
    case op::RequestSense: return requestSense(cdb);
    case op::MediaCheck: return mediaCheck(cdb);
    case op::Inquiry: return inquiry(cdb);
    case op::ReserveUnit:
      if (!allZero(std::span(cdb).subspan(1, 5))) break;
      m_reserved = true;
      return {};
    case op::ReleaseUnit: return releaseUnit(cdb);
    case op::Scan:
      if (!allZero(std::span(cdb).subspan(1, 4))) break;
      return scan();
    case op::SetWindow:
      if (!allZero(std::span(cdb).subspan(1, 5)) || cdb[9] != 0) break;
      return setWindow(data);
    case op::Read10: return read(cdb);
    case op::Send10: return send(cdb, data);
    case op::ObjectPosition: return objectPosition();
    default:
      m_sense = SenseData::of(key::IllegalRequest, asc::InvalidOpcode);
      return {{}, status::CheckCondition};
  }
  m_sense = SenseData::of(key::IllegalRequest, asc::InvalidCdbField);
  return {{}, status::CheckCondition};
}

// Answers CHECK CONDITION with the given sense.
#define SIM_FAIL(key_, code_)                               \
  do {                                                      \
    m_sense = SenseData::of((key_), (code_));               \
    return Reply{{}, status::CheckCondition};               \
  } while (0)

Fl5180Engine::Reply Fl5180Engine::testUnitReady(const std::vector<std::uint8_t>& cdb) {
  if (!allZero(std::span(cdb).subspan(1, 4)) || cdb[5] > 1) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  if (cdb[5] == 1) {
    // Unit reset: the running page is abandoned and the reservation dropped.
    abortPage();
    m_reserved = false;
    m_pagesInJob = 0;
    return {};
  }
  if (m_jammed) SIM_FAIL(key::MediumError, asc::PaperJam);
  if (m_coverOpen) SIM_FAIL(key::NotReady, asc::CoverOpen);
  return {};
}

Fl5180Engine::Reply Fl5180Engine::requestSense(const std::vector<std::uint8_t>& cdb) {
  if (!allZero(std::span(cdb).subspan(1, 3)) || cdb[5] != 0) {
    m_sense = SenseData::of(key::IllegalRequest, asc::InvalidCdbField);
    return {{}, status::CheckCondition};
  }
  const auto record = m_sense.toWire();
  m_sense = SenseData{};  // reported once
  return {truncated(record, cdb[4])};
}

Fl5180Engine::Reply Fl5180Engine::mediaCheck(const std::vector<std::uint8_t>& cdb) {
  if (cdb[1] != 0 || cdb[2] != 0 || cdb[5] != 0) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  if (cdb[4] == 0) return {};
  // Bit 0: paper in the feeder; bits 4-5 = 0x20: a sheet sits in the feeder path.
  std::uint8_t status = m_feeder.empty() ? 0x00 : 0x01;
  if (m_jammed) status |= 0x20;
  return {{status}};
}

Fl5180Engine::Reply Fl5180Engine::inquiry(const std::vector<std::uint8_t>& cdb) {
  if (!allZero(std::span(cdb).subspan(1, 3)) || cdb[5] != 0) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  return {truncated(m_inquiry, cdb[4])};
}

Fl5180Engine::Reply Fl5180Engine::releaseUnit(const std::vector<std::uint8_t>& cdb) {
  if (!allZero(std::span(cdb).subspan(1, 4)) || cdb[5] > 1) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  // Control 0 after a page (or a failed one), 1 to cancel a running scan: either
  // way a page still running stops and its sheet leaves the feeder.
  abortPage();
  m_reserved = false;
  return {};
}

Fl5180Engine::Reply Fl5180Engine::objectPosition() {
  if (m_jammed) SIM_FAIL(key::MediumError, asc::PaperJam);
  abortPage();
  return {};
}

Fl5180Engine::Reply Fl5180Engine::setWindow(std::span<const std::uint8_t> data) {
  auto parsed = parseWindow(data);
  if (auto* err = std::get_if<WindowError>(&parsed)) SIM_FAIL(err->senseKey, err->code);
  if (m_page) SIM_FAIL(key::IllegalRequest, asc::CommandSequence);
  m_window = std::get<ScanWindow>(parsed);
  m_pagesInJob = 0;
  return {};
}

// ------------------------------------------------------------------ lamp

std::uint8_t Fl5180Engine::lampStatus() const {
  if (m_lampFailed) return 3;
  if (!m_lampOn) return 0;
  if (m_lampForcedWarming || now() < m_lampReadyAt) return 2;
  return 1;
}

void Fl5180Engine::switchLamp(bool on) {
  if (on && !m_lampOn) m_lampReadyAt = now() + m_config.lampWarmup;
  m_lampOn = on;
}

std::uint8_t Fl5180Engine::backingByte() const {
  if (m_window && (m_window->composition == Composition::Lineart || m_window->composition == Composition::Halftone))
    return 0x00;
  return kBackingGray;
}

// ------------------------------------------------------------------ scanning

Fl5180Engine::Reply Fl5180Engine::scan() {
  if (m_jammed) SIM_FAIL(key::MediumError, asc::PaperJam);
  if (m_coverOpen) SIM_FAIL(key::NotReady, asc::CoverOpen);
  if (!m_window || m_page) SIM_FAIL(key::IllegalRequest, asc::CommandSequence);
  if (m_lampFailed) SIM_FAIL(key::HardwareError, asc::LampFailure);
  if (!m_lampOn) switchLamp(true);
  if (lampStatus() != 1) SIM_FAIL(key::NotReady, asc::BecomingReady);

  const ScanWindow& w = *m_window;
  auto page = std::make_unique<PageScan>();
  page->window = w;
  page->sideCount = w.sides();
  if (w.backingScan()) {
    page->backing = true;
    page->sheet.number = 0;
    page->lines = std::max<std::uint32_t>(1, w.linesPerSide());
  } else if (w.fromFeeder()) {
    if (m_feeder.empty() || !m_adfCable) SIM_FAIL(key::NotReady, asc::NoDocument);
    Sheet sheet = std::move(m_feeder.front());
    m_feeder.pop_front();
    if (sheet.multifeed && w.multifeedDetection()) {
      ++m_nvram.multifeedCount;
      saveNvramLocked();
      m_output.push_back(sheet.number);
      SIM_FAIL(key::MediumError, asc::Multifeed);
    }
    page->fromFeeder = true;
    page->lines = sheet.linesUnder(w);
    page->sheet = std::move(sheet);
  } else {
    if (m_flatbed) {
      page->sheet = *m_flatbed;
    } else {
      page->sheet.number = 0;
      page->sheet.length = std::uint32_t{m_config.inquiry.flatbedMaxLength} * 4;
      page->sheet.image = std::make_shared<BlankImage>();
    }
    page->lines = page->sheet.linesUnder(w);
  }
  page->pageValue = ++m_pagesInJob;
  page->lineBuf.resize(w.bytesPerLine);
  m_page = std::move(page);
  return {};
}

void Fl5180Engine::renderSideBytes(PageScan& p, std::uint32_t i, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (p.backing) {
    std::fill(out.begin(), out.end(), backingByte());
    return;
  }
  if (p.window.jpeg()) {
    std::memcpy(out.data(), p.jpeg[i]->data() + offset, out.size());
    return;
  }
  const std::uint32_t bpl = p.window.bytesPerLine;
  std::size_t done = 0;
  while (done < out.size()) {
    const auto line = static_cast<std::uint32_t>((offset + done) / bpl);
    const auto within = static_cast<std::size_t>((offset + done) % bpl);
    if (!p.cachedLine || *p.cachedLine != std::make_pair(i, line)) {
      p.sheet.image->renderLine(p.sheet.number, p.window.sideAt(i), line, p.window, p.lineBuf);
      p.cachedLine = std::make_pair(i, line);
    }
    const std::size_t n = std::min(out.size() - done, bpl - within);
    std::memcpy(out.data() + done, p.lineBuf.data() + within, n);
    done += n;
  }
}

Fl5180Engine::Reply Fl5180Engine::readImage(std::uint32_t length) {
  if (!m_page) SIM_FAIL(key::IllegalRequest, asc::CommandSequence);
  if (m_coverOpen) {
    abortPage();
    SIM_FAIL(key::NotReady, asc::CoverOpen);
  }
  PageScan& p = *m_page;
  const std::uint32_t i = p.current;
  if (p.window.jpeg() && !p.backing && !p.jpeg[i]) {
    const Side side = p.window.sideAt(i);
    p.jpeg[i] = encodeJpegScan(p.window, p.lines, m_jpegTables,
                               [&](std::uint32_t line, std::span<std::uint8_t> out) {
                                 p.sheet.image->renderLine(p.sheet.number, side, line, p.window, out);
                               });
  }
  const std::uint64_t total = p.total(i);
  std::uint64_t n = std::min<std::uint64_t>(length, total - p.sent[i]);

  // A sheet that jams stops in the feeder path partway through its first side.
  if (p.fromFeeder && p.sheet.jamAtLine && i == 0) {
    const std::uint64_t jamByte =
        p.lines == 0 ? 0 : total * std::min(*p.sheet.jamAtLine, p.lines) / p.lines;
    if (p.sent[0] + n > jamByte) {
      Reply r;
      r.data.resize(static_cast<std::size_t>(jamByte - p.sent[0]));
      renderSideBytes(p, i, p.sent[0], r.data);
      m_jammed = true;
      ++m_nvram.jamCount;
      saveNvramLocked();
      m_page.reset();
      m_sense = SenseData::of(key::MediumError, asc::PaperJam);
      r.status = status::CheckCondition;
      return r;
    }
  }

  Reply r;
  r.data.resize(static_cast<std::size_t>(n));
  renderSideBytes(p, i, p.sent[i], r.data);
  p.sent[i] += n;
  // Ending at a chunk boundary: a READ that got all it asked for leaves the end to
  // the side's next READ, which brings no data.
  const bool endLater = m_endOfPageOnNextRead && n == length;
  r.zeroLengthData = m_endOfPageOnNextRead && n == 0;
  if (p.sent[i] < total || endLater) {
    // Two-sided: the sides take turns, one READ each, while both have data.
    if (p.sideCount == 2 && !p.done[1 - i]) p.current = 1 - i;
    return r;
  }
  // This side's image is complete: the READ ends with the end-of-page sense,
  // counting the bytes it carried and giving the image's size.
  p.done[i] = true;
  SenseData s = SenseData::of(key::MediumError, asc::EndOfPage);
  s.incorrectLength = true;
  s.information = static_cast<std::uint32_t>(n);
  s.width = p.window.pixelsPerLine();
  s.length = p.lines;
  s.pageValue = p.pageValue;
  if (p.sideCount == 2 && !p.done[1 - i]) {
    p.current = 1 - i;
  } else {
    finishPage();
  }
  m_sense = s;
  r.status = status::CheckCondition;
  return r;
}

void Fl5180Engine::finishPage() {
  if (!m_page) return;
  PageScan& p = *m_page;
  if (!p.backing) {
    if (p.fromFeeder) {
      ++m_nvram.padScanCount;
      ++m_nvram.rollerCount;
      if (p.sideCount == 2) {
        ++m_nvram.adfDuplexModeScanCount;
      } else {
        ++m_nvram.adfSingleModeScanCount;
      }
      m_output.push_back(p.sheet.number);
    } else {
      ++m_nvram.flatbedScanCount;
    }
    if (m_nvram.firstScanYear == 0) {
      const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
      m_nvram.firstScanYear = static_cast<std::uint16_t>(static_cast<int>(today.year()));
      m_nvram.firstScanMonth = static_cast<std::uint16_t>(static_cast<unsigned>(today.month()));
      m_nvram.firstScanDay = static_cast<std::uint16_t>(static_cast<unsigned>(today.day()));
    }
    saveNvramLocked();
  }
  m_page.reset();
}

void Fl5180Engine::abortPage() {
  if (m_page && m_page->fromFeeder) m_output.push_back(m_page->sheet.number);
  m_page.reset();
}

// ------------------------------------------------------------- READ / SEND

Fl5180Engine::Reply Fl5180Engine::read(const std::vector<std::uint8_t>& cdb) {
  if (cdb[1] != 0 || cdb[3] != 0 || cdb[9] != 0) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  const std::uint32_t length = wire::get24(cdb, 6);
  const std::uint8_t type = cdb[2];
  switch (type) {
    case read_type::ImageData:
      if (length == 0) return {};
      return readImage(length);
    case read_type::CalibrationFormat: {
      std::array<std::uint8_t, kCalibrationFormatSize> c{};
      wire::put16(c, 0, static_cast<std::uint32_t>(m_config.inquiry.adfMaxWidth) * 2);  // pixels at 600 dpi
      c[2] = 2;   // bytes per channel
      c[3] = 16;  // lines
      c[6] = c[7] = c[8] = 0x20;
      for (std::size_t at : {9u, 11u, 13u}) wire::put16(c, at, 0x3FFF);
      for (std::size_t at : {15u, 17u, 19u}) wire::put16(c, at, 0x0100);
      c[21] = 0x20;
      wire::put16(c, 22, 0x3FFF);
      wire::put16(c, 24, 0x0100);
      return {truncated(c, length)};
    }
    case read_type::AccessoriesStatus: {
      std::array<std::uint8_t, kAccessoriesSize> a{};
      a[0] = m_adfCable ? 0x01 : 0x00;        // EOP: the feeder answers on its cable
      a[1] = m_feeder.empty() ? 0x00 : 0x01;  // SOP: paper at the pick-up sensor
      a[2] = m_coverOpen ? 0x01 : 0x00;       // pos: feeder cover open
      return {truncated(a, length)};
    }
    case read_type::Nvram: return {truncated(m_nvram.toWire(), length)};
    case read_type::BackgroundRaster:
      return {std::vector<std::uint8_t>(length, backingByte())};
    case read_type::LampStatus: return {truncated(std::array<std::uint8_t, 1>{lampStatus()}, length)};
    case read_type::ButtonStatus: {
      std::array<std::uint8_t, kButtonStatusSize> b{};
      std::copy_n(m_buttonLatch.begin(), 6, b.begin());
      b[6] = m_indicator;
      m_buttonLatch = {};
      return {truncated(b, length)};
    }
    default: SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  }
}

Fl5180Engine::Reply Fl5180Engine::send(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> d) {
  if (cdb[1] != 0 || cdb[3] != 0 || cdb[9] != 0) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  const std::uint8_t type = cdb[2];
  const std::uint16_t qualifier = wire::get16(cdb, 4);
  auto needLength = [&](std::size_t n) { return d.size() == n; };
  switch (type) {
    case send_type::Gamma:
      if (qualifier > 2) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
      if (!needLength(256) && !needLength(512)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      m_gamma[qualifier].assign(d.begin(), d.end());
      return {};
    case send_type::Matrix:
      if (!needLength(kMatrixSize)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      for (std::size_t k = 0; k < 9; ++k) m_matrix[k] = wire::get16(d, 2 * k);
      return {};
    case send_type::Nvram: {
      if (qualifier != 0 && qualifier != 0x12) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
      if (!needLength(kNvramSize)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      std::array<std::uint8_t, kNvramSize> raw{};
      std::copy(d.begin(), d.end(), raw.begin());
      const NvramRecord in = NvramRecord::fromWire(raw);
      if (qualifier == 0x12) {
        // Counter write: only the usage counters are taken.
        m_nvram.padScanCount = in.padScanCount;
        m_nvram.adfSingleModeScanCount = in.adfSingleModeScanCount;
        m_nvram.adfDuplexModeScanCount = in.adfDuplexModeScanCount;
        m_nvram.flatbedScanCount = in.flatbedScanCount;
        m_nvram.rollerCount = in.rollerCount;
        m_nvram.multifeedCount = in.multifeedCount;
        m_nvram.jamCount = in.jamCount;
      } else {
        // Settings write: the user-settable fields; factory data stays.
        m_nvram.powerSavingTime = in.powerSavingTime;
        m_nvram.autoFeed = in.autoFeed;
        m_nvram.powerOffTime = in.powerOffTime;
        m_powerOffMinutes = in.powerOffTime;
      }
      saveNvramLocked();
      return {};
    }
    case send_type::JpegTables:
      if (!needLength(kJpegTablesSize)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      if (!std::all_of(d.begin(), d.end(), [](std::uint8_t v) { return v != 0; }))
        SIM_FAIL(key::IllegalRequest, asc::ParameterValueInvalid);
      std::copy(d.begin(), d.end(), m_jpegTables.begin());
      return {};
    case send_type::TruncHead:
    case send_type::TruncTail: {
      if (qualifier != 1) SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
      if (!needLength(2) && !needLength(4)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      std::uint32_t v = wire::get16(d, 0);
      if (d.size() == 4) v |= std::uint32_t{wire::get16(d, 2)} << 16;
      (type == send_type::TruncHead ? m_truncHead : m_truncTail) = v;
      return {};
    }
    case send_type::Lamp:
      if (!needLength(1)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      if (d[0] > 1) SIM_FAIL(key::IllegalRequest, asc::ParameterValueInvalid);
      switchLamp(d[0] == 1);
      return {};
    case send_type::PowerSavingTime:
      if (!needLength(2)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      m_nvram.powerSavingTime = wire::get16(d, 0);
      saveNvramLocked();
      return {};
    case send_type::PowerOffTime:
      if (!needLength(2)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      m_powerOffMinutes = wire::get16(d, 0);
      m_nvram.powerOffTime = m_powerOffMinutes;
      saveNvramLocked();
      return {};
    case send_type::LedNumber:
      if (!needLength(kLedRecordSize)) SIM_FAIL(key::IllegalRequest, asc::ParameterListLength);
      if (d[0] > 9) SIM_FAIL(key::IllegalRequest, asc::ParameterValueInvalid);
      m_indicator = d[0];
      return {};
    case send_type::Flash:  // firmware is not taken over the command pipe
    default:
      SIM_FAIL(key::IllegalRequest, asc::InvalidCdbField);
  }
}

#undef SIM_FAIL

void Fl5180Engine::saveNvramLocked() {
  if (m_nvramFile) saveNvram(*m_nvramFile, m_nvram);
}

// ------------------------------------------------------------ test controls

bool Fl5180Engine::loadFeeder(std::vector<Sheet> sheets) {
  std::lock_guard lock(m_mu);
  if (sheets.size() > kFeederCapacity - m_feeder.size()) return false;
  for (auto& s : sheets) m_feeder.push_back(std::move(s));
  return true;
}

bool Fl5180Engine::loadFeederPattern(std::uint32_t count, std::uint32_t first, std::uint32_t length) {
  std::lock_guard lock(m_mu);
  if (count > kFeederCapacity - m_feeder.size()) return false;
  for (std::uint32_t k = 0; k < count; ++k) m_feeder.push_back(Sheet::testPattern(first + k, length));
  return true;
}

void Fl5180Engine::clearFeeder() {
  std::lock_guard lock(m_mu);
  m_feeder.clear();
}

std::size_t Fl5180Engine::feederCount() const {
  std::lock_guard lock(m_mu);
  return m_feeder.size();
}

void Fl5180Engine::placeOnFlatbed(std::optional<Sheet> sheet) {
  std::lock_guard lock(m_mu);
  m_flatbed = std::move(sheet);
}

std::vector<std::uint32_t> Fl5180Engine::outputTray() const {
  std::lock_guard lock(m_mu);
  return m_output;
}

void Fl5180Engine::setCoverOpen(bool open) {
  std::lock_guard lock(m_mu);
  m_coverOpen = open;
}

void Fl5180Engine::clearJam() {
  std::lock_guard lock(m_mu);
  m_jammed = false;
}

bool Fl5180Engine::jammed() const {
  std::lock_guard lock(m_mu);
  return m_jammed;
}

void Fl5180Engine::setAdfCableConnected(bool connected) {
  std::lock_guard lock(m_mu);
  m_adfCable = connected;
}

void Fl5180Engine::pressButtons(std::vector<std::uint8_t> indices, bool longPress) {
  std::lock_guard lock(m_mu);
  std::array<std::uint8_t, kInterruptReportSize> report{};
  const std::size_t n = std::min<std::size_t>(indices.size(), 15);
  report[0] = static_cast<std::uint8_t>(0x80 | (longPress ? 0x40 : 0x00) | n);
  std::copy_n(indices.begin(), n, report.begin() + 1);
  if (m_reports.size() == kMaxReports) m_reports.pop_front();
  m_reports.push_back(report);
  std::copy_n(report.begin(), 6, m_buttonLatch.begin());
  m_cv.notify_all();
}

std::uint8_t Fl5180Engine::indicator() const {
  std::lock_guard lock(m_mu);
  return m_indicator;
}

bool Fl5180Engine::lampOn() const {
  std::lock_guard lock(m_mu);
  return m_lampOn;
}

void Fl5180Engine::setLampWarming(bool forced) {
  std::lock_guard lock(m_mu);
  m_lampForcedWarming = forced;
}

void Fl5180Engine::setLampFailed(bool failed) {
  std::lock_guard lock(m_mu);
  m_lampFailed = failed;
}

void Fl5180Engine::setEndOfPageOnNextRead(bool on) {
  std::lock_guard lock(m_mu);
  m_endOfPageOnNextRead = on;
}

std::uint16_t Fl5180Engine::powerSavingMinutes() const {
  std::lock_guard lock(m_mu);
  return m_nvram.powerSavingTime;
}

std::uint16_t Fl5180Engine::powerOffMinutes() const {
  std::lock_guard lock(m_mu);
  return m_powerOffMinutes;
}

std::optional<ScanWindow> Fl5180Engine::window() const {
  std::lock_guard lock(m_mu);
  return m_window;
}

std::vector<std::uint8_t> Fl5180Engine::gammaTable(unsigned colour) const {
  std::lock_guard lock(m_mu);
  return colour < 3 ? m_gamma[colour] : std::vector<std::uint8_t>{};
}

std::vector<std::uint16_t> Fl5180Engine::gammaLevels(unsigned colour) const {
  const std::vector<std::uint8_t> table = gammaTable(colour);
  const bool wide = table.size() == 512;
  std::vector<std::uint16_t> levels;
  for (std::size_t i = 0; i < table.size(); i += wide ? 2 : 1)
    levels.push_back(wide ? wire::get16(table, i) : std::uint16_t{table[i]});
  return levels;
}

std::array<std::uint16_t, 9> Fl5180Engine::matrix() const {
  std::lock_guard lock(m_mu);
  return m_matrix;
}

QuantTables Fl5180Engine::jpegTables() const {
  std::lock_guard lock(m_mu);
  return m_jpegTables;
}

std::pair<std::uint32_t, std::uint32_t> Fl5180Engine::truncation() const {
  std::lock_guard lock(m_mu);
  return {m_truncHead, m_truncTail};
}

NvramRecord Fl5180Engine::nvram() const {
  std::lock_guard lock(m_mu);
  return m_nvram;
}

void Fl5180Engine::injectFault(const CommandFault& fault) {
  std::lock_guard lock(m_mu);
  if (fault.times > 0) m_faults.push_back(fault);
}

void Fl5180Engine::clearFaults() {
  std::lock_guard lock(m_mu);
  m_faults.clear();
}

void Fl5180Engine::stallPipe(Pipe pipe) {
  std::lock_guard lock(m_mu);
  if (pipe == Pipe::BulkIn) m_stallIn = true;
  if (pipe == Pipe::BulkOut) m_stallOut = true;
  m_cv.notify_all();
}

void Fl5180Engine::unplug() {
  std::lock_guard lock(m_mu);
  m_connected = false;
  m_bulkIn.clear();
  m_bulkInOffset = 0;
  m_cv.notify_all();
}

void Fl5180Engine::plug() {
  std::lock_guard lock(m_mu);
  if (m_connected) return;
  m_connected = true;
  powerOn();
  m_cv.notify_all();
}

bool Fl5180Engine::connected() const {
  std::lock_guard lock(m_mu);
  return m_connected;
}

void Fl5180Engine::unplugAfterBulkInBytes(std::size_t bytes) {
  std::lock_guard lock(m_mu);
  m_unplugBudget = bytes;
}

std::vector<CommandRecord> Fl5180Engine::commandLog() const {
  std::lock_guard lock(m_mu);
  return m_log;
}

void Fl5180Engine::clearCommandLog() {
  std::lock_guard lock(m_mu);
  m_log.clear();
}

}  // namespace sim
