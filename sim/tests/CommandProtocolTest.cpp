// Unit commands, typed READ and SEND transfers, sense handling and the answers
// to bad command blocks, checked byte for byte on the pipes.
#include <gtest/gtest.h>

#include <string>

#include "EngineFixture.h"
#include "sim/WireBytes.h"

namespace {

using namespace sim;
using namespace simtest;
namespace st = sim::proto::status;

using CommandTest = EngineTest;

// Inquires twice, as a host does that doesn't yet know how long the record is: a first read of
// 0x60 bytes gives the header, whose length byte then sizes the second.
TEST_F(CommandTest, InquiryHonoursTheAllocationLength) {
  auto ex = host->run({proto::op::Inquiry, 0, 0, 0, 0x60, 0}, {}, 0x60);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 0x60u);
  EXPECT_EQ(ex.data[0], 0x06);
  // Byte 4 counts the bytes that follow it, so adding 5 gives the whole record: 155 + 5 = 160. The
  // cap keeps n within the one allocation byte it is cast to below, and the next check fails if
  // the engine announces less than 155.
  const std::size_t n = std::min<std::size_t>(ex.data[4] + 5, 160);
  EXPECT_EQ(n, 160u);
  ex = host->run({proto::op::Inquiry, 0, 0, 0, static_cast<std::uint8_t>(n), 0}, {}, n);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 160u);
  EXPECT_EQ(std::string(ex.data.begin() + 16, ex.data.begin() + 29), "Feedlark 5180");
  // The host may offer a larger buffer: the engine still sends only what was asked.
  ex = host->run({proto::op::Inquiry, 0, 0, 0, 36, 0}, {}, 160);
  EXPECT_EQ(ex.data.size(), 36u);
}

// Each pass raises a fresh error with an unknown opcode, because reading the sense in the pass
// before has used it up. The short record is the long one cut off, not a different layout.
TEST_F(CommandTest, RequestSenseGivesLongOrShortRecordOnceAfterACheckCondition) {
  for (std::uint8_t allocation : {std::uint8_t{32}, std::uint8_t{22}}) {
    auto ex = host->run({0xEE});
    ASSERT_TRUE(ex.checkCondition());
    const auto s = host->sense(allocation);
    ASSERT_EQ(s.size(), allocation);
    std::vector<std::uint8_t> expected(allocation, 0);
    // Fixed-format sense: 0x70 is a current error, byte 2 the key (5, illegal request) and byte 12
    // the ASC (0x20, invalid opcode). Byte 7 counts the bytes after itself, 8 + 24 = 32, and stays
    // 24 even when just 22 bytes are asked for.
    expected[0] = 0x70;
    expected[2] = 0x05;
    expected[7] = 24;
    expected[12] = 0x20;
    EXPECT_EQ(s, expected);
    // Reported once: the next REQUEST SENSE has no sense.
    const auto again = host->sense(allocation);
    EXPECT_EQ(again[2] & 0x0F, 0);
    EXPECT_EQ(again[12], 0);
  }
}

