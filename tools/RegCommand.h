// "fl5180-machine reg ...": query, add and delete registry keys and values, in the manner
// of the Windows reg program.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace machine_tool {

// args are the words after "reg". Returns the exit status: 0 done, 1 the registry
// refused, 2 bad usage (message on err).
int runRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace machine_tool
