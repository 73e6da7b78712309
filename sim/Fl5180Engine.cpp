// The parts put together, and the controls a test works the device with: each
// holds the device's lock while it reads or changes the engine or its paper.
#include "sim/Fl5180Engine.h"

#include <algorithm>

#include "sim/WireBytes.h"

namespace sim {

// Assembles the device from one configuration, then gives a test its controls, which pass to the
// paper world or to m_commands under the lock that m_usb.hold() takes. Members initialise in the
// order the class declares them, so the configuration comes first, then the paper world, then the
// command sets that work on it, and last the framings that carry commands to them. The USB framing
// is bound to the family's own command set when the profile names one, otherwise to m_commands,
// while the SCSI framing is bound to m_commands whatever the family. The panel, lamp and table
// accessors below read m_commands too; withKq4100 and withKq8100 reach the other two sets.
Fl5180Engine::Fl5180Engine(EngineConfig config)
    : m_config(std::move(config)),
      m_world(std::uint32_t{m_config.profile.inquiry.flatbedMaxLength} * 4,  // 1/300 to 1/1200 inch
              m_config.profile.inquiry.colourPlanes()),
      m_commands(m_config, m_world),
      m_kq4100(m_config.profile.commandFamily == CommandFamily::Kq4100
                   ? std::make_unique<Kq4100CommandSet>(m_config, m_world)
                   : nullptr),
      m_kq8100(m_config.profile.commandFamily == CommandFamily::Kq8100
                   ? std::make_unique<Kq8100CommandSet>(m_config, m_world)
                   : nullptr),
      m_usb(m_kq4100   ? static_cast<CommandSet&>(*m_kq4100)
            : m_kq8100 ? static_cast<CommandSet&>(*m_kq8100)
                       : m_commands,
            m_config.profile),
      m_scsi(m_commands, m_config.profile) {}

// Members go in reverse order of declaration, so both framings are gone before the command sets
// and the paper world they were built on.
Fl5180Engine::~Fl5180Engine() = default;

// ------------------------------------------------------------------ paper

bool Fl5180Engine::loadFeeder(std::vector<Sheet> sheets) {
  return locked([&] { return m_world.loadFeeder(std::move(sheets)); });
}

bool Fl5180Engine::loadFeederPattern(std::uint32_t count, std::uint32_t first, std::uint32_t length) {
  return locked([&] { return m_world.loadFeederPattern(count, first, length); });
}

void Fl5180Engine::clearFeeder() {
  locked([&] { m_world.clearFeeder(); });
}

std::size_t Fl5180Engine::feederCount() const {
  return locked([&] { return m_world.feederCount(); });
}

void Fl5180Engine::placeOnFlatbed(std::optional<Sheet> sheet) {
  locked([&] { m_world.placeOnFlatbed(std::move(sheet)); });
}

std::vector<std::uint32_t> Fl5180Engine::outputTray() const {
  return locked([&] { return m_world.outputTray(); });
}

void Fl5180Engine::setCoverOpen(bool open) {
  locked([&] { m_world.setCoverOpen(open); });
}

void Fl5180Engine::clearJam() {
  locked([&] { m_world.clearJam(); });
}

bool Fl5180Engine::jammed() const {
  return locked([&] { return m_world.jammed(); });
}

void Fl5180Engine::setAdfCableConnected(bool connected) {
  locked([&] { m_world.setAdfCableConnected(connected); });
}

// ------------------------------------------------------------ panel, lamp

void Fl5180Engine::pressButtons(std::vector<std::uint8_t> indices, bool longPress) {
  InterruptReport report{};
  // The count shares the first byte with the flags and has only its low four bits, so indices past
  // the fifteenth are dropped. A long press of two buttons gives 0x80 | 0x40 | 2 = 0xC2.
  const std::size_t n = std::min<std::size_t>(indices.size(), 15);
  report[0] = static_cast<std::uint8_t>(0x80 | (longPress ? 0x40 : 0x00) | n);
  // Indices start at byte 1 and unused bytes stay zero. The latch takes the report's first six
  // bytes, so READ 0xA1 can show at most five of them.
  std::copy_n(indices.begin(), n, report.begin() + 1);
  // Latched first, so that a host woken by the report finds the press in READ 0xA1.
  locked([&] { m_commands.latchButtons(report); });
  m_usb.postInterruptReport(report);
}

std::uint8_t Fl5180Engine::indicator() const {
  return locked([&] { return m_commands.indicator(); });
}

bool Fl5180Engine::lampOn() const {
  return locked([&] { return m_commands.lampOn(); });
}

void Fl5180Engine::setLampWarming(bool forced) {
  locked([&] { m_commands.setLampWarming(forced); });
}

void Fl5180Engine::setLampFailed(bool failed) {
  locked([&] { m_commands.setLampFailed(failed); });
}

void Fl5180Engine::setEndOfPageOnNextRead(bool on) {
  locked([&] { m_commands.setEndOfPageOnNextRead(on); });
}

std::uint16_t Fl5180Engine::powerSavingMinutes() const {
  return locked([&] { return m_commands.powerSavingMinutes(); });
}

std::uint16_t Fl5180Engine::powerOffMinutes() const {
  return locked([&] { return m_commands.powerOffMinutes(); });
}

// ------------------------------------------------------------ engine tables

std::optional<ScanWindow> Fl5180Engine::window() const {
  // The accessor returns a reference, but the lambda's deduced return type makes it a copy, taken
  // before the lock is released.
  return locked([&] { return m_commands.window(); });
}

std::vector<std::uint8_t> Fl5180Engine::gammaTable(unsigned colour) const {
  // An index past blue would make the array's at() throw; here it gives the same empty result as a
  // table never sent.
  if (colour >= 3) return {};
  return locked([&] { return m_commands.gammaTable(colour); });
}

std::vector<std::uint16_t> Fl5180Engine::gammaLevels(unsigned colour) const {
  // Works on a copy, so the lock is not held during the conversion.
  const std::vector<std::uint8_t> table = gammaTable(colour);
  // Only a table of exactly 512 bytes is read in pairs: 0x01, 0x02 becomes level 0x0102 = 258. Any
  // other size gives one level per byte.
  const bool wide = table.size() == 512;
  std::vector<std::uint16_t> levels;
  for (std::size_t i = 0; i < table.size(); i += wide ? 2 : 1)
    levels.push_back(wide ? wire::get16(table, i) : std::uint16_t{table[i]});
  return levels;
}

std::array<std::uint16_t, 9> Fl5180Engine::matrix() const {
  return locked([&] { return m_commands.matrix(); });
}

QuantTables Fl5180Engine::jpegTables() const {
  return locked([&] { return m_commands.jpegTables(); });
}

std::pair<std::uint32_t, std::uint32_t> Fl5180Engine::truncation() const {
  return locked([&] { return m_commands.truncation(); });
}

std::array<std::uint8_t, proto::kNvramSize> Fl5180Engine::nvramBytes() const {
  return locked([&] { return m_commands.nvramBytes(); });
}

NvramRecord Fl5180Engine::nvram() const {
  return locked([&] { return m_commands.nvram(); });
}

std::vector<std::uint8_t> Fl5180Engine::flashArea(std::uint8_t type) const {
  return m_commands.flashArea(type);  // fixed content: no engine state read
}

}  // namespace sim
