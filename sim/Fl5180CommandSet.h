// The command set of the Feedlark 5180's engine family: 6- and 10-byte blocks
// (TEST UNIT READY, MEDIA CHECK, INQUIRY, RESERVE/RELEASE UNIT, SCAN, SET WINDOW,
// READ(10) and SEND(10) with their data types, OBJECT POSITION) and the engine
// state they act on: the window, the page being read (and the continuous-feed job
// it belongs to), the lamp, the tables the host sent, the panel, the NVRAM record
// and the flash. Record sizes, identity
// and abilities come from the model profile; the paper comes from the world.
//
// Called with the device's lock held (by the framing, or by the owner for the
// accessors below).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "sim/CommandSet.h"
#include "sim/EngineConfig.h"
#include "sim/JpegScan.h"
#include "sim/NvramRecord.h"
#include "sim/PaperWorld.h"
#include "sim/ScanWindow.h"

namespace sim {

class Fl5180CommandSet final : public CommandSet {
 public:
  // Loads the device's NVRAM record (a new device gets the factory record).
  Fl5180CommandSet(const EngineConfig& config, PaperWorld& world);

  // CommandSet.
  BlockShape shape(std::span<const std::uint8_t> block) const override;
  Reply execute(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut) override;
  void activity() override;
  void powerOn() override;

  // --- Panel and lamp ---
  // The first six bytes of a button report, handed out by the next READ 0xA1.
  void latchButtons(std::span<const std::uint8_t> report);
  std::uint8_t indicator() const { return m_indicator; }
  bool lampOn() const { return m_lampOn; }
  void setLampWarming(bool forced) { m_lampForcedWarming = forced; }
  void setLampFailed(bool failed) { m_lampFailed = failed; }
  // See Fl5180Engine::setEndOfPageOnNextRead.
  void setEndOfPageOnNextRead(bool on) { m_endOfPageOnNextRead = on; }
  std::uint16_t powerSavingMinutes() const { return m_nvram.powerSavingTime; }
  std::uint16_t powerOffMinutes() const { return m_powerOffMinutes; }

  // --- What the host sent ---
  const std::optional<ScanWindow>& window() const { return m_window; }
  const std::vector<std::uint8_t>& gammaTable(unsigned colour) const { return m_gamma.at(colour); }
  const std::array<std::uint16_t, 9>& matrix() const { return m_matrix; }
  const QuantTables& jpegTables() const { return m_jpegTables; }
  std::pair<std::uint32_t, std::uint32_t> truncation() const { return {m_truncHead, m_truncTail}; }
  const NvramRecord& nvram() const { return m_nvram; }
  // The record's bytes as READ 0x69 answers them.
  std::array<std::uint8_t, proto::kNvramSize> nvramBytes() const {
    return m_profile.nvramKeptAsSent ? m_nvramBytes : m_nvram.toWire();
  }
  // Flash area contents (see Fl5180Engine::flashArea).
  std::vector<std::uint8_t> flashArea(std::uint8_t type) const;

 private:
  // How far the host has read the page under scan.
  struct Delivery {
    std::uint32_t current = 0;  // the side (by reading order) the next READ serves
    std::array<std::uint64_t, 2> sent{};
    std::array<bool, 2> done{};
    std::uint32_t pageValue = 0;
    // How the two sides of a page follow each other.
    enum class Order : std::uint8_t {
      Alternating,  // one READ each in turn while both have data
      Sequential,   // the whole first side, then the second (continuous feed, JPEG)
      Interleaved,  // one line-interleaved stream, counted in sent[0] (continuous feed, raw)
    };
    Order order = Order::Alternating;
  };
  // Where consecutive READs of one flash area have got to.
  struct FlashCursor {
    std::uint8_t area = 0;
    std::uint64_t offset = 0;
  };

  Reply dispatch(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data);
  Reply testUnitReady(std::span<const std::uint8_t> cdb);
  Reply mediaCheck(std::span<const std::uint8_t> cdb);
  Reply inquiry(std::span<const std::uint8_t> cdb);
  Reply releaseUnit(std::span<const std::uint8_t> cdb);
  Reply scan();
  std::optional<Reply> feedPage();
  std::uint32_t interlaceGroup() const;
  Reply setWindow(std::span<const std::uint8_t> data);
  Reply read(std::span<const std::uint8_t> cdb);
  Reply readImage(std::uint32_t length);
  Reply readFlash(std::uint8_t area, std::uint32_t length);
  Reply send(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data);
  Reply sendNvram(std::uint16_t qualifier, std::span<const std::uint8_t> data);
  Reply objectPosition();
  std::array<std::uint8_t, proto::kCalibrationFormatSize> calibrationFormat() const;
  void abortPage();
  void finishPage();
  EngineClock::time_point now() const;
  std::uint8_t lampStatus() const;
  void switchLamp(bool on);
  void saveNvram();

  const ModelProfile m_profile;
  const std::shared_ptr<const EngineClock> m_clock;
  const std::chrono::milliseconds m_lampWarmup;
  const std::vector<std::uint8_t> m_inquiry;
  const std::optional<std::filesystem::path> m_nvramFile;
  PaperWorld& m_world;

  bool m_reserved = false;
  std::optional<ScanWindow> m_window;
  // A continuous-feed job runs from its SCAN to RELEASE UNIT (or a reset): image
  // READs feed the feeder's next sheet once a page has ended.
  bool m_continuousJob = false;
  Delivery m_delivery;
  std::uint32_t m_pagesInJob = 0;
  std::array<std::vector<std::uint8_t>, 3> m_gamma;
  std::array<std::uint16_t, 9> m_matrix{};
  QuantTables m_jpegTables{};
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
  std::array<std::uint8_t, proto::kNvramSize> m_nvramBytes{};  // a model that keeps them as sent
  std::optional<FlashCursor> m_flashCursor;
};

}  // namespace sim
