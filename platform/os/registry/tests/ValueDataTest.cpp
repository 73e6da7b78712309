#include <gtest/gtest.h>

#include "platform/os/registry/ValueData.h"

namespace {

using namespace plat::registry;

TEST(ValueData, StringsReadUpToTheirZero) {
  struct Case {
    std::vector<BYTE> bytes;
    std::u16string text;
  } cases[] = {
      {{'a', 0, 'b', 0, 0, 0}, u"ab"},
      {{'a', 0, 'b', 0}, u"ab"},             // stored without a terminator
      {{'a', 0, 0, 0, 'c', 0, 0, 0}, u"a"},  // stops at the first zero
      {{'a', 0, 'b'}, u"a"},                 // odd last byte ignored
      {{}, u""},
      {{0xE9, 0x00, 0x2D, 0x4E, 0, 0}, u"\u00e9\u4e2d"},
  };
  for (const auto& c : cases) EXPECT_EQ(stringFromBytes(c.bytes), c.text);
}

TEST(ValueData, MultiStringsRoundTrip) {
  struct Case {
    std::vector<std::u16string> list;
    std::vector<BYTE> bytes;
  } cases[] = {
      {{}, {0, 0}},
      {{u"a"}, {'a', 0, 0, 0, 0, 0}},
      {{u"a", u"bc"}, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(multiStringBytes(c.list), c.bytes);
    EXPECT_EQ(multiStringFromBytes(c.bytes), c.list);
  }
  EXPECT_EQ(multiStringBytes({u"a", u"", u"b"}), multiStringBytes({u"a", u"b"}));
  // Without the final zero, or with data after the end, the list still reads.
  EXPECT_EQ(multiStringFromBytes(std::vector<BYTE>{'a', 0, 0, 0, 'b', 0}), (std::vector<std::u16string>{u"a", u"b"}));
  EXPECT_EQ(multiStringFromBytes(std::vector<BYTE>{'a', 0, 0, 0, 0, 0, 'z', 0}), std::vector<std::u16string>{u"a"});
}

}  // namespace
