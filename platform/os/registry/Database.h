// The machine's registry database as a whole: its file, and a check that reads it
// through, for programs that must not take a damaged registry for an empty one.
#pragma once

#include <filesystem>
#include <string>

#include "RegistryTypes.h"

namespace plat::registry {

// The database file of the current machine root.
std::filesystem::path databaseFile();

// Reads every page of the database (SQLite's quick check). Success; RegistryCorrupt when
// it is damaged or is no database at all; RegistryIoFailed when it cannot be read;
// AccessDenied for an account that may not read it.
DWORD checkDatabase();

// What a registry failure means, in words for a user: "the machine's registry <file> is
// damaged (error N)" or "... cannot be read (error N)".
std::string databaseFailureText(DWORD error);

}  // namespace plat::registry
