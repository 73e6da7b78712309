// Allocation failure on demand for the driver tests of this program.
#pragma once

namespace lldexports {

// The calling thread's next allocation through operator new throws std::bad_alloc
// (a nothrow form gives null); the ones after it succeed again.
void FailNextAllocation();
// Whether the armed failure is still waiting for an allocation of this thread.
bool AllocationFailureArmed();

}  // namespace lldexports
