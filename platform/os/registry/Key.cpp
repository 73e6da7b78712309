// Registry keys and values on the SQLite tables (keys: id, parent, name; vals: key, name,
// type, data), one transaction per operation.
#include "Key.h"

#include <algorithm>
#include <utility>

#include "RegistryDatabase.h"
#include "ValueData.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"

namespace plat::registry {

using detail::fold;
using detail::kWowNodeName;
using detail::Scope;
using detail::Statement;

namespace {

// Counted in UTF-16 code units. splitPath applies it to each name of a path before walk looks up
// or makes a key.
constexpr std::size_t kMaxKeyName = 255;
// Checked in setValue alone; a longer name given to a reader simply matches no value that setValue
// could have stored.
constexpr std::size_t kMaxValueName = 16383;

// Rights that change a key, refused at the open to an account that may only read.
constexpr REGSAM kChangeRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE |
                                 0x00040000 /* WRITE_DAC */ | 0x00080000 /* WRITE_OWNER */ |
                                 0x40000000 /* GENERIC_WRITE */ | 0x10000000 /* GENERIC_ALL */;

// Decided from the requested bits before any lookup, so an account that may only read gets
// AccessDenied for a change right even when the path does not exist.
DWORD checkOpenRights(const Scope& s, REGSAM access) {
  return !s.writable() && (access & kChangeRights) ? win_error::AccessDenied : win_error::Success;
}

// Cuts path into names without copying: the parts are views into path, so its characters must
// outlive them. "A\B\" gives A and B; "" and "\" give no parts and succeed, which makes walk stay
// where it is. A leading or doubled backslash yields an empty name and InvalidParameter.
DWORD splitPath(std::u16string_view path, std::vector<std::u16string_view>& parts) {
  parts.clear();
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  if (path.empty()) return win_error::Success;
  std::size_t start = 0;
  for (;;) {
    // find gives npos after the last separator; min turns that into the end of the path, which
    // ends the loop below.
    const std::size_t end = std::min(path.find(u'\\', start), path.size());
    const auto part = path.substr(start, end - start);
    if (part.empty() || part.size() > kMaxKeyName) return win_error::InvalidParameter;
    parts.push_back(part);
    if (end == path.size()) return win_error::Success;
    start = end + 1;
  }
}

// The id of parent's child named name, 0 when there is none; a database that cannot be
// read gives its error, never "none".
DWORD findChild(Scope& s, std::int64_t parent, std::u16string_view name, std::int64_t& id) {
  Statement st(s.db(), "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
  st.bind(1, parent).bind(2, fold(name));
  const int rc = st.step();
  // Id 0 stands for "none", here as in a closed Key, so no stored key may have the id 0.
  id = rc == SQLITE_ROW ? st.integer(0) : 0;
  return rc == SQLITE_ROW || rc == SQLITE_DONE ? win_error::Success : st.failure();
}

// Success while the key exists, KeyDeleted once it does not, or the database's error.
DWORD keyExists(Scope& s, std::int64_t id) {
  Statement st(s.db(), "SELECT 1 FROM keys WHERE id = ?1");
  st.bind(1, id);
  const int rc = st.step();
  if (rc == SQLITE_ROW) return win_error::Success;
  return rc == SQLITE_DONE ? win_error::KeyDeleted : st.failure();
}

// The child of parent named name; with create, made when missing (made tells).
DWORD child(Scope& s, std::int64_t parent, std::u16string_view name, bool create, std::int64_t& id, bool& made) {
  made = false;
  // Looking up by folded name before inserting is what keeps "Foo" and "FOO" one key; the name
  // column keeps the spelling of whoever made it first.
  if (DWORD err = findChild(s, parent, name, id)) return err;
  if (id) return win_error::Success;
  if (!create) return win_error::FileNotFound;
  Statement ins(s.db(), "INSERT INTO keys(parent, name, fold) VALUES(?1, ?2, ?3)");
  ins.bind(1, parent).bind(2, toUtf8(name)).bind(3, fold(name));
  if (ins.step() != SQLITE_DONE) return ins.failure();
  // Must be read straight after the insert, since another insert on the same connection would
  // replace it.
  id = sqlite3_last_insert_rowid(s.db());
  made = true;
  return win_error::Success;
}

// A key as a view sees it: the stored key, and the view its subkeys are found in.
struct Place {
  // The id alone does not settle what lies below: the classes key with wow32 set and the same key
  // without it list different subkeys.
  std::int64_t id = 0;
  bool wow32 = false;
};

// The view access names, else inherited.
DWORD viewOf(REGSAM access, bool inherited, bool& wow32) {
  const bool want32 = (access & KEY_WOW64_32KEY) != 0;
  const bool want64 = (access & KEY_WOW64_64KEY) != 0;
  if (want32 && want64) return win_error::InvalidParameter;
  // An explicit flag beats the inherited view: KEY_WOW64_64KEY on a 32-bit handle gives false, and
  // no flag at all gives the handle's own view.
  wow32 = want32 || (!want64 && inherited);
  return win_error::Success;
}

bool isWowNode(std::u16string_view name) { return iequals(name, kWowNodeName); }

// Compares ids, not paths, so it works equally for a key reached by walking and for one a handle
// has held since its open.
bool isClassesKey(Scope& s, std::int64_t id) {
  return id == s.classesId(Hive::LocalMachine) || id == s.classesId(Hive::CurrentUser);
}

// The subkeys of the classes whose 32-bit view is kept apart, below the classes' WOW6432Node.
bool isRedirectedClass(std::u16string_view name) {
  // A match by name means nothing by itself; callers must also know that the parent is a classes
  // key, since a CLSID elsewhere is an ordinary key.
  for (std::u16string_view redirected : {u"CLSID", u"Interface", u"DirectShow", u"Media Type", u"MediaFoundation"})
    if (iequals(name, redirected)) return true;
  return false;
}

// Moves at to its subkey name in at's view; with create, makes the missing keys (made
// tells whether the subkey itself was new).
DWORD step(Scope& s, Place& at, std::u16string_view name, bool create, bool& made) {
  made = false;
  const std::int64_t wow = s.wowSoftwareId();
  std::int64_t parent = at.id;
  if (at.wow32) {
    // The 32-bit Software is reached by its known id without touching the table, so made stays
    // false even when creating.
    if (parent == s.rootId(Hive::LocalMachine) && iequals(name, u"Software")) {
      at.id = wow;
      return win_error::Success;
    }
    if (parent == wow && isWowNode(name)) return win_error::Success;  // already the 32-bit view
    // Reached when a handle to the 64-bit Software is used with the 32-bit view. Classes and
    // WOW6432Node are left out because both are really stored below the 64-bit Software.
    if (parent == s.softwareId() && !iequals(name, u"Classes") && !isWowNode(name)) {
      parent = wow;
    } else if (isClassesKey(s, parent) && isRedirectedClass(name)) {
      bool madeNode = false;
      // parent is both the key searched and the output; that works because child takes its parent
      // argument by value. Without create, a missing node ends the step with FileNotFound, so the
      // 64-bit subkey is not shown in its place.
      if (DWORD err = child(s, parent, kWowNodeName, create, parent, madeNode)) return err;
    }
  }
  if (parent == wow && iequals(name, u"Classes")) {
    // The classes are shared: seen from the 32-bit Software, they are the 32-bit view of them.
    at = Place{s.classesId(Hive::LocalMachine), true};
    // Returning here leaves made false: the classes key is found by its id and not created below
    // the 32-bit Software.
    return win_error::Success;
  }
  if (DWORD err = child(s, parent, name, create, at.id, made)) return err;
  if (at.id == wow) at.wow32 = true;  // named explicitly from the 64-bit view
  return win_error::Success;
}

// Follows path from at; with create, makes the missing keys.
DWORD walk(Scope& s, Place& at, std::u16string_view path, bool create, bool* created) {
  std::vector<std::u16string_view> parts;
  if (DWORD err = splitPath(path, parts)) return err;
  bool made = false;
  // Each step overwrites made, so after the loop it speaks for the last name only: creating A\B\C
  // where A and B exist reports true if C was new. An empty path reports false.
  for (auto part : parts)
    if (DWORD err = step(s, at, part, create, made)) return err;
  if (created) *created = made;
  return win_error::Success;
}

// The path below a hive in a view; HKCR looks in HKCU's classes first, then (creating
// there when asked) in HKLM's.
DWORD walkHive(Scope& s, Hive hive, bool wow32, std::u16string_view path, bool create, Place& at, bool* created) {
  if (hive != Hive::ClassesRoot) {
    at = Place{s.rootId(hive), wow32};
    return walk(s, at, path, create, created);
  }
  // The first walk is made without create, so a key missing from the user's classes is not added
  // there.
  at = Place{s.classesId(Hive::CurrentUser), wow32};
  const DWORD err = walk(s, at, path, false, created);
  // Only a missing key leads on to HKLM. A damaged database or a malformed path is returned at
  // once, as trying the other tree would hide the error.
  if (err != win_error::FileNotFound) return err;
  // The failed walk has moved at, so it is set afresh before the second one.
  at = Place{s.classesId(Hive::LocalMachine), wow32};
  return walk(s, at, path, create, created);
}

// A subkey as a view lists it.
struct SubKey {
  // The folded name serves sorting and the removal of duplicates; name is the UTF-8 spelling shown
  // to callers.
  std::string fold;
  std::string name;
};

// True when the subkeys at lists differ from the stored children of its key: the 32-bit
// Software also lists the shared classes, and the 32-bit view of the classes lists the
// redirected subkeys of its WOW6432Node in place of its own and not WOW6432Node itself.
bool hasViewedSubKeys(Scope& s, const Place& at) {
  return at.id == s.wowSoftwareId() || (at.wow32 && isClassesKey(s, at.id));
}

// Appends to out without clearing it, so a caller that reuses a vector has to empty it first.
DWORD storedSubKeys(Scope& s, std::int64_t id, std::vector<SubKey>& out) {
  Statement st(s.db(), "SELECT fold, name FROM keys WHERE parent = ?1");
  st.bind(1, id);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back(SubKey{st.text(0), st.text(1)});
  return rc == SQLITE_DONE ? win_error::Success : st.failure();
}

// The subkeys at lists, in order of their folded names.
DWORD viewedSubKeys(Scope& s, const Place& at, std::vector<SubKey>& out) {
  out.clear();
  std::vector<SubKey> stored;
  if (DWORD err = storedSubKeys(s, at.id, stored)) return err;
  const bool classes32 = at.wow32 && isClassesKey(s, at.id);
  for (auto& key : stored) {
    const std::u16string name = toUtf16(key.name);
    // These rows belong to the 64-bit view; their 32-bit counterparts are added from the node
    // further down.
    if (classes32 && (isWowNode(name) || isRedirectedClass(name))) continue;
    out.push_back(std::move(key));
  }
  // Added by hand because the shared classes are stored below the 64-bit Software. step resolves
  // the same name to that shared key, so what is listed here can also be opened.
  if (at.id == s.wowSoftwareId()) out.push_back(SubKey{fold(u"Classes"), "Classes"});
  if (classes32) {
    std::int64_t node = 0;
    if (DWORD err = findChild(s, at.id, kWowNodeName, node)) return err;
    // No node means that no redirected class was made in the 32-bit view yet; the list then simply
    // lacks them.
    if (node) {
      // The elements left in stored have been moved from or skipped, and storedSubKeys would
      // append after them.
      stored.clear();
      if (DWORD err = storedSubKeys(s, node, stored)) return err;
      for (auto& key : stored)
        if (isRedirectedClass(toUtf16(key.name))) out.push_back(std::move(key));
    }
  }
  std::sort(out.begin(), out.end(), [](const SubKey& a, const SubKey& b) { return a.fold < b.fold; });
  // unique drops neighbours only, so it relies on the sort above. It matters when a stored child
  // has the same folded name as the added Classes.
  out.erase(std::unique(out.begin(), out.end(), [](const SubKey& a, const SubKey& b) { return a.fold == b.fold; }),
            out.end());
  return win_error::Success;
}

// type and data are written only when the row is found, so callers keep their values on an error.
DWORD readValue(Scope& s, std::int64_t key, std::u16string_view name, DWORD& type, std::vector<BYTE>& data) {
  Statement st(s.db(), "SELECT type, data FROM vals WHERE key = ?1 AND fold = ?2");
  st.bind(1, key).bind(2, fold(name));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return win_error::FileNotFound;
  if (rc != SQLITE_ROW) return st.failure();
  type = static_cast<DWORD>(st.integer(0));
  data = st.blob(1);
  return win_error::Success;
}

// The subtree below (and, with self, including) key, as a recursive query's first part.
const char* subtreeSql(bool self) {
  return self ? "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN sub ON keys.parent = "
                "sub.id) "
              : "WITH RECURSIVE sub(id) AS (SELECT id FROM keys WHERE parent = ?1 UNION ALL "
                "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) ";
}

// Deletes the subtree; the hive keys, the two Software\Classes keys and the 32-bit
// Software stay.
DWORD deleteSubtree(Scope& s, std::int64_t key, bool self) {
  const std::string prefix = subtreeSql(self);
  {
    // Counts protected keys anywhere in the subtree before a row is touched. Deleting
    // HKLM\Software is refused this way, because HKLM's classes lie below it.
    Statement guard(s.db(), (prefix + "SELECT COUNT(*) FROM sub WHERE id IN (?2, ?3, ?4)").c_str());
    guard.bind(1, key).bind(2, s.classesId(Hive::LocalMachine)).bind(3, s.classesId(Hive::CurrentUser));
    guard.bind(4, s.wowSoftwareId());
    if (guard.step() != SQLITE_ROW) return guard.failure();
    if (guard.integer(0) != 0) return win_error::AccessDenied;
  }
  // Values go before keys because sub is worked out anew from the keys table by each statement;
  // with the keys gone, the values of descendants could no longer be found.
  Statement vals(s.db(), (prefix + "DELETE FROM vals WHERE key IN sub").c_str());
  vals.bind(1, key);
  if (vals.step() != SQLITE_DONE) return vals.failure();
  Statement keys(s.db(), (prefix + "DELETE FROM keys WHERE id IN sub").c_str());
  keys.bind(1, key);
  if (keys.step() != SQLITE_DONE) return keys.failure();
  // Without self the query leaves out the key itself, so its values are still there and need a
  // statement of their own.
  if (!self) {
    Statement own(s.db(), "DELETE FROM vals WHERE key = ?1");
    own.bind(1, key);
    if (own.step() != SQLITE_DONE) return own.failure();
  }
  return win_error::Success;
}

// Deletes the subkeys at lists, each with its subtree, and at's values.
DWORD clearViewedKey(Scope& s, const Place& at) {
  std::vector<SubKey> subKeys;
  if (DWORD err = viewedSubKeys(s, at, subKeys)) return err;
  for (const auto& sub : subKeys) {
    Place below = at;
    bool made = false;
    // step turns the listed name into the stored key of this view: CLSID becomes the one below
    // WOW6432Node. At the 32-bit Software the listed Classes leads to HKLM's classes, where the
    // guard in deleteSubtree answers AccessDenied.
    if (DWORD err = step(s, below, toUtf16(sub.name), false, made)) return err;
    if (DWORD err = deleteSubtree(s, below.id, true)) return err;
  }
  Statement own(s.db(), "DELETE FROM vals WHERE key = ?1");
  own.bind(1, at.id);
  return own.step() == SQLITE_DONE ? win_error::Success : own.failure();
}

// Callers that delete a named key need this first: the guard in deleteSubtree has only the classes
// and the 32-bit Software in its list, not the hive roots.
bool isHiveKey(Scope& s, std::int64_t id) {
  for (Hive h : {Hive::LocalMachine, Hive::CurrentUser, Hive::Users})
    if (s.rootId(h) == id) return true;
  return isClassesKey(s, id) || id == s.wowSoftwareId();
}

}  // namespace

// Leaves other closed: its id becomes 0, which is what isOpen tests.
Key::Key(Key&& other) noexcept
    : m_id(std::exchange(other.m_id, 0)),
      m_access(std::exchange(other.m_access, 0)),
      m_wow32(std::exchange(other.m_wow32, false)),
      m_database(std::move(other.m_database)) {}

Key& Key::operator=(Key&& other) noexcept {
  // Moving a string onto itself leaves its content unspecified, and check compares m_database, so
  // a self-assignment must change nothing.
  if (this != &other) {
    m_id = std::exchange(other.m_id, 0);
    m_access = std::exchange(other.m_access, 0);
    m_wow32 = std::exchange(other.m_wow32, false);
    m_database = std::move(other.m_database);
  }
  return *this;
}

// There is nothing to release: a handle is just a row id with its rights, view and database path,
// and each operation opens its own Scope.
void Key::close() {
  m_id = 0;
  m_access = 0;
  m_wow32 = false;
  m_database.clear();
}

// The order decides the error reported: first the scope's failure, then a closed or foreign
// handle, then missing rights, then a deleted key. Every bit of needed must be in the access
// passed at the open; 0 skips the rights test but not the rest. Existence is asked each time
// because another process may have deleted the key.
DWORD Key::check(REGSAM needed, Scope& s) const {
  if (s.status() != win_error::Success) return s.status();
  if (!isOpen() || s.databasePath() != m_database) return win_error::InvalidHandle;
  if ((m_access & needed) != needed) return win_error::AccessDenied;
  return keyExists(s, m_id);
}

DWORD Key::open(Hive hive, std::u16string_view path, REGSAM access, Key& result) {
  bool wow32 = false;
  DWORD err = viewOf(access, kProcessIs32Bit, wow32);
  if (err) {
    result.close();
    return err;
  }
  Scope s(Scope::Read);
  if (s.status()) return s.status();
  if ((err = checkOpenRights(s, access))) {
    result.close();
    return s.finish(err);
  }
  Place at;
  err = walkHive(s, hive, wow32, path, false, at, nullptr);
  if (err) {
    result.close();
    return s.finish(err);
  }
  // Built aside and moved into result after finish succeeds, so a failure at the end gives a
  // closed handle.
  Key key;
  key.m_id = at.id;
  key.m_access = access;
  // Taken from at, not from the requested view: a walk through WOW6432Node by name from the 64-bit
  // view ends in the 32-bit one, and later subkeys must follow it.
  key.m_wow32 = at.wow32;
  key.m_database = s.databasePath();
  err = s.finish(win_error::Success);
  result = err ? Key() : std::move(key);
  return err;
}

DWORD Key::create(Hive hive, std::u16string_view path, REGSAM access, Key& result, bool* created) {
  bool wow32 = false;
  DWORD err = viewOf(access, kProcessIs32Bit, wow32);
  if (err) {
    result.close();
    return err;
  }
  Scope s(Scope::Write);
  if (s.status()) return s.status();
  Place at;
  bool made = false;
  err = walkHive(s, hive, wow32, path, true, at, &made);
  // Finished before the handle is filled in, so result never refers to a key whose transaction
  // failed. If A is made and B then fails, the rollback takes A back too.
  if (!err) err = s.finish(win_error::Success);
  if (err) {
    s.rollback();
    result.close();
    return err;
  }
  if (created) *created = made;
  result.m_id = at.id;
  result.m_access = access;
  result.m_wow32 = at.wow32;
  result.m_database = s.databasePath();
  return win_error::Success;
}

DWORD Key::openSubKey(std::u16string_view path, REGSAM access, Key& result) const {
  Scope s(Scope::Read);
  // The id is copied before result is written, since both may be the same object; in that case a
  // failure closes this handle as well.
  Place at{m_id, false};
  DWORD err = check(0, s);
  if (!err) err = checkOpenRights(s, access);
  if (!err) err = viewOf(access, m_wow32, at.wow32);
  if (!err) err = walk(s, at, path, false, nullptr);
  if (!err) err = s.finish(win_error::Success);
  if (err) {
    s.rollback();
    result.close();
    return err;
  }
  std::string database = m_database;  // result may be this handle
  result.m_id = at.id;
  result.m_access = access;
  result.m_wow32 = at.wow32;
  result.m_database = std::move(database);
  return win_error::Success;
}

DWORD Key::createSubKey(std::u16string_view path, REGSAM access, Key& result, bool* created) const {
  Scope s(Scope::Write);
  Place at{m_id, false};
  bool made = false;
  // The right is required even if the subkey already exists, as it is tested before the walk.
  DWORD err = check(KEY_CREATE_SUB_KEY, s);
  if (!err) err = viewOf(access, m_wow32, at.wow32);
  if (!err) err = walk(s, at, path, true, &made);
  if (!err) err = s.finish(win_error::Success);
  if (err) {
    s.rollback();
    result.close();
    return err;
  }
  if (created) *created = made;
  std::string database = m_database;
  result.m_id = at.id;
  result.m_access = access;
  result.m_wow32 = at.wow32;
  result.m_database = std::move(database);
  return win_error::Success;
}

// One call serves three uses: with neither data nor size it tests for the value and its type, with
// size alone it asks for the length, with both it copies.
DWORD Key::queryValue(std::u16string_view name, DWORD* type, BYTE* data, DWORD* size) const {
  if (data && !size) return win_error::InvalidParameter;
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_QUERY_VALUE, s)) return err;
  DWORD storedType = 0;
  std::vector<BYTE> bytes;
  if (DWORD err = readValue(s, m_id, name, storedType, bytes)) return err;
  s.finish(win_error::Success);
  if (type) *type = storedType;
  if (!size) return win_error::Success;
  const auto needed = static_cast<DWORD>(bytes.size());
  // On entry *size is the buffer's capacity. A 4-byte value with *size 2 gives MoreData and *size
  // 4, with the buffer untouched but type already set.
  if (data && *size < needed) {
    *size = needed;
    return win_error::MoreData;
  }
  if (data) std::copy(bytes.begin(), bytes.end(), data);
  *size = needed;
  return win_error::Success;
}

