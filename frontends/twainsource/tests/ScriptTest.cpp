// The data source's script reading, its container values as the trace writes them and
// the trace reader the tests of the bridge use.
#include <gtest/gtest.h>

#include <cstring>

#include "frontends/twainsource/SourceCaps.h"
#include "frontends/twainsource/SourceScript.h"
#include "frontends/twainsource/SourceTrace.h"
#include "frontends/twainsource/SyntheticPage.h"

namespace {

using namespace twain;
using namespace twainds;

// An empty script is valid input: nothing is listed in ignored and each field checked here keeps
// its default. The bad-line test further down leans on one of these, the width of 1700.
TEST(SourceScript, AMissingScriptMeansTheDefaults) {
  const SourceScript s = ParseScript("");
  EXPECT_EQ(s.origin, PageOrigin::DeviceCore);
  EXPECT_EQ(s.pages, 3u);
  EXPECT_FALSE(s.duplex);
  EXPECT_EQ(s.width, 1700u);
  EXPECT_EQ(s.length, 2200u);
  EXPECT_EQ(s.bitsPerPixel, 8u);
  EXPECT_EQ(s.units, (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s.feederEnabled, FeederEnabledAnswer::Enumeration);
  EXPECT_FALSE(s.xferReadyInline);
  EXPECT_FALSE(s.callbackInvoke);
  EXPECT_FALSE(s.postMessage);
  EXPECT_FALSE(s.xferDoneLate);
  EXPECT_TRUE(s.ignored.empty());
}

TEST(SourceScript, EveryDirectiveIsRead) {
  // Numbers may be decimal or hexadecimal (0x0A gives 10 pages), and a # starts a comment on a
  // line of its own or after a directive.
  const SourceScript s = ParseScript(
      "# a comment\n"
      "source synthetic   # trailing comment\n"
      "pages 0x0A\nduplex\nimage 100 200 24\n"
      "fail 1 1 6 cap=0x102 rc=1 cc=13 times=2\n"
      "fail 2 0x103 1 rc=3\n"
      "throw 1 3 0x401\nno-ds2\nrefuse-entrypoint\nunits 0,6\n"
      "cap 0x1111 7 8.5\ncap 0x1109 9 Bayer pattern\ncap-readback 0x100B 6 1\n"
      "feeder-enabled fixed\nxferready inline\ncallback invoke\npost-message\n"
      "fault 2 1 jam\nfault 3 0 cond=0x8002\nmemxfer-done-late\n");
  // The message is evaluated only when the expectation fails, so front() is called only on a list
  // that holds something.
  EXPECT_TRUE(s.ignored.empty()) << s.ignored.front();
  EXPECT_EQ(s.origin, PageOrigin::Synthetic);
  EXPECT_EQ(s.pages, 10u);
  EXPECT_TRUE(s.duplex);
  EXPECT_EQ(s.width, 100u);
  EXPECT_EQ(s.length, 200u);
  EXPECT_EQ(s.bitsPerPixel, 24u);
  // Failures keep the script's order, so fails[0] is the line with cap, cc and times and fails[1]
  // the one that gives only rc.
  ASSERT_EQ(s.fails.size(), 2u);
  EXPECT_EQ(s.fails[0].dg, 1u);
  EXPECT_EQ(s.fails[0].dat, 1);
  EXPECT_EQ(s.fails[0].msg, 6);
  EXPECT_EQ(s.fails[0].cap, std::optional<std::uint16_t>(0x102));
  EXPECT_EQ(s.fails[0].rc, 1);
  EXPECT_EQ(s.fails[0].cc, 13);
  EXPECT_EQ(s.fails[0].times, std::optional<std::uint32_t>(2));
  EXPECT_EQ(s.fails[1].rc, TWRC_CANCEL);
  EXPECT_EQ(s.fails[1].cc, TWCC_SUCCESS) << "a failure's condition is reported only when one is given or rc is 1";
  EXPECT_FALSE(s.fails[1].times.has_value());
  ASSERT_EQ(s.throws.size(), 1u);
  EXPECT_EQ(s.throws[0].msg, MSG_OPENDS);
  EXPECT_TRUE(s.noDs2);
  EXPECT_TRUE(s.refuseEntryPoint);
  EXPECT_EQ(s.units, (std::vector<std::uint16_t>{0, 6}));
  ASSERT_EQ(s.caps.count(0x1111), 1u);
  // The type number after the capability decides how the rest is read: type 7 turns 8.5 into a
  // fixed-point number, and a single value becomes a one-value container (con=5).
  EXPECT_EQ(s.caps.at(0x1111).describe(), "con=5 type=7 values=8.5");
  ASSERT_EQ(s.caps.count(0x1109), 1u);
  // A text value runs to the end of its line, so the space in it does not split it.
  EXPECT_EQ(s.caps.at(0x1109).describe(), "con=5 type=9 values=\"Bayer pattern\"");
  ASSERT_EQ(s.readbacks.count(0x100B), 1u);
  EXPECT_EQ(s.feederEnabled, FeederEnabledAnswer::Fixed);
  EXPECT_TRUE(s.xferReadyInline);
  EXPECT_TRUE(s.callbackInvoke);
  EXPECT_TRUE(s.postMessage);
  // A fault names its sheet, then its side. The word jam brings its own condition code, while
  // cond= gives the code directly and is kept as the general kind.
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].sheet, 2u);
  EXPECT_EQ(s.faults[0].side, 1u);
  EXPECT_EQ(s.faults[0].kind, FaultKind::Jam);
  EXPECT_EQ(s.faults[0].cc, TWCC_PAPERJAM);
  EXPECT_EQ(s.faults[1].kind, FaultKind::Condition);
  EXPECT_EQ(s.faults[1].cc, 0x8002);
  EXPECT_TRUE(s.xferDoneLate);
}

