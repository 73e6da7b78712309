// The USB face: stalled pipes and their reset, a command that is never
// answered, unplugging in the middle of a transfer, and the interrupt pipe's
// button reports with cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EngineFixture.h"

namespace {

using namespace sim;
using namespace simtest;
using namespace std::chrono_literals;
namespace st = sim::proto::status;

using PipesTest = EngineTest;

TEST_F(PipesTest, DescriptorNamesTheFeedlark5180) {
  const auto d = engine->descriptor();
  EXPECT_EQ(d.vendorId, 0x3E8B);
  EXPECT_EQ(d.productId, 0x5A17);
}

// Each round stalls just one of the two pipes, and a command has to fail whichever one it is. Both
// pipes are reset at the end, so the second round starts from a working engine.
TEST_F(PipesTest, StalledPipesFailUntilReset) {
  for (const Pipe pipe : {Pipe::BulkIn, Pipe::BulkOut}) {
    engine->stallPipe(pipe);
    auto ex = host->run({proto::op::TestUnitReady});
    EXPECT_EQ(ex.failure, PipeResult::Stalled);
    // The first failure does not clear the stall; a second command without a reset must fail the
    // same way.
    ex = host->run({proto::op::TestUnitReady});
    EXPECT_EQ(ex.failure, PipeResult::Stalled);
    ASSERT_TRUE(engine->resetPipe(Pipe::BulkIn));
    ASSERT_TRUE(engine->resetPipe(Pipe::BulkOut));
    EXPECT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good);
  }
}

TEST_F(PipesTest, ACommandCanStallTheDataInPipe) {
  // The fault is tied to the READ opcode and injected once. The same READ succeeds after the
  // resets, so a fault is used up by the command it hits.
  CommandFault f = CommandFault::of(CommandFault::Kind::StallBulkIn, proto::op::Read10);
  engine->injectFault(f);
  EXPECT_EQ(host->run(readCdb(proto::read_type::Nvram, 128), {}, 128).failure, PipeResult::Stalled);
  engine->resetPipe(Pipe::BulkIn);
  engine->resetPipe(Pipe::BulkOut);
  EXPECT_EQ(host->run(readCdb(proto::read_type::Nvram, 128), {}, 128).status, st::Good);
}

TEST_F(PipesTest, AnUnansweredCommandTimesOutAndThePipesRecoverAfterReset) {
  engine->injectFault(CommandFault::of(CommandFault::Kind::NoAnswer, proto::op::Inquiry));
  // Byte 4 of the INQUIRY command asks for 0x60 = 96 bytes, the length the host then expects. The
  // wait of 0 ms lets the missing answer show as a timeout without slowing the test.
  const auto ex = host->run({proto::op::Inquiry, 0, 0, 0, 0x60, 0}, {}, 0x60, 0ms);
  EXPECT_EQ(ex.failure, PipeResult::TimedOut);
  engine->resetPipe(Pipe::BulkIn);
  engine->resetPipe(Pipe::BulkOut);
  EXPECT_EQ(host->run({proto::op::Inquiry, 0, 0, 0, 0x60, 0}, {}, 0x60).status, st::Good);
}

TEST_F(PipesTest, ResetOfTheDataInPipeDropsAStaleAnswer) {
  // Ten zero bytes form a complete command, since opcode 0 is TEST UNIT READY in SCSI, so the
  // engine accepts them and has an answer ready.
  ASSERT_TRUE(engine->bulkOut(std::vector<std::uint8_t>(10, 0)).result == PipeResult::Ok);  // answer never read
  engine->resetPipe(Pipe::BulkIn);
  // If the reset left the old answer in the pipe, this INQUIRY would read it in place of its own
  // 96 bytes.
  const auto ex = host->run({proto::op::Inquiry, 0, 0, 0, 0x60, 0}, {}, 0x60);
  ASSERT_EQ(ex.status, st::Good);
  EXPECT_EQ(ex.data.size(), 0x60u);
}

TEST_F(PipesTest, ResetOfTheDataOutPipeAbandonsAHalfReceivedCommand) {
  // The command announces 79 bytes of window data. Until the reset, the engine is still in the
  // middle of this command, and the next one could be taken for the missing data.
  ASSERT_EQ(engine->bulkOut(setWindowCdb(79)).result, PipeResult::Ok);  // its data never comes
  engine->resetPipe(Pipe::BulkOut);
  EXPECT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good);
}

