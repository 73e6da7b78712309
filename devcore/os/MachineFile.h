// Files of the machine named by narrow Windows paths, opened as the device core's
// Win32 file calls open them.
#pragma once

#include <cstdint>

#include "platform/os/base/Types.h"

// Opens the file at a narrow Windows path with the open(2) flags given; a file made here
// gets mode (the machine's shared-file mode unless told). Returns the descriptor, or -1
// with plat::lastError set to the Win32 error.
int OpenMachineFile(const char* windowsPath, int flags, unsigned mode = 0644);

// The size of an open file, or -1 with plat::lastError set.
std::int64_t MachineFileSize(int fd);

// Reads length bytes from the descriptor's position, fewer only at the end of the file.
// False with plat::lastError set when a read failed; *received tells how many bytes came.
bool ReadMachineFile(int fd, void* buffer, DWORD length, DWORD* received);
// The same at offset, leaving the descriptor's position as it was.
bool ReadMachineFileAt(int fd, void* buffer, DWORD length, std::int64_t offset, DWORD* received);

// Writes all length bytes at the descriptor's position. False with plat::lastError set
// when the write failed; *written tells how many bytes went.
bool WriteMachineFile(int fd, const void* data, DWORD length, DWORD* written);

// Creates the folder at a narrow Windows path, one level only (its parent must exist),
// with the machine's folder mode. False with plat::lastError set (183 when it exists).
bool CreateMachineFolder(const char* windowsPath);

// The Win32 error of the last failed system call (errno), for the device core's logs.
DWORD LastSystemError();

// Deletes the file at a narrow Windows path. False with plat::lastError set.
bool DeleteMachineFile(const char* windowsPath);
