// Decoding and answering the family's command blocks. Every record is answered
// whole; the framing fits it to the length the block asked for.
#include "sim/Fl5180CommandSet.h"

#include <algorithm>

#include "sim/WireBytes.h"

namespace sim {

using namespace proto;

namespace {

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
    case op::TestUnitReady:
    case op::MediaCheck:
    case op::Inquiry:
    case op::ReserveUnit:
    case op::ReleaseUnit:
    case op::Scan:
    case op::SetWindow:
    case op::Read10:
    case op::Send10:
    case op::ObjectPosition:
      return true;
    default:
      return false;
  }
}

// What SEND 0x85 stores of the record it brings, by qualifier.
void takeSettings(NvramRecord& to, const NvramRecord& in) {
  to.powerSavingTime = in.powerSavingTime;
  to.autoFeed = in.autoFeed;
  to.powerOffTime = in.powerOffTime;
}

void takeUsage(NvramRecord& to, const NvramRecord& in) {
  to.padScanCount = in.padScanCount;
  to.adfSingleModeScanCount = in.adfSingleModeScanCount;
  to.adfDuplexModeScanCount = in.adfDuplexModeScanCount;
  to.flatbedScanCount = in.flatbedScanCount;
  to.rollerCount = in.rollerCount;
  to.multifeedCount = in.multifeedCount;
  to.jamCount = in.jamCount;
  to.firstScanMonth = in.firstScanMonth;
  to.firstScanDay = in.firstScanDay;
  to.firstScanYear = in.firstScanYear;
}

void takeIdentity(NvramRecord& to, const NvramRecord& in) {
  to.identifyInfo = in.identifyInfo;
  to.formalName = in.formalName;
  to.byte119 = in.byte119;
  to.byte120 = in.byte120;
}

// False for a qualifier the engine does not know.
bool storeNvram(NvramRecord& to, const NvramRecord& in, std::uint16_t qualifier) {
  switch (qualifier) {
    case nvram_write::General:
      // The host's own record write: what a user may change, never the factory
      // data or the counters.
      takeSettings(to, in);
      takeIdentity(to, in);
      return true;
    case nvram_write::Settings:
      takeSettings(to, in);
      return true;
    case nvram_write::Usage:
      takeUsage(to, in);
      return true;
    case nvram_write::Identity:
      takeIdentity(to, in);
      return true;
    case nvram_write::WholeRecord:
      to = in;
      return true;
    default:
      return false;
  }
}

// The content of flash area `area` at `offset`: fixed for a model, and differing
// from one piece of an area to the next, so that a host that reads an area in
// pieces can be checked to get each piece once and in order.
std::uint8_t flashByte(std::uint8_t area, std::uint64_t offset) {
  const auto x = static_cast<std::uint32_t>((offset + 1) * 0x9E3779B1u);
  return static_cast<std::uint8_t>((x >> 24) ^ (area * 0x3Du));
}

}  // namespace

Fl5180CommandSet::Fl5180CommandSet(const EngineConfig& config, PaperWorld& world)
    : m_profile(config.profile),
      m_clock(config.clock ? config.clock : std::make_shared<SteadyEngineClock>()),
      m_lampWarmup(config.lampWarmup),
      m_inquiry(m_profile.inquiryRecord()),
      m_nvramFile(nvramFileFor(config)),
      m_world(world) {
  std::optional<NvramRecord> stored;
  if (m_nvramFile) stored = loadNvram(*m_nvramFile);
  if (stored) {
    m_nvram = *stored;
  } else {
    m_nvram = NvramRecord::factoryDefault(config.serialNumber);
    saveNvram();
  }
  m_nvramBytes = m_nvram.toWire();
}

void Fl5180CommandSet::powerOn() {
  m_reserved = false;
  m_window.reset();
  m_world.restartBackgroundRaster();
  abortPage();
  m_continuousJob = false;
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
  m_flashCursor.reset();
}

EngineClock::time_point Fl5180CommandSet::now() const { return m_clock->now(); }

void Fl5180CommandSet::activity() {
  const auto t = now();
  // An idle lamp goes out after the power-saving time.
  if (m_lampOn && m_nvram.powerSavingTime != 0 && t - m_lastActivity >= std::chrono::minutes(m_nvram.powerSavingTime))
    m_lampOn = false;
  m_lastActivity = t;
}

