// The simulated KQ4100 on its pipes: its records' sizes, image READs with a 32-bit
// length, a feeder page's media check, background raster and two sides in turn, the
// NVRAM's address pointer and write-enable byte, the display text, flash areas in
// pieces, the firmware's checksum and model, and the fax store.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "EngineHost.h"
#include "sim/Fl5180Engine.h"
#include "sim/TestPattern.h"
#include "sim/WireBytes.h"
#include "testsupport/MachineRoot.h"

namespace simtest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace sim::proto;
using namespace sim::proto::op;

class Kq4100Test : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::EngineConfig c;
    c.serialNumber = "KQSIM00001";
    c.persistNvram = false;
    c.profile = sim::ModelProfile::kq4100Model();
    engine = std::make_unique<sim::Fl5180Engine>(c);
    host = std::make_unique<EngineHost>(*engine);
  }

  Exchange pointAt(std::uint16_t address) {
    const Bytes at = {static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    return host->run(sendCdb(0xD0, 0, 2), at);
  }
  Exchange writeNvram(const Bytes& data) {
    return host->run(sendCdb(0x85, 2, static_cast<std::uint32_t>(data.size())), data);
  }
  Bytes readNvram(std::uint32_t length) { return host->run(readCdb(0x69, length), {}, length).data; }
  std::array<std::uint8_t, 3> senseCode() {
    const auto s = host->sense(22);
    if (s.size() != 22) return {0xFF, 0xFF, 0xFF};
    return {static_cast<std::uint8_t>(s[2] & 0x0F), s[12], s[13]};
  }
  template <class F>
  auto device(F&& f) {
    return engine->withKq4100(std::forward<F>(f));
  }

  testsupport::TempMachineRoot root;
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::unique_ptr<EngineHost> host;
};

std::array<std::uint8_t, 3> code(std::uint8_t key, Asc asc) { return {key, asc.asc, asc.ascq}; }

TEST_F(Kq4100Test, InquiryIs96BytesAndSenseIs22) {
  const Exchange inquiry = host->run({Inquiry, 0, 0, 0, 96, 0}, {}, 96);
  ASSERT_EQ(inquiry.status, status::Good);
  ASSERT_EQ(inquiry.data.size(), 96u);
  EXPECT_EQ(inquiry.data[4], 91);
  EXPECT_EQ(std::string(inquiry.data.begin() + 16, inquiry.data.begin() + 22), "KQ4100");
  EXPECT_EQ(std::string(inquiry.data.begin() + 32, inquiry.data.begin() + 36), "1.20");
  // A command the family does not know, and its sense.
  EXPECT_TRUE(host->run({0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0}).checkCondition());
  EXPECT_EQ(senseCode(), code(key::IllegalRequest, asc::InvalidOpcode));
}

TEST_F(Kq4100Test, AnImageReadTakesItsLengthFromFourBytes) {
  engine->placeOnFlatbed(sim::Sheet::testPattern(1));
  // A gray window of 62 bytes: 300 dpi, 2400 bytes by 50 lines.
  Bytes window(8 + 62, 0);
  window[7] = 62;
  sim::wire::put16(window, 8 + 2, 300);
  sim::wire::put16(window, 8 + 4, 300);
  sim::wire::put32(window, 8 + 14, 9600);
  sim::wire::put32(window, 8 + 18, 200);
  window[8 + 25] = 2;
  window[8 + 26] = 8;
  window[8 + 42] = 0x40;
  sim::wire::put16(window, 8 + 45, 2400);
  sim::wire::put16(window, 8 + 47, 50);
  ASSERT_EQ(host->run({SetWindow, 0, 0, 0, 0, 0, 0, 0, 70, 0}, window).status, status::Good);
  // The engine's 71-byte window is refused by this family.
  Bytes longWindow(79, 0);
  longWindow[7] = 71;
  EXPECT_TRUE(host->run({SetWindow, 0, 0, 0, 0, 0, 0, 0, 79, 0}, longWindow).checkCondition());
  ASSERT_EQ(host->run({Scan, 0, 0, 0, 1, 0}).status, status::Good);
  const Exchange first = host->run({Read10, 0, 0, 0, 0x0A, 0x0D, 0x00, 0x01, 0x11, 0x70}, {}, 70000);
  ASSERT_EQ(first.status, status::Good);
  EXPECT_EQ(first.data.size(), 70000u);
  const Exchange rest = host->run({Read10, 0, 0, 0, 0x0A, 0x0D, 0x00, 0x01, 0x11, 0x70}, {}, 70000);
  ASSERT_TRUE(rest.checkCondition());
  const auto sense = host->sense(22);
  EXPECT_EQ(sense[12], 0x80);
  EXPECT_EQ(sense[13], 0x04);
  EXPECT_EQ(sim::wire::get32(sense, 3), 2400u * 50 - 70000);
}