TEST_F(PipesTest, UnpluggingMidTransferFailsItAndEverythingAfter) {
  engine->loadFeederPattern(1);
  setWindow(WindowSpec{});
  ASSERT_EQ(host->run({proto::op::Scan, 0, 0, 0, 0, 0x80}).status, st::Good);
  ASSERT_EQ(host->run(readCdb(proto::read_type::ImageData, 6400), {}, 6400).status, st::Good);
  // The limit of 1000 bytes lies inside the next 6400-byte READ, so the cable goes in the middle
  // of a data phase. The host must report no data at all, not the part that came before the break.
  engine->unplugAfterBulkInBytes(1000);
  auto ex = host->run(readCdb(proto::read_type::ImageData, 6400), {}, 6400);
  EXPECT_EQ(ex.failure, PipeResult::Disconnected);
  EXPECT_TRUE(ex.data.empty());
  EXPECT_FALSE(engine->connected());
  EXPECT_EQ(host->run({proto::op::TestUnitReady}).failure, PipeResult::Disconnected);
  EXPECT_FALSE(engine->resetPipe(Pipe::BulkIn));
  std::array<std::uint8_t, 16> report{};
  EXPECT_EQ(engine->interruptIn(report).result, PipeResult::Disconnected);

  // Plugged in again: a fresh engine state (no window), the counters kept.
  engine->plug();
  EXPECT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good);
  EXPECT_FALSE(engine->window().has_value());
}

TEST_F(PipesTest, ButtonPressesArriveAsInterruptReports) {
  // The first report byte is 0x80 plus the number of buttons, with 0x40 added for a long press:
  // two buttons held long give 0x80 + 0x40 + 2 = 0xC2. The button numbers follow, and the rest of
  // the 16 bytes stay zero.
  struct Case {
    std::vector<std::uint8_t> buttons;
    bool longPress;
    std::array<std::uint8_t, 16> report;
  };
  const Case cases[] = {
      {{1}, false, {0x81, 1}},
      {{2}, true, {0xC1, 2}},
      {{1, 2}, true, {0xC2, 1, 2}},
  };
  for (const auto& c : cases) {
    // The press comes before the read, so the engine has to keep the report until it is fetched;
    // that is why a wait of 0 ms is enough.
    engine->pressButtons(c.buttons, c.longPress);
    std::array<std::uint8_t, 16> got{};
    const auto t = engine->interruptIn(got, 0ms);
    ASSERT_EQ(t.result, PipeResult::Ok);
    EXPECT_EQ(t.count, 16u);
    EXPECT_EQ(got, c.report);
  }
  // Each report is delivered once: after as many reads as presses, nothing is left and the read
  // times out.
  std::array<std::uint8_t, 16> none{};
  EXPECT_EQ(engine->interruptIn(none, 0ms).result, PipeResult::TimedOut);
}

TEST_F(PipesTest, AWaitingInterruptReadEndsOnAPressOrACancel) {
  std::array<std::uint8_t, 16> got{};
  Transfer t;
  // The press may come before or after this thread starts to wait, and both orders must work. The
  // main thread looks at t and got only after the join, so they need no lock.
  std::thread waiter([&] { t = engine->interruptIn(got); });
  engine->pressButton(2);
  waiter.join();
  EXPECT_EQ(t.result, PipeResult::Ok);
  EXPECT_EQ(got[1], 2);

  std::atomic<bool> done{false};
  std::thread cancelled([&] {
    t = engine->interruptIn(got);
    done = true;
  });
  // A cancel that comes before the wait starts does not end it: repeat until it does,
  // for at most 30 s; a wait that no cancel ends is then ended by a press so the thread joins.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    engine->cancel(Pipe::InterruptIn);
    std::this_thread::sleep_for(1ms);
  }
  if (!done) {
    // A non-fatal failure is needed here: leaving the test with the thread still joinable would
    // end the whole program through std::terminate.
    ADD_FAILURE() << "no cancel ended the interrupt read within 30 s";
    engine->pressButton(2);
  }
  cancelled.join();
  EXPECT_EQ(t.result, PipeResult::Cancelled);
}

}  // namespace
