// Connection per process and root, schema, and the transaction scope.
#include "RegistryDatabase.h"

#include "Database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"
#include "platform/os/base/UniqueFd.h"

namespace plat::registry::detail {

namespace {

constexpr int kBusyTimeoutMs = 30000;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // ids are never reused, so a handle
    "  parent INTEGER NOT NULL,"               // to a deleted key stays invalid
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, fold));";

struct Connection {
  sqlite3* db = nullptr;
  std::string path;
  pid_t pid = 0;
  std::int64_t roots[4] = {};
  std::int64_t classes[2] = {};  // HKLM, HKCU "Software\Classes"
  std::int64_t software = 0;     // HKLM\Software
  std::int64_t wowSoftware = 0;  // HKLM\Software\WOW6432Node
  int depth = 0;                 // open scopes of the thread that holds the lock
  bool writable = false;         // false: an account that may only read the machine's registry

  // The process's own connection is closed when the library unloads or the process ends,
  // so that SQLite's memory goes with it; one inherited through fork is left alone.
  ~Connection() {
    if (db && pid == getpid()) sqlite3_close_v2(db);
    db = nullptr;
  }
};

std::recursive_mutex& processLock() {
  static std::recursive_mutex lock;
  return lock;
}

Connection& connection() {
  static Connection c;
  return c;
}

