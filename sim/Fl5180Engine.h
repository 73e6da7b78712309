// The simulated Feedlark 5180 scanner engine, written from the firmware side:
// it takes command blocks and data on bulk-out, answers data and a status byte
// on bulk-in, keeps sense data for REQUEST SENSE, and sends button reports on
// the interrupt pipe. Around it sits the simulated world a test controls: the
// paper in the feeder and on the flatbed, the cover, the buttons, the lamp and
// the faults.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/EngineClock.h"
#include "sim/EngineFaults.h"
#include "sim/InquiryData.h"
#include "sim/JpegScan.h"
#include "sim/NvramRecord.h"
#include "sim/Paper.h"
#include "sim/ScanWindow.h"
#include "sim/SenseData.h"
#include "sim/UsbPipes.h"

namespace sim {

struct EngineConfig {
  // Names the device; its NVRAM lives at <machine root>/sim/<serial>/nvram.bin.
  // Characters other than letters, digits, '-' and '_' become '_' in the path.
  std::string serialNumber = "FLSIM00001";
  InquiryConfig inquiry;
  std::chrono::milliseconds lampWarmup{0};
  bool persistNvram = true;
  std::uint16_t release = 0x0107;  // bcdDevice
  std::shared_ptr<const EngineClock> clock;  // null: the steady clock
};

// One command as the engine saw it, for tests that check the host's wire bytes.
struct CommandRecord {
  std::vector<std::uint8_t> commandBlock;
  std::vector<std::uint8_t> dataOut;
  std::optional<std::uint8_t> status;  // none: not answered
  SenseData sense;                     // meaningful when status is 02
};

class Fl5180Engine final : public UsbPipes {
 public:
  explicit Fl5180Engine(EngineConfig config = {});
  ~Fl5180Engine() override;
  Fl5180Engine(const Fl5180Engine&) = delete;
  Fl5180Engine& operator=(const Fl5180Engine&) = delete;

  // UsbPipes.
  Transfer bulkOut(std::span<const std::uint8_t> data) override;
  Transfer bulkIn(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override;
  Transfer interruptIn(std::span<std::uint8_t> buffer,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  void cancel(Pipe pipe) override;
  bool resetPipe(Pipe pipe) override;
  DeviceDescriptor descriptor() const override;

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

  // --- Faults ---
  void injectFault(const CommandFault& fault);
  void clearFaults();
  void stallPipe(Pipe pipe);
  // Unplugged: every transfer fails with Disconnected and waits end at once.
  void unplug();
  // Plugged in again: a power-on (volatile state cleared; NVRAM and paper kept).
  void plug();
  bool connected() const;
  // The device goes away in the middle of the bulk-in transfer that would take
  // the host past `bytes` more bytes.
  void unplugAfterBulkInBytes(std::size_t bytes);

  std::vector<CommandRecord> commandLog() const;
  void clearCommandLog();

 private:
  struct Reply;
  struct PageScan;

  void powerOn();
  EngineClock::time_point now() const;
  void touch();
  void queueReply(Reply&& reply);
  void handleCommandBlock(std::span<const std::uint8_t> block);
  void execute(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> dataOut);
  std::optional<CommandFault> takeFault(const std::vector<std::uint8_t>& cdb);
  Reply dispatch(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> dataOut);
  Reply testUnitReady(const std::vector<std::uint8_t>& cdb);
  Reply requestSense(const std::vector<std::uint8_t>& cdb);
  Reply mediaCheck(const std::vector<std::uint8_t>& cdb);
  Reply inquiry(const std::vector<std::uint8_t>& cdb);
  Reply releaseUnit(const std::vector<std::uint8_t>& cdb);
  Reply scan();
  Reply setWindow(std::span<const std::uint8_t> data);
  Reply read(const std::vector<std::uint8_t>& cdb);
  Reply readImage(std::uint32_t length);
  Reply send(const std::vector<std::uint8_t>& cdb, std::span<const std::uint8_t> data);
  Reply objectPosition();
  void abortPage();
  void finishPage();
  std::uint8_t lampStatus() const;
  void switchLamp(bool on);
  std::uint8_t backingByte() const;
  void saveNvramLocked();
  void renderSideBytes(PageScan& page, std::uint32_t sideIndex, std::uint64_t offset, std::span<std::uint8_t> out);

  const EngineConfig m_config;
  const std::shared_ptr<const EngineClock> m_clock;
  const std::array<std::uint8_t, proto::kInquirySize> m_inquiry;
  const std::optional<std::filesystem::path> m_nvramFile;

  mutable std::mutex m_mu;
  std::condition_variable m_cv;

  // USB side.
  bool m_connected = true;
  bool m_stallIn = false, m_stallOut = false;
  std::deque<std::vector<std::uint8_t>> m_bulkIn;
  std::size_t m_bulkInOffset = 0;  // bytes of the front transfer already read
  std::deque<std::array<std::uint8_t, proto::kInterruptReportSize>> m_reports;
  unsigned m_cancelIn = 0, m_cancelInterrupt = 0;  // cancel generations
  std::optional<std::size_t> m_unplugBudget;
  std::optional<std::vector<std::uint8_t>> m_awaitingData;  // command block waiting for its data-out
  std::size_t m_awaitingLength = 0;

  // Engine state.
  SenseData m_sense;
  bool m_reserved = false;
  std::optional<ScanWindow> m_window;
  std::unique_ptr<PageScan> m_page;
  std::uint32_t m_pagesInJob = 0;
  std::array<std::vector<std::uint8_t>, 3> m_gamma;
  std::array<std::uint16_t, 9> m_matrix{};
  QuantTables m_jpegTables;
  std::uint32_t m_truncHead = 0, m_truncTail = 0;
  bool m_lampOn = false;
  EngineClock::time_point m_lampReadyAt{};
  bool m_lampForcedWarming = false, m_lampFailed = false;
  bool m_endOfPageOnNextRead = false;
  EngineClock::time_point m_lastActivity{};
  std::uint16_t m_powerOffMinutes = 0;
  std::uint8_t m_indicator = 0;
  std::array<std::uint8_t, proto::kButtonStatusSize> m_buttonLatch{};
  NvramRecord m_nvram;

  // World.
  std::deque<Sheet> m_feeder;
  std::optional<Sheet> m_flatbed;
  std::vector<std::uint32_t> m_output;
  bool m_coverOpen = false, m_jammed = false, m_adfCable = true;

  std::vector<CommandFault> m_faults;
  std::vector<CommandRecord> m_log;
};

}  // namespace sim