// A two-sided feeder page: the media check tells the paper, the background raster is the
// backing, and the READs serve the front and the back in turn, each side ending with its
// own end-of-page sense; the media check then finds the feeder empty.
TEST_F(Kq4100Test, AFeederPageAnswersTheMediaCheckAndComesOneSideAReadInTurn) {
  const Bytes mediaCheck = {MediaCheck, 0, 0, 0, 1, 0};
  const Exchange empty = host->run(mediaCheck, {}, 1);
  ASSERT_EQ(empty.status, status::Good);
  EXPECT_EQ(empty.data, Bytes{0});
  ASSERT_TRUE(engine->loadFeederPattern(1));
  const Exchange paper = host->run(mediaCheck, {}, 1);
  ASSERT_EQ(paper.status, status::Good);
  EXPECT_EQ(paper.data, Bytes{1});

  // A gray two-sided feeder window of 62 bytes: 300 dpi, 600 bytes by 20 lines a side.
  constexpr std::uint32_t kLineBytes = 600, kLines = 20;
  Bytes window(8 + 62, 0);
  window[7] = 62;
  sim::wire::put16(window, 8 + 2, 300);
  sim::wire::put16(window, 8 + 4, 300);
  sim::wire::put32(window, 8 + 14, kLineBytes * 4);
  sim::wire::put32(window, 8 + 18, kLines * 4);
  window[8 + 25] = 2;
  window[8 + 26] = 8;
  window[8 + 42] = 0xC0;  // the feeder
  sim::wire::put16(window, 8 + 45, kLineBytes);
  sim::wire::put16(window, 8 + 47, 2 * kLines);  // both sides' lines
  window[8 + 57] = 0x10;                         // two-sided
  ASSERT_EQ(host->run({SetWindow, 0, 0, 0, 0, 0, 0, 0, 70, 0}, window).status, status::Good);
  ASSERT_EQ(host->run({Scan, 0, 0, 0, 1, 0}).status, status::Good);
  const Exchange raster = host->run(readCdb(0x9B, kLineBytes), {}, kLineBytes);
  ASSERT_EQ(raster.status, status::Good);
  const auto taken = device([](sim::Kq4100CommandSet& d) { return d.window(); });
  ASSERT_TRUE(taken);
  // The backing's first front line at the window's width.
  Bytes backing(kLineBytes);
  for (std::uint32_t x = 0; x < kLineBytes; ++x) backing[x] = sim::backingSample(sim::Side::Front, 0, x, 0);
  EXPECT_EQ(raster.data, backing);

  // Blocks of 15 lines (the length in bytes 6-9): front, back, then the rest of each with
  // its end of page.
  Bytes imageRead = {Read10, 0, 0, 0, 0x0A, 0x0D, 0, 0, 0, 0};
  sim::wire::put32(imageRead, 6, 15 * kLineBytes);
  std::array<Bytes, 2> sides;
  for (int read = 0; read < 4; ++read) {
    const Exchange block = host->run(imageRead, {}, 15 * kLineBytes);
    Bytes& side = sides[read % 2];
    const bool last = read >= 2;
    ASSERT_EQ(block.checkCondition(), last) << "read " << read;
    std::size_t valid = block.data.size();
    if (last) {
      const auto sense = host->sense(22);
      EXPECT_EQ(sense[12], 0x80);
      EXPECT_EQ(sense[13], 0x04);
      valid = sim::wire::get32(sense, 3);
    }
    side.insert(side.end(), block.data.begin(), block.data.begin() + static_cast<std::ptrdiff_t>(valid));
  }
  for (std::size_t s = 0; s < 2; ++s) {
    ASSERT_EQ(sides[s].size(), std::size_t{kLineBytes} * kLines) << "side " << s;
    for (std::uint32_t line = 0; line < kLines; ++line)
      EXPECT_TRUE(sim::pattern::lineMatches(std::span(sides[s]).subspan(line * kLineBytes, kLineBytes),
                                            {1, s == 0 ? sim::Side::Front : sim::Side::Back, line}))
          << "side " << s << " line " << line;
  }
  EXPECT_EQ(host->run(mediaCheck, {}, 1).data, Bytes{0});
}

