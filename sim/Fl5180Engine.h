// The simulated Feedlark 5180 scanner: its engine's command set
// (Fl5180CommandSet), the USB framing the commands travel in (UsbBlockFraming)
// and the paper world a test controls (PaperWorld), put together for the model
// profile the configuration names. The host reaches it through its pipes; a test
// loads paper, presses buttons, opens the cover, and injects faults.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/EngineConfig.h"
#include "sim/EngineFaults.h"
#include "sim/Fl5180CommandSet.h"
#include "sim/Kq4100CommandSet.h"
#include "sim/Kq8100CommandSet.h"
#include "sim/PaperWorld.h"
#include "sim/ScsiFraming.h"
#include "sim/UsbBlockFraming.h"
#include "sim/UsbPipes.h"

namespace sim {

class Fl5180Engine final : public UsbPipes {
 public:
  explicit Fl5180Engine(EngineConfig config = {});
  ~Fl5180Engine() override;
  Fl5180Engine(const Fl5180Engine&) = delete;
  Fl5180Engine& operator=(const Fl5180Engine&) = delete;

  const ModelProfile& profile() const { return m_config.profile; }

  // UsbPipes: the framing's.
  Transfer bulkOut(std::span<const std::uint8_t> data) override { return m_usb.bulkOut(data); }
  Transfer bulkIn(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    return m_usb.bulkIn(buffer, timeout);
  }
  Transfer interruptIn(std::span<std::uint8_t> buffer,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) override {
    return m_usb.interruptIn(buffer, timeout);
  }
  void cancel(Pipe pipe) override { m_usb.cancel(pipe); }
  bool resetPipe(Pipe pipe) override { return m_usb.resetPipe(pipe); }
  DeviceDescriptor descriptor() const override { return m_usb.descriptor(); }

  // --- Paper ---
  // Adds sheets below those already in the feeder; the first one given is fed
  // first. False, with nothing added, when the stack would pass kFeederCapacity.
  bool loadFeeder(std::vector<Sheet> sheets);
  // Loads count test-pattern sheets numbered first, first+1, ... (the same bound).
  bool loadFeederPattern(std::uint32_t count, std::uint32_t first = 1, std::uint32_t length = 13200);
  void clearFeeder();
  std::size_t feederCount() const;
  // The flatbed's sheet; none: the empty glass scans as white.
  void placeOnFlatbed(std::optional<Sheet> sheet);
  // Numbers of the sheets that left the feeder, in order.
  std::vector<std::uint32_t> outputTray() const;

  // --- Panel, cover, lamp, sensors ---
  void setCoverOpen(bool open);
  void clearJam();  // the user takes the jammed sheet out
  bool jammed() const;
  void setAdfCableConnected(bool connected);
  // A press of the listed buttons (1 simplex, 2 duplex): one interrupt report
  // and the latched state READ 0xA1 hands out.
  void pressButtons(std::vector<std::uint8_t> indices, bool longPress);
  void pressButton(std::uint8_t index, bool longPress = false) { pressButtons({index}, longPress); }
  // An interrupt report of any bytes, of its first `length` bytes, as a faulty device
  // could send it; nothing is latched for READ 0xA1.
  void postInterruptReport(const InterruptReport& report, std::size_t length = proto::kInterruptReportSize) {
    m_usb.postInterruptReport(report, length);
  }
  void returnInterruptReport(const InterruptReport& report, std::size_t length) {
    m_usb.returnInterruptReport(report, length);
  }
  std::size_t interruptReportsWaiting() const { return m_usb.interruptReportsWaiting(); }
  std::uint8_t indicator() const;
  bool lampOn() const;
  void setLampWarming(bool forced);  // holds the lamp in warm-up until cleared
  void setLampFailed(bool failed);   // lamp status reports a fault
  // An engine that ends a page at a chunk boundary: a READ that asks for exactly the
  // rest of a side's image gets it with GOOD status, and the side's next READ reports
  // the end with a zero-length data phase and the end-of-page sense counting no bytes.
  void setEndOfPageOnNextRead(bool on);
  std::uint16_t powerSavingMinutes() const;
  std::uint16_t powerOffMinutes() const;

