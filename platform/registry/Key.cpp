// Registry keys and values on the SQLite tables (keys: id, parent, name; vals: key, name,
// type, data), one transaction per operation.
#include "Key.h"

#include <algorithm>
#include <utility>

#include "RegistryDatabase.h"
#include "ValueData.h"
#include "platform/base/Text.h"

namespace plat::registry {

using detail::fold;
using detail::Scope;
using detail::Statement;

namespace {

// Finds and changes registry keys and values by following backslash paths down the parent links,
// from a hive or from an open handle. A handle holds a row id, the access it was opened with and
// the path of its database; check() tests these against the current Scope before an operation uses
// the handle. A write is kept only when it reaches finish() with Success, and an early return
// leaves the Scope's destructor to roll back. The typed getters and setters only convert bytes and
// go through getBinary and setValue. Names are looked up by their folded upper-case form, so case
// does not matter.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

// Cuts a path into views of the caller's text, so parts must not outlive path. One trailing
// backslash is dropped: "Software\Classes\" gives two parts. A leading or doubled backslash makes
// an empty part and is refused, as is a part above 255 UTF-16 units. An empty path succeeds with
// no parts and so means the starting key itself.
DWORD splitPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  parts.clear();
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return win_error::Success;
  std::size_t start = 0;
  for (;;) {
    // find answers npos for the last part; min turns that into the end of the path, which also
    // ends the loop.
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part.empty() || part.size() > kMaxKeyName) return win_error::InvalidParameter;
    parts.push_back(part);
    if (end == path.size()) return win_error::Success;
    start = end + 1;
  }
}

