/*
 * Runs the registry from two or three processes at once over one temporary machine root. In each
 * test the parent creates a key, forks children that open their own handles by path, and compares
 * what both sides see. A child can't use the parent's assertions, so it answers through its exit
 * code: 0 for success, another number for the step that failed, which the parent collects with
 * wait().
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/registry/Key.h"
#include "platform/registry/Transaction.h"
#include "testsupport/MachineRoot.h"

namespace {

using namespace plat::registry;

constexpr DWORD kRounds = 300;

std::u16string decimal(int n) {
  std::u16string s;
  for (char c : std::to_string(n)) s.push_back(static_cast<char16_t>(c));
  return s;
}

TEST(RegistryProcesses, ReaderSeesAnotherProcessWritesWholeAndInOrder) {
  testsupport::TempMachineRoot root;
  Key key;
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"Software\\Merrowind\\Shared", KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setDword(u"a", 0), 0u);
  ASSERT_EQ(key.setDword(u"b", 0), 0u);

  // The child writes both values in one transaction per round, while this process reads.
  testsupport::ChildProcess writer([] {
    Key k;
    // Registry calls answer 0 on success, so a bare if catches the failure. The path is in lower
    // case here, so opening it also needs a lookup that ignores case.
    if (Key::open(Hive::LocalMachine, u"software\\merrowind\\shared", KEY_ALL_ACCESS, k)) return 1;
    for (DWORD i = 1; i <= kRounds; ++i) {
      Transaction t;
      if (k.setDword(u"a", i) || k.setDword(u"b", i) || t.commit()) return 2;
    }
    return 0;
  });

  DWORD last = 0;
  // The cap on reads ends the loop when the writer fails early; last then stays below kRounds and
  // the final check reports it.
  for (long reads = 0; last < kRounds && reads < 10'000'000; ++reads) {
    DWORD a = 0, b = 0;
    // Both reads belong to one transaction. Without it a commit could land between them and give,
    // say, a = 5 and b = 6.
    Transaction snapshot;
    ASSERT_EQ(key.getDword(u"a", a), 0u);
    ASSERT_EQ(key.getDword(u"b", b), 0u);
    snapshot.rollback();
    ASSERT_EQ(a, b) << "half of a transaction was seen";
    // Equal values are fine: the reader may see one round many times, or skip rounds.
    ASSERT_GE(a, last) << "values went back";
    last = a;
  }
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(last, kRounds);
}

TEST(RegistryProcesses, ChildReadsWhatTheParentWrote) {
  testsupport::TempMachineRoot root;
  Key key;
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"SYSTEM\\Dev\\0000", KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setString(u"SymbolicName", u"\\\\?\\usb#vid_3e8b&pid_5a17#1"), 0u);
  // The parent's connection is open across the fork; the child opens its own.
  testsupport::ChildProcess reader([] {
    Key k;
    std::u16string s;
    if (Key::open(Hive::LocalMachine, u"SYSTEM\\Dev\\0000", KEY_READ, k)) return 1;
    if (k.getString(u"symbolicname", s) || s != u"\\\\?\\usb#vid_3e8b&pid_5a17#1") return 2;
    // The key was opened with KEY_READ only, so the write must be refused by the handle's rights.
    if (k.setDword(u"x", 1) != win_error::AccessDenied) return 3;
    Key w;
    if (Key::open(Hive::LocalMachine, u"SYSTEM\\Dev\\0000", KEY_ALL_ACCESS, w) || w.setDword(u"FromChild", 7)) return 4;
    return 0;
  });
  ASSERT_EQ(reader.wait(), 0);
  DWORD d = 0;
  EXPECT_EQ(key.getDword(u"FromChild", d), 0u);
  EXPECT_EQ(d, 7u);
}

TEST(RegistryProcesses, KeyDeletedByAnotherProcess) {
  testsupport::TempMachineRoot root;
  Key held;
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"SYSTEM\\Dev\\0001", KEY_ALL_ACCESS, held), 0u);
  ASSERT_EQ(held.setDword(u"x", 1), 0u);
  testsupport::ChildProcess deleter([] {
    Key dev;
    if (Key::open(Hive::LocalMachine, u"SYSTEM\\Dev", KEY_ALL_ACCESS, dev)) return 1;
    return dev.deleteTree(u"0001") == 0 ? 0 : 2;
  });
  ASSERT_EQ(deleter.wait(), 0);
  DWORD d = 0;
  // The handle outlives the key, and both reading and writing through it must say so.
  EXPECT_EQ(held.getDword(u"x", d), win_error::KeyDeleted);
  EXPECT_EQ(held.setDword(u"x", 2), win_error::KeyDeleted);
}

TEST(RegistryProcesses, ConcurrentWritersLoseNothing) {
  testsupport::TempMachineRoot root;
  Key key;
  ASSERT_EQ(Key::create(Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater", KEY_ALL_ACCESS, key), 0u);
  auto body = [](char tag) {
    return [tag] {
      for (int i = 0; i < 100; ++i) {
        Key k;
        bool created = false;
        // Ten subkeys are created over and over: for tag a, i = 3 and i = 23 both give Deva\3,
        // while the value names a3 and a23 differ.
        const std::u16string sub = u"Dev" + std::u16string(1, static_cast<char16_t>(tag)) + u"\\" +
                                   std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
        if (Key::create(Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater\\" + sub, KEY_ALL_ACCESS, k, &created)) return 1;
        Key parent;
        if (Key::open(Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater", KEY_ALL_ACCESS, parent)) return 2;
        const std::u16string name = std::u16string(1, static_cast<char16_t>(tag)) + decimal(i);
        if (parent.setDword(name, static_cast<DWORD>(i))) return 3;
      }
      return 0;
    };
  };
  testsupport::ChildProcess one(body('a'));
  testsupport::ChildProcess two(body('b'));
  EXPECT_EQ(one.wait(), 0);
  EXPECT_EQ(two.wait(), 0);
  KeyInfo info;
  ASSERT_EQ(key.queryInfo(info), 0u);
  // Two writers with 100 distinct names each make 200 values; only the direct children Deva and
  // Devb count as subkeys.
  EXPECT_EQ(info.values, 200u);
  EXPECT_EQ(info.subKeys, 2u);
}

}  // namespace