// The counterpart of the rc=3 line above: with rc=1 and no cc the condition becomes TWCC_BUMMER,
// where another rc leaves TWCC_SUCCESS.
TEST(SourceScript, AFailWithoutItsConditionReportsTheGeneralOne) {
  const SourceScript s = ParseScript("fail 1 3 0x401 rc=1\n");
  ASSERT_EQ(s.fails.size(), 1u);
  EXPECT_EQ(s.fails[0].cc, TWCC_BUMMER);
}

class BadScriptLine : public ::testing::TestWithParam<const char*> {};

TEST_P(BadScriptLine, IsIgnoredAndListed) {
  // The bad line comes second, so its entry in ignored must start with "2: ", the line's number
  // counted from 1.
  const SourceScript s = ParseScript(std::string("pages 2\n") + GetParam() + "\n");
  ASSERT_EQ(s.ignored.size(), 1u) << GetParam();
  EXPECT_EQ(s.ignored[0].substr(0, 3), "2: ");
  EXPECT_EQ(s.pages, 2u) << "the good line is kept";
  // A line is taken whole or not at all: "image 10 10 12" has a usable width, but its bad depth
  // must keep that 10 from replacing the default.
  EXPECT_EQ(s.width, 1700u);
}

// The cases cover unknown words, missing or surplus arguments, numbers out of range and values
// that do not fit their type, such as 70000 for the 16-bit type 4. Each must give exactly one
// entry in ignored.
INSTANTIATE_TEST_SUITE_P(Lines, BadScriptLine,
                         ::testing::Values("source scanner", "pages -1", "pages 10001", "image 0 10 8",
                                           "image 10 10 12", "image 65536 10 8", "fail 1 1 6", "fail 1 1 6 rc=x",
                                           "fail 1 1 6 rc=1 bogus=2", "throw 1 1", "units", "units 0,,1",
                                           "cap 0x1111 7 lots", "cap 0x1111 0x20 1", "cap 0x100B 4 70000",
                                           "feeder-enabled maybe", "xferready later", "callback never", "fault 1 2 jam",
                                           "fault 1 0 fire", "duplex now", "whatever"));

// The formatted text is held apart from the written one because reading normalises it: 0xff comes
// back as 255.
struct ItemCase {
  TW_UINT16 type;
  const char* written;
  const char* formatted;
};

class ItemText : public ::testing::TestWithParam<ItemCase> {};

TEST_P(ItemText, IsReadAndFormattedBack) {
  const ItemCase& c = GetParam();
  const auto bytes = ParseItem(c.type, c.written);
  ASSERT_TRUE(bytes.has_value()) << c.written;
  // An item takes the full size of its type however short its text is, so strings are padded to
  // their fixed length.
  EXPECT_EQ(bytes->size(), ContainerItemSize(c.type));
  EXPECT_EQ(FormatItem(c.type, bytes->data()), c.formatted);
}

