// The stand-in machine's root directory: every stand-in keeps its state below it
// (drive_c/, registry.db, objects/).
#pragma once

#include <filesystem>

namespace plat {

// $FL5180_MACHINE_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/fl5180/machine.
// Read on every call, so a test may point the process at a root of its own.
std::filesystem::path machineRoot();

// Creates the root's folders (drive_c, objects) when missing. Returns false on failure.
bool ensureMachineRoot();

}  // namespace plat
