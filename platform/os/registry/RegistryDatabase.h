// The process's connection to the machine's registry database, and the scope that
// serialises the process's threads and makes each change one transaction.
// Private to the registry stand-in.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "RegistryTypes.h"

namespace plat::registry::detail {

// A prepared statement; values are always bound as parameters.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return m_stmt != nullptr; }
  // The registry's error for the statement's last failure (its preparation or a step):
  // RegistryCorrupt or RegistryIoFailed.
  DWORD failure() const;
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, std::span<const BYTE> blob);
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step();
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  std::vector<BYTE> blob(int column) const;
  std::int64_t bytes(int column) const;

 private:
  sqlite3_stmt* m_stmt = nullptr;
  int m_result = SQLITE_OK;
};

// The registry's error for an SQLite result: RegistryCorrupt for a damaged database or a
// file that is none, RegistryIoFailed for every other failure.
DWORD failureOf(int sqliteResult);

// Holds the process's registry lock and an open transaction (or, nested inside another
// scope of this thread, a savepoint). Changes are kept by commit(); a scope that ends
// without commit rolls back.
class Scope {
 public:
  enum Kind { Read, Write };
  explicit Scope(Kind kind);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Success when the scope could begin; AccessDenied for a Write scope of an account that
  // may only read the machine's registry, or for one that may not read it either;
  // RegistryCorrupt or RegistryIoFailed when the database cannot be opened or read.
  DWORD status() const { return m_status; }
  // This account may change the registry (the machine's owner).
  bool writable() const { return m_writable; }
  sqlite3* db() const { return m_db; }
  const std::string& databasePath() const { return *m_path; }
  DWORD commit();
  void rollback();

  // Finishes with result: commits on Success (and returns the commit's result), rolls
  // back otherwise and returns result.
  DWORD finish(DWORD result);

  // Ids of the hive roots, of the two "Software\Classes" keys, of HKLM\Software and of the
  // key that holds its 32-bit view (HKLM\Software\WOW6432Node).
  std::int64_t rootId(Hive hive) const;
  std::int64_t classesId(Hive hive) const;
  std::int64_t softwareId() const;
  std::int64_t wowSoftwareId() const;

 private:
  std::unique_lock<std::recursive_mutex> m_lock;
  sqlite3* m_db = nullptr;
  const std::string* m_path = nullptr;
  DWORD m_status = RegistryIoFailed;
  bool m_nested = false;
  bool m_open = false;
  bool m_writable = false;
};

// Upper-cased UTF-8 form of a name, the key of every case-insensitive lookup.
std::string fold(std::u16string_view name);

// The name of the keys that hold the 32-bit view ("WOW6432Node"), as Windows spells it.
inline constexpr char16_t kWowNodeName[] = u"WOW6432Node";

}  // namespace plat::registry::detail