TEST_F(Kq4100Test, TheAddressPointerServesOneReadOrWrite) {
  // Without a pointer a read starts at 0: the serial number at 46.
  const Bytes record = readNvram(128);
  EXPECT_EQ(std::string(record.begin() + 46, record.begin() + 56), "KQSIM00001");
  ASSERT_EQ(pointAt(36).status, status::Good);
  ASSERT_EQ(writeNvram({0xAB, 0xCD}).status, status::Good);
  // The pointer is gone: a write without one has nowhere to go.
  EXPECT_TRUE(writeNvram({0x11}).checkCondition());
  EXPECT_EQ(senseCode(), code(key::IllegalRequest, asc::CommandSequence));
  ASSERT_EQ(pointAt(36).status, status::Good);
  EXPECT_EQ(readNvram(2), (Bytes{0xAB, 0xCD}));
  // Past the end, and a pointer beyond the NVRAM.
  ASSERT_EQ(pointAt(2047).status, status::Good);
  EXPECT_TRUE(writeNvram({1, 2}).checkCondition());
  EXPECT_TRUE(pointAt(2048).checkCondition());
  // The write qualifier is 2.
  ASSERT_EQ(pointAt(36).status, status::Good);
  EXPECT_TRUE(host->run(sendCdb(0x85, 0, 2), Bytes{1, 2}).checkCondition());
}

struct GuardRow {
  std::uint16_t address;
  std::size_t length;
  bool guarded;
};

TEST_F(Kq4100Test, RecordWritesOfTheCalibrationRecordsNeedTheWriteEnableByte) {
  const GuardRow rows[] = {
      {16, 4, false},   // the flatbed's edges
      {20, 4, true},    // the feeder's front edges
      {24, 4, true},    // the feeder's rear edges
      {28, 6, false},   // the birth date
      {72, 8, true},    // member-structure reset block
      {78, 2, true},    // member count
      {96, 4, true},    // a channel's curve
      {144, 16, true},  // the second curve
      {0, 128, false},  // a whole piece of the factory image
      {128, 128, false},
  };
  for (const GuardRow& row : rows) {
    SCOPED_TRACE(row.address);
    const Bytes data(row.length, 0x5A);
    ASSERT_EQ(pointAt(row.address).status, status::Good);
    const Exchange refused = writeNvram(data);
    EXPECT_EQ(refused.checkCondition(), row.guarded);
    if (row.guarded) {
      EXPECT_EQ(senseCode(), (std::array<std::uint8_t, 3>{0x7, 0x27, 0x00}));
      ASSERT_EQ(pointAt(751).status, status::Good);
      ASSERT_EQ(writeNvram({1}).status, status::Good);
      ASSERT_EQ(pointAt(row.address).status, status::Good);
      EXPECT_EQ(writeNvram(data).status, status::Good);
      ASSERT_EQ(pointAt(751).status, status::Good);
      ASSERT_EQ(writeNvram({0}).status, status::Good);
    }
    ASSERT_EQ(pointAt(row.address).status, status::Good);
    EXPECT_EQ(readNvram(static_cast<std::uint32_t>(row.length)), data);
  }
}

