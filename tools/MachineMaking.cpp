#include "tools/MachineMaking.h"

#include <cerrno>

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
  // The root's folder, when one is there, is held from the start: all the command makes is
  // made in it, and nothing once it has been removed.
  if (presence.kind != plat::MachinePresence::NoRoot) plat::holdMachineRoot();
}

bool machineStillThere(std::ostream& err) {
  const plat::MachinePresence presence = plat::machinePresence();
  if (presence.kind == plat::MachinePresence::Whole && !plat::heldMachineRootRemoved()) return true;
  tellMachineGone(err);
  return false;
}

void tellMachineGone(std::ostream& err) {
  static bool told = false;
  if (!told) err << "ERROR: " << machineGoneText() << "\n";
  told = true;
}

int madeStatus(int status, std::ostream& err) {
  if (!plat::heldMachineRootRemoved()) return status;
  tellMachineGone(err);
  return 1;
}

std::string machineGoneText() {
  const plat::MachinePresence presence = plat::machinePresence();
  const std::string what = presence.kind == plat::MachinePresence::Whole
                               ? "the machine root " + plat::machineRoot().string() + " was removed"
                               : plat::missingMachineText(presence);
  return what + "; it went while the command ran, and nothing more is made";
}

namespace {

// The root and its folders: made, root and parents, only where no machine was at the start;
// in a machine that was, only below its root, so that one removed meanwhile is not made
// again.
bool layOutRoot(std::ostream& err) {
  const bool wasThere = machineWasThere();
  if (wasThere && !machineStillThere(err)) return false;
  // Made where no machine was (the root too when none was there), laid out inside one that
  // is; a root this command made is held as soon as it stands.
  if ((wasThere ? plat::ensureMachineFoldersInRoot() : plat::ensureMachineRoot()) && plat::holdMachineRoot())
    return true;
  if (errno == ENOENT || plat::heldMachineRootRemoved()) {
    tellMachineGone(err);
    return false;
  }
  err << "ERROR: cannot create the machine root " << plat::machineRoot().string() << "\n";
  return false;
}

bool makeRegistry(std::ostream& err) {
  if (const DWORD e = plat::registry::createDatabase()) {
    if (plat::heldMachineRootRemoved()) {
      tellMachineGone(err);
      return false;
    }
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