// Answers 0 for no match, which walk can test because SQLite's automatic ids start at 1; 0 serves
// only as the parent of the hive keys.
std::int64_t findChild(Scope& s, std::int64_t parent, std::u16string_view name) {
  Statement st(s.db(), "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  st.bind(1, parent).bind(2, fold(name));
  return st.step() == SQLITE_ROW ? st.integer(0) : 0;
}

bool keyExists(Scope& s, std::int64_t id) {
  Statement st(s.db(), "SELECT 1 FROM keys WHERE id = ?1");
  st.bind(1, id);
  return st.step() == SQLITE_ROW;
}

// Follows parts from start; with create, makes the missing keys.
DWORD walk(Scope& s, std::int64_t start, std::u16string_view path, bool create, std::int64_t& id, bool* created) {
  std::vector<std::u16string_view> parts;
  if (DWORD err = splitPath(path, parts)) return err;
  id = start;
  bool made = false;
  for (auto part : parts) {
    std::int64_t child = findChild(s, id, part);
    // Reset for each part, so created speaks of the last part alone. For "A\B" with A present and
    // B missing it ends true; with both present, or with an empty path, it ends false.
    made = false;
    if (!child) {
      if (!create) return win_error::FileNotFound;
      Statement ins(s.db(), "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
      ins.bind(1, id).bind(2, toUtf8(part)).bind(3, fold(part));
      // Parts made before the failure are still in the transaction, so the caller must roll back
      // rather than commit.
      if (ins.step() != SQLITE_DONE) return RegistryIoFailed;
      child = sqlite3_last_insert_rowid(s.db());
      made = true;
    }
    id = child;
  }
  if (created) *created = made;
  return win_error::Success;
}

// Leaves type and data untouched unless a row was found. An absent value (SQLITE_DONE) is kept
// apart from a failed query, so callers can tell FileNotFound from an I/O error.
DWORD readValue(Scope& s, std::int64_t key, std::u16string_view name, DWORD& type, std::vector<BYTE>& data) {
  Statement st(s.db(), "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
  st.bind(1, key).bind(2, fold(name));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return win_error::FileNotFound;
  if (rc != SQLITE_ROW) return RegistryIoFailed;
  type = static_cast<DWORD>(st.integer(0));
  data = st.blob(1);
  return win_error::Success;
}

// The subtree below (and, with self, including) key, as a recursive query's first part.
const char* subtreeSql(bool self) {
  // Both forms take the key as ?1 and end where a SELECT or DELETE on sub can follow. With self
  // the walk is seeded with the key, otherwise with its children.
  return self ? "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
              : "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1 UNION ALL "
                "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) ";
}

// Deletes the subtree; the hive keys and the two Software\Classes keys stay.
DWORD deleteSubtree(Scope& s, std::int64_t key, bool self) {
  const std::string prefix = subtreeSql(self);
  {
    // Counts protected keys before anything is deleted. Deleting Software is refused because
    // Classes lies below it, while emptying Classes itself (self false) passes, since sub then
    // leaves out the key it starts from.
    Statement guard(s.db(), (prefix + "SELECT COUNT(*) FROM sub WHERE id IN (?2, ?3)").c_str());
    guard.bind(1, key).bind(2, s.classesId(Hive::LocalMachine)).bind(3, s.classesId(Hive::CurrentUser));
    if (guard.step() != SQLITE_ROW) return RegistryIoFailed;
    if (guard.integer(0) != 0) return win_error::AccessDenied;
  }
  // Values go while the key rows are still there, because the recursive query finds the
  // descendants through those rows.
  Statement vals(s.db(), (prefix + "DELETE FROM vals WHERE key IN sub").c_str());
  vals.bind(1, key);
  if (vals.step() != SQLITE_DONE) return RegistryIoFailed;
  Statement keys(s.db(), (prefix + "DELETE FROM keys WHERE id IN sub").c_str());
  keys.bind(1, key);
  if (keys.step() != SQLITE_DONE) return RegistryIoFailed;
  // Without self the key is not in sub, so its own values need a separate delete; the key row
  // stays and handles to it remain valid.
  if (!self) {
    Statement own(s.db(), "DELETE FROM vals WHERE key = ?1");
    own.bind(1, key);
    if (own.step() != SQLITE_DONE) return RegistryIoFailed;
  }
  return win_error::Success;
}

// HKEY_CLASSES_ROOT has no row of its own, so the two Classes keys behind it are tested in its
// place.
bool isHiveKey(Scope& s, std::int64_t id) {
  for (Hive h : {Hive::LocalMachine, Hive::CurrentUser, Hive::Users})
    if (s.rootId(h) == id) return true;
  return id == s.classesId(Hive::LocalMachine) || id == s.classesId(Hive::CurrentUser);
}

}  // namespace

// The source is left with id 0 and no access, the same state close() gives, so two handles never
// share one opening by a move.
Key::Key(Key&& other) noexcept
    : m_id(std::exchange(other.m_id, 0)), m_access(std::exchange(other.m_access, 0)),
      m_database(std::move(other.m_database)) {}

Key& Key::operator=(Key&& other) noexcept {
  // Moving a string onto itself may lose its text, so self-assignment must do nothing.
  if (this != &other) {
    m_id = std::exchange(other.m_id, 0);
    m_access = std::exchange(other.m_access, 0);
    m_database = std::move(other.m_database);
  }
  return *this;
}

void Key::close() {
  m_id = 0;
  m_access = 0;
  m_database.clear();
}

// The order matters: a Scope that failed has no database to compare or query. A handle opened
// under another machine root is InvalidHandle, since its id would name an unrelated row here. All
// needed bits must be held, not just one; needed 0 accepts any open handle. The row is looked up
// last, as another handle or process may have deleted the key.
DWORD Key::check(REGSAM needed, Scope& s) const {
  if (s.status() != win_error::Success) return s.status();
  if (!isOpen() || s.databasePath() != m_database) return win_error::InvalidHandle;
  if ((m_access & needed) != needed) return win_error::AccessDenied;
  if (!keyExists(s, m_id)) return win_error::KeyDeleted;
  return win_error::Success;
}

DWORD Key::open(Hive hive, std::u16string_view path, REGSAM access, Key& result) {
  Scope s(Scope::Read);
  if (s.status()) return s.status();
  std::int64_t id = 0;
  DWORD err;
  // The classes view tries the user's tree first, then the machine's. The whole path must exist in
  // one tree: the parts are not merged across both. Only FileNotFound leads to the second try, so
  // a malformed path is reported at once.
  if (hive == Hive::ClassesRoot) {
    err = walk(s, s.classesId(Hive::CurrentUser), path, false, id, nullptr);
    if (err == win_error::FileNotFound) err = walk(s, s.classesId(Hive::LocalMachine), path, false, id, nullptr);
  } else {
    err = walk(s, s.rootId(hive), path, false, id, nullptr);
  }
  if (err) {
    result.close();
    return s.finish(err);
  }
  Key key;
  key.m_id = id;
  key.m_access = access;
  key.m_database = s.databasePath();
  err = s.finish(win_error::Success);
  result = err ? Key() : std::move(key);
  return err;
}

DWORD Key::create(Hive hive, std::u16string_view path, REGSAM access, Key& result, bool* created) {
  Scope s(Scope::Write);
  if (s.status()) return s.status();
  std::int64_t id = 0;
  DWORD err;
  bool made = false;
  // An existing key in the user's tree is opened there, but a missing one is made in the machine's
  // tree. The first walk must not create, or new keys would land under the user.
  if (hive == Hive::ClassesRoot) {
    err = walk(s, s.classesId(Hive::CurrentUser), path, false, id, &made);
    if (err == win_error::FileNotFound) err = walk(s, s.classesId(Hive::LocalMachine), path, true, id, &made);
  } else {
    err = walk(s, s.rootId(hive), path, true, id, &made);
  }
  // Commits before result is filled, so a handle is never given out for keys that were rolled
  // back. The rollback below does nothing if finish() has already closed the scope.
  if (!err) err = s.finish(win_error::Success);
  if (err) {
    s.rollback();
    result.close();
    return err;
  }
  if (created) *created = made;
  result.m_id = id;
  result.m_access = access;
  result.m_database = s.databasePath();
  return win_error::Success;
}

DWORD Key::openSubKey(std::u16string_view path, REGSAM access, Key& result) const {
  Scope s(Scope::Read);
  std::int64_t id = 0;
  // No particular right is needed to open below a handle, only that it is open, belongs to this
  // database and its key still exists.
  DWORD err = check(0, s);
  if (!err) err = walk(s, m_id, path, false, id, nullptr);
  if (!err) err = s.finish(win_error::Success);
  if (err) {
    s.rollback();
    result.close();
    return err;
  }
  std::string database = m_database;  // result may be this handle
  result.m_id = id;
  result.m_access = access;
  result.m_database = std::move(database);
  return win_error::Success;
}

DWORD Key::createSubKey(std::u16string_view path, REGSAM access, Key& result, bool* created) const {
  Scope s(Scope::Write);
  std::int64_t id = 0;
  bool made = false;
  DWORD err = check(KEY_CREATE_SUB_KEY, s);
  if (!err) err = walk(s, m_id, path, true, id, &made);
  if (!err) err = s.finish(win_error::Success);
  if (err) {
    s.rollback();
    result.close();
    return err;
  }
  if (created) *created = made;
  // Copied first for the same reason as in openSubKey: result may be the handle this call runs on.
  std::string database = m_database;
  result.m_id = id;
  result.m_access = access;
  result.m_database = std::move(database);
  return win_error::Success;
}

// Serves the usual two-call pattern: with data null it stores the needed size and succeeds. With a
// buffer too small, say 2 bytes for a 4-byte value, it copies nothing, sets size to 4 and answers
// MoreData. With size null as well it reports only the type, or whether the value exists.
DWORD Key::queryValue(std::u16string_view name, DWORD* type, BYTE* data, DWORD* size) const {
  if (data && !size) return win_error::InvalidParameter;
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_QUERY_VALUE, s)) return err;
  DWORD storedType = 0;
  std::vector<BYTE> bytes;
  if (DWORD err = readValue(s, m_id, name, storedType, bytes)) return err;
  s.finish(win_error::Success);
  // Set before the size test, so the caller learns the type even when the answer is MoreData.
  if (type) *type = storedType;
  if (!size) return win_error::Success;
  const auto needed = static_cast<DWORD>(bytes.size());
  if (data && *size < needed) {
    *size = needed;
    return win_error::MoreData;
  }
  if (data) std::copy(bytes.begin(), bytes.end(), data);
  *size = needed;
  return win_error::Success;
}