// A command that succeeds drops the pending sense, so a host must ask for it straight after the
// check condition or lose the reason.
TEST_F(CommandTest, AnyOtherCommandClearsTheSense) {
  ASSERT_TRUE(host->run({0xEE}).checkCondition());
  ASSERT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good);
  EXPECT_EQ(senseCode(), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

// These blocks go out through runUnpadded because run fills a block up to ten bytes, which would
// hide the wrong lengths. The six-byte block of zeros is refused here, though the same command
// padded to ten is TEST UNIT READY and succeeds.
TEST_F(CommandTest, BadCommandBlocksAnswerCheckConditionWithSense) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::size_t dataIn;
    std::array<std::uint8_t, 3> sense;
  };
  // Every refusal in this table has the key ILLEGAL REQUEST, so a case names just its additional
  // code.
  const auto illegal = [](proto::Asc a) { return code(proto::key::IllegalRequest, a); };
  const Case cases[] = {
      {"unknown opcode", {0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, illegal(proto::asc::InvalidOpcode)},
      {"short block", {0x00, 0, 0, 0, 0, 0}, 0, illegal(proto::asc::InvalidCdbField)},
      {"one byte", {0x12}, 0, illegal(proto::asc::InvalidCdbField)},
      {"long block", std::vector<std::uint8_t>(16, 0), 0, illegal(proto::asc::InvalidCdbField)},
      {"padding not zero", {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x55}, 0, illegal(proto::asc::InvalidCdbField)},
      {"inquiry vital data page", {0x12, 1, 0x80, 0, 0x60, 0, 0, 0, 0, 0}, 0x60, illegal(proto::asc::InvalidCdbField)},
      {"unit reset control 2", {0x00, 0, 0, 0, 0, 2, 0, 0, 0, 0}, 0, illegal(proto::asc::InvalidCdbField)},
      {"release control 7", {0x17, 0, 0, 0, 0, 7, 0, 0, 0, 0}, 0, illegal(proto::asc::InvalidCdbField)},
      {"unknown READ type", readCdb(0x42, 16), 16, illegal(proto::asc::InvalidCdbField)},
      {"image READ without SCAN", readCdb(proto::read_type::ImageData, 1000), 1000,
       illegal(proto::asc::CommandSequence)},
      {"SCAN without window", {0x1B, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}, 0, illegal(proto::asc::CommandSequence)},
      {"flash write", sendCdb(proto::send_type::Flash, 2, 0), 0, illegal(proto::asc::InvalidCdbField)},
  };
  for (const auto& c : cases) {
    const auto ex = host->runUnpadded(c.block, {}, c.dataIn);
    ASSERT_TRUE(ex.checkCondition()) << c.name;
    // The data phase a data-in block asked for still comes, all zeros, ahead of the status.
    EXPECT_EQ(ex.data, std::vector<std::uint8_t>(c.dataIn, 0)) << c.name;
    // The sense has to be read before the TEST UNIT READY below, which would clear it.
    EXPECT_EQ(senseCode(), c.sense) << c.name;
    // The engine answers the next command normally.
    EXPECT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good) << c.name;
  }
}

// Here the command blocks are well formed in length, and the refusal comes from the data phase:
// its size, its values, or a type or qualifier the engine doesn't accept.
TEST_F(CommandTest, BadDataOutPhasesAnswerCheckConditionWithSense) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> block;
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 3> sense;
  };
  const auto illegal = [](proto::Asc a) { return code(proto::key::IllegalRequest, a); };
  // In the first two cases the data sent differs from the length in the block (10 bytes against
  // 18, 2 against 1). In the SEND cases after them the two agree, so the refusal must come from
  // the rules for that type: a matrix of 16 bytes arrives whole but is not the nine 16-bit values,
  // 18 bytes, that the engine takes.
  const Case cases[] = {
      {"data shorter than the block says", sendCdb(proto::send_type::Matrix, 0x0D0A, 18), std::vector<std::uint8_t>(10),
       illegal(proto::asc::ParameterListLength)},
      {"data longer than the block says", sendCdb(proto::send_type::Lamp, 0, 1), std::vector<std::uint8_t>(2),
       illegal(proto::asc::ParameterListLength)},
      {"matrix of 16 bytes", sendCdb(proto::send_type::Matrix, 0x0D0A, 16), std::vector<std::uint8_t>(16),
       illegal(proto::asc::ParameterListLength)},
      {"gamma of 100 bytes", sendCdb(proto::send_type::Gamma, 0, 100), std::vector<std::uint8_t>(100),
       illegal(proto::asc::ParameterListLength)},
      {"gamma for a fourth colour", sendCdb(proto::send_type::Gamma, 3, 256), std::vector<std::uint8_t>(256),
       illegal(proto::asc::InvalidCdbField)},
      {"lamp value 5", sendCdb(proto::send_type::Lamp, 0, 1), {5}, illegal(proto::asc::ParameterValueInvalid)},
      {"indicator 10",
       sendCdb(proto::send_type::LedNumber, 0x0A0D, 8),
       {10, 0, 0, 0, 0, 0, 0, 0},
       illegal(proto::asc::ParameterValueInvalid)},
      {"NVRAM qualifier 5", sendCdb(proto::send_type::Nvram, 5, 128), std::vector<std::uint8_t>(128),
       illegal(proto::asc::InvalidCdbField)},
      {"truncation of 3 bytes",
       sendCdb(proto::send_type::TruncHead, 1, 3),
       {0, 0, 0},
       illegal(proto::asc::ParameterListLength)},
      {"zero in JPEG table", sendCdb(proto::send_type::JpegTables, 0x0A0D, 128), std::vector<std::uint8_t>(128),
       illegal(proto::asc::ParameterValueInvalid)},
      {"unknown SEND type", sendCdb(0x77, 0, 4), {1, 2, 3, 4}, illegal(proto::asc::InvalidCdbField)},
      {"window of 66 bytes", setWindowCdb(74), std::vector<std::uint8_t>(74), illegal(proto::asc::ParameterListLength)},
  };
  for (const auto& c : cases) {
    const auto ex = host->run(c.block, c.data);
    ASSERT_TRUE(ex.checkCondition()) << c.name;
    // As with bad blocks, the sense comes first and the good command second: the latter shows that
    // the refused data left nothing behind to be taken for the next command.
    EXPECT_EQ(senseCode(), c.sense) << c.name;
    EXPECT_EQ(host->run({proto::op::TestUnitReady}).status, st::Good) << c.name;
  }
}

