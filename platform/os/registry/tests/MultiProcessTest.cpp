#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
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

// The names of the files in a folder.
std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Puts the machine's registry into the write-ahead-log mode an earlier build kept it in, with
// keys (HKLM\Software\Older-N) that are only in its log, as such a build left them: the log
// and its index stay beside the database, nothing moved into it.
void MakeAnOlderBuildsLogRegistry(int keys) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(databaseFile().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  for (int n = 0; n < keys; ++n) {
    const std::string sql = "INSERT INTO keys(parent, name, fold) SELECT id, 'Older-" + std::to_string(n) +
                            "', 'OLDER-" + std::to_string(n) +
                            "' FROM keys WHERE fold = 'SOFTWARE' AND parent = (SELECT id FROM keys WHERE parent = 0 " +
                            "AND fold = 'HKEY_LOCAL_MACHINE')";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  ASSERT_GT(std::filesystem::file_size(databaseFile().string() + "-wal"), 0u);
}

// A registry file emptied or cut short is damaged: every reader is told so, and nothing is
// written over it (it is not taken for a new registry and made anew). The registry is made
// by another process; one that an earlier build kept in write-ahead-log mode has its changes
// in the log beside the file, and the log and its index are left as they are, for the
// registry to be restored from.
TEST(RegistryProcesses, ARegistryCutShortIsDamagedAndLeftAsItIs) {
  const struct {
    const char* what;
    std::uintmax_t size;
  } cuts[] = {{"emptied", 0}, {"cut within its header", 50}, {"cut after its first page", 4096}};
  for (const bool olderBuilds : {false, true}) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(cut.what) + (olderBuilds ? ", in an earlier build's log mode" : ""));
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
      if (olderBuilds) {
        ASSERT_NO_FATAL_FAILURE(MakeAnOlderBuildsLogRegistry(50));
      }
      const std::filesystem::path log = root.path() / "registry.db-wal";
      const std::string logBytes = olderBuilds ? FileBytes(log) : std::string();
      const std::vector<std::string> before = FolderEntries(root.path());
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
      EXPECT_EQ(FolderEntries(root.path()), before) << "a file beside the registry was removed or made";
      if (olderBuilds) {
        EXPECT_TRUE(FileBytes(log) == logBytes) << "the log was removed or changed";
      }
    }
  }
}

// Reading the registry makes no file beside it: not while a removal of the machine has taken
// the files beside the database (an earlier build's log and its index were made again by the
// next reader, and the removal failed), and not after the database itself was removed under
// an open connection, where a change fails instead of making its journal in the root.
TEST(RegistryProcesses, UsingTheRegistryMakesNoFileBesideItWhileTheMachineIsRemoved) {
  testsupport::TempMachineRoot root;
  Key key;
  ASSERT_EQ(Key::create(Hive::LocalMachine, u"Software\\Merrowind", KEY_ALL_ACCESS, key), 0u);
  ASSERT_EQ(key.setDword(u"Kept", 7), 0u);
  // A removal that has got as far as the files beside the database.
  for (const char* file : {"registry.db-wal", "registry.db-shm", "registry.db-journal"})
    std::filesystem::remove(root.path() / file);
  const std::vector<std::string> before = FolderEntries(root.path());
  const auto read = ResultsInAChild([] {
    Key k;
    DWORD kept = 0;
    const DWORD opened = Key::open(Hive::LocalMachine, u"Software\\Merrowind", KEY_READ, k);
    return std::vector<DWORD>{opened, opened ? opened : k.getDword(u"Kept", kept), kept, checkDatabase()};
  });
  EXPECT_EQ(read, (std::vector<DWORD>{0, 0, 7, 0}));
  EXPECT_EQ(FolderEntries(root.path()), before) << "a reader made a file beside the registry";
  // The database removed after a process opened it, as a removal of the machine does.
  const std::filesystem::path database = databaseFile();
  const auto changed = ResultsInAChild([database] {
    Key k;
    const DWORD opened = Key::open(Hive::LocalMachine, u"Software\\Merrowind", KEY_ALL_ACCESS, k);
    std::filesystem::remove(database);
    return std::vector<DWORD>{opened, opened ? opened : k.setDword(u"Changed", 1)};
  });
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], 0u);
  EXPECT_NE(changed[1], 0u) << "a change reached a registry that was removed";
  std::vector<std::string> without = before;
  std::erase(without, "registry.db");
  EXPECT_EQ(FolderEntries(root.path()), without) << "a change made a file beside the removed registry";
}

