/*
 * Exercises registry keys against a real database file: creating, opening, typed and raw values,
 * enumeration, deletion, access rights, transactions and threads. Each test first makes a
 * TempMachineRoot, which gives it an empty registry of its own, and then works through Key handles
 * on it. Calls report by error code, 0 for success, so the checks compare codes rather than catch
 * exceptions. Many tests write by one route and read by another, such as a second handle, other
 * letter case or raw bytes, so that a mistake in one route shows.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/os/base/Text.h"
#include "platform/os/registry/Database.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"
#include "platform/os/registry/ValueData.h"
#include "platform/os/registry/tests/SubKeys.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::registry;
using registry_tests::subKeys;

// Opens a key the test expects to exist. EXPECT is used because gtest's ASSERT macros need a
// function that returns void; after a failure the caller still gets the Key and its own checks run
// on.
Key openKey(Hive hive, std::u16string_view path, REGSAM access = KEY_ALL_ACCESS) {
  Key key;
  EXPECT_EQ(Key::open(hive, path, access, key), 0u) << plat::toUtf8(path);
  return key;
}

Key createKey(Hive hive, std::u16string_view path, REGSAM access = KEY_ALL_ACCESS) {
  Key key;
  EXPECT_EQ(Key::create(hive, path, access, key), 0u) << plat::toUtf8(path);
  return key;
}

// Lists value names in enumeration order by raising the index until enumValue returns an error.
// That error must be NoMoreItems: any other code fails the test, though the names gathered so far
// are still returned.
std::vector<std::u16string> valueNames(const Key& key) {
  std::vector<std::u16string> names;
  std::u16string name;
  DWORD i = 0, err;
  while ((err = key.enumValue(i++, name)) == 0) names.push_back(name);
  EXPECT_EQ(err, win_error::NoMoreItems);
  return names;
}

TEST(RegistryKey, CreateAndOpenWithoutRegardToCase) {
  testsupport::TempMachineRoot root;
  Key key;
  bool created = false;
  // One call also makes the levels above SleepTime. The key goes into the 32-bit view of Software,
  // so the later opens in this test that should find it repeat KEY_WOW64_32KEY.
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"Software\\Merrowind\\FL5180\\SleepTime", KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                        key, &created),
            0u);
  EXPECT_TRUE(created);
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"SOFTWARE\\merrowind\\fl5180\\SLEEPTIME", KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                        key, &created),
            0u);
  // The flag was true from the first call, so this also shows that create writes it when the key
  // already exists, rather than only setting it for a new one.
  EXPECT_FALSE(created);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "registry.db"));

  // A trailing backslash is allowed (the driver opens "...\SleepTime\" in the 32-bit view).
  Key opened;
  EXPECT_EQ(Key::open(Hive::LocalMachine, u"software\\MERROWIND\\fl5180\\sleeptime\\",
                      KEY_QUERY_VALUE | KEY_WOW64_32KEY, opened),
            0u);
  EXPECT_EQ(Key::open(Hive::LocalMachine, u"software\\merrowind", KEY_READ | KEY_WOW64_32KEY, opened), 0u);
  EXPECT_EQ(subKeys(opened), std::vector<std::u16string>{u"FL5180"});  // the case first written

  // Hives are separate trees.
  EXPECT_EQ(Key::open(Hive::CurrentUser, u"Software\\Merrowind", KEY_READ, opened), win_error::FileNotFound);
  // The handle held Software\Merrowind from the successful open above; a failed open must leave it
  // closed, not still pointing at the earlier key.
  EXPECT_FALSE(opened.isOpen());

  // Absence and bad form give different errors. A leading backslash, an empty component in the
  // middle and a component of 256 characters (one more than Windows allows in a key name) are
  // refused as parameters before any question of existence.
  struct Bad {
    std::u16string path;
    DWORD error;
  } bad[] = {
      {u"Software\\NoSuchKey", win_error::FileNotFound},
      {u"\\Software", win_error::InvalidParameter},
      {u"Software\\\\Merrowind", win_error::InvalidParameter},
      {u"Software\\" + std::u16string(256, u'x'), win_error::InvalidParameter},
  };
  for (const auto& b : bad) {
    Key k;
    EXPECT_EQ(Key::open(Hive::LocalMachine, b.path, KEY_READ, k), b.error) << plat::toUtf8(b.path);
    // Create is tried only with the malformed paths, since for Software\NoSuchKey it would succeed
    // by making the key.
    if (b.error != win_error::FileNotFound) {
      EXPECT_EQ(Key::create(Hive::LocalMachine, b.path, KEY_ALL_ACCESS, k), b.error) << plat::toUtf8(b.path);
    }
  }
}

TEST(RegistryKey, SubKeysOpenRelativeToAHandle) {
  testsupport::TempMachineRoot root;
  Key merrowind = createKey(Hive::LocalMachine, u"Software\\Merrowind");
  Key sleep;
  ASSERT_EQ(merrowind.createSubKey(u"FL5180\\SleepTime", KEY_ALL_ACCESS, sleep), 0u);
  ASSERT_EQ(sleep.setDword(u"Max", 60), 0u);
  // The result may be the handle itself.
  ASSERT_EQ(merrowind.openSubKey(u"fl5180\\sleeptime", KEY_READ, merrowind), 0u);
  // Max was set only on SleepTime, so reading 60 through merrowind proves that the handle now
  // refers to the subkey and no longer to Software\Merrowind.
  DWORD max = 0;
  EXPECT_EQ(merrowind.getDword(u"MAX", max), 0u);
  EXPECT_EQ(max, 60u);
}

// Each value is written by its typed setter, then read as raw bytes with its type, then read again
// by its typed getter under a name in other letter case. Checking the bytes in between keeps a
// setter and a getter with the same mistake from hiding each other.
TEST(RegistryKey, TypedValuesStoreWindowsBytes) {
  testsupport::TempMachineRoot root;
  Key key = createKey(Hive::LocalMachine, u"SYSTEM\\Dev");
  ASSERT_EQ(key.setString(u"FriendlyName", u"FL5180 #2"), 0u);
  ASSERT_EQ(key.setString(u"Path", u"%ProgramFiles%\\x", REG_EXPAND_SZ), 0u);
  ASSERT_EQ(key.setDword(u"STI_ESC", 0x11223344), 0u);
  ASSERT_EQ(key.setQword(u"Big", 0x0102030405060708ull), 0u);
  ASSERT_EQ(key.setMultiString(u"List", {u"a", u"bc"}), 0u);
  ASSERT_EQ(key.setBinary(u"LaunchPermission", {1, 0, 4, 0x80}), 0u);

  // The numbers show the byte order: 0x11223344 is stored as 44 33 22 11. List takes 12 bytes: "a"
  // and its zero are 4, "bc" and its zero are 6, and the zero character that ends the list is 2.
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> bytes;
  } cases[] = {
      {u"FriendlyName", REG_SZ, stringBytes(u"FL5180 #2")},
      {u"Path", REG_EXPAND_SZ, stringBytes(u"%ProgramFiles%\\x")},
      {u"STI_ESC", REG_DWORD, {0x44, 0x33, 0x22, 0x11}},
      {u"Big", REG_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {u"List", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {u"LaunchPermission", REG_BINARY, {1, 0, 4, 0x80}},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> bytes;
    DWORD type = 0;
    // getBinary does not insist on REG_BINARY: given a place for the type, it hands back strings
    // and numbers as their stored bytes too.
    ASSERT_EQ(key.getBinary(c.name, bytes, &type), 0u) << plat::toUtf8(c.name);
    EXPECT_EQ(type, c.type) << plat::toUtf8(c.name);
    EXPECT_EQ(bytes, c.bytes) << plat::toUtf8(c.name);
  }
  // Two expected rows above are built with stringBytes, so its own output is checked here against
  // bytes written out by hand.
  EXPECT_EQ(stringBytes(u"ab"), (std::vector<BYTE>{'a', 0, 'b', 0, 0, 0}));

  std::u16string s;
  EXPECT_EQ(key.getString(u"friendlyname", s), 0u);
  EXPECT_EQ(s, u"FL5180 #2");
  EXPECT_EQ(key.getString(u"PATH", s), 0u);  // not expanded
  EXPECT_EQ(s, u"%ProgramFiles%\\x");
  DWORD d = 0;
  EXPECT_EQ(key.getDword(u"sti_esc", d), 0u);
  EXPECT_EQ(d, 0x11223344u);
  std::uint64_t q = 0;
  EXPECT_EQ(key.getQword(u"big", q), 0u);
  EXPECT_EQ(q, 0x0102030405060708ull);
  std::vector<std::u16string> list;
  EXPECT_EQ(key.getMultiString(u"list", list), 0u);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"a", u"bc"}));
}

// Separates the two ways a typed read can fail: a value of another type gives UnsupportedType,
// while the right type with the wrong number of bytes gives InvalidData.
TEST(RegistryKey, TypedGettersRefuseOtherTypes) {
  testsupport::TempMachineRoot root;
  Key key = createKey(Hive::LocalMachine, u"Software\\Merrowind\\PLX");
  ASSERT_EQ(key.setString(u"NoButtonPoll", u"17527"), 0u);  // the right number, the wrong type
  // Three bytes fit neither a DWORD nor a QWORD, yet setValue stores them under those types. The
  // length is checked by the typed getter, not on writing.
  const BYTE three[3] = {1, 2, 3};
  ASSERT_EQ(key.setValue(u"Short", REG_DWORD, three, 3), 0u);
  ASSERT_EQ(key.setValue(u"Long", REG_QWORD, three, 3), 0u);
  ASSERT_EQ(key.setDword(u"Number", 5), 0u);
  DWORD d = 0;
  std::uint64_t q = 0;
  std::u16string s;
  std::vector<std::u16string> list;
  EXPECT_EQ(key.getDword(u"NoButtonPoll", d), UnsupportedType);
  EXPECT_EQ(key.getDword(u"Short", d), win_error::InvalidData);
  EXPECT_EQ(key.getQword(u"Long", q), win_error::InvalidData);
  // Number has both the wrong type and the wrong length (4 bytes, not 8) for a QWORD; the answer
  // shows that the type is judged first.
  EXPECT_EQ(key.getQword(u"Number", q), UnsupportedType);
  EXPECT_EQ(key.getString(u"Number", s), UnsupportedType);
  EXPECT_EQ(key.getMultiString(u"NoButtonPoll", list), UnsupportedType);
  EXPECT_EQ(key.getDword(u"Missing", d), win_error::FileNotFound);
  // setString takes a type argument, but only for string types: REG_EXPAND_SZ is accepted in the
  // test above, REG_DWORD is refused.
  EXPECT_EQ(key.setString(u"x", u"y", REG_DWORD), win_error::InvalidParameter);
}

TEST(RegistryKey, RawQueryReportsSizesAsWindowsDoes) {
  testsupport::TempMachineRoot root;
  Key key = createKey(Hive::LocalMachine, u"SYSTEM\\Dev");
  ASSERT_EQ(key.setString(u"SymbolicName", u"abc"), 0u);  // 8 bytes with the zero
  // size is the buffer's capacity going in, and sizeAfter the value's length expected back. The
  // length comes back whether the buffer was too small, exact or larger: 7 and 520 both become 8.
  struct Case {
    bool withData;
    bool withSize;
    DWORD size;
    DWORD result;
    DWORD sizeAfter;
  } cases[] = {
      {false, true, 0, 0, 8},                   // size only
      {true, true, 7, win_error::MoreData, 8},  // one byte short
      {true, true, 8, 0, 8},                    // exact
      {true, true, 520, 0, 8},                  // the driver's 260 characters
      {true, false, 0, win_error::InvalidParameter, 0},
      {false, false, 0, 0, 0},  // existence and type only
  };
  for (const auto& c : cases) {
    // Larger than the biggest capacity in the table, 520, so no row claims more room than there
    // is.
    BYTE buf[600];
    DWORD size = c.size;
    // A starting value other than REG_SZ, so that the check below proves the call wrote the type.
    DWORD type = 99;
    const DWORD err = key.queryValue(u"symbolicname", &type, c.withData ? buf : nullptr, c.withSize ? &size : nullptr);
    EXPECT_EQ(err, c.result) << c.size;
    if (c.withSize) {
      EXPECT_EQ(size, c.sizeAfter) << c.size;
    }
    // The type is reported even when the data did not fit, so a caller can learn type and length
    // from one failed call.
    if (err == 0 || err == win_error::MoreData) {
      EXPECT_EQ(type, REG_SZ) << c.size;
    }
    // Only the first 8 bytes are compared, as the rest of buf was never initialised.
    if (err == 0 && c.withData) {
      EXPECT_EQ(std::vector<BYTE>(buf, buf + 8), stringBytes(u"abc"));
    }
  }
  DWORD size = 4;
  EXPECT_EQ(key.queryValue(u"Missing", nullptr, nullptr, &size), win_error::FileNotFound);
  // Null data is refused with a length of 4 but accepted with 0. The latter stores a value that
  // exists and is empty, which a query tells apart from a missing one; size still held 4 or
  // another leftover, so the final 0 was written by the query.
  EXPECT_EQ(key.setValue(u"x", REG_BINARY, nullptr, 4), win_error::InvalidParameter);
  EXPECT_EQ(key.setValue(u"Empty", REG_BINARY, nullptr, 0), 0u);
  EXPECT_EQ(key.queryValue(u"Empty", nullptr, nullptr, &size), 0u);
  EXPECT_EQ(size, 0u);
}

TEST(RegistryKey, DefaultValueHasTheEmptyName) {
  testsupport::TempMachineRoot root;
  Key key = createKey(Hive::ClassesRoot, u"AppID\\{11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(key.setString(u"", u"FL5180HV"), 0u);
  ASSERT_EQ(key.setString(u"LocalService", u"FL5180HV_0003_2"), 0u);
  std::u16string s;
  EXPECT_EQ(key.getString(u"", s), 0u);
  EXPECT_EQ(s, u"FL5180HV");
  // The unnamed value is enumerated like any other, under an empty name, and comes first here
  // because it was set first.
  EXPECT_EQ(valueNames(key), (std::vector<std::u16string>{u"", u"LocalService"}));
}

// Opens one key with three sets of rights and checks that each operation is judged by the rights
// its handle was opened with, not by what the key allows elsewhere.
TEST(RegistryKey, AccessRightsOfTheHandleAreChecked) {
  testsupport::TempMachineRoot root;
  createKey(Hive::LocalMachine, u"Software\\Merrowind\\Sub").setDword(u"v", 1);
  Key readOnly = openKey(Hive::LocalMachine, u"Software\\Merrowind", KEY_READ);
  Key writeOnly = openKey(Hive::LocalMachine, u"Software\\Merrowind", KEY_WRITE);
  Key queryOnly = openKey(Hive::LocalMachine, u"Software\\Merrowind", KEY_QUERY_VALUE);
  Key scratch;
  std::u16string name;
  DWORD d = 0;
  KeyInfo info;
  // The operations are lambdas, so nothing runs while the table is built; the loop runs them in
  // table order. The value x does not exist until "set on write-only", so AccessDenied in the
  // earlier rows, rather than FileNotFound, shows that rights are checked before the value is
  // looked up.
  struct Case {
    const char* what;
    std::function<DWORD()> op;
    DWORD result;
  } cases[] = {
      {"set on read-only", [&] { return readOnly.setDword(u"x", 1); }, win_error::AccessDenied},
      {"delete value on read-only", [&] { return readOnly.deleteValue(u"x"); }, win_error::AccessDenied},
      {"create subkey on read-only", [&] { return readOnly.createSubKey(u"New", KEY_ALL_ACCESS, scratch); },
       win_error::AccessDenied},
      {"delete tree on read-only", [&] { return readOnly.deleteTree(u"Sub"); }, win_error::AccessDenied},
      {"query on write-only", [&] { return writeOnly.getDword(u"x", d); }, win_error::AccessDenied},
      {"enumerate keys on query-only", [&] { return queryOnly.enumKey(0, name); }, win_error::AccessDenied},
      {"read on read-only", [&] { return readOnly.queryInfo(info); }, 0u},
      {"enumerate on read-only", [&] { return readOnly.enumKey(0, name); }, 0u},
      {"set on write-only", [&] { return writeOnly.setDword(u"x", 1); }, 0u},
      {"create subkey on write-only", [&] { return writeOnly.createSubKey(u"New", KEY_ALL_ACCESS, scratch); }, 0u},
      {"open subkey needs no right", [&] { return queryOnly.openSubKey(u"Sub", KEY_READ, scratch); }, 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.result) << c.what;
}

// Subkeys and values are ordered by different rules: subkeys by name without regard to case,
// values in the order they were first set.
TEST(RegistryKey, EnumerationIsStable) {
  testsupport::TempMachineRoot root;
  Key key = createKey(Hive::LocalMachine, u"SYSTEM\\Class");
  for (const char16_t* name : {u"0002", u"b", u"A", u"0000", u"C"})
    createKey(Hive::LocalMachine, u"SYSTEM\\Class\\" + std::u16string(name));
  // The keys were made in another order. Comparing plain character codes would put C before b, so
  // this list also shows that case is ignored.
  EXPECT_EQ(subKeys(key), (std::vector<std::u16string>{u"0000", u"0002", u"A", u"b", u"C"}));

  for (const char16_t* name : {u"Zeta", u"alpha", u"Mid"}) ASSERT_EQ(key.setDword(name, 1), 0u);
  ASSERT_EQ(key.setString(u"ZETA", u"replaced keeps its place and first spelling"), 0u);
  EXPECT_EQ(valueNames(key), (std::vector<std::u16string>{u"Zeta", u"alpha", u"Mid"}));

  std::u16string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  // Index 0 is still the value first made as the DWORD Zeta; setting ZETA changed its type and
  // data but not its place.
  ASSERT_EQ(key.enumValue(0, name, &type, &data), 0u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(data, stringBytes(u"replaced keeps its place and first spelling"));

  // Name lengths count characters without a terminating zero: 4 from "0000" and 5 from "alpha".
  // The data length is in bytes and includes the string's zero, as it must equal data.size().
  KeyInfo info;
  ASSERT_EQ(key.queryInfo(info), 0u);
  EXPECT_EQ(info.subKeys, 5u);
  EXPECT_EQ(info.maxSubKeyLength, 4u);
  EXPECT_EQ(info.values, 3u);
  EXPECT_EQ(info.maxValueNameLength, 5u);
  EXPECT_EQ(info.maxValueDataLength, data.size());
}

TEST(RegistryKey, DeletingValuesKeysAndTrees) {
  testsupport::TempMachineRoot root;
  Key top = createKey(Hive::LocalMachine, u"Software\\Merrowind");
  createKey(Hive::LocalMachine, u"Software\\Merrowind\\A\\Deep\\Deeper").setDword(u"x", 1);
  createKey(Hive::LocalMachine, u"Software\\Merrowind\\Empty");
  ASSERT_EQ(top.setDword(u"DisablePowerOff", 1), 0u);

  EXPECT_EQ(top.deleteValue(u"disablepoweroff"), 0u);
  EXPECT_EQ(top.deleteValue(u"disablepoweroff"), win_error::FileNotFound);
  // deleteKey removes only a key without subkeys; deleteTree below takes Deep along with Deeper
  // and the value in it, and leaves the parent A in place.
  EXPECT_EQ(top.deleteKey(u"A"), win_error::AccessDenied);  // has subkeys
  EXPECT_EQ(top.deleteKey(u"empty"), 0u);
  EXPECT_EQ(top.deleteKey(u"Empty"), win_error::FileNotFound);
  EXPECT_EQ(top.deleteTree(u"a\\deep"), 0u);
  EXPECT_EQ(subKeys(openKey(Hive::LocalMachine, u"Software\\Merrowind\\A")), std::vector<std::u16string>{});

  // An empty path clears the key and keeps it.
  createKey(Hive::LocalMachine, u"Software\\Merrowind\\B\\C");
  ASSERT_EQ(top.setDword(u"v", 1), 0u);
  EXPECT_EQ(top.deleteTree(), 0u);
  EXPECT_EQ(subKeys(top), std::vector<std::u16string>{});
  EXPECT_EQ(valueNames(top), std::vector<std::u16string>{});
  // Clearing the tree did not replace the key, so the handle opened before it can still write.
  EXPECT_EQ(top.setDword(u"still", 1), 0u);

  // The hives and the classes keys stay.
  Key hklm = openKey(Hive::LocalMachine, u"");
  Key software = openKey(Hive::LocalMachine, u"Software");
  // An empty path here names the hive itself. Software is refused as well as Software\Classes, and
  // the open at the end confirms that the refused calls left the classes key there.
  EXPECT_EQ(hklm.deleteKey(u""), win_error::AccessDenied);
  EXPECT_EQ(software.deleteTree(u"Classes"), win_error::AccessDenied);
  EXPECT_EQ(hklm.deleteTree(u"Software"), win_error::AccessDenied);
  Key classes;
  EXPECT_EQ(Key::open(Hive::LocalMachine, u"Software\\Classes", KEY_READ, classes), 0u);
}

// A handle is tied to the key it was opened on, not to the path. Once that key is gone, each
// operation in the table answers KeyDeleted, even though a new key stands at the same path.
TEST(RegistryKey, HandleToADeletedKeyFails) {
  testsupport::TempMachineRoot root;
  Key parent = createKey(Hive::LocalMachine, u"SYSTEM\\Dev");
  Key held = createKey(Hive::LocalMachine, u"SYSTEM\\Dev\\0000");
  ASSERT_EQ(held.setDword(u"x", 1), 0u);
  ASSERT_EQ(parent.deleteTree(u"0000"), 0u);
  // Recreating the same path makes a new key: the old handle stays dead.
  createKey(Hive::LocalMachine, u"SYSTEM\\Dev\\0000");
  std::u16string name;
  DWORD d = 0;
  KeyInfo info;
  Key scratch;
  // The last row opens an empty relative path, which names the handle's own key, so it must fail
  // just as the reads do.
  struct Case {
    const char* what;
    std::function<DWORD()> op;
  } cases[] = {
      {"get", [&] { return held.getDword(u"x", d); }},
      {"set", [&] { return held.setDword(u"x", 2); }},
      {"enum keys", [&] { return held.enumKey(0, name); }},
      {"enum values", [&] { return held.enumValue(0, name); }},
      {"info", [&] { return held.queryInfo(info); }},
      {"delete value", [&] { return held.deleteValue(u"x"); }},
      {"create subkey", [&] { return held.createSubKey(u"s", KEY_ALL_ACCESS, scratch); }},
      {"open subkey", [&] { return held.openSubKey(u"", KEY_READ, scratch); }},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(), win_error::KeyDeleted) << c.what;

  // A handle that was never opened, or was closed, answers InvalidHandle instead: KeyDeleted is
  // kept for an open handle whose key has gone.
  Key closed;
  EXPECT_EQ(closed.getDword(u"x", d), win_error::InvalidHandle);
  held.close();
  EXPECT_EQ(held.setDword(u"x", 1), win_error::InvalidHandle);
}

TEST(RegistryKey, ClassesRootMergesMachineAndUser) {
  testsupport::TempMachineRoot root;
  // Writing goes to the machine's classes while the user has no such key.
  Key appId = createKey(Hive::ClassesRoot, u"AppID\\{A}");
  ASSERT_EQ(appId.setString(u"", u"machine"), 0u);
  std::u16string s;
  // Reading through HKLM\Software\Classes shows where the write through HKEY_CLASSES_ROOT landed.
  EXPECT_EQ(openKey(Hive::LocalMachine, u"Software\\Classes\\AppID\\{a}").getString(u"", s), 0u);
  EXPECT_EQ(s, u"machine");

  // Once the user's key exists, reading prefers it and writing goes there.
  createKey(Hive::CurrentUser, u"Software\\Classes\\AppID\\{A}").setString(u"", u"user");
  EXPECT_EQ(openKey(Hive::ClassesRoot, u"appid\\{a}").getString(u"", s), 0u);
  EXPECT_EQ(s, u"user");
  // Create through HKEY_CLASSES_ROOT finds the user's existing key, so n is written there; the two
  // checks below find it under the user's classes and not under the machine's.
  ASSERT_EQ(createKey(Hive::ClassesRoot, u"AppID\\{A}").setDword(u"n", 7), 0u);
  DWORD d = 0;
  EXPECT_EQ(openKey(Hive::CurrentUser, u"Software\\Classes\\AppID\\{A}").getDword(u"n", d), 0u);
  Key machine = openKey(Hive::LocalMachine, u"Software\\Classes\\AppID\\{A}");
  EXPECT_EQ(machine.getDword(u"n", d), win_error::FileNotFound);
  Key missing;
  EXPECT_EQ(Key::open(Hive::ClassesRoot, u"CLSID\\{none}", KEY_READ, missing), win_error::FileNotFound);
}

// Covers a transaction dropped without commit, then nested ones where one is committed and another
// dropped inside an outer one that commits.
TEST(RegistryKey, TransactionCommitsAllOrNothing) {
  testsupport::TempMachineRoot root;
  Key key = createKey(Hive::LocalMachine, u"SYSTEM\\Dev");
  {
    Transaction t;
    ASSERT_EQ(t.status(), 0u);
    ASSERT_EQ(key.setString(u"HAL_CLSID", u"{x}"), 0u);
    Key sub;
    ASSERT_EQ(key.createSubKey(u"Sub", KEY_ALL_ACCESS, sub), 0u);
    // Not committed: rolled back at the end of the scope.
  }
  DWORD type = 0;
  // Null data and size make this a test of existence alone. The key handle, opened before the
  // transaction, stays usable after the rollback.
  EXPECT_EQ(key.queryValue(u"HAL_CLSID", &type, nullptr, nullptr), win_error::FileNotFound);
  Key sub;
  EXPECT_EQ(key.openSubKey(u"Sub", KEY_READ, sub), win_error::FileNotFound);
  {
    Transaction t;
    ASSERT_EQ(key.setString(u"HAL_CLSID", u"{x}"), 0u);
    {
      // A nested transaction works as its own unit inside t: this one is committed and its value
      // survives, while the next is dropped and loses CONFIG_UI without undoing HAL_CLSID or
      // INPROC_CLSID.
      Transaction inner;
      ASSERT_EQ(key.setString(u"INPROC_CLSID", u"{y}"), 0u);
      ASSERT_EQ(inner.commit(), 0u);
    }
    {
      Transaction dropped;
      ASSERT_EQ(key.setString(u"CONFIG_UI", u"FL5180QV.dll"), 0u);
    }
    // A failing operation inside leaves the others alone.
    EXPECT_EQ(key.deleteValue(u"Missing"), win_error::FileNotFound);
    // The failed delete just before has not spoiled the transaction, so commit still succeeds.
    ASSERT_EQ(t.commit(), 0u);
  }
  EXPECT_EQ(valueNames(key), (std::vector<std::u16string>{u"HAL_CLSID", u"INPROC_CLSID"}));
}

TEST(RegistryKey, ThreadsOfOneProcessShareTheRegistry) {
  testsupport::TempMachineRoot root;
  createKey(Hive::LocalMachine, u"Software\\Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // Each thread opens its own handle. A failed ASSERT in here leaves only this lambda, so the
      // other threads go on and the final count shows the loss.
      Key key;
      ASSERT_EQ(Key::open(Hive::LocalMachine, u"Software\\Threads", KEY_ALL_ACCESS, key), 0u);
      for (int i = 0; i < 50; ++i) {
        Transaction tx;
        // Names such as t0_0 to t3_49 never repeat between threads, so 4 threads of 50 writes must
        // leave exactly 200 values; a lost write gives fewer.
        const std::u16string name = plat::toUtf16("t" + std::to_string(t) + "_" + std::to_string(i));
        ASSERT_EQ(key.setDword(name, static_cast<DWORD>(i)), 0u);
        ASSERT_EQ(tx.commit(), 0u);
      }
    });
  // All threads must have ended before the count is read, and destroying a thread that was not
  // joined would terminate the program.
  for (auto& th : threads) th.join();
  KeyInfo info;
  ASSERT_EQ(openKey(Hive::LocalMachine, u"Software\\Threads").queryInfo(info), 0u);
  EXPECT_EQ(info.values, 200u);
}

TEST(RegistryKey, EachMachineRootHasItsOwnRegistry) {
  // Declared outside the inner scope so that the handle outlives the root it was opened under.
  Key first;
  {
    testsupport::TempMachineRoot root;
    first = createKey(Hive::LocalMachine, u"Software\\One");
    ASSERT_EQ(first.setDword(u"v", 1), 0u);
  }
  testsupport::TempMachineRoot other;
  Key k;
  EXPECT_EQ(Key::open(Hive::LocalMachine, u"Software\\One", KEY_READ, k), win_error::FileNotFound);
  // The old handle must fail rather than write into the registry of the new root, which has no
  // such key.
  EXPECT_EQ(first.setDword(u"v", 2), win_error::InvalidHandle);  // a handle of the old root
}

// Only what makes a machine makes its registry (createDatabase): in a folder without one,
// as in a machine being removed, every use fails (RegistryIoFailed) and no file is made.
TEST(RegistryKey, ARegistryIsMadeOnlyWhenItsMachineIsMade) {
  testsupport::TempMachineRoot root;
  // A bare folder stands in for a machine without a registry. Changing the environment variable
  // takes effect on the next registry call, so the test can move between folders within one
  // process.
  const std::filesystem::path machine = root.path() / "without-registry";
  ASSERT_TRUE(std::filesystem::create_directory(machine));
  ::setenv("FL5180_MACHINE_ROOT", machine.c_str(), 1);
  Key key;
  EXPECT_EQ(Key::open(Hive::LocalMachine, u"Software", KEY_READ, key), RegistryIoFailed);
  EXPECT_EQ(Key::create(Hive::LocalMachine, u"Software\\Merrowind", KEY_ALL_ACCESS, key), RegistryIoFailed);
  EXPECT_EQ(checkDatabase(), RegistryIoFailed);
  // Checked after open, create and checkDatabase have all failed, so none of the three left a file
  // behind.
  EXPECT_TRUE(std::filesystem::is_empty(machine)) << "a file was made";
  EXPECT_EQ(createDatabase(), 0u);
  EXPECT_EQ(Key::create(Hive::LocalMachine, u"Software\\Merrowind", KEY_ALL_ACCESS, key), 0u);
  EXPECT_EQ(checkDatabase(), 0u);
  ::setenv("FL5180_MACHINE_ROOT", (root.path() / "gone").c_str(), 1);
  // createDatabase makes the registry only inside a folder that exists; it succeeded in the empty
  // folder above, but here the folder itself is absent and must stay so.
  EXPECT_EQ(createDatabase(), RegistryIoFailed) << "the root is never made";
  EXPECT_FALSE(std::filesystem::exists(root.path() / "gone"));
  ::setenv("FL5180_MACHINE_ROOT", root.path().c_str(), 1);
}

}  // namespace
