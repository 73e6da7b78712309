// The tag-stream accessors and the status-block parser on bytes as a device might send
// them: whole entries only, elements and ranges within their data, sizes that would wrap.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "devcore/records/CommandBlocks.h"
#include "devcore/transport/KovrBlock.h"
#include "devcore/transport/TagStream.h"

namespace {

using Bytes = std::vector<BYTE>;

// Low byte first whatever the host's byte order: 0x00010203 is stored as 03 02 01 00.
void Put32(Bytes& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// Lays out an entry as tag, size and type, four bytes each, then the data, so data starts at byte
// 12. The size is the caller's claim and need not match the data, which lets a test build an entry
// that lies about its length.
Bytes Entry(DWORD tag, DWORD type, const Bytes& data, DWORD size) {
  Bytes b;
  Put32(b, tag);
  Put32(b, size);
  Put32(b, type);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// The truthful form: the size field is the data's real length.
Bytes Entry(DWORD tag, DWORD type, const Bytes& data) {
  return Entry(tag, type, data, static_cast<DWORD>(data.size()));
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(TagStream, FindsOnlyWholeEntriesAndStopsAtTheEnd) {
  Bytes stream = Join({Entry(1, 1, {'a', 'b'}), Entry(2, 4, {1, 0, 0, 0}), Entry(3, 2, {7})});
  const auto second = FindTag(stream.data(), stream.size(), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(GetTagValue(&*second), 1u);
  EXPECT_FALSE(FindTag(stream.data(), stream.size(), 9));
  // A null stream finds nothing even when its stated length is not zero.
  EXPECT_FALSE(FindTag(nullptr, 100, 1));
  // The third entry cut short: it is not found, the others still are.
  EXPECT_FALSE(FindTag(stream.data(), stream.size() - 1, 3));
  EXPECT_TRUE(FindTag(stream.data(), stream.size() - 1, 2));
  // The entries take 14, 16 and 13 bytes. One byte less leaves the third its whole 12-byte header
  // but no data.
  TagWalker walker(stream.data(), stream.size() - 1);
  int entries = 0;
  while (walker.Next()) ++entries;
  EXPECT_EQ(entries, 2);
  // Next ends the walk in the same way at a clean end and at a broken entry; Complete tells the
  // two apart.
  EXPECT_FALSE(walker.Complete());
}

TEST(TagStream, ADataSizeNearTheTopOfItsRangeDoesNotWrapPastTheEnd) {
  // Added to the 12 header bytes in 32 bits, 0xFFFFFFF4 gives 0 and 0xFFFFFFF8 gives 4, so a
  // bounds check on the wrapped sum would pass and the walk would stand still or land inside the
  // entry. 0x80000000 does not wrap but is negative as a signed number.
  for (const DWORD size : {0xFFFFFFFFu, 0xFFFFFFF4u, 0xFFFFFFF8u, 0x80000000u}) {
    Bytes stream = Join({Entry(1, 2, {5}, size), Entry(2, 2, {6})});
    // Tag 2 is intact, but it can be reached only by stepping over the entry whose size does not
    // fit.
    EXPECT_FALSE(FindTag(stream.data(), stream.size(), 2)) << size;
    EXPECT_FALSE(FindTag(stream.data(), stream.size(), 1)) << size;
    EXPECT_EQ(ParseTagStream(stream.data(), stream.size()), 0u) << size;
  }
}

TEST(TagStream, ScalarsNeedTheirWholeWidth) {
  Bytes stream = Join({Entry(1, 4, {1, 2}), Entry(2, 8, {0xFE, 0xFF, 0xFF, 0xFF}), Entry(3, 3, {0x34, 0x12})});
  // The entry is whole as a stream entry, so it is found; its two bytes are merely too few for
  // type 4, which reads as 0 and ignores a store.
  const auto shortEntry = FindTag(stream.data(), stream.size(), 1);
  EXPECT_EQ(GetTagValue(&*shortEntry), 0u);
  SetTagValue(&*shortEntry, 0xAABBCCDD);
  EXPECT_EQ(stream[12], 1);
  EXPECT_EQ(stream[13], 2);
  const auto negative = FindTag(stream.data(), stream.size(), 2);
  ASSERT_TRUE(negative);
  // Type 8 is signed: the four bytes 0xFFFFFFFE are sign-extended to 64 bits.
  EXPECT_EQ(GetTagValue(&*negative), static_cast<ULONGLONG>(-2));
  const auto word = FindTag(stream.data(), stream.size(), 3);
  EXPECT_EQ(GetTagValue(&*word), 0x1234u);
  // A store keeps only the low bytes that fit the type, here two.
  SetTagValue(&*word, 0x56789A);
  EXPECT_EQ(GetTagValue(&*word), 0x789Au);
  EXPECT_EQ(GetTagValue(nullptr), 0u);
}

TEST(TagStream, ArrayElementsLieWhollyWithinTheirData) {
  const BYTE words[] = {0x01, 0x00, 0x02, 0x00};
  ULONGLONG out = 0;
  EXPECT_TRUE(GetTagArrayValue(words, 103, 0, 4, out));
  EXPECT_EQ(out, 1u);
  EXPECT_TRUE(GetTagArrayValue(words, 103, 1, 4, out));
  EXPECT_EQ(out, 2u);
  // Element 2 would start at byte 4, exactly where the data ends.
  EXPECT_FALSE(GetTagArrayValue(words, 103, 2, 4, out));
  // Five bytes of 32-bit elements: the second would run three bytes past the data.
  const BYTE five[] = {1, 0, 0, 0, 9};
  EXPECT_TRUE(GetTagArrayValue(five, 104, 0, 5, out));
  EXPECT_FALSE(GetTagArrayValue(five, 104, 1, 5, out));
  // Rationals have elements but no value, and an end like every array.
  const BYTE rationals[16] = {};
  // A marker value, to show that the call succeeds without writing to out.
  out = 77;
  EXPECT_TRUE(GetTagArrayValue(rationals, 110, 1, 16, out));
  EXPECT_EQ(out, 77u);
  EXPECT_FALSE(GetTagArrayValue(rationals, 110, 2, 16, out));
  // Type 4 is a scalar, so even element 0 is refused.
  EXPECT_FALSE(GetTagArrayValue(words, 4, 0, 4, out));
  // Times two bytes an element, this index wraps to offset 0 in 32 bits and would pass for the
  // first element.
  EXPECT_FALSE(GetTagArrayValue(words, 103, 0x80000000u, 4, out));
}

TEST(TagStream, ArrayStoresStayWithinTheBoundAndTheData) {
  Bytes stream = Entry(1, 103, {0, 0, 0, 0});
  const auto entry = FindTag(stream.data(), stream.size(), 1);
  // Element 1 of 16 bits lies 2 bytes into the data, at stream byte 12 + 2 = 14, low byte first.
  EXPECT_TRUE(SetTagArrayValue(&*entry, 1, 4, 0x0302));
  EXPECT_EQ(stream[14], 2);
  EXPECT_EQ(stream[15], 3);
  EXPECT_FALSE(SetTagArrayValue(&*entry, 2, 4, 1));
  // A bound beyond the entry's data does not let a store out of it.
  EXPECT_FALSE(SetTagArrayValue(&*entry, 2, 100, 1));
  Bytes text = Entry(2, 1, {'a'});
  const auto textEntry = FindTag(text.data(), text.size(), 2);
  ASSERT_TRUE(textEntry);
  // A store into text reports success yet leaves the character as it was.
  EXPECT_TRUE(SetTagArrayValue(&*textEntry, 0, 1, 'b'));
  EXPECT_EQ(text.back(), 'a');
}

TEST(TagStream, RangesGiveTheirMaximumWhenWhole) {
  // Three 16-bit words: 75, 0x0258 = 600 and 25; the second is the maximum.
  const BYTE range[] = {75, 0, 0x58, 0x02, 25, 0};
  ULONGLONG out = 0;
  EXPECT_TRUE(GetTagRangeValue(range, 303, 6, out));
  EXPECT_EQ(out, 600u);
  // The maximum lies within the first four bytes, but a range cut short anywhere gives no value.
  EXPECT_FALSE(GetTagRangeValue(range, 303, 5, out));
  EXPECT_FALSE(GetTagRangeValue(range, 304, 6, out));
  EXPECT_FALSE(GetTagRangeValue(range, 103, 6, out));
}

TEST(TagStream, VocabularyNames) {
  EXPECT_STREQ(DeviceInfoTagName(22), "OpticalXRes");
  EXPECT_STREQ(DeviceInfoTagName(34), "DeviceInfo_DuplexTransferMode");
  // Number 26 lies between known tags, so gaps in the numbering must give the fallback name too.
  EXPECT_STREQ(DeviceInfoTagName(26), "Unknown DeviceInformation TAG!");
  EXPECT_EQ(NvramTagName(0x10001), "SerialNumber");
  EXPECT_EQ(NvramTagName(0x10017), "FirstScanDay");
  EXPECT_EQ(NvramTagName(0x10018), "FlatbedDensitiesR");
  EXPECT_EQ(NvramTagName(0x10023), "FlatbedPregammaSampleGray_STD");
  EXPECT_EQ(NvramTagName(0x10025), "MACaddress");
  EXPECT_EQ(NvramTagName(0x10044), "ADFdownPregammaSampleGray_STD");
  EXPECT_EQ(NvramTagName(0x1005C), "DUPLEXdownPregammaSampleGray_STD");
  EXPECT_EQ(NvramTagName(0x1005D), "Unknown NVRAM TAG");
}

TEST(KovrBlock, CommandBlockLayout) {
  BYTE bytes[kovr::kCommandBlockSize];
  kovr::Command{0x1050, 1, 8, 0x11223344}.ToBytes(bytes);
  EXPECT_EQ(std::memcmp(bytes, "#KOVR123", 8), 0);
  EXPECT_EQ(cdb::GetLittleEndian(bytes + 8, 8), 8u);
  EXPECT_EQ(cdb::GetLittleEndian(bytes + 16, 4), 0x11223344u);
  EXPECT_EQ(cdb::GetLittleEndian(bytes + 20, 2), 0x1050u);
  EXPECT_EQ(cdb::GetLittleEndian(bytes + 22, 2), 1u);
  for (std::size_t i = 24; i < sizeof bytes; ++i) EXPECT_EQ(bytes[i], 0) << i;
  kovr::Command back;
  ASSERT_TRUE(kovr::Command::FromBytes(bytes, sizeof bytes, back));
  EXPECT_EQ(back.code, 0x1050);
  EXPECT_TRUE(back.DeviceToHost());
  // Byte 40 belongs to the tail that must be zero; a single set byte there makes the block
  // invalid.
  bytes[40] = 1;
  EXPECT_FALSE(kovr::Command::FromBytes(bytes, sizeof bytes, back));
}

TEST(KovrBlock, StatusBlocksAreCheckedForIdentityAndCheckCode) {
  BYTE block[kovr::kStatusBlockSize];
  kovr::Status{3, 1000, 0xCAFE}.ToBytes(block);
  kovr::Status status;
  EXPECT_EQ(kovr::ParseStatusBlock(block, sizeof block, 0xCAFE, status), kovr::StatusCheck::Good);
  EXPECT_EQ(status.status, 3u);
  EXPECT_EQ(status.dataSize, 1000u);
  // The block is unchanged; only the expected code differs, as when a reply belongs to another
  // command.
  EXPECT_EQ(kovr::ParseStatusBlock(block, sizeof block, 0xBEEF, status), kovr::StatusCheck::BadCheckCode);
  EXPECT_EQ(kovr::ParseStatusBlock(block, 19, 0xCAFE, status), kovr::StatusCheck::Short);
  EXPECT_EQ(kovr::ParseStatusBlock(nullptr, 32, 0xCAFE, status), kovr::StatusCheck::Short);
  // Byte 3 is part of the identity. The check code still matches, so the identity alone decides
  // the result.
  block[3] = 'X';
  EXPECT_EQ(kovr::ParseStatusBlock(block, sizeof block, 0xCAFE, status), kovr::StatusCheck::BadIdentity);
}

// A status block is matched to its command by this code, so two commands in a row must not share
// one. Only neighbours are compared; a later repeat would pass.
TEST(KovrBlock, ConsecutiveCheckCodesDiffer) {
  DWORD last = kovr::NextCheckCode();
  for (int i = 0; i < 1000; ++i) {
    const DWORD next = kovr::NextCheckCode();
    EXPECT_NE(next, last);
    last = next;
  }
}

}  // namespace
