// An open registry key: create, open, typed and raw values, enumeration and deletion,
// with the Win32 results the system's code acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "RegistryTypes.h"

namespace plat::registry {

namespace detail {
class Scope;
}

// What a key holds, as RegQueryInfoKey reports it (lengths in characters, zero not counted;
// data lengths in bytes).
struct KeyInfo {
  DWORD subKeys = 0;
  DWORD maxSubKeyLength = 0;
  DWORD values = 0;
  DWORD maxValueNameLength = 0;
  DWORD maxValueDataLength = 0;
};

// A handle to a key of the machine's registry. Every operation is its own transaction
// (see Transaction for several at once), so other processes see each change whole.
// Names of keys and values compare without regard to case and keep the case first written;
// the value named "" is the key's default value. A key path is a chain of names separated
// by "\" (one trailing "\" allowed); each name is 1 to 255 characters.
//
// Results are Win32 error values: Success, FileNotFound (no such key or value), AccessDenied
// (the handle lacks the right for the operation), MoreData, NoMoreItems, KeyDeleted (the
// key was deleted, by any process, after this handle was opened), InvalidHandle (a closed
// handle, or one opened in another machine root), InvalidParameter, RegistryCorrupt (the
// database is damaged where the operation reads it, or is no database at all: never taken
// for a missing key or value), RegistryIoFailed.
//
// Accounts: the machine's owner may read and change the registry; any other account may
// only read it (the database file is the owner's). For such an account, opening a key with
// a right that changes it (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK, DELETE,
// WRITE_DAC, WRITE_OWNER, GENERIC_WRITE, GENERIC_ALL), creating and every change answer
// AccessDenied, as Windows answers a user for HKEY_LOCAL_MACHINE. (HKEY_CURRENT_USER is
// the owner's too: the stand-in keeps no hive per account.)
//
// Access rights checked: reading values and key information needs KEY_QUERY_VALUE,
// enumerating subkeys KEY_ENUMERATE_SUB_KEYS, setting and deleting values KEY_SET_VALUE,
// creating a subkey KEY_CREATE_SUB_KEY, deleting a tree DELETE, KEY_ENUMERATE_SUB_KEYS
// and KEY_QUERY_VALUE; deleting an empty subkey and opening one need none.
//
// HKEY_CLASSES_ROOT: a path below it is the key of that path below HKCU\Software\Classes
// when that key exists, else the one below HKLM\Software\Classes; creating creates below
// HKLM's unless HKCU's already exists. A handle so opened is a handle to that one key
// (subkeys of the other tree do not show through it).
//
// Views: the registry has a 64-bit and a 32-bit view, as 64-bit Windows has. Opening or
// creating picks the view from KEY_WOW64_64KEY or KEY_WOW64_32KEY (both at once is
// InvalidParameter); without either, Key::open and Key::create use the process's own
// bitness (32-bit when sizeof(void*) == 4) and a subkey opened from a handle uses the
// handle's view. The views differ only in these keys, the rest being shared by both:
// - HKLM\Software: the 32-bit view of it is kept in HKLM\Software\WOW6432Node, except
//   HKLM\Software\Classes, which both views share. The 64-bit view lists WOW6432Node as a
//   subkey of HKLM\Software and reaches the 32-bit keys through it by name (its Classes
//   being the 32-bit view of the classes); the 32-bit view does not list it, and a
//   "WOW6432Node" named there again stays where it is. WOW6432Node cannot be deleted.
// - CLSID, Interface, DirectShow, Media Type and MediaFoundation directly below
//   HKLM\Software\Classes and HKCU\Software\Classes (and so below HKCR, whose two
//   trees are each looked at in the view): the 32-bit view of each is kept in ...\Software\Classes\WOW6432Node\<name>,
//   which the 32-bit view lists in place of the 64-bit one. Other classes (AppID and
//   TypeLib among them) are shared.
// Everything else (HKLM\System, HKCU outside its classes, HKU) is shared. These names,
// "WOW6432Node" too, compare without regard to case like every key name.
class Key {
 public:
  Key() = default;
  ~Key() = default;
  Key(Key&& other) noexcept;
  Key& operator=(Key&& other) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  // RegOpenKeyEx and RegCreateKeyEx (missing keys along the path are created; created
  // tells whether the last one was new). An empty path opens the hive's own key.
  static DWORD open(Hive hive, std::u16string_view path, REGSAM access, Key& result);
  static DWORD create(Hive hive, std::u16string_view path, REGSAM access, Key& result, bool* created = nullptr);
  DWORD openSubKey(std::u16string_view path, REGSAM access, Key& result) const;
  DWORD createSubKey(std::u16string_view path, REGSAM access, Key& result, bool* created = nullptr) const;

