// The device sub-commands: plug and unplug simulated scanners, load their
// paper, press their buttons, open their cover, list the machine's devices.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/DeviceArguments.h"

namespace machine_tool {

// command is one of plug, unplug, replug, paper, button, cover, devices; args its words as
// readDeviceArguments read them.
int runDeviceCommand(const std::string& command, const DeviceArguments& args, std::ostream& out, std::ostream& err);

// unplug --for-good on a machine whose registry cannot be read: every simulator serving a
// device socket of the machine, and every service that runs in it, is ended, found by their
// files instead of the registry. 0 when nothing is left running, else 1 with the reason on err.
int endEverythingServingDevices(std::ostream& err);

}  // namespace machine_tool