// Sends one record of each type and looks at the engine's own state afterwards, so both the wire
// decoding and the place where the value lands are checked.
TEST_F(CommandTest, SendTypesReachTheEngine) {
  std::vector<std::uint8_t> matrix;
  // Nine big-endian pairs, 00 01 to 00 09, which decode to 1 to 9; swapped bytes would give 0x0100
  // for the first.
  for (std::uint8_t v = 1; v <= 9; ++v) matrix.insert(matrix.end(), {0, v});
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Matrix, 0x0D0A, 18), matrix).status, st::Good);
  EXPECT_EQ(engine->matrix(), (std::array<std::uint16_t, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  std::vector<std::uint8_t> gamma(512);
  // Bytes 2k and 2k+1 both hold k, so level k is k * 0x0101: level 1 is 0x0101 and level 255 is
  // 0xFFFF.
  for (std::size_t i = 0; i < gamma.size(); ++i) gamma[i] = static_cast<std::uint8_t>(i / 2);
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Gamma, 1, 512), gamma).status, st::Good);
  EXPECT_EQ(engine->gammaTable(1), gamma);
  // 512 bytes are 256 big-endian 16-bit levels, 256 bytes one level each.
  std::vector<std::uint16_t> levels = engine->gammaLevels(1);
  ASSERT_EQ(levels.size(), 256u);
  EXPECT_EQ(levels[0], 0x0000);
  EXPECT_EQ(levels[1], 0x0101);
  EXPECT_EQ(levels[255], 0xFFFF);
  // One-byte levels are kept as sent and not scaled to 16 bits: 0x40 stays 0x40, not 0x4040.
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Gamma, 2, 256), std::vector<std::uint8_t>(256, 0x40)).status, st::Good);
  EXPECT_EQ(engine->gammaLevels(2), std::vector<std::uint16_t>(256, 0x40));
  // Colour 0 got no table, and those sent for colours 1 and 2 must not show up in it.
  EXPECT_TRUE(engine->gammaLevels(0).empty());

  ASSERT_EQ(host->run(sendCdb(proto::send_type::TruncHead, 1, 2), std::vector<std::uint8_t>{0x02, 0x03}).status,
            st::Good);
  // The four-byte tail value is two big-endian words with the low word first: 02 03 is 0x0203 and
  // 00 01 is the high word, giving 0x00010203. The two-byte head value is the low word alone.
  ASSERT_EQ(
      host->run(sendCdb(proto::send_type::TruncTail, 1, 4), std::vector<std::uint8_t>{0x02, 0x03, 0x00, 0x01}).status,
      st::Good);
  EXPECT_EQ(engine->truncation(), (std::pair<std::uint32_t, std::uint32_t>{0x0203, 0x10203}));

  ASSERT_EQ(
      host->run(sendCdb(proto::send_type::LedNumber, 0x0A0D, 8), std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0})
          .status,
      st::Good);
  EXPECT_EQ(engine->indicator(), 3);

  // Filled with a nonzero value because the engine refuses a table that holds a zero.
  std::vector<std::uint8_t> tables(128, 7);
  ASSERT_EQ(host->run(sendCdb(proto::send_type::JpegTables, 0x0A0D, 128), tables).status, st::Good);
  EXPECT_EQ(engine->jpegTables()[127], 7);

  ASSERT_EQ(host->run(sendCdb(proto::send_type::PowerSavingTime, 0, 2), std::vector<std::uint8_t>{0x00, 0x1E}).status,
            st::Good);
  ASSERT_EQ(host->run(sendCdb(proto::send_type::PowerOffTime, 0, 2), std::vector<std::uint8_t>{0x00, 0xF0}).status,
            st::Good);
  // The times are big-endian minutes: 0x001E is 30 and 0x00F0 is 240. Both the running engine and
  // its NVRAM record must have them, since the record is what survives a restart.
  EXPECT_EQ(engine->powerSavingMinutes(), 30);
  EXPECT_EQ(engine->powerOffMinutes(), 240);
  EXPECT_EQ(engine->nvram().powerSavingTime, 30);
  EXPECT_EQ(engine->nvram().powerOffTime, 240);
}