// Connections inherited through fork must not be used or closed by the child; they are
// kept reachable here and never touched again.
std::vector<sqlite3*>& abandoned() {
  static std::vector<sqlite3*> list;
  return list;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The id of a key, made when missing unless the connection only reads; 0 when there is
// none. A failure also sets error.
std::int64_t ensureKey(sqlite3* db, std::int64_t parent, const char* name, bool make, DWORD& error) {
  const std::string f = fold(toUtf16(name));
  if (make) {
    Statement ins(db, "INSERT OR IGNORE INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
    ins.bind(1, parent).bind(2, std::string(name)).bind(3, f);
    if (ins.step() != SQLITE_DONE) {
      error = ins.failure();
      return 0;
    }
  }
  Statement sel(db, "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  sel.bind(1, parent).bind(2, f);
  const int rc = sel.step();
  if (rc == SQLITE_ROW) return sel.integer(0);
  if (rc != SQLITE_DONE) error = sel.failure();
  return 0;
}

// The ids of the keys every registry has: the hive roots, the two "Software\Classes" keys,
// HKLM\Software and its 32-bit view.
struct StandardKeys {
  std::int64_t roots[4] = {};
  std::int64_t classes[2] = {};
  std::int64_t software = 0;
  std::int64_t wowSoftware = 0;
};

// Finds the standard keys, making them when make is set. False when one is missing (error
// RegistryCorrupt: a registry always has them) or the database fails (its error).
bool findStandardKeys(sqlite3* db, bool make, StandardKeys& keys, DWORD& error) {
  auto key = [&](std::int64_t parent, const char* name) {
    const std::int64_t id = ensureKey(db, parent, name, make, error);
    if (id == 0 && !error) error = RegistryCorrupt;
    return id;
  };
  const char* names[4] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS"};
  for (int i = 0; i < 4; ++i) {
    if (i == 2) continue;  // a view, not a tree
    if ((keys.roots[i] = key(0, names[i])) == 0) return false;
  }
  for (int i = 0; i < 2; ++i) {
    const std::int64_t hiveSoftware = key(keys.roots[i], "Software");
    if (hiveSoftware == 0 || (keys.classes[i] = key(hiveSoftware, "Classes")) == 0) return false;
    if (i == 0) keys.software = hiveSoftware;
  }
  // The 32-bit view of HKLM\Software always exists, as on Windows.
  keys.wowSoftware = key(keys.software, toUtf8(kWowNodeName).c_str());
  return keys.wowSoftware != 0;
}

// The registry's tables and standard keys made in a new, empty database file; false when
// SQLite fails.
bool makeRegistry(const std::string& file) {
  sqlite3* db = nullptr;
  StandardKeys keys;
  DWORD error = win_error::Success;
  const bool made = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    exec(db, "BEGIN IMMEDIATE") && exec(db, kSchema) && findStandardKeys(db, true, keys, error) &&
                    exec(db, "COMMIT");
  sqlite3_close(db);
  return made;
}

// Makes the database file when there is none, with the machine's mode for shared files
// (readable by every account, written by its owner's), so SQLite never makes it under the
// umask; SQLite gives its journal file the mode of the database. A new file is
// made whole, tables and standard keys, under a temporary name and then linked into place:
// a registry file always holds them, so one without them is damaged (emptied, cut short or
// its journal torn), never taken for a new one and written over. The machine's root is
// never made here: without it, RegistryIoFailed. Success, AccessDenied for an account that
// may not even read it, RegistryIoFailed otherwise.
DWORD makeDatabaseFile(const std::string& path) {
  if (::access(path.c_str(), F_OK) == 0)
    return ::access(path.c_str(), R_OK) == 0 ? win_error::Success : win_error::AccessDenied;
  const std::string temporary = path + ".new-" + std::to_string(getpid());
  const int fd = openFile(temporary, O_RDWR | O_CREAT | O_TRUNC, machine_mode::SharedFile);
  if (fd < 0) {
    if (errorOfErrno(errno, 0) != win_error::AccessDenied) return RegistryIoFailed;
    return ::access(path.c_str(), R_OK) == 0 ? win_error::Success : win_error::AccessDenied;
  }
  ::close(fd);
  const bool made = makeRegistry(temporary);
  // Another process may have linked its own new file meanwhile: that one stands.
  // Linked inside the machine root this process holds, never by the path (Machine.h).
  const MachinePlace from = machinePlaceOf(temporary);
  const MachinePlace to = machinePlaceOf(path);
  const bool placed =
      made && (::linkat(from.folder, from.name.c_str(), to.folder, to.name.c_str(), 0) == 0 || errno == EEXIST);
  ::unlinkat(from.folder, from.name.c_str(), 0);
  ::unlink((temporary + "-journal").c_str());
  return placed ? win_error::Success : RegistryIoFailed;
}

// Whether the database file can be a registry at all, read before SQLite opens it. A registry
// file is never empty (makeDatabaseFile makes it whole), begins with SQLite's header and holds
// at least its first page. SQLite takes an empty file for a new database and removes the
// write-ahead log beside it at the first read, and that log may hold most of the registry: so
// such a file is refused here, and nothing beside it is touched. Success, RegistryCorrupt,
// AccessDenied, or RegistryIoFailed when it cannot be read.
DWORD checkDatabaseHeader(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return errorOfErrno(errno, 0) == win_error::AccessDenied ? win_error::AccessDenied : RegistryIoFailed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return RegistryIoFailed;
  constexpr std::size_t kHeaderSize = 100;
  unsigned char header[kHeaderSize];
  if (static_cast<std::size_t>(st.st_size) < kHeaderSize) return RegistryCorrupt;
  if (::pread(fd.get(), header, kHeaderSize, 0) != static_cast<ssize_t>(kHeaderSize)) return RegistryIoFailed;
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return RegistryCorrupt;
  // The page size: a power of two from 512 to 65536, the largest written as 1.
  const unsigned written = (header[16] << 8) | header[17];
  const unsigned pageSize = written == 1 ? 65536 : written;
  if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || static_cast<std::uint64_t>(st.st_size) < pageSize)
    return RegistryCorrupt;
  return win_error::Success;
}

// Reads the whole database through (SQLite's quick check): Success, RegistryCorrupt for
// damage, or the failure of the read.
DWORD quickCheck(sqlite3* db) {
  Statement check(db, "PRAGMA quick_check");
  if (check.step() != SQLITE_ROW) return check.failure();
  // Its first row is "ok" for a sound database, else the first damage found.
  return check.text(0) == "ok" ? win_error::Success : RegistryCorrupt;
}

// Whether the open database is a registry that can be read through: its tables there and
// every page sound. False with the reason in error, before anything is written.
bool readableRegistry(sqlite3* db, DWORD& error) {
  Statement tables(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')");
  if (tables.step() != SQLITE_ROW) {
    error = tables.failure();
    return false;
  }
  error = tables.integer(0) == 2 ? quickCheck(db) : RegistryCorrupt;
  return error == win_error::Success;
}

// Moves a registry that an earlier build left in write-ahead-log mode (a mode kept in the
// file) to the rollback journal, whose readers make no file beside the database: a reader in
// log mode makes the log's index (-shm) and the log (-wal) again whenever they are missing,
// so a program that reads the registry while its machine is removed made them again in the
// root and the removal failed. A writer of the rollback journal makes its journal only for
// the time of a change, and SQLite makes none once the database file has been removed
// (SQLITE_READONLY_DBMOVED). The move needs the database alone: while another process has it
// open in log mode it stays in that mode, and a later open moves it. Nothing waits for that
// here. An earlier build's process moves it back to log mode whenever it opens it; either
// move is made under SQLite's locks. True when the database now uses the rollback journal:
// then this connection must not be used on (see openConnection).
bool leaveWriteAheadLog(sqlite3* db) {
  // The log and its index go with the move; kept, the log would put the database back in
  // log mode at the next open.
  int persist = 0;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_busy_timeout(db, 0);
  Statement mode(db, "PRAGMA journal_mode=DELETE");
  const bool left = mode.step() == SQLITE_ROW && mode.text(0) == "delete";
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Still in log mode: its files stay when this connection closes, as an account that only
  // reads cannot make them, and without them it could not read the database at all.
  persist = left ? 0 : 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return left;
}

// Whether the connection reads and writes the database through its write-ahead log.
bool inWriteAheadLog(sqlite3* db) {
  Statement mode(db, "PRAGMA journal_mode");
  return mode.step() == SQLITE_ROW && mode.text(0) == "wal";
}

// Opens the database of the current machine root. A database that is not there is never
// made here (createDatabase makes it, for what makes a machine): RegistryIoFailed. A database
// that is not a sound registry is refused (RegistryCorrupt) and left as it is. Success,
// AccessDenied, RegistryCorrupt or RegistryIoFailed.
//
// A registry in log mode is moved to the rollback journal when this process has it alone
// (leaveWriteAheadLog), and then opened afresh, never once more moved: the connection that
// moved it read it in log mode, and the move writes into the file what other processes
// committed to the log after that read. Those commits change the file's change counter only
// when they change its first page, so that connection would keep the pages it read before
// them as current, and its next change would write them back over the file: their writes
// lost and an index out of step with its table. A fresh connection has read nothing yet.
DWORD openConnection(Connection& c, bool mayLeaveLog = true) {
  const std::string path = databaseFile().string();
  if (const DWORD e = checkDatabaseHeader(path)) return e;
  sqlite3* db = nullptr;
  // SQLite opens a file this account may not write for reading only.
  if (const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
      rc != SQLITE_OK) {
    sqlite3_close(db);
    return failureOf(rc);
  }
  const bool writable = sqlite3_db_readonly(db, "main") == 0;
  // Until the database has proved sound, closing this connection neither moves a log that an
  // earlier build left beside it into it nor removes that log: a damaged registry is left as
  // it is, its log beside it.
  int persist = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The first failure's error; SQLite's result is kept, not the one of the rollback after it.
  DWORD error = win_error::Success;
  auto run = [&](const char* sql) {
    if (exec(db, sql)) return true;
    if (!error) error = failureOf(sqlite3_extended_errcode(db));
    return false;
  };
  bool ok = readableRegistry(db, error);
  if (ok) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  // Only a registry still in log mode is moved, and only a moved one opened afresh.
  if (ok && writable && mayLeaveLog && inWriteAheadLog(db) && leaveWriteAheadLog(db)) {
    sqlite3_close(db);
    return openConnection(c, false);
  }
  if (ok && writable && inWriteAheadLog(db)) ok = run("PRAGMA synchronous=NORMAL");
  ok = ok && run("PRAGMA foreign_keys=ON") && run("BEGIN");
  StandardKeys keys;
  if (ok) {
    ok = findStandardKeys(db, false, keys, error);
    ok = run(ok ? "COMMIT" : "ROLLBACK") && ok;
  }
  if (!ok) {
    sqlite3_close(db);
    if (error == RegistryCorrupt) return error;
    // A database this account may only read, and cannot read as it is, is refused to it.
    return writable ? RegistryIoFailed : win_error::AccessDenied;
  }
  c.db = db;
  c.path = path;
  c.pid = getpid();
  c.writable = writable;
  for (int i = 0; i < 4; ++i) c.roots[i] = keys.roots[i];
  c.classes[0] = keys.classes[0];
  c.classes[1] = keys.classes[1];
  c.software = keys.software;
  c.wowSoftware = keys.wowSoftware;
  return win_error::Success;
}

// The connection for this process and the current root, opened afresh after a fork or a
// change of root. Null with the reason in error when it cannot be opened.
Connection* current(DWORD& error) {
  Connection& c = connection();
  if (c.db && c.pid != getpid()) {
    abandoned().push_back(c.db);
    c = Connection{};
  }
  if (c.db && c.path != databaseFile().string()) {
    if (c.depth > 0) return &c;  // never switch under an open transaction
    sqlite3_close(c.db);
    c = Connection{};
  }
  if (!c.db) {
    error = openConnection(c);
    if (error) return nullptr;
  }
  return &c;
}

}  // namespace

std::string fold(std::u16string_view name) { return toUtf8(toUpper(name)); }

DWORD failureOf(int sqliteResult) {
  const int primary = sqliteResult & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? RegistryCorrupt : RegistryIoFailed;
}

Statement::Statement(sqlite3* db, const char* sql) {
  m_result = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
  if (m_result != SQLITE_OK) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
  }
}

DWORD Statement::failure() const { return failureOf(m_result); }

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Statement& Statement::bind(int index, std::int64_t value) {
  if (m_stmt) sqlite3_bind_int64(m_stmt, index, value);
  return *this;
}

Statement& Statement::bind(int index, const std::string& text) {
  if (m_stmt) sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::span<const BYTE> blob) {
  static const BYTE empty = 0;  // a null pointer would bind NULL, not an empty blob
  if (m_stmt)
    sqlite3_bind_blob(m_stmt, index, blob.empty() ? &empty : blob.data(), static_cast<int>(blob.size()),
                      SQLITE_TRANSIENT);
  return *this;
}

int Statement::step() {
  if (!m_stmt) return SQLITE_ERROR;  // its preparation's failure stays the one reported
  m_result = sqlite3_step(m_stmt);
  return m_result;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(m_stmt, column); }

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(m_stmt, column);
  const int n = sqlite3_column_bytes(m_stmt, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::vector<BYTE> Statement::blob(int column) const {
  const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, column));
  const int n = sqlite3_column_bytes(m_stmt, column);
  return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
}

