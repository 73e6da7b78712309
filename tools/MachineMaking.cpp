#include "tools/MachineMaking.h"

#include "platform/os/fs/ShellFolders.h"
#include "platform/os/fs/SystemLibraries.h"
#include "platform/os/registry/Database.h"

namespace machine_tool {

namespace {

bool& machineWasThere() {
  static bool there = false;
  return there;
}

}  // namespace

void noteMachineAtStart(const plat::MachinePresence& presence) {
  machineWasThere() = presence.kind == plat::MachinePresence::Whole;
}

bool machineStillThere(std::ostream& err) {
  const plat::MachinePresence presence = plat::machinePresence();
  if (presence.kind == plat::MachinePresence::Whole) return true;
  err << "ERROR: " << plat::missingMachineText(presence)
      << "; it went while the command ran, and nothing more is made\n";
  return false;
}

bool makeMachine(std::ostream& err) {
  if (machineWasThere() && !machineStillThere(err)) return false;
  const std::string root = plat::machineRoot().string();
  if (!plat::ensureMachineRoot()) {
    err << "ERROR: cannot create the machine root " << root << "\n";
    return false;
  }
  if (const DWORD e = plat::fs::createShellFolders()) {
    err << "ERROR: cannot create the standard folders in " << root << " (error " << e << ")\n";
    return false;
  }
  if (const DWORD e = plat::fs::installSystemLibraries()) {
    err << "ERROR: cannot install the system libraries in " << root << " (error " << e << ")\n";
    return false;
  }
  if (const DWORD e = plat::registry::createDatabase()) {
    err << "ERROR: cannot create the registry in " << root << " (error " << e << ")\n";
    return false;
  }
  return true;
}

}  // namespace machine_tool