TEST_F(CommandTest, SmallReadRecordsHaveTheirLayout) {
  // Lamp: off at power-on, on once switched.
  auto ex = host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1);
  EXPECT_EQ(ex.data, std::vector<std::uint8_t>{0});
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Lamp, 0, 1), std::vector<std::uint8_t>{1}).status, st::Good);
  ex = host->run(readCdb(proto::read_type::LampStatus, 1), {}, 1);
  EXPECT_EQ(ex.data, std::vector<std::uint8_t>{1});

  // Accessories: cable, pick-up sensor, cover.
  engine->loadFeederPattern(1);
  ex = host->run(readCdb(proto::read_type::AccessoriesStatus, 8), {}, 8);
  EXPECT_EQ(ex.data, (std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 0}));
  engine->setAdfCableConnected(false);
  engine->setCoverOpen(true);
  ex = host->run(readCdb(proto::read_type::AccessoriesStatus, 8), {}, 8);
  // The cable and cover bytes change while the pick-up sensor stays 1, as the sheet is still in
  // the feeder.
  EXPECT_EQ(ex.data, (std::vector<std::uint8_t>{0, 1, 1, 0, 0, 0, 0, 0}));

  // MEDIA CHECK: bit 0 while paper is in the feeder.
  ex = host->run({proto::op::MediaCheck, 0, 0, 0, 1, 0}, {}, 1);
  // The cover is still open and the cable still off at this point, and neither hides the paper.
  EXPECT_EQ(ex.data, std::vector<std::uint8_t>{0x01});
  engine->clearFeeder();
  ex = host->run({proto::op::MediaCheck, 0, 0, 0, 1, 0}, {}, 1);
  EXPECT_EQ(ex.data, std::vector<std::uint8_t>{0x00});

  ex = host->run(readCdb(proto::read_type::CalibrationFormat, 32), {}, 32);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 32u);
  EXPECT_EQ(wire::get16(ex.data, 0), 5100);
}