  bool isOpen() const { return m_id != 0; }
  void close();
  REGSAM access() const { return m_access; }

  // RegQueryValueEx: type, when asked, is always set for an existing value. With no data
  // buffer, *size becomes the data's size in bytes. With a buffer of *size bytes that is
  // too small, the result is MoreData and *size the size needed. A data buffer without a
  // size is InvalidParameter.
  DWORD queryValue(std::u16string_view name, DWORD* type, BYTE* data, DWORD* size) const;
  // RegSetValueEx: stores the bytes as given, under any type.
  DWORD setValue(std::u16string_view name, DWORD type, const BYTE* data, DWORD size);

  // Typed access. A value of another type gives UnsupportedType; a REG_DWORD or REG_QWORD
  // of the wrong size gives InvalidData. Strings are stored as UTF-16LE with their
  // terminating zero; a string read ends at its first zero (REG_EXPAND_SZ is not expanded).
  DWORD getString(std::u16string_view name, std::u16string& out) const;  // REG_SZ or REG_EXPAND_SZ
  DWORD getDword(std::u16string_view name, DWORD& out) const;
  DWORD getQword(std::u16string_view name, std::uint64_t& out) const;
  DWORD getMultiString(std::u16string_view name, std::vector<std::u16string>& out) const;
  DWORD getBinary(std::u16string_view name, std::vector<BYTE>& out, DWORD* type = nullptr) const;  // any type
  DWORD setString(std::u16string_view name, std::u16string_view value, DWORD type = REG_SZ);
  DWORD setDword(std::u16string_view name, DWORD value);
  DWORD setQword(std::u16string_view name, std::uint64_t value);
  DWORD setMultiString(std::u16string_view name, const std::vector<std::u16string>& value);
  DWORD setBinary(std::u16string_view name, const std::vector<BYTE>& value);

  // Enumeration by index from 0: subkeys in order of their upper-cased names, values in
  // the order they were first set. NoMoreItems past the end.
  DWORD enumKey(DWORD index, std::u16string& name) const;
  DWORD enumValue(DWORD index, std::u16string& name, DWORD* type = nullptr, std::vector<BYTE>* data = nullptr) const;
  DWORD queryInfo(KeyInfo& info) const;

  DWORD deleteValue(std::u16string_view name);
  // RegDeleteKeyEx: deletes the subkey at path, which must have no subkeys of its own
  // (AccessDenied otherwise, and for a hive's own key). The path is found in the view view
  // names (KEY_WOW64_32KEY or KEY_WOW64_64KEY; other bits are ignored), else in this
  // handle's view.
  DWORD deleteKey(std::u16string_view path, REGSAM view = 0);
  // RegDeleteTree: deletes the subkey at path with everything below it; with an empty
  // path, deletes this key's subkeys (those of its view) and values and keeps the key.
  // The path is found in a view as by deleteKey.
  DWORD deleteTree(std::u16string_view path = {}, REGSAM view = 0);

 private:
  DWORD check(REGSAM needed, detail::Scope& scope) const;
  std::int64_t m_id = 0;
  REGSAM m_access = 0;
  bool m_wow32 = false;  // the handle's view is the 32-bit one
  std::string m_database;
};

}  // namespace plat::registry