// A registry that an earlier build kept in write-ahead-log mode is moved to the rollback
// journal by the first process that has it alone, with every key its log held; while another
// process has it open in log mode it stays in that mode, read and written as before, and a
// later open moves it.
TEST(RegistryProcesses, AnEarlierBuildsLogRegistryMovesToTheRollbackJournalWithItsKeys) {
  testsupport::TempMachineRoot root;
  ASSERT_NO_FATAL_FAILURE(MakeAnOlderBuildsLogRegistry(20));
  const std::filesystem::path log = root.path() / "registry.db-wal";
  const auto readAndWrite = [] {
    Key older, made;
    // The older build's keys lie in the 64-bit view of Software, also for a 32-bit process.
    return std::vector<DWORD>{Key::open(Hive::LocalMachine, u"Software\\Older-19", KEY_READ | KEY_WOW64_64KEY, older),
                              Key::create(Hive::LocalMachine, u"Software\\Made", KEY_ALL_ACCESS, made)};
  };
  {
    // Another process of an earlier build, its connection open in log mode.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(databaseFile().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(ResultsInAChild(readAndWrite), (std::vector<DWORD>{0, 0}));
    EXPECT_TRUE(std::filesystem::exists(log)) << "moved while another process had it in log mode";
    sqlite3_close(other);
  }
  EXPECT_EQ(ResultsInAChild(readAndWrite), (std::vector<DWORD>{0, 0}));
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "registry.db-shm"));
  // Its keys are in the database file now, for every later reader.
  EXPECT_EQ(ResultsInAChild([] {
              Key older;
              return std::vector<DWORD>{
                  Key::open(Hive::LocalMachine, u"Software\\Older-0", KEY_READ | KEY_WOW64_64KEY, older),
                  checkDatabase()};
            }),
            (std::vector<DWORD>{0, 0}));
}

// A process's first writable use of the registry opens the database once, after the look at
// its header, and reads it through once: twice only where it has moved an earlier build's
// log-mode registry to the rollback journal, as the connection that moved it is not used on.
TEST(RegistryProcesses, AWritableOpenReadsTheDatabaseOnceUnlessItMovedItFromTheLog) {
  const struct {
    const char* what;
    bool logMode;
    DWORD opens;  // of the database file: the header's look and SQLite's, each time
  } cases[] = {{"rollback journal", false, 2}, {"an earlier build's log mode", true, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempMachineRoot root;
    if (c.logMode) {
      ASSERT_NO_FATAL_FAILURE(MakeAnOlderBuildsLogRegistry(3));
    }
    const std::string database = databaseFile().string();
    const std::vector<DWORD> opened = ResultsInAChild([&] {
      const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (watch < 0 || ::inotify_add_watch(watch, database.c_str(), IN_OPEN | IN_CLOSE) < 0)
        return std::vector<DWORD>{};
      Key key;
      const DWORD made = Key::create(Hive::LocalMachine, u"Software\\Opened", KEY_ALL_ACCESS, key);
      DWORD opens = 0;
      alignas(inotify_event) char events[4096];
      for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                           reinterpret_cast<const inotify_event*>(events + at)->len)
          // Opens and closes are both watched, as the system folds an event into the same
          // one before it when nothing came between.
          if (reinterpret_cast<const inotify_event*>(events + at)->mask & IN_OPEN) ++opens;
      ::close(watch);
      return std::vector<DWORD>{made, opens};
    });
    EXPECT_EQ(opened, (std::vector<DWORD>{0, c.opens}));
  }
}

// A one-way cue between processes: one gives it, another takes it, waiting up to a bound.
class Cue {
 public:
  Cue() {
    if (::pipe(m_fds) != 0) m_fds[0] = m_fds[1] = -1;
  }
  ~Cue() {
    ::close(m_fds[0]);
    ::close(m_fds[1]);
  }
  Cue(const Cue&) = delete;
  Cue& operator=(const Cue&) = delete;
  void give() const {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_fds[1], &c, 1);
  }
  // False when it was not given within the bound.
  bool take(int timeoutMs = static_cast<int>(testsupport::kLongWaitMs)) const {
    pollfd p{m_fds[0], POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, timeoutMs) == 1 && ::read(m_fds[0], &c, 1) == 1;
  }

 private:
  int m_fds[2] = {-1, -1};
};

// Opens the registry as an earlier build's process did, in write-ahead-log mode: the log kept
// when the last connection closes, no checkpoint on close until a read has succeeded,
// synchronous=NORMAL. Null when it fails.
sqlite3* OpenAsAnEarlierBuildDid(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, static_cast<int>(testsupport::kLongWaitMs));
  const auto run = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  bool ok = run("SELECT count(*) FROM keys");
  if (ok) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  ok = ok && run("PRAGMA journal_mode=WAL") && run("PRAGMA synchronous=NORMAL") && run("SELECT count(*) FROM vals");
  if (!ok) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Runs a function once, in this process, when it first asks for a write lock on a database