std::int64_t Statement::bytes(int column) const { return sqlite3_column_bytes(m_stmt, column); }

Scope::Scope(Kind kind) : m_lock(processLock()) {
  DWORD error = RegistryIoFailed;
  Connection* c = current(error);
  if (!c) {
    m_status = error;
    return;
  }
  m_writable = c->writable;
  if (kind == Write && !m_writable) {
    m_status = win_error::AccessDenied;
    return;
  }
  m_db = c->db;
  m_path = &c->path;
  m_nested = c->depth > 0;
  const char* begin = m_nested ? "SAVEPOINT scope" : kind == Write ? "BEGIN IMMEDIATE" : "BEGIN";
  if (!exec(m_db, begin)) {
    m_status = failureOf(sqlite3_extended_errcode(m_db));
    return;
  }
  ++c->depth;
  m_open = true;
  m_status = win_error::Success;
}

Scope::~Scope() { rollback(); }

DWORD Scope::commit() {
  if (!m_open) return m_status == win_error::Success ? RegistryIoFailed : m_status;
  if (!exec(m_db, m_nested ? "RELEASE scope" : "COMMIT")) {
    const DWORD error = failureOf(sqlite3_extended_errcode(m_db));
    rollback();
    return error;
  }
  m_open = false;
  --connection().depth;
  return win_error::Success;
}

