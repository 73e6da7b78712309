// The command set of the engine maker's multifunction family KQ8100, which frames its own
// transfers: every command is a 64-byte block ("#KOVR123", little-endian) answered by a
// 32-byte status block ("KOVR") that echoes the command's check code and announces the size
// of the data phase the device chooses; the data moves in the direction the code fixes
// (codes from 0x1000 to the host) and a second status block closes it. Identity and
// abilities come as a DeviceInformation tag stream and DeviceCapability bytes, the NVRAM is
// a tag stream, and long data is read "size first". Pages end with status 3 and the size of
// their last block. Faults a test arms: a wrong identity, a wrong check code, a data size
// beyond the request, a stale answer that needs the host to start again, a chosen status.
//
// Called with the device's lock held (by the framing, or by the owner for the accessors).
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
#include "sim/TagStreamBytes.h"

namespace sim {

// One command as the device saw it.
struct KovrRecord {
  std::uint16_t code = 0;
  std::uint16_t parameter = 0;
  std::uint64_t transferLength = 0;
  std::uint32_t checkCode = 0;
  std::vector<std::uint8_t> dataOut;
  std::uint32_t status = 0;  // the status that ended it (the data status when there was one)
};

struct KovrFault {
  enum class Kind : std::uint8_t {
    WrongIdentity,   // the command status block does not begin with "KOVR"
    WrongCheckCode,  // the command status block carries another check code
    OversizeData,    // the command status announces one byte more than the host's length
    NeedsReset,      // left in an abandoned exchange: it answers with that exchange's status
    Status,          // the command ends with `status` (in the data status when `inDataStatus`)
  };
  std::optional<std::uint16_t> code;  // any command when empty
  Kind kind = Kind::WrongCheckCode;
  std::uint32_t status = 0;
  bool inDataStatus = false;
  unsigned skip = 0;   // matching commands let through first
  unsigned times = 1;  // matching commands hit after that

  static KovrFault of(Kind kind, std::optional<std::uint16_t> code = std::nullopt, unsigned times = 1) {
    KovrFault f;
    f.kind = kind;
    f.code = code;
    f.times = times;
    return f;
  }
};

// An area of the multifunction flash.
struct MfpFlashArea {
  std::uint32_t type = 0;
  std::uint32_t address = 0;
  std::uint32_t usedSize = 0;
  std::uint8_t flag = 0;
  std::vector<std::uint8_t> bytes;  // TotalSize bytes
};

class Kq8100CommandSet final : public CommandSet {
 public:
  // Device statuses of this model beyond the protocol's own.
  static constexpr std::uint32_t kNoDocument = 2001;
  static constexpr std::uint32_t kPaperJam = 2002;
  static constexpr std::uint32_t kCoverOpen = 2003;
  static constexpr std::uint32_t kSequence = 2004;
  static constexpr std::uint32_t kBadParameter = 2006;
  static constexpr std::uint32_t kUnknownCommand = 2007;

  Kq8100CommandSet(const EngineConfig& config, PaperWorld& world);

