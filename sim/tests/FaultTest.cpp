// Each injectable fault must reach the host as the engine reports it: the
// status byte and the sense key, ASC and ASCQ of the following REQUEST SENSE.
#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

// Each test prepares the engine directly (sheets, faults, clock) and then talks to it only through
// the host's pipes. A failing command is followed by senseCode(), so what is compared is the
// reason the host would get.
class FaultTest : public EngineTest {
 protected:
  // The six bytes given here are padded with zeros to a 10-byte block by run().
  Exchange scan() { return host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}); }
  // n goes into the block and is also the length of the data phase, so the two always agree.
  Exchange readImage(std::uint32_t n) { return host->run(readCdb(proto::read_type::ImageData, n), {}, n); }
};

TEST_F(FaultTest, PaperJamStopsTheReadAndHoldsUntilCleared) {
  Sheet s = Sheet::testPattern(1);
  s.jamAtLine = 50;
  engine->loadFeeder({s, Sheet::testPattern(2)});
  setWindow(WindowSpec{});
  ASSERT_EQ(scan().status, st::Good);
  ASSERT_EQ(readImage(32 * 200).status, st::Good);
  ASSERT_TRUE(readImage(32 * 200).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::MediumError, proto::asc::PaperJam));
  EXPECT_EQ(engine->nvram().jamCount, 1u);
  // The sheet stays in the feeder path: status bits 4-5 = 0x20, and the unit
  // reports the jam until the user clears it.
  EXPECT_EQ(host->run({proto::op::MediaCheck, 0, 0, 0, 1, 0}, {}, 1).data, std::vector<std::uint8_t>{0x21});
  ASSERT_TRUE(host->run({proto::op::TestUnitReady}).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::MediumError, proto::asc::PaperJam));
  // The jam also refuses a new SCAN. Its sense is left unread here, and TEST UNIT READY must still
  // answer Good once the jam is cleared.
  ASSERT_TRUE(scan().checkCondition());
  engine->clearJam();
  EXPECT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good);
  EXPECT_EQ(scan().status, st::Good);
}

TEST_F(FaultTest, MultifeedIsReportedBySCANWhenDetectionIsOn) {
  for (const bool detection : {true, false}) {
    SCOPED_TRACE(detection ? "detection on" : "detection off");
    Sheet s = Sheet::testPattern(7);
    s.multifeed = true;
    // Both passes share one engine, so the feeder is emptied first and the pass scans just its own
    // double-fed sheet.
    engine->clearFeeder();
    engine->loadFeeder({s});
    WindowSpec spec;
    spec.mfdEnable = detection ? 0x10 : 0x00;
    setWindow(spec);
    const auto ex = scan();
    if (detection) {
      ASSERT_TRUE(ex.checkCondition());
      EXPECT_EQ(senseCode(), code(proto::key::MediumError, proto::asc::Multifeed));
      EXPECT_EQ(engine->nvram().multifeedCount, 1u);
    } else {
      // The same sheet scans normally when the window leaves detection off, so the window's
      // setting decides and not the sheet alone.
      EXPECT_EQ(ex.status, st::Good);
      host->run({proto::op::ReleaseUnit});
    }
  }
}

TEST_F(FaultTest, CoverOpenIsReportedByTestUnitReadyScanAndARunningRead) {
  engine->loadFeederPattern(2);
  setWindow(WindowSpec{});
  engine->setCoverOpen(true);
  ASSERT_TRUE(host->run({proto::op::TestUnitReady}).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::NotReady, proto::asc::CoverOpen));
  ASSERT_TRUE(scan().checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::NotReady, proto::asc::CoverOpen));
  engine->setCoverOpen(false);
  ASSERT_EQ(scan().status, st::Good);
  // Opened only after SCAN has succeeded, so that the read is the first command to meet the open
  // cover.
  engine->setCoverOpen(true);
  ASSERT_TRUE(readImage(200).checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::NotReady, proto::asc::CoverOpen));
}

TEST_F(FaultTest, EmptyFeederAndUnpluggedFeederCableRefuseToFeed) {
  setWindow(WindowSpec{});
  ASSERT_TRUE(scan().checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::NotReady, proto::asc::NoDocument));
  engine->loadFeederPattern(1);
  // A sheet is loaded now, yet the sense must equal that of an empty feeder. The accessories
  // status tells the host that the feeder is gone: its first byte reads 0.
  engine->setAdfCableConnected(false);
  ASSERT_TRUE(scan().checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::NotReady, proto::asc::NoDocument));
  EXPECT_EQ(host->run(readCdb(proto::read_type::AccessoriesStatus, 8), {}, 8).data[0], 0);
}

TEST_F(FaultTest, LampWarmsUpForItsTimeThenScans) {
  auto cfg = config();
  cfg.lampWarmup = std::chrono::seconds(3);
  restart(cfg);
  // Sheets and window are set after the restart, so that the engine with the 3 second warm-up has
  // them.
  engine->loadFeederPattern(1);
  setWindow(WindowSpec{});
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Lamp, 0, 1), std::vector<std::uint8_t>{1}).status, st::Good);
  // Lamp status as these tests read it: 0 out, 1 on, 2 warming up, 3 failed.
  EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1).data, std::vector<std::uint8_t>{2});
  ASSERT_TRUE(scan().checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::NotReady, proto::asc::BecomingReady));
  EXPECT_EQ(engine->feederCount(), 1u);  // nothing fed
  // The test's clock is moved by hand, so nothing waits. Exactly the warm-up time is enough: at 3
  // seconds the lamp already counts as ready.
  clock->advance(std::chrono::seconds(3));
  EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1).data, std::vector<std::uint8_t>{1});
  EXPECT_EQ(scan().status, st::Good);
}