BlockShape Fl5180CommandSet::shape(std::span<const std::uint8_t> block) const {
  const std::uint8_t op = block[0];
  if (!isKnownOpcode(op)) return {};
  BlockShape s{commandLength(op), 0, 0};
  if (block.size() < s.length) return s;
  switch (op) {
    case op::MediaCheck:
    case op::Inquiry:
      s.dataIn = block[4];
      break;
    case op::Read10:
      s.dataIn = wire::get24(block, 6);
      break;
    case op::SetWindow:
    case op::Send10:
      s.dataOut = wire::get24(block, 6);
      break;
    default:
      break;
  }
  return s;
}

Reply Fl5180CommandSet::execute(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data) {
  // A flash read goes on from where the last one stopped only while nothing
  // else comes between.
  if (cdb[0] != op::Read10 || cdb[2] != read_type::FlashData) m_flashCursor.reset();
  return dispatch(cdb, data);
}

Reply Fl5180CommandSet::dispatch(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data) {
  switch (cdb[0]) {
    case op::TestUnitReady:
      return testUnitReady(cdb);
    case op::MediaCheck:
      return mediaCheck(cdb);
    case op::Inquiry:
      return inquiry(cdb);
    case op::ReserveUnit:
      if (!wire::allZero(cdb.subspan(1, 5))) break;
      m_reserved = true;
      return {};
    case op::ReleaseUnit:
      return releaseUnit(cdb);
    case op::Scan:
      if (!wire::allZero(cdb.subspan(1, 4))) break;
      return scan();
    case op::SetWindow:
      if (!wire::allZero(cdb.subspan(1, 5)) || cdb[9] != 0) break;
      return setWindow(data);
    case op::Read10:
      return read(cdb);
    case op::Send10:
      return send(cdb, data);
    case op::ObjectPosition:
      return objectPosition();
    default:
      return illegal(asc::InvalidOpcode);
  }
  return illegal(asc::InvalidCdbField);
}

Reply Fl5180CommandSet::testUnitReady(std::span<const std::uint8_t> cdb) {
  if (!wire::allZero(cdb.subspan(1, 4)) || cdb[5] > 1) return illegal(asc::InvalidCdbField);
  if (cdb[5] == 1) {
    // Unit reset: the running page (and job) is abandoned and the reservation dropped.
    abortPage();
    m_continuousJob = false;
    m_reserved = false;
    m_pagesInJob = 0;
    return {};
  }
  if (m_world.jammed()) return Reply::failure(key::MediumError, asc::PaperJam);
  if (m_world.coverOpen()) return Reply::failure(key::NotReady, asc::CoverOpen);
  return {};
}

Reply Fl5180CommandSet::mediaCheck(std::span<const std::uint8_t> cdb) {
  if (cdb[1] != 0 || cdb[2] != 0 || cdb[5] != 0) return illegal(asc::InvalidCdbField);
  if (cdb[4] == 0) return {};
  // Bit 0: paper in the feeder; bits 4-5 = 0x20: a sheet sits in the feeder path.
  std::uint8_t status = m_world.feederCount() == 0 ? 0x00 : 0x01;
  if (m_world.jammed()) status |= 0x20;
  return record(std::array<std::uint8_t, 1>{status});
}

Reply Fl5180CommandSet::inquiry(std::span<const std::uint8_t> cdb) {
  if (!wire::allZero(cdb.subspan(1, 3)) || cdb[5] != 0) return illegal(asc::InvalidCdbField);
  return record(m_inquiry);
}

Reply Fl5180CommandSet::releaseUnit(std::span<const std::uint8_t> cdb) {
  if (!wire::allZero(cdb.subspan(1, 4)) || cdb[5] > 1) return illegal(asc::InvalidCdbField);
  // Control 0 after a page (or a failed one), 1 to cancel a running scan: either
  // way a page still running stops and its sheet leaves the feeder, and a
  // continuous-feed job ends.
  abortPage();
  m_continuousJob = false;
  m_reserved = false;
  return {};
}

