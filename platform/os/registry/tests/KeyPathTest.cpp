/*
 * Checks through a table of paths that parseKeyPath splits a full path into its hive and the
 * remainder, which keeps its spelling and trailing backslash, and that hiveName gives the long
 * form.
 */
#include <gtest/gtest.h>

#include "platform/os/base/Text.h"
#include "platform/os/registry/KeyPath.h"

namespace {

using namespace plat::registry;

TEST(KeyPath, HiveNamesShortAndLong) {
  struct Case {
    std::u16string text;
    Hive hive;
    std::u16string path;
  } cases[] = {
      {u"HKLM\\Software\\Merrowind", Hive::LocalMachine, u"Software\\Merrowind"},
      {u"hkey_local_machine\\SYSTEM", Hive::LocalMachine, u"SYSTEM"},
      {u"HKCU", Hive::CurrentUser, u""},
      {u"HKCR\\AppID\\", Hive::ClassesRoot, u"AppID\\"},
      {u"HKEY_USERS\\.DEFAULT", Hive::Users, u".DEFAULT"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseKeyPath(c.text);
    ASSERT_TRUE(parsed) << plat::toUtf8(c.text);
    EXPECT_EQ(parsed->hive, c.hive);
    EXPECT_EQ(parsed->path, c.path);
  }
  // HKLMX shows that the whole first component must be a hive name, not just its beginning.
  for (const char16_t* bad : {u"", u"HKLMX\\a", u"Software\\Merrowind", u"\\HKLM"})
    EXPECT_FALSE(parseKeyPath(bad)) << plat::toUtf8(bad);
  EXPECT_EQ(hiveName(Hive::ClassesRoot), u"HKEY_CLASSES_ROOT");
}

}  // namespace
