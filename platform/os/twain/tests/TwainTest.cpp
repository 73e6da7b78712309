// The TWAIN records have the byte layout of the 32-bit data source (2-byte packing),
// with the pointer-carrying ones grown only by their pointers in a 64-bit build; the
// TW_FIX32 conversions round and clamp as documented.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/os/twain/Twain.h"

namespace {

using namespace twain;

// Selects which expected column a table row is checked against. It is fixed by the pointer size of
// the build, so one build exercises only the 32-bit or only the 64-bit column; checking both takes
// two builds.
constexpr bool kIs32Bit = sizeof(void*) == 4;

// One row of the size table. The compiler fills in actual through sizeof, while size32 and size64
// are written by hand, so a changed record definition shows up as a mismatch instead of silently
// moving the expectation.
struct SizeCase {
  const char* name;
  std::size_t actual;
  std::size_t size32;
  std::size_t size64;
};

// Holds no state of its own; it only ties the test body to the table of rows below, which
// GoogleTest feeds in one at a time.
class TwainRecordSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TwainRecordSize, MatchesTheSourceLayoutOfThisBitness) {
  const SizeCase& c = GetParam();
  // The row's name is streamed so that a failure says which record is off, since the two compared
  // values are bare numbers.
  EXPECT_EQ(c.actual, kIs32Bit ? c.size32 : c.size64) << c.name;
}

