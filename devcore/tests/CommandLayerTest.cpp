// The command layer against a scripted transport: sense data to status codes, the stored
// end-of-page numbers, the two-step INQUIRY with its cache, READ(10) and SEND(10) with
// their log lines, the gamma tables and SET WINDOW's data.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/os/ErrorCode.h"
#include "devcore/tests/LogFixture.h"
#include "devcore/tests/ScanPages.h"
#include "devcore/tests/ScriptedIo.h"
#include "devcore/transport/IoObject.h"
#include "platform/os/base/Format.h"

namespace devcoretest {
namespace {

using Bytes = std::vector<BYTE>;

// Builds fixed-format sense data, zero except for the bytes a test chooses. Byte 2 is passed whole
// because it holds flag bits above the sense key in its low four bits: 0x23 is flag 0x20 with key
// 3. Byte 7 counts the bytes that follow it, hence the size less 8.
std::array<BYTE, kSenseDataSize> Sense(BYTE responseCode, BYTE byte2, BYTE asc, BYTE ascq) {
  std::array<BYTE, kSenseDataSize> sense{};
  sense[0] = responseCode;
  sense[2] = byte2;
  sense[7] = kSenseDataSize - 8;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

class SenseTranslation : public LogTest {
 protected:
  // The tests here read the log back, so it has to be running, at a level high enough to let the
  // translation's lines through.
  void SetUp() override { StartLog(13); }
};

// Runs one sense block per row through the static translation and compares the status. The rows
// fall into four groups: known codes, unknown codes that give 123, sense keys that override the
// codes, and response codes that decide whether the block is read at all.
TEST_F(SenseTranslation, SenseDataGivesTheStatusOfItsCodesAndKey) {
  struct Row {
    BYTE responseCode, byte2, asc, ascq;
    DWORD status;
  };
  // Pairs of rows pin down what decides. With codes 80 01, key 3 gives 103 but key 2 gives 101.
  // With codes 3D 00, byte 2 of 0x05 gives 159 while 0x45 gives 158, so flag 0x40 matters there,
  // not just the key.
  const Row rows[] = {
      // The codes, with a sense key that keeps them (hardware or medium error).
      {0x70, 0x04, 0x00, 0x00, 0},
      {0x70, 0x04, 0x00, 0x06, 129},
      {0x70, 0x03, 0x15, 0x01, 10},
      {0x70, 0x03, 0x15, 0x02, 190},
      {0x70, 0x03, 0x15, 0x03, 191},
      {0x70, 0x03, 0x15, 0x04, 179},
      {0x70, 0x04, 0x1A, 0x00, 116},
      {0x70, 0x04, 0x20, 0x00, 116},
      {0x70, 0x04, 0x24, 0x00, 116},
      {0x70, 0x04, 0x26, 0x00, 116},
      {0x70, 0x04, 0x26, 0x01, 116},
      {0x70, 0x04, 0x26, 0x02, 116},
      {0x70, 0x04, 0x2C, 0x02, 116},
      {0x70, 0x04, 0x25, 0x00, 154},
      {0x70, 0x04, 0x29, 0x00, 154},
      {0x70, 0x04, 0x2F, 0x00, 154},
      {0x70, 0x04, 0x3D, 0x00, 154},
      {0x70, 0x04, 0x43, 0x00, 154},
      {0x70, 0x04, 0x44, 0x00, 154},
      {0x70, 0x04, 0x44, 0x03, 154},
      {0x70, 0x04, 0x47, 0x00, 154},
      {0x70, 0x04, 0x49, 0x00, 154},
      {0x70, 0x04, 0x44, 0x01, 192},
      {0x70, 0x04, 0x44, 0x02, 193},
      {0x70, 0x04, 0x60, 0x00, 178},
      {0x70, 0x04, 0x60, 0x01, 194},
      {0x70, 0x04, 0x60, 0x02, 195},
      {0x70, 0x04, 0x62, 0x00, 176},
      {0x70, 0x03, 0x80, 0x01, 103},
      {0x70, 0x03, 0x80, 0x02, 104},
      {0x70, 0x03, 0x80, 0x03, 105},
      {0x70, 0x23, 0x80, 0x04, 184},
      {0x70, 0x03, 0x80, 0x05, 187},
      {0x70, 0x03, 0x80, 0x06, 154},
      {0x70, 0x03, 0x80, 0x07, 154},
      {0x70, 0x03, 0x80, 0x08, 154},
      {0x70, 0x04, 0xA0, 0x01, 154},
      {0x70, 0x03, 0x80, 0x09, 2025},
      {0x70, 0x03, 0x80, 0x0D, 3201},
      {0x70, 0x03, 0x80, 0x10, 3204},
      {0x70, 0x03, 0x80, 0x14, 3208},
      {0x70, 0x03, 0x80, 0x15, 189},
      {0x70, 0x04, 0x81, 0x00, 200},
      {0x70, 0x04, 0x81, 0x01, 201},
      {0x70, 0x04, 0x81, 0x05, 205},
      {0x70, 0x04, 0x81, 0x08, 208},
      {0x70, 0x04, 0x90, 0x00, 162},
      // Codes the table does not know.
      {0x70, 0x03, 0x80, 0x0A, 123},
      {0x70, 0x03, 0x80, 0x0B, 123},
      {0x70, 0x03, 0x80, 0x0C, 123},
      {0x70, 0x03, 0x80, 0x16, 123},
      {0x70, 0x04, 0x81, 0x09, 123},
      {0x70, 0x04, 0x2C, 0x00, 123},
      {0x70, 0x04, 0x04, 0x01, 123},
      // The sense key decides over the table.
      {0x70, 0x02, 0x80, 0x01, 101},
      {0x70, 0x02, 0x00, 0x00, 101},
      {0x70, 0x22, 0x80, 0x04, 101},
      {0x70, 0x45, 0x3D, 0x00, 158},
      {0x70, 0x05, 0x3D, 0x00, 159},
      {0x70, 0x05, 0x24, 0x00, 159},
      {0x70, 0x25, 0x24, 0x00, 159},
      {0x70, 0x65, 0x24, 0x00, 159},
      {0x70, 0x0B, 0x47, 0x00, 159},
      {0x70, 0x4B, 0x47, 0x00, 159},
      {0x70, 0x06, 0x29, 0x00, 154},
      // Only fixed-format response codes (the valid bit aside) name a code.
      {0xF0, 0x03, 0x80, 0x01, 103},
      {0x7F, 0x03, 0x80, 0x01, 103},
      {0xFF, 0x02, 0x80, 0x01, 101},
      {0x71, 0x02, 0x80, 0x01, 0},
      {0x71, 0x03, 0x44, 0x00, 0},
      {0x72, 0x05, 0x24, 0x00, 0},
      {0x00, 0x03, 0x80, 0x01, 0},
  };
  for (const Row& row : rows) {
    // A failing row is named by its input bytes, since the rows carry no description of their own.
    SCOPED_TRACE(plat::format("response code 0x%02x, byte 2 0x%02x, ASC/ASCQ %02x %02x", row.responseCode, row.byte2,
                              row.asc, row.ascq));
    const auto sense = Sense(row.responseCode, row.byte2, row.asc, row.ascq);
    EXPECT_EQ(CIoObject::TranslateSenseData(sense.data()), row.status);
  }
}

TEST_F(SenseTranslation, ATranslationIsLogged) {
  const auto sense = Sense(0x70, 0x02, 0x80, 0x01);
  // Counts the lines already in the log, so that the comparison below sees just what the
  // translation adds after them.
  const std::size_t banner = Texts().size();
  ASSERT_EQ(CIoObject::TranslateSenseData(sense.data()), 101u);
  const std::vector<std::string> expected = {"=>IoObject::TranslateSenseData() ",
                                             "Sense data -- ASC&ASCQ=0x8001, SenseKey=2, Errorcode=101",
                                             "<=IoObject::TranslateSenseData()"};
  EXPECT_EQ(TextsAfter(banner), expected);
}

// The numbers live outside any one call: the transfer residue in gdwTransfer, the other three
// behind GetMultifeedInfo. The test stores them with one end of page, sends a different sense,
// then a second end of page, and looks at them after each step.
TEST_F(SenseTranslation, AnEndOfPageKeepsItsResidueAndMultifeedNumbersUntilTheNext) {
  // Flag 0x20 is set beside key 3, as in the table's row for status 184.
  auto sense = Sense(0x70, 0x23, 0x80, 0x04);
  const BYTE residue[] = {0x00, 0x01, 0x02, 0x03};
  const BYTE second[] = {0x0A, 0x0B, 0x0C};
  const BYTE third[] = {0x0D, 0x0E, 0x0F};
  const BYTE first[] = {0x11, 0x22, 0x33, 0x44};
  // The residue sits in bytes 3 to 6, high byte first, so 00 01 02 03 must read as 0x00010203.
  // Distinct byte values expose a swapped order or a wrong offset.
  std::memcpy(&sense[3], residue, sizeof residue);
  std::memcpy(&sense[22], second, sizeof second);
  std::memcpy(&sense[25], third, sizeof third);
  std::memcpy(&sense[28], first, sizeof first);
  // Cleared first, so the value checked below can only come from this translation and not from an
  // earlier test.
  gdwTransfer = 0;
  ASSERT_EQ(CIoObject::TranslateSenseData(sense.data()), 184u);
  DWORD a = 0, b = 0, c = 0;
  // The results don't come in the order of the bytes: the first is the four-byte number at 28, the
  // second and third are the three-byte numbers at 22 and 25.
  CIoObject::GetMultifeedInfo(a, b, c);
  EXPECT_EQ(gdwTransfer.load(), 0x00010203u);
  EXPECT_EQ(a, 0x11223344u);
  EXPECT_EQ(b, 0x0A0B0Cu);
  EXPECT_EQ(c, 0x0D0E0Fu);

  // Another sense leaves them.
  auto jam = Sense(0x70, 0x03, 0x80, 0x01);
  // Fills the same places with 0x77, so a translation that stored numbers for a jam as well would
  // change the values checked below. The ten bytes from 22 cover both three-byte numbers and the
  // four-byte one.
  std::memset(&jam[3], 0x77, 4);
  std::memset(&jam[22], 0x77, 10);
  ASSERT_EQ(CIoObject::TranslateSenseData(jam.data()), 103u);
  CIoObject::GetMultifeedInfo(a, b, c);
  EXPECT_EQ(gdwTransfer.load(), 0x00010203u);
  EXPECT_EQ(a, 0x11223344u);

  // The next end of page replaces them.
  const auto next = Sense(0x70, 0x23, 0x80, 0x04);
  // This end of page carries zeros in those fields, and zeros too must replace the old numbers.
  CIoObject::TranslateSenseData(next.data());
  CIoObject::GetMultifeedInfo(a, b, c);
  EXPECT_EQ(gdwTransfer.load(), 0u);
  EXPECT_EQ(a + b + c, 0u);
}

// ------------------------------------------------------------------ INQUIRY

class Inquiry : public ::testing::Test {
 protected:
  // Marks the cache with 0xEE, so the tests can tell bytes the command wrote from bytes it left
  // alone.
  void SetUp() override { std::memset(io.Cache(), 0xEE, kInquiryCacheSize); }
  // A whole answer whose additional length brings it to size bytes.
  static Bytes Answer(std::size_t size) {
    Bytes answer(size);
    // Each byte equals its own index, so the two halves of a field differ and a missed or doubled
    // swap shows up.
    for (std::size_t i = 0; i < size; ++i) answer[i] = static_cast<BYTE>(i);
    // Byte 4 counts the bytes after itself. For 167 bytes it holds 162, from which the command
    // layer works out 5 + 162 = 167 for its second request.
    answer[4] = static_cast<BYTE>(size - 5);
    return answer;
  }
  ScriptedIo io;
  BYTE buffer[kInquiryCacheSize + 8] = {};
};

// Five bytes are just the header that the two-step inquiry reads first, so a caller asking for no
// more gets it with a single command, and nothing is cached.
TEST_F(Inquiry, FiveBytesAreOneCommandAndLeaveTheCacheAlone) {
  io.answers = {{0x06, 0x00, 0x02, 0x02, 0x9B}};
  // The sixth byte must still be 0x55 afterwards, which proves that the copy stops at five.
  std::memset(buffer, 0x55, sizeof buffer);
  EXPECT_TRUE(io.InquiryCmd(buffer, 5, 0));
  ASSERT_EQ(io.calls.size(), 1u);
  EXPECT_EQ(io.calls[0].block, (Bytes{0x12, 0x00, 0x00, 0x00, 0x05, 0x00}));
  EXPECT_EQ(io.calls[0].readLength, 5u);
  EXPECT_EQ(io.calls[0].alignment, 1u);
  EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{0x06, 0x00, 0x02, 0x02, 0x9B, 0x55}));
  EXPECT_EQ(Bytes(io.Cache(), io.Cache() + kInquiryCacheSize), Bytes(kInquiryCacheSize, 0xEE));
}

TEST_F(Inquiry, TheWholeAnswerComesInHostOrderAndIsCached) {
  const Bytes answer = Answer(kInquiryCacheSize);
  // The script answers the two steps in turn: the header that gives the length, then the complete
  // data.
  io.answers = {Bytes(answer.begin(), answer.begin() + 5), answer};
  ASSERT_TRUE(io.InquiryCmd(buffer, kInquiryCacheSize, 0x01));
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[0].block, (Bytes{0x12, 0x01, 0x00, 0x00, 0x05, 0x00}));
  // The second request repeats the page byte and asks for 0xA7, that is 167 bytes, the length
  // derived from the header.
  EXPECT_EQ(io.calls[1].block, (Bytes{0x12, 0x01, 0x00, 0x00, 0xA7, 0x00}));
  EXPECT_EQ(io.calls[1].readLength, kInquiryCacheSize);
  Bytes expected = answer;
  for (const std::size_t at :
       {40, 42, 44, 46, 48, 75, 77, 79, 81, 83, 85, 87, 89, 131, 134, 136, 138, 140, 142, 144, 151}) {
    // The device sends these words high byte first. Bytes 40 and 41 are 0x28 and 0x29, so the
    // value is 0x2829 in host order. It is copied with memcpy because several offsets are odd.
    const WORD value = static_cast<WORD>((answer[at] << 8) | answer[at + 1]);
    std::memcpy(&expected[at], &value, 2);
  }
  EXPECT_EQ(Bytes(buffer, buffer + kInquiryCacheSize), expected);
  EXPECT_EQ(Bytes(io.Cache(), io.Cache() + kInquiryCacheSize), expected);
}

