// The 64-bit and 32-bit registry views: which keys each view keeps apart, which they
// share, and how opening, enumerating and deleting choose a view.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/os/base/Text.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/tests/SubKeys.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::registry;
using registry_tests::subKeys;

// The width of a pointer decides this: 4 bytes gives 32, otherwise 64. It is a DWORD so that it
// can be stored as a Bits value and compared directly with what bitsAt returns.
constexpr DWORD kBits = sizeof(void*) == 4 ? 32 : 64;  // this process's own view
// Exactly one view flag, the one equal to passing no flag at all; kOtherView is its opposite. In a
// 64-bit build they are KEY_WOW64_64KEY and KEY_WOW64_32KEY, so the tests using them hold for
// either bitness.
constexpr REGSAM kOwnView = kBits == 32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
constexpr REGSAM kOtherView = kBits == 32 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;

// Gives UTF-8 for failure messages and traces, which are built from narrow strings.
std::string text(std::u16string_view s) { return plat::toUtf8(s); }

// Ignores case, as registry key names do, so an expected WOW6432Node also matches an entry stored
// as Wow6432Node. An empty list gives false.
bool lists(const std::vector<std::u16string>& names, std::u16string_view name) {
  return std::any_of(names.begin(), names.end(), [&](const std::u16string& n) { return plat::iequals(n, name); });
}

// The value "Bits" of the key at path in a view; 0 when the key or the value is missing.
DWORD bitsAt(Hive hive, std::u16string_view path, REGSAM view) {
  Key key;
  DWORD bits = 0;
  // The || stops at a failed open, so getDword runs only on an open key. Every error ends up as 0,
  // which a stored 0 would also give; the tests therefore write nonzero numbers and read 0 as "not
  // visible in this view".
  if (Key::open(hive, path, KEY_READ | view, key) != 0 || key.getDword(u"Bits", bits) != 0) return 0;
  return bits;
}

// Creates the key, with any parents it lacks, or opens an existing one and overwrites its Bits.
// The ASSERT macros need a function returning void and leave only this helper: after a failure
// here the calling test runs on and its later checks fail too.
void writeBits(Hive hive, std::u16string_view path, REGSAM view, DWORD bits) {
  Key key;
  ASSERT_EQ(Key::create(hive, path, KEY_ALL_ACCESS | view, key), 0u) << text(path);
  ASSERT_EQ(key.setDword(u"Bits", bits), 0u) << text(path);
}

