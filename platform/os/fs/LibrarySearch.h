// Finding and loading a module by the name the system's code gives, searched as Windows
// searches: the main program's folder, the system folder, then each folder of PATH.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/os/base/Module.h"
#include "platform/os/base/Types.h"

namespace plat::fs {

// The host file that loadLibrary would load, or an empty path (last error ModNotFound, 126).
// - A path with a folder ("C:\...\x.dll", "/usr/lib/x.so", "sub\x.dll") is taken as it is,
//   through toHostPath.
// - A bare name gets ".dll" when it has no extension (a trailing "." means none) and is
//   looked for, without regard to case, in the main program's folder, then in the
//   machine's C:\Windows\System32, then in each entry of the PATH variable (whatever the
//   case of its name): entries are separated by ";";
//   Windows entries go through toHostPath, and a host entry (starting with "/") may itself
//   hold several folders separated by ":".
std::filesystem::path findLibrary(std::u16string_view name);

// Loads the module findLibrary finds. On failure the result is empty and the thread's
// last error is ModNotFound (126), or BadExeFormat (193) for a file found that is no
// loadable library, as Windows reports it.
plat::Module loadLibrary(std::u16string_view name);

}  // namespace plat::fs
