// The engine behind a SCSI host adapter: unpadded blocks, a long READ served in the
// pieces of repeated blocks with its status on the last, the sense cut to the adapter's
// length, and the command log with each request's data bytes.
#include <gtest/gtest.h>

#include <vector>

#include "EngineHost.h"
#include "sim/Fl5180Engine.h"
#include "testsupport/MachineRoot.h"

namespace simtest {
namespace {

using sim::DataDirection;

class ScsiFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::EngineConfig config;
    config.persistNvram = false;
    config.profile = sim::ModelProfile::z3ScsiModel();
    engine = std::make_unique<sim::Fl5180Engine>(config);
  }
  sim::ScsiExchange run(const std::vector<std::uint8_t>& cdb, DataDirection direction, std::uint32_t length,
                        std::span<const std::uint8_t> out = {}, std::size_t sense = 32) {
    return engine->scsiExecute(cdb, direction, length, out, sense);
  }
  // A flatbed page of the pattern under a gray window, scanning.
  void StartPage() {
    engine->placeOnFlatbed(sim::Sheet::testPattern(1));
    WindowSpec spec;
    spec.feeder = false;
    spec.width = 1200 * 8;
    spec.length = 1200 * 10;
    const auto data = windowData(spec);
    auto window = setWindowCdb(static_cast<std::uint32_t>(data.size()));
    ASSERT_EQ(run(window, DataDirection::Out, static_cast<std::uint32_t>(data.size()), data).status, 0);
    ASSERT_EQ(run({0x1B, 0, 0, 0, 0, 0}, DataDirection::None, 0).status, 0);
    pageBytes = bytesPerLine(spec) * linesPerSide(spec);
  }

  testsupport::TempMachineRoot root;
  std::unique_ptr<sim::Fl5180Engine> engine;
  std::uint32_t pageBytes = 0;
};

TEST_F(ScsiFramingTest, ALongReadComesInConsecutivePiecesWithItsStatusOnTheLast) {
  StartPage();
  ASSERT_GT(pageBytes, 100000u);
  const auto cdb = readCdb(0, 100000);
  const auto first = run(cdb, DataDirection::In, 62400);
  const auto second = run(cdb, DataDirection::In, 37600);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.transferred, 62400u);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.transferred, 37600u);
  // The pieces are the page's first 100000 bytes: the same as one whole read of a second
  // engine under the same window.
  std::vector<std::uint8_t> pieces = first.data;
  pieces.insert(pieces.end(), second.data.begin(), second.data.end());
  auto pieced = std::move(engine);
  SetUp();
  StartPage();
  const auto whole = run(cdb, DataDirection::In, 100000);
  EXPECT_EQ(pieces, whole.data);
  // The log shows each request with its data bytes.
  std::vector<std::uint32_t> logged;
  for (const auto& r : pieced->commandLog())
    if (r.commandBlock[0] == 0x28) logged.push_back(r.transferLength.value_or(0));
  EXPECT_EQ(logged, (std::vector<std::uint32_t>{62400, 37600}));
}

TEST_F(ScsiFramingTest, TheSenseIsCutToTheAdaptersLength) {
  // READ without a page: a check condition, its sense 22 bytes for an ASPI adapter.
  const auto answer = run(readCdb(0, 1000), DataDirection::In, 1000, {}, 22);
  EXPECT_EQ(answer.status, 2);
  ASSERT_EQ(answer.sense.size(), 22u);
  EXPECT_EQ(answer.sense[0] & 0x7F, 0x70);
  EXPECT_EQ(run(readCdb(0, 1000), DataDirection::In, 1000, {}, 32).sense.size(), 32u);
}

TEST_F(ScsiFramingTest, APaddedBlockIsRefused) {
  const auto answer = run({0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DataDirection::None, 0);
  EXPECT_EQ(answer.status, 2);
  EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, DataDirection::None, 0).status, 0);
}

}  // namespace
}  // namespace simtest
