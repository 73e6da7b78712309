// Every data-in phase is exactly as long as its block asked for, whatever the
// record's size or the command's outcome: image blocks padded with the backing,
// records with zeros; at the end of a page the sense tells how many bytes are
// image. A host that reads exactly the asked length and one that counts what
// arrived both find the same image. The model profile decides the sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "EngineFixture.h"
#include "sim/TestPattern.h"
#include "sim/WireBytes.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

using DataPhaseTest = EngineTest;

bool allBytes(std::span<const std::uint8_t> b, std::uint8_t v) {
  return std::all_of(b.begin(), b.end(), [v](std::uint8_t x) { return x == v; });
}

TEST_F(DataPhaseTest, RecordsAreCutOrPaddedWithZerosToTheAskedLength) {
  engine->loadFeederPattern(1);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::size_t asked;
    std::size_t record;  // bytes of the record itself
  };
  const Case cases[] = {
      {"INQUIRY of 5", {proto::op::Inquiry, 0, 0, 0, 5, 0}, 5, 160},
      {"INQUIRY of 200", {proto::op::Inquiry, 0, 0, 0, 200, 0}, 200, 160},
      {"MEDIA CHECK of 4", {proto::op::MediaCheck, 0, 0, 0, 4, 0}, 4, 1},
      {"NVRAM of 200", readCdb(proto::read_type::Nvram, 200), 200, 128},
      {"NVRAM of 64", readCdb(proto::read_type::Nvram, 64), 64, 128},
      {"lamp of 8", readCdb(proto::read_type::LampStatus, 8), 8, 1},
      {"calibration of 40", readCdb(proto::read_type::CalibrationFormat, 40), 40, 32},
      {"accessories of 16", readCdb(proto::read_type::AccessoriesStatus, 16), 16, 8},
      {"buttons of 20", readCdb(proto::read_type::ButtonStatus, 20), 20, 16},
      {"flash information of 48", readCdb(proto::read_type::FlashInfo, 48), 48, 40},
  };
  for (const auto& c : cases) {
    // What the record holds: asked for at its own size.
    std::vector<std::uint8_t> whole = c.block;
    if (whole[0] == proto::op::Read10) {
      wire::put24(whole, 6, static_cast<std::uint32_t>(c.record));
    } else {
      whole[4] = static_cast<std::uint8_t>(c.record);
    }
    const auto reference = host->run(whole, {}, c.record);
    ASSERT_EQ(reference.status, st::Good) << c.name;
    ASSERT_EQ(reference.data.size(), c.record) << c.name;

    // The asked length arrives in one transfer, the status byte after it.
    const auto ex = host->run(c.block, {}, c.asked + 64);
    ASSERT_EQ(ex.status, st::Good) << c.name;
    ASSERT_EQ(ex.data.size(), c.asked) << c.name;
    const std::size_t common = std::min(c.asked, c.record);
    EXPECT_TRUE(
        std::equal(ex.data.begin(), ex.data.begin() + static_cast<std::ptrdiff_t>(common), reference.data.begin()))
        << c.name;
    EXPECT_TRUE(allBytes(std::span(ex.data).subspan(common), 0)) << c.name;
  }
}

TEST_F(DataPhaseTest, RequestSenseIsPaddedToTheAskedLength) {
  ASSERT_TRUE(host->run({0xEE}).checkCondition());
  const auto s = host->sense(40);
  ASSERT_EQ(s.size(), 40u);
  EXPECT_EQ(s[0], 0x70);
  EXPECT_EQ(s[7], 24);
  EXPECT_EQ(s[12], 0x20);
  EXPECT_TRUE(allBytes(std::span(s).subspan(32), 0));
}