TEST_F(Kq4100Test, FirmwareIsTakenOnlyWithItsSumAndForThisModel) {
  device([](sim::Kq4100CommandSet& d) { d.setNeedsFirmware(true); });
  auto withSum = [](Bytes image, std::int64_t adjust) {
    std::uint32_t sum = 0;
    for (std::uint8_t b : image) sum += b;
    image.resize(image.size() + 4);
    sim::wire::put32(image, image.size() - 4, static_cast<std::uint32_t>(sum + adjust));
    return image;
  };
  const Bytes image = {'c', 'o', 'd', 'e', 'k', 'q', '4', '1', '0', '0', 0xFF, 0x80};
  const Bytes other = {'c', 'o', 'd', 'e', 'K', 'Q', '8', '1', '0', '0', 0xFF, 0x80};
  const Bytes wrongSum = withSum(image, 1);
  EXPECT_TRUE(host->run(sendCdb(0x90, 0, static_cast<std::uint32_t>(wrongSum.size())), wrongSum).checkCondition());
  EXPECT_EQ(senseCode(), code(key::IllegalRequest, asc::ParameterValueInvalid));
  const Bytes otherModel = withSum(other, 0);
  EXPECT_TRUE(host->run(sendCdb(0x90, 0, static_cast<std::uint32_t>(otherModel.size())), otherModel).checkCondition());
  EXPECT_EQ(senseCode(), code(key::IllegalRequest, asc::ParameterNotSupported));
  EXPECT_TRUE(device([](const sim::Kq4100CommandSet& d) { return d.firmware().empty() && d.needsFirmware(); }));
  const Bytes good = withSum(image, 0);
  EXPECT_EQ(host->run(sendCdb(0x90, 0, static_cast<std::uint32_t>(good.size())), good).status, status::Good);
  EXPECT_EQ(device([](const sim::Kq4100CommandSet& d) { return d.firmware(); }), image);
  EXPECT_EQ(host->run(readCdb(0x90, 8), {}, 8).data[0], 0);
}

TEST_F(Kq4100Test, TheDisplayTextFitsItsPartOfTheArea) {
  Bytes text = {0x00, 0xFF, 0xFF, 3, 'a', 'b', 'c'};
  ASSERT_EQ(host->run(sendCdb(0x86, 0, 7), text).status, status::Good);
  EXPECT_EQ(device([](const sim::Kq4100CommandSet& d) { return d.panelText(); }), "abc");
  Bytes tooLong = {0x00, 0xFF, 0xFF, 81};
  tooLong.resize(85, 'x');
  EXPECT_TRUE(host->run(sendCdb(0x86, 0, 85), tooLong).checkCondition());
  EXPECT_EQ(device([](const sim::Kq4100CommandSet& d) { return d.panelText(); }), "abc");
}

TEST_F(Kq4100Test, FlashPiecesFollowOnWhileNothingComesBetween) {
  const Bytes area = device([](const sim::Kq4100CommandSet& d) { return d.flashArea(5); });
  auto readPiece = [&](std::uint32_t length) {
    auto cdb = readCdb(0x6B, length);
    cdb[3] = 5;
    return host->run(cdb, {}, length).data;
  };
  EXPECT_EQ(readPiece(100), Bytes(area.begin(), area.begin() + 100));
  EXPECT_EQ(readPiece(100), Bytes(area.begin() + 100, area.begin() + 200));
  ASSERT_EQ(host->run({TestUnitReady, 0, 0, 0, 0, 0}).status, status::Good);
  EXPECT_EQ(readPiece(100), Bytes(area.begin(), area.begin() + 100));
}

TEST_F(Kq4100Test, TheFaxStoreReadsAsItsInformationThenItsImage) {
  const Bytes rows = {1, 2, 3, 4};
  device([&](sim::Kq4100CommandSet& d) { d.setFax(sim::FaxImage::of("Fax 7", 8, 2, 2, 2, 200, rows)); });
  auto cdb = readCdb(0x6B, 40);
  cdb[3] = 7;
  const Bytes info = host->run(cdb, {}, 40).data;
  EXPECT_EQ(info[0], 56);  // 52-byte header and 4 bytes of rows
  EXPECT_EQ(std::string(info.begin() + 4, info.begin() + 9), "Fax 7");
  auto imageCdb = readCdb(0x6B, 56);
  imageCdb[3] = 7;
  const Bytes image = host->run(imageCdb, {}, 56).data;
  EXPECT_EQ(image[0], 8);
  EXPECT_EQ(Bytes(image.end() - 4, image.end()), rows);
}

}  // namespace
}  // namespace simtest
