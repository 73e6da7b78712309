// The machine's registry database as a whole: its file, its making, and a check that reads
// it through, for programs that must not take a damaged or missing registry for an empty one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "RegistryTypes.h"

namespace plat::registry {

// The database file of the current machine root.
std::filesystem::path databaseFile();

// Makes the database of the current machine root, whole, when there is none. Only what
// makes a machine calls it (fl5180-machine create, install and plug; the tests' machines):
// every other use of the registry fails (RegistryIoFailed) where there is none, so that a
// program still running while its machine is removed never makes its registry again. The
// root is never made here. Success, AccessDenied, or RegistryIoFailed (no root among them).
DWORD createDatabase();

// Reads every page of the database (SQLite's quick check). Success; RegistryCorrupt when
// it is damaged or is no database at all; RegistryIoFailed when it cannot be read;
// AccessDenied for an account that may not read it.
DWORD checkDatabase();

// What a registry failure means, in words for a user: "the machine's registry <file> is
// damaged (error N)" or "... cannot be read (error N)".
std::string databaseFailureText(DWORD error);

// What a registry failure means to a program that looked for something in it, ending in
// what it therefore cannot find (nothingFound, "no scanner can be found"): for a machine
// that does not exist or cannot be read, "<missingMachineText>, so <nothingFound>" (see
// platform/os/base/Machine.h); otherwise
// "<databaseFailureText>, so <nothingFound>; restore it".
std::string failureWords(DWORD error, std::string_view nothingFound);

}  // namespace plat::registry
