// Decoding and answering the KQ4100 family's command blocks. Records are answered
// whole; the framing fits them to the length the block asked for.
#include "sim/Kq4100CommandSet.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim/JpegScan.h"
#include "sim/WireBytes.h"

namespace sim {

using namespace proto;

namespace {

namespace kq {
// Data types of READ(10) and SEND(10) this family adds to the engine's.
inline constexpr std::uint8_t RawLine = 0x71;
inline constexpr std::uint8_t Panel = 0xC1;
inline constexpr std::uint8_t Firmware = 0x90;
inline constexpr std::uint8_t FirmwareVersion = 0x52;
inline constexpr std::uint8_t AsicRegister = 0xB0;
inline constexpr std::uint8_t NvramAddress = 0xD0;
inline constexpr std::uint8_t Carriage = 0x88;
inline constexpr std::uint8_t Convolution = 0x89;
inline constexpr std::uint8_t Shading = 0x93;
inline constexpr std::uint8_t Finish = 0xC2;
inline constexpr std::uint16_t NvramWriteQualifier = 2;
}  // namespace kq

// The flash areas the engine keeps beyond what READ 0x6A describes: the phone book
// (area 1) and the scratch area (5); area 2 is the panel's (its two parts' sizes are the
// first two sizes of the flash information).
constexpr std::uint32_t kPhoneBookSize = 65536;
constexpr std::size_t kFaxInfoSize = 40;
constexpr std::size_t kFaxNameSize = 36;
constexpr std::size_t kFaxHeaderSize = 52;
constexpr std::array<std::uint8_t, 3> kControlPanelBlock = {0xFF, 0x00, 0x00};
constexpr std::uint8_t kFirmwareStatusByte6 = 0x5A;
// The calibration records whose writes the write-enable byte guards: the feeder's
// edge pairs and the member structures. A write that lies wholly within one of them is a
// record write; the factory's image pieces, which run past them, are not.
struct Range {
  std::uint16_t first, end;
};
constexpr Range kGuarded[] = {{20, 28}, {72, 160}};

// The content of flash area `area` at `offset` until the host writes it.
std::uint8_t flashByte(std::uint8_t area, std::uint32_t offset) {
  const auto x = static_cast<std::uint32_t>((offset + 1) * 0x9E3779B1u);
  return static_cast<std::uint8_t>((x >> 24) ^ (area * 0x3Du));
}

std::vector<std::uint8_t> filledArea(std::uint8_t area, std::uint32_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::uint32_t i = 0; i < size; ++i) bytes[i] = flashByte(area, i);
  return bytes;
}

void putText(std::span<std::uint8_t> to, std::size_t at, const std::string& text) {
  std::copy_n(text.begin(), std::min(text.size(), to.size() - at), to.begin() + static_cast<std::ptrdiff_t>(at));
}

bool containsIgnoringCase(std::span<const std::uint8_t> bytes, const std::string& text) {
  if (text.empty() || bytes.size() < text.size()) return false;
  for (std::size_t i = 0; i + text.size() <= bytes.size(); ++i) {
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k)
      same = std::tolower(bytes[i + k]) == std::tolower(static_cast<unsigned char>(text[k]));
    if (same) return true;
  }
  return false;
}

}  // namespace

FaxImage FaxImage::of(std::string name, std::uint32_t bitsPerPixel, std::uint32_t width, std::uint32_t height,
                      std::uint32_t bytesPerRow, std::uint16_t dpi, std::span<const std::uint8_t> rows) {
  FaxImage fax{std::move(name), std::vector<std::uint8_t>(kFaxHeaderSize, 0)};
  auto put32le = [&](std::size_t at, std::uint32_t v) { wire::putLe(fax.image, at, v, 4); };
  put32le(0, bitsPerPixel);
  put32le(4, bytesPerRow);
  put32le(8, width);
  put32le(12, height);
  for (std::size_t at : {24u, 26u}) {
    fax.image[at] = static_cast<std::uint8_t>(dpi);
    fax.image[at + 1] = static_cast<std::uint8_t>(dpi >> 8);
  }
  fax.image.resize(kFaxHeaderSize + rows.size());
  std::copy(rows.begin(), rows.end(), fax.image.begin() + kFaxHeaderSize);
  return fax;
}