Reply Fl5180CommandSet::objectPosition() {
  if (m_world.jammed()) return Reply::failure(key::MediumError, asc::PaperJam);
  abortPage();
  return {};
}

Reply Fl5180CommandSet::setWindow(std::span<const std::uint8_t> data) {
  auto parsed = parseWindow(data, m_profile.windowDescriptorSize);
  if (auto* err = std::get_if<WindowError>(&parsed)) return Reply::failure(err->senseKey, err->code);
  if (m_world.page() || m_continuousJob) return illegal(asc::CommandSequence);
  m_window = std::get<ScanWindow>(parsed);
  m_window->uShapedFeeder = m_profile.uShapedFeeder;
  m_world.restartBackgroundRaster();  // a window's raster is read from its first line
  m_pagesInJob = 0;
  return {};
}

// ------------------------------------------------------------------ lamp

std::uint8_t Fl5180CommandSet::lampStatus() const {
  if (m_lampFailed) return 3;
  if (!m_lampOn) return 0;
  if (m_lampForcedWarming || now() < m_lampReadyAt) return 2;
  return 1;
}

void Fl5180CommandSet::switchLamp(bool on) {
  if (on && !m_lampOn) m_lampReadyAt = now() + m_lampWarmup;
  m_lampOn = on;
}

// ------------------------------------------------------------------ scanning

Reply Fl5180CommandSet::scan() {
  if (m_world.jammed()) return Reply::failure(key::MediumError, asc::PaperJam);
  if (m_world.coverOpen()) return Reply::failure(key::NotReady, asc::CoverOpen);
  if (!m_window || m_world.page() || m_continuousJob) return illegal(asc::CommandSequence);
  if (m_lampFailed) return Reply::failure(key::HardwareError, asc::LampFailure);
  if (!m_lampOn) switchLamp(true);
  if (lampStatus() != 1) return Reply::failure(key::NotReady, asc::BecomingReady);
  if (auto refused = feedPage()) return *refused;
  // A continuous-feed window: this SCAN covers every sheet the feeder holds.
  m_continuousJob = m_window->continuousFeed();
  return {};
}

// Puts the next page under the window and starts its delivery; the refusal when
// none comes.
std::optional<Reply> Fl5180CommandSet::feedPage() {
  switch (m_world.startPage(*m_window, m_jpegTables)) {
    case PaperWorld::Feed::NoDocument:
      return Reply::failure(key::NotReady, asc::NoDocument);
    case PaperWorld::Feed::Multifeed:
      ++m_nvram.multifeedCount;
      saveNvram();
      return Reply::failure(key::MediumError, asc::Multifeed);
    case PaperWorld::Feed::Fed:
      break;
  }
  m_delivery = Delivery{};
  m_delivery.pageValue = ++m_pagesInJob;
  if (m_window->continuousFeed() && m_window->duplex())
    m_delivery.order = m_window->jpeg() ? Delivery::Order::Sequential : Delivery::Order::Interleaved;
  // A model that delivers page by page in its own way: groups of lines in turn, or the
  // front side whole before the rear (always so for a compressed page).
  if (!m_window->continuousFeed() && m_window->duplex() && m_profile.duplexDelivery != DuplexDelivery::Alternating)
    m_delivery.order = m_window->jpeg() || m_profile.duplexDelivery == DuplexDelivery::Sequential
                           ? Delivery::Order::Sequential
                           : Delivery::Order::Interleaved;
  return std::nullopt;
}

std::uint32_t Fl5180CommandSet::interlaceGroup() const {
  return std::max<std::uint32_t>(1, m_profile.inquiry.interlaceLineNumber);
}