DWORD Key::setValue(std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
  if ((!data && size > 0) || name.size() > kMaxValueName) return win_error::InvalidParameter;
  Scope s(Scope::Write);
  if (DWORD err = check(KEY_SET_VALUE, s)) return err;
  // An existing value is updated in place and keeps its row and first spelling: setting "PORT"
  // after "Port" changes the data but enumValue still reports "Port" at the same position.
  Statement st(s.db(),
               "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
               "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  st.bind(1, m_id).bind(2, toUtf8(name)).bind(3, fold(name)).bind(4, static_cast<std::int64_t>(type));
  st.bind(5, std::span<const BYTE>(data, data ? size : 0));
  return s.finish(st.step() == SQLITE_DONE ? win_error::Success : RegistryIoFailed);
}

// The typed getters build on this one. out and type are written only on success, so a failed read
// leaves the caller's values as they were.
DWORD Key::getBinary(std::u16string_view name, std::vector<BYTE>& out, DWORD* type) const {
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_QUERY_VALUE, s)) return err;
  DWORD storedType = 0;
  std::vector<BYTE> bytes;
  if (DWORD err = readValue(s, m_id, name, storedType, bytes)) return err;
  out = std::move(bytes);
  if (type) *type = storedType;
  return win_error::Success;
}

DWORD Key::getString(std::u16string_view name, std::u16string& out) const {
  DWORD type = 0;
  std::vector<BYTE> bytes;
  if (DWORD err = getBinary(name, bytes, &type)) return err;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return UnsupportedType;
  out = stringFromBytes(bytes);
  return win_error::Success;
}