Kq4100CommandSet::Kq4100CommandSet(const EngineConfig& config, PaperWorld& world)
    : m_profile(config.profile), m_inquiry(m_profile.inquiryRecord()), m_world(world) {
  // The factory NVRAM: the serial number at 46, the power-saving time at 71 and the
  // end mark.
  putText(m_nvram, 46, config.serialNumber.substr(0, 24));
  m_nvram[71] = 15;
  const std::uint8_t endMark[] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::copy(std::begin(endMark), std::end(endMark), m_nvram.end() - 4);
  const FlashLayout& f = m_profile.flash;
  m_areas[1] = filledArea(1, kPhoneBookSize);
  m_areas[2] = std::vector<std::uint8_t>(f.areaSizes[0] + f.areaSizes[1], 0);
  const std::uint8_t shipped[] = {3, 2, 1};  // the three parameters as shipped
  std::copy_n(std::begin(shipped), std::min(std::size(shipped), m_areas[2].size()), m_areas[2].begin());
  m_areas[3] = filledArea(3, f.areaSizes[2]);
  m_areas[5] = filledArea(5, f.areaSizes[5]);
  // The panel's information: two text lines of 16 characters, 128 x 64 dots.
  m_panelInfo = {2, 16, 0x00, 0x80, 0x00, 0x40, 1, 0};
}

void Kq4100CommandSet::powerOn() {
  m_window.reset();
  m_world.restartBackgroundRaster();
  m_world.ejectPage();
  m_delivery = Delivery{};
  m_address.reset();
  m_readCursor.reset();
  m_writeCursor.reset();
}

void Kq4100CommandSet::setFlashArea(std::uint8_t number, std::vector<std::uint8_t> bytes) {
  m_areas[number] = std::move(bytes);
}

std::vector<std::uint8_t> Kq4100CommandSet::flashArea(std::uint8_t number) const {
  const auto it = m_areas.find(number);
  return it == m_areas.end() ? std::vector<std::uint8_t>() : it->second;
}

std::array<std::uint8_t, 3> Kq4100CommandSet::controlPanel() const {
  std::array<std::uint8_t, 3> values{};
  const auto& a = m_areas.at(2);
  std::copy_n(a.begin(), std::min(values.size(), a.size()), values.begin());
  return values;
}

std::string Kq4100CommandSet::panelText() const {
  const auto& a = m_areas.at(2);
  const auto* first = a.data() + std::min<std::size_t>(m_profile.flash.areaSizes[0], a.size());
  const auto* last = a.data() + a.size();
  return std::string(first, std::find(first, last, std::uint8_t{0}));
}

std::vector<std::uint8_t> Kq4100CommandSet::lastSend(std::uint8_t dataType) const {
  const auto it = m_lastSend.find(dataType);
  return it == m_lastSend.end() ? std::vector<std::uint8_t>() : it->second;
}

std::vector<std::uint8_t>& Kq4100CommandSet::area(std::uint8_t number) { return m_areas[number]; }

