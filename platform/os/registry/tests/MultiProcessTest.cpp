#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/os/base/Text.h"
#include "platform/os/registry/Database.h"
#include "platform/os/registry/Key.h"
#include "platform/os/registry/Transaction.h"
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
  testsupport::ForkedChild writer([] {
    Key k;
    if (Key::open(Hive::LocalMachine, u"software\\merrowind\\shared", KEY_ALL_ACCESS, k)) return 1;
    for (DWORD i = 1; i <= kRounds; ++i) {
      Transaction t;
      if (k.setDword(u"a", i) || k.setDword(u"b", i) || t.commit()) return 2;
    }
    return 0;
  });

  DWORD last = 0;
  for (long reads = 0; last < kRounds && reads < 10'000'000; ++reads) {
    DWORD a = 0, b = 0;
    Transaction snapshot;
    ASSERT_EQ(key.getDword(u"a", a), 0u);
    ASSERT_EQ(key.getDword(u"b", b), 0u);
    snapshot.rollback();
    ASSERT_EQ(a, b) << "half of a transaction was seen";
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
  testsupport::ForkedChild reader([] {
    Key k;
    std::u16string s;
    if (Key::open(Hive::LocalMachine, u"SYSTEM\\Dev\\0000", KEY_READ, k)) return 1;
    if (k.getString(u"symbolicname", s) || s != u"\\\\?\\usb#vid_3e8b&pid_5a17#1") return 2;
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
  testsupport::ForkedChild deleter([] {
    Key dev;
    if (Key::open(Hive::LocalMachine, u"SYSTEM\\Dev", KEY_ALL_ACCESS, dev)) return 1;
    return dev.deleteTree(u"0001") == 0 ? 0 : 2;
  });
  ASSERT_EQ(deleter.wait(), 0);
  DWORD d = 0;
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
        const std::u16string sub = u"Dev" + std::u16string(1, static_cast<char16_t>(tag)) + u"\\" +
                                   std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
        if (Key::create(Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater\\" + sub, KEY_ALL_ACCESS, k, &created))
          return 1;
        Key parent;
        if (Key::open(Hive::CurrentUser, u"Software\\Merrowind\\FWUpdater", KEY_ALL_ACCESS, parent)) return 2;
        const std::u16string name = std::u16string(1, static_cast<char16_t>(tag)) + decimal(i);
        if (parent.setDword(name, static_cast<DWORD>(i))) return 3;
      }
      return 0;
    };
  };
  testsupport::ForkedChild one(body('a'));
  testsupport::ForkedChild two(body('b'));
  EXPECT_EQ(one.wait(), 0);
  EXPECT_EQ(two.wait(), 0);
  KeyInfo info;
  ASSERT_EQ(key.queryInfo(info), 0u);
  EXPECT_EQ(info.values, 200u);
  EXPECT_EQ(info.subKeys, 2u);
}

// Results of registry calls made in a child process, whose connection is opened afresh
// after the fork and so reads the database file as it is now.
std::vector<DWORD> ResultsInAChild(const std::function<std::vector<DWORD>()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  testsupport::ForkedChild child([&] {
    ::close(fds[0]);
    const std::vector<DWORD> results = body();
    const auto bytes = static_cast<ssize_t>(results.size() * sizeof(DWORD));
    return ::write(fds[1], results.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1;
  });
  ::close(fds[1]);
  std::vector<DWORD> results;
  DWORD value = 0;
  while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) results.push_back(value);
  ::close(fds[0]);
  EXPECT_EQ(child.wait(), 0);
  return results;
}

std::u16string BigKeyName(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "Key-%04d-", n);
  return plat::toUtf16(text) + std::u16string(60, u'x');
}

// Moves the registry's changes into its database file, then overwrites the index page
// that finds the newest keys by parent and name with bytes that are no page.
void DamageTheNewestKeysIndexPage(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_keys_1' AND pagetype = 'leaf' "
                               "ORDER BY path DESC LIMIT 1",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const sqlite3_int64 page = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  ASSERT_GT(page, 1);
  std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * 4096);
  file << std::string(4096, '\xAB');
  ASSERT_TRUE(file.good());
}

