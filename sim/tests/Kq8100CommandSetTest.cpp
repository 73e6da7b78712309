// The simulated KQ8100 on its pipes: command blocks answered by status blocks that echo the
// check code, data phases in the direction of the code with a closing status, "size first"
// answers, sends that the device takes whole, pages that end with status 3 and the size of
// their last block, and the faults a test arms.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/Fl5180Engine.h"
#include "sim/TestPattern.h"

namespace simtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds a number from little-endian bytes by starting at the highest address and shifting down,
// so bytes 2C 01 give 0x012C, or 300. There is no bounds check here: the caller must know that b
// reaches at + size.
std::uint64_t le(const Bytes& b, std::size_t at, std::size_t size) {
  std::uint64_t v = 0;
  for (std::size_t i = size; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// Lays out the 64-byte command block: eight identity characters, the length at 8, the check code
// at 16, the code at 20 and the parameter at 22, all little-endian. Bytes from 24 on stay zero.
Bytes commandBlock(std::uint16_t code, std::uint16_t parameter, std::uint64_t length, std::uint32_t check) {
  Bytes b(64, 0);
  std::memcpy(b.data(), "#KOVR123", 8);
  // The length is 64 bits wide, so the shift of up to 56 is well defined. A length of 4800,
  // 0x12C0, is stored as C0 12 and six zeros.
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<std::uint8_t>(check >> (8 * i));
  b[20] = static_cast<std::uint8_t>(code);
  b[21] = static_cast<std::uint8_t>(code >> 8);
  b[22] = static_cast<std::uint8_t>(parameter);
  b[23] = static_cast<std::uint8_t>(parameter >> 8);
  return b;
}

// The defaults stand for an answer that did not arrive whole: identity is false, so a test that
// checks it fails.
struct StatusBlock {
  bool identity = false;
  std::uint32_t status = 0;
  std::uint64_t size = 0;
  std::uint32_t check = 0;
};

class Kq8100Test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::EngineConfig c;
    c.serialNumber = "KQ8SIM0001";
    c.persistNvram = false;
    c.profile = sim::ModelProfile::kq8100Model();
    engine = std::make_unique<sim::Fl5180Engine>(c);
  }

  // Cuts the buffer to the bytes that really came, so that callers can judge a short transfer by
  // its size. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  Bytes in(std::size_t size) {
    Bytes b(size);
    const sim::Transfer t = engine->bulkIn(b, 2000ms);
    EXPECT_EQ(t.result, sim::PipeResult::Ok);
    b.resize(t.count);
    return b;
  }
  StatusBlock status() {
    const Bytes b = in(32);
    if (b.size() != 32) return {};
    return {std::memcmp(b.data(), "KOVR", 4) == 0, static_cast<std::uint32_t>(le(b, 4, 4)), le(b, 8, 8),
            static_cast<std::uint32_t>(le(b, 16, 4))};
  }
  // A whole device-to-host exchange: the data, or none when the status announced none.
  Bytes read(std::uint16_t code, std::uint16_t parameter, std::uint64_t length, StatusBlock* first = nullptr) {
    // Raising the counter first gives each exchange its own check code, the first being 0x1001, so
    // a status left over from an earlier exchange does not match.
    engine->bulkOut(commandBlock(code, parameter, length, ++check));
    const StatusBlock s = status();
    if (first) *first = s;
    EXPECT_TRUE(s.identity);
    EXPECT_EQ(s.check, check);
    // No data phase follows in these cases, so waiting for one would time out. Status 3, the end
    // of a page, lies below 2000 and its data is still fetched.
    if (s.size == 0 || s.status >= 2000) return {};
    // The size comes from the status and not from the request, since the device may announce less:
    // 65536 asked, 7200 announced.
    Bytes data = in(static_cast<std::size_t>(s.size));
    // The closing status has to be taken from the pipe here, or the next exchange would read it as
    // its own first answer.
    const StatusBlock closing = status();
    EXPECT_TRUE(closing.identity);
    EXPECT_EQ(closing.check, check);
    return data;
  }
  // A host-to-device exchange: the command status and the data status.
  std::pair<StatusBlock, StatusBlock> send(std::uint16_t code, std::uint16_t parameter, const Bytes& data) {
    engine->bulkOut(commandBlock(code, parameter, data.size(), ++check));
    const StatusBlock first = status();
    if (first.size == 0) return {first, {}};
    // Sends as many bytes as the device announced, which must not be more than data holds because
    // the end iterator is computed from it.
    engine->bulkOut(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(first.size)));
    return {first, status()};
  }
  template <class F>
  auto device(F&& f) {
    return engine->withKq8100(std::forward<F>(f));
  }

  std::unique_ptr<sim::Fl5180Engine> engine;
  std::uint32_t check = 0x1000;
};

TEST_F(Kq8100Test, ACommandWithoutDataHasOneStatusBlockEchoingItsCheckCode) {
  engine->bulkOut(commandBlock(0x0000, 0, 0, 0xABCDEF01));
  const StatusBlock s = status();
  EXPECT_TRUE(s.identity);
  EXPECT_EQ(s.status, 0u);
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.check, 0xABCDEF01u);
  Bytes nothing(32);
  // A time-out is the expected result here, hence the short wait: it shows that no second status
  // block is queued.
  EXPECT_EQ(engine->bulkIn(nothing, 20ms).result, sim::PipeResult::TimedOut);
}