DWORD Key::getDword(std::u16string_view name, DWORD& out) const {
  DWORD type = 0;
  std::vector<BYTE> bytes;
  if (DWORD err = getBinary(name, bytes, &type)) return err;
  if (type != REG_DWORD) return UnsupportedType;
  // The length is checked apart from the type because setValue stores any length under any type;
  // the byte indexing below relies on it.
  if (bytes.size() != 4) return win_error::InvalidData;
  // Lowest byte first: 78 56 34 12 reads as 0x12345678. The top byte is widened to DWORD before
  // its shift, since as an int a value of 0x80 or more would run into the sign bit.
  out = static_cast<DWORD>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<DWORD>(bytes[3]) << 24));
  return win_error::Success;
}

DWORD Key::getQword(std::u16string_view name, std::uint64_t& out) const {
  DWORD type = 0;
  std::vector<BYTE> bytes;
  if (DWORD err = getBinary(name, bytes, &type)) return err;
  if (type != REG_QWORD) return UnsupportedType;
  if (bytes.size() != 8) return win_error::InvalidData;
  std::uint64_t v = 0;
  // Runs from the last byte to the first, so the first stored byte ends up lowest: 01 02 followed
  // by six zeros gives 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
  out = v;
  return win_error::Success;
}

DWORD Key::getMultiString(std::u16string_view name, std::vector<std::u16string>& out) const {
  DWORD type = 0;
  std::vector<BYTE> bytes;
  if (DWORD err = getBinary(name, bytes, &type)) return err;
  if (type != REG_MULTI_SZ) return UnsupportedType;
  out = multiStringFromBytes(bytes);
  return win_error::Success;
}