TEST_F(FaultTest, ForcedWarmingFailedLampAndPowerSaving) {
  setWindow(WindowSpec{});
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Lamp, 0, 1), std::vector<std::uint8_t>{1}).status, st::Good);
  engine->setLampWarming(true);
  EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1).data, std::vector<std::uint8_t>{2});
  engine->setLampWarming(false);
  engine->setLampFailed(true);
  EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1).data, std::vector<std::uint8_t>{3});
  // No sheet is loaded, so an answer of LampFailure instead of NoDocument also shows that the lamp
  // is checked before the feeder.
  ASSERT_TRUE(scan().checkCondition());
  EXPECT_EQ(senseCode(), code(proto::key::HardwareError, proto::asc::LampFailure));
  engine->setLampFailed(false);
  // Idle for the power-saving time (15 minutes by default): the lamp goes out.
  EXPECT_TRUE(engine->lampOn());
  clock->advance(std::chrono::minutes(15));
  EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1).data, std::vector<std::uint8_t>{0});
}

TEST_F(FaultTest, InjectedAnswersHitTheChosenCommandOnly) {
  struct Case {
    const char* name;
    CommandFault fault;
    std::vector<std::uint8_t> block;
    std::size_t dataIn;
  };
  CommandFault nvramRead = CommandFault::checkCondition(proto::op::Read10, proto::key::HardwareError, {0x44, 0x03});
  // Narrows the fault to one data type. The lamp status read in the loop is a READ(10) too and
  // must neither fail nor use the fault up.
  nvramRead.dataType = proto::read_type::Nvram;
  CommandFault attention =
      CommandFault::checkCondition(proto::op::TestUnitReady, proto::key::UnitAttention, proto::asc::PowerOnReset);
  const Case cases[] = {
      {"unit attention on TEST UNIT READY", attention, {proto::op::TestUnitReady}, 0},
      {"NVRAM read failure", nvramRead, readCdb(proto::read_type::Nvram, 128), 128},
      {"check condition on INQUIRY",
       CommandFault::checkCondition(proto::op::Inquiry, proto::key::HardwareError, {0x44, 0x00}),
       {proto::op::Inquiry, 0, 0, 0, 0x60, 0},
       0x60},
  };
  for (const auto& c : cases) {
    // Each fault is spent within its own pass, so the next one starts with none pending.
    engine->injectFault(c.fault);
    // Another command passes untouched.
    EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1).status, st::Good) << c.name;
    const auto ex = host->run(c.block, {}, c.dataIn);
    ASSERT_TRUE(ex.checkCondition()) << c.name;
    EXPECT_EQ(senseCode(), code(c.fault.senseKey, c.fault.code)) << c.name;
    // Once only.
    EXPECT_EQ(host->run(c.block, {}, c.dataIn).status, st::Good) << c.name;
  }
}

TEST_F(FaultTest, SkipAndTimesChooseWhichOccurrencesFail) {
  CommandFault f =
      CommandFault::checkCondition(proto::op::TestUnitReady, proto::key::NotReady, proto::asc::BecomingReady);
  // Of the seven commands, numbers 0 and 1 pass, 2 to 4 fail, and 5 and 6 pass again. No sense is
  // fetched in between, so unread sense must not make a later command fail.
  f.skip = 2;
  f.times = 3;
  engine->injectFault(f);
  std::vector<bool> failed;
  for (int k = 0; k < 7; ++k) failed.push_back(host->run({proto::op::TestUnitReady}).checkCondition());
  EXPECT_EQ(failed, (std::vector<bool>{false, false, true, true, true, false, false}));
}

TEST_F(FaultTest, ShortReadCutsTheDataPhaseOfTheChosenTypeOnce) {
  engine->injectFault(CommandFault::shortRead(proto::read_type::Nvram, 40));
  // A read of another type comes first and must leave the fault waiting for the NVRAM read.
  EXPECT_EQ(host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1).data.size(), 1u);
  const auto whole = engine->nvram().toWire();
  const auto cut = host->run(readCdb(proto::read_type::Nvram, 128), {}, 128);
  // The status stays Good, so the host can notice the cut only by the length: 40 bytes arrive of
  // the 128 asked for.
  EXPECT_EQ(cut.status, st::Good);
  EXPECT_EQ(cut.data, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40));
  EXPECT_EQ(host->run(readCdb(proto::read_type::Nvram, 128), {}, 128).data.size(), 128u);
}

TEST_F(FaultTest, BusyStatusIsAnsweredWithoutSense) {
  engine->injectFault(CommandFault::of(CommandFault::Kind::Status, proto::op::ReserveUnit));
  const auto ex = host->run({proto::op::ReserveUnit});
  // Busy is not a check condition, so the status itself is compared, and key, ASC and ASCQ must
  // all be zero afterwards.
  EXPECT_EQ(ex.status, st::Busy);
  EXPECT_EQ(senseCode(), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

}  // namespace