  // --- Engine tables the host sent ---
  std::optional<ScanWindow> window() const;
  std::vector<std::uint8_t> gammaTable(unsigned colour) const;  // 0 red, 1 green, 2 blue
  // The levels of a table as the engine reads them: 256 big-endian 16-bit entries of
  // a 512-byte table, the bytes of a 256-byte one; empty when none was sent.
  std::vector<std::uint16_t> gammaLevels(unsigned colour) const;
  std::array<std::uint16_t, 9> matrix() const;
  QuantTables jpegTables() const;
  std::pair<std::uint32_t, std::uint32_t> truncation() const;  // head, tail
  NvramRecord nvram() const;
  std::array<std::uint8_t, proto::kNvramSize> nvramBytes() const;

  // --- Faults (the framing's: the USB pipes', or the SCSI framing's on a SCSI link) ---
  void injectFault(const CommandFault& fault) {
    if (m_config.profile.link != Link::Scsi) return m_usb.injectFault(fault);
    auto hold = m_usb.hold();
    m_scsi.injectFault(fault);
  }
  void clearFaults() {
    m_usb.clearFaults();
    auto hold = m_usb.hold();
    m_scsi.clearFaults();
  }
  void stallPipe(Pipe pipe) { m_usb.stallPipe(pipe); }
  // Unplugged: every transfer fails with Disconnected and waits end at once.
  void unplug() { m_usb.unplug(); }
  // Plugged in again: a power-on (volatile state cleared, a SCSI command in pieces
  // abandoned; NVRAM and paper kept).
  void plug() {
    m_usb.plug();
    auto hold = m_usb.hold();
    m_scsi.reset();
  }
  bool connected() const { return m_usb.connected(); }
  // The device goes away in the middle of the bulk-in transfer that would take
  // the host past `bytes` more bytes.
  void unplugAfterBulkInBytes(std::size_t bytes) { m_usb.unplugAfterBulkInBytes(bytes); }

  // --- SCSI host adapter (a profile attached over SCSI) ---
  // One request of a host adapter; see ScsiFraming.
  ScsiExchange scsiExecute(std::span<const std::uint8_t> cdb, DataDirection direction, std::uint32_t transferLength,
                           std::span<const std::uint8_t> dataOut, std::size_t senseLength) {
    auto hold = m_usb.hold();
    return m_scsi.execute(cdb, direction, transferLength, dataOut, senseLength);
  }

  // The commands of the profile's link, as the engine received them.
  std::vector<CommandRecord> commandLog() const {
    if (m_config.profile.link == Link::Scsi) {
      auto hold = m_usb.hold();
      return m_scsi.commandLog();
    }
    return m_usb.commandLog();
  }
  void clearCommandLog() {
    m_usb.clearCommandLog();
    auto hold = m_usb.hold();
    m_scsi.clearCommandLog();
  }

  // The bytes of a flash area as READ 0x6B reads them; empty for an area the model lacks.
  std::vector<std::uint8_t> flashArea(std::uint8_t type) const;

  // A model of the KQ4100 family: f runs on its command set under the device's lock.
  template <class F>
  auto withKq4100(F&& f) const {
    auto hold = m_usb.hold();
    return f(*m_kq4100);
  }
  // A model of the KQ8100 family: f runs on its command set under the device's lock.
  template <class F>
  auto withKq8100(F&& f) const {
    auto hold = m_usb.hold();
    return f(*m_kq8100);
  }

 private:
  template <class F>
  auto locked(F&& f) const {
    auto hold = m_usb.hold();
    return f();
  }

  const EngineConfig m_config;
  PaperWorld m_world;
  Fl5180CommandSet m_commands;
  // The command set of a KQ4100-family profile, which answers in place of m_commands.
  std::unique_ptr<Kq4100CommandSet> m_kq4100;
  // The command set of a KQ8100-family profile, with its own block framing.
  std::unique_ptr<Kq8100CommandSet> m_kq8100;
  UsbBlockFraming m_usb;
  ScsiFraming m_scsi;
};

}  // namespace sim
