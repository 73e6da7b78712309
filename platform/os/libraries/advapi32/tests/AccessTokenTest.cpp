// The machine's user kind as the security tokens show it: membership of the Administrators
// alias, the token's group list, the setting's texts, and the failures of the token calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/libraries/advapi32/AccessToken.h"
#include "platform/os/libraries/advapi32/UserKind.h"
#include "platform/os/libraries/kernel32/MachineSettings.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/ValueData.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::advapi32;
using plat::Sid;

// Puts a user kind into the machine settings key of a temporary root, then checks what newly
// opened tokens and membership checks report for it. The helpers reduce each query to one value,
// so a case compares the kind, the membership answer and the attributes of the Administrators
// alias. The setting has to be in place before a token is opened, because an open token does not
// follow later changes. Calls that are meant to fail run with the last error set to 0 first, so
// the code read afterwards comes from that call.
constexpr DWORD kAdministratorsRid = 544;

// GoogleTest constructs a new fixture object for each test, so every test gets its own root; cases
// looped over inside one test share it.
class AccessTokens : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot root;

  // Writes the setting's value as it is (any text, any type), as reg.exe could.
  static void writeSetting(DWORD type, const std::vector<BYTE>& bytes) {
    // ASSERT_EQ returns from the function it stands in, which is why both helpers return void. A
    // failure here is recorded, but the calling test keeps running.
    plat::registry::Key key;
    ASSERT_EQ(plat::registry::Key::create(plat::registry::Hive::LocalMachine, plat::kernel32::kMachineSettingsKey,
                                          plat::registry::KEY_ALL_ACCESS, key),
              0u);
    ASSERT_EQ(key.setValue(kUserKindValue, type, bytes.data(), static_cast<DWORD>(bytes.size())), 0u);
  }
  // Goes around setUserKind, which takes only a UserKind, so that texts such as "Root" or an empty
  // one can be stored too.
  static void writeSettingText(std::u16string_view text) {
    writeSetting(plat::registry::REG_SZ, plat::registry::stringBytes(text));
  }
};

bool effectiveTokenIsAdministrator() {
  // Starts as true so that an answer of false must have been written by the check.
  bool member = true;
  EXPECT_TRUE(checkTokenMembership(nullptr, administratorsAliasSid(), member));
  return member;
}

// Opens a new token at each call, so the list reflects the setting at that moment. It is returned
// by value and outlives the token.
std::vector<TokenGroup> processGroups() {
  AccessToken token;
  EXPECT_TRUE(openProcessToken(TOKEN_QUERY, token));
  std::vector<TokenGroup> groups;
  EXPECT_TRUE(token.groups(groups));
  return groups;
}

// An absent alias gives nothing, which is distinct from a listed alias whose attributes are 0.
std::optional<DWORD> administratorsAttributes(const std::vector<TokenGroup>& groups) {
  for (const auto& g : groups)
    if (g.sid == administratorsAliasSid()) return g.attributes;
  return std::nullopt;
}

// Without a usable setting the kind follows the account running the tests: user id 0 is an
// elevated administrator, any other id a standard user. Expectations use this so they hold under
// either account.
UserKind defaultKind() { return plat::currentUserId() == 0 ? UserKind::ElevatedAdministrator : UserKind::StandardUser; }

TEST_F(AccessTokens, TheAdministratorsAliasIsBuiltAsWindowsHasIt) {
  const Sid alias = administratorsAliasSid();
  // The sub-authorities are stored low byte first: 0x20, 0x02 is 0x0220 = 544, the last number of
  // the text form below.
  EXPECT_EQ(alias.bytes(), (std::vector<BYTE>{1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}));
  EXPECT_EQ(plat::toUtf8(alias.text()), "S-1-5-32-544");
  EXPECT_EQ(*Sid::build(plat::kNtSidAuthority, {32, kAdministratorsRid}), alias);
  EXPECT_EQ(plat::toUtf8(usersAliasSid().text()), "S-1-5-32-545");
}

