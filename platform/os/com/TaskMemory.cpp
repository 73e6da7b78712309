// The task allocator over the C heap, with the failures a test asks for.
#include "platform/os/com/TaskMemory.h"

#include <atomic>
#include <cstdlib>

namespace plat::com {

namespace {
std::atomic<unsigned> g_failures{0};
}

void* coTaskMemAlloc(std::size_t size) {
  unsigned left = g_failures.load();
  while (left > 0) {
    if (g_failures.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void coTaskMemFree(void* block) { std::free(block); }

void failNextTaskMemAllocations(unsigned count) { g_failures.store(count); }

}  // namespace plat::com
