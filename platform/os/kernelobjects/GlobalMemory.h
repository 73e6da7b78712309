// Global-memory blocks as the system's TWAIN code hands them between an application and
// a data source: allocated by handle, locked to get their address, unlocked and freed.
// Every handle is checked against the live blocks, so a stale or foreign handle fails
// (lastError 6) instead of touching memory. Thread-safe.
#pragma once

#include <cstddef>

#include "platform/os/base/Types.h"

namespace plat {

using HGLOBAL = void*;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// Win32 value for unlocking a block that is not locked.
inline constexpr DWORD kErrorNotLocked = 158;

// The largest block handed out; a larger request fails as out of memory.
inline constexpr std::size_t kGlobalAllocMax = 0x7FFFFFFF;

// A block of size bytes, zero-filled with GMEM_ZEROINIT. Null with lastError 8 when the
// memory cannot be had (or a test made this allocation fail), 87 for unknown flags. A
// block of size 0 exists but has no memory: locking it answers null.
HGLOBAL globalAlloc(UINT flags, std::size_t size);

// The block's address, its lock count raised by one. Null for a block of size 0
// (lastError 0), an unknown handle (6) or a lock a test made fail (8).
void* globalLock(HGLOBAL handle);

// Lowers the lock count by one: true while the block stays locked, false when it is
// unlocked now (lastError 0), was not locked (158) or the handle is unknown (6).
bool globalUnlock(HGLOBAL handle);

// Frees the block, locked or not. Null on success; the handle itself on failure (an
// unknown handle, lastError 6).
HGLOBAL globalFree(HGLOBAL handle);

// The block's size; 0 (lastError 6) for an unknown handle.
std::size_t globalSize(HGLOBAL handle);

// The block's lock count; 0 for an unknown handle.
UINT globalLockCount(HGLOBAL handle);

// How many blocks are allocated and not yet freed, in this process.
std::size_t globalBlocksInUse();

// Test hooks: the next count allocations (or locks) fail as out of memory. 0 ends
// the failures.
void globalFailNextAllocations(UINT count);
void globalFailNextLocks(UINT count);

}  // namespace plat