// Two reads in a row tell the latched press from lasting state: the first read takes the press, so
// its bytes are zero in the second, while byte 6 keeps showing indicator 4.
TEST_F(CommandTest, ButtonStatusLatchesThePressAndShowsTheIndicator) {
  ASSERT_EQ(
      host->run(sendCdb(proto::send_type::LedNumber, 0x0A0D, 8), std::vector<std::uint8_t>{4, 0, 0, 0, 0, 0, 0, 0})
          .status,
      st::Good);
  engine->pressButtons({1, 2}, true);
  auto ex = host->run(readCdb(proto::read_type::ButtonStatus, 16), {}, 16);
  EXPECT_EQ(ex.data, (std::vector<std::uint8_t>{0xC2, 1, 2, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ex = host->run(readCdb(proto::read_type::ButtonStatus, 16), {}, 16);
  EXPECT_EQ(ex.data, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Follows one record through read, two kinds of write and a restart, then starts a device with
// another serial number to show that the stored records are separate.
TEST_F(CommandTest, NvramIsReadBigEndianAndKeptPerDeviceAcrossRestarts) {
  auto ex = host->run(readCdb(proto::read_type::Nvram, 128), {}, 128);
  ASSERT_EQ(ex.status, st::Good);
  ASSERT_EQ(ex.data.size(), 128u);
  EXPECT_EQ(std::string(ex.data.begin() + 46, ex.data.begin() + 56), "FLSIM00001");
  EXPECT_EQ(wire::get16(ex.data, 70), 15);

  // Counter write (qualifier 0x12): counters only, factory data kept.
  auto rec = NvramRecord::fromWire([&] {
    std::array<std::uint8_t, 128> a{};
    // The size check above guards this copy: a longer reply would run past the 128-byte array.
    std::copy(ex.data.begin(), ex.data.end(), a.begin());
    return a;
  }());
  rec.jamCount = 0;
  rec.rollerCount = 77;
  // A host must not be able to change the serial number. The record keeps this value for both
  // writes below, so the check after the restart covers each qualifier.
  rec.serialNumber = "FORGED";
  const auto wireRec = rec.toWire();
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Nvram, 0x12, 128), wireRec).status, st::Good);
  // Settings write (qualifier 0): sleep time.
  rec.powerSavingTime = 45;
  ASSERT_EQ(host->run(sendCdb(proto::send_type::Nvram, 0, 128), rec.toWire()).status, st::Good);

  restart(config());  // another process, same device
  const auto after = engine->nvram();
  EXPECT_EQ(after.rollerCount, 77u);
  EXPECT_EQ(after.powerSavingTime, 45);
  EXPECT_EQ(after.serialNumber, "FLSIM00001");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "sim" / "FLSIM00001" / "nvram.bin"));

  auto other = config();
  // The serial number names the device's folder, so characters that could lead out of "sim" are
  // replaced one for one: the four in "/../" become four underscores, giving "OTHER____X".
  other.serialNumber = "OTHER/../X";
  restart(other);
  // A count of 0 rather than 77 shows that the new device did not pick up the first one's file.
  EXPECT_EQ(engine->nvram().rollerCount, 0u);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "sim" / "OTHER____X" / "nvram.bin"));
}

TEST_F(CommandTest, ZeroLengthTransfersHaveNoDataPhase) {
  EXPECT_EQ(host->run(readCdb(proto::read_type::Nvram, 0)).status, st::Good);
  EXPECT_EQ(host->run({proto::op::Inquiry, 0, 0, 0, 0, 0}).status, st::Good);
  // A SEND with length 0 has no data phase; a type with a fixed record refuses it.
  EXPECT_TRUE(host->run(sendCdb(proto::send_type::Lamp, 0, 0)).checkCondition());
  // Unlike the READ and INQUIRY above, where asking for nothing succeeds, a lamp SEND needs
  // exactly one byte, and zero is a wrong length.
  EXPECT_EQ(senseCode(), code(proto::key::IllegalRequest, proto::asc::ParameterListLength));
}

