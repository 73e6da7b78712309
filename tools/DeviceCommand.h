// The device sub-commands: plug and unplug simulated scanners, load their
// paper, press their buttons, open their cover, list the machine's devices.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace machine_tool {

// command is one of plug, unplug, replug, paper, button, cover, devices.
int runDeviceCommand(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                     std::ostream& err);

}  // namespace machine_tool
