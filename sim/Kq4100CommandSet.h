// The command set of the engine maker's multifunction family KQ4100: the family's
// 6- and 10-byte blocks with the differences of this family — a one-step 96-byte
// INQUIRY, a 62-byte window descriptor, image READs whose length fills bytes 6-9 (the
// sides of a two-sided page one READ each in turn), the feeder's MEDIA CHECK, a
// 2048-byte NVRAM reached through an address pointer (SEND 0xD0) with a write-enable
// byte on some models, the front panel with its display, application list and
// control-panel parameters, the flash areas, the firmware store with its checksum and
// the fax store. Sizes and identity come from the model profile, paper from the world.
//
// Called with the device's lock held (by the framing, or by the owner for the
// accessors below).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/CommandSet.h"
#include "sim/EngineConfig.h"
#include "sim/PaperWorld.h"
#include "sim/ScanWindow.h"

namespace sim {

// A fax waiting in the device: its name and its image (the 52-byte header and rows).
struct FaxImage {
  std::string name;
  std::vector<std::uint8_t> image;

  // An image of `bitsPerPixel` (1, 4, 8 or 24) whose rows are `bytesPerRow` long,
  // top row first, with the dpi given, built from the rows' bytes.
  static FaxImage of(std::string name, std::uint32_t bitsPerPixel, std::uint32_t width, std::uint32_t height,
                     std::uint32_t bytesPerRow, std::uint16_t dpi, std::span<const std::uint8_t> rows);
};

class Kq4100CommandSet final : public CommandSet {
 public:
  static constexpr std::size_t kNvramSize = 2048;
  static constexpr std::uint16_t kWriteEnableAddress = 751;
  static constexpr std::uint8_t kFaxStoreArea = 7;
  static constexpr std::size_t kPanelTextMax = 80;

  Kq4100CommandSet(const EngineConfig& config, PaperWorld& world);

  // CommandSet.
  BlockShape shape(std::span<const std::uint8_t> block) const override;
  Reply execute(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> dataOut) override;
  void activity() override {}
  void powerOn() override;

  // --- What the host left in the device ---
  const std::array<std::uint8_t, kNvramSize>& nvram() const { return m_nvram; }
  std::optional<ScanWindow> window() const { return m_window; }
  std::string panelText() const;
  std::array<std::uint8_t, 3> controlPanel() const;
  std::vector<std::uint8_t> flashArea(std::uint8_t area) const;
  const std::vector<std::uint8_t>& firmware() const { return m_firmware; }
  const std::vector<std::uint8_t>& appList() const { return m_appList; }
  std::uint32_t appListChecksum() const { return m_appListChecksum; }
  bool appListKeyed() const { return m_appListKeyed; }
  const std::map<std::uint16_t, std::uint8_t>& asicRegisters() const { return m_registers; }
  // The last block each SEND data type brought (matrix, convolution, carriage,
  // shading, finish).
  std::vector<std::uint8_t> lastSend(std::uint8_t dataType) const;

  // --- What a test sets up ---
  // The firmware status byte 0: non-zero, the device waits for its firmware.
  void setNeedsFirmware(bool needs) { m_needsFirmware = needs; }
  bool needsFirmware() const { return m_needsFirmware; }
  // A new fax is read from the start of the store.
  void setFax(std::optional<FaxImage> fax) {
    m_fax = std::move(fax);
    if (m_readCursor && m_readCursor->area == kFaxStoreArea) m_readCursor.reset();
  }
  void setFlashArea(std::uint8_t area, std::vector<std::uint8_t> bytes);

 private:
  struct Cursor {
    std::uint8_t area = 0;
    std::uint32_t offset = 0;
  };

  Reply dispatch(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data);
  Reply mediaCheck(std::span<const std::uint8_t> cdb);
  Reply scan(std::span<const std::uint8_t> cdb);
  Reply readImage(std::uint32_t length);
  Reply read(std::span<const std::uint8_t> cdb);
  Reply readFlash(std::uint8_t area, std::uint32_t length);
  Reply send(std::span<const std::uint8_t> cdb, std::span<const std::uint8_t> data);
  Reply sendNvram(std::span<const std::uint8_t> data);
  Reply sendFlash(std::uint8_t area, std::span<const std::uint8_t> data);
  Reply sendPanel(std::uint16_t qualifier, std::span<const std::uint8_t> data);
  Reply sendFirmware(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> faxStore() const;
  std::vector<std::uint8_t>& area(std::uint8_t number);
  bool writeProtected(std::uint16_t address, std::size_t length) const;

  const ModelProfile m_profile;
  const std::vector<std::uint8_t> m_inquiry;
  PaperWorld& m_world;

  std::optional<ScanWindow> m_window;
  // How far the host has read the page under scan: the side the next READ serves and the
  // bytes of each side read so far.
  struct Delivery {
    std::uint32_t side = 0;
    std::array<std::uint64_t, 2> sent{};
    std::array<bool, 2> done{};
  };
  Delivery m_delivery;
  std::array<std::uint8_t, kNvramSize> m_nvram{};
  std::optional<std::uint16_t> m_address;  // the pointer set by SEND 0xD0, used once
  std::map<std::uint8_t, std::vector<std::uint8_t>> m_areas;
  std::optional<Cursor> m_readCursor, m_writeCursor;
  std::array<std::uint8_t, 32> m_panelInfo{};
  std::vector<std::uint8_t> m_appList;
  std::uint32_t m_appListChecksum = 0;
  bool m_appListKeyed = false;
  bool m_needsFirmware = false;
  std::vector<std::uint8_t> m_firmware;
  std::optional<FaxImage> m_fax;
  std::map<std::uint16_t, std::uint8_t> m_registers;
  std::map<std::uint8_t, std::vector<std::uint8_t>> m_lastSend;
};

}  // namespace sim