DWORD Key::setValue(std::u16string_view name, DWORD type, const BYTE* data, DWORD size) {
  // A null pointer is accepted with size 0 and stores an empty value.
  if ((!data && size > 0) || name.size() > kMaxValueName) return win_error::InvalidParameter;
  Scope s(Scope::Write);
  if (DWORD err = check(KEY_SET_VALUE, s)) return err;
  // Overwriting updates the row in place instead of replacing it, so the value keeps its first
  // spelling and its rowid, and with that its position in enumValue.
  Statement st(s.db(),
               "INSERT INTO vals(key, name, fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
               "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  st.bind(1, m_id).bind(2, toUtf8(name)).bind(3, fold(name)).bind(4, static_cast<std::int64_t>(type));
  st.bind(5, std::span<const BYTE>(data, data ? size : 0));
  return s.finish(st.step() == SQLITE_DONE ? win_error::Success : st.failure());
}

// The typed getters all read through here and then test the type themselves; out and type are left
// alone on an error.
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
  // The size must be tested before the bytes are indexed, because setValue stores any length under
  // any type.
  if (bytes.size() != 4) return win_error::InvalidData;
  // The lowest byte comes first: 78 56 34 12 reads as 0x12345678. The top byte is cast before its
  // shift, since as an int a value of 0x80 or more would run into the sign bit.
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
  // Goes from the last byte to the first, so the first ends up lowest: 01 02 followed by six zeros
  // gives 0x0201.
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
  // Refused here because getString would not read a string stored under another type.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return win_error::InvalidParameter;
  const auto bytes = stringBytes(value);
  return setValue(name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

DWORD Key::setDword(std::u16string_view name, DWORD value) {
  const auto bytes = dwordBytes(value);
  // Exactly the four bytes getDword insists on.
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
  // An empty vector may give a null pointer here, which setValue takes together with size 0.
  return setValue(name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

// The index is a position in the list as it is at this call, not a cursor. If subkey 0 is deleted,
// the next one moves to 0, so a loop that deletes should keep asking for 0 or run downwards.
DWORD Key::enumKey(DWORD index, std::u16string& name) const {
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_ENUMERATE_SUB_KEYS, s)) return err;
  const Place at{m_id, m_wow32};
  // These lists are put together from several places and cannot be paged in SQL, so the whole list
  // is rebuilt for each index.
  if (hasViewedSubKeys(s, at)) {
    std::vector<SubKey> subKeys;
    if (DWORD err = viewedSubKeys(s, at, subKeys)) return err;
    if (index >= subKeys.size()) return win_error::NoMoreItems;
    name = toUtf16(subKeys[index].name);
    return win_error::Success;
  }
  Statement st(s.db(), "SELECT name FROM keys WHERE parent = ?1 ORDER BY fold LIMIT 1 OFFSET ?2");
  st.bind(1, m_id).bind(2, static_cast<std::int64_t>(index));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return win_error::NoMoreItems;
  if (rc != SQLITE_ROW) return st.failure();
  name = toUtf16(st.text(0));
  return win_error::Success;
}

DWORD Key::enumValue(DWORD index, std::u16string& name, DWORD* type, std::vector<BYTE>* data) const {
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_QUERY_VALUE, s)) return err;
  // Ordering by rowid gives the order of first insertion; an overwrite does not move a value.
  Statement st(s.db(), "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
  st.bind(1, m_id).bind(2, static_cast<std::int64_t>(index));
  const int rc = st.step();
  if (rc == SQLITE_DONE) return win_error::NoMoreItems;
  if (rc != SQLITE_ROW) return st.failure();
  name = toUtf16(st.text(0));
  if (type) *type = static_cast<DWORD>(st.integer(1));
  if (data) *data = st.blob(2);
  return win_error::Success;
}

DWORD Key::queryInfo(KeyInfo& info) const {
  Scope s(Scope::Read);
  if (DWORD err = check(KEY_QUERY_VALUE, s)) return err;
  // Collected in a local and copied out at the end, so info is unchanged when a query fails
  // halfway.
  KeyInfo result;
  {
    std::vector<SubKey> subKeys;
    const Place at{m_id, m_wow32};
    if (DWORD err = hasViewedSubKeys(s, at) ? viewedSubKeys(s, at, subKeys) : storedSubKeys(s, m_id, subKeys))
      return err;
    for (const auto& sub : subKeys) {
      ++result.subKeys;
      // Names are stored as UTF-8 but measured in UTF-16 units: "é" is two bytes in the table and
      // counts as 1.
      result.maxSubKeyLength = std::max(result.maxSubKeyLength, static_cast<DWORD>(toUtf16(sub.name).size()));
    }
  }
  Statement st(s.db(), "SELECT name, length(data) FROM vals WHERE key = ?1");
  st.bind(1, m_id);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
    ++result.values;
    result.maxValueNameLength = std::max(result.maxValueNameLength, static_cast<DWORD>(toUtf16(st.text(0)).size()));
    result.maxValueDataLength = std::max(result.maxValueDataLength, static_cast<DWORD>(st.integer(1)));
  }
  if (rc != SQLITE_DONE) return st.failure();
  info = result;
  return win_error::Success;
}

