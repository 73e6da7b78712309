// The stand-in machine's root directory: every stand-in keeps its state below it
// (drive_c/, registry.db, objects/).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/base/UniqueFd.h"

namespace plat {

// $FL5180_MACHINE_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/fl5180/machine.
// Read on every call, so a test may point the process at a root of its own.
std::filesystem::path machineRoot();

// Creates the root and its folders (drive_c, objects, services, ...) when missing, each with
// the machine's folder mode (MachineFiles.h) whatever the umask: only what makes a machine
// calls it, and nothing else makes a folder in the root. Returns false on failure.
bool ensureMachineRoot();

// The same in a root that is there, never making the root nor what is above it: a root
// removed meanwhile is not made again. False with errno set (ENOENT when the root is gone).
bool ensureMachineFoldersInRoot();

// The machine root held open by this process for what it makes: once held, every folder and
// file that the stand-ins make below the root's path (MachineFiles.h) is made relative to
// that open folder, never by its path. A folder removed cannot hold anything new, so once the
// root has been removed every making fails (ENOENT) instead of making the root again at its
// path, and a folder made meanwhile at the path by someone else is not written into. Taken
// by the machine tool at its start (or right after it made the root) and kept while the
// process lives. False with errno set when no folder is at the root's path; a root held
// already stays held (false, ENOENT, once it has been removed).
bool holdMachineRoot();

// Whether this process holds the current machine root and that folder has since been removed.
bool heldMachineRootRemoved();

// Where path is made: relative to the held root's folder (folder its descriptor, name the
// path below it, "." for the root itself) when path lies below the current root and this
// process holds it; else by path itself (AT_FDCWD). For the *at calls.
struct MachinePlace {
  int folder;
  std::string name;
};
// The place of path. For tests of a root removed while a command runs: with
// FL5180_PAUSE_AT_MAKING=N in its environment when it holds the root, the process stops
// itself (SIGSTOP) at its Nth look-up of a place below the held root (each making looks its
// place up first), so that the root can be removed at exactly that point, and goes on when
// continued. The variable is taken out of the environment as it is read, so the programs the
// process starts never see it.
MachinePlace machinePlaceOf(const std::filesystem::path& path);

// The file that makes a folder a machine: its registry's database, made with the machine.
std::filesystem::path machineRegistryFile();

// What is at the machine root: a machine (its registry there), nothing, a folder without a
// registry, or a folder this process cannot look into (error: the errno of the look).
struct MachinePresence {
  enum Kind { Whole, NoRoot, NoRegistry, Unreadable } kind = Whole;
  int error = 0;
};
MachinePresence machinePresence();

// Words for a user when the current machine cannot be used: "no machine root at <root>
// (fl5180-machine create makes one)", for a folder without a registry "no machine at <root>,
// only a folder without its registry (...)", for a root this process cannot look into "the
// machine root <root> cannot be read: <reason>". Empty for a whole machine.
std::string missingMachineText(const MachinePresence& presence = machinePresence());

// A folder of the machine (or its registry file) that this process may not use, and why:
// it cannot be read (listed, searched) or cannot be written; error is the errno of the look
// (EACCES, EROFS, ...).
struct RefusedMachineFolder {
  std::filesystem::path path;
  int error = 0;
  bool reading = false;  // cannot be read; else cannot be written
};

// What a command does with the machine: reads it only; writes its registry (and the
// registry's journal beside it in the root); or writes anywhere in it.
enum class MachineUse { Read, WriteRegistry, Write };

// The first of the machine root, its folders (drive_c, objects, services, devices, ...) and
// its registry file, those that are there, that this process may not use as use needs, as
// its own rights (no more than its capabilities) allow: every one read (and a folder
// searched); written, the root and registry for WriteRegistry, every one for Write. None
// when it may.
std::optional<RefusedMachineFolder> refusedMachineFolder(MachineUse use);

// The same in words for a user: "the machine root <R> cannot be written: <reason>", "the
// machine's folder <F> cannot be read: <reason>", "the machine's registry <F> cannot be
// written: <reason>".
std::string refusedMachineFolderText(const RefusedMachineFolder& refused);

// Makes folder, below the machine root, and the folders between them (makeFoldersBelow),
// only in a whole machine, and never the root nor the folders made with it (drive_c,
// objects, ...; ensureMachineRoot): a process still running while its machine is removed makes nothing there again,
// so the removal is not undone. False with errno set (ENOENT when the machine is not whole).
// A folder outside the machine (a socket's folder named by a test) is made as makeFolders
// makes it.
bool makeMachineFolders(const std::filesystem::path& folder);

// The first of the machine's folders that a scanner's device needs written (the root, its
// named objects, its devices) that this process may not write into; empty when there is
// none (a folder not made yet counts as writable).
std::filesystem::path closedMachineFolder();

// The same in words for a user: "the machine's folder <F> cannot be written, so the
// scanner's device lock cannot be made nor its device reached; make the machine root
// writable". Empty when the machine's folders may be written.
std::string closedMachineWords();

// The machine root's folder as it was when the watch was made, so that a process serving the
// machine can tell when the machine has gone: its root removed, or removed and another
// folder made at its path, which is another machine. The watch holds the folder open, so
// that no new folder can take its inode number while it is watched; a check is two stats.
class MachineRootWatch {
 public:
  MachineRootWatch();
  MachineRootWatch(const MachineRootWatch&) = delete;
  MachineRootWatch& operator=(const MachineRootWatch&) = delete;
  // The folder at the root's path is not the one that was there at the start: none is there
  // now, or another (or there was none at the start); or it has lost its registry.
  bool gone() const;
  const std::filesystem::path& root() const { return m_root; }
  // Ends this process at once, with a line on stderr saying that who ends since its machine
  // is gone. Nothing more is written at the root's path (another machine may be there now),
  // and what the process holds (descriptors, sockets, mappings, locks, threads) the system
  // releases as it ends.
  [[noreturn]] void endProcess(std::string_view who) const;

  // How often a process serving the machine looks whether it is still there.
  static constexpr unsigned kCheckIntervalMs = 1000;

 private:
  std::filesystem::path m_root;
  UniqueFd m_folder;  // the root as it was, open
};

}  // namespace plat
