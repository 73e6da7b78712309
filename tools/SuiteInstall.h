// Installing the driver suite into a machine, as the driver package does: the
// deliverables are copied into the maker's folder of the common program files, the
// in-process servers register their classes, and every plugged Feedlark 5180 gets
// its own copy of the service, FL5180HV_<key number>_<digit>.exe, installed as a
// Windows service (its "Service" switch), which writes the device key's hand-off values.
// When the 32-bit build made the button-launcher bridge, TPFL5180.dll goes into the
// launcher's hardware folder, "C:\Program Files (x86)\Merrowind\Tapwise 4.0\Hardware",
// and the 32-bit build's regsvr32 registers it (in the 32-bit view). The model's install
// folder, "C:\Program Files (x86)\Merrowind\FL5180", is made for the panel's driver options.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/os/devices/DeviceNodes.h"

namespace machine_tool {

// The model the installation names in each scanner's device key ("HAL_MODEL"), and the
// name of its install folder under the 32-bit program files, which the installation makes.
inline constexpr char16_t kHalModel[] = u"FL5180";

// "C:\Program Files\Common Files\Merrowind" as a host path (created when missing);
// empty when the machine has no such folder.
std::filesystem::path suiteFolder();

// Whether program (a host path) is a service copy installed into the machine's suite folder,
// FL5180HV_<key number>_<digit>.exe; decided by its path alone, so also for a machine that
// is gone.
bool isInstalledServiceCopy(const std::filesystem::path& program);

// True once the suite's service program is in the suite folder.
bool suiteInstalled();

// Copies the deliverables from binFolder into the suite folder, registers the memory
// manager and the in-process module, installs the bridge from bin32Folder when it is
// there, and installs the service copy of every plugged Feedlark 5180. 0 on success;
// otherwise 1 with the reason written to err.
int installSuite(const std::filesystem::path& binFolder, const std::filesystem::path& bin32Folder, std::ostream& out,
                 std::ostream& err);

// Stops the running service copies that serve node (FL5180HV_<its key number>_<digit>).
// True when none runs afterwards; otherwise false with the reason written to err.
bool stopDeviceServices(const plat::devices::DeviceNode& node, std::ostream& err);

// The launcher's hardware folder as a host path (created when missing); empty when the
// machine has no such folder.
std::filesystem::path launcherHardwareFolder();

// Installs (or installs again) the service copy of one Feedlark 5180: its file name
// keeps the digit an earlier copy for the same key had, else takes the lowest digit
// no other copy uses. A service of that name that runs is stopped first, so that it is
// replaced (it starts again on demand). The service name on success, nothing on failure
// (reason in err).
std::optional<std::u16string> installDeviceService(const plat::devices::DeviceNode& node, std::ostream& err);

// fl5180-machine install [--from BINFOLDER] [--from32 BIN32FOLDER]; the default folders are
// the tool's own and the 32-bit build's.
int runInstallCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace machine_tool
