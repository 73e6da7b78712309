// The current user's temporary folder, C:\Users\<user>\AppData\Local\Temp on the machine's
// drive, private to the user (GetTempPathA).
#pragma once

#include <string>

#include "platform/os/base/Types.h"
#include "platform/os/fs/ShellFolders.h"

namespace plat::kernel32 {

using plat::fs::currentUserName;

// The folder's Windows path without a trailing backslash. It is created when missing, its
// host folder with mode 0700 whatever the umask (and tightened to 0700 when found looser).
// Returns Success, or AccessDenied when a folder of that name belongs to another account
// or is no folder, or the error that kept it from being created (out unchanged then).
DWORD userTempFolder(std::u16string& out);

// GetTempPathA: the folder's path with a trailing backslash, narrow (UTF-8). With a buffer
// of bufferLength characters that holds it and its terminator: written, and the result is
// its length without the terminator. Otherwise nothing is written and the result is the
// size needed with the terminator. 0 with the last error when the folder cannot be made.
DWORD getTempPathA(DWORD bufferLength, char* buffer);

}  // namespace plat::kernel32
