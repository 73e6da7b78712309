// The machine's shell folders (common application data, program files, common files,
// the Windows and system folders, the user's local application data) as Windows paths, created on demand.
#pragma once

#include <string>

#include "platform/os/base/Types.h"

namespace plat::fs {

// The machine is a 64-bit machine: a 32-bit process is given the 32-bit program folders
// for ProgramFiles and CommonFiles, as Windows gives them to its 32-bit processes.
enum class ShellFolder {
  CommonAppData,    // C:\ProgramData
  ProgramFiles,     // C:\Program Files (32-bit process: C:\Program Files (x86))
  ProgramFilesX86,  // C:\Program Files (x86)
  CommonFiles,      // C:\Program Files\Common Files (32-bit process: ...(x86)\Common Files)
  CommonFilesX86,   // C:\Program Files (x86)\Common Files
  Windows,          // C:\Windows
  System,           // C:\Windows\System32 (a 32-bit process reaches SysWOW64 through it)
  SystemX86,        // C:\Windows\SysWOW64
  LocalAppData,     // C:\Users\<user>\AppData\Local (the user: currentUserName)
};

// The folder's Windows path, without a trailing backslash. The host folder is created
// when missing, in a whole machine only (makeMachineFolders). Returns Success, or the error
// that kept the folder from being created (out is then left unchanged).
DWORD shellFolderPath(ShellFolder folder, std::u16string& out);

// The folder's Windows path as shellFolderPath gives it, without making anything: for a
// path compared with, in a machine that may be gone.
std::u16string shellFolderWindowsPath(ShellFolder folder);

// The user's name on the machine: the host account's login name, or "user<uid>" when the
// account has none usable as a Windows folder name.
std::u16string currentUserName();

// Every shell folder above, created in the current machine root by what makes the machine,
// before its registry is there. Returns Success or the first error.
DWORD createShellFolders();

}  // namespace plat::fs
