// The stand-in machine's root directory: every stand-in keeps its state below it
// (drive_c/, registry.db, objects/).
#pragma once

#include <filesystem>
#include <string>

namespace plat {

// $FL5180_MACHINE_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/fl5180/machine.
// Read on every call, so a test may point the process at a root of its own.
std::filesystem::path machineRoot();

// Creates the root and its folders (drive_c, objects) when missing, each with the machine's
// folder mode (MachineFiles.h) whatever the umask; the other folders of the root are made
// the same way when first needed. Returns false on failure.
bool ensureMachineRoot();

// Makes folder, below the machine root, and the folders between them (makeFoldersBelow),
// but never the root: a process still running after its machine was removed does not make
// the machine again. False with errno set (ENOENT when the root is gone). A folder outside
// the machine (a socket's folder named by a test) is made as makeFolders makes it.
bool makeMachineFolders(const std::filesystem::path& folder);

// The first of the machine's folders that a scanner's device needs written (the root, its
// named objects, its devices) that this process may not write into; empty when there is
// none (a folder not made yet counts as writable).
std::filesystem::path closedMachineFolder();

// The same in words for a user: "the machine's folder <F> cannot be written, so the
// scanner's device lock cannot be made nor its device reached; make the machine root
// writable". Empty when the machine's folders may be written.
std::string closedMachineWords();

}  // namespace plat
