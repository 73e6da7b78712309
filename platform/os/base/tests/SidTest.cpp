// Security identifiers: the exact bytes of well-known SIDs, reading them back, their text,
// and the ones that cannot be built or read.
#include <gtest/gtest.h>

#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Sid.h"
#include "platform/os/base/Text.h"

namespace {

using Bytes = std::vector<BYTE>;

// Builds each SID from its numbers and compares bytes, fields and text with the table. The table's
// own bytes are then read back, so reading is checked against fixed data and not just against what
// build produced.
TEST(Sid, WellKnownSidsHaveTheirBinaryForm) {
  struct Case {
    const char* name;
    ULONGLONG authority;
    std::vector<DWORD> subAuthorities;
    Bytes bytes;
    const char16_t* text;
  };
  // The bytes are: revision 1, the sub-authority count, the authority in six bytes with the
  // highest first, then four bytes for each sub-authority with the lowest first. So 544, which is
  // 0x220, is stored as 0x20, 0x02, 0, 0. In the text the authority is decimal, but the one over
  // 32 bits is written as 0x and twelve hex digits.
  const Case cases[] = {
      {"Administrators alias",
       5,
       {32, 544},
       {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 0x02, 0, 0},
       u"S-1-5-32-544"},
      {"Users alias", 5, {32, 545}, {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x21, 0x02, 0, 0}, u"S-1-5-32-545"},
      {"Everyone", 1, {0}, {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, u"S-1-1-0"},
      {"Null authority, no sub-authority", 0, {}, {1, 0, 0, 0, 0, 0, 0, 0}, u"S-1-0"},
      {"large sub-authority",
       5,
       {21, 0xDEADBEEF},
       {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE},
       u"S-1-5-21-3735928559"},
      {"authority over 32 bits",
       0x010203040506ull,
       {7},
       {1, 1, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 7, 0, 0, 0},
       u"S-1-0x010203040506-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sid = plat::Sid::build(c.authority, c.subAuthorities);
    ASSERT_TRUE(sid.has_value());
    EXPECT_EQ(sid->bytes(), c.bytes);
    EXPECT_EQ(sid->authority(), c.authority);
    ASSERT_EQ(sid->subAuthorityCount(), c.subAuthorities.size());
    for (std::size_t i = 0; i < c.subAuthorities.size(); ++i) EXPECT_EQ(sid->subAuthority(i), c.subAuthorities[i]);
    // The index equal to the count is the first one out of range; it gives 0 instead of failing.
    EXPECT_EQ(sid->subAuthority(c.subAuthorities.size()), 0u) << "past the count";
    EXPECT_EQ(plat::toUtf8(sid->text()), plat::toUtf8(c.text));
    const auto read = plat::Sid::fromBytes(c.bytes);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, *sid);
  }
}

// Two limits hold: at most 15 sub-authorities, and an authority that fits in 48 bits. Each is
// tried one step too far, then both at their largest together.
TEST(Sid, SidsThatCannotBeBuiltAreRefused) {
  const std::vector<DWORD> sixteen(16, 1);
  const std::vector<DWORD> fifteen(15, 1);
  plat::setLastError(0);
  EXPECT_FALSE(plat::Sid::build(5, sixteen).has_value());
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  plat::setLastError(0);
  EXPECT_FALSE(plat::Sid::build(ULONGLONG{1} << 48, {1}).has_value());
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);
  const auto most = plat::Sid::build((ULONGLONG{1} << 48) - 1, fifteen);
  ASSERT_TRUE(most.has_value());
  // 8 header bytes and 15 sub-authorities of 4 bytes make 68.
  EXPECT_EQ(most->bytes().size(), 8u + 4 * 15);
}

TEST(Sid, MalformedBytesAreNoSid) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The length must be exactly 8 + 4 * count. A count of 2 needs 16 bytes but gets 12, and a count
  // of 1 needs 12 but gets 13; both are refused.
  const Case cases[] = {
      {"empty", {}},
      {"short header", {1, 0, 0, 0, 0, 0, 0}},
      {"revision 2", {2, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"count beyond the bytes", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0}},
      {"bytes beyond the count", {1, 1, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0}},
      {"sixteen sub-authorities",
       [] {
         Bytes b{1, 16, 0, 0, 0, 0, 0, 5};
         // 8 + 64 bytes is the right length for 16 sub-authorities, so only the limit of 15 can
         // refuse this one.
         b.resize(8 + 64);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    plat::setLastError(0);
    EXPECT_FALSE(plat::Sid::fromBytes(c.bytes).has_value()) << c.name;
    EXPECT_EQ(plat::lastError(), win_error::InvalidParameter) << c.name;
  }
}

// A default Sid can be asked for its parts: they come back as zeros and an empty text.
TEST(Sid, NoSidIsEmpty) {
  const plat::Sid none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.subAuthorityCount(), 0u);
  EXPECT_EQ(none.authority(), 0u);
  EXPECT_TRUE(none.text().empty());
}

TEST(Sid, TheProcessSidsAreWellFormed) {
  const auto user = plat::Sid::fromBytes(plat::currentUserSid());
  ASSERT_TRUE(user.has_value());
  // The user id is the last sub-authority: user 1000 gives S-1-22-1-1000.
  EXPECT_EQ(plat::toUtf8(user->text()), "S-1-22-1-" + std::to_string(plat::currentUserId()));
  const auto everyone = plat::Sid::fromBytes(plat::everyoneSid());
  ASSERT_TRUE(everyone.has_value());
  EXPECT_EQ(plat::toUtf8(everyone->text()), "S-1-1-0");
}

}  // namespace
