// Small module-level helpers: "C"-locale formatting, a message-pumping wait, kernel-object
// name helpers, the search-path set-up and the maker's folders.
#pragma once

#include <string>

#include "platform/os/base/Format.h"
#include "platform/os/base/Types.h"
#include "platform/os/kernelobjects/Wait.h"

// printf-style formatting in the "C" locale (decimal point ".", no grouping).
// A null format gives "".
template <class... A>
std::u16string FormatStringC(const char16_t* format, const A&... args) {
  if (!format) return {};
  try {
    return plat::format(format, args...);
  } catch (...) {
    return {};
  }
}

// Waits for handle while dispatching the calling thread's messages. Returns WaitObject0,
// WaitTimeoutCode or the wait's failure value (WaitFailedCode). Messages that keep coming
// stretch a finite wait, 50 ms at a time once the time-out is used up.
DWORD WaitWithMessagePump(const plat::WaitHandle& handle, DWORD milliseconds);

// Replaces every from by to in place; returns how many were replaced.
int ReplaceChar(std::u16string& text, char16_t from, char16_t to);

// A copy with a-z turned into A-Z; every other character unchanged.
std::u16string ToUpperCopy(const std::u16string& text);

// Keeps the module's instance handle (an address inside the shared library or program this
// copy of the library is built into), as the module's entry hands it over on process attach.
// The module's path and resource functions use it.
void SetModuleInstance(const void* hInstance);
// The handle SetModuleInstance kept; null before.
const void* GetModuleInstance();
// The module's own file as a Windows path; "" before SetModuleInstance or when no loaded
// module holds the handle.
std::u16string GetModuleInstancePath();

// Fills the module's common-files maker folder ("<Common Files>\Merrowind\").
bool GetCommonFilesMakerFolder();
// The module's common-files maker folder as last filled ("" before).
std::u16string CommonFilesMakerFolder();

// Unless the environment variable guardName exists, puts the common-files maker folder
// in front of the process's search path and sets guardName to "true".
bool PrependToPath(const char16_t* guardName);

// GetCommonFilesMakerFolder, then PrependToPath(guardName).
bool InitModulePaths(const char16_t* guardName);

// "<Common Files (x86)>\Merrowind\" (else "<Common Files>\Merrowind\"); false, out left
// unchanged, when neither folder can be had.
bool GetCommonFilesX86MakerFolder(std::u16string& out);

// "<ProgramData>\<maker>\<subfolder>\" (one leading and one trailing backslash of
// subfolder dropped); with create, the folder tree is created.
bool GetProgramDataFolder(const std::u16string& maker, const std::u16string& subfolder, std::u16string& out,
                          bool create, bool grantUsers);

// Creates each missing level of folder (a Windows path ending with a backslash; the
// text after the last backslash is ignored). True when the folder exists at the end.
bool CreateDirectoryTree(const std::u16string& folder, bool grantUsers);

// The machine has no access-control lists; see Utilities.cpp for what this does here.
bool GrantUsersFullAccess(const std::u16string& path);
