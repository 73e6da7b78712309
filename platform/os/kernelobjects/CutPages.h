// Internal: the pages of a shared file that another process may cut short.
//
// Named objects are files that every process of the machine maps. A process that
// shrinks such a file would make every other process die of SIGBUS on its next touch
// of the lost pages. A guarded range is instead mended in place: the first touch of a
// page past the file's end maps private zero pages from there to the range's end, the
// touch goes on, and the range reports itself cut so the code using it can fail the
// operation. Touches outside every guarded range keep their previous disposition.
#pragma once

#include <cstddef>

namespace plat::kdetail {

inline constexpr int kNoGuard = -1;

// Guards [begin, begin + length) of a shared mapping; a guard number, or kNoGuard
// when none could be made (the range then stays unguarded).
int guardPages(void* begin, std::size_t length);
// Ends the guard, before the range is unmapped.
void unguardPages(int guard);
// How much of the range, from its start, is still the shared file: the offset from
// which pages were replaced by private ones, the range's length while none was, and
// the largest size for kNoGuard. Thread-safe.
std::size_t intactLength(int guard);

}  // namespace plat::kdetail
