// The service sub-commands: start, stop and query services, send session and
// power events to the running ones, show the application event log.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace machine_tool {

// command is one of service, session, power, eventlog.
int runServiceCommand(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err);

}  // namespace machine_tool