// file's lock byte that leads to an exclusive lock: the point where a connection that has the
// database in log mode moves it out of the log, or writes a change of the rollback journal.
// Set through SQLite's own way of replacing the system calls of its file layer.
class BeforeFirstExclusiveLock {
 public:
  static bool install(std::function<void()> act) {
    sqlite3_vfs* files = sqlite3_vfs_find(nullptr);
    if (!files || files->iVersion < 3 || !files->xGetSystemCall || !files->xSetSystemCall) return false;
    s_fcntl = reinterpret_cast<Fcntl>(files->xGetSystemCall(files, "fcntl"));
    s_act = std::move(act);
    return s_fcntl && files->xSetSystemCall(files, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&hook)) == SQLITE_OK;
  }

 private:
  using Fcntl = int (*)(int, int, ...);
  static constexpr off_t kPendingByte = 0x40000000;  // SQLite's lock byte taken before an exclusive lock

  static int hook(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    if (command != F_GETLK && command != F_SETLK && command != F_SETLKW) {
      const int value = va_arg(args, int);
      va_end(args);
      return s_fcntl(fd, command, value);
    }
    auto* lock = va_arg(args, struct flock*);
    va_end(args);
    if (command == F_SETLK && s_act && lock->l_type == F_WRLCK && lock->l_start == kPendingByte)
      std::exchange(s_act, nullptr)();
    return s_fcntl(fd, command, lock);
  }

  static inline Fcntl s_fcntl = nullptr;
  static inline std::function<void()> s_act;
};

// Processes of this build and of an earlier one share a registry. The earlier build's reader
// puts it in log mode and holds it so while one of this build opens it (which so stays in log
// mode); then a third, of this build, opens it, and just before it moves the registry out of
// the log, the second writes a key to the log and ends. Every key whose write succeeded is
// there afterwards, and the database is whole.
TEST(RegistryProcesses, EveryWriteIsKeptBesideAnEarlierBuildsProcesses) {
  testsupport::TempMachineRoot root;
  // Made in a child: a connection of this process would go with the children it forks.
  ASSERT_EQ(ResultsInAChild([] {
              Key key;
              DWORD made = Key::create(Hive::LocalMachine, u"Software\\Merrowind\\Mixed", KEY_ALL_ACCESS, key);
              for (int n = 0; n < 40 && !made; ++n) made = key.setString(BigKeyName(n), u"before");
              return std::vector<DWORD>{made};
            }),
            std::vector<DWORD>{0});
  const std::filesystem::path database = databaseFile();
  const Cue held, release, opened, writeKey, leaving, moveOn;
  testsupport::ForkedChild earlier([&] {
    sqlite3* db = OpenAsAnEarlierBuildDid(database);
    if (!db) return 1;
    held.give();
    const bool released = release.take();
    sqlite3_close(db);
    return released ? 0 : 2;
  });
  ASSERT_TRUE(held.take()) << earlier.wait();
  testsupport::ForkedChild second([&] {
    Key key;
    if (Key::open(Hive::LocalMachine, u"Software\\Merrowind\\Mixed", KEY_ALL_ACCESS, key)) return 1;
    opened.give();
    if (!writeKey.take()) return 2;
    Key made;
    if (Key::create(Hive::LocalMachine, u"Software\\Merrowind\\Mixed\\Second", KEY_ALL_ACCESS, made)) return 3;
    return made.setString(u"Written", u"by the second") ? 4 : 0;
  });
  ASSERT_TRUE(opened.take()) << second.wait();
  release.give();
  ASSERT_EQ(earlier.wait(), 0);
  testsupport::ForkedChild third([&] {
    if (!BeforeFirstExclusiveLock::install([&] {
          leaving.give();
          moveOn.take();
        }))
      return 1;
    for (int n = 0; n < 20; ++n) {
      Key made;
      if (Key::create(Hive::LocalMachine, u"Software\\Merrowind\\Mixed\\Third-" + decimal(n), KEY_ALL_ACCESS, made) ||
          made.setDword(u"Written", static_cast<DWORD>(n)))
        return 2;
    }
    leaving.give();  // ends the wait below when it never asked for an exclusive lock
    return 0;
  });
  leaving.take();
  writeKey.give();
  EXPECT_EQ(second.wait(), 0);
  moveOn.give();
  EXPECT_EQ(third.wait(), 0);

  const auto found = ResultsInAChild([] {
    std::vector<DWORD> results;
    Key key;
    std::u16string text;
    results.push_back(Key::open(Hive::LocalMachine, u"Software\\Merrowind\\Mixed\\Second", KEY_READ, key));
    results.push_back(results.back() ? results.back() : key.getString(u"Written", text));
    for (int n = 0; n < 20; ++n) {
      Key third;
      DWORD written = 99;
      const DWORD open =
          Key::open(Hive::LocalMachine, u"Software\\Merrowind\\Mixed\\Third-" + decimal(n), KEY_READ, third);
      results.push_back(open ? open : third.getDword(u"Written", written));
      if (!open && written != static_cast<DWORD>(n)) results.back() = 98;
    }
    results.push_back(checkDatabase());
    return results;
  });
  EXPECT_EQ(found, std::vector<DWORD>(23, 0u)) << "a key whose write succeeded is missing, or the registry is damaged";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_stmt* check = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  sqlite3_finalize(check);
  sqlite3_close(db);
}

}  // namespace