// Takes the name and the size from the same token, so the two can't drift apart. The stringized
// type also becomes the test name, which is why it must be a plain identifier and appear only once
// in the table.
#define TW_SIZE(type, s32, s64) \
  SizeCase { #type, sizeof(type), s32, s64 }

// The numbers are sums of field sizes with no padding beyond 2-byte alignment. TW_IDENTITY is 4 +
// 42 + 2 + 2 + 4 + 3 * 34 = 156. TW_ENTRYPOINT is a 4-byte size field plus five pointers: 4 + 5 *
// 4 = 24, or 4 + 5 * 8 = 44. TW_EXTIMAGEINFO is 4 bytes plus one TW_INFO, so it grows by the 4
// bytes that TW_INFO grows.
INSTANTIATE_TEST_SUITE_P(Records, TwainRecordSize,
                         ::testing::Values(
                             // Pointer-free: the same in both bitnesses.
                             TW_SIZE(TW_FIX32, 4, 4), TW_SIZE(TW_VERSION, 42, 42), TW_SIZE(TW_IDENTITY, 156, 156),
                             TW_SIZE(TW_ONEVALUE, 6, 6), TW_SIZE(TW_ENUMERATION, 16, 16), TW_SIZE(TW_ARRAY, 8, 8),
                             TW_SIZE(TW_RANGE, 22, 22), TW_SIZE(TW_STATUS, 4, 4), TW_SIZE(TW_PENDINGXFERS, 6, 6),
                             TW_SIZE(TW_SETUPMEMXFER, 12, 12), TW_SIZE(TW_IMAGEINFO, 42, 42), TW_SIZE(TW_FRAME, 16, 16),
                             TW_SIZE(TW_IMAGELAYOUT, 28, 28), TW_SIZE(TW_ELEMENT8, 4, 4),
                             TW_SIZE(TW_GRAYRESPONSE, 4, 4), TW_SIZE(TW_RGBRESPONSE, 4, 4), TW_SIZE(TW_STR32, 34, 34),
                             TW_SIZE(TW_STR64, 66, 66), TW_SIZE(TW_STR128, 130, 130), TW_SIZE(TW_STR255, 256, 256),
                             // With a pointer or handle: 4 bytes more per pointer in a 64-bit build.
                             TW_SIZE(TW_CAPABILITY, 8, 12), TW_SIZE(TW_USERINTERFACE, 8, 12), TW_SIZE(TW_EVENT, 6, 10),
                             TW_SIZE(TW_MEMORY, 12, 16), TW_SIZE(TW_IMAGEMEMXFER, 38, 42), TW_SIZE(TW_CALLBACK, 10, 14),
                             TW_SIZE(TW_ENTRYPOINT, 24, 44), TW_SIZE(TW_INFO, 12, 16),
                             TW_SIZE(TW_EXTIMAGEINFO, 16, 20)),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// Offsets are checked as well as sizes because swapping two fields of equal size leaves sizeof
// unchanged but makes each read the other's bytes.
struct OffsetCase {
  const char* name;
  std::size_t actual;
  std::size_t offset32;
  std::size_t offset64;
};

class TwainFieldOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(TwainFieldOffset, MatchesTheSourceLayoutOfThisBitness) {
  const OffsetCase& c = GetParam();
  EXPECT_EQ(c.actual, kIs32Bit ? c.offset32 : c.offset64) << c.name;
}

// Adjacent string literals join into one name, so TW_FIX32 and Frac give "TW_FIX32_Frac". The
// underscore keeps it valid as a GoogleTest name, and each record and field pair may be listed
// only once.
#define TW_AT(type, field, o32, o64) \
  OffsetCase { #type "_" #field, offsetof(type, field), o32, o64 }

// An offset differs between the columns only when a pointer comes before the field. hContainer
// stays at 4 because the pointer is the last field, although TW_CAPABILITY itself grows; with
// natural alignment it would move to 8 in a 64-bit build. TWMessage follows a pointer and moves
// from 4 to 8. DSM_MemUnlock has four pointers before it: 4 + 4 * 4 = 20, or 4 + 4 * 8 = 36.
INSTANTIATE_TEST_SUITE_P(
    Records, TwainFieldOffset,
    ::testing::Values(
        TW_AT(TW_FIX32, Frac, 2, 2), TW_AT(TW_IDENTITY, Version, 4, 4), TW_AT(TW_IDENTITY, ProtocolMajor, 46, 46),
        TW_AT(TW_IDENTITY, ProtocolMinor, 48, 48), TW_AT(TW_IDENTITY, SupportedGroups, 50, 50),
        TW_AT(TW_IDENTITY, Manufacturer, 54, 54), TW_AT(TW_IDENTITY, ProductFamily, 88, 88),
        TW_AT(TW_IDENTITY, ProductName, 122, 122), TW_AT(TW_VERSION, Language, 4, 4), TW_AT(TW_VERSION, Country, 6, 6),
        TW_AT(TW_VERSION, Info, 8, 8), TW_AT(TW_ONEVALUE, Item, 2, 2), TW_AT(TW_ENUMERATION, NumItems, 2, 2),
        TW_AT(TW_ENUMERATION, CurrentIndex, 6, 6), TW_AT(TW_ENUMERATION, DefaultIndex, 10, 10),
        TW_AT(TW_ENUMERATION, ItemList, 14, 14), TW_AT(TW_ARRAY, NumItems, 2, 2), TW_AT(TW_ARRAY, ItemList, 6, 6),
        TW_AT(TW_RANGE, MinValue, 2, 2), TW_AT(TW_RANGE, MaxValue, 6, 6), TW_AT(TW_RANGE, StepSize, 10, 10),
        TW_AT(TW_RANGE, DefaultValue, 14, 14), TW_AT(TW_RANGE, CurrentValue, 18, 18), TW_AT(TW_STATUS, Data, 2, 2),
        TW_AT(TW_PENDINGXFERS, EOJ, 2, 2), TW_AT(TW_SETUPMEMXFER, MaxBufSize, 4, 4),
        TW_AT(TW_SETUPMEMXFER, Preferred, 8, 8), TW_AT(TW_IMAGEINFO, YResolution, 4, 4),
        TW_AT(TW_IMAGEINFO, ImageWidth, 8, 8), TW_AT(TW_IMAGEINFO, ImageLength, 12, 12),
        TW_AT(TW_IMAGEINFO, SamplesPerPixel, 16, 16), TW_AT(TW_IMAGEINFO, BitsPerSample, 18, 18),
        TW_AT(TW_IMAGEINFO, BitsPerPixel, 34, 34), TW_AT(TW_IMAGEINFO, Planar, 36, 36),
        TW_AT(TW_IMAGEINFO, PixelType, 38, 38), TW_AT(TW_IMAGEINFO, Compression, 40, 40), TW_AT(TW_FRAME, Top, 4, 4),
        TW_AT(TW_FRAME, Right, 8, 8), TW_AT(TW_FRAME, Bottom, 12, 12), TW_AT(TW_IMAGELAYOUT, DocumentNumber, 16, 16),
        TW_AT(TW_IMAGELAYOUT, PageNumber, 20, 20), TW_AT(TW_IMAGELAYOUT, FrameNumber, 24, 24),
        TW_AT(TW_ELEMENT8, Channel1, 1, 1), TW_AT(TW_ELEMENT8, Channel3, 3, 3), TW_AT(TW_CAPABILITY, ConType, 2, 2),
        TW_AT(TW_CAPABILITY, hContainer, 4, 4), TW_AT(TW_USERINTERFACE, ModalUI, 2, 2),
        TW_AT(TW_USERINTERFACE, hParent, 4, 4), TW_AT(TW_EVENT, TWMessage, 4, 8), TW_AT(TW_MEMORY, Length, 4, 4),
        TW_AT(TW_MEMORY, TheMem, 8, 8), TW_AT(TW_IMAGEMEMXFER, BytesPerRow, 2, 2),
        TW_AT(TW_IMAGEMEMXFER, Columns, 6, 6), TW_AT(TW_IMAGEMEMXFER, Rows, 10, 10),
        TW_AT(TW_IMAGEMEMXFER, XOffset, 14, 14), TW_AT(TW_IMAGEMEMXFER, YOffset, 18, 18),
        TW_AT(TW_IMAGEMEMXFER, BytesWritten, 22, 22), TW_AT(TW_IMAGEMEMXFER, Memory, 26, 26),
        TW_AT(TW_CALLBACK, RefCon, 4, 8), TW_AT(TW_CALLBACK, Message, 8, 12), TW_AT(TW_INFO, ItemType, 2, 2),
        TW_AT(TW_INFO, NumItems, 4, 4), TW_AT(TW_INFO, ReturnCode, 6, 6), TW_AT(TW_INFO, Item, 8, 8),
        TW_AT(TW_EXTIMAGEINFO, Info, 4, 4), TW_AT(TW_ENTRYPOINT, DSM_Entry, 4, 4),
        TW_AT(TW_ENTRYPOINT, DSM_MemAllocate, 8, 12), TW_AT(TW_ENTRYPOINT, DSM_MemFree, 12, 20),
        TW_AT(TW_ENTRYPOINT, DSM_MemLock, 16, 28), TW_AT(TW_ENTRYPOINT, DSM_MemUnlock, 20, 36)),
    [](const ::testing::TestParamInfo<OffsetCase>& info) { return std::string(info.param.name); });

// Little-endian writers for building records byte by byte, as the source lays them out.
void Put16(unsigned char* at, unsigned value) {
  // The cast keeps the low 8 bits, so 0x8000 is stored as 00 80 whatever the byte order of the
  // host.
  at[0] = static_cast<unsigned char>(value);
  at[1] = static_cast<unsigned char>(value >> 8);
}
// Writes the low half first, so 1700 (0x6A4) becomes A4 06 00 00. Where unsigned long is wider
// than 32 bits, the bits above 32 are dropped.
void Put32(unsigned char* at, unsigned long value) {
  Put16(at, static_cast<unsigned>(value & 0xFFFF));
  Put16(at + 2, static_cast<unsigned>(value >> 16));
}

TEST(TwainRecordBytes, AnIdentityWrittenByteByByteReadsBackFieldByField) {
  // Zero filling matters: bytes not written below stay zero.
  unsigned char bytes[156] = {};
  Put32(bytes + 0, 7);
  Put16(bytes + 4, 5);
  Put16(bytes + 6, 1);
  Put16(bytes + 8, TWLG_ENGLISH_USA);
  Put16(bytes + 10, TWCY_USA);
  // Version starts at 4 and its Info at 8 within it, hence 12. The length counts the terminating
  // zero, as do the string copies below.
  std::memcpy(bytes + 12, "5.1", 4);
  Put16(bytes + 46, 2);
  Put16(bytes + 48, 2);
  Put32(bytes + 50, DF_DS2 | DG_CONTROL | DG_IMAGE);
  std::memcpy(bytes + 54, "Maker", 6);
  std::memcpy(bytes + 88, "Family", 7);
  std::memcpy(bytes + 122, "Product", 8);
  // ProductName starts at 122, so this is its index 33. It lies beyond the terminator of
  // "Product", so the string comparison below is unaffected.
  bytes[155] = 'Z';  // the last byte of ProductName's field

  TW_IDENTITY identity;
  // Copying avoids reading the array through a pointer of another type. The length is that of the
  // array, so it relies on TW_IDENTITY also being 156 bytes, which the size table checks.
  std::memcpy(&identity, bytes, sizeof bytes);
  EXPECT_EQ(identity.Id, 7u);
  EXPECT_EQ(identity.Version.MajorNum, 5);
  EXPECT_EQ(identity.Version.MinorNum, 1);
  EXPECT_EQ(identity.Version.Language, TWLG_ENGLISH_USA);
  EXPECT_EQ(identity.Version.Country, TWCY_USA);
  EXPECT_STREQ(identity.Version.Info, "5.1");
  EXPECT_EQ(identity.ProtocolMajor, 2);
  EXPECT_EQ(identity.ProtocolMinor, 2);
  // SupportedGroups sits at offset 50. EXPECT_EQ takes its arguments by reference, and the unary
  // plus hands it a temporary instead of the packed field itself.
  EXPECT_EQ(+identity.SupportedGroups, DF_DS2 | DG_CONTROL | DG_IMAGE);  // copied out: not 4-byte aligned
  EXPECT_STREQ(identity.Manufacturer, "Maker");
  EXPECT_STREQ(identity.ProductFamily, "Family");
  EXPECT_STREQ(identity.ProductName, "Product");
  // Shows that the field really spans 34 characters and ends at the last byte of the record.
  EXPECT_EQ(identity.ProductName[33], 'Z');
}

TEST(TwainRecordBytes, AnImageInfoWrittenByteByByteReadsBackFieldByField) {
  unsigned char bytes[42] = {};
  // The whole part comes first, then the fraction in units of 1/65536: 0x8000 is 32768 / 65536 =
  // 0.5.
  Put16(bytes + 0, 200);  // XResolution 200.5
  Put16(bytes + 2, 0x8000);
  Put16(bytes + 4, 300);  // YResolution 300
  Put32(bytes + 8, 1700);
  Put32(bytes + 12, 2200);
  Put16(bytes + 16, 3);
  Put16(bytes + 18, 8);
  // BitsPerSample starts at 18 with 2 bytes per entry, so entry 7 is at 18 + 7 * 2 = 32. All bits
  // set must read back as -1, which shows that the entries are signed.
  Put16(bytes + 32, 0xFFFF);  // BitsPerSample[7] = -1
  Put16(bytes + 34, 24);
  Put16(bytes + 36, 1);
  Put16(bytes + 38, TWPT_RGB);
  Put16(bytes + 40, TWCP_JPEG);

  TW_IMAGEINFO info;
  std::memcpy(&info, bytes, sizeof bytes);
  EXPECT_DOUBLE_EQ(Fix32ToDouble(info.XResolution), 200.5);
  EXPECT_EQ(Fix32ToInt(info.YResolution), 300);
  EXPECT_EQ(info.ImageWidth, 1700);
  EXPECT_EQ(info.ImageLength, 2200);
  EXPECT_EQ(info.SamplesPerPixel, 3);
  EXPECT_EQ(info.BitsPerSample[0], 8);
  EXPECT_EQ(info.BitsPerSample[7], -1);
  EXPECT_EQ(info.BitsPerPixel, 24);
  EXPECT_EQ(info.Planar, TW_TRUE);
  EXPECT_EQ(info.PixelType, TWPT_RGB);
  EXPECT_EQ(info.Compression, TWCP_JPEG);
}

TEST(TwainRecordBytes, ContainerItemsFollowTheHeaderWithoutPadding) {
  // An enumeration of three TWTY_UINT16 items: 14 header bytes, then 2 bytes each.
  unsigned char block[14 + 3 * 2] = {};
  Put16(block + 0, TWTY_UINT16);
  Put32(block + 2, 3);
  // The current index is 2 and the default index 0, so mixing up the two fields would select a
  // different item.
  Put32(block + 6, 2);
  Put32(block + 10, 0);
  Put16(block + 14, TWUN_INCHES);
  Put16(block + 16, TWUN_PIXELS);
  Put16(block + 18, TWUN_CENTIMETERS);
  TW_ENUMERATION header;
  // Copies only the 14 header bytes. The whole struct is 16 bytes because of its ItemList member,
  // and the items are read from the block instead.
  std::memcpy(&header, block, offsetof(TW_ENUMERATION, ItemList));
  EXPECT_EQ(header.ItemType, TWTY_UINT16);
  EXPECT_EQ(+header.NumItems, 3u);  // copied out: the field is not 4-byte aligned
  EXPECT_EQ(+header.CurrentIndex, 2u);
  // The index counts from zero and is scaled by the item size: 14 + 2 * 2 = 18, where the third
  // unit was written. Any padding between header and items would make this land on the wrong
  // bytes.
  const std::size_t current = offsetof(TW_ENUMERATION, ItemList) + header.CurrentIndex * ItemSize(header.ItemType);
  TW_UINT16 value = 0;
  std::memcpy(&value, block + current, sizeof value);
  EXPECT_EQ(value, TWUN_CENTIMETERS);
}

// Pairs an item type code with the expected byte count; a size of 0 means that ItemSize gives no
// size for that type.
struct ItemSizeCase {
  TW_UINT16 type;
  std::size_t size;
};

class TwainItemSize : public ::testing::TestWithParam<ItemSizeCase> {};

TEST_P(TwainItemSize, IsTheBytesOfOneItemAndZeroForNonNumbers) {
  EXPECT_EQ(ItemSize(GetParam().type), GetParam().size) << "item type " << GetParam().type;
}

// Zero does not mean an empty item: a TW_FRAME takes 16 bytes, yet its type gives 0, as do strings
// and handles. The last two rows are codes outside the listed types and must give 0 too. Code that
// multiplies by this size has to handle zero first. With no name generator, GoogleTest numbers
// these cases.
INSTANTIATE_TEST_SUITE_P(Types, TwainItemSize,
                         ::testing::Values(ItemSizeCase{TWTY_INT8, 1}, ItemSizeCase{TWTY_UINT8, 1},
                                           ItemSizeCase{TWTY_INT16, 2}, ItemSizeCase{TWTY_UINT16, 2},
                                           ItemSizeCase{TWTY_BOOL, 2}, ItemSizeCase{TWTY_INT32, 4},
                                           ItemSizeCase{TWTY_UINT32, 4}, ItemSizeCase{TWTY_FIX32, 4},
                                           ItemSizeCase{TWTY_FRAME, 0}, ItemSizeCase{TWTY_STR32, 0},
                                           ItemSizeCase{TWTY_STR255, 0}, ItemSizeCase{TWTY_HANDLE, 0},
                                           ItemSizeCase{0x7FFF, 0}, ItemSizeCase{0xFFFF, 0}));

// --- TW_FIX32 conversions ----------------------------------------------------------

struct FromDoubleCase {
  // The expected halves mean whole + frac / 65536. The fraction is unsigned and always adds, so a
  // negative value has its whole part rounded down: -0.5 is -1 plus 0x8000 / 65536.
  double value;
  TW_INT16 whole;
  TW_UINT16 frac;
};

class TwainFix32FromDouble : public ::testing::TestWithParam<FromDoubleCase> {};

TEST_P(TwainFix32FromDouble, GivesTheNearestFixedPointValue) {
  const FromDoubleCase& c = GetParam();
  const TW_FIX32 fix = Fix32FromDouble(c.value);
  EXPECT_EQ(fix.Whole, c.whole) << c.value;
  EXPECT_EQ(fix.Frac, c.frac) << c.value;
}

// Worked example: -1.25 * 65536 = -81920 = -2 * 65536 + 49152, giving -2 and 0xC000. Ties go
// towards positive infinity, so -0.5 units becomes 0 and -1.5 units becomes -1, stored as -1 and
// 0xFFFF. Too large a value gives the highest pair, 32767 and 0xFFFF, not 32767 with no fraction.
// NaN, which has no order to clamp by, gives zero.
INSTANTIATE_TEST_SUITE_P(Values, TwainFix32FromDouble,
                         ::testing::Values(FromDoubleCase{0.0, 0, 0}, FromDoubleCase{1.0, 1, 0},
                                           FromDoubleCase{0.5, 0, 0x8000}, FromDoubleCase{5.5, 5, 0x8000},
                                           FromDoubleCase{-0.5, -1, 0x8000}, FromDoubleCase{-1.0, -1, 0},
                                           FromDoubleCase{-1.25, -2, 0xC000}, FromDoubleCase{1.0 / 65536, 0, 1},
                                           // 21.59 * 65536 = 1414922.24
                                           FromDoubleCase{21.59, 21, 1414922 - 21 * 65536},
                                           // Half of the last place rounds up, on both sides of zero.
                                           FromDoubleCase{0.5 / 65536, 0, 1}, FromDoubleCase{-0.5 / 65536, 0, 0},
                                           FromDoubleCase{-1.5 / 65536, -1, 0xFFFF},
                                           FromDoubleCase{32767.0 + 65535.0 / 65536, 32767, 0xFFFF},
                                           FromDoubleCase{-32768.0, -32768, 0},
                                           // Beyond the range: clamped, never wrapped.
                                           FromDoubleCase{32768.0, 32767, 0xFFFF}, FromDoubleCase{1e12, 32767, 0xFFFF},
                                           FromDoubleCase{-32769.0, -32768, 0}, FromDoubleCase{-1e12, -32768, 0},
                                           FromDoubleCase{std::numeric_limits<double>::infinity(), 32767, 0xFFFF},
                                           FromDoubleCase{-std::numeric_limits<double>::infinity(), -32768, 0},
                                           FromDoubleCase{std::numeric_limits<double>::quiet_NaN(), 0, 0}));

// asInt is 32 bits wide because rounding can leave the 16-bit range of the whole part.
struct ToNumberCase {
  TW_INT16 whole;
  TW_UINT16 frac;
  double asDouble;
  TW_INT32 asInt;
};

class TwainFix32ToNumber : public ::testing::TestWithParam<ToNumberCase> {};

TEST_P(TwainFix32ToNumber, ReadsTheValueExactlyAndRoundsHalvesUp) {
  const ToNumberCase& c = GetParam();
  // Brace initialization relies on Whole being declared before Frac.
  const TW_FIX32 fix{c.whole, c.frac};
  EXPECT_DOUBLE_EQ(Fix32ToDouble(fix), c.asDouble) << c.whole << ":" << c.frac;
  EXPECT_EQ(Fix32ToInt(fix), c.asInt) << c.whole << ":" << c.frac;
}

// A fraction of 0x8000 or more moves the result one above the whole part, for negative values too.
// So -2 with 0x8000 is -1.5 and gives -1, while -2 with 0x7FFF is just below -1.5 and stays -2.
// Rounding halves away from zero would fail the -0.5 and -1.5 rows.
INSTANTIATE_TEST_SUITE_P(Values, TwainFix32ToNumber,
                         ::testing::Values(ToNumberCase{0, 0, 0.0, 0}, ToNumberCase{1, 0, 1.0, 1},
                                           ToNumberCase{1, 0x8000, 1.5, 2},
                                           ToNumberCase{1, 0x7FFF, 1.0 + 32767.0 / 65536, 1},
                                           ToNumberCase{-1, 0x8000, -0.5, 0}, ToNumberCase{-2, 0x8000, -1.5, -1},
                                           ToNumberCase{-2, 0x7FFF, -2.0 + 32767.0 / 65536, -2},
                                           ToNumberCase{-1, 0, -1.0, -1}, ToNumberCase{-1000, 0, -1000.0, -1000},
                                           ToNumberCase{300, 0, 300.0, 300},
                                           // The top of the range rounds to 32768, beyond a 16-bit integer.
                                           ToNumberCase{32767, 0xFFFF, 32767.0 + 65535.0 / 65536, 32768},
                                           ToNumberCase{-32768, 0, -32768.0, -32768}));

// raw is the value as one signed count of 1/65536 units: raw = whole * 65536 + frac.
struct RawCase {
  TW_INT32 raw;
  TW_INT16 whole;
  TW_UINT16 frac;
};

class TwainFix32Raw : public ::testing::TestWithParam<RawCase> {};

TEST_P(TwainFix32Raw, SplitsAndJoinsTheSixteenBitHalves) {
  const RawCase& c = GetParam();
  const TW_FIX32 fix = Fix32FromRaw(c.raw);
  EXPECT_EQ(fix.Whole, c.whole) << c.raw;
  EXPECT_EQ(fix.Frac, c.frac) << c.raw;
  // Joining the halves again must restore the input, so the split loses no bits, not even the
  // sign.
  EXPECT_EQ(Fix32Raw(fix), c.raw);
}

// For -0x18000, -98304 = -2 * 65536 + 32768, hence -2 and 0x8000. The last two rows are the ends
// of the 32-bit range, where a careless shift or multiplication would overflow.
INSTANTIATE_TEST_SUITE_P(Values, TwainFix32Raw,
                         ::testing::Values(RawCase{0, 0, 0}, RawCase{65536, 1, 0}, RawCase{0x18000, 1, 0x8000},
                                           RawCase{-1, -1, 0xFFFF}, RawCase{-65536, -1, 0},
                                           RawCase{-0x18000, -2, 0x8000},
                                           RawCase{std::numeric_limits<TW_INT32>::max(), 32767, 0xFFFF},
                                           RawCase{std::numeric_limits<TW_INT32>::min(), -32768, 0}));

// The input is 64 bits wide so that the table can hold values well outside both the 16-bit and the
// 32-bit range.
struct FromIntCase {
  std::int64_t value;
  TW_INT16 whole;
};

class TwainFix32FromInt : public ::testing::TestWithParam<FromIntCase> {};

TEST_P(TwainFix32FromInt, HasNoFractionAndClampsToTheRange) {
  const TW_FIX32 fix = Fix32FromInt(GetParam().value);
  EXPECT_EQ(fix.Whole, GetParam().whole) << GetParam().value;
  // The fraction is zero for clamped values as well. Here 32768 gives exactly 32767, whereas
  // Fix32FromDouble gives 32767 and 0xFFFF for the same number.
  EXPECT_EQ(fix.Frac, 0) << GetParam().value;
}

// The out-of-range rows are chosen to expose truncation: 65536 + 5 would wrap to 5 in 16 bits, and
// -4294967296 would become 0 if it were cut to 32 bits before clamping.
INSTANTIATE_TEST_SUITE_P(Values, TwainFix32FromInt,
                         ::testing::Values(FromIntCase{0, 0}, FromIntCase{200, 200}, FromIntCase{-1000, -1000},
                                           FromIntCase{1000, 1000}, FromIntCase{32767, 32767},
                                           FromIntCase{-32768, -32768}, FromIntCase{32768, 32767},
                                           FromIntCase{65536 + 5, 32767}, FromIntCase{-32769, -32768},
                                           FromIntCase{-4294967296LL, -32768}));

// The trip can be exact because a double has 53 significant bits and the raw value only 32. The
// list samples small steps, sign changes, a mixed pattern and both ends of the range.
TEST(TwainFix32, EveryRepresentableValueSurvivesTheTripThroughDouble) {
  // The cast on the last value is needed because the elements of a braced list must share one
  // type, and 0x80000000u is unsigned.
  for (TW_INT32 raw :
       {0, 1, -1, 0x8000, -0x8000, 0x123456, -0x123456, 0x7FFFFFFF, static_cast<TW_INT32>(0x80000000u)}) {
    const TW_FIX32 fix = Fix32FromRaw(raw);
    EXPECT_EQ(Fix32Raw(Fix32FromDouble(Fix32ToDouble(fix))), raw) << raw;
  }
}

}  // namespace