// The length asked for is the smaller of what the header promises (167) and what the caller's
// buffer holds (96).
TEST_F(Inquiry, AShorterBufferTakesAsMuchOfTheAnswerAsItHolds) {
  const Bytes answer = Answer(kInquiryCacheSize);
  io.answers = {Bytes(answer.begin(), answer.begin() + 5), Bytes(answer.begin(), answer.begin() + 96)};
  ASSERT_TRUE(io.InquiryCmd(buffer, 96, 0));
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[1].block[4], 96);
  // The fields inside the answer are turned, the cache takes the answer only.
  EXPECT_EQ(buffer[89], answer[90]);
  // The word at 89 covers bytes 89 and 90, so it still lies inside 96 bytes and has to be turned.
  EXPECT_EQ(buffer[90], answer[89]);
  EXPECT_EQ(Bytes(io.Cache(), io.Cache() + 96), Bytes(buffer, buffer + 96));
  // From byte 96 on the cache keeps its mark, since nothing arrived for those places.
  EXPECT_EQ(Bytes(io.Cache() + 96, io.Cache() + kInquiryCacheSize), Bytes(kInquiryCacheSize - 96, 0xEE));
}

TEST_F(Inquiry, TheSecondLengthIsAnEightBitSum) {
  io.answers = {{0x06, 0x00, 0x02, 0x02, 0xFD}, {0x06, 0x00}};
  io.InquiryCmd(buffer, kInquiryCacheSize, 0);
  ASSERT_EQ(io.calls.size(), 2u);
  EXPECT_EQ(io.calls[1].block[4], 2);  // 5 + 253 = 258, carried as 2
  EXPECT_EQ(io.calls[1].readLength, 2u);
}