// The fixed-point cases show four decimals at most: 1.33333 comes back as 1.3333 and 0.00001 as 0.
// In the quoted string only the outer quotes are dropped on reading; the backslash stays as text,
// so formatting escapes both it and the quote after it.
INSTANTIATE_TEST_SUITE_P(Types, ItemText,
                         ::testing::Values(ItemCase{TWTY_INT8, "-5", "-5"}, ItemCase{TWTY_INT16, "-1", "-1"},
                                           ItemCase{TWTY_INT32, "-2", "-2"}, ItemCase{TWTY_UINT8, "0xff", "255"},
                                           ItemCase{TWTY_UINT16, "65535", "65535"},
                                           ItemCase{TWTY_UINT32, "4000000000", "4000000000"},
                                           ItemCase{TWTY_BOOL, "1", "1"}, ItemCase{TWTY_FIX32, "8.5", "8.5"},
                                           ItemCase{TWTY_FIX32, "-0.25", "-0.25"}, ItemCase{TWTY_FIX32, "0.00001", "0"},
                                           ItemCase{TWTY_FIX32, "1.33333", "1.3333"},
                                           ItemCase{TWTY_FRAME, "0/0.5/8.5/11", "0/0.5/8.5/11"},
                                           ItemCase{TWTY_STR32, "\"a \\\"b\"", "\"a \\\\\\\"b\""},
                                           ItemCase{TWTY_STR255, "Halftone", "\"Halftone\""}));

// The numbers lie just outside their type's range. The 34 characters leave no room for a
// terminator in a TW_STR32, a frame needs four parts, and a handle cannot be read from text.
TEST(ItemText, ValuesOutsideTheTypeAreRefused) {
  EXPECT_FALSE(ParseItem(TWTY_UINT8, "256").has_value());
  EXPECT_FALSE(ParseItem(TWTY_INT16, "-32769").has_value());
  EXPECT_FALSE(ParseItem(TWTY_UINT16, "-1").has_value());
  EXPECT_FALSE(ParseItem(TWTY_STR32, std::string(34, 'x')).has_value());
  EXPECT_FALSE(ParseItem(TWTY_FRAME, "1/2/3").has_value());
  EXPECT_FALSE(ParseItem(TWTY_HANDLE, "1").has_value());
}

TEST(Containers, AreReadAsTheApplicationWroteThem) {
  const CapValue e = CapValue::enumeration(TWTY_UINT16, {3, 4, 5}, 2, 0);
  std::vector<std::uint8_t> record(e.recordSize());
  // The packed header takes 14 bytes: 2 for the item type and 4 each for the count, the current
  // index and the default index. Three 16-bit items bring the record to 20.
  EXPECT_EQ(record.size(), 14u + 3 * 2);
  e.writeRecord(record.data());
  std::string why;
  const auto back = ReadContainer(TWON_ENUMERATION, record.data(), &why);
  ASSERT_TRUE(back.has_value()) << why;
  EXPECT_EQ(back->numItems, 3u);
  EXPECT_EQ(back->currentIndex, 2u);
  // current() picks the item at currentIndex, here the third of 3, 4, 5.
  EXPECT_EQ(back->current().item(0), 5u);
  EXPECT_EQ(back->describe(), "con=4 type=4 values=3,4,5 current=2 default=0");
}

TEST(Containers, AFix32ItemLiesAsItsWholePartThenItsFraction) {
  // The whole part is rounded down and the fraction is added to it, so -8.5 is stored as -9 +
  // 0x8000/65536.
  const CapValue v = CapValue::one(TWTY_FIX32, static_cast<std::uint32_t>(Fix32Raw(Fix32FromDouble(-8.5))));
  std::vector<std::uint8_t> record(v.recordSize());
  v.writeRecord(record.data());
  TW_FIX32 item;
  // Copied out because the item follows a 2-byte type in a packed record and need not be aligned.
  std::memcpy(&item, record.data() + offsetof(TW_ONEVALUE, Item), sizeof item);
  EXPECT_EQ(item.Whole, -9);
  EXPECT_EQ(item.Frac, 0x8000);

  // The same layout as TW_RANGE, with its five values typed as TW_FIX32: minimum, maximum, step,
  // default and current. The current value is 33 + 0x8000/65536 = 33.5.
  struct {
    TW_UINT16 ItemType;
    TW_FIX32 Values[5];
  } __attribute__((packed)) range{TWTY_FIX32, {{-100, 0}, {100, 0}, {1, 0}, {0, 0}, {33, 0x8000}}};
  std::string why;
  const auto read = ReadContainer(TWON_RANGE, &range, &why);
  ASSERT_TRUE(read.has_value()) << why;
  EXPECT_EQ(read->range[4], static_cast<std::uint32_t>(Fix32Raw(Fix32FromDouble(33.5))));
  EXPECT_EQ(read->describe(), "con=6 type=7 values=-100,100,1,0,33.5");
  const auto text = ParseItem(TWTY_FIX32, "1.25");
  ASSERT_TRUE(text.has_value());
  std::memcpy(&item, text->data(), sizeof item);
  EXPECT_EQ(item.Whole, 1);
  EXPECT_EQ(item.Frac, 0x4000);
}

