/*
 * Checks conversion between UTF-8 and UTF-16, the replacement of malformed input, and comparison
 * without regard to case.
 */
#include <gtest/gtest.h>

#include "platform/os/base/Text.h"

namespace {

TEST(Utf, RoundTripsEveryPlane) {
  // U+1F600 lies outside the first plane, so it takes two UTF-16 units and four UTF-8 bytes.
  const std::u16string wide = u"A\u00e9\u4e2d\U0001F600z";
  EXPECT_EQ(plat::toUtf16(plat::toUtf8(wide)), wide);
  EXPECT_EQ(plat::toUtf8(u"\u00e9"), "\xc3\xa9");
}

TEST(Utf, MalformedInputIsReplacedNotDropped) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\xff", u"\uFFFD"},         {"a\xc3", u"a\uFFFD"}, {"\xc0\x80", u"\uFFFD"},  // overlong NUL
      {"\xed\xa0\x80", u"\uFFFD"},                                                  // encoded surrogate
      {"\xe2\x82x", u"\uFFFDx"},  // truncated sequence keeps the next byte
  };
  for (const auto& c : cases) EXPECT_EQ(plat::toUtf16(c.in), c.out) << c.in;
  // A lone high surrogate has no UTF-8 form, so it becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(plat::toUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST(Utf, CaseInsensitiveCompare) {
  EXPECT_TRUE(plat::iequals(u"Software\\Merrowind", u"SOFTWARE\\merrowind"));
  EXPECT_TRUE(plat::iequals(u"\u00e9t\u00e9", u"\u00c9T\u00c9"));
  EXPECT_FALSE(plat::iequals(u"abc", u"abd"));
  EXPECT_FALSE(plat::iequals(u"abc", u"abcd"));
  EXPECT_EQ(plat::wideLength(nullptr), 0u);
  EXPECT_EQ(plat::wideLength(u"abc"), 3u);
}

}  // namespace