// A failure in either step fails the whole inquiry. After a failed header there is no length to
// ask for, so the second command is not sent.
TEST_F(Inquiry, AFailedCommandIsTheResult) {
  io.results = {false};
  EXPECT_FALSE(io.InquiryCmd(buffer, kInquiryCacheSize, 0));
  EXPECT_EQ(io.calls.size(), 1u);

  // A fresh transport keeps the scripted results and the call count apart from the first half of
  // the test.
  ScriptedIo second;
  second.answers = {{0, 0, 0, 0, 20}};
  second.results = {true, false};
  EXPECT_FALSE(second.InquiryCmd(buffer, kInquiryCacheSize, 0));
  EXPECT_EQ(second.calls.size(), 2u);
}

// ------------------------------------------------------- READ(10) and SEND(10)

class DataCommands : public LogTest {
 protected:
  void SetUp() override { StartLog(13); }
  ScriptedIo io;
};

TEST_F(DataCommands, ReadTenCarriesEveryFieldAndTheCallersAlignment) {
  Bytes buffer(0x123456);
  ASSERT_TRUE(io.SetReadCmd(0x00, buffer.data(), 0x123456, 0x07, 0xABCD, 0x80, 0x03, 4800));
  ASSERT_EQ(io.calls.size(), 1u);
  // Byte 1 takes the LUN, byte 2 the data type and byte 3 the reserved value. The qualifier
  // follows in two bytes and the length in three, high byte first, then the control byte.
  EXPECT_EQ(io.calls[0].block, (Bytes{0x28, 0x03, 0x00, 0x07, 0xAB, 0xCD, 0x12, 0x34, 0x56, 0x80}));
  EXPECT_EQ(io.calls[0].readLength, 0x123456u);
  EXPECT_EQ(io.calls[0].writeLength, 0u);
  EXPECT_EQ(io.calls[0].alignment, 4800u);
  EXPECT_TRUE(
      Logged(plat::format("SetReadCmd in, dataType=0, pBuffer=%p, dataLen=1193046,Reserved=7,dtq=0xabcd, "
                          "CtrlLink=128, Lun=3, ByteAlign=4800",
                          static_cast<const void*>(buffer.data()))));
}