Reply Fl5180CommandSet::readImage(std::uint32_t length) {
  // In a continuous-feed job the READ after a page's end feeds the next sheet.
  // With the feeder empty it finds no page, as any READ without one does.
  if (m_continuousJob && !m_world.page()) {
    if (m_world.coverOpen()) {
      m_continuousJob = false;
      return Reply::failure(key::NotReady, asc::CoverOpen);
    }
    const auto refused = feedPage();
    if (refused && refused->sense.code == asc::NoDocument) return illegal(asc::CommandSequence);
    if (refused) return *refused;  // a multifeed: that sheet went to the tray, the job goes on
  }
  ScannedPage* page = m_world.page();
  if (!page) return illegal(asc::CommandSequence);
  if (m_world.coverOpen()) {
    abortPage();
    m_continuousJob = false;
    return Reply::failure(key::NotReady, asc::CoverOpen);
  }
  Delivery& d = m_delivery;
  const bool interleaved = d.order == Delivery::Order::Interleaved;
  const std::uint32_t i = d.current;
  const std::uint32_t group = interlaceGroup();
  const std::uint64_t total = interleaved ? page->interleavedBytes() : page->sideBytes(i);
  const std::uint64_t n = std::min<std::uint64_t>(length, total - d.sent[i]);
  auto render = [&](std::span<std::uint8_t> out) {
    if (interleaved) {
      page->renderInterleaved(group, d.sent[i], out);
    } else {
      page->render(i, d.sent[i], out);
    }
  };
  Reply r;
  r.fill = page->backingByte();  // the rest of a block past the image's end

  // A sheet that jams stops in the feeder path partway through its first side;
  // the engine stops feeding.
  if (i == 0) {
    const auto jam = interleaved ? page->interleavedJamByte(group) : page->jamByte();
    if (jam && d.sent[0] + n > *jam) {
      r.data.resize(static_cast<std::size_t>(*jam - d.sent[0]));
      render(r.data);
      m_world.jamPage();
      m_continuousJob = false;
      ++m_nvram.jamCount;
      saveNvram();
      r.status = status::CheckCondition;
      r.sense = SenseData::of(key::MediumError, asc::PaperJam);
      return r;
    }
  }

  r.data.resize(static_cast<std::size_t>(n));
  render(r.data);
  d.sent[i] += n;
  // Ending at a chunk boundary: a READ that got all it asked for leaves the end to
  // the side's next READ, which brings no data.
  const bool endLater = m_endOfPageOnNextRead && n == length;
  r.zeroLengthData = m_endOfPageOnNextRead && n == 0;
  const bool otherSideLeft = !interleaved && page->sides() == 2 && !d.done[1 - i];
  if (d.sent[i] < total || endLater) {
    if (d.order == Delivery::Order::Alternating && otherSideLeft) d.current = 1 - i;
    return r;
  }
  // This side's image (or the interleaved stream) is complete: the READ ends with
  // the end-of-page sense, counting the valid bytes it carried and giving the
  // image's size.
  d.done[i] = true;
  SenseData s = SenseData::of(key::MediumError, asc::EndOfPage);
  s.incorrectLength = true;
  s.information = static_cast<std::uint32_t>(n);
  s.width = page->window().pixelsPerLine();
  s.length = page->linesPerSide();
  s.pageValue = d.pageValue;
  if (otherSideLeft) {
    d.current = 1 - i;
  } else {
    finishPage();
  }
  r.status = status::CheckCondition;
  r.sense = s;
  return r;
}

void Fl5180CommandSet::finishPage() {
  ScannedPage* page = m_world.page();
  if (!page) return;
  if (!page->backing()) {
    if (page->fromFeeder()) {
      ++m_nvram.padScanCount;
      ++m_nvram.rollerCount;
      if (page->sides() == 2) {
        ++m_nvram.adfDuplexModeScanCount;
      } else {
        ++m_nvram.adfSingleModeScanCount;
      }
    } else {
      ++m_nvram.flatbedScanCount;
    }
    if (m_nvram.firstScanYear == 0) {
      const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
      m_nvram.firstScanYear = static_cast<std::uint16_t>(static_cast<int>(today.year()));
      m_nvram.firstScanMonth = static_cast<std::uint16_t>(static_cast<unsigned>(today.month()));
      m_nvram.firstScanDay = static_cast<std::uint16_t>(static_cast<unsigned>(today.day()));
    }
    saveNvram();
  }
  m_world.ejectPage();
}

void Fl5180CommandSet::abortPage() { m_world.ejectPage(); }

// ------------------------------------------------------------- READ / SEND

