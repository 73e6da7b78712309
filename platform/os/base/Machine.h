// The stand-in machine's root directory: every stand-in keeps its state below it
// (drive_c/, registry.db, objects/).
#pragma once

#include <filesystem>

namespace plat {

// $FL5180_MACHINE_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/fl5180/machine.
// Read on every call, so a test may point the process at a root of its own.
std::filesystem::path machineRoot();

// Creates the root and its folders (drive_c, objects) when missing, each with the machine's
// folder mode (MachineFiles.h) whatever the umask; the other folders of the root are made
// the same way when first needed. Returns false on failure.
bool ensureMachineRoot();

}  // namespace plat
