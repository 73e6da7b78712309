// Test side of the pipes: sends one command the way the host's transport does
// (10-byte block, data phase, 1-byte status) and builds command blocks and
// window data by hand, so that tests see the engine's exact wire bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/EngineProtocol.h"
#include "sim/UsbPipes.h"

namespace simtest {

struct Exchange {
  std::vector<std::uint8_t> data;                 // the data-in phase
  std::optional<std::uint8_t> status;             // none: the status phase failed
  sim::PipeResult failure = sim::PipeResult::Ok;  // first failing phase's result
  bool checkCondition() const { return status == sim::proto::status::CheckCondition; }
};

class EngineHost {
 public:
  explicit EngineHost(sim::UsbPipes& pipes) : m_pipes(pipes) {}
  // cdb is padded with zeros to 10 bytes (a longer block goes as it is).
  Exchange run(std::vector<std::uint8_t> cdb, std::span<const std::uint8_t> dataOut = {}, std::size_t dataInLength = 0,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // The same with the block sent exactly as given, without padding.
  Exchange runUnpadded(std::span<const std::uint8_t> block, std::span<const std::uint8_t> dataOut = {},
                       std::size_t dataInLength = 0,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // REQUEST SENSE with the given allocation length.
  std::vector<std::uint8_t> sense(std::uint8_t allocation = 32);

 private:
  sim::UsbPipes& m_pipes;
};

std::vector<std::uint8_t> readCdb(std::uint8_t type, std::uint32_t length);
std::vector<std::uint8_t> sendCdb(std::uint8_t type, std::uint16_t qualifier, std::uint32_t length);
std::vector<std::uint8_t> setWindowCdb(std::uint32_t length = 79);

struct WindowSpec {
  std::uint16_t res = 200;
  std::uint32_t width = 1200;   // 1/1200 inch
  std::uint32_t length = 1200;  // 1/1200 inch
  std::uint8_t comp = 2;        // 0 lineart, 2 gray, 5 colour
  bool feeder = true;
  bool duplex = false;
  bool backFirst = false;
  bool continuous = false;  // SetCapEx1 0x04: one SCAN for every sheet in the feeder
  std::uint8_t compressType = 0;
  std::uint8_t compressArg = 0;
  std::uint8_t mfdEnable = 0;
  std::uint32_t linesOverride = 0;   // LineNum as sent, when not 0
  std::uint32_t pixelsOverride = 0;  // pixels of a line as sent, when not 0 (a line wider than the window)
};
// The 79 bytes of SET WINDOW data for spec; bytesPerLine and lines follow from
// the area and resolution (lines doubled for two sides).
std::vector<std::uint8_t> windowData(const WindowSpec& spec);
std::uint32_t bytesPerLine(const WindowSpec& spec);
std::uint32_t linesPerSide(const WindowSpec& spec);

}  // namespace simtest