  // CommandSet: the block framing is not used; every transfer comes here whole.
  BlockShape shape(std::span<const std::uint8_t>) const override { return {}; }
  Reply execute(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override { return {}; }
  void activity() override {}
  void powerOn() override;
  bool framesTransfers() const override { return true; }
  std::vector<std::vector<std::uint8_t>> transfer(std::span<const std::uint8_t> data) override;
  void pipeReset() override { m_awaiting.reset(); }

  // --- What the host left in the device ---
  const std::vector<KovrRecord>& log() const { return m_log; }
  void clearLog() { m_log.clear(); }
  const TagStreamBytes& nvram() const { return m_nvram; }
  std::optional<ScanWindow> window() const { return m_window; }
  const std::vector<std::uint8_t>& windowBlock() const { return m_windowBlock; }
  std::vector<std::uint8_t> gamma(std::uint16_t channel) const;
  const std::vector<std::uint8_t>& rawParameter() const { return m_rawParameter; }
  const std::vector<std::uint8_t>& flashRam() const { return m_flashRam; }
  const std::vector<MfpFlashArea>& mfpFlash() const { return m_mfpFlash; }
  const std::vector<std::uint8_t>& appList() const { return m_appList; }
  bool appListKeyed() const { return m_laon; }
  std::optional<std::uint32_t> backupFinished() const { return m_backupFinished; }
  unsigned finishCount() const { return m_finishCount; }
  std::vector<std::uint8_t> faxBoard(std::uint16_t type) const;

  // --- What a test sets up ---
  void setDeviceInformation(TagStreamBytes stream) { m_deviceInformation = std::move(stream); }
  const TagStreamBytes& deviceInformation() const { return m_deviceInformation; }
  void setCapability(std::vector<std::uint8_t> bytes) { m_capability = std::move(bytes); }
  void setNvram(TagStreamBytes stream) { m_nvram = std::move(stream); }
  void setBackup(std::uint32_t type, std::vector<std::uint8_t> bytes);
  void setPanelWords(const std::array<std::uint32_t, 10>& words) { m_panel = words; }
  // The raw sensor line's format (nineteen 16-bit fields) and its bytes by channel (0 all).
  void setRawFormat(const std::array<std::uint16_t, 19>& format) { m_rawFormat = format; }
  // The entry count the device answers for its multifunction flash in place of the real one.
  void setFlashCountAnswer(std::optional<std::uint32_t> count) { m_flashCountAnswer = count; }
  void injectFault(const KovrFault& fault) { m_faults.push_back(fault); }
  void clearFaults() { m_faults.clear(); }

  // The bytes of the raw line the device answers for a channel (0: the whole line).
  std::vector<std::uint8_t> rawBytes(std::uint16_t channel, std::size_t size) const;
  // The default DeviceInformation stream of a model.
  static TagStreamBytes defaultDeviceInformation(const ModelProfile& profile);
  // The factory NVRAM stream with the serial number.
  static TagStreamBytes factoryNvram(const std::string& serial, const std::string& product);

 private:
  struct Command {
    std::uint16_t code = 0;
    std::uint16_t parameter = 0;
    std::uint64_t transferLength = 0;
    std::uint32_t checkCode = 0;
  };
  // What a command answers: its status and, for a read, its data (at most the request).
  struct Answer {
    std::uint32_t status = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t dataStatus = 0;
  };

  std::vector<std::uint8_t> statusBlock(std::uint32_t status, std::uint64_t size, std::uint32_t check,
                                        bool badIdentity = false) const;
  std::optional<KovrFault> takeFault(std::uint16_t code);
  Answer read(const Command& c);
  Answer readImage(std::uint64_t length);
  Answer readSizeFirst(const Command& c, const std::vector<std::uint8_t>& bytes);
  std::uint32_t take(const Command& c, std::span<const std::uint8_t> data);
  std::uint32_t scan();
  std::uint32_t setWindow(std::span<const std::uint8_t> data);
  MfpFlashArea* areaAt(std::uint32_t address, std::size_t size);

  const ModelProfile m_profile;
  PaperWorld& m_world;

  TagStreamBytes m_deviceInformation;
  std::vector<std::uint8_t> m_capability;
  TagStreamBytes m_nvram;
  std::optional<Command> m_awaiting;  // a send waiting for its data phase
  std::size_t m_awaitingSize = 0;
  std::uint32_t m_lastCheck = 0;
  std::vector<KovrFault> m_faults;
  std::vector<KovrRecord> m_log;

  std::optional<ScanWindow> m_window;
  std::vector<std::uint8_t> m_windowBlock;
  std::uint64_t m_sent = 0;
  std::map<std::uint16_t, std::vector<std::uint8_t>> m_gamma;
  std::vector<std::uint8_t> m_rawParameter;
  std::array<std::uint16_t, 19> m_rawFormat{};
  std::vector<std::uint8_t> m_flashRam;
  std::vector<MfpFlashArea> m_mfpFlash;
  std::uint32_t m_flashAddress = 0;
  std::optional<std::uint32_t> m_flashCountAnswer;
  bool m_mfpReserved = false;
  std::array<std::uint32_t, 10> m_panel{};
  std::vector<std::uint8_t> m_appList;
  bool m_laon = false;
  std::uint32_t m_backupType = 0;
  std::vector<std::uint8_t> m_backup;
  std::optional<std::uint32_t> m_backupFinished;
  unsigned m_finishCount = 0;
  std::map<std::uint16_t, std::vector<std::uint8_t>> m_fax;
  std::vector<std::uint8_t> m_lamp;
};

}  // namespace sim