class ImageBlocks : public EngineTest {
 protected:
  struct Block {
    Exchange ex;
    std::optional<std::uint32_t> valid;  // the end-of-page sense's count
  };
  Block read(std::uint32_t length) {
    Block b{host->run(readCdb(proto::read_type::ImageData, length), {}, length), std::nullopt};
    if (b.ex.checkCondition()) {
      const auto s = host->sense(32);
      EXPECT_EQ((std::array<std::uint8_t, 2>{s[12], s[13]}), (std::array<std::uint8_t, 2>{0x80, 0x04}));
      b.valid = wire::get32(s, 3);
    }
    return b;
  }
};

TEST_F(ImageBlocks, TheLastBlockIsPaddedWithTheBackingAndTheSenseCountsTheImage) {
  struct Case {
    const char* name;
    std::uint8_t comp;
    std::uint8_t fill;
  };
  for (const Case c : {Case{"grey", 2, 0xE6}, Case{"colour", 5, 0xE6}, Case{"line art", 0, 0x00}}) {
    SCOPED_TRACE(c.name);
    engine->loadFeederPattern(1, 4);
    WindowSpec spec;
    spec.comp = c.comp;
    setWindow(spec);
    ASSERT_EQ(host->run({proto::op::ReserveUnit}).status, st::Good);
    ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, st::Good);
    const std::uint32_t bpl = bytesPerLine(spec);
    const std::uint32_t length = 64 * bpl;  // 200 lines = 3 x 64 + 8
    std::vector<std::uint8_t> image;
    std::optional<Block> last;
    for (int guard = 0; guard < 10 && !last; ++guard) {
      Block b = read(length);
      ASSERT_EQ(b.ex.data.size(), length) << "every block as long as asked";
      if (b.valid) {
        last = std::move(b);
      } else {
        image.insert(image.end(), b.ex.data.begin(), b.ex.data.end());
      }
    }
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(*last->valid, 8 * bpl);
    const auto& data = last->ex.data;
    EXPECT_TRUE(allBytes(std::span(data).subspan(*last->valid), c.fill));
    image.insert(image.end(), data.begin(), data.begin() + *last->valid);
    ASSERT_EQ(image.size(), std::size_t{200} * bpl);
    // This engine's colour lines travel as planes.
    const bool colour = c.comp == 5;
    for (std::uint32_t line = 0; line < 200; ++line) {
      const auto sent = std::span(image).subspan(std::size_t{line} * bpl, bpl);
      const std::vector<std::uint8_t> seen =
          colour ? pattern::pixelsFromPlanes(sent) : std::vector(sent.begin(), sent.end());
      EXPECT_TRUE(pattern::lineMatches(seen, {4, Side::Front, line}, colour ? Composition::Color : Composition::Gray))
          << "line " << line;
    }
    ASSERT_EQ(host->run({proto::op::ReleaseUnit}).status, st::Good);
  }
}

TEST_F(ImageBlocks, EachSideOfATwoSidedPageEndsWithItsOwnCount) {
  engine->loadFeederPattern(1, 6);
  WindowSpec spec;
  spec.duplex = true;
  setWindow(spec);
  ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, st::Good);
  // 200 lines of 200 bytes a side, read 150 lines at a time: front, back, front end, back end.
  const std::uint32_t length = 150 * 200;
  std::vector<std::optional<std::uint32_t>> counts;
  for (int k = 0; k < 4; ++k) {
    const Block b = read(length);
    EXPECT_EQ(b.ex.data.size(), length);
    counts.push_back(b.valid);
    if (b.valid) {
      EXPECT_TRUE(allBytes(std::span(b.ex.data).subspan(*b.valid), 0xE6));
    }
  }
  EXPECT_EQ(counts, (std::vector<std::optional<std::uint32_t>>{std::nullopt, std::nullopt, 50u * 200, 50u * 200}));
  EXPECT_EQ(engine->outputTray(), std::vector<std::uint32_t>{6});
}

