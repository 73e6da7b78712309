// Value types, access rights and result values of the registry, under their Windows names.
#pragma once

#include "platform/os/base/Types.h"

namespace plat::registry {

using REGSAM = DWORD;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights of a key handle, and the two flags that choose a registry view (see Key).
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Result values of the registry beyond the common ones of platform/os/base/Types.h.
inline constexpr DWORD RegistryCorrupt = 1015;   // the database is damaged, or is no database at all
inline constexpr DWORD RegistryIoFailed = 1016;  // the database could not be read or written
inline constexpr DWORD UnsupportedType = 1630;   // a typed getter met a value of another type

// The predefined keys.
enum class Hive {
  LocalMachine,  // HKEY_LOCAL_MACHINE
  CurrentUser,   // HKEY_CURRENT_USER
  ClassesRoot,   // HKEY_CLASSES_ROOT: a view of HKLM and HKCU "Software\Classes"
  Users,         // HKEY_USERS (a tree of its own; HKCU is not linked into it)
};

}  // namespace plat::registry