// Each kind of user as the two administrator checks of a settings panel see it: the
// membership check of the effective token, and the Administrators alias anywhere in the
// process token's groups.
TEST_F(AccessTokens, EachUserKindAnswersTheMembershipAndGroupQueries) {
  constexpr DWORD kEnabledOwner = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED | SE_GROUP_OWNER;
  struct Case {
    const char* name;
    std::optional<std::u16string> setting;  // nothing: no setting
    UserKind kind;
    // Separate from the attributes because a deny-only alias is listed in the token and still does
    // not count as membership.
    bool member;
    std::optional<DWORD> administratorsAttributes;  // nothing: the alias is not in the list
  };
  const bool elevatedByDefault = defaultKind() == UserKind::ElevatedAdministrator;
  const Case cases[] = {
      {"elevated administrator", u"ElevatedAdministrator", UserKind::ElevatedAdministrator, true, kEnabledOwner},
      {"administrator under user account control", u"Administrator", UserKind::Administrator, false,
       SE_GROUP_USE_FOR_DENY_ONLY},
      {"standard user", u"StandardUser", UserKind::StandardUser, false, std::nullopt},
      {"text in other case", u"standarduser", UserKind::StandardUser, false, std::nullopt},
      {"no setting", std::nullopt, defaultKind(), elevatedByDefault,
       elevatedByDefault ? std::optional(kEnabledOwner) : std::nullopt},
      {"a text that names no kind", u"Root", defaultKind(), elevatedByDefault,
       elevatedByDefault ? std::optional(kEnabledOwner) : std::nullopt},
      {"an empty text", u"", defaultKind(), elevatedByDefault,
       elevatedByDefault ? std::optional(kEnabledOwner) : std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setting) {
      writeSettingText(*c.setting);
    } else {
      // The rows share one root, so the "standarduser" text left by the row before must be removed
      // for this case to mean anything.
      ASSERT_EQ(setUserKind(std::nullopt), 0u);
    }
    EXPECT_EQ(userKind(), c.kind);
    EXPECT_EQ(effectiveTokenIsAdministrator(), c.member);
    const auto groups = processGroups();
    // Compares the whole attribute value, so an additional or missing bit fails the case.
    EXPECT_EQ(administratorsAttributes(groups), c.administratorsAttributes);

    // Every kind of user is in Everyone and Users, and is its own account.
    for (const Sid& everybody :
         {*Sid::fromBytes(plat::everyoneSid()), usersAliasSid(), *Sid::fromBytes(plat::currentUserSid())}) {
      // Starts as false here, the reverse of the helper above, since true is the expected answer.
      bool member = false;
      EXPECT_TRUE(checkTokenMembership(nullptr, everybody, member));
      EXPECT_TRUE(member) << plat::toUtf8(everybody.text());
    }
    // Stops the test on a short list, because front() on an empty vector is undefined.
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(groups.front().sid, *Sid::fromBytes(plat::everyoneSid()));
    // Users may stand anywhere in the list, while Everyone must be first. Only the enabled bit is
    // tested, so other attributes are free to differ.
    EXPECT_TRUE(std::any_of(groups.begin(), groups.end(), [](const TokenGroup& g) {
      return g.sid == usersAliasSid() && (g.attributes & SE_GROUP_ENABLED);
    }));
  }
}

TEST_F(AccessTokens, ASettingOfAnotherTypeNamesNoKind) {
  // The bytes form a complete DWORD of 1, yet the value counts as no setting and the kind falls
  // back to the default.
  writeSetting(plat::registry::REG_DWORD, {1, 0, 0, 0});
  EXPECT_FALSE(userKindSetting().has_value());
  EXPECT_EQ(userKind(), defaultKind());
}

TEST_F(AccessTokens, TheSettingIsStoredAsItsOwnTextAndRemovedWithNothing) {
  for (UserKind kind : {UserKind::ElevatedAdministrator, UserKind::Administrator, UserKind::StandardUser}) {
    ASSERT_EQ(setUserKind(kind), 0u);
    // Reads the raw text as well as the parsed setting, so the stored form itself is checked and
    // not just the round trip.
    const auto text = plat::kernel32::machineSettingText(kUserKindValue);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, userKindText(kind));
    EXPECT_EQ(parseUserKind(*text), kind);
    EXPECT_EQ(userKindSetting(), kind);
  }
  ASSERT_EQ(setUserKind(std::nullopt), 0u);
  EXPECT_FALSE(plat::kernel32::machineSettingText(kUserKindValue).has_value());
  EXPECT_EQ(setUserKind(std::nullopt), 0u) << "removing a missing setting is no error";
}