void Scope::rollback() {
  if (!m_open) return;
  if (m_nested) {
    exec(m_db, "ROLLBACK TO scope");
    exec(m_db, "RELEASE scope");
  } else {
    exec(m_db, "ROLLBACK");
  }
  m_open = false;
  --connection().depth;
}

DWORD Scope::finish(DWORD result) {
  if (result != win_error::Success) {
    rollback();
    return result;
  }
  return commit();
}

std::int64_t Scope::rootId(Hive hive) const { return connection().roots[static_cast<int>(hive)]; }

std::int64_t Scope::classesId(Hive hive) const { return connection().classes[hive == Hive::CurrentUser ? 1 : 0]; }

std::int64_t Scope::softwareId() const { return connection().software; }

std::int64_t Scope::wowSoftwareId() const { return connection().wowSoftware; }

}  // namespace plat::registry::detail

namespace plat::registry {

std::filesystem::path databaseFile() { return machineRegistryFile(); }

DWORD createDatabase() { return detail::makeDatabaseFile(databaseFile().string()); }

DWORD checkDatabase() {
  detail::Scope s(detail::Scope::Read);
  if (s.status()) return s.status();
  return s.finish(detail::quickCheck(s.db()));
}

std::string databaseFailureText(DWORD error) {
  return "the machine's registry " + databaseFile().string() +
         (error == RegistryCorrupt ? " is damaged" : " cannot be read") + " (error " + std::to_string(error) + ")";
}

std::string failureWords(DWORD error, std::string_view nothingFound) {
  if (error != RegistryCorrupt) {
    if (std::string missing = plat::missingMachineText(); !missing.empty())
      return missing.append(", so ").append(nothingFound);
  }
  return databaseFailureText(error) + ", so " + std::string(nothingFound) + "; restore it";
}

}  // namespace plat::registry