std::array<std::uint8_t, kCalibrationFormatSize> Fl5180CommandSet::calibrationFormat() const {
  std::array<std::uint8_t, kCalibrationFormatSize> c{};
  wire::put16(c, 0, static_cast<std::uint32_t>(m_profile.inquiry.adfMaxWidth) * 2);  // pixels at 600 dpi
  c[2] = 2;                                                                          // bytes per channel
  c[3] = 16;                                                                         // lines
  c[6] = c[7] = c[8] = 0x20;
  for (std::size_t at : {9u, 11u, 13u}) wire::put16(c, at, 0x3FFF);
  for (std::size_t at : {15u, 17u, 19u}) wire::put16(c, at, 0x0100);
  c[21] = 0x20;
  wire::put16(c, 22, 0x3FFF);
  wire::put16(c, 24, 0x0100);
  return c;
}

Reply Fl5180CommandSet::read(std::span<const std::uint8_t> cdb) {
  const std::uint8_t type = cdb[2];
  // Byte 3 names the area of a flash read and is otherwise reserved.
  if (cdb[1] != 0 || cdb[9] != 0 || (cdb[3] != 0 && type != read_type::FlashData)) return illegal(asc::InvalidCdbField);
  const std::uint32_t length = wire::get24(cdb, 6);
  switch (type) {
    case read_type::ImageData:
      if (length == 0) return {};
      return readImage(length);
    case read_type::CalibrationFormat:
    case read_type::RawDataFormat:
      return record(calibrationFormat());
    case read_type::JpegTables:
      return record(m_jpegTables);
    case read_type::AccessoriesStatus: {
      std::array<std::uint8_t, kAccessoriesSize> a{};
      a[0] = m_world.adfCableConnected() ? 0x01 : 0x00;  // EOP: the feeder answers on its cable
      a[1] = m_world.feederCount() == 0 ? 0x00 : 0x01;   // SOP: paper at the pick-up sensor
      a[2] = m_world.coverOpen() ? 0x01 : 0x00;          // pos: feeder cover open
      return record(a);
    }
    case read_type::Nvram:
      return record(nvramBytes());
    case read_type::FlashInfo:
      return record(m_profile.flash.infoRecord());
    case read_type::FlashData:
      return readFlash(cdb[3], length);
    case read_type::BackgroundRaster: {
      Reply r;
      r.fill = backingByte(m_window ? &*m_window : nullptr);  // no window: the whole data phase is backing
      if (m_window) r.data = m_world.readBackgroundRaster(*m_window, m_profile.backgroundPixels(*m_window), length);
      return r;
    }
    case read_type::LampStatus:
      return record(std::array<std::uint8_t, 1>{lampStatus()});
    case read_type::ButtonStatus: {
      std::array<std::uint8_t, kButtonStatusSize> b{};
      std::copy_n(m_buttonLatch.begin(), 6, b.begin());
      b[6] = m_indicator;
      m_buttonLatch = {};
      return record(b);
    }
    default:
      return illegal(asc::InvalidCdbField);
  }
}

// An area is read in consecutive pieces, each READ going on where the previous
// one stopped. A piece shorter than the most one READ may ask for, the area's
// end, or any other command ends the read: the next starts at the area's start.
// Bytes past the area's end read as zeros.
Reply Fl5180CommandSet::readFlash(std::uint8_t area, std::uint32_t length) {
  const FlashLayout& f = m_profile.flash;
  if (area >= f.areaSizes.size() || f.areaSizes[area] == 0 || length > f.maxReadLength)
    return illegal(asc::InvalidCdbField);
  if (length == 0) return {};
  if (!m_flashCursor || m_flashCursor->area != area) m_flashCursor = FlashCursor{area, 0};
  const std::uint64_t size = f.areaSizes[area];
  const std::uint64_t from = m_flashCursor->offset;
  Reply r;
  r.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, size - from)));
  for (std::size_t k = 0; k < r.data.size(); ++k) r.data[k] = flashByte(area, from + k);
  const std::uint64_t next = from + length;
  if (next >= size || length < f.maxReadLength) {
    m_flashCursor.reset();
  } else {
    m_flashCursor->offset = next;
  }
  return r;
}