// A damaged database answers RegistryCorrupt to every call, not as if a key were missing,
// also to the calls that would not meet the damage: what a reader finds in a damaged
// registry cannot be trusted. A file that is no database at all answers RegistryCorrupt
// too. The check of the whole database finds either.
TEST(RegistryProcesses, ADamagedDatabaseAnswersRegistryCorrupt) {
  {
    SCOPED_TRACE("an index page damaged");
    testsupport::TempMachineRoot root;
    for (int n = 0; n < 400; ++n) {
      Key key;
      ASSERT_EQ(Key::create(Hive::LocalMachine, u"Software\\Big\\" + BigKeyName(n), KEY_ALL_ACCESS, key), 0u);
    }
    ASSERT_EQ(checkDatabase(), win_error::Success);
    ASSERT_NO_FATAL_FAILURE(DamageTheNewestKeysIndexPage(databaseFile()));
    const auto results = ResultsInAChild([] {
      Key big, newest, oldest, viaParent;
      return std::vector<DWORD>{Key::open(Hive::LocalMachine, u"Software\\Big", KEY_READ, big),
                                Key::open(Hive::LocalMachine, u"Software\\Big\\" + BigKeyName(399), KEY_READ, newest),
                                big.openSubKey(BigKeyName(399), KEY_READ, viaParent),
                                Key::open(Hive::LocalMachine, u"Software\\Big\\" + BigKeyName(0), KEY_READ, oldest),
                                checkDatabase()};
    });
    EXPECT_EQ(results, (std::vector<DWORD>{RegistryCorrupt, RegistryCorrupt, RegistryCorrupt, RegistryCorrupt,
                                           RegistryCorrupt}));
  }
  {
    SCOPED_TRACE("no database");
    testsupport::TempMachineRoot root;
    Key key;
    ASSERT_EQ(Key::create(Hive::LocalMachine, u"Software\\Merrowind", KEY_ALL_ACCESS, key), 0u);
    for (const char* file : {"registry.db", "registry.db-wal"})
      std::ofstream(root.path() / file, std::ios::binary | std::ios::trunc) << std::string(8192, 'R');
    const auto results = ResultsInAChild([] {
      Key k;
      return std::vector<DWORD>{Key::open(Hive::LocalMachine, u"Software\\Merrowind", KEY_READ, k), checkDatabase()};
    });
    EXPECT_EQ(results, (std::vector<DWORD>{RegistryCorrupt, RegistryCorrupt}));
  }
}

std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A registry file emptied or cut short is damaged: every reader is told so, and nothing is
// written over it (it is not taken for a new registry and made anew). The registry is made
// by another process, whose changes stay in the write-ahead log beside the file; the log
// and its index are left as they are, for the registry to be restored from.
TEST(RegistryProcesses, ARegistryCutShortIsDamagedAndLeftAsItIs) {
  const struct {
    const char* what;
    std::uintmax_t size;
  } cuts[] = {{"emptied", 0}, {"cut within its header", 50}, {"cut after its first page", 4096}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.what);
    testsupport::TempMachineRoot root;
    ASSERT_EQ(ResultsInAChild([] {
                for (int n = 0; n < 50; ++n) {
                  Key key;
                  if (Key::create(Hive::LocalMachine, u"Software\\Merrowind\\" + BigKeyName(n), KEY_ALL_ACCESS, key))
                    return std::vector<DWORD>{1};
                }
                return std::vector<DWORD>{0};
              }),
              std::vector<DWORD>{0});
    const std::filesystem::path log = root.path() / "registry.db-wal";
    const std::filesystem::path index = root.path() / "registry.db-shm";
    ASSERT_GT(std::filesystem::file_size(log), 0u) << "no log to lose";
    ASSERT_TRUE(std::filesystem::exists(index));
    const std::string logBytes = FileBytes(log);
    ASSERT_GT(std::filesystem::file_size(databaseFile()), cut.size);
    std::filesystem::resize_file(databaseFile(), cut.size);
    const auto results = ResultsInAChild([] {
      Key merrowind, made;
      return std::vector<DWORD>{Key::open(Hive::LocalMachine, u"Software\\Merrowind", KEY_READ, merrowind),
                                Key::create(Hive::LocalMachine, u"Software\\Made", KEY_ALL_ACCESS, made),
                                checkDatabase()};
    });
    EXPECT_EQ(results, (std::vector<DWORD>{RegistryCorrupt, RegistryCorrupt, RegistryCorrupt}));
    EXPECT_EQ(std::filesystem::file_size(databaseFile()), cut.size) << "the damaged registry was written over";
    EXPECT_TRUE(FileBytes(log) == logBytes) << "the log was removed or changed";
    EXPECT_TRUE(std::filesystem::exists(index)) << "the log's index was removed";
  }
}

}  // namespace
