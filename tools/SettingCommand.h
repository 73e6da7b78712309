// "fl5180-machine setting ...": the machine's Windows version and physical memory, which
// the base functions report in place of the host's, and the kind of its user, which the
// security tokens reflect.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace machine_tool {

// args are the words after "setting": none (show them all), or a setting's name with or
// without new values. Returns the exit status: 0 done, 1 the registry refused, 2 bad
// usage (message on err).
int runSettingCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace machine_tool
