// The program's global operator new and delete, on malloc and free, with a failure a
// thread can arm for its next allocation. The driver library the tests load takes its
// memory through these too (it binds to the program's definitions), so a test can make
// an allocation inside an export fail.
#include "lld/tests/FailingAllocator.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_failNext = false;

void* Allocate(std::size_t size) {
  if (t_failNext) {
    t_failNext = false;
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace lldexports {

void FailNextAllocation() { t_failNext = true; }
bool AllocationFailureArmed() { return t_failNext; }

}  // namespace lldexports

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
