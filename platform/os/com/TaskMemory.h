// The COM task allocator (CoTaskMemAlloc, CoTaskMemFree): memory one module allocates
// and another frees, such as a record handed out through an interface.
#pragma once

#include <cstddef>

namespace plat::com {

// Null when out of memory (and for the allocations a test made fail, below).
void* coTaskMemAlloc(std::size_t size);
// Null is allowed.
void coTaskMemFree(void* block);

// For tests of out-of-memory paths: the next count allocations of the process fail.
void failNextTaskMemAllocations(unsigned count);

}  // namespace plat::com
