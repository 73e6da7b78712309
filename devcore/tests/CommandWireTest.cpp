// Every command of the command layer through the USB transport to a simulated Feedlark
// 5180: the blocks and data the engine received, byte for byte, and the INQUIRY cache
// filled from the engine's answer.
#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScriptedIo.h"
#include "devcore/tests/TransportFixture.h"
#include "devcore/tests/UsbTransportFixture.h"
#include "sim/InquiryData.h"

namespace devcoretest {
namespace {

// A command block the engine received and its data-out bytes.
class CommandWire : public BoundUsbTest {
 protected:
  // Reduces the engine's log to the block and the data-out bytes, in the order received, which is
  // the form the expected rows are written in.
  std::vector<Received> ReceivedCommands() const {
    std::vector<Received> received;
    for (const sim::CommandRecord& r : scanner->engine->commandLog()) received.push_back({r.commandBlock, r.dataOut});
    return received;
  }
};

void ExpectSame(const std::vector<Received>& actual, const std::vector<Received>& expected) {
  // A fatal check, because the loop below indexes both lists by the same number and would run past
  // the end of a shorter one. It leaves this helper only; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].block, expected[i].block) << "command " << i;
    EXPECT_EQ(actual[i].dataOut, expected[i].dataOut) << "data of command " << i;
  }
}

TEST_F(CommandWire, EveryCommandReachesTheEngineByteForByte) {
  BYTE buffer[kInquiryCacheSize] = {};
  Bytes gamma(3 * 256);
  // Gives the three tables separate value ranges: 0 to 63, 64 to 127 and 128 to 191. A table sent
  // under the wrong qualifier can't match by accident.
  for (std::size_t i = 0; i < gamma.size(); ++i) gamma[i] = static_cast<BYTE>((i / 256) * 0x40 + i % 64);
  const auto channel = [&](std::size_t k) {
    return Bytes(gamma.begin() + static_cast<std::ptrdiff_t>(k * 256),
                 gamma.begin() + static_cast<std::ptrdiff_t>(k * 256 + 256));
  };
  const ScanParam page = GrayPage();
  Bytes window = {0, 0, 0, 0, 0, 0, 0x00, 0x47};
  {
    // This transport is used for the conversion alone. It sends nothing, so the engine's log stays
    // free of it.
    ScriptedIo reference;
    BYTE descriptor[kWindowDescSize];
    // The flag is false here because the SET WINDOW row below passes false too; the two must agree
    // for the data to match.
    ASSERT_TRUE(reference.ParamToWindowDescription(page, descriptor, false));
    window.insert(window.end(), descriptor, descriptor + kWindowDescSize);
  }
  // The length 0x010203 has three different bytes, so the block shows whether they are placed in
  // the right order.
  Bytes nvramSettings(0x010203, 0x5A);

  struct Row {
    const char* what;
    // Held as a function so that the command runs inside the loop, after the log and the error
    // code have been cleared.
    std::function<bool()> command;
    bool result;
    std::vector<Received> received;
  };
  // The rows share one engine and run in order, with no reset of its state between them, so a row
  // inserted or moved may change what a later command meets. INQUIRY shows up as two commands,
  // header then whole answer, and a refused command is followed by REQUEST SENSE.
  const Row rows[] = {
      {"TEST UNIT READY", [&] { return io->TestUnitCmd(0); }, true, {{kTestUnitReadyBlock, {}}}},
      {"TEST UNIT READY with its control byte",
       [&] { return io->TestUnitCmd(1); },
       true,
       {{Block({0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), {}}}},
      {"INQUIRY",
       [&] { return io->InquiryCmd(buffer, kInquiryCacheSize, 0); },
       true,
       {{kInquiryHeaderBlock, {}}, {kInquiryWholeBlock, {}}}},
      {"MEDIA CHECK",
       [&] { return io->MediaCheckCmd(buffer, 0, 1); },
       true,
       {{Block({0x08, 0, 0, 0, 0x01, 0, 0, 0, 0, 0}), {}}}},
      {"RESERVE UNIT", [&] { return io->ReserveCmd(0); }, true, {{Block({0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}}}},
      {"SET WINDOW",
       [&] { return io->SetWindowCmd(page, false); },
       true,
       {{Block({0x24, 0, 0, 0, 0, 0, 0, 0, 0x4F, 0}), window}}},
      {"SEND of the three gamma tables",
       [&] { return io->SendGammaCmd(gamma.data(), 256, 0); },
       true,
       {{Block({0x2A, 0, 0x81, 0, 0, 0, 0, 0x01, 0, 0}), channel(0)},
        {Block({0x2A, 0, 0x81, 0, 0, 1, 0, 0x01, 0, 0}), channel(1)},
        {Block({0x2A, 0, 0x81, 0, 0, 2, 0, 0x01, 0, 0}), channel(2)}}},
      {"SEND of the blue gamma table",
       [&] { return io->SendGammaCmd(gamma.data(), 256, 3); },
       true,
       {{Block({0x2A, 0, 0x81, 0, 0, 2, 0, 0x01, 0, 0}), channel(2)}}},
      {"SCAN", [&] { return io->ScanCmd(true); }, true, {{Block({0x1B, 0, 0, 0, 0, 0x40, 0, 0, 0, 0}), {}}}},
      {"RELEASE UNIT", [&] { return io->ReleaseCmd(0); }, true, {{Block({0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}}}},
      {"SCAN without the flag",
       [&] { return io->ScanCmd(false); },
       true,
       {{Block({0x1B, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}), {}}}},
      {"RELEASE UNIT with its control byte",
       [&] { return io->ReleaseCmd(1); },
       true,
       {{Block({0x17, 0, 0, 0, 0, 0x01, 0, 0, 0, 0}), {}}}},
      {"READ(10) of the NVRAM",
       [&] { return io->SetReadCmd(0x69, buffer, 128, 0, 0x0A0D, 0, 0, 1); },
       true,
       {{kReadNvramBlock, {}}}},
      // The engine refuses the LUN with a check condition; the block is what counts.
      {"SEND(10) with every field set",
       [&] { return io->SetSendCmd(0x85, nvramSettings.data(), 0x010203, 0x07, 0x1234, 0x80, 0x03, 1); },
       false,
       {{Block({0x2A, 0x03, 0x85, 0x07, 0x12, 0x34, 0x01, 0x02, 0x03, 0x80}), nvramSettings},
        {kRequestSenseBlock, {}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    scanner->engine->clearCommandLog();
    gErrorCode = 0;
    EXPECT_EQ(row.command(), row.result);
    // A command that succeeds must leave the error code at 0; the one refused row must turn the
    // engine's sense data into STATUS_ILLEGAL_REQUEST.
    EXPECT_EQ(gErrorCode.load(), row.result ? 0u : STATUS_ILLEGAL_REQUEST);
    ExpectSame(ReceivedCommands(), row.received);
  }
}

TEST_F(CommandWire, TheInquiryCacheHoldsTheEnginesAnswerInHostOrder) {
  BYTE buffer[kInquiryCacheSize];
  ASSERT_TRUE(io->InquiryCmd(buffer, kInquiryCacheSize, 0));
  const auto record = MakersEngine().profile.inquiryRecord();
  // The engine's record and the cache may differ in length; no more than the shorter of the two
  // can be compared.
  const std::size_t answer = std::min(record.size(), kInquiryCacheSize);
  // Cache bytes beyond the answer are expected to be zero, the state they had before the inquiry.
  Bytes expected(kInquiryCacheSize, 0);
  std::copy_n(record.begin(), answer, expected.begin());
  for (const std::size_t at :
       {40, 42, 44, 46, 48, 75, 77, 79, 81, 83, 85, 87, 89, 131, 134, 136, 138, 140, 142, 144, 151})
    std::swap(expected[at], expected[at + 1]);
  EXPECT_EQ(Bytes(io->InquiryCache(), io->InquiryCache() + kInquiryCacheSize), expected);
  // Compares just the answered part, because the buffer was not initialised and its remaining
  // bytes have no defined value.
  EXPECT_EQ(Bytes(buffer, buffer + answer),
            Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(answer)));
}

TEST_F(CommandWire, AnInquiryOfFiveBytesIsOneCommand) {
  BYTE buffer[kInquiryCacheSize];
  ASSERT_TRUE(io->InquiryCmd(buffer, 5, 0));
  ExpectSame(ReceivedCommands(), {{kInquiryHeaderBlock, {}}});
  // The additional length counts from byte 5, so it is the engine's full inquiry size less 5.
  EXPECT_EQ(buffer[4], sim::proto::kInquirySize - 5);
  // The cache is still zero, so neither this short inquiry nor the set-up before it has filled the
  // cache.
  EXPECT_EQ(Bytes(io->InquiryCache(), io->InquiryCache() + kInquiryCacheSize), Bytes(kInquiryCacheSize, 0));
}

}  // namespace
}  // namespace devcoretest