BlockShape Kq4100CommandSet::shape(std::span<const std::uint8_t> block) const {
  const std::uint8_t op = block[0];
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
      break;
    default:
      return {};
  }
  BlockShape s{commandLength(op), 0, 0};
  if (block.size() < s.length) return s;
  switch (op) {
    case op::MediaCheck:
    case op::Inquiry:
      s.dataIn = block[4];
      break;
    // An image READ carries its length in bytes 6-9; every other READ in bytes 6-8.
    case op::Read10:
      s.dataIn = block[2] == read_type::ImageData ? wire::get32(block, 6) : wire::get24(block, 6);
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

Reply Kq4100CommandSet::execute(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data) {
  // Pieces of a flash area follow on from each other while nothing else comes between.
  if (cdb[0] != op::Read10 || cdb[2] != read_type::FlashData) m_readCursor.reset();
  if (cdb[0] != op::Send10 || cdb[2] != send_type::Flash) m_writeCursor.reset();
  return dispatch(cdb, data);
}

Reply Kq4100CommandSet::dispatch(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data) {
  switch (cdb[0]) {
    case op::TestUnitReady:
      if (m_world.jammed()) return Reply::failure(key::MediumError, asc::PaperJam);
      if (m_world.coverOpen()) return Reply::failure(key::NotReady, asc::CoverOpen);
      return {};
    case op::MediaCheck:
      return mediaCheck(cdb);
    case op::Inquiry:
      return record(m_inquiry);
    case op::ReserveUnit:
      return {};
    case op::ReleaseUnit:
      m_world.ejectPage();
      return {};
    case op::Scan:
      return scan(cdb);
    case op::SetWindow: {
      auto parsed = parseWindow(data, m_profile.windowDescriptorSize);
      if (auto* err = std::get_if<WindowError>(&parsed)) return Reply::failure(err->senseKey, err->code);
      if (m_world.page()) return illegal(asc::CommandSequence);
      m_window = std::get<ScanWindow>(parsed);
      m_window->uShapedFeeder = m_profile.uShapedFeeder;
      m_world.restartBackgroundRaster();
      return {};
    }
    case op::Read10:
      return read(cdb);
    case op::Send10:
      return send(cdb, data);
    default:
      return illegal(asc::InvalidOpcode);
  }
}

Reply Kq4100CommandSet::mediaCheck(std::span<const std::uint8_t> cdb) {
  // MEDIA CHECK {08 00 00 00 length 00}: byte 0 is 1 while the feeder holds paper.
  if (cdb[1] != 0 || cdb[2] != 0 || cdb[5] != 0) return illegal(asc::InvalidCdbField);
  if (cdb[4] == 0) return {};
  return record(std::array<std::uint8_t, 1>{m_world.feederCount() == 0 ? std::uint8_t{0} : std::uint8_t{1}});
}

Reply Kq4100CommandSet::scan(std::span<const std::uint8_t> cdb) {
  // SCAN {1B 00 00 00 01 flag}: one window, flag 0x40 or 0.
  if (cdb[4] != 1 || (cdb[5] != 0 && cdb[5] != 0x40)) return illegal(asc::InvalidCdbField);
  if (m_world.jammed()) return Reply::failure(key::MediumError, asc::PaperJam);
  if (m_world.coverOpen()) return Reply::failure(key::NotReady, asc::CoverOpen);
  if (!m_window || m_world.page()) return illegal(asc::CommandSequence);
  switch (m_world.startPage(*m_window, standardQuantTables())) {
    case PaperWorld::Feed::NoDocument:
      return Reply::failure(key::NotReady, asc::NoDocument);
    case PaperWorld::Feed::Multifeed:
      return Reply::failure(key::MediumError, asc::Multifeed);
    case PaperWorld::Feed::Fed:
      break;
  }
  m_delivery = Delivery{};
  return {};
}

Reply Kq4100CommandSet::readImage(std::uint32_t length) {
  ScannedPage* page = m_world.page();
  if (!page) return illegal(asc::CommandSequence);
  // A two-sided page comes one READ of each side in turn while both have data.
  Delivery& d = m_delivery;
  const std::uint32_t i = d.side;
  const std::uint64_t total = page->sideBytes(i);
  const std::uint64_t n = std::min<std::uint64_t>(length, total - d.sent[i]);
  Reply r;
  r.fill = page->backingByte();
  r.data.resize(static_cast<std::size_t>(n));
  page->render(i, d.sent[i], r.data);
  d.sent[i] += n;
  const bool otherSideLeft = page->sides() == 2 && !d.done[1 - i];
  if (otherSideLeft) d.side = 1 - i;
  if (d.sent[i] < total) return r;
  // The side's last READ ends with the end-of-page sense counting its valid bytes.
  d.done[i] = true;
  SenseData s = SenseData::of(key::MediumError, asc::EndOfPage);
  s.incorrectLength = true;
  s.information = static_cast<std::uint32_t>(n);
  r.status = status::CheckCondition;
  r.sense = s;
  if (!otherSideLeft) m_world.ejectPage();
  return r;
}

Reply Kq4100CommandSet::read(std::span<const std::uint8_t> cdb) {
  const std::uint8_t type = cdb[2];
  const std::uint16_t qualifier = wire::get16(cdb, 4);
  const std::uint32_t length = type == read_type::ImageData ? wire::get32(cdb, 6) : wire::get24(cdb, 6);
  const FlashLayout& f = m_profile.flash;
  switch (type) {
    case read_type::ImageData:
      return length == 0 ? Reply{} : readImage(length);
    case read_type::Nvram: {
      const std::uint16_t at = m_address.value_or(0);
      m_address.reset();
      if (at + std::size_t{length} > kNvramSize) return illegal(asc::InvalidCdbField);
      return record(std::span(m_nvram).subspan(at, length));
    }
    case read_type::FlashInfo:
      return record(f.infoRecord());
    case read_type::BackgroundRaster:
      // The inquiry's scanner type offers the raster (bit 1): the backing behind the window.
      {
        Reply r;
        r.fill = backingByte(m_window ? &*m_window : nullptr);  // no window: the whole data phase is backing
        if (m_window) r.data = m_world.readBackgroundRaster(*m_window, m_profile.backgroundPixels(*m_window), length);
        return r;
      }
    case read_type::FlashData:
      return readFlash(cdb[3], length);
    case read_type::RawDataFormat: {
      // One byte a channel, the line's pixels: the raw line is pixels x 3 bytes.
      std::array<std::uint8_t, kCalibrationFormatSize> c{};
      wire::put16(c, 0, f.areaSizes[2] / 3);
      c[2] = 1;
      return record(c);
    }
    case kq::RawLine:
      return record(area(3));
    // The lamp of this family is always ready (an LED light source).
    case read_type::LampStatus:
      return record(std::array<std::uint8_t, 1>{1});
    case kq::Panel:
      if (cdb[3] == 1) return record(m_panelInfo);
      if (qualifier == 0) {
        std::array<std::uint8_t, 4> b{};
        wire::put16(b, 0, m_appListChecksum);
        return record(b);
      }
      return illegal(asc::InvalidCdbField);
    case kq::Firmware: {
      std::array<std::uint8_t, 8> b{};
      b[0] = m_needsFirmware ? 1 : 0;
      b[6] = kFirmwareStatusByte6;
      return record(b);
    }
    case kq::FirmwareVersion: {
      std::array<std::uint8_t, 256> b{};
      putText(b, 0, m_profile.inquiry.firmwareRevision);
      putText(b, 64, m_profile.inquiry.product + " engine");
      putText(b, 128, "panel 2.01");
      putText(b, 192, "fax 3.10");
      return record(b);
    }
    case kq::AsicRegister: {
      const auto it = m_registers.find(qualifier);
      return record(std::array<std::uint8_t, 1>{it == m_registers.end() ? std::uint8_t{0} : it->second});
    }
    default:
      return illegal(asc::InvalidCdbField);
  }
}

std::vector<std::uint8_t> Kq4100CommandSet::faxStore() const {
  const std::size_t size = m_fax ? m_fax->image.size() : 0;
  std::vector<std::uint8_t> store(kFaxInfoSize + size, 0);
  if (!m_fax) return store;
  wire::putLe(store, 0, size, 4);
  std::copy_n(m_fax->name.begin(), std::min(m_fax->name.size(), kFaxNameSize), store.begin() + 4);
  std::copy(m_fax->image.begin(), m_fax->image.end(), store.begin() + kFaxInfoSize);
  return store;
}

Reply Kq4100CommandSet::readFlash(std::uint8_t number, std::uint32_t length) {
  const std::uint32_t offset = m_readCursor && m_readCursor->area == number ? m_readCursor->offset : 0;
  // The fax store reads as its information block followed by the waiting image.
  const std::vector<std::uint8_t> bytes = number == 7 ? faxStore() : flashArea(number);
  if (bytes.empty() || number == 0 || number == 3) return illegal(asc::InvalidCdbField);
  if (offset + std::uint64_t{length} > bytes.size()) return illegal(asc::InvalidCdbField);
  m_readCursor = Cursor{number, offset + length};
  return record(std::span(bytes).subspan(offset, length));
}

Reply Kq4100CommandSet::send(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data) {
  const std::uint8_t type = cdb[2];
  const std::uint16_t qualifier = wire::get16(cdb, 4);
  auto keep = [&](std::size_t size) {
    if (data.size() != size) return illegal(asc::ParameterListLength);
    m_lastSend[type].assign(data.begin(), data.end());
    return Reply{};
  };
  switch (type) {
    case kq::NvramAddress: {
      if (data.size() != 2) return illegal(asc::ParameterListLength);
      const std::uint16_t at = wire::get16(data, 0);
      if (at >= kNvramSize) return illegal(asc::ParameterValueInvalid);
      m_address = at;
      return {};
    }
    case send_type::Nvram:
      if (qualifier != kq::NvramWriteQualifier) return illegal(asc::InvalidCdbField);
      return sendNvram(data);
    case send_type::Flash:
      return sendFlash(static_cast<std::uint8_t>(qualifier), data);
    case kq::Panel:
      return sendPanel(qualifier, data);
    case kq::Firmware:
      return sendFirmware(data);
    case kq::AsicRegister:
      if (data.size() != 3) return illegal(asc::ParameterListLength);
      m_registers[wire::get16(data, 0)] = data[2];
      return {};
    case send_type::Gamma:
    case send_type::Lamp:
      m_lastSend[type].assign(data.begin(), data.end());
      return {};
    case send_type::Matrix:
      return keep(kMatrixSize);
    case kq::Carriage:
      return keep(8);
    case kq::Convolution:
      return keep(6);
    case kq::Shading:
      return keep(16);
    case kq::Finish:
      return keep(10);
    default:
      return illegal(asc::InvalidCdbField);
  }
}

bool Kq4100CommandSet::writeProtected(std::uint16_t address, std::size_t length) const {
  if (!m_profile.nvramWriteEnableByte || m_nvram[kWriteEnableAddress] == 1) return false;
  return std::any_of(std::begin(kGuarded), std::end(kGuarded),
                     [&](const Range& r) { return address >= r.first && address + length <= r.end; });
}

Reply Kq4100CommandSet::sendNvram(std::span<const std::uint8_t> data) {
  // A write goes where the pointer was set, once; without a pointer it has nowhere to go.
  if (!m_address) return illegal(asc::CommandSequence);
  const std::uint16_t at = *m_address;
  m_address.reset();
  if (at + data.size() > kNvramSize) return illegal(asc::ParameterListLength);
  if (writeProtected(at, data.size())) return Reply::failure(0x7 /* data protect */, Asc{0x27, 0x00});
  std::copy(data.begin(), data.end(), m_nvram.begin() + at);
  return {};
}

Reply Kq4100CommandSet::sendFlash(std::uint8_t number, std::span<const std::uint8_t> data) {
  const FlashLayout& f = m_profile.flash;
  if (number == 0) {
    std::vector<std::uint8_t>& panel = area(2);
    // The control-panel parameters: each byte that differs from the block's rest value.
    if (data.size() == kControlPanelBlock.size()) {
      for (std::size_t i = 0; i < data.size() && i < panel.size(); ++i)
        if (data[i] != kControlPanelBlock[i]) panel[i] = data[i];
      return {};
    }
    // The display text {00 FF FF length text}.
    if (data.size() >= 4 && data[0] == 0x00 && data[1] == 0xFF && data[2] == 0xFF && data[3] + 4u == data.size()) {
      if (data[3] > f.areaSizes[1]) return illegal(asc::ParameterValueInvalid);
      if (f.areaSizes[0] > panel.size()) return illegal(asc::InvalidParameterField);
      const auto text = panel.begin() + f.areaSizes[0];
      std::fill(text, panel.end(), std::uint8_t{0});
      std::copy(data.begin() + 4, data.end(), text);
      return {};
    }
    return illegal(asc::InvalidParameterField);
  }
  if (number == 3 || number == 7 || !m_areas.contains(number)) return illegal(asc::InvalidCdbField);
  std::vector<std::uint8_t>& bytes = area(number);
  const std::uint32_t offset = m_writeCursor && m_writeCursor->area == number ? m_writeCursor->offset : 0;
  if (offset + data.size() > bytes.size()) return illegal(asc::ParameterListLength);
  std::copy(data.begin(), data.end(), bytes.begin() + offset);
  m_writeCursor = Cursor{number, static_cast<std::uint32_t>(offset + data.size())};
  return {};
}

Reply Kq4100CommandSet::sendPanel(std::uint16_t qualifier, std::span<const std::uint8_t> data) {
  switch (qualifier) {
    case 0:  // the list's checksum: low 16 bits big-endian, two zero bytes
      if (data.size() != 4) return illegal(asc::ParameterListLength);
      m_appListChecksum = wire::get16(data, 0);
      return {};
    case 1:
      m_appList.assign(data.begin(), data.end());
      return {};
    case 2:
      if (data.size() != 4 || std::memcmp(data.data(), "laon", 4) != 0) return illegal(asc::InvalidParameterField);
      m_appListKeyed = true;
      return {};
    default:
      return illegal(asc::InvalidCdbField);
  }
}

Reply Kq4100CommandSet::sendFirmware(std::span<const std::uint8_t> data) {
  // The image and, after it, the big-endian 32-bit sum of its bytes; an image for
  // another model is not taken.
  if (data.size() < 4) return illegal(asc::ParameterListLength);
  const auto image = data.first(data.size() - 4);
  std::uint32_t sum = 0;
  for (std::uint8_t b : image) sum += b;
  if (sum != wire::get32(data, image.size())) return illegal(asc::ParameterValueInvalid);
  if (!containsIgnoringCase(image, m_profile.inquiry.product)) return illegal(asc::ParameterNotSupported);
  m_firmware.assign(image.begin(), image.end());
  m_needsFirmware = false;
  return {};
}

}  // namespace sim