DWORD Key::deleteValue(std::u16string_view name) {
  Scope s(Scope::Write);
  if (DWORD err = check(KEY_SET_VALUE, s)) return err;
  Statement st(s.db(), "DELETE FROM vals WHERE key = ?1 AND fold = ?2");
  st.bind(1, m_id).bind(2, fold(name));
  if (st.step() != SQLITE_DONE) return st.failure();
  // sqlite3_changes speaks for the latest completed change, so it is evaluated before finish runs.
  // No row removed means there was no such value.
  return s.finish(sqlite3_changes(s.db()) == 0 ? win_error::FileNotFound : win_error::Success);
}

DWORD Key::deleteKey(std::u16string_view path, REGSAM view) {
  Scope s(Scope::Write);
  if (DWORD err = check(0, s)) return err;
  Place at{m_id, false};
  if (DWORD err = viewOf(view, m_wow32, at.wow32)) return err;
  // An empty path leaves at on this key, so the call then deletes the handle's own key, and later
  // operations on it answer KeyDeleted.
  if (DWORD err = walk(s, at, path, false, nullptr)) return err;
  if (isHiveKey(s, at.id)) return win_error::AccessDenied;
  {
    // Looking at stored children is enough: the keys whose view lists something else were refused
    // just above by isHiveKey.
    Statement children(s.db(), "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    children.bind(1, at.id);
    const int rc = children.step();
    if (rc == SQLITE_ROW) return win_error::AccessDenied;
    if (rc != SQLITE_DONE) return children.failure();
  }
  return s.finish(deleteSubtree(s, at.id, true));
}

DWORD Key::deleteTree(std::u16string_view path, REGSAM view) {
  Scope s(Scope::Write);
  if (DWORD err = check(DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, s)) return err;
  Place at{m_id, false};
  if (DWORD err = viewOf(view, m_wow32, at.wow32)) return err;
  if (DWORD err = walk(s, at, path, false, nullptr)) return err;
  // A hive key may be emptied through an empty path, which keeps the key, but not deleted by name.
  if (!path.empty() && isHiveKey(s, at.id)) return win_error::AccessDenied;
  if (!path.empty()) return s.finish(deleteSubtree(s, at.id, true));
  // In the 32-bit view of the classes this leaves the 64-bit CLSID and its like alone, because
  // clearViewedKey removes only what that view lists.
  return s.finish(hasViewedSubKeys(s, at) ? clearViewedKey(s, at) : deleteSubtree(s, at.id, false));
}

}  // namespace plat::registry