// Lies under SYSTEM instead of Software, so the table below expects both views to see one and the
// same key.
const char16_t kImagingClass[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";

// Each row writes 32 through the 32-bit view, looks for it from the 64-bit view, then writes 64
// there and reads both again. For Software\Merrowind\FL5180 the 64-bit view first reads 0 and
// finds 32 below WOW6432Node; at the end the views read 64 and 32. For the shared TypeLib key it
// reads 32 at once, and at the end both views read 64.
TEST(RegistryViews, EachKeyIsSharedOrKeptApartAsOnWindows) {
  struct Case {
    Hive hive;
    const char16_t* path;
    const char16_t* stored32;  // where the 64-bit view finds the 32-bit key (HKLM); null: shared
  } cases[] = {
      {Hive::LocalMachine, u"Software\\Merrowind\\FL5180", u"Software\\WOW6432Node\\Merrowind\\FL5180"},
      {Hive::LocalMachine, u"SOFTWARE\\Merrowind", u"software\\wow6432node\\merrowind"},
      {Hive::LocalMachine, u"Software\\Classes\\CLSID\\{1}", u"Software\\Classes\\WOW6432Node\\CLSID\\{1}"},
      {Hive::LocalMachine, u"Software\\Classes\\Interface\\{2}", u"Software\\Classes\\WOW6432Node\\Interface\\{2}"},
      {Hive::LocalMachine, u"Software\\Classes\\Media Type\\{3}", u"Software\\Classes\\WOW6432Node\\Media Type\\{3}"},
      {Hive::LocalMachine, u"Software\\Classes\\TypeLib\\{3}", nullptr},
      {Hive::LocalMachine, u"Software\\Classes\\appid\\{4}", nullptr},
      {Hive::ClassesRoot, u"CLSID\\{5}", u"Software\\Classes\\WOW6432Node\\CLSID\\{5}"},
      {Hive::LocalMachine, u"Software\\Classes\\.fl5180", nullptr},
      {Hive::LocalMachine, u"Software\\Classes\\DirectShow\\x", u"Software\\Classes\\WOW6432Node\\DirectShow\\x"},
      {Hive::ClassesRoot, u".pdf", nullptr},
      {Hive::LocalMachine, kImagingClass, nullptr},
      {Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Services\\FL5180HV_0003_2", nullptr},
      {Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater\\FL5180", nullptr},
      {Hive::CurrentUser, u"Software\\Classes\\.fl5180", nullptr},
      {Hive::Users, u".DEFAULT\\Software\\Merrowind", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.path));
    // Constructed inside the loop, so each row gets a root of its own.
    testsupport::TempMachineRoot root;
    writeBits(c.hive, c.path, KEY_WOW64_32KEY, 32);
    if (c.stored32) {
      EXPECT_EQ(bitsAt(c.hive, c.path, KEY_WOW64_64KEY), 0u) << "the 64-bit view sees the 32-bit key";
      // Looks in HKLM even for the row written through ClassesRoot: CLSID\{5} created there must
      // land in the machine's classes, below their WOW6432Node.
      EXPECT_EQ(bitsAt(Hive::LocalMachine, c.stored32, KEY_WOW64_64KEY), 32u) << "not where Windows keeps it";
    } else {
      EXPECT_EQ(bitsAt(c.hive, c.path, KEY_WOW64_64KEY), 32u) << "a shared key differs between the views";
    }
    // This second write must come after the 32-bit one has been checked, since on a shared key it
    // replaces that number.
    writeBits(c.hive, c.path, KEY_WOW64_64KEY, 64);
    EXPECT_EQ(bitsAt(c.hive, c.path, KEY_WOW64_64KEY), 64u);
    // A key kept apart still holds its 32; a shared one shows the 64 just written through the
    // other view.
    EXPECT_EQ(bitsAt(c.hive, c.path, KEY_WOW64_32KEY), c.stored32 ? 32u : 64u);
  }
}

TEST(RegistryViews, UserClassesRedirectLikeTheMachineClasses) {
  testsupport::TempMachineRoot root;
  writeBits(Hive::CurrentUser, u"Software\\Classes\\CLSID\\{A}", KEY_WOW64_32KEY, 32);
  // The node sits inside Classes, giving Software\Classes\Wow6432Node\CLSID, and is named here
  // through the 64-bit view, which does not redirect the path.
  EXPECT_EQ(bitsAt(Hive::CurrentUser, u"Software\\Classes\\Wow6432Node\\CLSID\\{A}", KEY_WOW64_64KEY), 32u);
  EXPECT_EQ(bitsAt(Hive::CurrentUser, u"Software\\Classes\\CLSID\\{A}", KEY_WOW64_64KEY), 0u);
  // HKCR prefers the user's key in each view and falls back to the machine's.
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{A}", KEY_WOW64_32KEY, 3232);
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{A}", KEY_WOW64_64KEY, 6464);
  // Each stored copy has its own number, so the result tells which one was read. The 32-bit view
  // has the user's 32 and the machine's 3232, and the user's wins; the 64-bit view has no user
  // key, so the machine's 6464 shows through. Asking for {a} after writing {A} also checks that
  // case is ignored.
  EXPECT_EQ(bitsAt(Hive::ClassesRoot, u"CLSID\\{a}", KEY_WOW64_32KEY), 32u);
  EXPECT_EQ(bitsAt(Hive::ClassesRoot, u"CLSID\\{a}", KEY_WOW64_64KEY), 6464u);
}

TEST(RegistryViews, WithoutAFlagTheProcessUsesItsOwnBitness) {
  testsupport::TempMachineRoot root;
  writeBits(Hive::LocalMachine, u"Software\\Merrowind\\FL5180", 0, kBits);
  // Written through HKCR but read back below through HKLM: with no such key in the user's classes,
  // the new one belongs to the machine's.
  writeBits(Hive::ClassesRoot, u"CLSID\\{B}", 0, kBits);
  for (const char16_t* path : {u"Software\\Merrowind\\FL5180", u"Software\\Classes\\CLSID\\{B}"}) {
    EXPECT_EQ(bitsAt(Hive::LocalMachine, path, kOwnView), kBits) << text(path);
    // In a 64-bit build the three reads give 64, 0 and 64. The 0 here shows that the write without
    // a flag did not reach the other view as well.
    EXPECT_EQ(bitsAt(Hive::LocalMachine, path, kOtherView), 0u) << text(path);
    EXPECT_EQ(bitsAt(Hive::LocalMachine, path, 0), kBits) << text(path);
  }
}

TEST(RegistryViews, SubKeysInheritTheViewOfTheirHandle) {
  testsupport::TempMachineRoot root;
  // Both copies of both keys exist before any lookup, so a wrong choice of view shows up as the
  // other number instead of as a missing key.
  writeBits(Hive::LocalMachine, u"Software\\Merrowind\\FL5180", KEY_WOW64_32KEY, 32);
  writeBits(Hive::LocalMachine, u"Software\\Merrowind\\FL5180", KEY_WOW64_64KEY, 64);
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{C}", KEY_WOW64_32KEY, 32);
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{C}", KEY_WOW64_64KEY, 64);
  struct Case {
    const char16_t* parent;  // below HKLM
    REGSAM parentView;
    const char16_t* path;  // below the parent
    // With 0 the subkey takes the view of the parent handle; a flag overrides it. The override
    // works even when the parent is already past the point where the views part: a 64-bit handle
    // to Software, asked for Merrowind\FL5180 with the 32-bit flag, must give 32.
    REGSAM view;           // of the subkey
    DWORD bits;
  } cases[] = {
      {u"", KEY_WOW64_32KEY, u"Software\\Merrowind\\FL5180", 0, 32},
      {u"", KEY_WOW64_64KEY, u"Software\\Merrowind\\FL5180", 0, 64},
      {u"", KEY_WOW64_64KEY, u"Software\\Merrowind\\FL5180", KEY_WOW64_32KEY, 32},
      {u"Software", KEY_WOW64_32KEY, u"Merrowind\\FL5180", 0, 32},
      {u"Software", KEY_WOW64_64KEY, u"Merrowind\\FL5180", 0, 64},
      {u"Software", KEY_WOW64_64KEY, u"Merrowind\\FL5180", KEY_WOW64_32KEY, 32},
      {u"Software", KEY_WOW64_32KEY, u"Classes\\CLSID\\{C}", 0, 32},
      {u"Software\\Classes", KEY_WOW64_32KEY, u"CLSID\\{C}", 0, 32},
      {u"Software\\Classes", KEY_WOW64_32KEY, u"CLSID\\{C}", KEY_WOW64_64KEY, 64},
      {u"Software\\Classes", KEY_WOW64_64KEY, u"CLSID\\{C}", 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text(c.parent) + " / " + text(c.path) + " in view " + std::to_string(c.view));
    // The second pass calls createSubKey on the same path. As the key already exists, creating
    // opens it and keeps its values, so the same number is expected as for openSubKey.
    for (bool create : {false, true}) {
      Key parent;
      // Full access, because the same handle also serves the pass that creates.
      ASSERT_EQ(Key::open(Hive::LocalMachine, c.parent, KEY_ALL_ACCESS | c.parentView, parent), 0u);
      Key sub;
      ASSERT_EQ(create ? parent.createSubKey(c.path, KEY_ALL_ACCESS | c.view, sub)
                       : parent.openSubKey(c.path, KEY_READ | c.view, sub),
                0u);
      DWORD bits = 0;
      EXPECT_EQ(sub.getDword(u"Bits", bits), 0u);
      EXPECT_EQ(bits, c.bits) << (create ? "created" : "opened");
      // And the handle passes its view on once more.
      Key again;
      // An empty path reopens the key of the handle itself. No view flag is passed, so the view
      // can come only from sub, including a view that sub got from an explicit flag.
      ASSERT_EQ(sub.openSubKey(u"", KEY_READ, again), 0u);
      // bits still holds the number from the first read, so the result code checked here is needed
      // to show that this read succeeded too.
      EXPECT_EQ(again.getDword(u"Bits", bits), 0u);
      EXPECT_EQ(bits, c.bits);
    }
  }
}

TEST(RegistryViews, BothViewFlagsAtOnceAreRefused) {
  testsupport::TempMachineRoot root;
  constexpr REGSAM both = KEY_WOW64_32KEY | KEY_WOW64_64KEY;
  Key key;
  // The flags exclude each other, and a call given both must fail without leaving an open handle
  // in key.
  EXPECT_EQ(Key::create(Hive::LocalMachine, u"Software\\X", KEY_ALL_ACCESS | both, key), win_error::InvalidParameter);
  EXPECT_FALSE(key.isOpen());
  EXPECT_EQ(Key::open(Hive::LocalMachine, u"Software", KEY_READ | both, key), win_error::InvalidParameter);
  // Opened properly this time, so the two refusals below come from the flags passed to the subkey
  // calls and not from a bad handle.
  ASSERT_EQ(Key::open(Hive::LocalMachine, u"Software", KEY_ALL_ACCESS, key), 0u);
  Key sub;
  EXPECT_EQ(key.createSubKey(u"X", KEY_ALL_ACCESS | both, sub), win_error::InvalidParameter);
  // X was never created, yet the expected error is InvalidParameter and not FileNotFound: the
  // flags are checked before the key is looked up.
  EXPECT_EQ(key.deleteKey(u"X", both), win_error::InvalidParameter);
}

TEST(RegistryViews, TheNodeOfThe32BitViewCanBeNamed) {
  testsupport::TempMachineRoot root;
  writeBits(Hive::LocalMachine, u"Software\\Merrowind\\FL5180", KEY_WOW64_32KEY, 32);
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{D}", KEY_WOW64_32KEY, 32);
  // With a 64-bit copy of {D} present, a path that misses the node reads 64 instead of 32. FL5180
  // has no 64-bit copy, so a miss there reads 0.
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{D}", KEY_WOW64_64KEY, 64);
  struct Case {
    const char16_t* path;
    REGSAM view;
    DWORD bits;
  } cases[] = {
      {u"Software\\Wow6432Node\\Merrowind\\FL5180", KEY_WOW64_64KEY, 32},
      {u"SOFTWARE\\WOW6432NODE\\merrowind\\fl5180", KEY_WOW64_64KEY, 32},
      {u"Software\\Wow6432Node\\Merrowind\\FL5180", KEY_WOW64_32KEY, 32},  // not a second node
      {u"Software\\Wow6432Node\\Classes\\CLSID\\{D}", KEY_WOW64_64KEY, 32},
      {u"Software\\Classes\\Wow6432Node\\CLSID\\{D}", KEY_WOW64_64KEY, 32},
      {u"Software\\Classes\\Wow6432Node\\CLSID\\{D}", KEY_WOW64_32KEY, 32},
  };
  // The 32-bit {D} must be reachable with the node named either above Classes or inside it, and
  // naming the node in the 32-bit view must lead to the same key as leaving it out.
  for (const auto& c : cases)
    EXPECT_EQ(bitsAt(Hive::LocalMachine, c.path, c.view), c.bits) << text(c.path) << " " << c.view;
}

TEST(RegistryViews, EnumerationListsTheKeysOfItsView) {
  testsupport::TempMachineRoot root;
  writeBits(Hive::LocalMachine, u"Software\\Only64", KEY_WOW64_64KEY, 64);
  writeBits(Hive::LocalMachine, u"Software\\Only32", KEY_WOW64_32KEY, 32);
  writeBits(Hive::LocalMachine, u"Software\\Classes\\.shared", KEY_WOW64_64KEY, 64);
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{64}", KEY_WOW64_64KEY, 64);
  struct Case {
    const char16_t* path;
    REGSAM view;
    // Names that must and must not be listed. Other subkeys may appear without failing the row.
    std::vector<std::u16string> present, absent;
  } before[] =
      {
          {u"Software", KEY_WOW64_64KEY, {u"Classes", u"Only64", u"WOW6432Node"}, {u"Only32"}},
          {u"Software", KEY_WOW64_32KEY, {u"Classes", u"Only32"}, {u"Only64", u"WOW6432Node"}},
          {u"Software\\Wow6432Node", KEY_WOW64_64KEY, {u"Classes", u"Only32"}, {u"Only64", u"WOW6432Node"}},
          {u"Software\\Classes", KEY_WOW64_64KEY, {u".shared", u"CLSID"}, {u"WOW6432Node"}},
          {u"Software\\Classes", KEY_WOW64_32KEY, {u".shared"}, {u"CLSID", u"WOW6432Node"}},
      },
    after[] = {
        {u"Software\\Classes", KEY_WOW64_64KEY, {u".shared", u"CLSID", u"WOW6432Node"}, {}},
        {u"Software\\Classes", KEY_WOW64_32KEY, {u".shared", u"CLSID"}, {u"WOW6432Node"}},
    };
  // A lambda without a result, as the ASSERT macros require; a failed one ends the check of this
  // row and the loop goes on with the next.
  auto check = [](const Case& c) {
    SCOPED_TRACE(text(c.path) + " in view " + std::to_string(c.view));
    Key key;
    ASSERT_EQ(Key::open(Hive::LocalMachine, c.path, KEY_READ | c.view, key), 0u);
    const auto names = subKeys(key);
    for (const auto& name : c.present) EXPECT_TRUE(lists(names, name)) << text(name);
    for (const auto& name : c.absent) EXPECT_FALSE(lists(names, name)) << text(name);
    // The order is by upper-case name, whatever case was stored: .shared, CLSID, WOW6432Node.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                               [](const auto& a, const auto& b) { return plat::toUpper(a) < plat::toUpper(b); }));
    KeyInfo info;
    ASSERT_EQ(key.queryInfo(info), 0u);
    // The count must agree with the enumeration, so a node hidden from a view is not counted and
    // shared keys listed in it are.
    EXPECT_EQ(info.subKeys, names.size());
    std::size_t longest = 0;
    // Lengths are in UTF-16 units without a terminator, so WOW6432Node counts as 11. A key without
    // subkeys would expect 0.
    for (const auto& name : names) longest = std::max(longest, name.size());
    EXPECT_EQ(info.maxSubKeyLength, longest);
  };
  for (const auto& c : before) check(c);
  // The first 32-bit class key brings the node inside Classes into being. Until then the 64-bit
  // view lists no WOW6432Node there and the 32-bit view no CLSID, so the before rows have to run
  // ahead of this write and the after rows behind it.
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{32}", KEY_WOW64_32KEY, 32);
  for (const auto& c : after) check(c);

  // The 32-bit CLSID key lists only the 32-bit classes.
  Key clsid;
  ASSERT_EQ(Key::open(Hive::ClassesRoot, u"CLSID", KEY_READ | KEY_WOW64_32KEY, clsid), 0u);
  // An exact comparison: {64}, written earlier in the other view, must not appear.
  EXPECT_EQ(subKeys(clsid), std::vector<std::u16string>{u"{32}"});
}

TEST(RegistryViews, DeletingFindsThePathInAView) {
  // The deepest key written, with nothing below it, so deleteKey can remove it; on Merrowind,
  // which has subkeys, deleteKey is refused.
  const char16_t kSleep[] = u"Software\\Merrowind\\FL5180\\SleepTime";
  struct Case {
    const char* what;
    REGSAM handleView;  // of a handle to HKLM
    bool tree;          // deleteTree, else deleteKey
    const char16_t* path;
    REGSAM view;  // passed to the delete
    // Rows with an error expect 32 and 64 to remain, so a refused or failed delete must not have
    // removed part of the tree. In the others a 0 marks the view whose key went.
    DWORD result;
    DWORD left32, left64;  // Bits of SleepTime left in each view
  } cases[] = {
      {"key in the view named", KEY_WOW64_64KEY, false, kSleep, KEY_WOW64_32KEY, 0, 0, 64},
      {"key in the handle's view", KEY_WOW64_32KEY, false, kSleep, 0, 0, 0, 64},
      {"key in the 64-bit view", KEY_WOW64_32KEY, false, kSleep, KEY_WOW64_64KEY, 0, 32, 0},
      {"tree in the view named", KEY_WOW64_32KEY, true, u"Software\\Merrowind", KEY_WOW64_64KEY, 0, 32, 0},
      {"tree in the handle's view", KEY_WOW64_32KEY, true, u"Software\\Merrowind", 0, 0, 0, 64},
      {"tree by the node's name", KEY_WOW64_64KEY, true, u"Software\\Wow6432Node\\Merrowind", 0, 0, 0, 64},
      {"a key with subkeys stays", KEY_WOW64_64KEY, false, u"Software\\Merrowind", KEY_WOW64_32KEY,
       win_error::AccessDenied, 32, 64},
      {"the 32-bit Software stays", KEY_WOW64_32KEY, true, u"Software", 0, win_error::AccessDenied, 32, 64},
      {"its node stays", KEY_WOW64_64KEY, true, u"Software\\WOW6432Node", 0, win_error::AccessDenied, 32, 64},
      {"the shared classes stay", KEY_WOW64_32KEY, true, u"Software\\Classes", 0, win_error::AccessDenied, 32, 64},
      {"missing in that view", KEY_WOW64_64KEY, true, u"Software\\Only32", 0, win_error::FileNotFound, 32, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempMachineRoot root;
    writeBits(Hive::LocalMachine, kSleep, KEY_WOW64_32KEY, 32);
    writeBits(Hive::LocalMachine, kSleep, KEY_WOW64_64KEY, 64);
    // Exists in the 32-bit view alone, which lets the last row look for it through a 64-bit handle
    // and get FileNotFound.
    writeBits(Hive::LocalMachine, u"Software\\Only32", KEY_WOW64_32KEY, 32);
    Key hklm;
    // A handle to the hive itself, so each path in the table is resolved from the top. Its view
    // counts only where the row passes 0 to the delete.
    ASSERT_EQ(Key::open(Hive::LocalMachine, u"", KEY_ALL_ACCESS | c.handleView, hklm), 0u);
    EXPECT_EQ(c.tree ? hklm.deleteTree(c.path, c.view) : hklm.deleteKey(c.path, c.view), c.result);
    EXPECT_EQ(bitsAt(Hive::LocalMachine, kSleep, KEY_WOW64_32KEY), c.left32);
    EXPECT_EQ(bitsAt(Hive::LocalMachine, kSleep, KEY_WOW64_64KEY), c.left64);
  }
}

TEST(RegistryViews, TheNodeOfThe32BitViewStaysWhenEmpty) {
  testsupport::TempMachineRoot root;
  Key hklm;
  ASSERT_EQ(Key::open(Hive::LocalMachine, u"", KEY_ALL_ACCESS | KEY_WOW64_64KEY, hklm), 0u);
  Key node;
  // Nothing has been written to the 32-bit view, yet the node has to be there already.
  ASSERT_EQ(hklm.openSubKey(u"Software\\WOW6432Node", KEY_ALL_ACCESS, node), 0u);
  EXPECT_EQ(subKeys(node), std::vector<std::u16string>{u"Classes"});  // only the shared classes
  EXPECT_EQ(hklm.deleteKey(u"Software\\WOW6432Node"), win_error::AccessDenied);
  // The same refusal when the node is addressed through its own handle, where an empty path means
  // the key itself.
  EXPECT_EQ(node.deleteKey(u""), win_error::AccessDenied);
  EXPECT_EQ(node.setDword(u"Bits", 32), 0u) << "the handle stayed valid";
}

TEST(RegistryViews, ClearingAKeyClearsOnlyItsView) {
  testsupport::TempMachineRoot root;
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{E}", KEY_WOW64_32KEY, 32);
  writeBits(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{E}", KEY_WOW64_64KEY, 64);
  writeBits(Hive::LocalMachine, u"Software\\Merrowind", KEY_WOW64_32KEY, 32);
  writeBits(Hive::LocalMachine, u"Software\\Merrowind", KEY_WOW64_64KEY, 64);

  // The 32-bit Software lists the shared classes, which stay.
  Key software32;
  ASSERT_EQ(Key::open(Hive::LocalMachine, u"Software", KEY_ALL_ACCESS | KEY_WOW64_32KEY, software32), 0u);
  // Without a path deleteTree clears the key the handle stands for. Among the subkeys here is
  // Classes, which is shared with the 64-bit view, so the whole call is refused. Merrowind keeping
  // its 32 shows that the refusal comes before anything is deleted.
  EXPECT_EQ(software32.deleteTree(), win_error::AccessDenied);
  EXPECT_EQ(bitsAt(Hive::LocalMachine, u"Software\\Merrowind", KEY_WOW64_32KEY), 32u)
      << "a refused clear changed nothing";
  EXPECT_EQ(bitsAt(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{E}", KEY_WOW64_32KEY), 32u);
  EXPECT_EQ(bitsAt(Hive::LocalMachine, u"Software\\Classes\\CLSID\\{E}", KEY_WOW64_64KEY), 64u);

  // The 32-bit view of the user's classes: its CLSID goes, the 64-bit one stays.
  writeBits(Hive::CurrentUser, u"Software\\Classes\\CLSID\\{F}", KEY_WOW64_32KEY, 32);
  writeBits(Hive::CurrentUser, u"Software\\Classes\\CLSID\\{F}", KEY_WOW64_64KEY, 64);
  writeBits(Hive::CurrentUser, u"Software\\Classes\\.shared", KEY_WOW64_64KEY, 64);
  Key classes32;
  ASSERT_EQ(Key::open(Hive::CurrentUser, u"Software\\Classes", KEY_ALL_ACCESS | KEY_WOW64_32KEY, classes32), 0u);
  // Unlike the machine's Software, the user's Classes may be cleared. Everything the 32-bit view
  // lists goes, while the key itself stays.
  EXPECT_EQ(classes32.deleteTree(), 0u);
  // Enumerating through the same handle also shows that it outlived the clearing, since subKeys
  // expects the listing to end with NoMoreItems.
  EXPECT_EQ(subKeys(classes32), std::vector<std::u16string>{});
  EXPECT_EQ(bitsAt(Hive::CurrentUser, u"Software\\Classes\\CLSID\\{F}", KEY_WOW64_32KEY), 0u);
  EXPECT_EQ(bitsAt(Hive::CurrentUser, u"Software\\Classes\\CLSID\\{F}", KEY_WOW64_64KEY), 64u);
  // Although written through the 64-bit view, .shared is one key seen by both, so clearing the
  // 32-bit view removes it. CLSID is kept apart, which is why {F} still reads 64 above.
  EXPECT_EQ(bitsAt(Hive::CurrentUser, u"Software\\Classes\\.shared", KEY_WOW64_64KEY), 0u) << "shared: gone from both";
}

}  // namespace
