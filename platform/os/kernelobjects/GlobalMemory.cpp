/*
 * Keeps global-memory blocks on the C heap behind handles, with one process-wide table, guarded by
 * a mutex, of the blocks still live. Allocation enters a block in the table and freeing takes it
 * out; the calls given a handle look it up there first, under the lock. Pending test failures sit
 * in two atomic counters outside that lock, used up one by one by allocations and locks.
 */
#include "GlobalMemory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/os/base/LastError.h"

namespace plat {
namespace {

struct Block {
  void* memory = nullptr;
  std::size_t size = 0;
  UINT locks = 0;
};

// Handles are the blocks' own addresses; the table says which are live.
struct BlockTable {
  std::mutex lock;
  std::unordered_map<HGLOBAL, Block*> blocks;
};

BlockTable& Table() {
  static BlockTable* table = new BlockTable;  // outlives every static destructor
  return *table;
}

std::atomic<UINT> g_failAllocations{0};
std::atomic<UINT> g_failLocks{0};

// Takes one from counter when it is above 0; true when it did.
bool TakeFailure(std::atomic<UINT>& counter) {
  // A failed exchange reloads n, so with the counter at 1 and two threads here, one takes it and
  // the other sees 0 and gets false.
  UINT n = counter.load();
  while (n > 0) {
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// The live block of handle, with the table locked by the caller; null (lastError 6)
// for an unknown handle.
Block* Find(BlockTable& table, HGLOBAL handle) {
  // The handle is only compared as a key; nothing is read through it until it is found.
  const auto it = table.blocks.find(handle);
  if (it == table.blocks.end()) {
    setLastError(win_error::InvalidHandle);
    return nullptr;
  }
  return it->second;
}

}  // namespace

HGLOBAL globalAlloc(UINT flags, std::size_t size) {
  if ((flags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) != 0) {
    setLastError(win_error::InvalidParameter);
    return nullptr;
  }
  // The size is tested first, so an oversized request uses up no pending test failure.
  if (size > kGlobalAllocMax || TakeFailure(g_failAllocations)) {
    setLastError(win_error::NotEnoughMemory);
    return nullptr;
  }
  auto* block = new (std::nothrow) Block;
  if (block == nullptr) {
    setLastError(win_error::NotEnoughMemory);
    return nullptr;
  }
  if (size > 0) {
    block->memory = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(size, 1) : std::malloc(size);
    if (block->memory == nullptr) {
      delete block;
      setLastError(win_error::NotEnoughMemory);
      return nullptr;
    }
  }
  block->size = size;
  BlockTable& table = Table();
  {
    std::lock_guard<std::mutex> guard(table.lock);
    table.blocks.emplace(static_cast<HGLOBAL>(block), block);
  }
  setLastError(win_error::Success);
  return block;
}

void* globalLock(HGLOBAL handle) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Block* block = Find(table, handle);
  if (block == nullptr) return nullptr;
  if (TakeFailure(g_failLocks)) {
    setLastError(win_error::NotEnoughMemory);
    return nullptr;
  }
  setLastError(win_error::Success);
  if (block->memory == nullptr) return nullptr;
  ++block->locks;
  return block->memory;
}

bool globalUnlock(HGLOBAL handle) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  Block* block = Find(table, handle);
  if (block == nullptr) return false;
  // locks is unsigned: lowering it from 0 would wrap round to a huge count.
  if (block->locks == 0) {
    setLastError(kErrorNotLocked);
    return false;
  }
  --block->locks;
  setLastError(win_error::Success);
  // After two locks, the first unlock answers true and the second false.
  return block->locks > 0;
}

HGLOBAL globalFree(HGLOBAL handle) {
  Block* block = nullptr;
  {
    BlockTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    block = Find(table, handle);
    if (block == nullptr) return handle;
    // Once erased under the lock, the block can be found by no other call, so of two threads
    // freeing one handle a single one reaches the release below.
    table.blocks.erase(handle);
  }
  std::free(block->memory);
  delete block;
  setLastError(win_error::Success);
  return nullptr;
}

std::size_t globalSize(HGLOBAL handle) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  const Block* block = Find(table, handle);
  // A found block leaves lastError as it was.
  return block == nullptr ? 0 : block->size;
}

UINT globalLockCount(HGLOBAL handle) {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  const Block* block = Find(table, handle);
  return block == nullptr ? 0 : block->locks;
}

std::size_t globalBlocksInUse() {
  BlockTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  return table.blocks.size();
}

// The count replaces what was pending: 1 set over 3 leaves 1.
void globalFailNextAllocations(UINT count) { g_failAllocations.store(count); }
void globalFailNextLocks(UINT count) { g_failLocks.store(count); }

}  // namespace plat
