// What makes a machine (create, install, plug) makes it only where none was when the command
// started: a machine removed while a command runs is not made again, half or whole, and
// nothing more is written into it once its registry is gone.
#pragma once

#include <ostream>
#include <string>

#include "platform/os/base/Machine.h"

namespace machine_tool {

// Notes what was at the machine root when the command started, before anything was done.
void noteMachineAtStart(const plat::MachinePresence& presence);

// The machine made as create makes it (its folders, standard folders, system libraries and
// registry) when none was there at the start, or laid out again when it is there; false,
// with err naming the root, when one was there at the start and is gone now, or it cannot
// be made.
bool makeMachine(std::ostream& err);

// The machine's root, its folders and its registry, as plug makes them where no machine was
// at the start (nothing more: a scanner needs no more); the same conditions as makeMachine.
bool makeMachineRoot(std::ostream& err);

// Whether the machine is still there (its registry in it, and the root's folder the one held
// at the start), before a file is made in it; err names the root when it is not.
bool machineStillThere(std::ostream& err);

// Words for a machine that went while the command ran, naming its root; told once a command.
std::string machineGoneText();
void tellMachineGone(std::ostream& err);

// The exit status of a command that makes or lays out a machine: failed (1), err naming the
// root, when the root it held went while it ran, whatever was made before; else status.
int madeStatus(int status, std::ostream& err);

}  // namespace machine_tool
