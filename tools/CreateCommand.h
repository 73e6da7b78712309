// "fl5180-machine create": lays out a machine root (drive folders, objects, registry).
#pragma once

#include <ostream>

namespace machine_tool {

// Creates the current machine root's folders, its shell folders and its registry database.
// Returns the exit status (0 done, 1 failed, with a message on err).
int runCreateCommand(std::ostream& out, std::ostream& err);

}  // namespace machine_tool