// A token keeps the groups of the moment it was opened; the effective token of a
// membership check is taken afresh at each call.
TEST_F(AccessTokens, AnOpenTokenKeepsItsGroupsWhileTheCheckFollowsTheSetting) {
  ASSERT_EQ(setUserKind(UserKind::ElevatedAdministrator), 0u);
  AccessToken token;
  ASSERT_TRUE(openProcessToken(TOKEN_QUERY, token));
  // Changed after the open but before groups() is called, so finding the alias below proves that
  // the list was fixed at the open and not at the first read.
  ASSERT_EQ(setUserKind(UserKind::StandardUser), 0u);
  std::vector<TokenGroup> groups;
  ASSERT_TRUE(token.groups(groups));
  EXPECT_TRUE(administratorsAttributes(groups).has_value());
  EXPECT_FALSE(effectiveTokenIsAdministrator());
  EXPECT_FALSE(administratorsAttributes(processGroups()).has_value());
}

// The way a settings panel finds the Administrators alias in the user's groups: the
// thread's token, else the process's.
TEST_F(AccessTokens, NoThreadHasATokenSoTheProcessTokenIsRead) {
  ASSERT_EQ(setUserKind(UserKind::Administrator), 0u);
  AccessToken token;
  // Opened first so that the failing openThreadToken call has a token to clear; the process token
  // must then be opened again.
  ASSERT_TRUE(openProcessToken(TOKEN_QUERY, token));
  plat::setLastError(0);
  EXPECT_FALSE(openThreadToken(TOKEN_QUERY, true, token));
  EXPECT_EQ(plat::lastError(), token_error::NoToken);
  EXPECT_FALSE(token) << "a failed open leaves no token";
  ASSERT_TRUE(openProcessToken(TOKEN_QUERY, token));
  std::vector<TokenGroup> groups;
  ASSERT_TRUE(token.groups(groups));
  EXPECT_EQ(administratorsAttributes(groups), SE_GROUP_USE_FOR_DENY_ONLY);
}

TEST_F(AccessTokens, TokenCallsFailWithTheirCodes) {
  ASSERT_EQ(setUserKind(UserKind::ElevatedAdministrator), 0u);
  // A recognisable entry that the failing reads below must leave as it is; 7 is just a marker.
  std::vector<TokenGroup> groups{{usersAliasSid(), 7}};
  const std::vector<TokenGroup> before = groups;

  AccessToken none;
  plat::setLastError(0);
  EXPECT_FALSE(none.groups(groups));
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);

  AccessToken noQuery;
  // Opening with no access rights succeeds; the missing TOKEN_QUERY right shows only when the
  // groups are read.
  ASSERT_TRUE(openProcessToken(0, noQuery));
  plat::setLastError(0);
  EXPECT_FALSE(noQuery.groups(groups));
  EXPECT_EQ(plat::lastError(), win_error::AccessDenied);
  EXPECT_EQ(groups, before) << "a failed read leaves the list";

  AccessToken primary;
  ASSERT_TRUE(openProcessToken(TOKEN_QUERY, primary));
  bool member = true;
  plat::setLastError(0);
  // A process token is a primary token, and the check accepts an impersonation token or null for
  // the effective one.
  EXPECT_FALSE(checkTokenMembership(&primary, administratorsAliasSid(), member));
  EXPECT_EQ(plat::lastError(), token_error::NoImpersonationToken);
  plat::setLastError(0);
  EXPECT_FALSE(checkTokenMembership(&none, administratorsAliasSid(), member));
  EXPECT_EQ(plat::lastError(), win_error::InvalidHandle);
  plat::setLastError(0);
  EXPECT_FALSE(checkTokenMembership(nullptr, Sid(), member));
  EXPECT_EQ(plat::lastError(), win_error::InvalidParameter);

  // Closing one object empties that object alone, so the groups can still be read through the
  // copy.
  AccessToken copy = primary;
  primary.close();
  EXPECT_FALSE(primary);
  EXPECT_TRUE(copy.groups(groups)) << "a copy keeps the token open";
}

}  // namespace
