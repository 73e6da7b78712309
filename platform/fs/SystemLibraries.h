// The platform's own system libraries (such as "Version.dll"), built into a folder
// beside the platform and installed into a machine's C:\Windows\System32, where the
// library search finds them as it finds the system's libraries on Windows.
#pragma once

#include <filesystem>

#include "platform/base/Types.h"

namespace plat::fs {

// The folder the build puts the system libraries in: "system32" beside this library.
std::filesystem::path systemLibrarySource();

// Links every system library into the current machine's C:\Windows\System32 (a file
// already there is left alone). Returns Success or the first error.
DWORD installSystemLibraries();

}  // namespace plat::fs