TEST_F(CommandTest, CommandLogRecordsWireBytes) {
  // Empties the log so that the exact count and the indexes below refer to these two commands.
  engine->clearCommandLog();
  host->run({proto::op::ReserveUnit});
  host->run(sendCdb(proto::send_type::Lamp, 0, 1), std::vector<std::uint8_t>{1});
  const auto log = engine->commandLog();
  ASSERT_EQ(log.size(), 2u);
  // The one-byte command was filled up with zeros to the ten bytes that the engine expects on the
  // wire.
  EXPECT_EQ(log[0].commandBlock, (std::vector<std::uint8_t>{0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // SEND has its type in byte 2 and a big-endian length in bytes 6 to 8, here 1.
  EXPECT_EQ(log[1].commandBlock, (std::vector<std::uint8_t>{0x2A, 0, 0xA0, 0, 0, 0, 0, 0, 1, 0}));
  EXPECT_EQ(log[1].dataOut, std::vector<std::uint8_t>{1});
  EXPECT_EQ(log[1].status, st::Good);
}

}  // namespace

namespace {

// Seeded garbage on the pipes: the engine must keep answering and stay sound.
TEST_F(CommandTest, RandomBlocksAndDataNeverUpsetTheEngine) {
  // Paper is loaded so that a random SCAN which happens to be valid has sheets to feed.
  engine->loadFeederPattern(50);
  std::uint32_t seed = 12345;
  auto next = [&] {
    // A linear congruential generator with a fixed seed, so a failure repeats exactly. Unsigned
    // arithmetic wraps by definition, and the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  const std::uint8_t opcodes[] = {0x00, 0x03, 0x08, 0x12, 0x16, 0x17, 0x1B, 0x24, 0x28, 0x2A, 0x31, 0x55};
  for (int round = 0; round < 3000; ++round) {
    // Every 17th round gets a length from 0 to 15, which may be empty or too long; the others get
    // the proper ten bytes, so that most blocks pass the length check.
    std::vector<std::uint8_t> block(round % 17 == 0 ? next() % 16 : 10);
    for (auto& b : block) b = next();
    // Opcodes come from a short list, as a fully random one would mostly end at the unknown-opcode
    // answer and exercise little else. An empty block has no byte to set.
    if (!block.empty()) block[0] = opcodes[next() % std::size(opcodes)];
    // Six-byte commands are refused when their padding isn't zero, so about half of the ten-byte
    // blocks get zeros there and can go further.
    if (block.size() == 10 && next() % 2) std::fill(block.begin() + 6, block.end(), 0);
    if (block.size() == 10) block[6] = 0;  // at most 64 KiB per transfer
    engine->bulkOut(block);
    // About a third of the rounds send data whether or not the block asked for it, and a block
    // that wants data may get none. The size is even, from 0 to 510 bytes.
    if (next() % 3 == 0) {
      std::vector<std::uint8_t> data(next() * 2);
      for (auto& b : data) b = next();
      engine->bulkOut(data);
    }
    // Larger than the longest transfer a block can ask for, 0xFFFF or 65535 bytes once byte 6 is
    // zero.
    std::vector<std::uint8_t> in(70000);
    // Takes whatever the engine has ready, without waiting, until it has no more or the pipe
    // fails. Unfinished transfers are left as they are and run into the next round.
    while (engine->bulkIn(in, std::chrono::milliseconds(0)).result == PipeResult::Ok) {
    }
  }
  // The last round may have left a pipe halted or a transfer half done, so both are reset before
  // ordinary commands are tried.
  engine->resetPipe(Pipe::BulkOut);
  engine->resetPipe(Pipe::BulkIn);
  // Whatever error the garbage left behind, REQUEST SENSE itself must succeed; the INQUIRY after
  // it shows that a normal data phase works again.
  EXPECT_EQ(host->run({proto::op::RequestSense, 0, 0, 0, 32, 0}, {}, 32).status, st::Good);
  const auto ex = host->run({proto::op::Inquiry, 0, 0, 0, 0x60, 0}, {}, 0x60);
  ASSERT_EQ(ex.status, st::Good);
  EXPECT_EQ(ex.data[0], 0x06);
}

}  // namespace