std::vector<std::uint8_t> Fl5180CommandSet::flashArea(std::uint8_t type) const {
  const FlashLayout& f = m_profile.flash;
  std::vector<std::uint8_t> bytes(type < f.areaSizes.size() ? f.areaSizes[type] : 0);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = flashByte(type, k);
  return bytes;
}

Reply Fl5180CommandSet::sendNvram(std::uint16_t qualifier, std::span<const std::uint8_t> d) {
  if (d.size() != m_profile.nvramSize) return illegal(asc::ParameterListLength);
  std::array<std::uint8_t, kNvramSize> raw{};
  std::copy_n(d.begin(), std::min(d.size(), raw.size()), raw.begin());
  if (m_profile.nvramKeptAsSent) {
    m_nvramBytes = raw;
    return {};
  }
  if (!storeNvram(m_nvram, NvramRecord::fromWire(raw), qualifier)) return illegal(asc::InvalidCdbField);
  m_powerOffMinutes = m_nvram.powerOffTime;
  saveNvram();
  return {};
}

Reply Fl5180CommandSet::send(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> d) {
  if (cdb[1] != 0 || cdb[3] != 0 || cdb[9] != 0) return illegal(asc::InvalidCdbField);
  const std::uint8_t type = cdb[2];
  const std::uint16_t qualifier = wire::get16(cdb, 4);
  auto needLength = [&](std::size_t n) { return d.size() == n; };
  switch (type) {
    case send_type::Gamma:
      if (qualifier > 2) return illegal(asc::InvalidCdbField);
      if (!needLength(256) && !needLength(512)) return illegal(asc::ParameterListLength);
      m_gamma[qualifier].assign(d.begin(), d.end());
      return {};
    case send_type::Matrix:
      if (!needLength(kMatrixSize)) return illegal(asc::ParameterListLength);
      for (std::size_t k = 0; k < 9; ++k) m_matrix[k] = wire::get16(d, 2 * k);
      return {};
    case send_type::Nvram:
      return sendNvram(qualifier, d);
    case send_type::JpegTables:
      if (!needLength(kJpegTablesSize)) return illegal(asc::ParameterListLength);
      if (!std::all_of(d.begin(), d.end(), [](std::uint8_t v) { return v != 0; }))
        return illegal(asc::ParameterValueInvalid);
      std::copy(d.begin(), d.end(), m_jpegTables.begin());
      return {};
    case send_type::TruncHead:
    case send_type::TruncTail: {
      if (qualifier != 1) return illegal(asc::InvalidCdbField);
      if (!needLength(2) && !needLength(4)) return illegal(asc::ParameterListLength);
      std::uint32_t v = wire::get16(d, 0);
      if (d.size() == 4) v |= std::uint32_t{wire::get16(d, 2)} << 16;
      (type == send_type::TruncHead ? m_truncHead : m_truncTail) = v;
      return {};
    }
    case send_type::Lamp:
      if (!needLength(1)) return illegal(asc::ParameterListLength);
      if (d[0] > 1) return illegal(asc::ParameterValueInvalid);
      switchLamp(d[0] == 1);
      return {};
    case send_type::PowerSavingTime:
      if (!needLength(2)) return illegal(asc::ParameterListLength);
      m_nvram.powerSavingTime = wire::get16(d, 0);
      saveNvram();
      return {};
    case send_type::PowerOffTime:
      if (!needLength(2)) return illegal(asc::ParameterListLength);
      m_powerOffMinutes = wire::get16(d, 0);
      m_nvram.powerOffTime = m_powerOffMinutes;
      saveNvram();
      return {};
    case send_type::LedNumber:
      if (!needLength(kLedRecordSize)) return illegal(asc::ParameterListLength);
      if (d[0] > 9) return illegal(asc::ParameterValueInvalid);
      m_indicator = d[0];
      return {};
    case send_type::Flash:  // firmware is not taken over the command pipe
    default:
      return illegal(asc::InvalidCdbField);
  }
}

void Fl5180CommandSet::saveNvram() {
  if (m_nvramFile) sim::saveNvram(*m_nvramFile, m_nvram);
}

void Fl5180CommandSet::latchButtons(std::span<const std::uint8_t> report) {
  std::copy_n(report.begin(), std::min<std::size_t>(6, report.size()), m_buttonLatch.begin());
}

}  // namespace sim
