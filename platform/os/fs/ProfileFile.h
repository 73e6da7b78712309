// Private-profile (INI) files as the Windows profile functions read and write them:
// sections and keys matched without regard to case, results cut to the caller's buffer,
// every change written atomically (a reader never sees half a file).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/base/Types.h"

namespace plat::fs {

// A file name without a folder ("HWProps.ini") names a file of the Windows folder;
// anything else goes through toHostPath.
//
// Reads a value into buffer (size characters, terminating zero included) and returns the
// number of characters copied, zero not counted:
// - the value of key in section; surrounding blanks and one pair of enclosing double
//   quotes are dropped; when the file, section or key is missing, defaultValue with its
//   trailing blanks dropped;
// - when it does not fit, its first size - 1 characters and size - 1;
// - with no section: the names of all sections, with no key: the names of all keys of the
//   section, each ending in a zero and the list in a second zero; when the list does not
//   fit it is cut, ends in two zeros and size - 2 is returned.
// A null buffer or a size of 0 returns 0 and writes nothing.
DWORD getPrivateProfileString(std::optional<std::u16string_view> section, std::optional<std::u16string_view> key,
                              std::u16string_view defaultValue, char16_t* buffer, DWORD size,
                              std::u16string_view fileName);

// The value as a whole string (no size limit); defaultValue when missing.
std::u16string readProfileString(std::u16string_view section, std::u16string_view key, std::u16string_view defaultValue,
                                 std::u16string_view fileName);

// The value as a decimal integer: leading blanks, a sign and the digits up to the first
// other character (no digits: 0); defaultValue when the key is missing or empty. Negative
// numbers come back as their unsigned 32-bit pattern, as on Windows.
unsigned int getPrivateProfileInt(std::u16string_view section, std::u16string_view key, int defaultValue,
                                  std::u16string_view fileName);

// Sets key = value in section, creating the file, the section and the key as needed.
// No value deletes the key; no key deletes the whole section. The file's folder must
// exist. The file keeps its encoding (UTF-16LE with a byte-order mark, or UTF-8); a new
// file is UTF-8. Returns false with the thread's last error set on failure
// (PathNotFound, AccessDenied, InvalidParameter for no section).
bool writePrivateProfileString(std::optional<std::u16string_view> section, std::optional<std::u16string_view> key,
                               std::optional<std::u16string_view> value, std::u16string_view fileName);

}  // namespace plat::fs