TEST_F(DataCommands, SendTenWritesTheBuffer) {
  Bytes data(300);
  // Neighbouring bytes differ, so data shifted by one place would not compare equal.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  ASSERT_TRUE(io.SetSendCmd(0x85, data.data(), 300, 0, 0x0012, 0, 0, 64));
  ASSERT_EQ(io.calls.size(), 1u);
  EXPECT_EQ(io.calls[0].block, (Bytes{0x2A, 0x00, 0x85, 0x00, 0x00, 0x12, 0x00, 0x01, 0x2C, 0x00}));
  EXPECT_EQ(io.calls[0].writeLength, 300u);
  EXPECT_EQ(io.calls[0].readLength, 0u);
  // The caller passes 64, yet the transport sees 1: for a SEND the alignment appears in the log
  // line but doesn't reach the transfer.
  EXPECT_EQ(io.calls[0].alignment, 1u);
  EXPECT_EQ(io.calls[0].dataOut, data);
  EXPECT_TRUE(
      Logged(plat::format("SetSendCmd in, dataType=133, pBuffer=%p, dataLen=300,Reserved=0,dtq=0x12, "
                          "CtrlLink=0, Lun=0, ByteAlign=64",
                          static_cast<const void*>(data.data()))));
}

// The block carries 24 bits of length: the longest goes out whole, one byte more would go
// out cut (2^24 as 0) and is refused with nothing sent.
TEST_F(DataCommands, ALengthBeyondTheBlocksTwentyFourBitsIsRefusedBeforeAnythingIsSent) {
  // One byte larger than 2^24, so the buffer really holds the longest length tried and the refusal
  // can only be about the block's field.
  Bytes longest(0x1000001);
  ASSERT_TRUE(io.SetReadCmd(0x00, longest.data(), 0xFFFFFF, 0, 0, 0, 0, 1));
  ASSERT_EQ(io.calls.size(), 1u);
  EXPECT_EQ(io.calls[0].block, (Bytes{0x28, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}));
  for (const DWORD length : {DWORD{0x1000000}, DWORD{0x1000001}}) {
    SCOPED_TRACE(length);
    io.calls.clear();
    // Cleared before each call, so the read and the send must each set the error themselves.
    gErrorCode = 0;
    EXPECT_FALSE(io.SetReadCmd(0x00, longest.data(), length, 0, 0, 0, 0, 1));
    EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
    gErrorCode = 0;
    EXPECT_FALSE(io.SetSendCmd(0x85, longest.data(), length, 0, 0, 0, 0, 1));
    EXPECT_EQ(gErrorCode.load(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(io.calls.empty());
  }
}

// Channel 0 sends three tables in turn with qualifiers 0, 1 and 2; channels 1 to 3 send one, with
// the qualifier one less than the channel.
TEST_F(DataCommands, GammaTablesGoOneAChannel) {
  Bytes table(3 * 256);
  // Fills the three tables with 1, 2 and 3, so the data sent shows which part of the buffer it
  // came from.
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<BYTE>(i / 256 + 1);
  struct Row {
    const char* what;
    BYTE channel;
    // The outcome of the commands in order. With nothing scripted they succeed.
    std::deque<bool> results;
    std::vector<WORD> qualifiers;  // the tables sent, by qualifier
    bool result;
  };
  const Row rows[] = {
      {"all three", 0, {}, {0, 1, 2}, true},
      {"all three, the second failing", 0, {true, false}, {0, 1}, false},
      {"red", 1, {}, {0}, true},
      {"blue", 3, {}, {2}, true},
      {"green failing", 2, {false}, {1}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedIo gamma;
    gamma.results = row.results;
    EXPECT_EQ(gamma.SendGammaCmd(table.data(), 256, row.channel), row.result);
    // The count also proves that a failure ends the series: when the second table fails, the third
    // is not sent.
    ASSERT_EQ(gamma.calls.size(), row.qualifiers.size());
    for (std::size_t i = 0; i < row.qualifiers.size(); ++i) {
      const WORD q = row.qualifiers[i];
      EXPECT_EQ(gamma.calls[i].block,
                (Bytes{0x2A, 0x00, 0x81, 0x00, 0x00, static_cast<BYTE>(q), 0x00, 0x01, 0x00, 0x00}));
      // Qualifier q must carry the table that starts at q * 256, which holds the value q + 1
      // throughout.
      EXPECT_EQ(gamma.calls[i].dataOut, Bytes(256, static_cast<BYTE>(q + 1)));
    }
  }
}

// --------------------------------------------------------------- SET WINDOW

TEST(SetWindow, TheWindowGoesBehindItsEightByteHeader) {
  ScriptedIo io;
  const ScanParam page = GrayPage();
  ASSERT_TRUE(io.SetWindowCmd(page, true));
  ASSERT_EQ(io.calls.size(), 1u);
  // The length 0x4F is 79: the 8 header bytes and the 71 bytes of the window.
  EXPECT_EQ(io.calls[0].block, (Bytes{0x24, 0, 0, 0, 0, 0, 0, 0, 0x4F, 0}));
  EXPECT_EQ(io.calls[0].writeLength, 79u);
  EXPECT_EQ(io.calls[0].alignment, 1u);
  BYTE descriptor[kWindowDescSize];
  // The expected window comes from the same conversion the command uses, so this test covers the
  // framing around the window and not the meaning of its fields.
  ASSERT_TRUE(io.ParamToWindowDescription(page, descriptor, true));
  // The header's last two bytes give the window's length, 0x0047 or 71, without the header itself.
  Bytes expected = {0, 0, 0, 0, 0, 0, 0x00, 0x47};
  expected.insert(expected.end(), descriptor, descriptor + kWindowDescSize);
  EXPECT_EQ(io.calls[0].dataOut, expected);
}

// The mode is refused while the window is being built, before the transport is touched: no call is
// recorded, and the error code tells the reason.
TEST(SetWindow, AScanModeWithoutAWindowSendsNothing) {
  for (const BYTE scanMode : {5, 12, 255}) {
    SCOPED_TRACE(scanMode);
    ScriptedIo io;
    ScanParam page = GrayPage();
    page.ScanMode = scanMode;
    gErrorCode = 0;
    EXPECT_FALSE(io.SetWindowCmd(page, false));
    EXPECT_TRUE(io.calls.empty());
    EXPECT_EQ(gErrorCode.load(), STATUS_NO_WINDOW_FORM);
  }
}

}  // namespace
}  // namespace devcoretest
