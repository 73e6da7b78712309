// Connection per process and root, schema, and the transaction scope.
#include "RegistryDatabase.h"

#include "Database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/base/Machine.h"
#include "platform/base/MachineFiles.h"
#include "platform/base/Text.h"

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

// Makes the database file with the machine's mode for shared files (readable by every
// account, written by its owner's), so SQLite never makes it under the umask; SQLite gives
// its journal files (-wal, -shm) the mode of the database. Success, AccessDenied for an
// account that may not even read it, RegistryIoFailed otherwise.
DWORD makeDatabaseFile(const std::filesystem::path& root, const std::string& path) {
  makeFolders(root);
  const int fd = openFile(path, O_RDWR | O_CREAT, machine_mode::SharedFile);
  if (fd >= 0) {
    ::close(fd);
    return win_error::Success;
  }
  if (errorOfErrno(errno, 0) != win_error::AccessDenied) return RegistryIoFailed;
  return ::access(path.c_str(), R_OK) == 0 ? win_error::Success : win_error::AccessDenied;
}

// Opens the database of the current machine root: creating its schema and standard keys
// when this account may write it, only finding them when it may only read it. Success,
// AccessDenied or RegistryIoFailed.
DWORD openConnection(Connection& c) {
  const std::filesystem::path root = machineRoot();
  const std::string path = databaseFile().string();
  if (const DWORD e = makeDatabaseFile(root, path)) return e;
  sqlite3* db = nullptr;
  // SQLite opens a file this account may not write for reading only.
  if (const int rc = sqlite3_open_v2(path.c_str(), &db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
      rc != SQLITE_OK) {
    sqlite3_close(db);
    return failureOf(rc);
  }
  const bool writable = sqlite3_db_readonly(db, "main") == 0;
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The first failure's error; SQLite's result is kept, not the one of the rollback after it.
  DWORD error = win_error::Success;
  auto run = [&](const char* sql) {
    if (exec(db, sql)) return true;
    if (!error) error = failureOf(sqlite3_extended_errcode(db));
    return false;
  };
  bool ok = true;
  if (writable) {
    // The journal files stay when the last connection closes: an account that only reads
    // cannot make them, and without them it could not read the database at all.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    ok = run("PRAGMA journal_mode=WAL") && run("PRAGMA synchronous=NORMAL");
  }
  ok = ok && run("PRAGMA foreign_keys=ON") && run(writable ? "BEGIN IMMEDIATE" : "BEGIN");
  std::int64_t roots[4] = {};
  std::int64_t classes[2] = {};
  std::int64_t software = 0;
  std::int64_t wowSoftware = 0;
  if (ok) {
    ok = !writable || run(kSchema);
    const char* names[4] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_CLASSES_ROOT", "HKEY_USERS"};
    for (int i = 0; ok && i < 4; ++i) {
      if (i == 2) continue;  // a view, not a tree
      roots[i] = ensureKey(db, 0, names[i], writable, error);
      ok = roots[i] != 0;
    }
    for (int i = 0; ok && i < 2; ++i) {
      const std::int64_t hiveSoftware = ensureKey(db, roots[i], "Software", writable, error);
      classes[i] = hiveSoftware ? ensureKey(db, hiveSoftware, "Classes", writable, error) : 0;
      ok = classes[i] != 0;
      if (i == 0) software = hiveSoftware;
    }
    // The 32-bit view of HKLM\Software always exists, as on Windows.
    if (ok) {
      wowSoftware = ensureKey(db, software, toUtf8(kWowNodeName).c_str(), writable, error);
      ok = wowSoftware != 0;
    }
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
  for (int i = 0; i < 4; ++i) c.roots[i] = roots[i];
  c.classes[0] = classes[0];
  c.classes[1] = classes[1];
  c.software = software;
  c.wowSoftware = wowSoftware;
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

std::int64_t Scope::classesId(Hive hive) const {
  return connection().classes[hive == Hive::CurrentUser ? 1 : 0];
}

std::int64_t Scope::softwareId() const { return connection().software; }

std::int64_t Scope::wowSoftwareId() const { return connection().wowSoftware; }

}  // namespace plat::registry::detail

namespace plat::registry {

std::filesystem::path databaseFile() { return machineRoot() / "registry.db"; }

DWORD checkDatabase() {
  detail::Scope s(detail::Scope::Read);
  if (s.status()) return s.status();
  detail::Statement check(s.db(), "PRAGMA quick_check");
  if (check.step() != SQLITE_ROW) return s.finish(check.failure());
  // Its first row is "ok" for a sound database, else the first damage found.
  return s.finish(check.text(0) == "ok" ? win_error::Success : RegistryCorrupt);
}

}  // namespace plat::registry