DWORD Key::setString(std::u16string_view name, std::u16string_view value, DWORD type) {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return win_error::InvalidParameter;
  const auto bytes = stringBytes(value);
  return setValue(name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

DWORD Key::setDword(std::u16string_view name, DWORD value) {
  const auto bytes = dwordBytes(value);
  return setValue(name, REG_DWORD, bytes.data(), 4);
}

DWORD Key::setQword(std::u16string_view name, std::uint64_t value) {
  const auto bytes = qwordBytes(value);
  return setValue(name, REG_QWORD, bytes.data(), 8);
}

DWORD Key::setMultiString(std::u16string_view name, const std::vector<std::u16string>& value) {
  const auto bytes = multiStringBytes(value);
  return setValue(name, REG_MULTI_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

DWORD Key::setBinary(std::u16string_view name, const std::vector<BYTE>& value) {
  // An empty vector may give a null pointer; setValue accepts that because the size is 0 too.
  return setValue(name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

DWORD Key::enumKey(DWORD index, std::u16string& name) const {
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_ENUMERATE_SUB_KEYS, s)) return err;
  // The index is a position in folded-name order, worked out anew on each call. Deleting the
  // sub-key at index 0 moves the next one there, so a loop that deletes as it goes must keep
  // asking for 0.
  Statement st(s.db(), "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  st.bind(1, m_id).bind(2, static_cast<std::int64_t>(index));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return win_error::NoMoreItems;
  if (rc != SQLITE_ROW) return RegistryIoFailed;
  name = toUtf16(st.text(0));
  return win_error::Success;
}

DWORD Key::enumValue(DWORD index, std::u16string& name, DWORD* type, std::vector<BYTE>* data) const {
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_QUERY_VALUE, s)) return err;
  // Row order rather than name order; setValue's update in place keeps a value's position.
  Statement st(s.db(), "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
  st.bind(1, m_id).bind(2, static_cast<std::int64_t>(index));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return win_error::NoMoreItems;
  if (rc != SQLITE_ROW) return RegistryIoFailed;
  name = toUtf16(st.text(0));
  if (type) *type = static_cast<DWORD>(st.integer(1));
  if (data) *data = st.blob(2);
  return win_error::Success;
}

DWORD Key::queryInfo(KeyInfo& info) const {
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_QUERY_VALUE, s)) return err;
  KeyInfo result;
  {
    Statement st(s.db(), "SELECT name FROM keys WHERE parent = ?1");
    st.bind(1, m_id);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
      ++result.subKeys;
      // Measured in UTF-16 units without a terminator. SQL's length() would count a character
      // outside the basic plane as one where UTF-16 needs two, so the names are converted here;
      // for the data blobs below it counts bytes.
      result.maxSubKeyLength = std::max(result.maxSubKeyLength, static_cast<DWORD>(toUtf16(st.text(0)).size()));
    }
    if (rc != SQLITE_DONE) return RegistryIoFailed;
  }
  Statement st(s.db(), "SELECT name, length(data) FROM vals WHERE key = ?1");
  st.bind(1, m_id);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    ++result.values;
    result.maxValueNameLength = std::max(result.maxValueNameLength, static_cast<DWORD>(toUtf16(st.text(0)).size()));
    result.maxValueDataLength = std::max(result.maxValueDataLength, static_cast<DWORD>(st.integer(1)));
  }
  if (rc != SQLITE_DONE) return RegistryIoFailed;
  // Filled only after both queries ended with SQLITE_DONE, so the caller never sees partial
  // counts.
  info = result;
  return win_error::Success;
}

DWORD Key::deleteValue(std::u16string_view name) {
  Scope s(Scope::Write);
  if (DWORD err = check(KEY_SET_VALUE, s)) return err;
  Statement st(s.db(), "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
  st.bind(1, m_id).bind(2, fold(name));
  if (st.step() != SQLITE_DONE) return RegistryIoFailed;
  // A delete that matches no row still succeeds in SQL, so the change count is what tells a
  // missing value.
  return s.finish(sqlite3_changes(s.db()) == 0 ? win_error::FileNotFound : win_error::Success);
}

// Removes one key with its values and refuses a key that still has sub-keys. An empty path deletes
// this handle's own key, after which check() answers KeyDeleted for the handle.
DWORD Key::deleteKey(std::u16string_view path) {
  Scope s(Scope::Write);
  if (DWORD err = check(0, s)) return err;
  std::int64_t id = 0;
  if (DWORD err = walk(s, m_id, path, false, id, nullptr)) return err;
  if (isHiveKey(s, id)) return win_error::AccessDenied;
  {
    Statement children(s.db(), "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    children.bind(1, id);
    const int rc = children.step();
    if (rc == SQLITE_ROW) return win_error::AccessDenied;
    if (rc != SQLITE_DONE) return RegistryIoFailed;
  }
  return s.finish(deleteSubtree(s, id, true));
}

DWORD Key::deleteTree(std::u16string_view path) {
  Scope s(Scope::Write);
  if (DWORD err = check(DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, s)) return err;
  // An empty path clears the key's sub-keys and values but keeps the key; a named sub-key is
  // removed together with its contents.
  if (path.empty()) return s.finish(deleteSubtree(s, m_id, false));
  std::int64_t id = 0;
  if (DWORD err = walk(s, m_id, path, false, id, nullptr)) return err;
  if (isHiveKey(s, id)) return win_error::AccessDenied;
  return s.finish(deleteSubtree(s, id, true));
}

}  // namespace plat::registry
