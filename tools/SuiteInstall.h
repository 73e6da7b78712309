// Installing the driver suite into a machine, as the driver package does: the
// deliverables are copied into the maker's folder of the common program files, the
// in-process servers register their classes, and every plugged Feedlark 5180 gets
// its own copy of the service, FL5180HV_<key number>_<digit>.exe, installed as a
// Windows service (its "Service" switch), which writes the device key's hand-off values.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/devices/DeviceNodes.h"

namespace machine_tool {

// "C:\Program Files\Common Files\Merrowind" as a host path (created when missing);
// empty when the machine has no such folder.
std::filesystem::path suiteFolder();

// True once the suite's service program is in the suite folder.
bool suiteInstalled();

// Copies the deliverables from binFolder into the suite folder, registers the memory
// manager and the in-process module, and installs the service copy of every plugged
// Feedlark 5180. 0 on success; otherwise 1 with the reason written to err.
int installSuite(const std::filesystem::path& binFolder, std::ostream& out, std::ostream& err);

// Installs (or installs again) the service copy of one Feedlark 5180: its file name
// keeps the digit an earlier copy for the same key had, else takes the lowest digit
// no other copy uses. A service of that name that runs is stopped first, so that it is
// replaced (it starts again on demand). The service name on success, nothing on failure
// (reason in err).
std::optional<std::u16string> installDeviceService(const plat::devices::DeviceNode& node, std::ostream& err);

// fl5180-machine install [--from BINFOLDER]; the default folder is the tool's own.
int runInstallCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace machine_tool
