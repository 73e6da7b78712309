/*
 * Checks GUID parsing, printing, generation and ordering against one known value. That value is
 * parsed at compile time, so a wrong field there stops the build before any test runs. At run
 * time, text and value are converted both ways, and a refused text must leave the caller's GUID as
 * it was. Generated GUIDs go through the same conversions and then into containers that rely on
 * the hash and the order.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <unordered_set>

#include "platform/os/base/Guid.h"
#include "platform/os/base/Text.h"

namespace {

constexpr GUID kImaging = plat::guidConstant("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
static_assert(kImaging.Data1 == 0x6BDD1FC6 && kImaging.Data2 == 0x810F && kImaging.Data3 == 0x11D0);
// Data4 holds the last two groups in the order they are written: BE opens the fourth group and 2F
// closes the fifth.
static_assert(kImaging.Data4[0] == 0xBE && kImaging.Data4[7] == 0x2F);
static_assert(kImaging == plat::guidConstant("6bdd1fc6-810f-11d0-bec7-08002be2092f"));

TEST(Guid, TextForms) {
  EXPECT_EQ(plat::guidToString(kImaging), u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
  EXPECT_EQ(plat::guidToString(kImaging, false, false), u"6bdd1fc6-810f-11d0-bec7-08002be2092f");
  EXPECT_EQ(plat::guidToString(kImaging, true, false), u"{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  EXPECT_EQ(plat::guidToString(GUID{}), u"{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, ParseAcceptsBothFormsInEitherCase) {
  for (const char16_t* text : {u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", u"6bdd1fc6-810f-11d0-bec7-08002be2092f",
                               u"{6bdd1FC6-810f-11D0-bEc7-08002be2092F}"}) {
    GUID g{};
    EXPECT_TRUE(plat::parseGuid(text, g)) << plat::toUtf8(text);
    EXPECT_EQ(g, kImaging);
  }
}

TEST(Guid, ParseRejectsAnythingElse) {
  for (const char16_t* text : {
           u"",
           u"{}",
           u"6BDD1FC6-810F-11D0-BEC7-08002BE2092",     // short
           u"6BDD1FC6-810F-11D0-BEC7-08002BE2092F0",   // long
           u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F",   // open brace only
           u"6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",   // close brace only
           u"(6BDD1FC6-810F-11D0-BEC7-08002BE2092F)",  // other brackets
           u"6BDD1FC6-810F-11D0-BEC7-08002BE2092G",    // bad hex digit
           u"6BDD1FC6+810F-11D0-BEC7-08002BE2092F",    // bad separator
           u"6BDD1FC6810F-11D0-BEC7-08002BE2092F-",    // separator moved
           u"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F} ",
           u" 6BDD1FC6-810F-11D0-BEC7-08002BE2092F",
           u"0x6BDD1FC6-810F-11D0-BEC7-08002BE209",
       }) {
    // Starts from a value that is not zero, so a parser that clears its output before it refuses
    // the text is noticed.
    GUID g = kImaging;
    EXPECT_FALSE(plat::parseGuid(text, g)) << plat::toUtf8(text);
    EXPECT_EQ(g, kImaging) << "left unchanged on failure";
  }
}

TEST(Guid, NewGuidsAreVersionFourAndDistinct) {
  std::unordered_set<GUID> seen;
  std::set<GUID> ordered;
  for (int i = 0; i < 1000; ++i) {
    const GUID g = plat::newGuid();
    // The version is the top four bits of Data3. The variant is the top two bits of Data4[0],
    // which must be binary 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    GUID back{};
    ASSERT_TRUE(plat::parseGuid(plat::guidToString(g), back));
    EXPECT_EQ(back, g);
    // The two sets test different things: this one needs the hash and equality, the ordered one
    // operator<. Both must count all 1000 values as distinct.
    seen.insert(g);
    ordered.insert(g);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(ordered.size(), 1000u);
}

TEST(Guid, OrderComparesFieldsInTurn) {
  GUID a = kImaging, b = kImaging;
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
  // Raises the very last byte from 0x2F to 0x30, so the order must look as far as the end of
  // Data4.
  b.Data4[7]++;
  EXPECT_TRUE(a < b);
  EXPECT_NE(a, b);
  // Data1 is compared first, so a is now the greater although its last byte is still the smaller.
  a.Data1 = b.Data1 + 1;
  EXPECT_TRUE(b < a);
}

}  // namespace
