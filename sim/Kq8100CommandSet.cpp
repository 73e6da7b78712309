// The KQ8100 family's block protocol from the device's side: blocks, status blocks,
// data phases, "size first" answers, tag streams, pages and the maintenance stores.
#include "sim/Kq8100CommandSet.h"

#include <algorithm>
#include <cstring>

#include "sim/JpegScan.h"
#include "sim/WireBytes.h"

namespace sim {

namespace {

// The window and flash-operation blocks are 64 bytes long too, so length alone does not tell a
// command from data; transfer() also looks at the identity and at what it is waiting for.
constexpr std::size_t kKovrCommandBlockSize = 64;
constexpr std::size_t kStatusBlockSize = 32;
constexpr std::uint16_t kDeviceToHost = 0x1000;
constexpr std::uint32_t kEndOfPage = 3;
constexpr std::uint32_t kMultifeed = 2;
// Statuses from this value up end a read without data. Lower non-zero ones, such as kEndOfPage,
// can travel with data.
constexpr std::uint32_t kFatal = 2000;
constexpr char kCommandIdentity[] = "#KOVR123";
constexpr std::size_t kMfpEntrySize = 32;
constexpr std::size_t kBackupInfoSize = 20;
constexpr std::size_t kPanelSize = 40;
constexpr std::size_t kMediaCheckSize = 16;
constexpr std::size_t kRawParameterSize = 32;
constexpr std::size_t kWindowSize = 64;
constexpr std::size_t kFlashOperationSize = 64;

using wire::getLe;
using wire::putLe;

// Makes a repeatable pattern, so that contents can be predicted without storing them. Only bits 24
// to 31 of each product are kept: with seed 1 the first two bytes are 0x9E and 0x3C.
std::vector<std::uint8_t> filled(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(((i + 1) * 0x9E3779B1u + seed) >> 24);
  return bytes;
}

}  // namespace

// The device information is built from m_profile in the initializer list, so the class has to
// declare m_profile before it.
Kq8100CommandSet::Kq8100CommandSet(const EngineConfig& config, PaperWorld& world)
    : m_profile(config.profile),
      m_world(world),
      m_deviceInformation(defaultDeviceInformation(m_profile)),
      m_capability({0x80, 0x04}),
      m_nvram(factoryNvram(config.serialNumber, m_profile.inquiry.product)) {
  // The address ranges of the two areas must not overlap, because areaAt() returns the first area
  // that fits.
  m_mfpFlash.push_back({1, 0x00100000, 256, 0x01, filled(4096, 1)});
  m_mfpFlash.push_back({2, 0x00200000, 0, 0x00, filled(8192, 2)});
  m_backup = filled(300, 3);
  m_panel = {2, 16, 128, 64, 1, 0, 0, 0, 0, 0};
  m_rawFormat = {600, 1, 24, 10, 590, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// Vendor, product, firmware revision and the flatbed and feeder limits come from the profile; the
// other values are the same for each model.
TagStreamBytes Kq8100CommandSet::defaultDeviceInformation(const ModelProfile& profile) {
  const InquiryConfig& q = profile.inquiry;
  TagStreamBytes s;
  s.addString(1, q.vendor)
      .addString(2, q.product)
      .addString(3, "KQ8")
      .addString(5, q.firmwareRevision)
      .addUnsigned(6, 4, 3)
      .addArray(7, 103, {75, 150, 200, 300, 600})
      .addArray(8, 103, {75, 150, 200, 300, 600})
      .addArray(9, 102, {0, 1, 3})
      .addArray(10, 102, {0, 2, 4, 5})
      .addUnsigned(11, 2, 8)
      .addUnsigned(12, 2, 8)
      .addUnsigned(13, 2, 32)
      .addUnsigned(14, 2, 1)
      .addUnsigned(16, 3, q.flatbedMaxWidth)
      .addUnsigned(17, 3, q.flatbedMaxLength)
      .addUnsigned(18, 3, q.adfMaxWidth)
      .addUnsigned(19, 3, q.adfMaxLength)
      .addUnsigned(20, 4, 0xFFFF)
      .addUnsigned(21, 2, 0)
      .addUnsigned(22, 3, 600)
      .addUnsigned(23, 3, 600)
      // Two-sided pages come as one stream, line by line.
      .addUnsigned(34, 2, 1);
  return s;
}

// Builds the stream in ascending tag order, from 0x10001 to 0x1005C without a gap. A tag added in
// the middle would collide with the ranges that the loops below fill.
TagStreamBytes Kq8100CommandSet::factoryNvram(const std::string& serial, const std::string& product) {
  TagStreamBytes s;
  // The serial number is cut to 24 characters to match the field size given with it.
  s.addString(0x10001, serial.substr(0, 24), 24).addString(0x10002, product, 16).addString(0x10003, "KQ8-ID", 16);
  // The values follow from the tag: 0x10004 gets 10, 0x10005 gets 20, and so on up to 70 for
  // 0x1000A.
  for (std::uint32_t tag = 0x10004; tag <= 0x1000A; ++tag) s.addUnsigned(tag, 4, 10 * (tag - 0x10003));
  for (std::uint32_t tag = 0x1000B; tag <= 0x10010; ++tag) s.addUnsigned(tag, 3, tag - 0x1000A);
  s.addUnsigned(0x10011, 4, 900)
      .addUnsigned(0x10012, 3, 2030)
      .addUnsigned(0x10013, 2, 4)
      .addUnsigned(0x10014, 2, 9)
      .addUnsigned(0x10015, 3, 2030)
      .addUnsigned(0x10016, 2, 5)
      .addUnsigned(0x10017, 2, 1);
  // One group takes twelve consecutive tags: four single zeros, then eight arrays of eight zeros.
  // The group at 0x10018 therefore ends at 0x10023, just before the string at 0x10024.
  const auto calibration = [&](std::uint32_t first) {
    for (std::uint32_t i = 0; i < 12; ++i) {
      if (i < 4)
        s.addUnsigned(first + i, 3, 0);
      else
        s.addArray(first + i, 103, std::vector<std::uint64_t>(8, 0));
    }
  };
  calibration(0x10018);
  s.addString(0x10024, "Kovrel", 16);
  s.add(0x10025, 102, std::vector<std::uint8_t>(6, 0));
  s.addString(0x10026, "", 32);
  for (std::uint32_t tag = 0x10027; tag <= 0x1002C; ++tag) s.addString(tag, "", 16);
  // The starts lie 12 apart, the length of one group, so the four groups adjoin without sharing a
  // tag.
  for (const std::uint32_t first : {0x1002Du, 0x10039u, 0x10045u, 0x10051u}) calibration(first);
  return s;
}

// Drops what belongs to a running job: window, page, a send still waiting for its data, and the
// reservation. The NVRAM, flash areas, gamma tables, flash address, log and pending faults stay.
void Kq8100CommandSet::powerOn() {
  m_window.reset();
  m_world.ejectPage();
  m_sent = 0;
  m_awaiting.reset();
  m_mfpReserved = false;
}

void Kq8100CommandSet::setBackup(std::uint32_t type, std::vector<std::uint8_t> bytes) {
  m_backupType = type;
  m_backup = std::move(bytes);
}

// A channel that was never sent gives an empty vector, and the lookup adds no entry to the map.
std::vector<std::uint8_t> Kq8100CommandSet::gamma(std::uint16_t channel) const {
  const auto it = m_gamma.find(channel);
  return it == m_gamma.end() ? std::vector<std::uint8_t>() : it->second;
}

std::vector<std::uint8_t> Kq8100CommandSet::faxBoard(std::uint16_t type) const {
  const auto it = m_fax.find(type);
  return it == m_fax.end() ? std::vector<std::uint8_t>() : it->second;
}

// Each channel starts at its own value, so mixed-up channels show: channel 0 begins 1, 8, 15 and
// channel 1 begins 51, 58, 65. Values wrap at 256.
std::vector<std::uint8_t> Kq8100CommandSet::rawBytes(std::uint16_t channel, std::size_t size) const {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + channel * 50 + 1);
  return bytes;
}

// Little-endian layout: identity at 0, status at 4, size of the data to follow at 8, check code at
// 16, the rest zero. The check code normally repeats the command's, which ties the answer to it.
std::vector<std::uint8_t> Kq8100CommandSet::statusBlock(std::uint32_t status, std::uint64_t size, std::uint32_t check,
                                                        bool badIdentity) const {
  std::vector<std::uint8_t> block(kStatusBlockSize, 0);
  std::memcpy(block.data(), badIdentity ? "KOVX" : "KOVR", 4);
  putLe(block, 4, status, 4);
  putLe(block, 8, size, 8);
  putLe(block, 16, check, 4);
  return block;
}

// Finds the first fault due for this code; a fault without a code matches any command. Each
// matching call uses up one skip before the fault can hit, so with skip 2 and times 1 the third
// matching call gets it and the entry is then removed.
std::optional<KovrFault> Kq8100CommandSet::takeFault(std::uint16_t code) {
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (it->code && *it->code != code) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // Copied before the count drops, because the entry may be erased on the next line.
    KovrFault hit = *it;
    if (--it->times == 0) m_faults.erase(it);
    return hit;
  }
  return std::nullopt;
}

// Takes one host transfer and returns the device's transfers in the order they go out. A read is
// answered at once; a send with data needs two calls, the command block first and the data next,
// with m_awaiting holding the command between them.
std::vector<std::vector<std::uint8_t>> Kq8100CommandSet::transfer(std::span<const std::uint8_t> data) {
  const bool isCommand = data.size() == kKovrCommandBlockSize &&
                         std::memcmp(data.data(), kCommandIdentity, sizeof kCommandIdentity - 1) == 0;
  // A command block that arrives while data of another size is awaited abandons the pending send
  // and starts afresh. If 64 bytes are awaited, as for a window, the block counts as data even
  // when it begins with the command identity.
  if (m_awaiting && !(isCommand && m_awaitingSize != kKovrCommandBlockSize)) {
    const Command c = *m_awaiting;
    m_awaiting.reset();
    // Data of the wrong length never reaches take(), so the stores keep their contents.
    std::uint32_t status = data.size() == m_awaitingSize ? take(c, data) : kBadParameter;
    // The fault replaces only the reported status; whatever take() has already stored stays
    // stored.
    if (auto fault = takeFault(c.code); fault && fault->kind == KovrFault::Kind::Status && fault->inDataStatus)
      status = fault->status;
    m_log.push_back({c.code, c.parameter, c.transferLength, c.checkCode, {data.begin(), data.end()}, status});
    return {statusBlock(status, 0, c.checkCode)};
  }
  m_awaiting.reset();
  if (!isCommand) return {statusBlock(kUnknownCommand, 0, 0)};
  Command c;
  c.transferLength = getLe(data, 8, 8);
  c.checkCode = static_cast<std::uint32_t>(getLe(data, 16, 4));
  c.code = static_cast<std::uint16_t>(getLe(data, 20, 2));
  c.parameter = static_cast<std::uint16_t>(getLe(data, 22, 2));
  // Kept before it is overwritten, since the NeedsReset fault answers with the check code of the
  // command before.
  const std::uint32_t previous = m_lastCheck;
  m_lastCheck = c.checkCode;
  KovrRecord record{c.code, c.parameter, c.transferLength, c.checkCode, {}, 0};
  const auto answer = [&](std::uint32_t status, std::vector<std::vector<std::uint8_t>> transfers) {
    record.status = status;
    m_log.push_back(record);
    return transfers;
  };

  // Faults are looked up before the command runs. Those that answer inside the switch return
  // early, so the command has no effect on pages or stores.
  std::optional<KovrFault> fault = takeFault(c.code);
  if (fault) {
    switch (fault->kind) {
      case KovrFault::Kind::WrongIdentity:
        return answer(0, {statusBlock(0, 0, c.checkCode, true)});
      case KovrFault::Kind::WrongCheckCode:
        return answer(0, {statusBlock(0, 0, c.checkCode ^ 0x5A5A5A5Au)});
      case KovrFault::Kind::NeedsReset:
        // The answer must not carry the current check code. If the previous command used the same
        // one, the code plus one is sent instead.
        return answer(0, {statusBlock(0, 0, previous != c.checkCode ? previous : c.checkCode + 1)});
      case KovrFault::Kind::OversizeData:
        return answer(0, {statusBlock(0, c.transferLength + 1, c.checkCode)});
      case KovrFault::Kind::Status:
        if (!fault->inDataStatus) return answer(fault->status, {statusBlock(fault->status, 0, c.checkCode)});
        break;
    }
  }
  // Only a status fault meant for the data phase gets this far with a value; the others have
  // returned above.
  const std::optional<std::uint32_t> dataFault =
      fault && fault->kind == KovrFault::Kind::Status ? std::optional(fault->status) : std::nullopt;

  if (c.code >= kDeviceToHost) {
    // Codes from 0x1000 up bring data to the host. The answer is a status block with the size, the
    // data, and a closing status block.
    Answer a = read(c);
    if (a.status >= kFatal) return answer(a.status, {statusBlock(a.status, 0, c.checkCode)});
    // The host never gets more than it asked for. A shorter answer keeps its own length, which the
    // first status block announces.
    if (a.data.size() > c.transferLength) a.data.resize(static_cast<std::size_t>(c.transferLength));
    if (a.data.empty()) return answer(a.status, {statusBlock(a.status, 0, c.checkCode)});
    const std::uint32_t closing = dataFault.value_or(a.dataStatus);
    const std::uint64_t size = a.data.size();
    // The log keeps the closing status if there is one, otherwise the first. The last image block
    // is thus logged as 3 although its closing block says 0.
    return answer(closing != 0 ? closing : a.status,
                  {statusBlock(a.status, size, c.checkCode), std::move(a.data), statusBlock(closing, 0, c.checkCode)});
  }
  // Without data there is no second phase, so the command runs now with an empty span. Handlers
  // that check the size then refuse it.
  if (c.transferLength == 0) {
    const std::uint32_t status = take(c, {});
    return answer(status, {statusBlock(status, 0, c.checkCode)});
  }
  // A send: the device takes what the host offers, which the data phase then brings.
  m_awaiting = c;
  m_awaitingSize = static_cast<std::size_t>(c.transferLength);
  // The copy still has its count from before the hit, so a fault set for one hit is found again
  // when the data arrives. It goes to the front to be looked at first.
  if (dataFault) m_faults.insert(m_faults.begin(), *fault);  // for the data status
  return {statusBlock(0, c.transferLength, c.checkCode)};
}

// Parameter 1 asks for the size alone, as eight bytes; any other value brings the contents. A host
// can so learn the length first and then ask for exactly that much.
Kq8100CommandSet::Answer Kq8100CommandSet::readSizeFirst(const Command& c, const std::vector<std::uint8_t>& bytes) {
  Answer a;
  if (c.parameter == 1) {
    a.data.resize(8);
    putLe(a.data, 0, bytes.size(), 8);
  } else {
    a.data = bytes;
  }
  return a;
}

// Serves the page in blocks of the host's choosing, with m_sent as the position. For a page of
// 1000 bytes and reads of 600, the first brings 600 with status 0, the second 400 with status 3,
// and the page is ejected.
Kq8100CommandSet::Answer Kq8100CommandSet::readImage(std::uint64_t length) {
  Answer a;
  ScannedPage* page = m_world.page();
  if (!page || !m_window) {
    a.status = kSequence;
    return a;
  }
  const bool duplex = m_window->duplex();
  // Both sides count as equally long, and the interleaved stream covers them under one running
  // position.
  const std::uint64_t total = duplex ? page->sideBytes(0) * 2 : page->sideBytes(0);
  const std::uint64_t n = std::min<std::uint64_t>(length, total - m_sent);
  a.data.resize(static_cast<std::size_t>(n));
  if (duplex) {
    page->renderInterleaved(1, m_sent, a.data);
  } else {
    page->render(0, m_sent, a.data);
  }
  m_sent += n;
  if (m_sent >= total) {
    // The page's last block: status 3 with its size.
    a.status = kEndOfPage;
    m_world.ejectPage();
  }
  return a;
}

Kq8100CommandSet::Answer Kq8100CommandSet::read(const Command& c) {
  Answer a;
  switch (c.code) {
    case 0x1000:
      return readImage(c.transferLength);
    case 0x1001:
      return readSizeFirst(c, m_deviceInformation.bytes());
    case 0x1002:
      return readSizeFirst(c, m_capability);
    case 0x1050:
      return readSizeFirst(c, m_nvram.bytes());
    case 0x1003:
      a.data = {1};
      return a;
    case 0x1004:
      a.data.assign(kMediaCheckSize, 0);
      a.data[0] = m_world.feederCount() > 0 ? 1 : 0;
      return a;
    case 0x1005:
      a.data.resize(m_rawFormat.size() * 2);
      for (std::size_t i = 0; i < m_rawFormat.size(); ++i) putLe(a.data, 2 * i, m_rawFormat[i], 2);
      return a;
    case 0x1006:
      // The length comes from the host as 64 bits, so the buffer is capped at 16 MiB.
      a.data = rawBytes(c.parameter, static_cast<std::size_t>(std::min<std::uint64_t>(c.transferLength, 1u << 24)));
      return a;
    case 0x1007:
      if (c.parameter == 0) {
        a.data.resize(4);
        // m_flashCountAnswer overrides only the count; the list below still describes the real
        // areas.
        putLe(a.data, 0, m_flashCountAnswer.value_or(static_cast<std::uint32_t>(m_mfpFlash.size())), 4);
      } else {
        // One 32-byte entry per area: type at 0, address at 4, size at 8, used size at 12, flag at
        // 24, other bytes zero. The second area's type is thus at offset 32.
        a.data.assign(m_mfpFlash.size() * kMfpEntrySize, 0);
        for (std::size_t i = 0; i < m_mfpFlash.size(); ++i) {
          const MfpFlashArea& f = m_mfpFlash[i];
          putLe(a.data, i * kMfpEntrySize, f.type, 4);
          putLe(a.data, i * kMfpEntrySize + 4, f.address, 4);
          putLe(a.data, i * kMfpEntrySize + 8, f.bytes.size(), 4);
          putLe(a.data, i * kMfpEntrySize + 12, f.usedSize, 4);
          a.data[i * kMfpEntrySize + 24] = f.flag;
        }
      }
      return a;
    case 0x1040:
      a.data.assign(kPanelSize, 0);
      // Four bytes per value, so the 40 bytes hold at most ten values; kPanelSize has to grow with
      // m_panel.
      for (std::size_t i = 0; i < m_panel.size(); ++i) putLe(a.data, 4 * i, m_panel[i], 4);
      return a;
    case 0x1044:
      if (c.parameter == 0) {
        a.data.assign(kBackupInfoSize, 0);
        putLe(a.data, 0, m_backup.size(), 4);
        putLe(a.data, 4, m_backupType, 4);
      } else {
        a.data = m_backup;
      }
      return a;
    case 0x1051: {
      // Reads from the address set by 0x0029. The address does not advance, so repeating the read
      // brings the same bytes. Unlike the write 0x0051, this needs no reservation.
      MfpFlashArea* area = areaAt(m_flashAddress, static_cast<std::size_t>(c.transferLength));
      if (!area) {
        a.status = kBadParameter;
        return a;
      }
      const auto from = area->bytes.begin() + (m_flashAddress - area->address);
      a.data.assign(from, from + static_cast<std::ptrdiff_t>(c.transferLength));
      return a;
    }
    default:
      a.status = kUnknownCommand;
      return a;
  }
}

// Finds the area that holds the whole range. Offsets are subtracted rather than ends added, so
// large values cannot wrap. In the 4096-byte area at 0x00100000, address 0x00100F00 leaves 256
// bytes: a size of 256 fits, 257 does not.
MfpFlashArea* Kq8100CommandSet::areaAt(std::uint32_t address, std::size_t size) {
  for (MfpFlashArea& area : m_mfpFlash)
    if (address >= area.address && address - area.address <= area.bytes.size() &&
        size <= area.bytes.size() - (address - area.address))
      return &area;
  return nullptr;
}

// Jam and cover are reported before a missing window or a page still under scan. The previous page
// must be read to its end or released before the next can start.
std::uint32_t Kq8100CommandSet::scan() {
  if (m_world.jammed()) return kPaperJam;
  if (m_world.coverOpen()) return kCoverOpen;
  if (!m_window || m_world.page()) return kSequence;
  switch (m_world.startPage(*m_window, standardQuantTables())) {
    case PaperWorld::Feed::NoDocument:
      return kNoDocument;
    case PaperWorld::Feed::Multifeed:
      return kMultifeed;
    case PaperWorld::Feed::Fed:
      break;
  }
  m_sent = 0;
  return 0;
}

// Checks the whole block before storing anything, so a refused window leaves the earlier one in
// force.
std::uint32_t Kq8100CommandSet::setWindow(std::span<const std::uint8_t> data) {
  if (data.size() != kWindowSize) return kBadParameter;
  // readImage() combines the current page with the current window, so the window may not change
  // while a page is under scan.
  if (m_world.page()) return kSequence;
  const auto xRes = static_cast<std::uint16_t>(getLe(data, 0, 2));
  const auto yRes = static_cast<std::uint16_t>(getLe(data, 2, 2));
  const auto width = static_cast<std::uint32_t>(getLe(data, 12, 4));
  const auto length = static_cast<std::uint32_t>(getLe(data, 16, 4));
  const auto source = static_cast<std::uint16_t>(getLe(data, 24, 2));
  const auto mode = static_cast<std::uint16_t>(getLe(data, 26, 2));
  if (xRes == 0 || yRes == 0 || width == 0 || length == 0 || source > 3 || mode > 5) return kBadParameter;
  ScanWindow w;
  w.xRes = xRes;
  w.yRes = yRes;
  // Positions and sizes arrive in pixels and are kept in 1/1200 inch: 2550 pixels at 300 dpi
  // become 10200. The zero check above also protects these divisions.
  w.xStart = static_cast<std::uint32_t>(getLe(data, 4, 4) * 1200 / xRes);
  w.yStart = static_cast<std::uint32_t>(getLe(data, 8, 4) * 1200 / yRes);
  w.width = static_cast<std::uint32_t>(std::uint64_t{width} * 1200 / xRes);
  w.length = static_cast<std::uint32_t>(std::uint64_t{length} * 1200 / yRes);
  w.composition = mode == 0 ? Composition::Lineart : mode == 5 ? Composition::Color : Composition::Gray;
  w.bitsPerChannel = mode == 0 ? 1 : 8;
  // A line of 2550 pixels takes 7650 bytes in mode 5, 319 in mode 0, where bits are rounded up to
  // whole bytes, and 2550 in the other modes.
  w.bytesPerLine = mode == 5 ? width * 3 : mode == 0 ? (width + 7) / 8 : width;
  w.setCapEx1 = source == 3 ? 0x10 : 0;
  // Source 3 delivers two sides, so the line count doubles.
  w.lines = source == 3 ? length * 2 : length;
  w.adf = source == 0 ? 0x40 : 0xC0;
  w.pagesPerJob = data[31];
  w.uShapedFeeder = m_profile.uShapedFeeder;
  m_window = w;
  m_windowBlock.assign(data.begin(), data.end());
  return 0;
}

// Carries out a command below 0x1000 and returns its status. It runs either straight from the
// command block, with empty data, or after the data phase.
std::uint32_t Kq8100CommandSet::take(const Command& c, std::span<const std::uint8_t> data) {
  switch (c.code) {
    case 0x0000:
      if (m_world.jammed()) return kPaperJam;
      if (m_world.coverOpen()) return kCoverOpen;
      return 0;
    case 0x0016:
    case 0x0018:
    case 0x001A:
      return 0;
    case 0x0017:
    case 0x0019:
      // A release ends the page under scan.
      if (m_world.page()) m_world.ejectPage();
      return 0;
    case 0x001B:
      return scan();
    case 0x0024:
      return setWindow(data);
    case 0x0025:
      m_gamma[c.parameter].assign(data.begin(), data.end());
      return 0;
    case 0x0026:
      m_lamp.assign(data.begin(), data.end());
      return 0;
    case 0x0027:
      if (data.size() != kRawParameterSize) return kBadParameter;
      m_rawParameter.assign(data.begin(), data.end());
      return 0;
    case 0x0028:
      m_flashRam.assign(data.begin(), data.end());
      return 0;
    case 0x0029:
      if (data.size() != kFlashOperationSize) return kBadParameter;
      // Only the address is kept from the block; later flash reads and writes start there.
      m_flashAddress = static_cast<std::uint32_t>(getLe(data, 0, 4));
      return 0;
    case 0x002A:
      ++m_finishCount;
      return 0;
    case 0x0030:
      m_mfpReserved = true;
      return 0;
    case 0x0031:
      m_mfpReserved = false;
      return 0;
    case 0x0040:
      if (c.parameter == 1) {
        if (data.size() != 4 || std::memcmp(data.data(), "LAON", 4) != 0) return kBadParameter;
        m_laon = true;
      } else {
        m_appList.assign(data.begin(), data.end());
      }
      return 0;
    case 0x0044:
      if (data.size() != 4) return kBadParameter;
      m_backupFinished = static_cast<std::uint32_t>(getLe(data, 0, 4));
      return 0;
    case 0x0050: {
      // Parsed into a separate stream first, so a malformed one leaves the NVRAM as it was.
      TagStreamBytes stream(std::vector<std::uint8_t>(data.begin(), data.end()));
      if (!stream.wellFormed()) return kBadParameter;
      m_nvram = std::move(stream);
      return 0;
    }
    case 0x0051: {
      // Writing flash needs the reservation made by 0x0030, which 0x0031 and power-on take away.
      if (!m_mfpReserved) return kSequence;
      MfpFlashArea* area = areaAt(m_flashAddress, data.size());
      if (!area) return kBadParameter;
      // Overwrites bytes in place; the area's size and used size do not change.
      std::copy(data.begin(), data.end(), area->bytes.begin() + (m_flashAddress - area->address));
      return 0;
    }
    case 0x0052:
      m_fax[c.parameter].assign(data.begin(), data.end());
      return 0;
    default:
      return kUnknownCommand;
  }
}

}  // namespace sim
