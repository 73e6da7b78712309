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

namespace {

// The root and its folders: made, root and parents, only where no machine was at the start;
// in a machine that was, only below its root, so that one removed meanwhile is not made
// again.
bool layOutRoot(std::ostream& err) {
  const bool wasThere = machineWasThere();
  if (wasThere && !machineStillThere(err)) return false;
  if (wasThere ? plat::ensureMachineFoldersInRoot() : plat::ensureMachineRoot()) return true;
  if (wasThere && !machineStillThere(err)) return false;
  err << "ERROR: cannot create the machine root " << plat::machineRoot().string() << "\n";
  return false;
}

bool makeRegistry(std::ostream& err) {
  if (const DWORD e = plat::registry::createDatabase()) {
    err << "ERROR: cannot create the registry in " << plat::machineRoot().string() << " (error " << e << ")\n";
    return false;
  }
  return true;
}

}  // namespace

bool makeMachineRoot(std::ostream& err) { return layOutRoot(err) && makeRegistry(err); }

bool makeMachine(std::ostream& err) {
  if (!layOutRoot(err)) return false;
  const std::string root = plat::machineRoot().string();
  if (const DWORD e = plat::fs::createShellFolders()) {
    err << "ERROR: cannot create the standard folders in " << root << " (error " << e << ")\n";
    return false;
  }
  if (const DWORD e = plat::fs::installSystemLibraries()) {
    err << "ERROR: cannot install the system libraries in " << root << " (error " << e << ")\n";
    return false;
  }
  return makeRegistry(err);
}

}  // namespace machine_tool
