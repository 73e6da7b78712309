// The platform's own system libraries (such as "Version.dll"), built into a folder
// beside the platform and installed into a machine's system folders, where the library
// search finds them as it finds the system's libraries on Windows: the 64-bit build's
// in C:\Windows\System32, the 32-bit build's in C:\Windows\SysWOW64.
#pragma once

#include <filesystem>

#include "platform/os/base/Types.h"

namespace plat::fs {

// The folder the build puts the system libraries in: "system32" beside this library.
std::filesystem::path systemLibrarySource();

// The other bitness's build's system libraries (configured at build time); empty when
// this build knows of none.
std::filesystem::path otherBitnessSystemLibrarySource();

// Links this build's system libraries into the current machine's folder for this
// bitness, and the other bitness's (when that build exists) into the other folder (a
// file already there is left alone). Returns Success or the first error.
DWORD installSystemLibraries();

}  // namespace plat::fs
