// The entry points of the version-information library "Version.dll", as callers bind them
// by name: the record's size, a copy of the record, and a query of the copy.
#pragma once

#include "platform/os/base/Types.h"

// Size in bytes of the file's version record; 0 with the thread's last error on failure
// (2 file not found, 1813 no record). handle is set to 0.
using GetFileVersionInfoSizeWFn = DWORD (*)(const char16_t* file, DWORD* handle);
// Copies the record into data (len bytes); nonzero on success.
using GetFileVersionInfoWFn = int (*)(const char16_t* file, DWORD handle, DWORD len, void* data);
// Finds a value in a copied record by sub-block path ("\\", "\\VarFileInfo\\Translation",
// "\\StringFileInfo\\040904b0\\FileVersion"); nonzero on success.
using VerQueryValueWFn = int (*)(const void* block, const char16_t* subBlock, void** buffer, unsigned* len);
