// The machine's shell folders (common application data, program files, common files,
// the Windows and system folders) as Windows paths, created on demand.
#pragma once

#include <string>

#include "platform/base/Types.h"

namespace plat::fs {

enum class ShellFolder {
  CommonAppData,      // C:\ProgramData
  ProgramFiles,       // C:\Program Files
  ProgramFilesX86,    // C:\Program Files (x86)
  CommonFiles,        // C:\Program Files\Common Files
  CommonFilesX86,     // C:\Program Files (x86)\Common Files
  Windows,            // C:\Windows
  System,             // C:\Windows\System32
};

// The folder's Windows path, without a trailing backslash. The host folder is created
// when missing. Returns Success, or the error that kept the folder from being created
// (out is then left unchanged).
DWORD shellFolderPath(ShellFolder folder, std::u16string& out);

// Every shell folder above, created in the current machine root. Returns Success or the
// first error.
DWORD createShellFolders();

}  // namespace plat::fs