TEST_F(ImageBlocks, AJamEndsTheBlockWithTheBackingAfterTheLastLineThatCame) {
  Sheet s = Sheet::testPattern(1);
  s.jamAtLine = 50;
  engine->loadFeeder({s});
  setWindow(WindowSpec{});
  ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, st::Good);
  ASSERT_EQ(host->run(readCdb(proto::read_type::ImageData, 32 * 200), {}, 32 * 200).status, st::Good);
  const auto ex = host->run(readCdb(proto::read_type::ImageData, 32 * 200), {}, 32 * 200);
  ASSERT_TRUE(ex.checkCondition());
  ASSERT_EQ(ex.data.size(), 32u * 200);
  for (std::uint32_t line = 32; line < 50; ++line)
    EXPECT_TRUE(pattern::lineMatches(std::span(ex.data).subspan((line - 32) * 200, 200), {1, Side::Front, line}));
  EXPECT_TRUE(allBytes(std::span(ex.data).subspan(18 * 200), 0xE6));
  EXPECT_EQ(senseCode(), code(proto::key::MediumError, proto::asc::PaperJam));
}

TEST_F(ImageBlocks, AFailedReadStillBringsItsWholeDataPhase) {
  // The host reads the asked length before the status: a refused READ brings zeros.
  const auto ex = host->run(readCdb(proto::read_type::ImageData, 5000), {}, 6000);
  ASSERT_TRUE(ex.checkCondition());
  EXPECT_EQ(ex.data, std::vector<std::uint8_t>(5000, 0));
  // A fault that cuts the data phase still cuts it.
  engine->injectFault(CommandFault::shortRead(proto::read_type::LampStatus, 1));
  EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 8), {}, 8).data.size(), 1u);
}

// A model with shorter records: the framing and the command set take their
// sizes and identity from the profile.
class OtherProfile : public EngineTest {
 protected:
  void SetUp() override {
    EngineConfig c = config();
    c.profile.name = "short records";
    c.profile.usb = {0x1234, 0x5678, 0x0200, 0x0409};
    c.profile.inquirySize = 96;
    c.profile.senseSize = 22;
    c.profile.windowDescriptorSize = 62;
    c.profile.inquiry.vendor = "OTHERCO";
    restart(c);
  }
};

TEST_F(OtherProfile, RecordsDescriptorAndWindowFollowTheProfile) {
  const DeviceDescriptor d = engine->descriptor();
  EXPECT_EQ(d.vendorId, 0x1234);
  EXPECT_EQ(d.productId, 0x5678);
  EXPECT_EQ(d.release, 0x0200);

  auto ex = host->run({proto::op::Inquiry, 0, 0, 0, 5, 0}, {}, 5);
  ASSERT_EQ(ex.data.size(), 5u);
  EXPECT_EQ(ex.data[4], 91);
  ex = host->run({proto::op::Inquiry, 0, 0, 0, 160, 0}, {}, 160);
  ASSERT_EQ(ex.data.size(), 160u);
  EXPECT_EQ(std::string(ex.data.begin() + 8, ex.data.begin() + 16), "OTHERCO ");
  EXPECT_TRUE(allBytes(std::span(ex.data).subspan(96), 0));

  ASSERT_TRUE(host->run({0xEE}).checkCondition());
  const auto s = host->sense(32);
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(s[7], 14);  // a 22-byte record
  EXPECT_EQ(s[12], 0x20);
  EXPECT_TRUE(allBytes(std::span(s).subspan(22), 0));

  // The descriptor length the window header must name is the profile's.
  const auto full = windowData(WindowSpec{});
  ASSERT_TRUE(host->run(setWindowCdb(79), full).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::ParameterListLength));
  std::vector<std::uint8_t> shorter(full.begin(), full.begin() + 70);
  shorter[7] = 62;
  ASSERT_EQ(host->run(setWindowCdb(70), shorter).status, st::Good);
  ASSERT_TRUE(engine->window().has_value());
  EXPECT_EQ(engine->window()->bytesPerLine, 200u);
}

}  // namespace