TEST_F(Kq8100Test, StreamsAreReadSizeFirst) {
  // Parameter 1 asks for the size as an eight-byte number, parameter 0 for the stream itself.
  const Bytes size = read(0x1001, 1, 8);
  ASSERT_EQ(size.size(), 8u);
  const std::uint64_t length = le(size, 0, 8);
  const Bytes stream = read(0x1001, 0, length);
  ASSERT_EQ(stream.size(), length);
  const sim::TagStreamBytes info(stream);
  EXPECT_TRUE(info.wellFormed());
  EXPECT_EQ(info.text(2), "KQ8100");
  EXPECT_EQ(info.element(7, 4), 600u);
  const sim::TagStreamBytes nvram(read(0x1050, 0, le(read(0x1050, 1, 8), 0, 8)));
  EXPECT_EQ(nvram.text(0x10001), "KQ8SIM0001");
  EXPECT_EQ(nvram.value(0x10011), 900u);
  // The device sends no more than the host asked for.
  EXPECT_EQ(read(0x1001, 0, 10).size(), 10u);
}

TEST_F(Kq8100Test, ASendIsTakenWholeAndClosedByADataStatus) {
  sim::TagStreamBytes nvram;
  nvram.addUnsigned(0x10011, 4, 1200);
  const auto [first, closing] = send(0x0050, 0, nvram.bytes());
  EXPECT_EQ(first.size, nvram.bytes().size());
  EXPECT_TRUE(closing.identity);
  EXPECT_EQ(closing.status, 0u);
  EXPECT_EQ(device([](sim::Kq8100CommandSet& d) { return d.nvram().value(0x10011); }), 1200u);
  // A stream whose last entry runs past its end is refused.
  Bytes broken = nvram.bytes();
  broken.pop_back();
  // The refusal arrives in the data status, after the device has taken the bytes, so the second
  // block is the one to look at.
  EXPECT_EQ(send(0x0050, 0, broken).second.status, sim::Kq8100CommandSet::kBadParameter);
  EXPECT_EQ(send(0x0040, 1, {'L', 'A', 'O', 'N'}).second.status, 0u);
  // The device's own state is asked as well, because an exchange without a data phase would also
  // leave a second status of 0.
  EXPECT_TRUE(device([](sim::Kq8100CommandSet& d) { return d.appListKeyed(); }));
}

TEST_F(Kq8100Test, APageEndsWithStatusThreeAndTheSizeOfItsLastBlock) {
  engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  Bytes window(64, 0);
  window[0] = window[2] = 0x2C;  // 300
  window[1] = window[3] = 0x01;
  window[12] = 0x60;  // 2400 pixels
  window[13] = 0x09;
  // Five lines of 2400 one-byte pixels make 12000 bytes. The first read takes 4800, two lines, and
  // leaves three lines, 7200 bytes, for the second.
  window[16] = 5;  // 5 lines
  window[26] = 2;  // gray
  EXPECT_EQ(send(0x0024, 0, window).second.status, 0u);
  engine->bulkOut(commandBlock(0x001B, 0, 0, ++check));
  EXPECT_EQ(status().status, 0u);
  StatusBlock first;
  const Bytes lines = read(0x1000, 0, 4800, &first);
  EXPECT_EQ(first.status, 0u);
  ASSERT_EQ(lines.size(), 4800u);
  EXPECT_TRUE(
      sim::pattern::lineMatches(std::span<const std::uint8_t>(lines.data() + 2400, 2400), {1, sim::Side::Front, 1}));
  // Asks for far more than is left, so the device has to announce the true size of the last block.
  const Bytes rest = read(0x1000, 0, 65536, &first);
  EXPECT_EQ(first.status, 3u);
  EXPECT_EQ(first.size, 3u * 2400);
  EXPECT_EQ(rest.size(), 3u * 2400);
}

TEST_F(Kq8100Test, FaultsAnswerInPlaceOfTheCommand) {
  using K = sim::KovrFault::Kind;
  device([](sim::Kq8100CommandSet& d) { d.injectFault(sim::KovrFault::of(K::WrongIdentity, 0x0000)); });
  // The faulty exchanges are driven by hand, since read() itself expects a right identity and
  // check code.
  engine->bulkOut(commandBlock(0x0000, 0, 0, 5));
  EXPECT_FALSE(status().identity);
  device([](sim::Kq8100CommandSet& d) { d.injectFault(sim::KovrFault::of(K::WrongCheckCode)); });
  engine->bulkOut(commandBlock(0x0000, 0, 0, 6));
  EXPECT_NE(status().check, 6u);
  device([](sim::Kq8100CommandSet& d) { d.injectFault(sim::KovrFault::of(K::OversizeData, 0x1003)); });
  engine->bulkOut(commandBlock(0x1003, 0, 1, 7));
  // The host asked for one byte and two are announced. The data is not fetched, and exchange 7
  // stays the last one for the next step.
  EXPECT_EQ(status().size, 2u);
  // Left in the last exchange: the answer carries that exchange's check code.
  device([](sim::Kq8100CommandSet& d) { d.injectFault(sim::KovrFault::of(K::NeedsReset)); });
  engine->bulkOut(commandBlock(0x0000, 0, 0, 8));
  EXPECT_EQ(status().check, 7u);
  // The stale answer came once: this command gets its own check code back.
  engine->bulkOut(commandBlock(0x0000, 0, 0, 9));
  EXPECT_EQ(status().check, 9u);
  sim::KovrFault late = sim::KovrFault::of(K::Status, 0x1040);
  late.status = 2003;
  // Moves the fault from the command status to the closing one, so the exchange starts with status
  // 0 and delivers its 40 bytes before 2003 appears.
  late.inDataStatus = true;
  device([&](sim::Kq8100CommandSet& d) { d.injectFault(late); });
  engine->bulkOut(commandBlock(0x1040, 0, 40, 10));
  EXPECT_EQ(status().status, 0u);
  EXPECT_EQ(in(40).size(), 40u);
  EXPECT_EQ(status().status, 2003u);
}

}  // namespace
}  // namespace simtest