TEST(Containers, ABadIndexOrCountOrContainerIsRefused) {
  CapValue e = CapValue::enumeration(TWTY_UINT16, {3}, 0, 0);
  // Set after construction, so that the record holds one item but points at a second.
  e.currentIndex = 1;
  std::vector<std::uint8_t> record(e.recordSize());
  e.writeRecord(record.data());
  std::string why;
  EXPECT_FALSE(ReadContainer(TWON_ENUMERATION, record.data(), &why).has_value());
  TW_ARRAY big{};
  big.ItemType = TWTY_UINT16;
  // The block ends with the structure itself, so the count has to be refused before any item is
  // read.
  big.NumItems = kMostItems + 1;
  EXPECT_FALSE(ReadContainer(TWON_ARRAY, &big, &why).has_value());
  EXPECT_FALSE(ReadContainer(9, &big, &why).has_value());
  // A range needs numeric items; a text type has no place in its 32-bit values.
  TW_RANGE textRange{};
  textRange.ItemType = TWTY_STR32;
  EXPECT_FALSE(ReadContainer(TWON_RANGE, &textRange, &why).has_value());
}

TEST(Containers, AOneValueTextIsReadOnlyUpToItsTerminator) {
  // A block with room for the text and its terminator only, as a bridge may allocate.
  std::vector<std::uint8_t> record(2 + 6, 0);
  // Only the low byte of the little-endian item type is set; the high byte is already zero. The
  // block is 8 bytes long, so copying a full 34-byte TW_STR32 would read past its end.
  record[0] = TWTY_STR32;
  std::memcpy(record.data() + 2, "Bayer", 6);
  std::string why;
  const auto v = ReadContainer(TWON_ONEVALUE, record.data(), &why);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(FormatItem(TWTY_STR32, v->items.data()), "\"Bayer\"");
}

TEST(SourceTrace, LinesAreSplitIntoTheirFields) {
  const TraceRecord r =
      ParseTraceLine("0x0001 0x0003 0x0401 origin=7 app=\"RI4 va\\\"Z\" groups=0x20000003 -> rc=1 cc=11");
  EXPECT_FALSE(r.callback);
  EXPECT_TRUE(r.is(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS));
  EXPECT_EQ(r.field("origin"), "7");
  // Inside quotes a space does not end the field, and the escaped quote comes back without its
  // backslash.
  EXPECT_EQ(r.field("app"), "RI4 va\"Z");
  EXPECT_EQ(r.field("groups"), "0x20000003");
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.cc, 11);
  const TraceRecord c = ParseTraceLine("callback dat=0x0010 msg=0x0903 thread=other -> rc=0");
  EXPECT_TRUE(c.callback);
  EXPECT_EQ(c.dat, DAT_CALLBACK);
  EXPECT_EQ(c.msg, MSG_INVOKE_CALLBACK);
  EXPECT_EQ(c.field("thread"), "other");
  EXPECT_EQ(c.rc, 0);
  // A line that gives no condition code leaves cc at -1, which differs from a reported cc=0.
  EXPECT_EQ(c.cc, -1);
  const TraceRecord m = ParseTraceLine("0x0002 0x0103 0x0001 origin=7 length=64 written=16 rc=6 -> rc=6");
  EXPECT_EQ(m.field("rc"), "6") << "the detail before the answer keeps its own field";
  EXPECT_EQ(m.rc, 6);
}

TEST(SyntheticPage, BytesAndStridesAreAsDocumented) {
  EXPECT_EQ(SyntheticByte(1, 0, 0, 0), 29);
  // The arguments weigh 29, 101, 7 and 3: 58 + 101 + 21 + 12 = 192, with the sum cut to its low
  // byte.
  EXPECT_EQ(SyntheticByte(2, 1, 3, 4), (2 * 29 + 101 + 3 * 7 + 4 * 3) & 0xFF);
  // Rows are rounded up to whole bytes, then to a multiple of four: 1700 bits take 213 bytes,
  // padded to 216, and 37 pixels of 24 bits take 111, padded to 112.
  EXPECT_EQ(PaddedStride(1, 1700), 216u);
  EXPECT_EQ(PaddedStride(8, 37), 40u);
  EXPECT_EQ(PaddedStride(24, 37), 112u);
  EXPECT_EQ(PaddedStride(48, 1), 8u);
}

}  // namespace
