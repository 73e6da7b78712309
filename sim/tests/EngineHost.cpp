// Hand-built command blocks and the three-phase exchange.
#include "EngineHost.h"

#include "sim/WireBytes.h"

namespace simtest {

using namespace sim;

// Pads a short block with zeros to kCommandBlockSize, so callers can write just the leading bytes,
// as in {0xEE}. A longer block goes out uncut.
Exchange EngineHost::run(std::vector<std::uint8_t> cdb, std::span<const std::uint8_t> dataOut, std::size_t dataInLength,
                         std::chrono::milliseconds timeout) {
  if (cdb.size() < proto::kCommandBlockSize) cdb.resize(proto::kCommandBlockSize, 0);
  return runUnpadded(cdb, dataOut, dataInLength, timeout);
}

// Runs command, data and status phases in order. The first pipe failure ends the exchange, leaving
// its result in failure and the later phases unrun.
Exchange EngineHost::runUnpadded(std::span<const std::uint8_t> block, std::span<const std::uint8_t> dataOut,
                                 std::size_t dataInLength, std::chrono::milliseconds timeout) {
  Exchange ex;
  auto t = m_pipes.bulkOut(block);
  if (t.result != PipeResult::Ok) {
    ex.failure = t.result;
    return ex;
  }
  // An empty span skips the phase altogether; no zero-length transfer is sent.
  if (!dataOut.empty()) {
    t = m_pipes.bulkOut(dataOut);
    if (t.result != PipeResult::Ok) {
      ex.failure = t.result;
      return ex;
    }
  }
  if (dataInLength > 0) {
    ex.data.resize(dataInLength);
    t = m_pipes.bulkIn(ex.data, timeout);
    // Trimmed before the result is checked, so bytes that arrived ahead of a failure stay in the
    // exchange and data.size() is the count received, not the count requested.
    ex.data.resize(t.count);
    if (t.result != PipeResult::Ok) {
      ex.failure = t.result;
      return ex;
    }
  }
  std::uint8_t status = 0xFF;
  t = m_pipes.bulkIn(std::span(&status, 1), timeout);
  if (t.result != PipeResult::Ok || t.count != 1) {
    ex.failure = t.result;
    return ex;
  }
  ex.status = status;
  return ex;
}

std::vector<std::uint8_t> EngineHost::sense(std::uint8_t allocation) {
  return run({proto::op::RequestSense, 0, 0, 0, allocation, 0}, {}, allocation).data;
}

// The length takes three bytes, 6 to 8, so it must stay below 2^24.
std::vector<std::uint8_t> readCdb(std::uint8_t type, std::uint32_t length) {
  std::vector<std::uint8_t> c{proto::op::Read10, 0, type, 0, 0x0A, 0x0D, 0, 0, 0, 0};
  wire::put24(c, 6, length);
  return c;
}

std::vector<std::uint8_t> sendCdb(std::uint8_t type, std::uint16_t qualifier, std::uint32_t length) {
  std::vector<std::uint8_t> c{proto::op::Send10, 0, type, 0, 0, 0, 0, 0, 0, 0};
  wire::put16(c, 4, qualifier);
  wire::put24(c, 6, length);
  return c;
}

std::vector<std::uint8_t> setWindowCdb(std::uint32_t length) {
  std::vector<std::uint8_t> c{proto::op::SetWindow, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  wire::put24(c, 6, length);
  return c;
}

// Width 2400 at res 100 gives 200 pixels: 600 bytes for comp 5, 25 for comp 0 or 1, where a
// partial last byte is rounded up, and 200 otherwise. A zero pixelsOverride means none.
std::uint32_t bytesPerLine(const WindowSpec& s) {
  const std::uint32_t pixels = s.pixelsOverride ? s.pixelsOverride : s.width * s.res / 1200;
  if (s.comp == 5) return pixels * 3;
  if (s.comp <= 1) return (pixels + 7) / 8;
  return pixels;
}

std::uint32_t linesPerSide(const WindowSpec& s) { return s.length * s.res / 1200; }

// Builds an 8-byte header and a 71-byte descriptor, whose length goes in bytes 6 and 7.
std::vector<std::uint8_t> windowData(const WindowSpec& s) {
  std::vector<std::uint8_t> d(79, 0);
  wire::put16(d, 6, 71);
  wire::put16(d, 10, s.res);
  wire::put16(d, 12, s.res);
  wire::put32(d, 22, s.width);
  wire::put32(d, 26, s.length);
  d[30] = 128;
  d[31] = 128;
  d[32] = 128;
  d[33] = s.comp;
  d[34] = s.comp <= 1 ? 1 : 8;
  d[37] = 3;
  d[40] = s.compressType;
  d[41] = s.compressArg;
  d[48] = 0xFF;
  d[49] = 29;
  d[50] = static_cast<std::uint8_t>((s.feeder ? 0xC0 : 0x40) | (s.comp == 5 ? 0x20 : 0x30));
  const std::uint32_t bpl = bytesPerLine(s);
  // An override is the total for the window, so duplex doubles just the computed count: 200 lines
  // a side become 400.
  const std::uint32_t lines = s.linesOverride ? s.linesOverride : linesPerSide(s) * (s.duplex ? 2 : 1);
  // Counts wider than 16 bits are split: 70000 puts 4464 at byte 53 and 1 at byte 67. Lines split
  // likewise over 55 and 68.
  wire::put16(d, 53, bpl & 0xFFFF);
  d[67] = static_cast<std::uint8_t>(bpl >> 16);
  wire::put16(d, 55, lines & 0xFFFF);
  d[68] = static_cast<std::uint8_t>(lines >> 16);
  d[65] = static_cast<std::uint8_t>((s.duplex ? 0x10 : 0) | (s.backFirst ? 0x08 : 0) | (s.continuous ? 0x04 : 0));
  d[70] = s.feeder ? 0 : 1;
  d[71] = s.mfdEnable;
  d[73] = s.compressType ? 0x80 : 0;
  return d;
}

}  // namespace simtest
