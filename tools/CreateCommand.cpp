// Creating a machine root.
#include "CreateCommand.h"

#include "platform/os/base/Machine.h"
#include "platform/os/fs/ShellFolders.h"
#include "platform/os/fs/SystemLibraries.h"
#include "platform/os/registry/Database.h"

namespace machine_tool {

int runCreateCommand(std::ostream& out, std::ostream& err) {
  const auto root = plat::machineRoot();
  if (!plat::ensureMachineRoot()) {
    err << "ERROR: cannot create the machine root " << root.string() << "\n";
    return 1;
  }
  if (const DWORD e = plat::fs::createShellFolders()) {
    err << "ERROR: cannot create the standard folders in " << root.string() << " (error " << e << ")\n";
    return 1;
  }
  if (const DWORD e = plat::fs::installSystemLibraries()) {
    err << "ERROR: cannot install the system libraries in " << root.string() << " (error " << e << ")\n";
    return 1;
  }
  if (const DWORD e = plat::registry::createDatabase()) {
    err << "ERROR: cannot create the registry in " << root.string() << " (error " << e << ")\n";
    return 1;
  }
  out << "machine root: " << root.string() << "\n";
  return 0;
}

}  // namespace machine_tool
